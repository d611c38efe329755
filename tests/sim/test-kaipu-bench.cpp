// The virtual KaiPu P3001C seen from the wire: frames built here by hand
// (with this file's own checksum) drive the bench state, every answer is
// checked byte for byte or decoded with the host's scan format, and the
// frames the bench must not take, and the faults, show on the line.
// Waits are on conditions with generous limits, never on durations.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>

#include "sim/sim-kaipu.h"
#include "sim/sim-line.h"
#include "test-benchsim-support.h"

namespace {

// A frame as the host builds it: the checksum covers start byte to body for
// the source (0x92) and the set-up address, command and body for the error
// units (0x42 to 0x4B); a sum of 0x17 goes out as 0xE8.
bytes_t kaipu(uint8_t address, uint8_t command, const std::string &body = "")
{
    bytes_t f;
    f.push_back(0x01);
    f.push_back(address);
    f.push_back(command);
    for (char c : body)
        f.push_back((uint8_t) c);
    unsigned sum = 0;
    for (size_t i = address >= 0x42 && address <= 0x4B ? 2 : 0; i < f.size(); i++)
        sum += f[i];
    f.push_back((sum & 0xFF) == 0x17 ? 0xE8 : (uint8_t) sum);
    f.push_back(0x17);
    return f;
}

bytes_t cat(bytes_t a, const bytes_t &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A configure parameter set in the units the wire carries.
struct configure_t
{
    char mode;
    int vnom10, ib100, freq100, order, direction, va_vb10, va_vc10, shift10[3], waveform, harmonic[3], hv[3], hi[3],
        harmonic_angle10[3], vfrac100[3], ifrac100[3], pulses_per_kwh100, pulses_per_measurement;
    char active;
};

std::string configure_body(const configure_t &c)
{
    char text[160];
    snprintf(text, sizeof(text),
             "%c%04d%04d%04d%1d%1d%04d%04d%04d%04d%04d%1d%02d%02d%02d%02d%02d%02d%02d%02d%02d%04d%04d%04d%05d%05d%05d%05d%05d%05d%07d%02d%c",
             c.mode, c.vnom10, c.ib100, c.freq100, c.order, c.direction, c.va_vb10, c.va_vc10, c.shift10[0],
             c.shift10[1], c.shift10[2], c.waveform, c.harmonic[0], c.harmonic[1], c.harmonic[2], c.hv[0], c.hv[1],
             c.hv[2], c.hi[0], c.hi[1], c.hi[2], c.harmonic_angle10[0], c.harmonic_angle10[1],
             c.harmonic_angle10[2], c.vfrac100[0], c.vfrac100[1], c.vfrac100[2], c.ifrac100[0], c.ifrac100[1],
             c.ifrac100[2], c.pulses_per_kwh100, c.pulses_per_measurement, c.active);
    return text;
}

// 230 V and 5 A on all three phases as the host asks for them: vnom 220,
// ib 5, 50 Hz, ABC, forwards, 120 and 240 degrees, sine, harmonic orders
// 3, 5, 7 without content, 1000 pulses per kWh, 10 per measurement.
const configure_t WORKED = {'5', 2200, 500, 5000, 0, 0, 1200, 2400, {0, 0, 0}, 0, {3, 5, 7}, {0, 0, 0}, {0, 0, 0},
                            {0, 0, 0}, {10454, 10454, 10454}, {10000, 10000, 10000}, 100000, 10, '?'};

const bytes_t ACK = hex("01 92 06 99 17");
const bytes_t NACK = hex("01 92 15 A8 17");

// One virtual KaiPu on its own line with a client attached; the bench state
// starts at the simulator's defaults with the output off, as benchsim
// starts it.
class kaipu_on_line_t : public source_on_line_t<sim_kaipu_t>
{
public:
    kaipu_on_line_t(const char *line_settings, const char *bench_settings)
        : source_on_line_t([](bench_state_t *b, const sim_source_options_t &o) { return new sim_kaipu_t(b, o, 3); },
                           line_settings, bench_settings, true)
    {
    }
    // Send; what comes back up to an end byte, or what came (possibly
    // nothing) when none arrives.
    bytes_t ask(const bytes_t &request, int first_ms = 2000) { return ask_until(request, 0x17, first_ms); }
};

const char *const FAST = "no-pacing,latency=0";
const char *const EXACT = "busy-time=50,scatter=0,angle-scatter=0,noise=0";

// A reading acknowledgement decoded as the host decodes it: 20 fields
// scanned from byte 3, voltages, angles and powers in hundredths, currents
// in ten-thousandths. False unless the frame is 01 92 06, 133 characters
// (digits, or a minus sign leading a field), a good checksum and 0x17, and
// all twenty fields scan.
struct reading_t
{
    double v[3], i[3], va_vb, va_vc, angle[3], p[3], q[3], total_p, total_q, total_s;
};

bool decode_reading(const bytes_t &f, reading_t *r)
{
    if (f.size() != 138 || f[0] != 0x01 || f[1] != 0x92 || f[2] != 0x06 || f[137] != 0x17)
        return false;
    unsigned sum = 0;
    for (size_t k = 0; k < 136; k++)
        sum += f[k];
    if (f[136] != ((sum & 0xFF) == 0x17 ? 0xE8 : (sum & 0xFF)))
        return false;
    std::string body(f.begin() + 3, f.begin() + 136);
    const int widths[20] = {5, 5, 5, 7, 7, 7, 5, 5, 5, 5, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    size_t at = 0;
    for (int w : widths)
    {
        for (int k = 0; k < w; k++)
            if (!isdigit((unsigned char) body[at + (size_t) k]) && !(k == 0 && body[at] == '-'))
                return false;
        at += (size_t) w;
    }
    double x[20];
    if (sscanf(body.c_str(), "%5lf%5lf%5lf%7lf%7lf%7lf%5lf%5lf%5lf%5lf%5lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf", &x[0],
               &x[1], &x[2], &x[3], &x[4], &x[5], &x[6], &x[7], &x[8], &x[9], &x[10], &x[11], &x[12], &x[13], &x[14],
               &x[15], &x[16], &x[17], &x[18], &x[19])
        != 20)
        return false;
    for (int k = 0; k < 3; k++)
    {
        r->v[k] = x[k] / 100;
        r->i[k] = x[3 + k] / 10000;
        r->angle[k] = x[8 + k] / 100;
        r->p[k] = x[11 + k] / 100;
        r->q[k] = x[14 + k] / 100;
    }
    r->va_vb = x[6] / 100;
    r->va_vc = x[7] / 100;
    r->total_p = x[17] / 100;
    r->total_q = x[18] / 100;
    r->total_s = x[19] / 100;
    return true;
}

// The reading of an exact bench (no scatter, no drift) against the bench
// state, to the resolution of each field.
void expect_reading_of(const reading_t &r, const bench_values_t &b, const std::string &what)
{
    const double PI = 3.14159265358979323846;
    double tp = 0, tq = 0, ts = 0;
    for (int k = 0; k < 3; k++)
    {
        const bench_phase_t &ph = b.phase[k];
        double v = ph.output_on ? ph.voltage : 0.0, i = ph.output_on ? ph.current : 0.0;
        double lag = i > 0.0 ? fmod(ph.current_angle + 360.0, 360.0) : 0.0;
        double p = v * i * cos(lag * PI / 180), q = v * i * sin(lag * PI / 180);
        tp += p;
        tq += q;
        ts += v * i;
        EXPECT_NEAR(r.v[k], v, 0.0051) << what << " phase " << k;
        EXPECT_NEAR(r.i[k], i, 0.000051) << what << " phase " << k;
        EXPECT_NEAR(r.angle[k], lag, 0.0051) << what << " phase " << k;
        EXPECT_NEAR(r.p[k], p, 0.0051) << what << " phase " << k;
        EXPECT_NEAR(r.q[k], q, 0.0051) << what << " phase " << k;
    }
    bool both = b.phase[0].output_on && b.phase[0].voltage > 0;
    EXPECT_NEAR(r.va_vb, both && b.phase[1].voltage > 0 ? b.voltage_angle[1] : 0.0, 0.0051) << what;
    EXPECT_NEAR(r.va_vc, both && b.phase[2].voltage > 0 ? b.voltage_angle[2] : 0.0, 0.0051) << what;
    EXPECT_NEAR(r.total_p, tp, 0.0051) << what;
    EXPECT_NEAR(r.total_q, tq, 0.0051) << what;
    EXPECT_NEAR(r.total_s, ts, 0.0051) << what;
}

TEST(benchsim_kaipu_frames, checksums_and_frame_hunting)
{
    // The host's worked configure body, field for field.
    EXPECT_EQ(configure_body(WORKED), "5" "2200" "0500" "5000" "0" "0" "1200" "2400" "0000" "0000" "0000" "0"
                                      "03" "05" "07" "00" "00" "00" "00" "00" "00" "0000" "0000" "0000"
                                      "10454" "10454" "10454" "10000" "10000" "10000" "0100000" "10" "?");
    // Frames the bench builds, byte for byte: the start command, an error
    // unit's request (checksum over command and body only), and a sum of
    // 0x17 sent as 0xE8.
    EXPECT_EQ(sim_kaipu_frame(0x92, 3, ""), hex("01 92 03 96 17"));
    EXPECT_EQ(sim_kaipu_frame(0x42, 3, ""), hex("01 42 03 03 17"));
    EXPECT_EQ(sim_kaipu_frame(0x42, 0x10, "1"), hex("01 42 10 31 41 17"));
    EXPECT_EQ(sim_kaipu_frame(0x92, 3, "Q0"), hex("01 92 03 51 30 E8 17"));
    EXPECT_EQ(sim_kaipu_frame(0x45, 3, "\x14"), hex("01 45 03 14 E8 17"));

    // What the receiver passes on from bytes as they arrive.
    const bytes_t start = hex("01 92 03 96 17");
    const std::string run_on(300, '5');
    struct
    {
        const char *what;
        std::vector<bytes_t> pieces;
        size_t frames;
    } cases[] = {
        {"one frame", {start}, 1},
        {"bytes before the start byte", {cat(hex("FE FE 17 00 35"), start)}, 1},
        {"split over three reads", {hex("01 92"), hex("03"), hex("96 17")}, 1},
        {"back to back", {cat(start, kaipu(0x42, 3))}, 2},
        {"checksum 0xE8 for a sum of 0x17", {hex("01 92 03 51 30 E8 17")}, 1},
        {"bad checksum", {hex("01 92 03 97 17")}, 0},
        {"raw sum 0x17 where 0xE8 belongs", {hex("01 92 03 51 30 17")}, 0},
        {"error unit summed from the start byte", {hex("01 42 03 46 17")}, 0},
        {"unit 10 does not exist", {kaipu(0x4C, 3)}, 0},
        {"too short", {hex("01 92 17")}, 0},
        {"a run without an end byte, then a frame", {cat(hex("01"), bytes_t(run_on.begin(), run_on.end())), start}, 1},
    };
    for (const auto &c : cases)
    {
        bench_state_t bench;
        sim_kaipu_t k(&bench, sim_source_default_options(), 1);
        std::vector<sim_bytes_t> got;
        for (const bytes_t &piece : c.pieces)
            k.receive(piece.data(), piece.size(), got);
        EXPECT_EQ(got.size(), c.frames) << c.what;
    }
}

// Configure, then start: the settings reach the bench state after the busy
// time, and the reading acknowledgement decodes to what the bench puts out.
TEST(benchsim_kaipu_source, configure_and_start_drive_the_bench_state)
{
    configure_t a_only = WORKED;   // 230 V, 10 A lagging 60 degrees on phase A only
    a_only.ib100 = 1000;
    a_only.shift10[0] = 600;
    a_only.vfrac100[1] = a_only.vfrac100[2] = 0;
    a_only.ifrac100[1] = a_only.ifrac100[2] = 0;
    a_only.active = '1';
    configure_t reverse = WORKED;  // three-wire reactive, CBA, backwards, phases A and C, A leading 30 degrees
    reverse.mode = '1';
    reverse.order = 1;
    reverse.direction = 1;
    reverse.shift10[0] = -300;
    reverse.shift10[2] = 900;
    reverse.active = '5';
    configure_t single = WORKED;   // single-phase, 57.74 V, 0.5 A, 60 Hz
    single.mode = '9';
    single.vnom10 = 1000;
    single.ib100 = 100;
    single.freq100 = 6000;
    single.vfrac100[0] = 5774;
    single.ifrac100[0] = 5000;
    single.vfrac100[1] = single.vfrac100[2] = 0;
    single.ifrac100[1] = single.ifrac100[2] = 0;
    single.active = '1';
    struct
    {
        const char *what;
        configure_t c;
        double voltage[3], current[3], lag[3], angle_b, angle_c, frequency;
        int wiring;
    } cases[] = {
        {"worked 230 V 5 A", WORKED, {229.988, 229.988, 229.988}, {5, 5, 5}, {0, 0, 0}, 120, 240, 50, 4},
        {"phase A only", a_only, {229.988, 0, 0}, {10, 0, 0}, {60, 0, 0}, 120, 240, 50, 4},
        {"CBA backwards", reverse, {229.988, 229.988, 229.988}, {5, 0, 5}, {150, 180, 270}, 240, 120, 50, 3},
        {"single-phase", single, {57.74, 0, 0}, {0.5, 0, 0}, {0, 0, 0}, 120, 240, 60, 2},
    };
    for (const auto &c : cases)
    {
        kaipu_on_line_t k(FAST, EXACT);
        ASSERT_TRUE(k.ok) << c.what;
        EXPECT_EQ(k.ask(kaipu(0x92, 2, configure_body(c.c))), ACK) << c.what;
        EXPECT_EQ(k.ask(kaipu(0x92, 3)), ACK) << c.what;
        ASSERT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].output_on == 1; })) << c.what;
        bench_values_t b = k.bench.get();
        for (int p = 0; p < 3; p++)
        {
            EXPECT_NEAR(b.phase[p].voltage, c.voltage[p], 1e-9) << c.what << " phase " << p;
            EXPECT_NEAR(b.phase[p].current, c.current[p], 1e-9) << c.what << " phase " << p;
            EXPECT_NEAR(b.phase[p].current_angle, c.lag[p], 1e-9) << c.what << " phase " << p;
        }
        EXPECT_NEAR(b.voltage_angle[1], c.angle_b, 1e-9) << c.what;
        EXPECT_NEAR(b.voltage_angle[2], c.angle_c, 1e-9) << c.what;
        EXPECT_EQ(b.frequency, c.frequency) << c.what;
        EXPECT_EQ(b.wiring, c.wiring) << c.what;
        EXPECT_TRUE(k.device->unknown_commands().empty()) << c.what;

