// The virtual PTC8320M with its error units and the HC3100 behind its
// pass-through, seen from the wire: frames written here byte for byte as
// the host sends them, answers compared byte for byte or read back with
// this file's own fixed-width reader, and the written configuration of a
// run on this bench. Waits are on conditions with generous limits.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/sim-ptc8320m.h"
#include "sim/sim-run.h"
#include "test-benchsim-support.h"

namespace {

const char *const FAST = "no-pacing,latency=0";
const char *const EXACT = "scatter=0,angle-scatter=0,noise=0";

bytes_t cat(bytes_t a, const bytes_t &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A source frame as the host builds it: the checksum is the 8-bit sum of
// command and body, sent as it comes out.
bytes_t ptc(uint8_t address, uint8_t command, const std::string &body = "")
{
    bytes_t f;
    f.push_back(0x01);
    f.push_back(address);
    f.push_back(command);
    for (char c : body)
        f.push_back((uint8_t) c);
    unsigned sum = 0;
    for (size_t i = 2; i < f.size(); i++)
        sum += f[i];
    f.push_back((uint8_t) sum);
    f.push_back(0x17);
    return f;
}

// A settings body: voltage in tenths of a volt, ib and frequency in
// hundredths, the angle in tenths of a degree (3600 for 0), the current in
// percent of ib.
std::string settings(int volts10, int ib100, int hz100, int angle10, int percent)
{
    char text[64];
    snprintf(text, sizeof(text), "%01d%04d%04d%04d%01d%01d%01d%04d%03d%015d", 4, volts10, ib100, hz100, 0, 0, 0,
             angle10, percent, 0);
    return text;
}

// 230 V, 5 A, 0 degrees, 50 Hz, as the host sends it.
const bytes_t WORKED = hex("01 92 02 34 32 33 30 30 30 35 30 30 35 30 30 30 30 30 30 33 36 30 30 31 30 30 30 30 30 30 30 "
                          "30 30 30 30 30 30 30 30 30 30 3F 17");
const bytes_t HC_SETUP = hex("02 12 00 80 37 20 31 2E 32 33 34 30 30 30 30 35 24 03");
const bytes_t HC_READ = hex("02 07 00 11 37 AB 03");
const bytes_t PASS_ON = hex("01 92 0E 0E 17");
const bytes_t PASS_OFF = hex("01 92 0F 0F 17");

// The bench model fed directly: every request found in the bytes is
// answered in turn, the answers one after another.
struct bench_t
{
    explicit bench_t(const char *bench_settings = EXACT, int positions = 2,
                     const sim_ptc_meter_error_t &error = nullptr)
    {
        bench.modify([](bench_values_t &v) {
            for (bench_phase_t &p : v.phase)
                p.output_on = 0;
        });
        sim_source_options_t o = sim_source_default_options();
        sim_line_settings_t s = sim_line_default_settings();
        EXPECT_TRUE(apply_source_settings(bench_settings, &o, &s));
        device.reset(new sim_ptc8320m_t(&bench, o, 5, positions, error));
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
    size_t logged() const { return device->unknown_commands().size(); }
    bench_state_t bench;
    std::unique_ptr<sim_ptc8320m_t> device;
    double now = 100.0;
};

// The 8-bit sum of a whole HC3100 frame, 0xFF when it checks.
unsigned frame_sum(const bytes_t &f)
{
    unsigned sum = 0;
    for (uint8_t b : f)
        sum += b;
    return sum & 0xFF;
}

// Fixed-width fields from `at`, each a right-aligned number (leading
// blanks, then the number to the end of its field); false when one is not.
bool read_fields(const bytes_t &f, size_t at, const std::vector<int> &widths, std::vector<double> *values,
                 std::vector<std::string> *texts = nullptr)
{
    values->clear();
    for (int w : widths)
    {
        if (at + (size_t) w > f.size())
            return false;
        std::string text(f.begin() + (long) at, f.begin() + (long) at + w);
        if (texts)
            texts->push_back(text);
        size_t lead = text.find_first_not_of(' ');
        if (lead == std::string::npos)
            return false;
        char *end = nullptr;
        double v = strtod(text.c_str() + lead, &end);
        if (*end != '\0' || end == text.c_str() + lead)
            return false;
        values->push_back(v);
        at += (size_t) w;
    }
    return true;
}

std::vector<int> widths_of(std::initializer_list<std::pair<int, int>> runs)
{
    std::vector<int> w;
    for (const auto &r : runs)
        w.insert(w.end(), (size_t) r.first, r.second);
    return w;
}

// The readings reply's main block: the short form's eighteen fields, the
// long form's twenty-four; then the four numbers of the HF block.
const std::vector<int> SHORT_FIELDS = widths_of({{10, 7}, {2, 8}, {3, 7}, {3, 8}});
const std::vector<int> LONG_FIELDS = widths_of({{10, 7}, {2, 8}, {3, 7}, {6, 7}, {3, 8}});
const std::vector<int> HF_FIELDS = {7, 7, 4, 4};

TEST(benchsim_ptc8320m_frames, receiver_takes_both_frame_kinds_whole)
{
    // Checksum 0x17 where it is no end: a frame to the configuration address
    // whose body sums with its command to 0x17, and a bare command 0x17.
    const bytes_t sum_17 = ptc(0xFF, 0x02, "<<<<<<<<<<<<E");
    ASSERT_EQ(sum_17[16], 0x17);
    const bytes_t off = hex("01 92 03 03 17");
    const std::string run_on(70, '5');
    struct
    {
        const char *what;
        std::vector<bytes_t> pieces;
        std::vector<std::pair<int, size_t>> found;   // kind, length
        bool pause;
    } cases[] = {
        {"short command", {off}, {{SIM_PTC_RX_SOURCE, 5}}, false},
        {"settings over three reads", {bytes_t(WORKED.begin(), WORKED.begin() + 10),
                                        bytes_t(WORKED.begin() + 10, WORKED.begin() + 42), hex("17")},
         {{SIM_PTC_RX_SOURCE, 43}}, false},
        {"checksum 0x17 (18 bytes)", {cat(sum_17, off)}, {{SIM_PTC_RX_SOURCE, 18}, {SIM_PTC_RX_SOURCE, 5}}, false},
        {"checksum 0x17 (5 bytes)", {hex("01 92 17 17 17")}, {{SIM_PTC_RX_SOURCE, 5}}, false},
        {"bytes before the start", {cat(hex("FE 17 00 35 03"), off)}, {{SIM_PTC_RX_SOURCE, 5}}, false},
        {"bad checksum, then a frame", {cat(hex("01 92 03 04 17"), off)},
         {{SIM_PTC_RX_BAD, 5}, {SIM_PTC_RX_SOURCE, 5}}, false},
        {"bad settings checksum", {cat(bytes_t(WORKED.begin(), WORKED.end() - 2), hex("40 17"))}, {{SIM_PTC_RX_BAD, 43}},
         false},
        {"HC3100 request", {HC_READ}, {{SIM_PTC_RX_HC3100, 7}}, false},
        {"HC3100 frame with 01 inside, then a source frame", {cat(hex("02 08 00 30 37 01 8A 03"), off)},
         {{SIM_PTC_RX_HC3100, 8}, {SIM_PTC_RX_SOURCE, 5}}, false},
        {"HC3100 checksum 03", {hex("02 08 00 30 37 88 03 03")}, {{SIM_PTC_RX_HC3100, 8}}, false},
        {"HC3100 bad checksum", {hex("02 07 00 11 37 AC 03")}, {{SIM_PTC_RX_BAD, 7}}, false},
        {"HC3100 no mark", {hex("02 07 00 11 38 AA 03")}, {{SIM_PTC_RX_BAD, 7}}, false},
        {"HC3100 length out of bounds", {cat(hex("02 FF 00"), off)}, {{SIM_PTC_RX_DROPPED, 1}, {SIM_PTC_RX_SOURCE, 5}},
         false},
        {"a run without an end, then a frame", {cat(cat(hex("01 92 02"), bytes_t(run_on.begin(), run_on.end())), off)},
         {{SIM_PTC_RX_DROPPED, SIM_PTC_FRAME_MAX}, {SIM_PTC_RX_SOURCE, 5}}, false},
        {"cut short by a pause", {hex("01 92 0E")}, {{SIM_PTC_RX_DROPPED, 3}}, true},
    };
    for (const auto &c : cases)
    {
        sim_ptc_rx_t rx = {};
        std::vector<sim_ptc_piece_t> got;
        for (const bytes_t &piece : c.pieces)
            sim_ptc_rx(&rx, piece.data(), piece.size(), got);
        if (c.pause)
            sim_ptc_rx_pause(&rx, got);
        ASSERT_EQ(got.size(), c.found.size()) << c.what;
        for (size_t k = 0; k < got.size(); k++)
        {
            EXPECT_EQ(got[k].kind, c.found[k].first) << c.what << " #" << k;
            EXPECT_EQ(got[k].bytes.size(), c.found[k].second) << c.what << " #" << k;
        }
        if (std::string(c.what) == "checksum 0x17 (18 bytes)")
        {
            EXPECT_EQ(got[0].bytes, sum_17);
        }
    }
}

// Configuration, settings, switch-off and pass-through, byte for byte, and
// what the settings put on the bench: phase A only, at once.
TEST(benchsim_ptc8320m_source, frames_answered_and_settings_applied)
{
    bench_t b;
    EXPECT_EQ(b.send(hex("01 FF 02 30 30 30 30 30 30 30 30 30 30 30 30 31 73 17")),
              hex("01 92 02 30 30 30 30 30 30 30 30 30 30 30 30 31 73 17"));
    EXPECT_EQ(ptc(0x92, 0x02, settings(2300, 500, 5000, 3600, 100)), WORKED);
    struct
    {
        const char *what;
        bytes_t frame;
        double voltage, current, lag, frequency;
    } cases[] = {
        {"230 V 5 A 0 degrees 50 Hz", WORKED, 230, 5, 0, 50},
        {"leading 30 degrees", ptc(0x92, 2, settings(2300, 500, 5000, -300, 100)), 230, 5, 330, 50},
        {"10.5 A of 50 A, lagging 60 degrees, 60 Hz", ptc(0x92, 2, settings(2200, 5000, 6000, 600, 21)), 220, 10.5,
         60, 60},
        {"0 A", ptc(0x92, 2, settings(577, 500, 5000, 3600, 0)), 57.7, 0, 0, 50},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(b.send(c.frame), c.frame) << c.what;
        bench_values_t v = b.bench.get();
        EXPECT_NEAR(v.phase[0].voltage, c.voltage, 1e-9) << c.what;
        EXPECT_NEAR(v.phase[0].current, c.current, 1e-9) << c.what;
        EXPECT_NEAR(v.phase[0].current_angle, c.lag, 1e-9) << c.what;
        EXPECT_EQ(v.frequency, c.frequency) << c.what;
        EXPECT_EQ(v.wiring, 2) << c.what;
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(v.phase[p].output_on, 1) << c.what;
        for (int p = 1; p < 3; p++)
            EXPECT_EQ(bench_output_voltage(v.phase[p]) + bench_output_current(v.phase[p]), 0.0) << c.what;
    }
    EXPECT_EQ(b.send(hex("01 92 03 03 17")), hex("01 92 03 03 17"));
    bench_values_t off = b.bench.get();
    for (const bench_phase_t &p : off.phase)
        EXPECT_EQ(bench_output_voltage(p) + bench_output_current(p), 0.0);
    EXPECT_EQ(off.phase[0].output_on, 0);

    EXPECT_EQ(b.send(PASS_ON), PASS_ON);
    EXPECT_TRUE(b.device->pass_through());
    EXPECT_EQ(b.send(PASS_OFF), PASS_OFF);
    EXPECT_FALSE(b.device->pass_through());
    EXPECT_EQ(b.logged(), 0u);
}

// Frames the bench does not take: no answer, one log entry each, the bench
// as it was.
TEST(benchsim_ptc8320m_source, frames_not_taken)
{
    std::string letter = settings(2300, 500, 5000, 3600, 100);
    letter[5] = 'x';
    std::string not_4 = settings(2300, 500, 5000, 3600, 100);
    not_4[0] = '3';
    std::string trailing = settings(2300, 500, 5000, 3600, 100);
    trailing[37] = '1';
    const bytes_t sum_17 = ptc(0xFF, 0x02, "<<<<<<<<<<<<E");
    struct
    {
        const char *what;
        bytes_t frame;
        const char *log;    // the start of the log entry
    } cases[] = {
        {"unknown command", ptc(0x92, 0x07), "not understood: '01 92 07 07 17'"},
        {"switch-off with a body", ptc(0x92, 0x03, "1"), "not understood"},
        {"settings with a letter", ptc(0x92, 2, letter), "not understood"},
        {"settings not starting 4", ptc(0x92, 2, not_4), "not understood"},
        {"settings, trailing field not zero", ptc(0x92, 2, trailing), "not understood"},
        {"settings, ib 10 A", ptc(0x92, 2, settings(2300, 1000, 5000, 3600, 100)), "not understood"},
        {"settings, 500 V", ptc(0x92, 2, settings(5000, 500, 5000, 3600, 100)), "not understood"},
        {"settings, 150 A", ptc(0x92, 2, settings(2300, 5000, 5000, 3600, 300)), "not understood"},
        {"settings, 10 Hz", ptc(0x92, 2, settings(2300, 500, 1000, 3600, 100)), "not understood"},
        {"settings, angle beyond a turn", ptc(0x92, 2, settings(2300, 500, 5000, 3610, 100)), "not understood"},
        {"settings one character short", ptc(0x92, 2, settings(2300, 500, 5000, 3600, 100).substr(1)),
         "not understood"},
        {"configuration not digits, checksum 0x17, received whole", sum_17,
         "not understood: '01 FF 02 \"<<<<<<<<<<<<E\" 17 17'"},
        {"error unit without a meter", ptc(0x44, 0x0B), "not understood"},
        {"error unit, unknown command", ptc(0x42, 0x03), "not understood"},
        {"bad checksum", hex("01 92 03 04 17"), "bad checksum: '01 92 03 04 17'"},
        {"HC3100 outside the pass-through", HC_SETUP, "not understood (pass-through off)"},
    };
    for (const auto &c : cases)
    {
        bench_t b;
        b.send(WORKED);
        bench_values_t before = b.bench.get();
        EXPECT_TRUE(b.send(c.frame).empty()) << c.what;
        ASSERT_EQ(b.logged(), 1u) << c.what;
        EXPECT_EQ(b.device->unknown_commands()[0].rfind(c.log, 0), 0u) << c.what << ": "
                                                                       << b.device->unknown_commands()[0];
        bench_values_t after = b.bench.get();
        EXPECT_EQ(after.phase[0].voltage, before.phase[0].voltage) << c.what;
        EXPECT_EQ(after.phase[0].current, before.phase[0].current) << c.what;
        EXPECT_EQ(after.phase[0].output_on, 1) << c.what;
    }
}

TEST(benchsim_ptc8320m_units, set_up_echoed_and_errors_reported_per_position)
{
    bench_t b(EXACT, 2, [](int position) { return position == 0 ? 0.012 : -0.345; });
    EXPECT_EQ(b.send(hex("01 42 02 30 38 30 30 31 34 34 30 30 30 30 30 31 84 17")),
              hex("01 42 02 30 38 30 30 31 34 34 30 30 30 30 30 31 84 17"));
    EXPECT_EQ(b.send(ptc(0x43, 0x02, "0800144000001")), ptc(0x43, 0x02, "0800144000001"));
    // Sequence digit, then the error in thousandths of a percent; the
    // checksum covers the bytes from the digit to the number's end.
    EXPECT_EQ(b.send(hex("01 42 0B 0B 17")), hex("01 42 30 2B 30 30 30 31 32 4E 17"));
    EXPECT_EQ(b.send(hex("01 43 0B 0B 17")), hex("01 43 30 2D 30 30 33 34 35 59 17"));
    for (int k = 1; k <= 10; k++)
    {
        bytes_t r = b.send(hex("01 42 0B 0B 17"));
        ASSERT_EQ(r.size(), 11u);
        EXPECT_EQ(r[2], '0' + k % 10) << "the digit counts 0 to 9 per unit";
    }
    EXPECT_EQ(b.logged(), 0u);

    // Without a meter model every unit reports 0; an error beyond what six
    // characters hold is held at their largest.
    bench_t plain;
    EXPECT_EQ(plain.send(hex("01 43 0B 0B 17")), ptc(0x43, '0', "+00000"));
    bench_t wild(EXACT, 1, [](int) { return -250.0; });
    EXPECT_EQ(wild.send(hex("01 42 0B 0B 17")), ptc(0x42, '0', "-99999"));
}

// The HC3100 behind the pass-through: set-up, range and readings requests
// byte for byte, its replies read back field by field.
TEST(benchsim_ptc8320m_hc3100, set_up_and_range_behind_the_pass_through)
{
    bench_t b;
    EXPECT_TRUE(b.send(HC_SETUP).empty()) << "pass-through off";
    b.send(PASS_ON);
    struct
    {
        bytes_t range;
        int code;
    } ranges[] = {
        {{}, 1},
        {hex("02 08 00 30 37 03 88 03"), 3},
        {hex("02 08 00 30 37 02 89 03"), 2},
    };
    for (const auto &r : ranges)
    {
        if (!r.range.empty())
        {
            EXPECT_EQ(b.send(r.range), hex("02 07 00 83 37 39 03"));
        }
        bytes_t big = b.send(HC_SETUP);
        ASSERT_EQ(big.size(), 204u);
        EXPECT_EQ(bytes_t(big.begin(), big.begin() + 5), hex("02 CC 00 01 37"));
        EXPECT_EQ(frame_sum(big), 0xFFu);
        EXPECT_EQ(big[203], 0x03);
        std::vector<double> v;
        EXPECT_TRUE(read_fields(big, 5, widths_of({{1, 3}, {3, 6}, {12, 3}, {3, 6}, {39, 3}}), &v));
        for (double x : v)
            EXPECT_EQ(x, std::floor(x)) << "integers";
        EXPECT_EQ(bytes_t(big.begin() + 197, big.begin() + 202), (bytes_t{0x01, 0x46, 0x00, 0x00, (uint8_t) r.code}));
    }
    EXPECT_EQ(b.logged(), 1u);

    // Not taken: a range code of none, a set-up that differs, a readings
    // request with data, a frame not checking; each logged, none answered.
    const bytes_t refused[] = {
        hex("02 08 00 30 37 04 87 03"),
        sim_hc3100_frame(0x80, bytes_t(HC_SETUP.begin() + 5, HC_SETUP.end() - 3)),
        sim_hc3100_frame(0x11, {0x00}),
        hex("02 07 00 11 37 AA 03"),
        hex("02 07 00 12 37 AA 03"),
    };
    ASSERT_NE(refused[1], HC_SETUP);
    for (const bytes_t &f : refused)
        EXPECT_TRUE(b.send(f).empty()) << sim_hex_text(f.data(), f.size());
    EXPECT_EQ(b.logged(), 6u);
    EXPECT_EQ(b.device->hc3100_range(), 2);

    b.send(PASS_OFF);
    EXPECT_TRUE(b.send(HC_READ).empty());
    EXPECT_EQ(b.logged(), 7u);
}

TEST(benchsim_ptc8320m_hc3100, readings_replies_read_back_to_the_bench)
{
    // Exact bench: 230 V, 5 A lagging 60 degrees; the main block byte for
    // byte in both forms.
    {
        bench_t b;
        b.send(ptc(0x92, 2, settings(2300, 500, 5000, 600, 100)));
        b.send(PASS_ON);
        bytes_t r = b.send(HC_READ);
        ASSERT_EQ(r.size(), 160u);
        EXPECT_EQ(bytes_t(r.begin(), r.begin() + 5), hex("02 A0 00 11 37"));
        EXPECT_EQ(frame_sum(r), 0xFFu);
        EXPECT_EQ(r[159], 0x03);
        const std::string common = "230.000" "5.00000" "0.00000" "0.00000" "0.00000" "0.00000" "0.50000" "60.0000"
                                   "50.0000" "1150.00" "575.0000" "995.9292" "0.50000" "1.00000" "1.00000";
        EXPECT_EQ(std::string(r.begin() + 5, r.begin() + 136), common + "575.0000" "0.000000" "0.000000");
        std::vector<double> hf;
        EXPECT_TRUE(read_fields(r, 136, HF_FIELDS, &hf));

        bench_t l("scatter=0,angle-scatter=0,noise=0,hc3100-long");
        l.send(ptc(0x92, 2, settings(2300, 500, 5000, 600, 100)));
        l.send(PASS_ON);
        r = l.send(HC_READ);
        ASSERT_EQ(r.size(), 202u);
        EXPECT_EQ(bytes_t(r.begin(), r.begin() + 5), hex("02 CA 00 10 37"));
        EXPECT_EQ(frame_sum(r), 0xFFu);
        EXPECT_EQ(std::string(r.begin() + 5, r.begin() + 178),
                  common + "0.00000" "0.00000" "0.00000" "60.0000" "0.00000" "0.00000" "575.0000" "0.000000"
                           "0.000000");
        EXPECT_TRUE(read_fields(r, 178, HF_FIELDS, &hf));
        EXPECT_EQ(r[201], 0x03);
    }

    // With the reference's scatter, at unity, leading and at a small
    // current: every field within the scatter of the bench, the power
    // factor the cosine of the angle read, the small current to five
    // significant digits. A fresh reading each time.
    struct
    {
        const char *what;
        std::string body;
        double volts, amps, lag;
    } cases[] = {
        {"unity", settings(2300, 500, 5000, 3600, 100), 230, 5, 0},
        {"leading 30", settings(2300, 5000, 5000, -300, 21), 230, 10.5, 330},
        {"0.1 A", settings(2300, 500, 5000, 600, 2), 230, 0.1, 60},
    };
    const double PI = 3.14159265358979323846;
    for (const auto &c : cases)
    {
        for (bool long_form : {false, true})
        {
            bench_t b(long_form ? "hc3100-long" : "");
            b.send(ptc(0x92, 2, c.body));
            b.send(PASS_ON);
            std::vector<bytes_t> seen;
            for (int n = 0; n < 4; n++)
            {
                bytes_t r = b.send(HC_READ);
                ASSERT_EQ(r.size(), long_form ? 202u : 160u) << c.what;
                ASSERT_EQ(frame_sum(r), 0xFFu) << c.what;
                seen.push_back(r);
                std::vector<double> f;
                std::vector<std::string> t;
                ASSERT_TRUE(read_fields(r, 5, long_form ? LONG_FIELDS : SHORT_FIELDS, &f, &t))
                    << c.what << ": " << std::string(r.begin() + 5, r.end() - 2);
                double v = c.volts, i = c.amps;
                double p = v * i * cos(c.lag * PI / 180), q = v * i * sin(c.lag * PI / 180);
                double rel = 0.00005 + 0.00003;   // scatter and drift
                EXPECT_NEAR(f[0], v, v * rel + 0.001) << c.what;
                EXPECT_NEAR(f[1], i, i * rel + 0.00001) << c.what;
                for (int k = 2; k < 6; k++)
                    EXPECT_EQ(f[k], 0.0) << c.what << " field " << k + 1;
                double phi = f[7];
                EXPECT_TRUE(phi >= 0.0 && phi < 360.0) << c.what << ": " << phi;
                EXPECT_LT(std::fabs(std::remainder(phi - c.lag, 360.0)), 0.0031) << c.what << ": " << phi;
                EXPECT_NEAR(f[12], cos(phi * PI / 180), 0.00001) << c.what << ": PF of the angle read";
                EXPECT_NEAR(f[6], f[12], 0.000011) << c.what;
                EXPECT_EQ(f[13], 1.0) << c.what;
                EXPECT_EQ(f[14], 1.0) << c.what;
                EXPECT_EQ(f[8], 50.0) << c.what;
                EXPECT_NEAR(f[9], v * i, v * i * 2 * rel + 0.01) << c.what;
                EXPECT_NEAR(f[10], p, v * i * 3 * rel + 0.001) << c.what;
                EXPECT_NEAR(f[11], q, v * i * 3 * rel + 0.001) << c.what;
                size_t active = long_form ? 21 : 15;
                EXPECT_NEAR(f[active], f[10], 0.001) << c.what;
                if (long_form)
                {
                    EXPECT_EQ(f[18], phi) << c.what << ": phase 1's current angle";
                }
                // As many decimals as the width holds: five below 10 A
                // ("0.10000"), four from 10 A.
                size_t point = t[1].find('.');
                ASSERT_NE(point, std::string::npos) << c.what;
                EXPECT_EQ(t[1].size() - point - 1, i < 10 ? 5u : 4u) << c.what << ": '" << t[1] << "'";
            }
            EXPECT_NE(seen[0], seen[1]) << c.what << ": a fresh reading each time";
        }
    }

    // No output: zeros, PF 1, no frequency. A bad field: unreadable text
    // of its width, the rest as ever.
    bench_t off;
    off.send(PASS_ON);
    std::vector<double> f;
    bytes_t r = off.send(HC_READ);
    ASSERT_TRUE(read_fields(r, 5, SHORT_FIELDS, &f));
    EXPECT_EQ(f[0] + f[1] + f[7] + f[8] + f[9] + f[10] + f[11], 0.0);
    EXPECT_EQ(f[6], 1.0);
    bench_t bad("hc3100-bad-field");
    bad.send(WORKED);
    bad.send(PASS_ON);
    r = bad.send(HC_READ);
    ASSERT_EQ(r.size(), 160u);
    EXPECT_EQ(frame_sum(r), 0xFFu);
    EXPECT_EQ(std::string(r.begin() + 12, r.begin() + 19), "  --.--");
    EXPECT_FALSE(read_fields(r, 5, SHORT_FIELDS, &f));
    std::vector<int> without_second = SHORT_FIELDS;
    without_second.erase(without_second.begin() + 1);
    EXPECT_TRUE(read_fields(r, 19, std::vector<int>(without_second.begin() + 1, without_second.end()), &f));
}

// One virtual PTC8320M on its own line, with a client attached.
class ptc_on_line_t : public source_on_line_t<sim_ptc8320m_t>
{
public:
    ptc_on_line_t(const char *line_settings, const char *bench_settings)
        : source_on_line_t([](bench_state_t *b,
                              const sim_source_options_t &o) { return new sim_ptc8320m_t(b, o, 3, 1); },
                           line_settings, bench_settings, true)
    {
    }
    bytes_t ask(const bytes_t &request, int first_ms = 2000)
    {
        client.send(request);
        return client.collect(first_ms, 200);
    }
};

// The host's dialogue over a real pseudo-terminal: configuration, settings,
// the HC3100 through the pass-through, back out of it, switch-off.
TEST(benchsim_ptc8320m_line, the_hosts_dialogue_over_the_line)
{
    ptc_on_line_t k(FAST, EXACT);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.ask(ptc(0xFF, 2, "0000000000001")), ptc(0x92, 2, "0000000000001"));
    EXPECT_EQ(k.ask(ptc(0x42, 2, "0800144000001")), ptc(0x42, 2, "0800144000001"));
    EXPECT_EQ(k.ask(WORKED), WORKED);
    EXPECT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].output_on && b.phase[0].current == 5.0; }));
    EXPECT_EQ(k.ask(PASS_ON), PASS_ON);
    EXPECT_EQ(k.ask(HC_SETUP).size(), 204u);
    EXPECT_EQ(k.ask(hex("02 08 00 30 37 01 8A 03")), hex("02 07 00 83 37 39 03"));
    bytes_t r = k.ask(HC_READ);
    ASSERT_EQ(r.size(), 160u);
    EXPECT_EQ(std::string(r.begin() + 5, r.begin() + 19), "230.0005.00000");
    EXPECT_EQ(k.ask(PASS_OFF), PASS_OFF);
    EXPECT_TRUE(k.ask(HC_READ, 400).empty());
    EXPECT_EQ(k.ask(hex("01 42 0B 0B 17")), ptc(0x42, '0', "+00000"));
    EXPECT_EQ(k.ask(hex("01 92 03 03 17")), hex("01 92 03 03 17"));
    EXPECT_TRUE(k.wait_for([](const bench_values_t &b) { return !b.phase[0].output_on; }));
    ASSERT_EQ(k.device->unknown_commands().size(), 1u);
    EXPECT_EQ(k.device->unknown_commands()[0], "not understood (pass-through off): '02 07 00 11 37 AB 03'");
}

