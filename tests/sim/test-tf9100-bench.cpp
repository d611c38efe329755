// The virtual TF9100 (send-only) and the mixed reference's three printing
// instruments, seen from the wire: frames written here byte for byte as the
// host sends them, the instruments' lines read back with this file's own
// reader, and the written configuration of a run on this bench. Waits are
// on conditions with generous limits.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/sim-mixed-reference.h"
#include "sim/sim-run.h"
#include "sim/sim-tf9100.h"
#include "test-benchsim-support.h"

namespace {

const char *const FAST = "no-pacing,latency=0";
const char *const EXACT = "scatter=0,angle-scatter=0,noise=0";

bytes_t cat(bytes_t a, const bytes_t &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame as the host builds it: the checksum is the 8-bit sum of command
// and body, 0xE8 in place of a sum of 0x17.
bytes_t tf(uint8_t command, const bytes_t &body)
{
    bytes_t f = {0x02, 0x41, command};
    f.insert(f.end(), body.begin(), body.end());
    unsigned sum = 0;
    for (size_t i = 2; i < f.size(); i++)
        sum += f[i];
    f.push_back((sum & 0xFF) == 0x17 ? 0xE8 : (uint8_t) sum);
    f.push_back(0x17);
    return f;
}

bytes_t digits(const char *text)
{
    return bytes_t(text, text + strlen(text));
}

// The host's frames from the examples, byte for byte.
const bytes_t V230 = hex("02 41 05 00 33 35 36 38 DB 17");
const bytes_t V264 = hex("02 41 05 00 34 30 39 36 D8 17");
const bytes_t PH60 = hex("02 41 06 30 36 38 33 D7 17");
const bytes_t PH_MINUS_30 = hex("02 41 06 33 37 35 35 DA 17");
const bytes_t PH0 = hex("02 41 06 34 30 39 36 D9 17");
const bytes_t I5 = hex("02 41 07 00 00 35 33 34 31 33 07 17");
const bytes_t I01 = hex("02 41 07 05 00 30 33 34 31 33 07 17");
const bytes_t I0 = hex("02 41 07 00 00 38 30 30 30 30 FF 17");
// 6 A range, level 3996: command and body sum to 0x117, sent as E8.
const bytes_t I_E8 = hex("02 41 07 00 00 35 33 39 39 36 E8 17");

// The source fed directly: every frame found in the bytes is applied in
// turn, and whatever it answers is collected.
struct tf_bench_t
{
    explicit tf_bench_t(const char *bench_settings = EXACT)
    {
        bench.modify([](bench_values_t &v) {
            for (bench_phase_t &p : v.phase)
                p.output_on = 0;
        });
        sim_source_options_t o = sim_source_default_options();
        sim_line_settings_t s = sim_line_default_settings();
        EXPECT_TRUE(apply_source_settings(bench_settings, &o, &s));
        device.reset(new sim_tf9100_t(&bench, o, 5));
    }
    bytes_t send(const bytes_t &in, bool refuse = false)
    {
        std::vector<sim_bytes_t> requests;
        device->receive(in.data(), in.size(), requests);
        bytes_t out;
        for (const sim_bytes_t &q : requests)
            out = cat(out, device->answer(q, refuse, now += 0.1));
        return out;
    }
    void pause()
    {
        std::vector<sim_bytes_t> requests;
        device->pause(requests);
        EXPECT_TRUE(requests.empty());
    }
    std::vector<std::string> log() const { return device->unknown_commands(); }
    bench_state_t bench;
    std::unique_ptr<sim_tf9100_t> device;
    double now = 100.0;
};

// Phase A's voltage, current and lag, and whether the output is on.
struct phase_a_t
{
    double volts, amps, lag;
    int on;
};

phase_a_t phase_a(const bench_values_t &b)
{
    return {b.phase[0].voltage, b.phase[0].current, b.phase[0].current_angle, b.phase[0].output_on};
}

// Each frame changes its own quantity of phase A at once and nothing else;
// a voltage or a current switches the output on, the phase alone does not.
// The source never answers.
TEST(benchsim_tf9100_source, frames_set_phase_a_and_nothing_comes_back)
{
    EXPECT_EQ(tf(5, cat({0x00}, digits("3568"))), V230);
    EXPECT_EQ(tf(7, cat({0x00, 0x00}, digits("53996"))), I_E8);

    tf_bench_t b;
    EXPECT_EQ(phase_a(b.bench.get()).on, 0);
    const double deg = 360.0 / 4096;
    struct
    {
        const char *what;
        bytes_t frame;
        phase_a_t after;
    } steps[] = {
        {"60 degrees before anything else", PH60, {0, 0, 683 * deg, 0}},
        {"0 A before any current", I0, {0, 0, 683 * deg, 1}},
        {"230 V", V230, {3568 * 264.0 / 4096, 0, 683 * deg, 1}},
        {"5 A on the 6 A range", I5, {3568 * 264.0 / 4096, 3413 * 6.0 / 4096, 683 * deg, 1}},
        {"-30 degrees as 330", PH_MINUS_30, {3568 * 264.0 / 4096, 3413 * 6.0 / 4096, 3755 * deg, 1}},
        {"0 degrees as level 4096", PH0, {3568 * 264.0 / 4096, 3413 * 6.0 / 4096, 0, 1}},
        {"0.1 A on the 0.12 A range, flag 05", I01, {3568 * 264.0 / 4096, 3413 * 0.12 / 4096, 0, 1}},
        {"264 V, full scale", V264, {264, 3413 * 0.12 / 4096, 0, 1}},
        {"checksum E8 for a sum of 0x17", I_E8, {264, 3996 * 6.0 / 4096, 0, 1}},
    };
    for (const auto &s : steps)
    {
        EXPECT_TRUE(b.send(s.frame).empty()) << s.what;
        bench_values_t v = b.bench.get();
        phase_a_t a = phase_a(v);
        EXPECT_NEAR(a.volts, s.after.volts, 1e-9) << s.what;
        EXPECT_NEAR(a.amps, s.after.amps, 1e-9) << s.what;
        EXPECT_NEAR(a.lag, s.after.lag, 1e-9) << s.what;
        EXPECT_EQ(a.on, s.after.on) << s.what;
        for (int p = 1; p < BENCH_PHASES; p++)
            EXPECT_EQ(bench_output_voltage(v.phase[p]) + bench_output_current(v.phase[p]), 0.0) << s.what;
        EXPECT_EQ(v.frequency, 50.0) << s.what;
        EXPECT_EQ(v.wiring, 2) << s.what;
    }
    EXPECT_TRUE(b.log().empty());

    // Every range code at half scale, each flag.
    const struct
    {
        char code;
        double range;
    } ranges[] = {{'9', 120}, {'8', 60}, {'6', 12}, {'5', 6}, {'3', 1.2}, {'2', 0.6}, {'0', 0.12}};
    for (const auto &r : ranges)
        for (uint8_t flag : {0x00, 0x05})
        {
            bytes_t body = {flag, 0x00, (uint8_t) r.code};
            EXPECT_TRUE(b.send(tf(7, cat(body, digits("2048")))).empty());
            EXPECT_NEAR(b.bench.get().phase[0].current, r.range / 2, 1e-12) << r.code;
        }
    EXPECT_TRUE(b.log().empty());
}

// Frames the source does not take change nothing and are logged as not
// understood; runs without an end are dropped and the next frame is taken.
TEST(benchsim_tf9100_source, bad_frames_change_nothing)
{
    const struct
    {
        const char *what;
        bytes_t frame;
    } bad[] = {
        {"bad checksum", hex("02 41 05 00 33 35 36 38 DC 17")},
        {"E8 where the sum is not 0x17", hex("02 41 05 00 33 35 36 38 E8 17")},
        {"a sum of 0x17 sent as 0x17: the frame ends early", hex("02 41 07 00 00 35 33 39 39 36 17")},
        {"voltage of three digits", tf(5, cat({0x00}, digits("356")))},
        {"phase of five digits", tf(6, digits("06830"))},
        {"current without its zero byte", tf(7, cat({0x00}, digits("53413")))},
        {"unknown command", tf(8, digits("0683"))},
        {"unknown address", hex("02 42 05 00 33 35 36 38 DB 17")},
        {"voltage above full scale", tf(5, cat({0x00}, digits("4097")))},
        {"phase above full scale", tf(6, digits("4097"))},
        {"current above full scale", tf(7, cat({0x00, 0x00}, digits("54097")))},
        {"range code 7", tf(7, cat({0x00, 0x00}, digits("73413")))},
        {"range code 1", tf(7, cat({0x00, 0x00}, digits("13413")))},
        {"flag 01", tf(7, cat({0x01, 0x00}, digits("53413")))},
        {"voltage pad byte not zero", tf(5, digits("03568"))},
        {"level not digits", tf(5, cat({0x00}, digits("3A68")))},
    };
    tf_bench_t b;
    b.send(cat(cat(V230, I5), PH60));
    const bench_values_t before = b.bench.get();
    size_t logged = 0;
    for (const auto &c : bad)
    {
        EXPECT_TRUE(b.send(c.frame).empty()) << c.what;
        bench_values_t v = b.bench.get();
        EXPECT_EQ(v.phase[0].voltage, before.phase[0].voltage) << c.what;
        EXPECT_EQ(v.phase[0].current, before.phase[0].current) << c.what;
        EXPECT_EQ(v.phase[0].current_angle, before.phase[0].current_angle) << c.what;
        ASSERT_EQ(b.log().size(), ++logged) << c.what;
        EXPECT_EQ(b.log().back(), "not understood: '" + sim_hex_text(c.frame.data(), c.frame.size()) + "'") << c.what;
    }

    // Junk before a frame, a frame over three reads, a 0x02 checksum inside
    // a frame: all taken.
    const bytes_t sum_02 = tf(7, cat({0x00, 0x00}, digits("51113")));
    ASSERT_EQ(sum_02[10], 0x02);
    b.send(hex("17 00 41 FF"));
    b.send(bytes_t(V264.begin(), V264.begin() + 3));
    b.send(bytes_t(V264.begin() + 3, V264.begin() + 8));
    b.send(cat(bytes_t(V264.begin() + 8, V264.end()), sum_02));
    EXPECT_EQ(b.bench.get().phase[0].voltage, 264.0);
    EXPECT_NEAR(b.bench.get().phase[0].current, 1113 * 6.0 / 4096, 1e-9);
    EXPECT_EQ(b.log().size(), logged);

    // A run without an end byte is dropped at the bound, and the frame
    // after it is taken; one cut short by a pause is dropped too.
    b.send(cat(cat(hex("02 41 05 00"), bytes_t(40, '3')), V230));
    ASSERT_EQ(b.log().size(), ++logged);
    EXPECT_EQ(b.log().back().rfind("dropped, no end: '02 41 05 00 33", 0), 0u) << b.log().back();
    EXPECT_NEAR(b.bench.get().phase[0].voltage, 3568 * 264.0 / 4096, 1e-9);
    b.send(hex("02 41 07 00 00 35"));
    b.pause();
    ASSERT_EQ(b.log().size(), ++logged);
    EXPECT_EQ(b.log().back(), "dropped, no end: '02 41 07 00 00 35'");
    b.send(I01);
    EXPECT_NEAR(b.bench.get().phase[0].current, 3413 * 0.12 / 4096, 1e-9) << "the receiver hunts afresh";

    // A refused frame (the line's refuse fault) is logged and not applied.
    EXPECT_TRUE(b.send(V264, true).empty());
    EXPECT_NEAR(b.bench.get().phase[0].voltage, 3568 * 264.0 / 4096, 1e-9);
    EXPECT_EQ(b.log().back(), "refused: '" + sim_hex_text(V264.data(), V264.size()) + "'");
}

// One virtual TF9100 on its own line, with a client attached.
class tf_on_line_t : public source_on_line_t<sim_tf9100_t>
{
public:
    tf_on_line_t(const char *line_settings, const char *bench_settings)
        : source_on_line_t([](bench_state_t *b, const sim_source_options_t &o) { return new sim_tf9100_t(b, o, 3); },
                           line_settings, bench_settings, true)
    {
    }
};

// Over a real pseudo-terminal: the host's frames in one write and in
// pieces reach the bench, and the line stays quiet (with the line's echo
// off, as the bench's line is).
TEST(benchsim_tf9100_line, frames_reach_the_bench_and_nothing_comes_back)
{
    tf_on_line_t k(FAST, EXACT);
    ASSERT_TRUE(k.ok);
    k.client.send(cat(cat(V230, I5), PH60));
    EXPECT_TRUE(k.wait_for([](const bench_values_t &b) {
        return b.phase[0].output_on && b.phase[0].voltage == 3568 * 264.0 / 4096
               && b.phase[0].current == 3413 * 6.0 / 4096 && b.phase[0].current_angle == 683 * 360.0 / 4096;
    }));
    k.client.send(bytes_t(PH_MINUS_30.begin(), PH_MINUS_30.begin() + 4));
    k.client.send(bytes_t(PH_MINUS_30.begin() + 4, PH_MINUS_30.end()));
    EXPECT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].current_angle == 3755 * 360.0 / 4096; }));
    k.client.send(hex("02 41 05 00 33 35 36 38 DC 17"));
    EXPECT_TRUE(k.client.collect(500, 100).empty());
    EXPECT_EQ(k.line->counters.answers.load(), 0);
    ASSERT_EQ(k.device->unknown_commands().size(), 1u);
    EXPECT_EQ(k.device->unknown_commands()[0], "not understood: '02 41 05 00 33 35 36 38 DC 17'");
}