        bytes_t f = k.ask(kaipu(0x92, 5));
        reading_t r;
        ASSERT_TRUE(decode_reading(f, &r)) << c.what << ": " << std::string(f.begin(), f.end());
        expect_reading_of(r, b, c.what);
    }

    // The worked case on the wire: 229.99 V, 5.0000 A, 1149.94 W per phase;
    // then the currents off, then the output off (everything reads 0).
    kaipu_on_line_t k(FAST, EXACT);
    ASSERT_TRUE(k.ok);
    k.ask(kaipu(0x92, 2, configure_body(WORKED)));
    EXPECT_EQ(k.bench.get().phase[0].output_on, 0) << "a configure alone does not switch the output on";
    k.ask(kaipu(0x92, 3));
    ASSERT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].output_on == 1; }));
    bytes_t f = k.ask(kaipu(0x92, 5));
    ASSERT_EQ(f.size(), 138u);
    EXPECT_EQ(std::string(f.begin() + 3, f.begin() + 136),
              "22999" "22999" "22999" "0050000" "0050000" "0050000" "12000" "24000" "00000" "00000" "00000"
              "00114994" "00114994" "00114994" "00000000" "00000000" "00000000" "00344982" "00000000" "00344982");
    EXPECT_EQ(k.ask(kaipu(0x92, 12)), ACK);
    ASSERT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[2].current == 0.0; }));
    EXPECT_NEAR(k.bench.get().phase[2].voltage, 229.988, 1e-9);
    EXPECT_EQ(k.ask(kaipu(0x92, 4)), ACK);
    ASSERT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].output_on == 0; }));
    f = k.ask(kaipu(0x92, 5));
    ASSERT_EQ(f.size(), 138u);
    EXPECT_EQ(std::string(f.begin() + 3, f.begin() + 136), std::string(133, '0'));
}

