// The virtual Star sources and the Star S6502 seen from the wire: command
// sequences written here by hand as the host sends them (one message per
// exchange) drive the bench state, the settings replies are checked byte
// for byte, and the S6502's readings are decoded with this file's own BCD
// decoding. Waits are on conditions with generous limits, never on
// durations.
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "sim/sim-line.h"
#include "sim/sim-s6502.h"
#include "sim/sim-star.h"
#include "test-benchsim-support.h"

namespace {

const char *const FAST = "no-pacing,latency=0";

bytes_t text(const std::string &s)
{
    return bytes_t(s.begin(), s.end());
}

// One Star source on its own line; the bench starts at 60 Hz so that a
// frequency command shows.
class star_on_line_t : public source_on_line_t<sim_star_t>
{
public:
    star_on_line_t(int type, const char *bench_settings)
        : source_on_line_t(
              [type](bench_state_t *b, const sim_source_options_t &o) {
                  b->modify([](bench_values_t &v) { v.frequency = 60.0; });
                  return new sim_star_t(type, b, o, 5);
              },
              FAST, bench_settings, false)
    {
    }
    // One exchange: everything that comes back until the line is quiet.
    bytes_t ask(const bytes_t &request, int first_ms = 2000)
    {
        client.send(request);
        return client.collect(first_ms, 80);
    }
};

struct exchange_t
{
    bytes_t request;
    bytes_t reply;
};

struct output_t
{
    double voltage, current, angle, frequency, current_range;
};

void expect_output(bench_state_t &bench, const output_t &want, const std::string &what)
{
    ASSERT_TRUE(wait_for_bench(bench, [&want](const bench_values_t &b) {
        return fabs(b.phase[0].voltage - want.voltage) < 1e-9 && fabs(b.phase[0].current - want.current) < 1e-9
               && b.frequency == want.frequency;
    })) << what;
    bench_values_t b = bench.get();
    EXPECT_EQ(b.phase[0].current_angle, want.angle) << what;
    EXPECT_EQ(b.current_range, want.current_range) << what;
    EXPECT_EQ(b.wiring, 2) << what;
    for (int p = 1; p < 3; p++)
    {
        EXPECT_EQ(bench_output_voltage(b.phase[p]), 0.0) << what << " phase " << p;
        EXPECT_EQ(bench_output_current(b.phase[p]), 0.0) << what << " phase " << p;
    }
}

// The host's sequences: 230 V (level 1045 of 220 V), 5 A on range 4, 60
// degrees, 50 Hz; and 0.29 A on range 0 then 1.2 A on range 1. Type A
// starts on its lowest ranges, so the host changes the voltage range
// (0x06, 0x08) and the current range (0x16, 0x17 + k) first.
TEST(benchsim_star_source, host_sequences_drive_phase_a_and_the_settings_reply)
{
    const bytes_t TAKEN = hex("06");
    struct
    {
        const char *what;
        int type;
        std::vector<exchange_t> exchanges;
        output_t out;
    } cases[] = {
        {"A: 230 V, 5 A, 60 deg, 50 Hz",
         SIM_STAR_A,
         {{hex("28"), hex("00 00 00 00 00 00 06 00 00 AA")},
          {hex("06"), TAKEN},
          {hex("08"), TAKEN},
          {hex("00 10 45"), TAKEN},
          {hex("28"), hex("00 00 00 00 00 00 06 00 10 AA")},   // the level waits for voltage on
          {hex("05"), TAKEN},
          {hex("28"), hex("10 45 00 00 00 00 86 00 10 AA")},
          {hex("16"), TAKEN},
          {hex("1B"), TAKEN},
          {hex("10 10 00"), TAKEN},
          {hex("15"), TAKEN},
          {hex("18"), hex("08")},                               // no range change with the current on
          {hex("1F 06 00"), TAKEN},
          {hex("20 05 00"), TAKEN},
          {hex("28"), hex("10 45 10 00 06 00 85 00 14 AA")}},
         {229.9, 5.0, 60.0, 50.0, 5.0}},
        {"B: 230 V, 5 A, 60 deg, 50 Hz",
         SIM_STAR_B,
         {{text("H"), hex("00 00 00 00 00 00 06 00 00 AA")},
          {text("BQo"), TAKEN},
          {text("CPo"), TAKEN},
          {text("DPo"), TAKEN},
          {hex("40 51 50 54 55 6F"), TAKEN},                    // "@QPTUo": level 1045
          {text("H"), hex("10 45 00 00 00 00 06 00 00 AA")},
          {text("ATQPPPo"), TAKEN},
          {text("FPVPPo"), TAKEN},                              // 0600
          {text("EPUPPo"), TAKEN},                              // 0500
          {text("H"), hex("10 45 10 00 06 00 05 00 00 AA")}},
         {229.9, 5.0, 60.0, 50.0, 5.0}},
        {"A: 0.29 A on range 0, then 1.2 A on range 1",
         SIM_STAR_A,
         {{hex("28"), hex("00 00 00 00 00 00 06 00 00 AA")},
          {hex("10 02 90"), TAKEN},
          {hex("15"), TAKEN},
          {hex("28"), hex("00 00 02 90 00 00 86 00 00 AA")},
          {hex("16"), TAKEN},
          {hex("18"), TAKEN},
          {hex("10 08 00"), TAKEN},
          {hex("15"), TAKEN},
          {hex("28"), hex("00 00 08 00 00 00 86 00 01 AA")}},
         {0.0, 1.2, 0.0, 60.0, 1.5}},
        {"B: 0.29 A on range 0, then 1.2 A on range 1",
         SIM_STAR_B,
         {{text("APPRYPo"), TAKEN},
          {text("H"), hex("00 00 02 90 00 00 06 00 00 AA")},
          {text("AQPXPPo"), TAKEN},
          {text("H"), hex("00 00 08 00 00 00 06 00 00 AA")}},
         {0.0, 1.2, 0.0, 60.0, 1.5}},
    };
    for (const auto &c : cases)
    {
        star_on_line_t s(c.type, "busy-time=0,scatter=0,angle-scatter=0,noise=0");
        ASSERT_TRUE(s.ok) << c.what;
        int refused = 0;
        for (const exchange_t &e : c.exchanges)
        {
            EXPECT_EQ(s.ask(e.request), e.reply) << c.what << ": " << sim_hex_text(e.request.data(), e.request.size());
            refused += e.reply == hex("08");
        }
        expect_output(s.bench, c.out, c.what);
        EXPECT_EQ((int) s.device->unknown_commands().size(), refused) << c.what;
    }

    // Type B switches by level: level 0 puts the current off (and takes the
    // range away from the reference meter).
    star_on_line_t s(SIM_STAR_B, "busy-time=0,noise=0");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.ask(text("ATQPPPo")), TAKEN);
    expect_output(s.bench, {0.0, 5.0, 0.0, 60.0, 5.0}, "B on");
    EXPECT_EQ(s.ask(text("ATPPPPo")), TAKEN);
    expect_output(s.bench, {0.0, 0.0, 0.0, 60.0, 0.0}, "B off");
}