// One printed line as the host reads it, without its CR (an LF before it
// is the previous line's end and is skipped): a number of the form
// [-]digits.digits, one blank, the unit letter. False for anything else.
bool read_line(std::string line, double *value, char *unit, int *decimals)
{
    if (!line.empty() && line[0] == '\n')
        line.erase(0, 1);
    size_t i = line[0] == '-' ? 1 : 0, start = i;
    while (i < line.size() && isdigit((unsigned char) line[i]))
        i++;
    if (i == start || i >= line.size() || line[i] != '.')
        return false;
    size_t point = i++;
    while (i < line.size() && isdigit((unsigned char) line[i]))
        i++;
    if (i == point + 1 || line.size() != i + 2 || line[i] != ' ')
        return false;
    *value = strtod(line.substr(0, i).c_str(), nullptr);
    *unit = line[i + 1];
    *decimals = (int) (i - point - 1);
    return true;
}

// The complete lines in the bytes (each ended by its CR; the CR left out).
std::vector<std::string> lines_of(const bytes_t &in)
{
    std::vector<std::string> out;
    std::string line;
    for (uint8_t b : in)
    {
        if (b == '\r')
        {
            out.push_back(line);
            line.clear();
        }
        else
            line += (char) b;
    }
    return out;
}

const char *const INSTRUMENT_NAMES[] = {"voltage", "current", "power"};