// With the default realism every reading is a fresh measurement: the
// readings differ, and stay within the scatter and drift of the setting.
TEST(benchsim_kaipu_source, readings_scatter_like_a_real_reference)
{
    kaipu_on_line_t k(FAST, "busy-time=50");
    ASSERT_TRUE(k.ok);
    k.ask(kaipu(0x92, 2, configure_body(WORKED)));
    k.ask(kaipu(0x92, 3));
    ASSERT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].output_on == 1; }));
    std::set<bytes_t> seen;
    for (int n = 0; n < 8; n++)
    {
        bytes_t f = k.ask(kaipu(0x92, 5));
        reading_t r;
        ASSERT_TRUE(decode_reading(f, &r)) << std::string(f.begin(), f.end());
        seen.insert(f);
        for (int p = 0; p < 3; p++)
        {
            EXPECT_NEAR(r.v[p], 229.988, 229.988 * 0.00008 + 0.005);
            EXPECT_NEAR(r.i[p], 5.0, 5.0 * 0.00008 + 0.00005);
            EXPECT_TRUE(r.angle[p] < 0.01 || r.angle[p] >= 359.99) << r.angle[p];
        }
    }
    EXPECT_GT(seen.size(), 6u);
}

TEST(benchsim_kaipu_units, error_units_report_and_switch_their_pulse_input)
{
    kaipu_on_line_t k(FAST, EXACT);
    ASSERT_TRUE(k.ok);
    // Unit 0 by both read forms: sequence digits 0, 1, 2, error +0.000 %.
    EXPECT_EQ(k.ask(kaipu(0x42, 3)), hex("01 42 30 2B 30 30 30 30 30 4B 17"));
    EXPECT_EQ(k.ask(kaipu(0x42, 11)), hex("01 42 31 2B 30 30 30 30 30 4C 17"));
    bytes_t r = k.ask(kaipu(0x42, 3));
    ASSERT_EQ(r.size(), 11u);
    int sequence = -1, value = -1;
    std::string text(r.begin() + 2, r.end() - 2);
    EXPECT_EQ(sscanf(text.c_str(), "%1d%6d", &sequence, &value), 2);
    EXPECT_EQ(sequence, 2);
    EXPECT_EQ(value, 0);
    // Each unit counts for itself; unit 9 is the last.
    EXPECT_EQ(k.ask(kaipu(0x4B, 3)), hex("01 4B 30 2B 30 30 30 30 30 4B 17"));
    // RS-485 pulse input on and off: acknowledged by the unit, checksum
    // over command and body.
    EXPECT_EQ(k.ask(kaipu(0x45, 0x10, "1")), hex("01 45 06 06 17"));
    EXPECT_EQ(k.ask(kaipu(0x45, 0x10, "0")), hex("01 45 06 06 17"));
    EXPECT_EQ(k.ask(kaipu(0x45, 0x10, "2")), hex("01 45 15 15 17"));
    EXPECT_EQ(k.device->unknown_commands().size(), 1u);
}

