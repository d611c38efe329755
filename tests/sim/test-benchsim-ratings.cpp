// The meters' ratings (--rating, a meter's rating= and no-ratings), the
// pattern that follows them, and the class and energy tests a pattern
// keeps or leaves out by what its source can put out.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

#include "sim/sim-run.h"
#include "test-benchsim-support.h"

namespace {

class benchsim_ratings : public ::testing::Test
{
protected:
    void SetUp() override { base = make_temp_dir(); }
    void TearDown() override { remove_tree(base); }

    // A run created (not started) in base/run; null when the options or
    // the creation are refused, with the message.
    std::unique_ptr<sim_run_t> created(std::vector<std::string> args, std::string *message)
    {
        args.insert(args.begin(), {"--dir", base + "/run"});
        sim_options_t o;
        if (parse_sim_options(args, &o, message) != 0)
            return nullptr;
        std::unique_ptr<sim_run_t> run(new sim_run_t(o));
        if (run->create(message) != 0)
            return nullptr;
        return run;
    }
    std::string config() { return read_file(base + "/run/calibration-config.xml"); }
    std::string base;
};

// The class and energy steps of a configuration, in order, by type.
std::string class_steps(const std::string &config)
{
    std::string out;
    for (const char *type : {"class-test", "register-test", "starting-test", "no-load-test"})
        if (config.find(std::string("<step type=\"") + type + "\"") != std::string::npos)
            out += std::string(out.empty() ? "" : " ") + type;
    return out;
}

std::string args_text(const std::vector<std::string> &args)
{
    std::string t;
    for (const std::string &a : args)
        t += a + " ";
    return t;
}

} // namespace

// --rating takes three whole numbers above 0, the maximum current not below
// the basis current; without it a meter is rated for its source's bench
// (a Star's ranges end at 80 A, type C's at 50 A). A meter's own rating=
// is checked the same way when the run is created.
TEST_F(benchsim_ratings, ratings_on_the_command_line)
{
    struct
    {
        std::vector<std::string> args;
        sim_rating_t rating;   // {0}: refused
        int rating_set;
    } cases[] = {
        {{}, {230, 10, 100}, 0},
        {{"--source", "star-a"}, {230, 5, 60}, 0},
        {{"--source", "star-b"}, {230, 5, 60}, 0},
        {{"--source", "star-c"}, {230, 5, 50}, 0},
        {{"--source", "kaipu-p3001c"}, {230, 10, 100}, 0},
        {{"--source", "star-a", "--rating", "230/10/100"}, {230, 10, 100}, 1},
        {{"--rating", "120/5/60"}, {120, 5, 60}, 1},
        {{"--rating", "230/1/1"}, {230, 1, 1}, 1},
        {{"--rating", "65535/65535/65535"}, {65535, 65535, 65535}, 1},
        {{"--rating", "230/10"}, {0, 0, 0}, 0},
        {{"--rating", "230/10/100/5"}, {0, 0, 0}, 0},
        {{"--rating", "230/10/100/"}, {0, 0, 0}, 0},
        {{"--rating", "230//100"}, {0, 0, 0}, 0},
        {{"--rating", "0/10/100"}, {0, 0, 0}, 0},
        {{"--rating", "230/0/100"}, {0, 0, 0}, 0},
        {{"--rating", "230/10/6"}, {0, 0, 0}, 0},
        {{"--rating", "230/10.5/100"}, {0, 0, 0}, 0},
        {{"--rating", "230/+10/100"}, {0, 0, 0}, 0},
        {{"--rating", "230/-1/100"}, {0, 0, 0}, 0},
        {{"--rating", "230/10/65536"}, {0, 0, 0}, 0},
        {{"--rating", "a/b/c"}, {0, 0, 0}, 0},
        {{"--rating", ""}, {0, 0, 0}, 0},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(args_text(c.args));
        sim_options_t o;
        std::string message;
        int r = parse_sim_options(c.args, &o, &message);
        if (c.rating.voltage == 0)
        {
            EXPECT_EQ(r, -1);
            EXPECT_NE(message.find("for option --rating: "), std::string::npos) << message;
            continue;
        }
        ASSERT_EQ(r, 0) << message;
        EXPECT_EQ(o.rating.voltage, c.rating.voltage);
        EXPECT_EQ(o.rating.basis, c.rating.basis);
        EXPECT_EQ(o.rating.maximum, c.rating.maximum);
        EXPECT_EQ(o.rating_set, c.rating_set);
    }
    sim_options_t o;
    std::string message;
    EXPECT_EQ(parse_sim_options({"--rating", "230/10/6"}, &o, &message), -1);
    EXPECT_NE(message.find("maximum current is below the basis current"), std::string::npos) << message;
    for (const char *bad : {"meter-1:rating=230/10/5", "meter-1:rating=230/10", "all:rating=x", "meter-1:no-ratings=1"})
    {
        EXPECT_EQ(created({"--set", bad}, &message), nullptr) << bad;
        EXPECT_NE(message.find("meter-1: bad value in '"), std::string::npos) << message;
    }
}

