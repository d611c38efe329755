// The virtual PTS3.3 and PTS3.3C seen from the wire: command texts written
// out by hand as a host sends them drive the bench state, the completion and
// error queries answer after the busy time, every reading query answers in
// its reply form from the bench state, and the faults show on the line.
// Waits are on conditions with generous limits, never on durations.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>

#include "sim/sim-line.h"
#include "sim/sim-meter.h"
#include "sim/sim-pts.h"
#include "test-benchsim-support.h"

namespace {

// One virtual bench on its own line with a client attached. The bench state
// starts at the simulator's defaults: 230 V, 50 A, 0 degrees, output on.
class bench_on_line_t : public source_on_line_t<sim_pts_bench_t>
{
public:
    bench_on_line_t(const std::string &model, const char *line_settings, const char *bench_settings)
        : source_on_line_t(
              [model](bench_state_t *b, const sim_source_options_t &o) -> sim_pts_bench_t * {
                  if (model == "pts3_3c")
                      return new sim_pts3_3c_t(b, o, 3);
                  return new sim_pts3_3_t(b, o, 3);
              },
              line_settings, bench_settings, false)
    {
    }
    void send(const std::string &text) { client.send(bytes_t(text.begin(), text.end())); }
    // Send a query; the reply up to and including its line feed, or what
    // came (possibly nothing) when no line feed arrives.
    std::string ask(const std::string &text, int first_ms = 2000)
    {
        bytes_t got = ask_until(bytes_t(text.begin(), text.end()), '\n', first_ms);
        return std::string(got.begin(), got.end());
    }
    // Ask the completion query until it answers `done`.
    bool wait_done(const std::string &query, const std::string &done)
    {
        for (int i = 0; i < 400; i++)
        {
            if (ask(query) == done)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

const char *const FAST = "no-pacing,latency=0";

// The host's PTS3.3 configuration for mode 4, ABC, all currents on, 230 V,
// 10 A, 60 degrees, 50 Hz, then its start.
const std::vector<std::string> PTS3_3_CONFIGURE_4 = {
    "*CLS\n", "*CLS\n", ":SOUR:COND 4\n", ":CONF:PROB:ERR:MEAS P\n", ":CONF:PROB:MEAS P\n", ":SOUR:OPER:ROT 0\n",
    ":SOUR:OPER:CURR1 1\n", ":SOUR:OPER:CURR2 1\n", ":SOUR:OPER:CURR3 1\n", ":SOUR:PLE:VOLT 230.0\n",
    ":SOUR:PLE:CURR 10.0\n", ":SOUR:PLE:PHAS 60.0\n", ":SOUR:PLE:FREQ 50.0\n", ":CONF:PROB:ERR:TIM 10\n",
    ":CONF:PROB:ERR:COND PULS\n", ":CONF:PROB:ERR:PULS 0\n", ":CONF:PROB:ERR:CONS 0\n", ":CONF:PROB:ERR:START\n",
    ":SYSTEM:PATH 120A\n", ":INP:CURR:COUP 120A\n", ":CONF:PROB:ERR:START\n", ":SOUR:OPER:RUN\n"};

// The host's PTS3.3C configuration: the SP commands go without line feeds.
std::vector<std::string> pts3_3c_configure(const char *wiring, const char *i1, const char *i2, const char *i3,
                                           const char *w1, const char *w2, const char *w3)
{
    return {"MODE0\n", "AUT\n", "SP0,0", "SP1,1", "SP2,1", "SP3,1", "SP6,1", "SP9,1", "SP10,1", "SP13,1", wiring,
            "FF1\n", "PH1,0\n", "PH2,120\n", "PH3,240\n", i1, i2, i3, "U1,230.0\n", "U2,220.0\n", "U3,240.0\n", w1,
            w2, w3, "PH1,0.0\n", "PH2,120.0\n", "PH3,240.0\n", "FRQ50.0\n", "TF5\n", "TU0\n", "cp1600\n", "SET\n",
            "MODE0\n", "FF\n", "SET\n"};
}

struct expected_phase_t
{
    double voltage, current, angle;
};

TEST(benchsim_pts_commands, command_texts_drive_the_bench_state)
{
    struct
    {
        const char *what;
        const char *model;
        std::vector<std::string> texts;
        expected_phase_t phase[3];
        int on;
        double voltage_angle_b, voltage_angle_c, frequency;
        int wiring;
    } cases[] = {
        {"pts3_3 four-wire, one value for all phases", "pts3_3", PTS3_3_CONFIGURE_4,
         {{230, 10, 60}, {230, 10, 60}, {230, 10, 60}}, 1, 120, 240, 50, 4},
        {"pts3_3 three-wire reactive, CBA, phase B current off", "pts3_3",
         {"*CLS\n", "*CLS\n", ":SOUR:COND 3\n", ":CONF:PROB:ERR:MEAS Q\n", ":CONF:PROB:MEAS Q\n",
          ":SOUR:OPER:ROT 1\n", ":SOUR:OPER:CURR1 1\n", ":SOUR:OPER:CURR2 0\n", ":SOUR:OPER:CURR3 1\n",
          ":SOUR:PLE:VOLT 220.0\n", ":SOUR:PLE:CURR 5.0\n", ":SOUR:PLE:PHAS 30.0\n", ":SOUR:PLE:FREQ 60.0\n",
          ":CONF:PROB:ERR:START\n", ":SOUR:OPER:RUN\n"},
         {{220, 5, 30}, {220, 0, 30}, {220, 5, 30}}, 1, 240, 120, 60, 3},
        {"pts3_3 single-phase bench on phase C", "pts3_3",
         {":SOUR:COND 2\n", ":SOUR:OPER:CURR1 0\n", ":SOUR:OPER:CURR2 0\n", ":SOUR:OPER:CURR3 1\n",
          ":SOUR:PLE:CURR 2.5\n", ":SOUR:OPER:RUN\n"},
         {{230, 0, 0}, {230, 0, 0}, {230, 2.5, 0}}, 1, 120, 240, 50, 2},
        {"pts3_3 stop", "pts3_3", {":CONF:PROB:ERR:STOP\n", ":SOUR:OPER:STOP\n"},
         {{230, 50, 0}, {230, 50, 0}, {230, 50, 0}}, 0, 120, 240, 50, 4},
        {"pts3_3c per-phase values, SP commands run into P4", "pts3_3c",
         pts3_3c_configure("P4\n", "I1,10.0\n", "I2,5.0\n", "I3,0\n", "W1,60.0\n", "W2,0.0\n", "W3,30.0\n"),
         {{230, 10, 60}, {220, 5, 0}, {240, 0, 30}}, 1, 120, 240, 50, 4},
        {"pts3_3c three-wire reactive", "pts3_3c",
         pts3_3c_configure("N3\n", "I1,1.0\n", "I2,0\n", "I3,1.0\n", "W1,90.0\n", "W2,0.0\n", "W3,90.0\n"),
         {{230, 1, 90}, {220, 0, 0}, {240, 1, 90}}, 1, 120, 240, 50, 3},
        {"pts3_3c values wait for SET", "pts3_3c", {"U1,100.0\n", "I1,1.0\n", "FRQ60.0\n", "PH2,240.0\n"},
         {{230, 50, 0}, {230, 50, 0}, {230, 50, 0}}, 1, 120, 240, 50, 4},
        {"pts3_3c CBA, then the parameter set's angles", "pts3_3c",
         {"PH1,0\n", "PH2,240\n", "PH3,120\n", "PH1,0.0\n", "PH2,230.0\n", "PH3,110.0\n", "SET\n"},
         {{230, 50, 0}, {230, 50, 0}, {230, 50, 0}}, 1, 230, 110, 50, 4},
        {"pts3_3c currents off", "pts3_3c", {"OFF3\n"}, {{230, 0, 0}, {230, 0, 0}, {230, 0, 0}}, 1, 120, 240, 50, 4},
        {"pts3_3c stop", "pts3_3c", {"FF0\n", "OFF\n"}, {{230, 50, 0}, {230, 50, 0}, {230, 50, 0}}, 0, 120, 240, 50,
         4},
    };
    for (const auto &c : cases)
    {
        bench_on_line_t b(c.model, FAST, "busy-time=50");
        ASSERT_TRUE(b.ok) << c.what;
        for (const std::string &t : c.texts)
            b.send(t);
        bool c3 = std::string(c.model) == "pts3_3c";
        ASSERT_TRUE(b.wait_done(c3 ? "BSY\n" : "*OPC?\n", c3 ? "BSY=0\n" : "0\n")) << c.what;
        EXPECT_EQ(b.ask(c3 ? "SE\n" : ":SYST:ERR?\n"), c3 ? "SE=E00S00000\n" : "0\n") << c.what;
        EXPECT_TRUE(b.device->unknown_commands().empty()) << c.what << ": " << b.device->unknown_commands()[0];
        bench_values_t v = b.bench.get();
        for (int p = 0; p < 3; p++)
        {
            EXPECT_EQ(v.phase[p].voltage, c.phase[p].voltage) << c.what << " phase " << p;
            EXPECT_EQ(v.phase[p].current, c.phase[p].current) << c.what << " phase " << p;
            EXPECT_EQ(v.phase[p].current_angle, c.phase[p].angle) << c.what << " phase " << p;
            EXPECT_EQ(v.phase[p].output_on, c.on) << c.what << " phase " << p;
        }
        EXPECT_EQ(v.voltage_angle[0], 0.0) << c.what;
        EXPECT_EQ(v.voltage_angle[1], c.voltage_angle_b) << c.what;
        EXPECT_EQ(v.voltage_angle[2], c.voltage_angle_c) << c.what;
        EXPECT_EQ(v.frequency, c.frequency) << c.what;
        EXPECT_EQ(v.wiring, c.wiring) << c.what;
    }
}

// Busy after a configuring command, done after the busy time with the new
// settings then in force; the error query reports each refused line once.
TEST(benchsim_pts_commands, completion_and_error_replies_after_the_busy_time)
{
    struct
    {
        const char *model;
        const char *settings;
        const char *status, *busy, *done;
        const char *error_query, *error, *no_error;
        const char *command;      // changes the voltage of phase A to 100 V
        const char *unknown;      // a line the bench does not understand
    } cases[] = {
        {"pts3_3", "busy-time=1500", "*OPC?\n", "1\n", "0\n", ":SYST:ERR?\n", "-113,\"Undefined header\"\n", "0\n",
         ":SOUR:PLE:VOLT 100.0\n", ":SOUR:PLE:VOLT\n"},
        {"pts3_3c", "busy-time=1500", "BSY\n", "BSY=1\n", "BSY=0\n", "SE\n", "SE=E01S00000\n", "SE=E00S00000\n",
         "U1,100.0\nSET\n", "SP0,0SP1P4\n"},
        {"pts3_3c", "busy-time=1500,bare-status", "BSY\n", "1\n", "0\n", "SE\n", "E01S00000\n", "E00S00000\n",
         "U1,100.0\nSET\n", "U4,230.0\n"},
    };
    for (const auto &c : cases)
    {
        bench_on_line_t b(c.model, FAST, c.settings);
        ASSERT_TRUE(b.ok) << c.model;
        EXPECT_EQ(b.ask(c.status), c.done) << c.model;
        b.send(c.command);
        EXPECT_EQ(b.ask(c.status), c.busy) << c.model;
        EXPECT_EQ(b.bench.get().phase[0].voltage, 230.0) << c.model << ": in force before the busy time ended";
        ASSERT_TRUE(b.wait_done(c.status, c.done)) << c.model;
        EXPECT_EQ(b.bench.get().phase[0].voltage, 100.0) << c.model;
        EXPECT_EQ(b.ask(c.error_query), c.no_error) << c.model;

        b.send(c.unknown);
        b.send(c.unknown);
        EXPECT_EQ(b.ask(c.error_query), c.error) << c.model;
        EXPECT_EQ(b.ask(c.error_query), c.error) << c.model;
        EXPECT_EQ(b.ask(c.error_query), c.no_error) << c.model;
        ASSERT_EQ(b.device->unknown_commands().size(), 2u) << c.model;
        std::string text = c.unknown;
        text.pop_back();
        EXPECT_EQ(b.device->unknown_commands()[0], "unknown command: '" + text + "'") << c.model;
    }

    // The PTS3.3's *CLS empties the error queue.
    bench_on_line_t b("pts3_3", FAST, "");
    ASSERT_TRUE(b.ok);
    b.send(":SOUR:PLE:WAVE SINE\n");
    b.send("*CLS\n");
    EXPECT_EQ(b.ask(":SYST:ERR?\n"), "0\n");
}

// Parse "a<sep>b<sep>c" after a prefix; false unless exactly three numbers,
// the separators as given, and one line feed at the end.
bool three_values(const std::string &reply, const std::string &prefix, const std::string &sep, double v[3],
                  std::string field[3])
{
    if (reply.compare(0, prefix.size(), prefix) != 0 || reply.empty() || reply.back() != '\n')
        return false;
    std::string rest = reply.substr(prefix.size(), reply.size() - prefix.size() - 1);
    for (int k = 0; k < 3; k++)
    {
        size_t end = k < 2 ? rest.find(sep) : rest.size();
        if (end == std::string::npos)
            return false;
        field[k] = rest.substr(0, end);
        rest = k < 2 ? rest.substr(end + sep.size()) : "";
        char *stop = nullptr;
        v[k] = strtod(field[k].c_str(), &stop);
        if (field[k] != "--------" && (field[k].empty() || *stop != '\0'))
            return false;
    }
    return true;
}

// Every reading query at 230 V and 10 A with phase A lagging 60 degrees,
// phase B's current off and phase C leading by half a degree, with scatter
// and drift off: the reply forms, the bench state's values to the last
// digit, angles 0 to 360, and the same reply twice.
TEST(benchsim_pts_readings, every_query_answers_from_the_bench_state)
{
    const double PI = 3.14159265358979323846;
    struct query_t
    {
        const char *text, *prefix;
        int what;    // 0 V, 1 I, 2 angle, 3 P, 4 Q, 5 S
    };
    struct
    {
        const char *model;
        std::vector<std::string> set;
        const char *sep;
        std::vector<query_t> queries;
        const char *error_query, *error_reply;
        const char *no_angle;     // what phase B's angle reads without current
    } cases[] = {
        {"pts3_3",
         {":SOUR:PLE:VOLT 230.0\n", ":SOUR:PLE:CURR 10.0\n", ":SOUR:OPER:CURR2 0\n", ":SOUR:OPER:RUN\n"},
         ", ",
         {{":READ:VOLT:AMPL? ALL\n", "", 0}, {":READ:CURR:AMPL? ALL\n", "", 1}, {":READ:ANGL:PHAS? ALL\n", "", 2},
          {":READ:POW:ACT? ALL\n", "", 3}, {":READ:POW:REAC? ALL\n", "", 4}, {":READ:POW:APP? ALL\n", "", 5}},
         ":READ:PROB:ERR?\n", "0.0000\n", "0.0000"},
        {"pts3_3c",
         {"U1,230.0\n", "U2,230.0\n", "U3,230.0\n", "I1,10.0\n", "I2,0\n", "I3,10.0\n", "W1,60.0\n", "W2,0.0\n",
          "W3,-0.5\n", "SET\n"},
         ",",
         {{"?2\n", "SA,", 0}, {"?1\n", "S@,", 1}, {"?9\n", "SH,", 2}, {"?6\n", "SE,", 3}, {"?7\n", "SF,", 4},
          {"?8\n", "SG,", 5}},
         "?10\n", "SI,--------\n", "--------"},
    };
    for (const auto &c : cases)
    {
        bench_on_line_t b(c.model, FAST, "busy-time=50,scatter=0,angle-scatter=0,noise=0");
        ASSERT_TRUE(b.ok) << c.model;
        for (const std::string &t : c.set)
            b.send(t);
        bool c3 = std::string(c.model) == "pts3_3c";
        ASSERT_TRUE(b.wait_done(c3 ? "BSY\n" : "*OPC?\n", c3 ? "BSY=0\n" : "0\n")) << c.model;
        if (!c3)
        {
            // The PTS3.3 takes one angle for all phases: set phase A's and C's
            // angles on the bench state directly to get the same picture.
            bench_values_t v = b.bench.get();
            v.phase[0].current_angle = 60.0;
            v.phase[2].current_angle = -0.5;
            b.bench.set(v);
        }
        const double lag[3] = {60.0, 0.0, -0.5};
        const double amps[3] = {10.0, 0.0, 10.0};
        for (const query_t &q : c.queries)
        {
            std::string reply = b.ask(q.text);
            double v[3];
            std::string field[3];
            ASSERT_TRUE(three_values(reply, q.prefix, c.sep, v, field)) << c.model << " " << q.text << reply;
            EXPECT_EQ(b.ask(q.text), reply) << c.model << " " << q.text;
            for (int p = 0; p < 3; p++)
            {
                double rad = lag[p] * PI / 180.0;
                double want = q.what == 0   ? 230.0
                              : q.what == 1 ? amps[p]
                              : q.what == 2 ? fmod(lag[p] + 360.0, 360.0)
                              : q.what == 3 ? 230.0 * amps[p] * cos(rad)
                              : q.what == 4 ? 230.0 * amps[p] * sin(rad)
                                            : 230.0 * amps[p];
                if (q.what == 2 && p == 1)
                    EXPECT_EQ(field[p], c.no_angle) << c.model;
                else
                    EXPECT_NEAR(v[p], want, 0.0006) << c.model << " " << q.text << " phase " << p;
            }
        }
        EXPECT_EQ(b.ask(c.error_query), c.error_reply) << c.model;
    }
}

// A reading is what the source puts out with a fresh scatter on each
// voltage, current and angle: many readings taken at one instant all
// differ, stay within the bounds and use most of them, and carry powers
// that follow from their own voltage, current and angle. At unity power
// factor the angle straddles 0: just above 0 and just below 360, never
// written as 360.0000. On the wire a phase without current keeps a plain
// zero power while the angles scatter.
TEST(benchsim_pts_realism, scatter_is_fresh_on_every_reading_and_within_its_bound)
{
    const double PI = 3.14159265358979323846;
    bench_state_t bench;   // 230 V, 50 A, unity power factor, output on
    sim_source_options_t o = sim_source_default_options();
    o.noise = 0.0;         // the drift apart: the source puts out its setting
    sim_pts3_3_t pts(&bench, o, 5);
    double worst_v = 0.0, worst_i = 0.0, worst_a = 0.0;
    int above_zero = 0, below_360 = 0;
    std::set<double> voltages;
    for (int k = 0; k < 3000; k++)
    {
        sim_source_reading_t r = pts.reading(100.0);
        for (int p = 0; p < 3; p++)
        {
            ASSERT_GE(r.angle[p], 0.0);
            ASSERT_LT(r.angle[p], 360.0);
            char text[32];
            snprintf(text, sizeof(text), "%.4f", r.angle[p]);
            ASSERT_STRNE(text, "360.0000");
            double lag = r.angle[p] > 180.0 ? r.angle[p] - 360.0 : r.angle[p];
            (lag < 0.0 ? below_360 : above_zero)++;
            worst_v = std::max(worst_v, fabs(r.voltage[p] / 230.0 - 1.0));
            worst_i = std::max(worst_i, fabs(r.current[p] / 50.0 - 1.0));
            worst_a = std::max(worst_a, fabs(lag));
            voltages.insert(r.voltage[p]);
            // (the reported angle is rounded to 0.0001 degrees: 0.02 var at 11.5 kVA)
            double s = r.voltage[p] * r.current[p];
            EXPECT_DOUBLE_EQ(r.apparent[p], s);
            EXPECT_NEAR(r.active[p], s * cos(lag * PI / 180.0), 0.001);
            EXPECT_NEAR(r.reactive[p], s * sin(lag * PI / 180.0), 0.02);
        }
    }
    EXPECT_LE(worst_v, o.scatter * (1.0 + 1e-9));
    EXPECT_LE(worst_i, o.scatter * (1.0 + 1e-9));
    EXPECT_LE(worst_a, o.angle_scatter + 0.00005);
    EXPECT_GT(worst_v, 0.9 * o.scatter);
    EXPECT_GT(worst_i, 0.9 * o.scatter);
    EXPECT_GT(worst_a, 0.9 * o.angle_scatter);
    EXPECT_GT(voltages.size(), 8900u);   // of 9000
    EXPECT_GT(above_zero, 3000);
    EXPECT_GT(below_360, 3000);

    bench_on_line_t b("pts3_3", FAST, "busy-time=50,noise=0");
    ASSERT_TRUE(b.ok);
    b.send(":SOUR:OPER:CURR2 0\n");
    ASSERT_TRUE(b.wait_done("*OPC?\n", "0\n"));
    int low = 0, high = 0;
    std::set<std::string> replies;
    for (int k = 0; k < 30; k++)
    {
        double v[3];
        std::string f[3];
        std::string reply = b.ask(":READ:ANGL:PHAS? ALL\n");
        ASSERT_TRUE(three_values(reply, "", ", ", v, f)) << reply;
        replies.insert(reply);
        EXPECT_EQ(f[1], "0.0000");
        for (int p : {0, 2})
        {
            low += f[p].compare(0, 4, "0.00") == 0;
            high += f[p].compare(0, 6, "359.99") == 0;
        }
        reply = b.ask(":READ:POW:REAC? ALL\n");
        ASSERT_TRUE(three_values(reply, "", ", ", v, f)) << reply;
        EXPECT_EQ(f[1], "0.000") << reply;
    }
    EXPECT_GT(replies.size(), 25u);
    EXPECT_GT(low, 5);
    EXPECT_GT(high, 5);
}

// The source's drift is written into the bench state, so a meter measures
// it just as the reference does: with the scatter off, the reference and a
// noiseless meter with a 1 % voltage error, each measuring over its last
// second, and the bench state's mean over that second agree at every
// moment. Over twenty noise periods the deviation stays within its
// bound, really wanders, and moves smoothly: between updates 50 ms apart
// by at most a fiftieth of the bound (a step would move it by up to twice
// the bound). The meter's true error, which the truth report gives, stays
// put. A new operating point starts from its exact setting; with a period
// of 0 the deviation is drawn anew at every update, still within bounds.
TEST(benchsim_pts_realism, drift_reaches_the_meters_within_its_bound_and_moves_smoothly)
{
    bench_state_t bench;
    sim_source_options_t o = sim_source_default_options();
    o.scatter = 0.0;
    o.angle_scatter = 0.0;
    o.busy_ms = 0;
    sim_pts3_3_t pts(&bench, o, 9);
    sim_hidden_errors_t e = {};
    e.channel[0].v_gain = 0.01;
    sim_meter_t meter(1, sim_meter_find_profile("single"), e, &bench, 0.0, 1);
    const double bound = o.noise, step = 0.05;
    double last[3][2] = {}, widest = 0.0, jump = 0.0;
    std::set<double> seen;
    double t = 1000.0;
    for (int k = 0; k <= 4000; k++, t += step)
    {
        pts.tick(t);
        sim_source_reading_t r = pts.reading(t);
        bench_values_t b = bench.over(BENCH_REFERENCE_INTERVAL_S, t);
        for (int p = 0; p < 3; p++)
        {
            double dev[2] = {r.voltage[p] / 230.0 - 1.0, r.current[p] / 50.0 - 1.0};
            EXPECT_NEAR(dev[0], b.phase[p].voltage_drift, 1e-12);
            EXPECT_NEAR(dev[1], b.phase[p].current_drift, 1e-12);
            for (int q = 0; q < 2; q++)
            {
                ASSERT_LE(fabs(dev[q]), bound * (1.0 + 1e-9)) << "at " << k * step << " s";
                if (k > 0)
                    jump = std::max(jump, fabs(dev[q] - last[p][q]));
                widest = std::max(widest, fabs(dev[q]));
                last[p][q] = dev[q];
                seen.insert(dev[q]);
            }
        }
        ASSERT_NEAR(meter.measure(0, bench.over(BENCH_METER_INTERVAL_S, t), true).voltage, r.voltage[0] * 1.01, 1e-9)
            << "at " << k * step << " s";
    }
    EXPECT_LT(jump, bound / 50.0);
    EXPECT_GT(widest, 0.5 * bound);
    EXPECT_GT(seen.size(), 20000u);   // of 24006
    EXPECT_NEAR(meter.truth(0).voltage_error, 1.0, 1e-9);

    std::string command = ":SOUR:PLE:CURR 10.0";
    pts.answer(sim_bytes_t(command.begin(), command.end()), false, t);
    sim_source_reading_t r = pts.reading(t);
    for (int p = 0; p < 3; p++)
    {
        EXPECT_EQ(r.voltage[p], 230.0);
        EXPECT_EQ(r.current[p], 10.0);
    }

    o.noise_period = 0.0;
    sim_pts3_3_t jumpy(&bench, o, 9);
    std::set<double> drawn;
    for (int k = 0; k < 100; k++)
    {
        jumpy.tick(t + k * step);
        double d = bench.get().phase[0].voltage_drift;
        ASSERT_LE(fabs(d), bound);
        drawn.insert(d);
    }
    EXPECT_GT(drawn.size(), 95u);
}

// An instrument's reading is the mean of the drift over its interval: the
// area under the straight lines between recorded points, the oldest
// point's value before it and the drift in force after the newest, so two
// instruments reading half a second apart while the drift moves disagree
// by the drift's change, and a new operating point has none of the old
// drift in it.
TEST(benchsim_pts_realism, a_reading_is_the_mean_of_the_drift_over_its_interval)
{
    struct point_t
    {
        double t, d;
        bool fresh;
    };
    struct
    {
        const char *what;
        std::vector<point_t> history;
        double interval, now, mean;
    } cases[] = {
        {"a ramp, its last second", {{0.0, 0.0, true}, {2.0, 0.002, false}}, 1.0, 2.0, 0.0015},
        {"the same ramp half a second earlier", {{0.0, 0.0, true}, {2.0, 0.002, false}}, 1.0, 1.5, 0.001},
        {"a turn inside the interval", {{0.0, 0.0, true}, {1.0, 0.001, false}, {2.0, -0.001, false}}, 2.0, 2.0,
         0.00025},
        {"after the newest point the drift in force", {{0.0, 0.0, true}, {1.0, 0.001, false}}, 1.0, 5.0, 0.001},
        {"before the oldest point its value", {{10.0, 0.0005, true}, {11.0, 0.0005, false}}, 1.0, 10.5, 0.0005},
        {"a new operating point forgets the old drift",
         {{0.0, 0.0, true}, {1.0, 0.001, false}, {1.5, 0.0, true}}, 1.0, 2.0, 0.0},
        {"no interval: the drift in force", {{0.0, 0.0, true}, {1.0, 0.001, false}}, 0.0, 0.5, 0.001},
    };
    for (const auto &c : cases)
    {
        bench_state_t bench;
        for (const point_t &p : c.history)
        {
            double d[BENCH_PHASES][2];
            for (auto &phase : d)
                phase[0] = phase[1] = p.d;
            bench.set_drift(p.t, d, p.fresh);
        }
        bench_values_t v = bench.over(c.interval, c.now);
        for (int p = 0; p < BENCH_PHASES; p++)
        {
            EXPECT_NEAR(v.phase[p].voltage_drift, c.mean, 1e-15) << c.what;
            EXPECT_NEAR(v.phase[p].current_drift, c.mean, 1e-15) << c.what;
        }
        EXPECT_EQ(v.phase[0].voltage, 230.0) << c.what;
    }
}

// With the output off every reading is zero.
TEST(benchsim_pts_readings, output_off_reads_zero)
{
    bench_on_line_t b("pts3_3", FAST, "busy-time=50");
    ASSERT_TRUE(b.ok);
    b.send(":SOUR:OPER:STOP\n");
    ASSERT_TRUE(b.wait_done("*OPC?\n", "0\n"));
    EXPECT_EQ(b.ask(":READ:VOLT:AMPL? ALL\n"), "0.0000, 0.0000, 0.0000\n");
    EXPECT_EQ(b.ask(":READ:POW:ACT? ALL\n"), "0.000, 0.000, 0.000\n");
}

TEST(benchsim_pts_faults, faults_show_on_the_wire)
{
    // silent: nothing, looked for well past the host's gap.
    {
        bench_on_line_t b("pts3_3", "no-pacing,latency=0,silent", "");
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.ask("*OPC?\n", 700), "");
    }
    // busy for ever: still busy long after the busy time.
    {
        bench_on_line_t b("pts3_3c", FAST, "busy,busy-time=20");
        ASSERT_TRUE(b.ok);
        b.send("SET\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(b.ask("BSY\n"), "BSY=1\n");
    }
    // garbage: every query gets a line, but not one a host accepts.
    {
        bench_on_line_t b("pts3_3c", FAST, "garbage");
        ASSERT_TRUE(b.ok);
        for (const char *q : {"BSY\n", "SE\n", "?2\n", "?1\n"})
        {
            std::string r = b.ask(q);
            ASSERT_FALSE(r.empty()) << q;
            EXPECT_EQ(r.back(), '\n') << q;
            EXPECT_NE(r, "BSY=0\n");
            EXPECT_NE(r.substr(0, 2), "SA");
            EXPECT_NE(r.substr(0, 2), "S@");
            EXPECT_NE(r.substr(0, 2), "SE");
        }
    }
    // corrupt: the first character spoilt.
    {
        bench_on_line_t b("pts3_3", "no-pacing,latency=0,corrupt", "");
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.ask("*OPC?\n"), "?\n");
    }
    // refuse: the line is taken as not understood, so no answer and an error.
    {
        bench_on_line_t b("pts3_3", "no-pacing,latency=0,refuse=2", "");
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.ask("*OPC?\n"), "0\n");
        EXPECT_EQ(b.ask("*OPC?\n", 700), "");
        EXPECT_EQ(b.ask(":SYST:ERR?\n"), "-113,\"Undefined header\"\n");
        ASSERT_EQ(b.device->unknown_commands().size(), 1u);
        EXPECT_EQ(b.device->unknown_commands()[0], "refused: '*OPC?'");
    }
    // drop: every second answer is lost; commands, which have none, do not count.
    {
        bench_on_line_t b("pts3_3", "no-pacing,latency=0,drop=2", "busy-time=0");
        ASSERT_TRUE(b.ok);
        const char *expect[] = {"0\n", "", "0\n", ""};
        for (const char *e : expect)
        {
            b.send(":SOUR:PLE:FREQ 50.0\n");
            EXPECT_EQ(b.ask("*OPC?\n", *e ? 2000 : 700), e);
        }
    }
}

// The stale fault freezes the bench's own readings at the faults' onset:
// before it they follow the settings and scatter afresh; from it on every
// query repeats its reply of the onset to the last digit, though the bench
// still answers, takes new settings, the bench state follows them and a
// meter measures them. The onset is waited for from a reply the bench gave
// after its line started, so it has passed for the bench too.
TEST(benchsim_pts_faults, stale_readings_stay_at_the_onset_while_settings_are_taken)
{
    struct
    {
        const char *model, *status, *done, *prefix, *sep;
        std::vector<std::string> before, after;   // settings before and after the onset
        std::vector<std::string> queries;         // the voltage query first
    } cases[] = {
        {"pts3_3", "*OPC?\n", "0\n", "", ", ", {":SOUR:PLE:VOLT 100.0\n"},
         {":SOUR:PLE:VOLT 50.0\n", ":SOUR:PLE:CURR 5.0\n", ":SOUR:PLE:PHAS 60.0\n"},
         {":READ:VOLT:AMPL? ALL\n", ":READ:CURR:AMPL? ALL\n", ":READ:ANGL:PHAS? ALL\n", ":READ:POW:ACT? ALL\n",
          ":READ:POW:REAC? ALL\n", ":READ:POW:APP? ALL\n"}},
        {"pts3_3c", "BSY\n", "BSY=0\n", "SA,", ",", {"U1,100.0\n", "U2,100.0\n", "U3,100.0\n", "SET\n"},
         {"U1,50.0\n", "U2,50.0\n", "U3,50.0\n", "I1,5.0\n", "I2,5.0\n", "I3,5.0\n", "W1,60.0\n", "W2,60.0\n",
          "W3,60.0\n", "SET\n"},
         {"?2\n", "?1\n", "?9\n", "?6\n", "?7\n", "?8\n"}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.model);
        bench_on_line_t b(c.model, FAST, "busy-time=50,stale,after=2");
        ASSERT_TRUE(b.ok);
        double v[3];
        std::string field[3];
        for (const std::string &t : c.before)
            b.send(t);
        ASSERT_TRUE(b.wait_done(c.status, c.done));
        std::string fresh = b.ask(c.queries[0]);
        EXPECT_NE(b.ask(c.queries[0]), fresh);
        ASSERT_TRUE(three_values(fresh, c.prefix, c.sep, v, field)) << fresh;
        for (double volts : v)
            EXPECT_NEAR(volts, 100.0, 0.1);

        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        std::vector<std::string> frozen;
        for (const std::string &q : c.queries)
            frozen.push_back(b.ask(q));
        ASSERT_TRUE(three_values(frozen[0], c.prefix, c.sep, v, field)) << frozen[0];
        for (double volts : v)
            EXPECT_NEAR(volts, 100.0, 0.1);
        for (size_t k = 0; k < c.queries.size(); k++)
            EXPECT_EQ(b.ask(c.queries[k]), frozen[k]) << c.queries[k];

        for (const std::string &t : c.after)
            b.send(t);
        ASSERT_TRUE(b.wait_done(c.status, c.done));
        EXPECT_TRUE(b.device->unknown_commands().empty());
        bench_values_t now = b.bench.get();
        for (const bench_phase_t &ph : now.phase)
        {
            EXPECT_EQ(ph.voltage, 50.0);
            EXPECT_EQ(ph.current, 5.0);
            EXPECT_EQ(ph.current_angle, 60.0);
            EXPECT_EQ(ph.output_on, 1);
        }
        sim_meter_t meter(1, sim_meter_find_profile("single"), sim_hidden_errors_t{}, &b.bench, 0.0, 1);
        EXPECT_NEAR(meter.measure(0, now, false).voltage, 50.0, 0.01);
        for (size_t k = 0; k < c.queries.size(); k++)
            EXPECT_EQ(b.ask(c.queries[k]), frozen[k]) << c.queries[k];
    }
}

// Lines arrive in pieces, with carriage returns, or far too long.
TEST(benchsim_pts_commands, line_splitting)
{
    bench_on_line_t b("pts3_3", FAST, "busy-time=0");
    ASSERT_TRUE(b.ok);
    b.send(":SOUR:PLE:");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b.send("FREQ 60.0\r\n");
    b.send(std::string(300, 'A') + ":SOUR:PLE:FREQ 55.0\n");   // dropped whole
    EXPECT_EQ(b.ask("*OPC?\n"), "0\n");
    EXPECT_EQ(b.ask(":SYST:ERR?\n"), "0\n");
    ASSERT_TRUE(b.wait_done("*OPC?\n", "0\n"));
    EXPECT_EQ(b.bench.get().frequency, 60.0);
}

} // namespace
