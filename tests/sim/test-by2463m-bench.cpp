// The virtual BY2463M source and the stand-alone BY2463M reference meter
// seen from the wire: messages written here by hand as the host sends
// them, the texts scanned with the host's formats, the level frames
// decoded with this file's own BCD decoding. Waits are on conditions with
// generous limits, never on durations.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "sim/sim-by2463m.h"
#include "test-benchsim-support.h"

namespace {

const char *const FAST = "no-pacing,latency=0";
const char *const EXACT = "busy-time=0,scatter=0,angle-scatter=0,noise=0";
const char *const CONFIGURATION = "5E 90 11 02 03 E8 05 00 00 10 27 00 10 27 00 10 27 00 07 01";

const char *const U_FORMAT = "U1;%lf;U2;%lf;U3;%lf;U1Dc;%lf;U2Dc;%lf;U3Dc;%lf;U12;%lf;U23;%lf;U31;%lf";
const char *const I_FORMAT = "I1;%lf;I2;%lf;I3;%lf;I1Dc;%lf;I2Dc;%lf;I3Dc;%lf";
const char *const A_FORMAT = "A1;%lf;A2;%lf;A3;%lf";
const char *const A9_FORMAT = "AU12;%lf;AU23;%lf;AU31;%lf;AI12;%lf;AI23;%lf;AI31;%lf;A1;%lf;A2;%lf;A3;%lf";
const char *const PF_FORMAT = "PF1;%lf;PF2;%lf;PF3;%lf;PF;%lf";

// The values a text gives with the format of quantity k, as the host scans
// it; fewer than the format has when it does not scan whole.
std::vector<double> scan(const bytes_t &reply, int k, bool nine_angles = false)
{
    std::string t(reply.begin(), reply.end());
    double v[9] = {};
    int n = 0;
    switch (k)
    {
    case 0: n = sscanf(t.c_str(), U_FORMAT, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]); break;
    case 1: n = sscanf(t.c_str(), I_FORMAT, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]); break;
    case 2:
        n = nine_angles ? sscanf(t.c_str(), A9_FORMAT, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8])
                        : sscanf(t.c_str(), A_FORMAT, &v[0], &v[1], &v[2]);
        break;
    default: n = sscanf(t.c_str(), PF_FORMAT, &v[0], &v[1], &v[2], &v[3]); break;
    }
    return std::vector<double>(v, v + (n > 0 ? n : 0));
}

bytes_t read_request(int k)
{
    return {0x5E, (uint8_t) (0xB0 + k), 0x00};
}

// Takes the level frames out of a reply as the host does: each 0xC7 with
// at least five bytes after it starts one. Their kinds and values go to
// `frames`; false for a frame whose value is not four BCD digits.
bool take_levels(bytes_t *reply, std::vector<std::pair<int, int>> *frames)
{
    for (size_t i = 0; i + 6 <= reply->size();)
    {
        if ((*reply)[i] != 0xC7)
        {
            i++;
            continue;
        }
        int value = 0;
        for (int d = 0; d < 4; d++)
        {
            int digit = ((*reply)[i + 2 + d / 2] >> (d % 2 ? 0 : 4)) & 0x0F;
            if (digit > 9)
                return false;
            value = value * 10 + digit;
        }
        frames->push_back({(*reply)[i + 1], value});
        reply->erase(reply->begin() + (long) i, reply->begin() + (long) i + 6);
    }
    return true;
}

// The source on its own line, output off at power-up as benchsim starts it.
class by2463m_on_line_t : public source_on_line_t<sim_by2463m_t>
{
public:
    explicit by2463m_on_line_t(const char *bench_settings)
        : source_on_line_t([](bench_state_t *b, const sim_source_options_t &o) { return new sim_by2463m_t(b, o, 3); },
                           FAST, bench_settings, true)
    {
    }
    // What comes back until the line is quiet for longer than the host
    // waits between bytes, but shorter than the pause between bursts.
    bytes_t ask(const bytes_t &request, int first_ms = 2000)
    {
        client.send(request);
        return client.collect(first_ms, 50);
    }
    // Set the source and wait until the bench state has it.
    void set(const bytes_t &message, double current, double angle)
    {
        EXPECT_TRUE(ask(message, 300).empty());
        EXPECT_TRUE(wait_for_bench(bench, [&](const bench_values_t &b) {
            return b.phase[0].output_on && fabs(b.phase[0].current - current) < 1e-9
                   && b.phase[0].current_angle == angle;
        })) << sim_hex_text(message.data(), message.size());
    }
};