// The configuration reply carries each meter's ratings at offsets 10, 12
// and 14 (nominal voltage, basis current, maximum current, low byte first)
// between the nominal frequency and the sampling rate; a no-ratings meter
// answers the short form of 8 data bytes, its flags and nothing after.
TEST_F(benchsim_ratings, configuration_reply_with_and_without_ratings)
{
    std::string message;
    std::unique_ptr<sim_run_t> run =
        created({"--meters", "4", "--profile", "single,three", "--rating", "120/5/60", "--set",
                 "meter-2:rating=230/1/6", "--set", "meter-3:no-ratings", "--set", "meter-4:rating=400/20/120"},
                &message);
    ASSERT_TRUE(run) << message;
    const char *want[] = {
        // cmd st ph ne feat meas  -- freq  volt  Ib    Imax  sampling rate
        "56 80 01 01 2A FF FE 00 32 00 78 00 05 00 3C 00 00 10 00 00",
        "56 80 03 00 2A FF FE 00 32 00 E6 00 01 00 06 00 00 10 00 00",
        "56 80 03 00 2A FF FE 00",
        "56 80 03 00 2A FF FE 00 32 00 90 01 14 00 78 00 00 10 00 00",
    };
    for (size_t i = 0; i < 4; i++)
    {
        uint8_t request[2] = {86, 0}, reply[80] = {};
        int n = run->meters()[i].meter->handle(request, 2, reply, 1000.0);
        EXPECT_EQ(bytes_t(reply, reply + n), hex(want[i])) << "meter " << i + 1;
    }
}

