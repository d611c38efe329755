// The virtual TF9100 (send-only) and the mixed reference's three printing
// instruments, seen from the wire: frames written here byte for byte as the
// host sends them, the instruments' lines read back with this file's own
// reader, and the written configuration of a run on this bench. Waits are
// on conditions with generous limits.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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

} // namespace