// Handshake, silent configuration, set source and stop drive phase A:
// the source's own 230 V, the current in hundredths of an ampere, the lag
// from the power-factor code; 9C after a stop sets as 92 does; messages
// that do not fit (an unknown code, a current outside its range code's
// span, a configuration that differs) are logged and change nothing.
TEST(benchsim_by2463m_source, messages_drive_phase_a)
{
    by2463m_on_line_t s(EXACT);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.ask(hex("88")), hex("88"));
    EXPECT_TRUE(s.ask(hex(CONFIGURATION), 300).empty());
    EXPECT_FALSE(s.bench.get().phase[0].output_on);

    s.set(hex("5E 92 04 01 01 F4 20"), 5.0, 60.0);
    bench_values_t b = s.bench.get();
    EXPECT_EQ(b.phase[0].voltage, 230.0);
    EXPECT_EQ(b.wiring, 2);
    for (int p = 1; p < 3; p++)
    {
        EXPECT_EQ(bench_output_voltage(b.phase[p]), 0.0);
        EXPECT_EQ(bench_output_current(b.phase[p]), 0.0);
    }

    const struct
    {
        uint8_t code;
        double lag;
    } pf_codes[] = {{0, 75.5}, {2, 36.9}, {3, 0.0}, {5, 323.1}, {6, 300.0}, {7, 284.5}, {1, 60.0}};
    for (const auto &c : pf_codes)
        s.set({0x5E, 0x92, 0x04, c.code, 0x13, 0x88, 0x40}, 50.0, c.lag);

    EXPECT_TRUE(s.ask(hex("5E 91 00"), 300).empty());
    ASSERT_TRUE(wait_for_bench(s.bench, [](const bench_values_t &v) { return !v.phase[0].output_on; }));
    s.set(hex("5E 9C 04 03 00 14 01"), 0.2, 0.0);    // 0.2 A is the top of range 01
    s.set(hex("5E 92 04 03 03 E8 20"), 10.0, 0.0);   // 10 A the top of range 20
    EXPECT_TRUE(s.device->unknown_commands().empty());

    const char *const unfit[] = {
        "5E 92 04 04 01 F4 20",   // no power-factor code 4
        "5E 92 04 03 01 F4 05",   // 5 A is above range 05
        "5E 92 04 03 03 E8 40",   // 10 A is below range 40
        "5E 92 04 03 01 F4 10",   // no range code 10
        "5E 90 11 02 03 E8 05 00 00 10 27 00 10 27 00 10 27 00 07 02",
        "5E 77 00",
    };
    for (const char *m : unfit)
        EXPECT_TRUE(s.ask(hex(m), 300).empty()) << m;
    ASSERT_EQ(s.device->unknown_commands().size(), 6u);
    EXPECT_EQ(s.device->unknown_commands()[0], "unexpected: '5E 92 04 04 01 F4 20'");
    EXPECT_EQ(s.bench.get().phase[0].current, 10.0);
}