// What each source can put out, by the virtual source's own settings:
// a current is a whole number of its steps within 1 %, within its span; a
// voltage likewise (the BY2463M holds its start voltage); the BY2463M's
// angle is one of its power-factor codes (0.8C, -36.87 degrees, is its
// 323.1).
TEST(benchsim_source_output, what_each_source_can_put_out)
{
    struct
    {
        int source;
        double volts, amps, degrees;
        const char *why;   // "": it can
    } cases[] = {
        {SIM_SOURCE_PTS3_3, 230, 0.04, 0, "the PTS3.3 sets current in steps of 0.1 A"},
        {SIM_SOURCE_PTS3_3, 230, 0.1, -36.87, ""},
        {SIM_SOURCE_PTS3_3, 230, 120, 60, ""},
        {SIM_SOURCE_PTS3_3, 230, 120.1, 0, "the PTS3.3 puts out at most 120 A"},
        {SIM_SOURCE_PTS3_3C, 264.5, 0.05, 0, "the PTS3.3C sets current in steps of 0.1 A"},
        {SIM_SOURCE_PTC8320M, 230, 10.5, 0, ""},
        {SIM_SOURCE_PTC8320M, 230, 10.2, 0, "the PTC8320M sets current in steps of 0.5 A up to 100 A"},
        {SIM_SOURCE_PTC8320M, 230, 0.04, 0, "the PTC8320M sets current in steps of 0.05 A up to 10 A"},
        {SIM_SOURCE_BJ, 230, 0.01, 323.13, ""},
        {SIM_SOURCE_BJ, 230, 5, -36.87, ""},
        {SIM_SOURCE_BJ, 230, 5, 45, "the BY2463M has power-factor codes for the angles 75.5, 60, 36.9, 0, 323.1, "
                                    "300 and 284.5 degrees only"},
        {SIM_SOURCE_BJ, 264.5, 0, 0, "the BY2463M has no voltage setting (it holds 230 V)"},
        {SIM_SOURCE_STAR_A, 230, 0.02, 0, ""},
        {SIM_SOURCE_STAR_A, 230, 80, -36.87, ""},
        {SIM_SOURCE_STAR_A, 230, 100, 0, "the Star puts out at most 80 A"},
        {SIM_SOURCE_STAR_B, 264.5, 0, 0, "the Star puts out at most 264 V"},
        {SIM_SOURCE_STAR_C, 230, 60, 0, "the Star C puts out at most 50 A"},
        {SIM_SOURCE_STAR_C, 230, 0.005, 0, "the Star C sets current in steps of 0.01 A up to 1 A"},
        {SIM_SOURCE_TF9100, 264, 0.001, -36.87, ""},
        {SIM_SOURCE_TF9100, 264.5, 0, 0, "the TF9100 puts out at most 264 V"},
        {SIM_SOURCE_TF9100, 230, 100.5, 0, "the TF9100 puts out at most 100 A"},
        {SIM_SOURCE_KAIPU_P3001C, 264.5, 0.001, -36.87, ""},
        {SIM_SOURCE_MANUAL, 1000, 0.0001, 45, ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(sim_source_cannot(c.source, 230, c.volts, c.amps, c.degrees), c.why)
            << sim_source_type_id(c.source) << " " << c.volts << " V " << c.amps << " A " << c.degrees << " deg";
}

// With --class a pattern keeps the class test and the three energy tests
// its source can make for the meters' rating, and says why it leaves out
// each other: class 1's starting current at a 10 A basis is 0.04 A, class
// 2's 0.05 A, the S classes' 0.01 A, below the 0.1 A steps of the PTS
// benches and the 0.05 A steps of the PTC8320M; the no-load voltage, 1.15
// x 230 = 264.5 V, is beyond the Star's and the TF9100's 264 V and the
// voltage the BY2463M holds; a Star at the 100 A maximum of a 10 A meter
// has no range. --all-tests keeps every one.
TEST_F(benchsim_ratings, class_and_energy_tests_each_source_can_make)
{
    const std::string all = "class-test register-test starting-test no-load-test";
    struct
    {
        std::vector<std::string> args;
        std::string kept;
        std::vector<std::string> left_out;   // the first words of each line
    } cases[] = {
        {{"--class", "1"}, "class-test register-test no-load-test",
         {"starting-test left out: the PTS3.3 sets current in steps of 0.1 A, the starting current is 0.040 A at 230 V"}},
        {{"--class", "0.5S"}, "class-test register-test no-load-test", {"starting-test left out: the PTS3.3 "}},
        {{"--class", "1", "--all-tests"}, all, {}},
        {{"--class", "1", "--rating", "230/50/100"}, all, {}},
        {{"--source", "pts3_3c", "--class", "2"}, "class-test register-test no-load-test",
         {"starting-test left out: the PTS3.3C sets current in steps of 0.1 A, the starting current is 0.050 A"}},
        {{"--source", "ptc8320m", "--class", "0.2S"}, "class-test register-test no-load-test",
         {"starting-test left out: the PTC8320M sets current in steps of 0.05 A up to 10 A, the starting current is "
          "0.010 A"}},
        {{"--source", "ptc8320m", "--class", "1", "--rating", "230/10/105"}, "register-test no-load-test",
         {"class-test left out: the PTC8320M puts out at most 100 A, the point Imax at PF 1 is 105.000 A",
          "starting-test left out: the PTC8320M "}},
        {{"--source", "bj", "--class", "0.5S"}, "class-test register-test starting-test",
         {"no-load-test left out: the BY2463M has no voltage setting (it holds 230 V), the no-load voltage is 264.5 V"}},
        {{"--source", "bj", "--class", "1", "--voltage", "220"}, "",
         {"class-test left out: the BY2463M has no voltage setting (it holds 220 V)",
          "register-test left out: the BY2463M ", "starting-test left out: the BY2463M ",
          "no-load-test left out: the BY2463M "}},
        {{"--source", "bj", "--class", "1", "--all-tests"}, all, {}},
        {{"--source", "star-a", "--class", "1"}, "class-test register-test starting-test",
         {"no-load-test left out: the Star puts out at most 264 V, the no-load voltage is 264.5 V"}},
        {{"--source", "star-a", "--class", "0.2S"}, "class-test register-test starting-test",
         {"no-load-test left out: the Star "}},
        {{"--source", "star-a", "--class", "1", "--rating", "230/10/100"}, "register-test starting-test",
         {"class-test left out: the Star puts out at most 80 A, the point Imax at PF 1 is 100.000 A",
          "no-load-test left out: the Star "}},
        {{"--source", "star-a", "--class", "2", "--rating", "220/5/60"}, all, {}},
        {{"--source", "star-c", "--class", "1"}, "class-test register-test starting-test",
         {"no-load-test left out: the Star C puts out at most 264 V"}},
        {{"--source", "tf9100", "--class", "0.5S"}, "class-test register-test starting-test",
         {"no-load-test left out: the TF9100 puts out at most 264 V, the no-load voltage is 264.5 V"}},
        {{"--source", "tf9100", "--class", "1", "--rating", "230/10/120"}, "register-test starting-test",
         {"class-test left out: the TF9100 puts out at most 100 A", "no-load-test left out: the TF9100 "}},
        {{"--source", "kaipu-p3001c", "--class", "0.5S", "--rating", "230/1/6"}, all, {}},
        {{"--source", "kaipu-p3001c", "--class", "1"}, all, {}},
        {{"--source", "manual", "--class", "0.2S"}, all, {}},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(args_text(c.args));
        std::string message;
        std::unique_ptr<sim_run_t> run = created(c.args, &message);
        ASSERT_TRUE(run) << message;
        EXPECT_EQ(class_steps(config()), c.kept);
        ASSERT_EQ(run->left_out().size(), c.left_out.size());
        for (size_t i = 0; i < c.left_out.size(); i++)
            EXPECT_EQ(run->left_out()[i].compare(0, c.left_out[i].size(), c.left_out[i]), 0) << run->left_out()[i];
    }
}

// With --rating the calibration steps follow the rating: currents at 0.5
// Ib, Ib and 5 Ib, never above Imax, voltages at the nominal voltage (the
// limp step's 100 V in proportion), and the class and energy tests at the
// nominal voltage; the sanity step at 5 Ib too. Without --rating the pattern is the 230 V one at 5, 10 and
// 50 A, whatever the source's default rating.
TEST_F(benchsim_ratings, the_pattern_follows_the_rating)
{
    struct
    {
        std::vector<std::string> args;
        std::vector<std::string> steps;   // in order, among others
        std::vector<std::string> absent;
    } cases[] = {
        {{"--rating", "120/1/6", "--class", "1", "--source", "kaipu-p3001c", "--profile", "limp"},
         {"\"sanity\" voltage=\"120\" current=\"5\" phase=\"0\"",
          "\"current-step\" voltage=\"120\" current=\"0.5\" phase=\"0\"",
          "\"current-step\" voltage=\"120\" current=\"1\" phase=\"60\"",
          "\"current-step\" voltage=\"120\" current=\"5\" phase=\"60\"",
          "\"limp\" voltage=\"52.1739\" current=\"0.5\" phase=\"0\"",
          "\"update-scalings\" voltage=\"120\" current=\"5\" phase=\"0\"",
          "\"idle\" voltage=\"120\" current=\"0.5\" phase=\"0\" duration=\"2\"",
          "\"verify\" voltage=\"120\" current=\"5\" phase=\"60\"", "\"class-test\" voltage=\"120\"",
          "\"no-load-test\" voltage=\"120\""},
         {"current=\"10\"", "current=\"50\"", "voltage=\"230\""}},
        {{"--rating", "230/20/60"},
         {"\"sanity\" voltage=\"230\" current=\"60\"", "\"current-step\" voltage=\"230\" current=\"10\" phase=\"0\"",
          "\"current-step\" voltage=\"230\" current=\"20\" phase=\"60\"",
          "\"current-step\" voltage=\"230\" current=\"60\" phase=\"60\"",
          "\"verify\" voltage=\"230\" current=\"60\" phase=\"60\""},
         {"current=\"100\"", "current=\"5\""}},
        {{"--source", "star-a", "--class", "1"},
         {"\"current-step\" voltage=\"230\" current=\"5\" phase=\"0\"",
          "\"current-step\" voltage=\"230\" current=\"50\" phase=\"60\"", "\"class-test\" voltage=\"230\""},
         {}},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(args_text(c.args));
        std::string message;
        std::unique_ptr<sim_run_t> run = created(c.args, &message);
        ASSERT_TRUE(run) << message;
        std::string text = config();
        size_t at = 0;
        for (const std::string &step : c.steps)
        {
            size_t found = text.find("<step type=" + step, at);
            EXPECT_NE(found, std::string::npos) << step << "\n" << text;
            at = found == std::string::npos ? at : found;
        }
        std::string pattern = text.substr(text.find("<test-pattern>"));
        for (const std::string &a : c.absent)
            EXPECT_EQ(pattern.find(a), std::string::npos) << a;
    }
}

// The truth report lists each meter's ratings, and with a class the class
// test's currents and the starting current of every rating in the run.
TEST_F(benchsim_ratings, truth_report_lists_each_meters_ratings)
{
    std::string message;
    std::unique_ptr<sim_run_t> run = created({"--meters", "3", "--rating", "120/5/60", "--set", "meter-2:rating=230/1/6",
                                              "--set", "meter-3:no-ratings", "--class", "1"},
                                             &message);
    ASSERT_TRUE(run) << message;
    ASSERT_EQ(run->write_truth(), 0);
    std::istringstream in(read_file(base + "/run/truth.csv"));
    std::string line, header;
    std::getline(in, header);
    std::vector<std::string> names;
    {
        std::istringstream h(header);
        std::string f;
        while (std::getline(h, f, ','))
            names.push_back(f);
    }
    std::map<std::string, std::string> ratings;   // meter -> UN/IB/IMAX
    std::string currents;
    while (std::getline(in, line))
    {
        std::map<std::string, std::string> row;
        std::istringstream l(line);
        std::string f;
        for (size_t i = 0; std::getline(l, f, ','); i++)
            row[names.at(i)] = f;
        std::string rating = row["nominal_voltage"] + "/" + row["basis_current"] + "/" + row["maximum_current"];
        EXPECT_TRUE(ratings[row["meter"]].empty() || ratings[row["meter"]] == rating) << line;
        ratings[row["meter"]] = rating;
        if (row["meter"] == "1" && row["channel"] == "1")
            currents += (currents.empty() ? "" : " ") + row["current_a"];
    }
    EXPECT_EQ(ratings["1"], "120/5/60");
    EXPECT_EQ(ratings["2"], "230/1/6");
    EXPECT_EQ(ratings["3"], "120/5/60");   // rated, though it does not report it
    // 2.5, 5 and 25 A from the pattern (0.5 Ib, Ib, 5 Ib) and the list's own 0.5, 5, 10 and 50 A; class 1 at 0.05, 0.1, 0.2 and 1 Ib and Imax of 5/60 and 1/6, and
    // the starting currents 0.02 and 0.004 A.
    EXPECT_EQ(currents, "0.004 0.02 0.05 0.1 0.2 0.25 0.5 1 2.5 5 6 10 25 50 60");
}