// One of each instrument over one bench state, fed the time directly.
struct instruments_t
{
    explicit instruments_t(const char *settings = "")
    {
        sim_source_options_t o = sim_source_default_options();
        sim_line_settings_t s = sim_line_default_settings();
        EXPECT_TRUE(apply_source_settings(settings, &o, &s));
        for (int k = 0; k < SIM_MIXED_INSTRUMENTS; k++)
            meter[k].reset(new sim_mixed_instrument_t(k, &bench, o, 9));
    }
    // Phase A as given, phase B with other values that no instrument reads.
    void set(double volts, double amps, double lag)
    {
        bench.modify([=](bench_values_t &v) {
            v.phase[0] = {volts, amps, lag, 1, 0.0, 0.0};
            v.phase[1] = {100.0, 10.0, 0.0, 1, 0.0, 0.0};
        });
    }
    // What each instrument prints from `from` to `to` seconds, stepping
    // 10 ms, with the time of each output.
    std::vector<std::pair<double, std::string>> run(int k, double from, double to)
    {
        std::vector<std::pair<double, std::string>> out;
        for (double t = from; t < to; t += 0.01)
        {
            sim_bytes_t b = meter[k]->spontaneous(t);
            if (!b.empty())
                out.push_back({t, std::string(b.begin(), b.end())});
        }
        return out;
    }
    bench_state_t bench;
    std::unique_ptr<sim_mixed_instrument_t> meter[SIM_MIXED_INSTRUMENTS];
};