// What the bench does not take: no answer for frames it cannot trust, a
// NACK and a log entry for requests it does not understand, nothing at all
// for the host's own acknowledgements; none of it changes the bench.
TEST(benchsim_kaipu_source, requests_the_bench_does_not_take)
{
    std::string bad_digit = configure_body(WORKED);
    bad_digit[2] = 'x';
    std::string no_active = configure_body(WORKED);
    no_active.back() = '9';
    configure_t mode_2 = WORKED;
    mode_2.mode = '2';
    configure_t too_much = WORKED;   // 220 V x 250 %
    too_much.vfrac100[1] = 25000;
    configure_t low_frequency = WORKED;
    low_frequency.freq100 = 1000;
    // A body whose sum makes the checksum 0x17, sent as 0xE8 and taken: the
    // worked body with digits raised in fields that do not change the
    // output (harmonics without a harmonic waveform, the pulse settings).
    std::string e8 = configure_body(WORKED);
    unsigned sum = 0x01 + 0x92 + 0x02;
    for (char ch : e8)
        sum += (unsigned char) ch;
    unsigned missing = (0x17 - sum) & 0xFF;
    for (size_t at = 36; at < 105 && missing > 0; at = at == 65 ? 96 : at + 1)
    {
        unsigned room = (unsigned) ('9' - e8[at]);
        unsigned add = room < missing ? room : missing;
        e8[at] = (char) (e8[at] + add);
        missing -= add;
    }
    ASSERT_EQ(kaipu(0x92, 2, e8)[109], 0xE8);
    struct
    {
        const char *what;
        bytes_t request;
        bytes_t reply;
        size_t logged;
    } cases[] = {
        {"checksum 0xE8", kaipu(0x92, 2, e8), ACK, 0},
        {"garbage before the frame", cat(hex("FE 00 17 06 92"), kaipu(0x92, 13)), ACK, 0},
        {"command 14", kaipu(0x92, 14), ACK, 0},
        {"bad checksum", hex("01 92 03 97 17"), {}, 0},
        {"host's ACK", kaipu(0x92, 6), {}, 0},
        {"host's NACK", kaipu(0x92, 21), {}, 0},
        {"unknown command", kaipu(0x92, 7), NACK, 1},
        {"start with a body", kaipu(0x92, 3, "1"), NACK, 1},
        {"configure one character short", kaipu(0x92, 2, configure_body(WORKED).substr(1)), NACK, 1},
        {"configure with a letter", kaipu(0x92, 2, bad_digit), NACK, 1},
        {"configure with no active-phase code", kaipu(0x92, 2, no_active), NACK, 1},
        {"configure in mode 2", kaipu(0x92, 2, configure_body(mode_2)), NACK, 1},
        {"configure above 480 V", kaipu(0x92, 2, configure_body(too_much)), NACK, 1},
        {"configure at 10 Hz", kaipu(0x92, 2, configure_body(low_frequency)), NACK, 1},
        {"set-up address", kaipu(0xFF, 0x29), hex("01 FF 15 15 17"), 1},
    };
    for (const auto &c : cases)
    {
        kaipu_on_line_t k(FAST, EXACT);
        ASSERT_TRUE(k.ok) << c.what;
        bench_values_t before = k.bench.get();
        EXPECT_EQ(k.ask(c.request, c.reply.empty() ? 700 : 2000), c.reply) << c.what;
        // Start: a configure that was taken shows on the bench, one that was
        // not leaves the defaults (230 V, 50 A).
        EXPECT_EQ(k.ask(kaipu(0x92, 3)), ACK) << c.what << ": the line still works";
        ASSERT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].output_on == 1; })) << c.what;
        bool taken = c.request[2] == 2 && c.reply == ACK;
        EXPECT_NEAR(k.bench.get().phase[1].voltage, taken ? 229.988 : before.phase[1].voltage, 1e-9) << c.what;
        ASSERT_EQ(k.device->unknown_commands().size(), c.logged) << c.what;
        if (c.logged)
        {
            EXPECT_EQ(k.device->unknown_commands()[0].compare(0, 17, "unknown command: "), 0)
                << k.device->unknown_commands()[0];
        }
    }
}