TEST(benchsim_ptc8320m_line, faults_show_on_the_wire)
{
    // split: a readings reply in three pieces that make the whole frame.
    {
        ptc_on_line_t k("no-pacing,latency=0,split=100", EXACT);
        ASSERT_TRUE(k.ok);
        k.ask(PASS_ON);
        int bursts = 0;
        k.client.send(HC_READ);
        bytes_t r = k.client.collect(2000, 300, &bursts);
        EXPECT_EQ(bursts, 3);
        ASSERT_EQ(r.size(), 160u);
        EXPECT_EQ(frame_sum(r), 0xFFu);
    }
    // corrupt: the checksum one off, the frame of its length.
    {
        ptc_on_line_t k("no-pacing,latency=0,corrupt", EXACT);
        ASSERT_TRUE(k.ok);
        EXPECT_EQ(k.ask(PASS_ON), hex("01 92 0E 0F 17"));
        bytes_t r = k.ask(HC_READ);
        ASSERT_EQ(r.size(), 160u);
        EXPECT_NE(frame_sum(r), 0xFFu);
    }
    // silent: nothing comes back.
    {
        ptc_on_line_t k("no-pacing,latency=0,silent", EXACT);
        ASSERT_TRUE(k.ok);
        EXPECT_TRUE(k.ask(WORKED, 400).empty());
    }
    // garbage: junk that opens no frame of either kind.
    {
        ptc_on_line_t k(FAST, "garbage");
        ASSERT_TRUE(k.ok);
        for (const bytes_t &q : {PASS_ON, HC_READ, hex("01 42 0B 0B 17")})
        {
            bytes_t r = k.ask(q);
            ASSERT_FALSE(r.empty());
            for (uint8_t x : r)
                EXPECT_TRUE(x != 0x01 && x != 0x02);
        }
    }
    // refuse: logged, no answer, nothing done.
    {
        ptc_on_line_t k("no-pacing,latency=0,refuse", EXACT);
        ASSERT_TRUE(k.ok);
        EXPECT_TRUE(k.ask(PASS_ON, 400).empty());
        EXPECT_FALSE(k.device->pass_through());
        ASSERT_EQ(k.device->unknown_commands().size(), 1u);
        EXPECT_EQ(k.device->unknown_commands()[0], "refused: '01 92 0E 0E 17'");
    }
}

