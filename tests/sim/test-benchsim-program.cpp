// The benchsim program as operators and other tests use it: started as a
// child process and stopped by its process id; every wait is on a condition
// with a generous limit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sim/sim-run.h"
#include "test-benchsim-support.h"

namespace {

const char *const CONFIG = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 56 00 E1 16";
const char *const READ_1 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 61 00 EC 16";
const char *const ALIGN = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 5A 00 E5 16";

class child_t
{
public:
    ~child_t()
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool start(const std::vector<std::string> &args, const std::string &out)
    {
        pid = fork();
        if (pid == 0)
        {
            FILE *f = freopen(out.c_str(), "w", stdout);
            (void) f;
            dup2(fileno(stdout), 2);
            std::vector<char *> argv;
            argv.push_back((char *) BENCHSIM_BINARY);
            for (const std::string &a : args)
                argv.push_back((char *) a.c_str());
            argv.push_back(nullptr);
            execv(BENCHSIM_BINARY, argv.data());
            _exit(127);
        }
        return pid > 0;
    }
    // Exit status, or -1 when it has not ended within the limit.
    int wait_exit(int limit_ms)
    {
        for (int waited = 0; waited <= limit_ms; waited += 20)
        {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    pid_t pid = -1;
};

bool wait_for_file(const std::string &path, int limit_ms)
{
    for (int waited = 0; waited <= limit_ms; waited += 20)
    {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

typedef std::vector<std::map<std::string, std::string>> csv_t;

csv_t read_csv(const std::string &path)
{
    std::istringstream in(read_file(path));
    std::string line;
    std::vector<std::string> header;
    csv_t rows;
    while (std::getline(in, line))
    {
        std::vector<std::string> fields;
        std::istringstream l(line);
        std::string f;
        while (std::getline(l, f, ','))
            fields.push_back(f);
        if (header.empty())
        {
            header = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < header.size() && i < fields.size(); i++)
            row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

csv_t fresh_truth(child_t &c, const std::string &path)
{
    unlink(path.c_str());
    kill(c.pid, SIGUSR1);
    EXPECT_TRUE(wait_for_file(path, 10000));
    return read_csv(path);
}

// The calibration-data write (command 209 + channel) that puts a truth
// row's ideal factors into that channel of the meter.
bytes_t ideal_factors_write(std::map<std::string, std::string> &row, int channel)
{
    bytes_t data(30, 0);
    data[0] = (uint8_t) (209 + channel);
    auto put = [&data](int off, long v) {
        data[(size_t) off + 2] = (uint8_t) v;
        data[(size_t) off + 3] = (uint8_t) (v >> 8);
    };
    put(16, atol(row["ideal_phase_correction"].c_str()));
    put(18, std::lround(atof(row["ideal_v_factor"].c_str())));
    put(20, std::lround(atof(row["ideal_v_limp_factor"].c_str())));
    put(22, std::lround(atof(row["ideal_i_factor"].c_str())));
    put(24, std::lround(atof(row["ideal_i_limp_factor"].c_str())));
    put(26, std::lround(atof(row["ideal_p_factor"].c_str())));
    return data;
}

class benchsim_program : public ::testing::Test
{
protected:
    void SetUp() override
    {
        base = make_temp_dir();
        char *real = realpath(base.c_str(), nullptr);
        base = real;
        free(real);
        run = base + "/run";
    }
    void TearDown() override { remove_tree(base); }
    std::string base, run;
};

TEST_F(benchsim_program, three_meters_answer_and_report_their_truth)
{
    child_t sim;
    ASSERT_TRUE(sim.start({"--meters", "3", "--profile", "single,three,limp", "--dir", run, "--seed", "11",
                           "--no-pacing", "--latency", "0", "--source", "manual"},
                          base + "/out.txt"));
    ASSERT_TRUE(wait_for_file(run + "/calibration-config.xml", 10000)) << read_file(base + "/out.txt");

    // Every meter answers a configuration request over its own line.
    const int phases[] = {1, 3, 1};
    for (int n = 1; n <= 3; n++)
    {
        test_client_t c;
        ASSERT_TRUE(c.open_path(run + "/meter-" + std::to_string(n)));
        bytes_t r = c.ask(CONFIG);
        ASSERT_EQ(r.size(), 20u) << "meter " << n;
        EXPECT_EQ(r[2], phases[n - 1]) << "meter " << n;
    }

    // The configuration names the lines, the manual instruments, the factory
    // factors and a pattern that checks the active leads at 50 A.
    std::string config = read_file(run + "/calibration-config.xml");
    for (const std::string &want :
         {"<port name=\"" + run + "/meter-3\" speed=\"9600\"/>", std::string("<type id=\"manual\"/>"),
          std::string("<voltage normal=\"20000\" limp=\"21000\"/>"), std::string("<power normal=\"28000\"/>"),
          std::string("<phase id=\"neutral\">"), std::string("<step type=\"check-active-leads\"/>"),
          std::string("calbench -v 230 -c 50 -p 11500")})
        EXPECT_NE(config.find(want), std::string::npos) << want;

    // Every meter and channel is in the truth report; factory meters show
    // their hidden errors.
    csv_t truth = fresh_truth(sim, run + "/truth.csv");
    ASSERT_EQ(truth.size(), (size_t) (2 + 3 + 2) * 4);
    std::map<std::string, int> per_meter;
    for (auto &row : truth)
        per_meter[row["device"]]++;
    EXPECT_EQ(per_meter["meter-1"], 8);
    EXPECT_EQ(per_meter["meter-2"], 12);
    EXPECT_EQ(per_meter["meter-3"], 8);
    EXPECT_GT(fabs(atof(truth[0]["current_error_pct"].c_str())), 0.01);

    // Meter 1 with its ideal factors written over its line: below 0.01 %.
    test_client_t c;
    ASSERT_TRUE(c.open_path(run + "/meter-1"));
    for (auto &row : truth)
    {
        if (row["device"] != "meter-1" || row["current_a"] != "5")
            continue;
        int channel = row["channel"] == "N" ? 3 : atoi(row["channel"].c_str()) - 1;
        EXPECT_EQ(ask_data(c, ideal_factors_write(row, channel)), bytes_t({(uint8_t) (209 + channel), 0x80}));
    }
    EXPECT_EQ(c.ask(ALIGN), hex("5A 80"));
    truth = fresh_truth(sim, run + "/truth.csv");
    int checked = 0;
    for (auto &row : truth)
    {
        if (row["device"] != "meter-1")
            continue;
        for (const char *col : {"voltage_error_pct", "current_error_pct", "power_error_pf1_pct", "power_error_pf05_pct"})
            EXPECT_LT(fabs(atof(row[col].c_str())), 0.01) << col << " channel " << row["channel"];
        EXPECT_EQ(row["aligned"], "1");
        checked++;
    }
    EXPECT_EQ(checked, 8);

    // The control file drives the source: switch the current off.
    {
        std::ofstream ctl(run + "/control", std::ios::app);
        ctl << "current = 0\n";
    }
    int32_t current = -1;
    for (int i = 0; i < 100 && current != 0; i++)
    {
        bytes_t r = c.ask(READ_1);
        ASSERT_EQ(r.size(), 34u);
        current = les32(&r[6]);
        if (current != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(current, 0);
    c.close_fd();

    // SIGTERM ends it cleanly: exit 0, links gone, truth report written.
    unlink((run + "/truth.csv").c_str());
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(10000), 0);
    struct stat st;
    EXPECT_NE(lstat((run + "/meter-1").c_str(), &st), 0);
    EXPECT_EQ(access((run + "/truth.csv").c_str(), F_OK), 0);
}

// With a virtual bench the configuration names it as generator and
// reference meter on the line "generator", all three phases in use, and a
// pattern that checks the active leads at 50 A and tests at three currents;
// the bench answers on that line and logs what it does not understand.
TEST_F(benchsim_program, virtual_bench_in_the_configuration)
{
    struct
    {
        std::vector<std::string> args;
        const char *type, *status, *done, *unknown;
    } cases[] = {
        {{}, "pts3_3", "*OPC?\n", "0\n", ":SOUR:PLE:WAVE SINE\n"},
        {{"--source", "pts3_3c", "--set", "generator:bare-status,baud=19200", "--password", "1234",
          "--config-password", "9999"},
         "pts3_3c", "BSY\n", "0\n", "XYZ\n"},
    };
    for (auto &c : cases)
    {
        std::vector<std::string> args = {"--meters", "2", "--profile", "three", "--dir", run, "--no-pacing"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        unlink((run + "/calibration-config.xml").c_str());
        child_t sim;
        ASSERT_TRUE(sim.start(args, base + "/out.txt"));
        ASSERT_TRUE(wait_for_file(run + "/calibration-config.xml", 10000)) << read_file(base + "/out.txt");
        std::string config = read_file(run + "/calibration-config.xml");
        std::string type = std::string("<type id=\"") + c.type + "\"/>";
        std::string speed = c.args.empty() ? "9600" : "19200";
        for (const std::string &want :
             {"<generator>\n    " + type + "\n    <port name=\"" + run + "/generator\" speed=\"" + speed + "\"/>",
              "\">\n    " + type + "\n    <accuracy percent=\"0.01\" pf05=\"0.02\" pf08c=\"0.014\" form=\"bound\"/>\n"
              "  </reference-meter>",
              std::string("<num_of_phases value=\"3\"/>"),
              std::string("<step type=\"sanity\" voltage=\"230\" current=\"50\" phase=\"0\"/>\n"
                          "    <step type=\"check-active-leads\"/>"),
              std::string("<step type=\"current-step\" voltage=\"230\" current=\"10\" phase=\"60\"/>"),
              std::string("<step type=\"update-phase-correction\"")})
            EXPECT_NE(config.find(want), std::string::npos) << c.type << ": " << want;
        EXPECT_EQ(config.find("calbench -v"), std::string::npos) << c.type;
        /* A configuration may name another password than the meters take. */
        EXPECT_EQ(config.find("<password pw=\"Password 9999\"/>") != std::string::npos, !c.args.empty()) << c.type;

        test_client_t g;
        ASSERT_TRUE(g.open_path(run + "/generator")) << c.type;
        std::string unknown = c.unknown;
        g.send(bytes_t(unknown.begin(), unknown.end()));
        std::string status = c.status;
        g.send(bytes_t(status.begin(), status.end()));
        bytes_t r = g.collect(2000, 200);
        EXPECT_EQ(std::string(r.begin(), r.end()), c.done) << c.type;
        unknown.pop_back();
        EXPECT_NE(read_file(run + "/generator.log").find(unknown), std::string::npos) << c.type;

        // The truth report covers the pattern's test currents.
        csv_t truth = fresh_truth(sim, run + "/truth.csv");
        std::map<std::string, int> currents;
        for (auto &row : truth)
            currents[row["current_a"]]++;
        for (const char *a : {"0.5", "5", "10", "50"})
            EXPECT_EQ(currents[a], 2 * 3) << c.type << " " << a << " A";
        kill(sim.pid, SIGTERM);
        EXPECT_EQ(sim.wait_exit(10000), 0);
        struct stat st;
        EXPECT_NE(lstat((run + "/generator").c_str(), &st), 0) << c.type;
    }
}

// The KaiPu bench in the configuration under its type id, as generator and
// reference meter, serving three-phase meters unless told otherwise; it
// answers binary frames on the line "generator" and logs what it does not
// understand. With --short-pattern the pattern checks 5 A and 50 A only.
// The configuration names a laboratory, the ambient and the reference's
// identity, its calibration due on the date asked for.
TEST_F(benchsim_program, kaipu_bench_in_the_configuration)
{
    child_t sim;
    ASSERT_TRUE(sim.start({"--meters", "2", "--dir", run, "--no-pacing", "--source", "kaipu-p3001c", "--reference",
                           "kaipu-p3001c", "--set", "generator:baud=19200", "--short-pattern", "--reference-due",
                           "2025-01-31"},
                          base + "/out.txt"));
    ASSERT_TRUE(wait_for_file(run + "/calibration-config.xml", 10000)) << read_file(base + "/out.txt");
    std::string config = read_file(run + "/calibration-config.xml");
    for (const std::string &want :
         {"<generator>\n    <type id=\"kaipu-p3001c\"/>\n    <port name=\"" + run + "/generator\" speed=\"19200\"/>\n"
          "  </generator>",
          std::string("<laboratory name=\"Bench laboratory\" address=\"1 Test Street, Testtown\"/>\n"
                      "  <ambient temperature=\"23.0\"/>\n"
                      "  <reference-meter serial=\"SIM-REF-0001\" certificate=\"SIM-CAL-0001\" "
                      "calibration-due=\"2025-01-31\">\n    <type id=\"kaipu-p3001c\"/>\n"
                      "    <accuracy percent=\"0.01\" pf05=\"0.02\" pf08c=\"0.014\" form=\"bound\"/>\n  </reference-meter>"),
          std::string("<num_of_phases value=\"3\"/>"),
          std::string("<step type=\"current-step\" voltage=\"230\" current=\"5\" phase=\"60\"/>\n"
                      "    <step type=\"current-step\" voltage=\"230\" current=\"50\" phase=\"0\"/>\n"
                      "    <step type=\"current-step\" voltage=\"230\" current=\"50\" phase=\"60\"/>"),
          "<port name=\"" + run + "/meter-2\" speed=\"9600\"/>"})
        EXPECT_NE(config.find(want), std::string::npos) << want;

    test_client_t m;
    ASSERT_TRUE(m.open_path(run + "/meter-2"));
    bytes_t r = m.ask(CONFIG);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r[2], 3) << "a three-phase meter";

    test_client_t g;
    ASSERT_TRUE(g.open_path(run + "/generator"));
    g.send(hex("01 92 07 9A 17"));   // a command the bench does not have
    bytes_t nack = g.collect(2000, 200);
    EXPECT_EQ(nack, hex("01 92 15 A8 17"));
    g.send(hex("01 92 03 96 17"));
    EXPECT_EQ(g.collect(2000, 200), hex("01 92 06 99 17"));
    EXPECT_NE(read_file(run + "/generator.log").find("01 92 07 9A 17"), std::string::npos);
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(10000), 0);
}

// A Star source in the configuration under its type id, on the line
// "generator", with the Star S6502 as reference meter on the line
// "reference", a single-phase bench and single-phase meters. Type C is set
// by hand: its line is silent, and the control file's phase A keys with
// current-range reach what the S6502 measures.
TEST_F(benchsim_program, star_sources_in_the_configuration)
{
    struct
    {
        const char *type;
        const char *reference_set;   // --set reference:...
        bytes_t read, settings_end;  // the settings read and its reply's last byte (none: silent)
        size_t reply_length;
    } cases[] = {
        {"star-a", "reference:baud=19200", hex("28"), hex("AA"), 82},
        {"star-b", "reference:short-reply", hex("48"), hex("AA"), 81},
        {"star-c", "all:long-reply", hex("28"), {}, 83},
    };
    for (auto &c : cases)
    {
        unlink((run + "/calibration-config.xml").c_str());
        child_t sim;
        ASSERT_TRUE(sim.start({"--meters", "1", "--dir", run, "--no-pacing", "--no-scatter", "--source", c.type, "--set",
                               c.reference_set},
                              base + "/out.txt"));
        ASSERT_TRUE(wait_for_file(run + "/calibration-config.xml", 10000)) << read_file(base + "/out.txt");
        std::string config = read_file(run + "/calibration-config.xml");
        std::string speed = c.type == std::string("star-a") ? "19200" : "9600";
        for (const std::string &want :
             {"<generator>\n    <type id=\"" + std::string(c.type) + "\"/>\n    <port name=\"" + run
                  + "/generator\" speed=\"9600\"/>\n  </generator>",
              "\">\n    <type id=\"star-6502\"/>\n    <port name=\"" + run + "/reference\" speed=\""
                  + speed + "\"/>\n    <accuracy percent=\"0.001\" pf05=\"0.001\" pf08c=\"0.001\" form=\"bound\"/>\n"
                  "  </reference-meter>",
              std::string("<num_of_phases value=\"1\"/>"),
              std::string("<step type=\"current-step\" voltage=\"230\" current=\"10\" phase=\"60\"/>")})
            EXPECT_NE(config.find(want), std::string::npos) << c.type << ": " << want;
        EXPECT_EQ(config.find("Continue") != std::string::npos, c.type == std::string("star-c")) << c.type;

        test_client_t m;
        ASSERT_TRUE(m.open_path(run + "/meter-1"));
        bytes_t r = m.ask(CONFIG);
        ASSERT_EQ(r.size(), 20u) << c.type;
        EXPECT_EQ(r[2], 1) << c.type << ": a single-phase meter";

        test_client_t g;
        ASSERT_TRUE(g.open_path(run + "/generator"));
        g.send(c.read);
        bytes_t settings = g.collect(c.settings_end.empty() ? 500 : 2000, 150);
        if (c.settings_end.empty())
        {
            EXPECT_TRUE(settings.empty()) << c.type;
            EXPECT_TRUE(wait_for_file(run + "/generator.log", 10000));
            EXPECT_NE(read_file(run + "/generator.log").find("unexpected: '28'"), std::string::npos);
        }
        else
        {
            ASSERT_EQ(settings.size(), 10u) << c.type;
            EXPECT_EQ(settings.back(), c.settings_end[0]) << c.type;
        }

        test_client_t ref;
        ASSERT_TRUE(ref.open_path(run + "/reference"));
        ref.send(hex("E8 00"));
        EXPECT_EQ(ref.collect(2000, 150).size(), c.reply_length) << c.type;

        if (c.type == std::string("star-c"))
        {
            // The operator's answers to the prompts for 230 V, 5 A of the 5 A
            // range, 60 degrees and 50 Hz.
            {
                std::ofstream ctl(run + "/control", std::ios::app);
                ctl << "voltage.1 = 230\ncurrent.1 = 5\ncurrent-range = 5\nangle.1 = 60\nfrequency = 50\n";
            }
            double volts = 0, amps = 0, pf = 0;
            for (int i = 0; i < 100 && !(volts == 2300000 && amps == 50000 && pf == 5000); i++)
            {
                ref.send(hex("E8 00"));
                bytes_t reply = ref.collect(2000, 150);
                ASSERT_EQ(reply.size(), 83u);
                volts = s6502_field(reply, 0);
                amps = s6502_field(reply, 3);
                pf = s6502_field(reply, 14);
                if (!(volts == 2300000 && amps == 50000 && pf == 5000))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_EQ(volts, 2300000);
            EXPECT_EQ(amps, 50000);
            EXPECT_EQ(pf, 5000);
        }
        kill(sim.pid, SIGTERM);
        EXPECT_EQ(sim.wait_exit(10000), 0) << c.type;
        struct stat st;
        EXPECT_NE(lstat((run + "/reference").c_str(), &st), 0) << c.type;
    }
}

// The BY2463M source under its type id on the line "generator", single-
// phase: calbench reads its own readings through it (the manual reference,
// no reference line), or the stand-alone BY2463M in either variant on the
// line "reference".
TEST_F(benchsim_program, by2463m_source_and_references_in_the_configuration)
{
    struct
    {
        const char *reference;       // --reference (none: the source's own readings)
        bytes_t setup, answer;       // on the reference line
    } cases[] = {
        {nullptr, {}, {}},
        {"by2463m", hex("31 55 0D"), bytes_t{'U', '1', ';'}},
        {"by2463m-x", hex("66"), bytes_t{'B', 'Y', '2'}},
    };
    for (auto &c : cases)
    {
        unlink((run + "/calibration-config.xml").c_str());
        std::vector<std::string> args = {"--meters", "1", "--dir", run, "--no-pacing", "--source", "bj"};
        if (c.reference)
            args.insert(args.end(), {"--reference", c.reference});
        child_t sim;
        ASSERT_TRUE(sim.start(args, base + "/out.txt"));
        ASSERT_TRUE(wait_for_file(run + "/calibration-config.xml", 10000)) << read_file(base + "/out.txt");
        std::string config = read_file(run + "/calibration-config.xml");
        std::string reference =
            c.reference ? "\">\n    <type id=\"" + std::string(c.reference) + "\"/>\n    <port name=\""
                              + run + "/reference\" speed=\"9600\"/>\n    <accuracy percent=\"0.01\" pf05=\"0.02\""
                                " pf08c=\"0.014\" form=\"bound\"/>\n  </reference-meter>"
                        : "\">\n    <type id=\"manual\"/>\n    <accuracy percent=\"0.01\" pf05=\"0.02\" pf08c=\"0.014\""
                          " form=\"bound\"/>\n"
                          "  </reference-meter>";
        for (const std::string &want : {"<generator>\n    <type id=\"bj\"/>\n    <port name=\"" + run
                                             + "/generator\" speed=\"9600\"/>\n  </generator>",
                                         reference, std::string("<num_of_phases value=\"1\"/>")})
            EXPECT_NE(config.find(want), std::string::npos) << want;

        test_client_t m;
        ASSERT_TRUE(m.open_path(run + "/meter-1"));
        bytes_t r = m.ask(CONFIG);
        ASSERT_EQ(r.size(), 20u);
        EXPECT_EQ(r[2], 1) << "a single-phase meter";

        test_client_t g;
        ASSERT_TRUE(g.open_path(run + "/generator"));
        g.send(hex("88"));
        EXPECT_EQ(g.collect(2000, 150), hex("88"));

        struct stat st;
        if (!c.reference)
            EXPECT_NE(lstat((run + "/reference").c_str(), &st), 0);
        else
        {
            test_client_t ref;
            ASSERT_TRUE(ref.open_path(run + "/reference"));
            ref.send(c.setup);
            bytes_t got = ref.collect(2000, 150);
            ASSERT_GE(got.size(), 3u) << c.reference;
            EXPECT_EQ(bytes_t(got.begin(), got.begin() + 3), c.answer) << c.reference;
        }
        kill(sim.pid, SIGTERM);
        EXPECT_EQ(sim.wait_exit(10000), 0);
    }
}

// --source takes the configuration's generator type ids, --reference its
// reference-meter type ids; each source serves its own reference, and the
// KaiPu bench's meters are three-phase unless --profile says otherwise.
TEST(benchsim_options, sources_references_and_default_profiles)
{
    struct
    {
        std::vector<std::string> args;
        int result;
        int source;
        const char *reference, *profile;
    } cases[] = {
        {{}, 0, SIM_SOURCE_PTS3_3, "pts3_3", "single"},
        {{"--source", "manual"}, 0, SIM_SOURCE_MANUAL, "manual", "single"},
        {{"--source", "pts3_3c", "--reference", "pts3_3c"}, 0, SIM_SOURCE_PTS3_3C, "pts3_3c", "single"},
        {{"--source", "kaipu-p3001c"}, 0, SIM_SOURCE_KAIPU_P3001C, "kaipu-p3001c", "three"},
        {{"--profile", "limp", "--source", "kaipu-p3001c"}, 0, SIM_SOURCE_KAIPU_P3001C, "kaipu-p3001c", "limp"},
        {{"--reference", "kaipu-p3001c", "--source", "kaipu-p3001c"}, 0, SIM_SOURCE_KAIPU_P3001C, "kaipu-p3001c",
         "three"},
        {{"--source", "manual", "--reference", "kaipu-p3001c"}, -1, 0, "", ""},
        {{"--source", "kaipu-p3001c", "--reference", "manual"}, -1, 0, "", ""},
        {{"--reference", "star-6502"}, -1, 0, "", ""},
        {{"--reference", "bogus"}, -1, 0, "", ""},
        {{"--source", "star-a"}, 0, SIM_SOURCE_STAR_A, "star-6502", "single"},
        {{"--source", "star-c", "--reference", "star-6502"}, 0, SIM_SOURCE_STAR_C, "star-6502", "single"},
        {{"--source", "star-b", "--reference", "manual"}, -1, 0, "", ""},
        {{"--source", "bj"}, 0, SIM_SOURCE_BJ, "manual", "single"},
        {{"--source", "bj", "--reference", "by2463m-x"}, 0, SIM_SOURCE_BJ, "by2463m-x", "single"},
        {{"--source", "bj", "--reference", "star-6502"}, -1, 0, "", ""},
        {{"--source", "star-a", "--reference", "by2463m"}, -1, 0, "", ""},
    };
    for (auto &c : cases)
    {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "benchsim");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        sim_options_t o = sim_default_options();
        std::string message;
        int r = sim_parse_options((int) argv.size(), argv.data(), &o, &message);
        SCOPED_TRACE(args.size() > 1 ? args[1] + " " + args[2] + (args.size() > 3 ? " " + args[3] + " " + args[4] : "")
                                     : std::string("defaults"));
        ASSERT_EQ(r, c.result) << message;
        if (r != 0)
        {
            EXPECT_FALSE(message.empty());
            continue;
        }
        EXPECT_EQ(o.source, c.source);
        EXPECT_EQ(o.reference, c.reference);
        EXPECT_EQ(o.profiles.at(0), c.profile);
    }
}

TEST_F(benchsim_program, bad_command_lines_are_refused)
{
    struct
    {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"--meters", "0"}, 2},
        {{"--meters", "32"}, 2},
        {{"--profile", "four"}, 2},
        {{"--bogus"}, 2},
        {{"--set", "meter-1"}, 2},
        {{"--voltage"}, 2},
        {{"--dir", "RUN", "--set", "meter-2:drop=2"}, 1},    // no such device in a one-meter run
        {{"--dir", "RUN", "--set", "meter-1:wobble"}, 1},
        {{"--source", "kaipu"}, 2},
        {{"--source", "kaipu-p3001c", "--reference", "pts3_3"}, 2},   // a reference the bench cannot serve
        {{"--nonlinearity", "x"}, 2},
        {{"--dir", "RUN", "--set", "generator:busy-time=-1"}, 1},
        {{"--dir", "RUN", "--set", "generator:profile=three"}, 1},   // a meter setting
        {{"--dir", "RUN", "--source", "manual", "--set", "generator:busy"}, 1},   // no bench with the manual source
        {{"--noise", "0.11"}, 2},
        {{"--noise", "-0.01"}, 2},
        {{"--dir", "RUN", "--set", "meter-1:noise=0.11"}, 1},
        {{"--dir", "RUN", "--set", "meter-1:noise=-0.01"}, 1},
        {{"--dir", "RUN", "--set", "meter-1:noise="}, 1},
        {{"--dir", "RUN", "--set", "meter-1:nonlinearity=10.5"}, 1},
        {{"--dir", "RUN", "--set", "meter-1:nonlinearity=-inf"}, 1},
        {{"--dir", "RUN", "--set", "meter-1:nonlinearity=nan"}, 1},
        {{"--dir", "RUN", "--set", "meter-1:nonlinearity=2x"}, 1},
        {{"--dir", "RUN", "--set", "meter-1:nonlinearity"}, 1},
        {{"--dir", "RUN", "--set", "generator:nonlinearity=2"}, 1},   // a meter setting
        {{"--dir", "RUN", "--set", "meter-1:creep=1"}, 1},
        {{"--dir", "RUN", "--set", "meter-1:no-start="}, 1},
        {{"--dir", "RUN", "--set", "generator:creep"}, 1},   // a meter setting
        {{"--dir", "RUN", "--set", "generator:scatter=0.011"}, 1},
        {{"--dir", "RUN", "--set", "generator:scatter=-0.00005"}, 1},
        {{"--dir", "RUN", "--set", "generator:angle-scatter=1.1"}, 1},
        {{"--dir", "RUN", "--set", "generator:angle-scatter=x"}, 1},
        {{"--dir", "RUN", "--set", "generator:noise=0.011"}, 1},
        {{"--dir", "RUN", "--set", "generator:noise-period=-1"}, 1},
        {{"--dir", "RUN", "--set", "generator:silent,after=-1"}, 1},
        {{"--no-scatter", "yes"}, 2},
        {{"--reference-due", "2025-02-29"}, 2},
        {{"--reference-due", "31.01.2025"}, 2},
    };
    for (auto &c : cases)
    {
        for (std::string &a : c.args)
            if (a == "RUN")
                a = run;
        child_t sim;
        ASSERT_TRUE(sim.start(c.args, base + "/out.txt"));
        EXPECT_EQ(sim.wait_exit(10000), c.status) << c.args[0] << " " << read_file(base + "/out.txt");
    }
}

// A run made from a command line and created (lines, files) but not
// started, so that the test drives its devices on its own clock.
std::unique_ptr<sim_run_t> created_run(const std::string &dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {"benchsim", "--dir", dir});
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    sim_options_t o = sim_default_options();
    std::string message;
    EXPECT_EQ(sim_parse_options((int) argv.size(), argv.data(), &o, &message), 0) << message;
    std::unique_ptr<sim_run_t> run(new sim_run_t(o));
    EXPECT_EQ(run->create(&message), 0) << message;
    return run;
}

// --no-scatter, or the bench's three settings, make the virtual bench exact:
// the reference reads the setting at every reading, and so does a meter
// without errors or noise, for the source no longer drifts. A setting given
// after --no-scatter still applies; by default nothing is exact.
TEST_F(benchsim_program, no_scatter_gives_exact_readings)
{
    struct
    {
        std::vector<std::string> args;
        bool exact;
    } cases[] = {
        {{"--no-scatter"}, true},
        {{"--set", "generator:scatter=0,angle-scatter=0,noise=0"}, true},
        {{"--source", "pts3_3c", "--no-scatter"}, true},
        {{}, false},
        {{"--no-scatter", "--set", "generator:noise=0.0001"}, false},
    };
    for (auto &c : cases)
    {
        std::vector<std::string> args = {"--no-errors", "--noise", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::unique_ptr<sim_run_t> r = created_run(run, args);
        sim_source_t *bench = r->generator().bench.get();
        ASSERT_NE(bench, nullptr);
        // The virtual bench starts with its output off; switch it on.
        std::string on = bench->model() == std::string("pts3_3c") ? "SET" : ":SOUR:OPER:RUN";
        bench->answer(sim_bytes_t(on.begin(), on.end()), false, 0.0);
        bool reference_exact = true, meter_exact = true;
        for (int k = 0; k < 200; k++)
        {
            sim_source_reading_t ref = bench->reading(1.0 + 0.5 * k);
            for (int p = 0; p < 3; p++)
                reference_exact = reference_exact && ref.voltage[p] == 230.0 && ref.current[p] == 50.0
                                  && ref.angle[p] == 0.0 && ref.active[p] == 11500.0 && ref.reactive[p] == 0.0;
            sim_channel_reading_t m = r->meters()[0].meter->measure(0, r->bench().get(), true);
            meter_exact = meter_exact && m.voltage == 230.0 && m.current == 50.0;
        }
        SCOPED_TRACE(c.args.empty() ? std::string("defaults") : c.args.back());
        EXPECT_EQ(reference_exact, c.exact);
        EXPECT_EQ(meter_exact, c.exact);
    }
}

// after=S reaches both the line and the bench of a device however the
// items come (one spec, "all", two specs), and under "all" the meters'
// lines too; the bench's own faults begin S seconds after it began, here
// on the test's own clock. A bad onset is refused naming device and item.
TEST_F(benchsim_program, fault_onset_reaches_the_line_and_the_bench)
{
    struct
    {
        std::vector<std::string> args;
        double generator_after, meter_after;
        const char *before, *after;   // the completion query's reply before and from the onset; null: junk
    } cases[] = {
        {{"--set", "generator:busy,after=30"}, 30, 0, "0\n", "1\n"},
        {{"--set", "all:busy,silent,after=30"}, 30, 30, "0\n", "1\n"},
        {{"--set", "generator:after=30", "--set", "generator:busy"}, 30, 0, "0\n", "1\n"},
        {{"--set", "meter-1:after=30", "--set", "generator:busy"}, 0, 30, "1\n", "1\n"},
        {{"--set", "generator:garbage,after=30"}, 30, 0, "0\n", nullptr},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.args[1]);
        std::unique_ptr<sim_run_t> r = created_run(run, c.args);
        sim_source_t *bench = r->generator().bench.get();
        ASSERT_NE(bench, nullptr);
        EXPECT_EQ(r->generator().line->settings().fault_after, c.generator_after);
        EXPECT_EQ(r->meters()[0].line->settings().fault_after, c.meter_after);
        auto opc = [bench](double now) {
            bench->tick(now);
            sim_bytes_t a = bench->answer({'*', 'O', 'P', 'C', '?'}, false, now);
            return std::string(a.begin(), a.end());
        };
        bench->begin(100.0);
        EXPECT_EQ(opc(100.5), c.before);
        EXPECT_EQ(opc(129.9), c.before);
        std::string from = opc(130.0);
        if (c.after)
            EXPECT_EQ(from, c.after);
        else
        {
            ASSERT_FALSE(from.empty());
            EXPECT_NE(from, "0\n");
            EXPECT_NE(from, "1\n");
        }
    }

    struct
    {
        const char *spec, *device, *item;
    } bad[] = {
        {"meter-1:corrupt,after=-1", "meter-1", "after=-1"},
        {"generator:silent,after=x", "generator", "after=x"},
        {"all:after=", "meter-1", "after="},
    };
    for (const auto &b : bad)
    {
        sim_options_t o;
        std::string message;
        ASSERT_EQ(parse_sim_options({"--dir", run, "--set", b.spec}, &o, &message), 0) << message;
        sim_run_t r(o);
        EXPECT_EQ(r.create(&message), -1) << b.spec;
        EXPECT_EQ(message.compare(0, strlen(b.device) + 2, std::string(b.device) + ": "), 0) << message;
        EXPECT_NE(message.find(std::string("'") + b.item + "'"), std::string::npos) << message;
    }
}

// A meter's own noise setting replaces --noise for that meter alone, in
// either direction: one meter far outside the host's 1-2 % averaging bands
// among exact ones, or one exact meter among noisy ones.
TEST_F(benchsim_program, a_meters_own_noise_reaches_that_meter_only)
{
    struct
    {
        std::vector<std::string> args;
        double noise[3];
    } cases[] = {
        {{"--noise", "0", "--set", "meter-2:noise=0.05"}, {0.0, 0.05, 0.0}},
        {{"--noise", "0.05", "--set", "meter-2:noise=0"}, {0.05, 0.0, 0.05}},
        {{"--noise", "0", "--set", "all:noise=0.005"}, {0.0, 0.0, 0.0}},   // under "all" it is the bench's drift
    };
    for (auto &c : cases)
    {
        std::vector<std::string> args = {"--meters", "3", "--no-errors", "--no-scatter"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::unique_ptr<sim_run_t> r = created_run(run, args);
        bench_values_t b = r->bench().get();
        for (bench_phase_t &ph : b.phase)
            ph.output_on = 1;
        for (int n = 0; n < 3; n++)
        {
            double lo = 1e9, hi = 0.0;
            for (int k = 0; k < 300; k++)
            {
                double v = r->meters()[(size_t) n].meter->measure(0, b, true).voltage / 230.0;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            SCOPED_TRACE(c.args[3] + " meter " + std::to_string(n + 1));
            EXPECT_GE(lo, 1.0 - c.noise[n] - 1e-12);
            EXPECT_LE(hi, 1.0 + c.noise[n] + 1e-12);
            if (c.noise[n] == 0.0)
            {
                EXPECT_EQ(hi, lo);
            }
            else
                EXPECT_GT(hi - lo, 1.6 * c.noise[n]);
        }
    }
}

// The configuration states the reference's accuracy whenever a virtual
// reference reads: from the scatter settings of the reference in use (a
// reference meter on a line of its own, else the source's reference side),
// as a bound at PF 1, 0.5L and 0.8C, 100 x (2 scatter + |tan phi| x angle
// scatter in radians) with tan phi 0, tan 60 = 1.732 and 0.75, rounded up
// to two significant digits, 0.001 for exact readings. --class names the
// class (with --rule, its decision rule) before the pattern and ends the
// pattern, whichever, with the class test and the energy tests the source
// can make (the PTS3.3 sets no starting current below 0.1 A, the TF9100 no
// no-load voltage above 264 V). With --edition 2020 the configuration names
// the edition and the pattern follows its class.
TEST_F(benchsim_program, class_and_reference_accuracy_in_the_configuration)
{
    struct
    {
        std::vector<std::string> args;
        const char *accuracy;   // null: no <accuracy>
        const char *class_name; // null: no class and no class test
        const char *rule = nullptr; // null: none named
        std::vector<const char *> tests = {"class-test", "register-test", "no-load-test"};
    } cases[] = {
        {{}, "0.01\" pf05=\"0.02\" pf08c=\"0.014", nullptr},
        {{"--class", "1", "--rule", "guard-band"}, "0.01\" pf05=\"0.02\" pf08c=\"0.014", "1", "guard-band"},
        {{"--class", "0.5s", "--short-pattern"}, "0.01\" pf05=\"0.02\" pf08c=\"0.014", "0.5S"},
        {{"--class", "0.2S", "--no-scatter", "--rule", "guarded"}, "0.001\" pf05=\"0.001\" pf08c=\"0.001", "0.2S",
         "guarded"},
        // Exactly two digits, 0.57, though computed as 0.5700000000000001.
        {{"--set", "generator:scatter=0.00285,angle-scatter=0"}, "0.57\" pf05=\"0.57\" pf08c=\"0.57", nullptr},
        {{"--source", "kaipu-p3001c", "--set", "generator:scatter=0.0005"}, "0.1\" pf05=\"0.11\" pf08c=\"0.11", nullptr},
        {{"--source", "ptc8320m", "--set", "generator:scatter=0.0005"}, "0.1\" pf05=\"0.11\" pf08c=\"0.11", nullptr},   // the HC3100
        {{"--source", "star-a", "--set", "reference:scatter=0.001"}, "0.2\" pf05=\"0.21\" pf08c=\"0.21", nullptr},
        {{"--source", "star-b", "--set", "generator:scatter=0.001"}, "0.01\" pf05=\"0.02\" pf08c=\"0.014", nullptr},   // not the reference's
        {{"--source", "tf9100", "--set", "reference:angle-scatter=0.1", "--set", "reference-voltage:scatter=0.01"},
         "0.01\" pf05=\"0.32\" pf08c=\"0.15", nullptr},
        {{"--source", "bj", "--reference", "by2463m", "--no-scatter", "--set", "reference:angle-scatter=0.001"},
         "0.001\" pf05=\"0.0031\" pf08c=\"0.0014", nullptr},
        {{"--source", "tf9100", "--reference", "tf9100", "--class", "2"}, nullptr, "2", nullptr,
         {"class-test", "register-test", "starting-test"}},
        // The 2020 edition's no-load test is at 1.1 Un, 253 V: the TF9100 makes it.
        {{"--source", "tf9100", "--reference", "tf9100", "--class", "2", "--edition", "2020"}, nullptr,
         "2\" edition=\"2020", nullptr, {"class-test", "register-test", "starting-test", "no-load-test"}},
        {{"--source", "manual", "--class", "1"}, nullptr, "1", nullptr,
         {"class-test", "register-test", "starting-test", "no-load-test"}},
        {{"--source", "manual"}, nullptr, nullptr},
    };
    for (auto &c : cases)
    {
        std::string trace;
        for (const std::string &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        std::unique_ptr<sim_run_t> r = created_run(run, c.args);
        std::string config = read_file(run + "/calibration-config.xml");
        if (c.accuracy)
            EXPECT_NE(config.find(std::string("    <accuracy percent=\"") + c.accuracy +
                                  "\" form=\"bound\"/>\n  </reference-meter>"),
                      std::string::npos)
                << config;
        else
            EXPECT_EQ(config.find("<accuracy "), std::string::npos);
        if (c.class_name)
        {
            std::string rule = c.rule ? std::string(" rule=\"") + c.rule + "\"" : "";
            EXPECT_NE(config.find(std::string("\n  <accuracy-class name=\"") + c.class_name + "\"" + rule +
                                  " register-step=\"0.1\"/>\n  <test-pattern>"),
                      std::string::npos)
                << config;
            std::string tail = "\n";
            for (const char *type : c.tests)
                tail += std::string("    <step type=\"") + type + "\" voltage=\"230\"/>\n";
            EXPECT_NE(config.find(tail + "  </test-pattern>"), std::string::npos) << config;
        }
        else
        {
            EXPECT_EQ(config.find("<accuracy-class"), std::string::npos);
            EXPECT_EQ(config.find("class-test"), std::string::npos);
        }
    }
    for (const char *bad : {"lenient", "Simple", "guard band", ""})
    {
        sim_options_t o;
        std::string message;
        EXPECT_EQ(parse_sim_options({"--class", "1", "--rule", bad}, &o, &message), -1) << bad;
        EXPECT_NE(message.find("--rule: the rule is one of simple, guard-band and guarded"), std::string::npos)
            << message;
    }
}

// With a class, the truth report lists every current the class test
// measures at for the meters' rating (10 A basis, 100 A maximum): classes
// 1 and 2 at 0.05, 0.1, 0.2 and 1 x Ib, the S classes at 0.01, 0.02, 0.05,
// 0.1 and 1 x In, and all at Imax; and the class's starting current, 0.004
// Ib for class 1, 0.005 Ib for class 2, 0.001 In for the S classes; a list
// given on the command line stays as given. In the 2020 edition the
// points are Imin, Itr, Iref and Imax (0.05, 0.1, 1 x Ib direct; 0.01,
// 0.05, 1 x In for the S classes): no 0.2 Ib or 0.02 In point. A class the
// class test does not know in its edition, or an edition it does not know,
// is refused.
TEST_F(benchsim_program, class_test_currents_in_the_truth_report)
{
    struct
    {
        std::vector<std::string> args;
        const char *currents;
    } cases[] = {
        {{}, "0.5 5 10 50"},
        {{"--class", "1"}, "0.04 0.5 1 2 5 10 50 100"},
        {{"--class", "2", "--source", "manual"}, "0.05 0.5 1 2 5 10 50 100"},
        {{"--class", "0.5S"}, "0.01 0.1 0.2 0.5 1 5 10 50 100"},
        {{"--class", "0.2s", "--short-pattern"}, "0.01 0.1 0.2 0.5 1 5 10 50 100"},
        {{"--class", "1", "--truth-currents", "7,3"}, "7 3"},
        {{"--class", "1", "--edition", "2020"}, "0.04 0.5 1 5 10 50 100"},
        {{"--edition", "2020", "--class", "0.1s"}, "0.01 0.1 0.5 5 10 50 100"},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.args.empty() ? std::string("no class") : c.args[1]);
        std::unique_ptr<sim_run_t> r = created_run(run, c.args);
        ASSERT_EQ(r->write_truth(), 0);
        std::string currents;
        for (auto &row : read_csv(run + "/truth.csv"))
            if (row["meter"] == "1" && row["channel"] == "1")
                currents += (currents.empty() ? "" : " ") + row["current_a"];
        EXPECT_EQ(currents, c.currents);
    }
    for (const char *bad : {"3", "0.5", "1S", "0.2SS", "", "0.2 S"})
    {
        sim_options_t o;
        std::string message;
        EXPECT_EQ(parse_sim_options({"--class", bad}, &o, &message), -1) << bad;
        EXPECT_NE(message.find("--class: the class is one of 0.2S, 0.5S, 1 and 2"), std::string::npos) << message;
    }
    for (const char *bad : {"3", "1S", "1-transformer"})
    {
        sim_options_t o;
        std::string message;
        EXPECT_EQ(parse_sim_options({"--class", bad, "--edition", "2020"}, &o, &message), -1) << bad;
        EXPECT_NE(message.find("--class: the class is one of 0.1S, 0.2S, 0.5S, 0.5, 1 and 2 in the 2020 edition"),
                  std::string::npos)
            << message;
    }
    for (const char *bad : {"2012", "", "2020 "})
    {
        sim_options_t o;
        std::string message;
        EXPECT_EQ(parse_sim_options({"--class", "1", "--edition", bad}, &o, &message), -1) << bad;
        EXPECT_NE(message.find("for option --edition: the edition is 2003 or 2020"), std::string::npos) << message;
    }
}

// The register faults reach the meter they are set for, in every batch,
// and under "all" every meter while the bench takes none of them; the
// truth report's last column shows them: a no-start meter's registers
// miss class 1's starting current (-100 %, or creep's 20 W where it
// creeps too) and count at the class test's lowest point, a creeping meter
// counts 20 W where a few milliamperes flow, and every other register
// error is the power error at PF 1.
TEST_F(benchsim_program, register_faults_reach_their_meter_and_the_truth_report)
{
    struct
    {
        std::vector<std::string> args;
        int faults[3];
    } cases[] = {
        {{"--set", "meter-2:no-start", "--set", "meter-3:creep"},
         {0, SIM_REGISTER_NO_START, SIM_REGISTER_CREEP}},
        {{"--set", "all:creep", "--set", "meter-1:no-start"},
         {SIM_REGISTER_CREEP | SIM_REGISTER_NO_START, SIM_REGISTER_CREEP, SIM_REGISTER_CREEP}},
    };
    for (auto &c : cases)
    {
        std::vector<std::string> args = {"--meters", "3", "--class", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::unique_ptr<sim_run_t> r = created_run(run, args);
        for (int batch : {1, 2})
        {
            ASSERT_EQ(r->swap_batch(batch, nullptr), 0);
            ASSERT_EQ(r->write_truth(), 0);
            int rows = 0;
            for (auto &row : read_csv(run + "/truth.csv"))
            {
                if (row["channel"] != "1" || (row["current_a"] != "0.04" && row["current_a"] != "0.5"))
                    continue;
                rows++;
                int n = atoi(row["meter"].c_str());
                SCOPED_TRACE(c.args[1] + ", batch " + std::to_string(batch) + ", meter " + row["meter"] + " at "
                             + row["current_a"] + " A");
                int faults = c.faults[n - 1];
                if (!(faults & SIM_REGISTER_NO_START) || row["current_a"] != "0.04")
                    EXPECT_EQ(row["register_error_pct"], row["power_error_pf1_pct"]);
                else if (faults & SIM_REGISTER_CREEP)
                    EXPECT_GT(atof(row["register_error_pct"].c_str()), 100.0);   // 20 W for 9.2 W
                else
                    EXPECT_EQ(row["register_error_pct"], "-100.000000");
            }
            EXPECT_EQ(rows, 6);
            for (int n = 0; n < 3; n++)
            {
                double e = r->meters()[(size_t) n].meter->truth(0, 0.004).register_error;
                EXPECT_EQ(e > 1000.0, (c.faults[n] & SIM_REGISTER_CREEP) != 0) << e;
            }
        }
    }
}

// A meter's own non-linearity replaces --nonlinearity for that meter
// alone, in every batch: against the same meter of a linear run (same seed,
// same hidden errors) its power gain at current I is 1 + PCT/100 x
// log10(I / 10 A) times the linear one's, and the other meter's is the
// linear one's, or --nonlinearity's.
TEST_F(benchsim_program, a_meters_own_nonlinearity_reaches_that_meter_only)
{
    struct
    {
        std::vector<std::string> args;
        double pct[2];
    } cases[] = {
        {{"--set", "meter-1:nonlinearity=3"}, {3.0, 0.0}},
        {{"--nonlinearity", "1", "--set", "meter-2:nonlinearity=-2"}, {1.0, -2.0}},
        {{"--set", "all:nonlinearity=2"}, {2.0, 2.0}},
    };
    std::vector<std::string> common = {"--meters", "2", "--seed", "5"};
    std::unique_ptr<sim_run_t> linear = created_run(base + "/linear", common);
    for (auto &c : cases)
    {
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::unique_ptr<sim_run_t> r = created_run(run, args);
        for (int batch : {1, 3})
        {
            ASSERT_EQ(r->swap_batch(batch, nullptr), 0);
            ASSERT_EQ(linear->swap_batch(batch, nullptr), 0);
            for (int n = 0; n < 2; n++)
                for (double amps : {0.5, 10.0, 100.0})
                {
                    sim_channel_truth_t t = r->meters()[(size_t) n].meter->truth(0, amps);
                    sim_channel_truth_t l = linear->meters()[(size_t) n].meter->truth(0, amps);
                    SCOPED_TRACE(c.args.back() + ", batch " + std::to_string(batch) + ", meter "
                                 + std::to_string(n + 1) + " at " + std::to_string(amps) + " A");
                    EXPECT_NEAR((1.0 + t.power_error_pf1 / 100.0) / (1.0 + l.power_error_pf1 / 100.0),
                                1.0 + c.pct[n] / 100.0 * log10(amps / 10.0), 1e-12);
                }
        }
    }
}

} // namespace

namespace {

// The address (twelve BCD digits, most significant first) a meter puts in
// its reply to a configuration request on an open line; "" without a reply.
std::string reply_address(test_client_t &c)
{
    c.send(hex(CONFIG));
    bytes_t in = c.collect(2000, 100);
    for (const found_frame_t &f : find_frames(in))
        if (f.checksum_ok && f.control == 0x23 && f.offset + 7 <= in.size())
        {
            char text[13];
            for (int i = 0; i < 6; i++)
                snprintf(text + 2 * i, 3, "%02x", in[f.offset + 6 - (size_t) i]);
            return text;
        }
    return "";
}

// Asks until the meter answers with the address; false when it never does
// within the limit.
bool wait_for_address(test_client_t &c, const std::string &address)
{
    for (int i = 0; i < 50; i++)
    {
        if (reply_address(c) == address)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string link_target(const std::string &path)
{
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t) n) : "";
}

// The truth report's error columns of each meter and channel at 5 A.
std::map<std::string, std::string> hidden_errors(const csv_t &truth)
{
    std::map<std::string, std::string> out;
    for (auto row : truth)
        if (row["current_a"] == "5")
            out[row["device"] + " " + row["channel"]] = row["voltage_error_pct"] + " " + row["current_error_pct"] + " "
                                                         + row["power_error_pf1_pct"] + " "
                                                         + row["power_error_pf05_pct"];
    return out;
}

} // namespace

// A production shift: SIGUSR2 puts the next batch of meters on the same
// lines, `batch = N` in the control file batch N. The new meters answer on
// the lines already open, with new addresses, factory records and hidden
// errors drawn from the seed and the batch, so the truth report changes;
// a meter's --set items hold for every batch; the same batch comes back
// with the same errors, in this process and in another started there.
TEST_F(benchsim_program, a_batch_swap_puts_new_meters_on_the_same_lines)
{
    child_t sim;
    ASSERT_TRUE(sim.start({"--meters", "3", "--profile", "three", "--dir", run, "--seed", "7", "--no-pacing",
                           "--latency", "0", "--set", "meter-2:v-error=1.5"},
                          base + "/out.txt"));
    ASSERT_TRUE(wait_for_file(run + "/calibration-config.xml", 10000)) << read_file(base + "/out.txt");
    std::string links[3];
    test_client_t c[3];
    for (int i = 0; i < 3; i++)
    {
        links[i] = link_target(run + "/meter-" + std::to_string(i + 1));
        ASSERT_FALSE(links[i].empty());
        ASSERT_TRUE(c[i].open_path(run + "/meter-" + std::to_string(i + 1)));
        EXPECT_EQ(reply_address(c[i]), "00000000000" + std::to_string(i + 1));
    }
    EXPECT_NE(read_file(run + "/control").find("\nbatch = 1\n"), std::string::npos);

    // Batch 1, meter 1 calibrated on phase 1 (its ideal factors written and
    // taken into use).
    csv_t first = fresh_truth(sim, run + "/truth.csv");
    ASSERT_EQ(first.size(), 3u * 3 * 4);
    for (auto &row : first)
    {
        EXPECT_EQ(row["batch"], "1");
        if (row["device"] != "meter-1" || row["channel"] != "1" || row["current_a"] != "5")
            continue;
        EXPECT_EQ(ask_data(c[0], ideal_factors_write(row, 0)), hex("D1 80"));
        EXPECT_EQ(c[0].ask(ALIGN), hex("5A 80"));
    }
    csv_t calibrated = fresh_truth(sim, run + "/truth.csv");
    int rows = 0;
    for (auto &row : calibrated)
    {
        if (row["device"] == "meter-1" && row["channel"] == "1")
        {
            EXPECT_LT(fabs(atof(row["voltage_error_pct"].c_str())), 0.01);
            rows++;
        }
    }
    EXPECT_EQ(rows, 4);

    // SIGUSR2: batch 2, on the lines already open.
    kill(sim.pid, SIGUSR2);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(wait_for_address(c[i], "00000000010" + std::to_string(i + 1))) << "meter " << i + 1;
    csv_t second = fresh_truth(sim, run + "/truth.csv");
    ASSERT_EQ(second.size(), first.size());
    for (auto &row : second)
    {
        EXPECT_EQ(row["batch"], "2");
        EXPECT_EQ(row["address"], "00000000010" + row["meter"]);
        // Factory records: nothing of batch 1's calibration is left.
        EXPECT_EQ(row["v_factor"], "20000");
        EXPECT_EQ(row["calibration_status"], first[0]["calibration_status"]);
    }
    std::map<std::string, std::string> e1 = hidden_errors(first), e2 = hidden_errors(second);
    ASSERT_EQ(e1.size(), 9u);
    ASSERT_EQ(e2.size(), 9u);
    for (auto &kv : e1)
        EXPECT_NE(kv.second, e2[kv.first]) << kv.first;
    // meter-2's --set v-error holds for every batch.
    for (auto &row : second)
    {
        if (row["device"] == "meter-2")
        {
            EXPECT_NEAR(atof(row["voltage_error_pct"].c_str()), 1.5, 1e-6);
        }
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(link_target(run + "/meter-" + std::to_string(i + 1)), links[i]);

    // The control file: batch 4, then batch 1 again, with its errors.
    {
        std::ofstream ctl(run + "/control", std::ios::app);
        ctl << "batch = 4\n";
    }
    EXPECT_TRUE(wait_for_address(c[0], "000000000301"));
    csv_t fourth = fresh_truth(sim, run + "/truth.csv");
    EXPECT_EQ(fourth[0]["batch"], "4");
    std::map<std::string, std::string> e4 = hidden_errors(fourth);
    for (auto &kv : e2)
        EXPECT_NE(kv.second, e4[kv.first]) << kv.first;
    {
        std::ofstream ctl(run + "/control", std::ios::app);
        ctl << "batch = 1\n";
    }
    EXPECT_TRUE(wait_for_address(c[0], "000000000001"));
    EXPECT_EQ(hidden_errors(fresh_truth(sim, run + "/truth.csv")), e1);
    // An unrelated change of the file leaves the batch alone; a bad number
    // is refused.
    kill(sim.pid, SIGUSR2);
    EXPECT_TRUE(wait_for_address(c[0], "000000000101"));
    {
        std::ofstream ctl(run + "/control", std::ios::app);
        ctl << "temperature = 25\nbatch = x\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(reply_address(c[0]), "000000000101");
    EXPECT_NE(read_file(base + "/out.txt").find("bad batch number in 'batch = x'"), std::string::npos);
    EXPECT_NE(read_file(base + "/out.txt").find("benchsim: batch 2 on the lines"), std::string::npos);
    for (int i = 0; i < 3; i++)
        c[i].close_fd();
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(10000), 0);

    // Batch 4 of the same seed, started as such elsewhere: the same meters.
    child_t other;
    std::string run2 = base + "/run2";
    ASSERT_TRUE(other.start({"--meters", "3", "--profile", "three", "--dir", run2, "--seed", "7", "--no-pacing",
                             "--set", "meter-2:v-error=1.5", "--batch", "4"},
                            base + "/out2.txt"));
    ASSERT_TRUE(wait_for_file(run2 + "/calibration-config.xml", 10000)) << read_file(base + "/out2.txt");
    csv_t again = fresh_truth(other, run2 + "/truth.csv");
    EXPECT_EQ(hidden_errors(again), e4);
    EXPECT_EQ(again[0]["address"], "000000000301");
}

// Later batches draw errors of their own, within the limits; batch 1 is the
// meter's usual draw.
TEST(benchsim_batches, each_batch_draws_its_own_errors)
{
    sim_error_limits_t limits = {2.0, 0.3, 300.0};
    sim_hidden_errors_t one = sim_meter_draw_batch_errors(5, 1, 3, limits);
    EXPECT_EQ(one.channel[0].v_gain, sim_meter_draw_errors(5, 3, limits).channel[0].v_gain);
    for (int batch = 2; batch <= 20; batch++)
    {
        sim_hidden_errors_t e = sim_meter_draw_batch_errors(5, batch, 3, limits);
        EXPECT_EQ(e.channel[1].p_gain, sim_meter_draw_batch_errors(5, batch, 3, limits).channel[1].p_gain);
        EXPECT_NE(e.channel[1].p_gain, sim_meter_draw_batch_errors(5, batch - 1, 3, limits).channel[1].p_gain);
        EXPECT_NE(e.channel[1].p_gain, sim_meter_draw_batch_errors(5, batch, 4, limits).channel[1].p_gain);
        EXPECT_NE(e.channel[1].p_gain, sim_meter_draw_batch_errors(6, batch, 3, limits).channel[1].p_gain);
        for (int c = 0; c < SIM_METER_CHANNELS; c++)
        {
            EXPECT_LE(fabs(e.channel[c].i_gain), 0.02);
            EXPECT_LE(fabs(e.channel[c].phase_error), 0.3 * M_PI / 180.0 + 1e-12);
        }
    }
    uint8_t a[6];
    sim_meter_batch_address(1, 7, a);
    EXPECT_EQ(bytes_t(a, a + 6), hex("07 00 00 00 00 00"));
    sim_meter_batch_address(20, 31, a);
    EXPECT_EQ(bytes_t(a, a + 6), hex("31 19 00 00 00 00"));
}