// Each instrument prints a fresh reading of phase A about once a second on
// a timer of its own, from the first moment: the number with its decimals,
// a blank, the unit, CR LF; within the reference's scatter of the bench.
TEST(benchsim_mixed_reference, lines_are_fresh_readings_of_phase_a_once_a_second)
{
    const struct
    {
        int instrument;
        double value;
        const char *text;
    } texts[] = {
        {SIM_MIXED_VOLTAGE, 229.987126, "229.98713 V\r\n"},
        {SIM_MIXED_CURRENT, 5.0002134, "5.000213 A\r\n"},
        {SIM_MIXED_CURRENT, 0.0, "0.000000 A\r\n"},
        {SIM_MIXED_POWER, -574.98761, "-574.9876 W\r\n"},
        {SIM_MIXED_POWER, -0.00004, "0.0000 W\r\n"},
    };
    for (const auto &t : texts)
        EXPECT_EQ(sim_mixed_text(t.instrument, t.value), t.text);

    const double PI = 3.14159265358979323846;
    instruments_t m;
    m.set(230.0, 5.0, 60.0);
    const double expected[] = {230.0, 5.0, 575.0};
    // Bounds: the relative scatter of voltage and current (5e-5 each), and
    // for the power both of them and the angle's (0.003 degrees) at 60.
    const double bound[] = {230.0 * 5e-5, 5.0 * 5e-5, 575.0 * 1e-4 + 1150.0 * sin(PI / 3) * 0.003 * PI / 180};
    const char units[] = {'V', 'A', 'W'};
    const int decimals[] = {5, 6, 4};
    double first[SIM_MIXED_INSTRUMENTS];
    for (int k = 0; k < SIM_MIXED_INSTRUMENTS; k++)
    {
        SCOPED_TRACE(INSTRUMENT_NAMES[k]);
        std::vector<std::pair<double, std::string>> out = m.run(k, 0.0, 10.5);
        ASSERT_GE(out.size(), 10u);
        ASSERT_LE(out.size(), 11u);
        first[k] = out[0].first;
        EXPECT_LT(first[k], 1.04) << "a line right after start-up";
        std::vector<double> values;
        for (size_t n = 0; n < out.size(); n++)
        {
            const std::string &line = out[n].second;
            ASSERT_GE(line.size(), 2u);
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
            double v = 0;
            char unit = 0;
            int places = 0;
            ASSERT_TRUE(read_line(line.substr(0, line.size() - 2), &v, &unit, &places)) << line;
            EXPECT_EQ(unit, units[k]);
            EXPECT_EQ(places, decimals[k]);
            EXPECT_NEAR(v, expected[k], bound[k]) << line;
            values.push_back(v);
            if (n > 0)
            {
                double gap = out[n].first - out[n - 1].first;
                EXPECT_TRUE(gap > 0.955 && gap < 1.045) << gap;
            }
        }
        EXPECT_NE(values[0], values[1]) << "a fresh reading each time";
        EXPECT_NE(values[1], values[2]);
    }
    // Not in step with each other.
    EXPECT_NE(m.meter[0]->period(), m.meter[1]->period());
    EXPECT_NE(m.meter[1]->period(), m.meter[2]->period());
    EXPECT_NE(first[0], first[1]);

    // The active power's sign follows the direction of the power flow.
    const struct
    {
        double lag, power;
    } flows[] = {{0, 1150}, {120, -575}, {180, -1150}, {300, 575}, {90, 0}};
    for (const auto &f : flows)
    {
        instruments_t e("scatter=0,angle-scatter=0");
        e.set(230.0, 5.0, f.lag);
        std::vector<std::pair<double, std::string>> out = e.run(SIM_MIXED_POWER, 0.0, 1.1);
        ASSERT_FALSE(out.empty());
        double v = 0;
        char unit = 0;
        int places = 0;
        std::string line = out[0].second;
        ASSERT_TRUE(read_line(line.substr(0, line.size() - 2), &v, &unit, &places)) << line;
        EXPECT_NEAR(v, f.power, 0.0001) << f.lag;
    }
}