// Readings scan with the host's formats and give the bench state: phase A
// only, the angle the lag, the power factor its cosine; with the output
// off every value reads 0, the power factors too.
TEST(benchsim_by2463m_source, readings_scan_and_match_the_bench)
{
    by2463m_on_line_t s("busy-time=0,scatter=0,angle-scatter=0,noise=0,levels=none");
    ASSERT_TRUE(s.ok);
    s.set(hex("5E 92 04 01 01 F4 20"), 5.0, 60.0);
    const std::vector<double> want[4] = {
        {230, 0, 0, 0, 0, 0, 230, 0, 230},
        {5, 0, 0, 0, 0, 0},
        {60, 0, 0},
        {0.5, 0, 0, 0.5},
    };
    for (int k = 0; k < 4; k++)
    {
        std::vector<double> v = scan(s.ask(read_request(k)), k);
        ASSERT_EQ(v.size(), want[k].size()) << k;
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_NEAR(v[i], want[k][i], 1e-3) << k << " field " << i;
    }
    EXPECT_TRUE(s.ask(hex("5E 91 00"), 300).empty());
    ASSERT_TRUE(wait_for_bench(s.bench, [](const bench_values_t &v) { return !v.phase[0].output_on; }));
    for (int k = 0; k < 4; k++)
        for (double x : scan(s.ask(read_request(k)), k))
            EXPECT_EQ(x, 0.0) << k;

    // With the reference's scatter two readings differ, within the class.
    by2463m_on_line_t real("busy-time=0,levels=none");
    ASSERT_TRUE(real.ok);
    real.set(hex("5E 92 04 03 01 F4 20"), 5.0, 0.0);
    std::vector<double> a = scan(real.ask(read_request(1)), 1), b = scan(real.ask(read_request(1)), 1);
    ASSERT_EQ(a.size(), 6u);
    EXPECT_NE(a[0], b[0]);
    EXPECT_NEAR(a[0], 5.0, 5.0 * 0.0001);
}

// Level frames: the first reply after a setting change is the frame alone,
// the text following in a later burst; then the frame moves from the start
// to the middle to the end of the text. Voltage in tenths of a percent of
// the 220 V range, current of 10 A, the angle in tenths of a degree; none
// with the power factors; levels=start keeps it first, in one burst.
TEST(benchsim_by2463m_source, level_frames_in_the_replies)
{
    by2463m_on_line_t s(EXACT);
    ASSERT_TRUE(s.ok);
    s.set(hex("5E 92 04 01 01 F4 20"), 5.0, 60.0);
    EXPECT_EQ(s.ask(read_request(0)), hex("C7 A0 10 45 00 00"));
    bytes_t text = s.client.collect(2000, 50);
    EXPECT_EQ(scan(text, 0).size(), 9u);

    const struct
    {
        int k, kind, value;
    } levels[] = {{1, 0xA3, 500}, {2, 0xA6, 600}, {0, 0xA0, 1045}};
    std::vector<size_t> places;
    for (const auto &l : levels)
    {
        bytes_t reply = s.ask(read_request(l.k));
        size_t at = std::find(reply.begin(), reply.end(), 0xC7) - reply.begin();
        places.push_back(at == 0 ? 0 : at + 6 == reply.size() ? 2 : 1);
        std::vector<std::pair<int, int>> frames;
        ASSERT_TRUE(take_levels(&reply, &frames)) << l.k;
        ASSERT_EQ(frames.size(), 1u) << l.k;
        EXPECT_EQ(frames[0].first, l.kind);
        EXPECT_EQ(frames[0].second, l.value);
        EXPECT_EQ(scan(reply, l.k).size(), l.k == 1 ? 6u : l.k == 2 ? 3u : 9u) << l.k;
    }
    EXPECT_EQ(places, (std::vector<size_t>{0, 1, 2}));
    bytes_t pf = s.ask(read_request(3));
    EXPECT_EQ(std::find(pf.begin(), pf.end(), 0xC7), pf.end());

    by2463m_on_line_t start("busy-time=0,scatter=0,angle-scatter=0,noise=0,levels=start");
    ASSERT_TRUE(start.ok);
    start.set(hex("5E 92 04 01 01 F4 20"), 5.0, 60.0);
    bytes_t reply = start.ask(read_request(1));
    ASSERT_GT(reply.size(), 6u);
    EXPECT_EQ(bytes_t(reply.begin(), reply.begin() + 6), hex("C7 A3 05 00 00 00"));
}