// A run on this bench: the configuration names the PTC8320M on the line
// "generator" and the HC3100 with no port of its own, one phase; the
// meters are single-phase, at positions 1 up; the error unit of slot
// position - 1 reports that meter's own energy error.
TEST(benchsim_ptc8320m_run, configuration_and_error_units_of_a_run)
{
    std::string dir = make_temp_dir();
    sim_options_t o;
    std::string message;
    ASSERT_EQ(parse_sim_options({"--dir", dir, "--meters", "3", "--source", "ptc8320m", "--no-scatter", "--seed", "7"}, &o,
                    &message),
              0)
        << message;
    EXPECT_EQ(o.reference, "hsiang-cheng-hc3100");
    {
        sim_run_t run(o);
        ASSERT_EQ(run.create(&message), 0) << message;
        std::string config = read_file(dir + "/calibration-config.xml");
        for (const std::string &want :
             {"<generator>\n    <type id=\"ptc8320m\"/>\n    <port name=\"" + dir + "/generator\" speed=\"9600\"/>\n"
              "  </generator>",
              std::string("\">\n    <type id=\"hsiang-cheng-hc3100\"/>\n"
                          "    <accuracy percent=\"0.001\" pf05=\"0.001\" pf08c=\"0.001\" form=\"bound\"/>\n"
                          "  </reference-meter>"),
              std::string("<num_of_phases value=\"1\"/>"),
              "<meter position=\"3\">\n    <port name=\"" + dir + "/meter-3\""})
            EXPECT_NE(config.find(want), std::string::npos) << want;
        EXPECT_EQ(config.find("/reference\""), std::string::npos);
        EXPECT_NE(access((dir + "/generator").c_str(), F_OK), -1);
        EXPECT_EQ(access((dir + "/reference").c_str(), F_OK), -1);
        ASSERT_EQ(run.meters().size(), 3u);
        for (sim_meter_unit_t &u : run.meters())
            EXPECT_EQ(u.meter->profile()->phases, 1);

        // 230 V, 5 A at unity: unit 0x42 + k reports meter k + 1's error.
        sim_source_t &g = *run.generator().bench;
        auto send = [&g](const bytes_t &in) {
            std::vector<sim_bytes_t> q;
            g.receive(in.data(), in.size(), q);
            bytes_t out;
            for (const sim_bytes_t &r : q)
                out = cat(out, g.answer(r, false, 1.0));
            return out;
        };
        ASSERT_EQ(send(WORKED), WORKED);
        for (int k = 0; k < 3; k++)
        {
            bytes_t r = send(ptc((uint8_t) (0x42 + k), 0x0B));
            ASSERT_EQ(r.size(), 11u) << k;
            int error = 0;
            ASSERT_EQ(sscanf(std::string(r.begin() + 3, r.begin() + 9).c_str(), "%d", &error), 1);
            double truth = run.meters()[(size_t) k].meter->truth(0, 5.0).power_error_pf1;
            EXPECT_NEAR(error / 1000.0, truth, 0.0011) << "meter " << k + 1;
            EXPECT_GT(std::fabs(truth), 0.002) << "hidden errors make the meters differ";
        }
        EXPECT_TRUE(send(ptc(0x45, 0x0B)).empty()) << "no fourth meter";
        run.stop();
    }
    remove_tree(dir);

    // The HC3100 is reached through the PTC8320M only; the PTC8320M serves it alone.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--source", "pts3_3", "--reference", "hsiang-cheng-hc3100"},
          std::vector<std::string>{"--source", "bj", "--reference", "hsiang-cheng-hc3100"},
          std::vector<std::string>{"--source", "ptc8320m", "--reference", "manual"},
          std::vector<std::string>{"--source", "ptc8320m", "--reference", "star-6502"}})
    {
        EXPECT_EQ(parse_sim_options(args, &o, &message), -1) << args[1] << " " << args[3];
        if (args[3] == "hsiang-cheng-hc3100")
        {
            EXPECT_NE(message.find("goes with --source ptc8320m"), std::string::npos) << message;
        }
    }
}

} // namespace