// Every message during the busy time after a change is answered 0x0A and
// not taken; the change reaches the bench state when the busy time ends.
TEST(benchsim_star_source, busy_time_after_a_change)
{
    for (int type : {SIM_STAR_A, SIM_STAR_B})
    {
        star_on_line_t s(type, "busy-time=1000");
        ASSERT_TRUE(s.ok);
        // 1 A: level 1000 on range 0 (type A then switches the current on).
        const bytes_t level = type == SIM_STAR_A ? hex("10 10 00") : text("APQPPPo");
        const bytes_t read = type == SIM_STAR_A ? hex("28") : text("H");
        EXPECT_EQ(s.ask(level), hex("06")) << type;
        EXPECT_EQ(s.ask(read), hex("0A")) << type;
        EXPECT_EQ(s.ask(level), hex("0A")) << type;
        EXPECT_EQ(s.bench.get().phase[0].current, 0.0) << type << ": in force only after the busy time";
        bytes_t reply;
        for (int i = 0; i < 100 && (reply = s.ask(read)) == hex("0A"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(reply.size(), 10u) << type;
        if (type == SIM_STAR_A)
        {
            EXPECT_EQ(s.ask(hex("15")), hex("06"));
            EXPECT_EQ(s.ask(hex("15")), hex("0A"));
        }
        ASSERT_TRUE(wait_for_bench(s.bench, [](const bench_values_t &b) { return b.phase[0].current > 0.0; })) << type;
        EXPECT_NEAR(s.bench.get().phase[0].current, 1.0, 0.001) << type;
        for (int i = 0; i < 100 && (reply = s.ask(read)) == hex("0A"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(reply.size(), 10u) << type;
        EXPECT_EQ(reply[2], 0x10) << type << ": level 1000";
    }
}

// Bytes that are no message, a form a command does not take, and values
// out of range are answered 0x08, logged, and change nothing; a value
// command without its value ends at the pause and is taken.
TEST(benchsim_star_source, bad_commands_are_answered_0x08)
{
    struct
    {
        int type;
        bytes_t request;
        bytes_t reply;
    } cases[] = {
        {SIM_STAR_A, hex("99"), hex("08")},            // unknown command byte
        {SIM_STAR_A, hex("00 1A 00"), hex("08")},      // a nibble above 9
        {SIM_STAR_A, hex("00 12 01"), hex("08")},      // level above 120 %
        {SIM_STAR_A, hex("20 06 60"), hex("08")},      // 66 Hz
        {SIM_STAR_A, hex("20 04 49"), hex("08")},      // 44.9 Hz
        {SIM_STAR_A, hex("1F 36 01"), hex("08")},      // more than a whole turn
        {SIM_STAR_A, hex("10 05"), hex("08")},         // cut short: ends at the pause
        {SIM_STAR_A, hex("1F"), hex("06")},            // no value: taken, nothing changes
        {SIM_STAR_B, text("Zo"), hex("08")},
        {SIM_STAR_B, text("@QPTo"), hex("08")},        // three digits
        {SIM_STAR_B, text("@QPT5o"), hex("08")},       // a digit not raised
        {SIM_STAR_B, text("@QPTU"), hex("08")},        // no 'o': ends at the pause
        {SIM_STAR_B, text("BQPPPo"), hex("08")},       // B takes one digit
        {SIM_STAR_B, text("AXQPPPo"), hex("08")},      // current range 8
        {SIM_STAR_B, text("EQPPPo"), hex("08")},       // 10 Hz
        {SIM_STAR_B, text("Fo"), hex("06")},           // no value: taken, nothing changes
    };
    for (int type : {SIM_STAR_A, SIM_STAR_B})
    {
        star_on_line_t s(type, "busy-time=0");
        ASSERT_TRUE(s.ok);
        bench_values_t before = s.bench.get();
        size_t bad = 0;
        for (const auto &c : cases)
        {
            if (c.type != type)
                continue;
            EXPECT_EQ(s.ask(c.request), c.reply) << sim_hex_text(c.request.data(), c.request.size());
            bad += c.reply == hex("08");
        }
        EXPECT_EQ(s.device->unknown_commands().size(), bad) << type;
        const bytes_t read = type == SIM_STAR_A ? hex("28") : text("H");
        EXPECT_EQ(s.ask(read), hex("00 00 00 00 00 00 06 00 00 AA")) << type;
        bench_values_t after = s.bench.get();
        EXPECT_EQ(after.phase[0].voltage, before.phase[0].voltage);
        EXPECT_EQ(after.phase[0].current, before.phase[0].current);
        EXPECT_EQ(after.frequency, before.frequency);
    }

    // Type C is set by hand: its line never answers, and what arrives is
    // logged as unexpected.
    star_on_line_t c(SIM_STAR_C, "");
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.ask(hex("28"), 500).empty());
    ASSERT_EQ(c.device->unknown_commands().size(), 1u);
    EXPECT_EQ(c.device->unknown_commands()[0], "unexpected: '28'");
}

// The S6502 on its own line, the bench state as the test sets it.
class s6502_on_line_t : public source_on_line_t<sim_s6502_t>
{
public:
    explicit s6502_on_line_t(const char *settings)
        : source_on_line_t([](bench_state_t *b, const sim_source_options_t &o) { return new sim_s6502_t(b, o, 7); },
                           FAST, settings, false)
    {
    }
    bytes_t ask(const bytes_t &request, int first_ms = 2000)
    {
        client.send(request);
        return client.collect(first_ms, 150);
    }
};

// Set-up messages are taken silently; each request gets 82 bytes whose
// fields are the bench's output, currents and powers per scaling (the
// source's range / 5 A), all 0 without a range; a leading current gives a
// negative reactive power.
TEST(benchsim_s6502, readings_reply_decodes_to_the_bench_state)
{
    const double PI = 3.14159265358979323846;
    struct
    {
        const char *what;
        double current, angle, range;
    } cases[] = {
        {"10 A range, 60 deg lagging", 10.0, 60.0, 10.0},
        {"5 A range, 30 deg leading", 4.0, -30.0, 5.0},
        {"current off", 0.0, 0.0, 0.0},
    };
    s6502_on_line_t m("scatter=0,angle-scatter=0");
    ASSERT_TRUE(m.ok);
    EXPECT_TRUE(m.ask(hex("81 F3 7F"), 300).empty());
    EXPECT_TRUE(m.ask(hex("80 F1 F0 F0 F0 7F 83 F6 7F 82 F1 F0 F0 F0 7F"), 300).empty());
    for (const auto &c : cases)
    {
        m.bench.modify([&c](bench_values_t &b) {
            b.phase[0] = {230.0, c.current, c.angle, 1, 0.0, 0.0};
            b.phase[1] = {57.7, 0.0, 0.0, 1, 0.0, 0.0};
            b.phase[2] = {0.0, 0.0, 0.0, 1, 0.0, 0.0};
            b.current_range = c.range;
        });
        bytes_t r = m.ask(hex("E8 00"));
        ASSERT_EQ(r.size(), 82u) << c.what;
        EXPECT_EQ(r[0], 0xE8) << c.what;
        EXPECT_EQ(r[1], 0x00) << c.what;
        double scaling = c.range * 1000 / 5000;
        double per = scaling > 0 ? 10000 / scaling : 0;
        double p = 230 * c.current * cos(c.angle * PI / 180), q = 230 * c.current * sin(c.angle * PI / 180);
        EXPECT_EQ(s6502_field(r, 0), 2300000) << c.what;
        EXPECT_EQ(s6502_field(r, 1), 577000) << c.what;
        EXPECT_EQ(s6502_field(r, 3), std::round(c.current * per)) << c.what;
        EXPECT_NEAR(s6502_field(r, 6), p * per, 1) << c.what;
        EXPECT_NEAR(s6502_field(r, 10), q * per, 1) << c.what;
        EXPECT_NEAR(s6502_field(r, 14), c.current > 0 ? 10000 * cos(c.angle * PI / 180) : 0, 1) << c.what;
        EXPECT_NEAR(s6502_field(r, 15), c.current > 0 ? 10000 * sin(c.angle * PI / 180) : 0, 1) << c.what;
        for (int k : {2, 4, 5, 7, 8, 9, 11, 12, 13})
            EXPECT_EQ(s6502_field(r, k), 0) << c.what << " field " << k;
        EXPECT_EQ(r[2 + 5 * 10], c.angle < 0 ? 0x01 : 0x00) << c.what << ": the sign of the reactive power";
    }
    EXPECT_TRUE(m.device->unknown_commands().empty());

    // Anything else is not answered and logged as unexpected, and a request
    // after it is still answered.
    EXPECT_TRUE(m.ask(hex("E8 01"), 300).empty());
    EXPECT_EQ(m.ask(hex("E8 00")).size(), 82u);
    ASSERT_EQ(m.device->unknown_commands().size(), 1u);
    EXPECT_EQ(m.device->unknown_commands()[0], "unexpected: 'E8 01'");

    // With the default scatter two readings differ, within the class.
    s6502_on_line_t real("");
    ASSERT_TRUE(real.ok);
    real.bench.modify([](bench_values_t &b) { b.current_range = 5.0; });
    bytes_t a = real.ask(hex("E8 00")), b = real.ask(hex("E8 00"));
    ASSERT_EQ(a.size(), 82u);
    EXPECT_NE(a, b);
    EXPECT_NEAR(s6502_field(a, 0), 2300000, 2300000 * 0.00005 + 1);
    EXPECT_NEAR(s6502_field(a, 3), 500000, 500000 * 0.00005 + 1);
}

TEST(benchsim_s6502, reply_length_faults)
{
    struct
    {
        const char *settings;
        size_t length;
    } cases[] = {
        {"short-reply", 81},
        {"long-reply", 83},
        {"garbage", 82},
        {"silent", 0},
    };
    for (const auto &c : cases)
    {
        s6502_on_line_t m(c.settings);
        ASSERT_TRUE(m.ok) << c.settings;
        EXPECT_EQ(m.ask(hex("E8 00"), 500).size(), c.length) << c.settings;
    }
}

} // namespace