// The stand-alone meter on its own line, the bench state as the test sets it.
class by2463m_meter_on_line_t : public source_on_line_t<sim_by2463m_meter_t>
{
public:
    by2463m_meter_on_line_t(int variant, const char *settings)
        : source_on_line_t(
              [variant](bench_state_t *b, const sim_source_options_t &o) {
                  return new sim_by2463m_meter_t(variant, b, o, 9);
              },
              FAST, settings, false)
    {
        bench.modify([](bench_values_t &b) {
            b.phase[0] = {230.0, 5.0, 60.0, 1, 0.0, 0.0};
            b.phase[1] = b.phase[2] = {0.0, 0.0, 0.0, 1, 0.0, 0.0};
        });
    }
    bytes_t ask(const bytes_t &request, int first_ms = 2000)
    {
        client.send(request);
        return client.collect(first_ms, 50);
    }
};

// Both variants: the set-up (a silent carriage return; "f" answered), the
// four requests answering the bench's phase A in the host's formats, the
// angles in the nine-field form (ASCII) or the three-field one (binary), no
// level frames; anything else logged and not answered.
TEST(benchsim_by2463m_meter, variants_set_up_and_requests)
{
    const std::vector<double> want[4] = {{230, 0, 0}, {5, 0, 0}, {60, 0, 0}, {0.5, 0, 0}};
    for (int variant : {SIM_BY2463M_ASCII, SIM_BY2463M_BINARY})
    {
        bool ascii = variant == SIM_BY2463M_ASCII;
        by2463m_meter_on_line_t m(variant, "scatter=0,angle-scatter=0");
        ASSERT_TRUE(m.ok);
        if (ascii)
            EXPECT_TRUE(m.ask(hex("0D"), 300).empty());
        else
            EXPECT_EQ(m.ask(hex("66")), bytes_t({'B', 'Y', '2', '4', '6', '3', 'M', '\r', '\n'}));
        const char letters[] = "UIDY";
        for (int k = 0; k < 4; k++)
        {
            bytes_t reply = m.ask(ascii ? bytes_t{'1', (uint8_t) letters[k], '\r'} : read_request(k));
            EXPECT_EQ(std::find(reply.begin(), reply.end(), 0xC7), reply.end());
            std::vector<double> v = scan(reply, k, ascii);
            size_t fields[] = {9, 6, ascii ? 9u : 3u, 4};
            ASSERT_EQ(v.size(), fields[k]) << variant << " " << k;
            size_t first = k == 2 && ascii ? 6 : 0;    // A1 after the six angles between phases
            for (size_t i = 0; i < 3; i++)
                EXPECT_NEAR(v[first + i], want[k][i], 1e-3) << variant << " " << k << " field " << i;
        }
        EXPECT_TRUE(m.ask(ascii ? hex("31 58 0D") : hex("5E B4 00"), 300).empty());
        ASSERT_EQ(m.device->unknown_commands().size(), 1u) << variant;
    }
}

// Faults of their own: no-ack leaves the handshake unanswered while a
// reading is still answered; bad-text leaves out a report's last field, so
// that it no longer scans; garbage never answers 0x88 and never scans.
TEST(benchsim_by2463m_source, faults)
{
    struct
    {
        const char *settings;
        size_t handshake;       // bytes of the handshake's answer
        size_t u_fields;        // values the voltage report scans to
    } cases[] = {
        {"no-ack", 0, 9},
        {"bad-text", 1, 8},
        {"garbage", 0, 0},
    };
    for (const auto &c : cases)
    {
        by2463m_on_line_t s((std::string("busy-time=0,levels=none,") + c.settings).c_str());
        ASSERT_TRUE(s.ok) << c.settings;
        bytes_t ack = s.ask(hex("88"), c.handshake ? 2000 : 300);
        if (c.handshake)
            EXPECT_EQ(ack, hex("88")) << c.settings;
        else
            EXPECT_TRUE(ack.empty() || ack[0] != 0x88) << c.settings;
        bytes_t u = s.ask(read_request(0));
        EXPECT_FALSE(u.empty()) << c.settings;
        EXPECT_EQ(scan(u, 0).size(), c.u_fields) << c.settings;
    }
    by2463m_meter_on_line_t m(SIM_BY2463M_ASCII, "bad-text");
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(scan(m.ask(hex("31 44 0D")), 2, true).size(), 8u);
}

} // namespace