// garbage: lines that do not start with a number; corrupt: the first
// character of a line spoilt; long-line: one run of 40 000 digits without
// a line end at its time, then lines as ever.
TEST(benchsim_mixed_reference, instrument_faults)
{
    instruments_t g("garbage");
    g.set(230.0, 5.0, 0.0);
    std::vector<std::pair<double, std::string>> out = g.run(SIM_MIXED_VOLTAGE, 0.0, 5.0);
    ASSERT_GE(out.size(), 4u);
    for (const auto &o : out)
    {
        const std::string &line = o.second;
        ASSERT_GE(line.size(), 6u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << line;
        char *end = nullptr;
        strtod(line.c_str(), &end);
        EXPECT_EQ(end, line.c_str()) << "no number at the start: " << line;
    }

    instruments_t c;
    c.set(230.0, 5.0, 0.0);
    sim_bytes_t line = c.meter[SIM_MIXED_CURRENT]->spontaneous(0.0);
    for (double t = 0.01; line.empty(); t += 0.01)
        line = c.meter[SIM_MIXED_CURRENT]->spontaneous(t);
    std::string whole(line.begin(), line.end());
    c.meter[SIM_MIXED_CURRENT]->corrupt(line);
    EXPECT_EQ(std::string(line.begin(), line.end()), "?" + whole.substr(1));

    instruments_t l("long-line=2.5");
    l.set(230.0, 5.0, 0.0);
    out = l.run(SIM_MIXED_POWER, 0.0, 6.0);
    size_t at = out.size();
    for (size_t n = 0; n < out.size(); n++)
        if (out[n].second.size() == 40000)
            at = n;
    ASSERT_LT(at, out.size());
    EXPECT_NEAR(out[at].first, 2.5, 0.011);
    EXPECT_EQ(out[at].second.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(at, 2u) << "lines before it";
    EXPECT_GE(out.size() - at, 3u) << "lines after it";
    for (size_t n = 0; n < out.size(); n++)
    {
        if (n != at)
        {
            EXPECT_LT(out[n].second.size(), 20u);
        }
    }
}

// One instrument on its own line over the simulator's default bench
// (230 V, 50 A at unity on every phase), with a client attached.
class instrument_on_line_t : public source_on_line_t<sim_mixed_instrument_t>
{
public:
    instrument_on_line_t(int instrument, const char *line_settings, const char *settings = "")
        : source_on_line_t(
              [instrument](bench_state_t *b, const sim_source_options_t &o) {
                  return new sim_mixed_instrument_t(instrument, b, o, 4);
              },
              line_settings, settings, false)
    {
    }
    // What arrives within `ms`, read as it comes.
    bytes_t listen(int ms)
    {
        bytes_t in;
        double end = sim_monotonic_seconds() + ms / 1000.0;
        while (sim_monotonic_seconds() < end)
        {
            bytes_t more = client.collect(50, 0);
            in.insert(in.end(), more.begin(), more.end());
        }
        return in;
    }
};

// Over a real pseudo-terminal: whole lines about once a second, CR LF,
// the line's split fault in pieces, silent nothing at all, and the long
// line's 40 000 digits (more than the pseudo-terminal holds) reaching a
// host that reads, followed by lines as ever.
TEST(benchsim_mixed_reference, instruments_over_the_line)
{
    {
        instrument_on_line_t k(SIM_MIXED_CURRENT, FAST);
        ASSERT_TRUE(k.ok);
        bytes_t in = k.listen(2300);
        std::vector<std::string> lines = lines_of(in);
        ASSERT_GE(lines.size(), 2u);
        ASSERT_LE(lines.size(), 3u);
        for (const std::string &line : lines)
        {
            double v = 0;
            char unit = 0;
            int places = 0;
            ASSERT_TRUE(read_line(line, &v, &unit, &places)) << line;
            EXPECT_EQ(unit, 'A');
            EXPECT_NEAR(v, 50.0, 50.0 * 5e-5);
        }
        EXPECT_EQ(in.back(), '\n');
        EXPECT_EQ(std::count(in.begin(), in.end(), '\n'), (long) lines.size()) << "LF after every CR";
    }
    {
        instrument_on_line_t k(SIM_MIXED_VOLTAGE, "no-pacing,latency=0,split=150");
        ASSERT_TRUE(k.ok);
        int bursts = 0;
        bytes_t in = k.client.collect(2000, 400, &bursts, 100);
        EXPECT_EQ(bursts, 3);
        double v = 0;
        char unit = 0;
        int places = 0;
        ASSERT_EQ(lines_of(in).size(), 1u);
        EXPECT_TRUE(read_line(lines_of(in)[0], &v, &unit, &places)) << std::string(in.begin(), in.end());
    }
    {
        instrument_on_line_t k(SIM_MIXED_POWER, "no-pacing,latency=0,silent");
        ASSERT_TRUE(k.ok);
        EXPECT_TRUE(k.client.collect(1200, 0).empty());
    }
    {
        instrument_on_line_t k(SIM_MIXED_POWER, FAST, "long-line=0.2");
        ASSERT_TRUE(k.ok);
        bytes_t in;
        for (int i = 0; i < 100 && std::count(in.begin(), in.end(), '\r') < 3; i++)
        {
            bytes_t more = k.client.collect(200, 0);
            in.insert(in.end(), more.begin(), more.end());
        }
        // Perhaps a reading first; then one line of the run with the next
        // reading's text after it, ended by that reading's CR; then
        // readings as ever.
        std::vector<std::string> lines = lines_of(in);
        ASSERT_GE(lines.size(), 3u);
        size_t at = lines[0].size() > 20 ? 0 : 1;
        size_t run = lines[at].find("0123456789");
        ASSERT_NE(run, std::string::npos);
        EXPECT_GE(lines[at].size() - run, 40000u);
        for (size_t n = 0; n < lines.size(); n++)
        {
            double v = 0;
            char unit = 0;
            int places = 0;
            if (n != at)
            {
                EXPECT_TRUE(read_line(lines[n], &v, &unit, &places)) << n << ": " << lines[n].substr(0, 80);
            }
        }
    }
}

// A host that holds the line but does not read: the long run stalls the
// line for no longer than a second, and what piled up unread is discarded
// before the next line, so that a host reading later gets fresh lines.
TEST(benchsim_mixed_reference, output_nobody_reads_does_not_pile_up)
{
    instrument_on_line_t k(SIM_MIXED_VOLTAGE, FAST, "long-line=0");
    ASSERT_TRUE(k.ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    bytes_t in = k.client.collect(500, 100);
    std::vector<std::string> lines = lines_of(in);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(in.size(), 300u);
    EXPECT_EQ(std::string(in.begin(), in.end()).find("0123456789"), std::string::npos);
    double v = 0;
    char unit = 0;
    int places = 0;
    EXPECT_TRUE(read_line(lines.back(), &v, &unit, &places)) << lines.back();
}

// A run on this bench: the configuration names the TF9100 on the line
// "generator" and the mixed reference with its three ports (the power
// instrument's as the port), each line with its own settings; one phase,
// single-phase meters. The host's frames on the generator's line reach
// what the three instruments print on theirs.
TEST(benchsim_tf9100_run, configuration_and_lines_of_a_run)
{
    std::string dir = make_temp_dir();
    sim_options_t o;
    std::string message;
    ASSERT_EQ(parse_sim_options({"--dir", dir, "--meters", "2", "--source", "tf9100", "--no-scatter", "--no-pacing", "--set",
                     "reference-voltage:baud=19200", "--set", "reference-current:split=150"},
                    &o, &message),
              0)
        << message;
    EXPECT_EQ(o.reference, "mixed");
    {
        sim_run_t run(o);
        ASSERT_EQ(run.create(&message), 0) << message;
        std::string config = read_file(dir + "/calibration-config.xml");
        for (const std::string &want :
             {"<generator>\n    <type id=\"tf9100\"/>\n    <port name=\"" + dir + "/generator\" speed=\"9600\"/>\n"
              "  </generator>",
              "\">\n    <type id=\"mixed\"/>\n    <port name=\"" + dir + "/reference\" speed=\"9600\"/>\n"
              "    <voltage-port name=\"" + dir + "/reference-voltage\" speed=\"19200\"/>\n"
              "    <current-port name=\"" + dir + "/reference-current\" speed=\"9600\"/>\n"
              "    <accuracy percent=\"0.001\" pf05=\"0.001\" pf08c=\"0.001\" form=\"bound\"/>\n  </reference-meter>",
              std::string("<num_of_phases value=\"1\"/>")})
            EXPECT_NE(config.find(want), std::string::npos) << want;
        for (sim_meter_unit_t &u : run.meters())
            EXPECT_EQ(u.meter->profile()->phases, 1);
        ASSERT_EQ(run.extra_references().size(), 2u);
        EXPECT_EQ(run.extra_references()[1].line->name(), "reference-current");
        EXPECT_EQ(run.extra_references()[1].line->settings().split_ms, 150);
        EXPECT_EQ(run.extra_references()[0].line->settings().split_ms, 0);
        EXPECT_EQ(run.reference().line->settings().split_ms, 0);

        run.start();
        test_client_t g;
        ASSERT_TRUE(g.open_path(dir + "/generator"));
        g.send(cat(cat(V230, I5), PH60));
        const double PI = 3.14159265358979323846;
        const double volts = 3568 * 264.0 / 4096, amps = 3413 * 6.0 / 4096;
        const double watts = volts * amps * cos(683 * 360.0 / 4096 * PI / 180);
        const struct
        {
            const char *line;
            double value;
            char unit;
        } wants[] = {{"reference-voltage", volts, 'V'}, {"reference-current", amps, 'A'}, {"reference", watts, 'W'}};
        for (const auto &w : wants)
        {
            test_client_t c;
            ASSERT_TRUE(c.open_path(dir + "/" + w.line));
            // Lines printed before the frames reached the bench read 0.
            bool seen = false;
            bytes_t in;
            for (int i = 0; i < 60 && !seen; i++)
            {
                bytes_t more = c.collect(100, 0);
                in.insert(in.end(), more.begin(), more.end());
                for (const std::string &line : lines_of(in))
                {
                    double v = 0;
                    char unit = 0;
                    int places = 0;
                    ASSERT_TRUE(read_line(line, &v, &unit, &places)) << w.line << ": " << line;
                    EXPECT_EQ(unit, w.unit);
                    seen = seen || std::fabs(v - w.value) < 0.6 * pow(10.0, -places);
                }
            }
            EXPECT_TRUE(seen) << w.line << ": " << std::string(in.begin(), in.end());
        }
        EXPECT_TRUE(g.collect(300, 0).empty()) << "the source never answers";
        run.stop();
    }
    remove_tree(dir);

    // The TF9100 named as its own reference: nothing measures, no
    // reference lines.
    dir = make_temp_dir();
    ASSERT_EQ(parse_sim_options({"--dir", dir, "--source", "tf9100", "--reference", "tf9100"}, &o, &message), 0) << message;
    {
        sim_run_t run(o);
        ASSERT_EQ(run.create(&message), 0) << message;
        std::string config = read_file(dir + "/calibration-config.xml");
        EXPECT_NE(config.find("\">\n    <type id=\"tf9100\"/>\n  </reference-meter>"), std::string::npos);
        EXPECT_NE(config.find("no reference readings"), std::string::npos);
        for (const char *name : {"reference", "reference-voltage", "reference-current"})
            EXPECT_EQ(access((dir + "/" + name).c_str(), F_OK), -1) << name;
        run.stop();
    }
    remove_tree(dir);

    // The mixed reference and the TF9100's own type go with the TF9100
    // alone; the TF9100 serves no other reference.
    const struct
    {
        std::vector<std::string> args;
        const char *says;
    } refused[] = {
        {{"--source", "pts3_3", "--reference", "mixed"}, "goes with --source tf9100"},
        {{"--source", "ptc8320m", "--reference", "tf9100"}, "goes with --source tf9100"},
        {{"--source", "tf9100", "--reference", "manual"}, "it serves mixed"},
        {{"--source", "tf9100", "--reference", "star-6502"}, "it serves mixed"},
        {{"--source", "tf9100", "--reference", "hsiang-cheng-hc3100"}, "goes with --source ptc8320m"},
    };
    for (const auto &r : refused)
    {
        EXPECT_EQ(parse_sim_options(r.args, &o, &message), -1) << r.args[1] << " " << r.args[3];
        EXPECT_NE(message.find(r.says), std::string::npos) << message;
    }
    // The instruments' lines exist only with the mixed reference.
    dir = make_temp_dir();
    ASSERT_EQ(parse_sim_options({"--dir", dir, "--source", "star-a", "--set", "reference-voltage:silent"}, &o, &message), 0);
    {
        sim_run_t run(o);
        EXPECT_EQ(run.create(&message), -1);
        EXPECT_NE(message.find("names no device"), std::string::npos) << message;
        run.stop();
    }
    remove_tree(dir);
}

} // namespace