TEST(benchsim_kaipu_faults, faults_show_on_the_wire)
{
    // corrupt: the checksum is off, the frame still ends with 0x17.
    {
        kaipu_on_line_t k("no-pacing,latency=0,corrupt", EXACT);
        ASSERT_TRUE(k.ok);
        EXPECT_EQ(k.ask(kaipu(0x92, 3)), hex("01 92 06 9A 17"));
        EXPECT_EQ(k.ask(kaipu(0x42, 3)), hex("01 42 30 2B 30 30 30 30 30 4C 17"));
    }
    // refuse: nothing done, a NACK, logged.
    {
        kaipu_on_line_t k("no-pacing,latency=0,refuse", EXACT);
        ASSERT_TRUE(k.ok);
        EXPECT_EQ(k.ask(kaipu(0x92, 3)), NACK);
        EXPECT_EQ(k.ask(kaipu(0x42, 3)), hex("01 42 15 15 17"));
        ASSERT_EQ(k.device->unknown_commands().size(), 2u);
        EXPECT_EQ(k.device->unknown_commands()[0], "refused: '01 92 03 96 17'");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(k.bench.get().phase[0].output_on, 0);
    }
    // garbage: every answer is junk that never opens a frame.
    {
        kaipu_on_line_t k(FAST, "garbage");
        ASSERT_TRUE(k.ok);
        for (const bytes_t &q : {kaipu(0x92, 3), kaipu(0x92, 5), kaipu(0x42, 3), kaipu(0x92, 7)})
        {
            k.client.send(q);
            bytes_t r = k.client.collect(2000, 200);
            ASSERT_FALSE(r.empty());
            for (uint8_t b : r)
                EXPECT_NE(b, 0x01);
        }
    }
    // bare-ack: the reading request gets a plain acknowledgement.
    {
        kaipu_on_line_t k(FAST, "bare-ack");
        ASSERT_TRUE(k.ok);
        EXPECT_EQ(k.ask(kaipu(0x92, 5)), ACK);
    }
    // short-reading: an acknowledgement whose body does not scan.
    {
        kaipu_on_line_t k(FAST, "short-reading");
        ASSERT_TRUE(k.ok);
        bytes_t f = k.ask(kaipu(0x92, 5));
        ASSERT_GT(f.size(), 6u);
        EXPECT_EQ(bytes_t(f.begin(), f.begin() + 3), hex("01 92 06"));
        EXPECT_TRUE(sim_kaipu_frame_ok(f.data(), f.size()));
        reading_t r;
        EXPECT_FALSE(decode_reading(f, &r));
        double x[20];
        std::string body(f.begin() + 3, f.end());
        EXPECT_LT(sscanf(body.c_str(), "%5lf%5lf%5lf%7lf%7lf%7lf%5lf%5lf%5lf%5lf%5lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf",
                         &x[0], &x[1], &x[2], &x[3], &x[4], &x[5], &x[6], &x[7], &x[8], &x[9], &x[10], &x[11], &x[12],
                         &x[13], &x[14], &x[15], &x[16], &x[17], &x[18], &x[19]),
                  20);
    }
    // busy=MS: acknowledged at once, in force only after the busy time.
    {
        kaipu_on_line_t k(FAST, "busy=1500");
        ASSERT_TRUE(k.ok);
        EXPECT_EQ(k.ask(kaipu(0x92, 3)), ACK);
        EXPECT_EQ(k.bench.get().phase[0].output_on, 0);
        EXPECT_TRUE(k.wait_for([](const bench_values_t &b) { return b.phase[0].output_on == 1; }));
    }
    // split: the answer comes in pieces and still makes one frame.
    {
        kaipu_on_line_t k("no-pacing,latency=0,split=100", EXACT);
        ASSERT_TRUE(k.ok);
        int bursts = 0;
        k.client.send(kaipu(0x92, 5));
        bytes_t f = k.client.collect(2000, 300, &bursts);
        EXPECT_EQ(bursts, 3);
        reading_t r;
        EXPECT_TRUE(decode_reading(f, &r));
    }
}

} // namespace
