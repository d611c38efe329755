// The virtual meter's measuring model: readings follow the factors in use,
// a calibration done with the host's arithmetic removes the hidden errors,
// ideal factors give errors below 0.01 %, energy integrates active power
// (the registers in detail: test-meter-registers.cpp).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

#include "sim/sim-pts.h"
#include "sim/truth-report.h"
#include "test-benchsim-support.h"

namespace {

const double STEP = 2 * M_PI * 50 / 8388608.0; // radians per phase-correction step at 50 Hz

typedef struct
{
    double v, i, p, q;
} wire_reading_t;

wire_reading_t read_channel(test_client_t &c, int channel)
{
    bytes_t r = ask_data(c, {(uint8_t) (97 + channel), 0});
    EXPECT_EQ(r.size(), 34u);
    if (r.size() != 34u)
        return {0, 0, 0, 0};
    return {les32(&r[2]) / 1e3, les32(&r[6]) / 1e6, les32(&r[10]) / 1e3, les32(&r[14]) / 1e3};
}

// The channel record as the meter returns it (28 bytes).
bytes_t read_record(test_client_t &c, int channel)
{
    bytes_t r = ask_data(c, {(uint8_t) (214 + channel), 0});
    EXPECT_EQ(r.size(), 30u);
    return r.size() == 30u ? bytes_t(r.begin() + 2, r.end()) : bytes_t(28, 0);
}

void write_record(test_client_t &c, int channel, const bytes_t &record)
{
    bytes_t data(2 + record.size(), 0);
    data[0] = (uint8_t) (209 + channel);
    std::copy(record.begin(), record.end(), data.begin() + 2);
    EXPECT_EQ(ask_data(c, data), bytes_t({(uint8_t) (209 + channel), 0x80}));
}

void put16(bytes_t &rec, int offset, int v)
{
    rec[(size_t) offset] = (uint8_t) v;
    rec[(size_t) offset + 1] = (uint8_t) (v >> 8);
}

// Offsets of the factors inside the 28-byte record.
enum { REC_PHASE = 16, REC_V = 18, REC_I = 22, REC_P = 26 };

TEST(benchsim_meter_model, factor_times_r_moves_the_reading_by_r_and_the_truth_agrees)
{
    meter_on_line_t m("single", "no-pacing,latency=0", 7);
    ASSERT_TRUE(m.ok);
    wire_reading_t before = read_channel(m.client, 0);
    bytes_t rec = read_record(m.client, 0);
    const double rv = 1.05, ri = 0.9, rp = 1.1;
    put16(rec, REC_V, (int) (le16(&rec[REC_V]) * rv));
    put16(rec, REC_I, (int) (le16(&rec[REC_I]) * ri));
    put16(rec, REC_P, (int) (le16(&rec[REC_P]) * rp));
    write_record(m.client, 0, rec);
    EXPECT_EQ(ask_data(m.client, {90, 0}), bytes_t({90, 0x80}));
    wire_reading_t after = read_channel(m.client, 0);
    EXPECT_NEAR(after.v / before.v, rv, 1e-6);
    EXPECT_NEAR(after.i / before.i, ri, 1e-6);
    EXPECT_NEAR(after.p / before.p, rp, 1e-6);

    // The truth report says what the readings show against the true values.
    sim_channel_truth_t t = m.meter->truth(0);
    // (to the resolution of the wire fields: 1 mV, 1 uA, 1 mW)
    EXPECT_NEAR(t.voltage_error, (after.v / 230.0 - 1) * 100, 1e-3);
    EXPECT_NEAR(t.current_error, (after.i / 50.0 - 1) * 100, 1e-3);
    EXPECT_NEAR(t.power_error_pf1, (after.p / 11500.0 - 1) * 100, 1e-3);
    ASSERT_EQ(m.bench.apply("angle = 60", nullptr), 0);
    wire_reading_t lag = read_channel(m.client, 0);
    EXPECT_NEAR(t.power_error_pf05, (lag.p / 5750.0 - 1) * 100, 1e-3);
}

// Calibrate every channel the way the host does: new factor = old x
// reference / reading, the phase error from a unity and a 60-degree reading,
// the power factor corrected for that phase error.
TEST(benchsim_meter_model, host_calibration_drives_the_true_errors_to_zero)
{
    for (const char *profile : {"single", "three", "dynamic"})
    {
        meter_on_line_t m(profile, "no-pacing,latency=0", 3);
        ASSERT_TRUE(m.ok);
        std::vector<int> channels;
        for (int c = 0; c < 4; c++)
            if (m.meter->has_channel(c))
                channels.push_back(c);
        for (int c : channels)
        {
            ASSERT_EQ(m.bench.apply("angle = 0", nullptr), 0);
            wire_reading_t unity = read_channel(m.client, c);
            ASSERT_EQ(m.bench.apply("angle = 60", nullptr), 0);
            wire_reading_t lag = read_channel(m.client, c);
            double r1 = 11500.0, r60 = 5750.0, q60 = 11500.0 * sin(M_PI / 3);
            double phi = atan2(q60, r60);
            double delta = atan2(1 - (lag.p / r60) / (unity.p / r1), tan(phi));
            bytes_t rec = read_record(m.client, c);
            put16(rec, REC_PHASE, les16(&rec[REC_PHASE]) + (int) std::lround(-delta / STEP));
            if (c < 3)
                put16(rec, REC_V, (int) std::lround(le16(&rec[REC_V]) * 230.0 / unity.v));
            put16(rec, REC_I, (int) std::lround(le16(&rec[REC_I]) * 50.0 / unity.i));
            put16(rec, REC_P, (int) std::lround(le16(&rec[REC_P]) * r1 / (unity.p / cos(-delta))));
            write_record(m.client, c, rec);
        }
        EXPECT_EQ(ask_data(m.client, {90, 0}), bytes_t({90, 0x80}));
        for (int c : channels)
        {
            sim_channel_truth_t t = m.meter->truth(c);
            SCOPED_TRACE(std::string(profile) + " channel " + std::to_string(c));
            EXPECT_LT(fabs(t.voltage_error), 0.01);
            EXPECT_LT(fabs(t.current_error), 0.01);
            EXPECT_LT(fabs(t.power_error_pf1), 0.01);
            EXPECT_LT(fabs(t.power_error_pf05), 0.01);
            wire_reading_t lag = read_channel(m.client, c);
            EXPECT_NEAR(lag.p, 5750.0, 0.575);
        }
    }
}

TEST(benchsim_meter_model, ideal_factors_give_errors_below_a_hundredth_of_a_percent)
{
    bench_state_t bench;
    for (const sim_meter_profile_t *p = sim_meter_profiles; p->name; p++)
    {
        for (unsigned seed : {1u, 2u, 99u})
        {
            sim_meter_t meter(1, p, sim_meter_draw_errors(seed, 1, {5.0, 1.0, 300.0}), &bench, 0.0, seed);
            sim_cal_memory_t mem = sim_meter_t::factory_memory();
            for (int c = 0; c < SIM_METER_CHANNELS; c++)
            {
                sim_ideal_factors_t f = meter.ideal(c);
                sim_cal_channel_t &k = mem.channel[c];
                k.V_rms_scale_factor = (uint16_t) std::lround(f.V_rms);
                k.V_rms_limp_scale_factor = (uint16_t) std::lround(f.V_rms_limp);
                k.I_rms_scale_factor = (uint16_t) std::lround(f.I_rms);
                k.I_rms_limp_scale_factor = (uint16_t) std::lround(f.I_rms_limp);
                k.P_scale_factor = (uint16_t) std::lround(f.P);
                k.phase_correction = (int16_t) f.phase_correction;
            }
            meter.set_in_use(mem);
            for (int c = 0; c < SIM_METER_CHANNELS; c++)
            {
                if (!meter.has_channel(c))
                    continue;
                sim_channel_truth_t t = meter.truth(c);
                SCOPED_TRACE(std::string(p->name) + " seed " + std::to_string(seed) + " channel " + std::to_string(c));
                for (double e : {t.voltage_error, t.current_error, t.power_error_pf1, t.power_error_pf05,
                                 t.v_limp_error, t.i_limp_error})
                    EXPECT_LT(fabs(e), 0.01);
            }
        }
    }
}

TEST(benchsim_meter_model, factory_meter_shows_its_hidden_errors_and_limp_mode_uses_limp_factors)
{
    bench_state_t bench;
    sim_hidden_errors_t e = {};
    for (int c = 0; c < SIM_METER_CHANNELS; c++)
    {
        e.channel[c].v_gain = 0.01;
        e.channel[c].v_limp_gain = -0.02;
        e.channel[c].i_gain = 0.03;
        e.channel[c].i_limp_gain = 0.04;
        e.channel[c].p_gain = -0.01;
        e.channel[c].phase_error = 0.001;
    }
    sim_meter_t meter(1, sim_meter_find_profile("limp"), e, &bench, 0.0, 1);
    sim_channel_truth_t t = meter.truth(0);
    EXPECT_NEAR(t.voltage_error, 1.0, 1e-9);
    EXPECT_NEAR(t.current_error, 3.0, 1e-9);
    EXPECT_NEAR(t.power_error_pf1, (0.99 * cos(0.001) - 1) * 100, 1e-9);
    EXPECT_NEAR(t.power_error_pf05, (0.99 * cos(M_PI / 3 + 0.001) / 0.5 - 1) * 100, 1e-9);

    bench_values_t b = bench.get();
    sim_channel_reading_t normal = meter.measure(0, b, false);
    EXPECT_EQ(normal.limp, 0);
    EXPECT_NEAR(normal.voltage, 230 * 1.01, 1e-9);
    b.neutral_open = 1;
    sim_channel_reading_t limp = meter.measure(0, b, false);
    EXPECT_EQ(limp.limp, 1);
    EXPECT_NEAR(limp.voltage, 230 * 0.98, 1e-9);
    EXPECT_NEAR(limp.current, 50 * 1.04, 1e-9);
    // A meter without limp mode ignores the open neutral.
    sim_meter_t plain(2, sim_meter_find_profile("single"), e, &bench, 0.0, 1);
    EXPECT_EQ(plain.measure(0, b, false).limp, 0);
}

// A limp-mode meter loses its neutral when its voltage falls below half its
// nominal voltage while current keeps flowing, held for the detection time;
// a voltage gone with no current is an outage. Back at 80 % of nominal it
// runs normally at once; in between it stays as it is. Each row: what the
// bench puts out from the row's time on, then whether the meter is in limp
// mode at that time.
TEST(benchsim_meter_model, a_limp_mode_meter_loses_its_neutral_under_a_low_voltage_with_current)
{
    struct
    {
        double t, voltage, current;
        int limp;
    } rows[] = {
        {0.0, 230, 5, 0},
        {1.0, 100, 5, 0},
        {1.0 + SIM_LIMP_DETECT_S - 0.1, 100, 5, 0},
        {1.0 + SIM_LIMP_DETECT_S, 100, 5, 1},
        {10.0, 150, 5, 1},     // between the thresholds: still limp
        {11.0, 184, 5, 0},     // 80 % of 230: normal at once
        {12.0, 100, 0, 0},     // an outage, not a lost neutral
        {20.0, 100, 0, 0},
        {21.0, 0, 5, 0},
        {21.0 + SIM_LIMP_DETECT_S, 0, 5, 1},
    };
    for (const char *profile : {"limp", "single"})
    {
        bench_state_t bench;
        sim_meter_t meter(1, sim_meter_find_profile(profile), {}, &bench, 0.0, 1);
        for (const auto &r : rows)
        {
            bench.modify([&r](bench_values_t &b) {
                b.phase[0].voltage = r.voltage;
                b.phase[0].current = r.current;
            });
            meter.tick(r.t);
            int expected = std::string(profile) == "limp" ? r.limp : 0;
            EXPECT_EQ(meter.measure(0, bench.get(), false).limp, expected) << profile << " at " << r.t << " s";
        }
    }
}

TEST(benchsim_meter_model, noise_stays_inside_the_settling_bands)
{
    bench_state_t bench;
    sim_meter_t meter(1, sim_meter_find_profile("single"), {}, &bench, 0.0001, 5);
    bench_values_t b = bench.get();
    double prev = meter.measure(0, b, true).active_power;
    bool varied = false;
    for (int i = 0; i < 200; i++)
    {
        double p = meter.measure(0, b, true).active_power;
        EXPECT_NEAR(p / prev, 1.0, 0.001);
        varied = varied || p != prev;
        prev = p;
    }
    EXPECT_TRUE(varied);
}

TEST(benchsim_meter_model, energy_counters_integrate_real_power_in_tenths_of_a_watt_hour)
{
    bench_state_t bench;
    ASSERT_EQ(bench.apply("current = 10", nullptr), 0);   // 2300 W per phase
    ASSERT_EQ(bench.apply("angle.2 = 180", nullptr), 0);  // phase 2 exports
    sim_meter_t meter(1, sim_meter_find_profile("three"), {}, &bench, 0.0, 1);
    meter.tick(1000.0);
    meter.tick(1000.0 + 36.0); // 2300 W x 36 s = 82800 Ws = 230 counts
    uint8_t reply[80];
    const uint8_t agg[] = {104, 0};
    ASSERT_EQ(meter.handle(agg, 2, reply, 1036.0), 66);
    EXPECT_EQ(le64(reply + 2), 460u);  // imported: phases 1 and 3
    EXPECT_EQ(le64(reply + 10), 230u); // exported: phase 2
    EXPECT_EQ(le64(reply + 50), 460u); // imported VA
    const uint8_t p2[] = {102, 0};
    ASSERT_EQ(meter.handle(p2, 2, reply, 1036.0), 66);
    EXPECT_EQ(le64(reply + 2), 0u);
    EXPECT_EQ(le64(reply + 10), 230u);
}

TEST(benchsim_meter_model, truth_report_has_a_line_per_meter_channel_and_current)
{
    bench_state_t bench;
    sim_meter_t a(1, sim_meter_find_profile("single"), {}, &bench, 0.0, 1);
    // The three-phase meter's elements read 1 % high, 0.4 % low and right:
    // its total at balanced load, on each of its rows, is 0.2 % high.
    sim_hidden_errors_t e = {};
    e.channel[0].p_gain = 0.01;
    e.channel[1].p_gain = -0.004;
    sim_meter_t b(2, sim_meter_find_profile("three"), e, &bench, 0.0, 1);
    std::string text = sim_truth_report({{&a, "meter-1"}, {&b, "meter-2"}}, {5.0, 50.0});
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 1u + (2 + 3) * 2);
    EXPECT_EQ(lines[0].substr(0, 40), "meter,device,profile,channel,current_a,v");
    EXPECT_EQ(lines[1].substr(0, 48), "1,meter-1,single,1,5,0.000000,0.000000,0.000000,");
    EXPECT_EQ(lines[3].substr(0, 19), "1,meter-1,single,N,");
    EXPECT_EQ(lines[9].substr(0, 20), "2,meter-2,three,3,5,");
    for (size_t i = 0; i < lines.size(); i++)
    {
        const std::string &l = lines[i];
        EXPECT_EQ(std::count(l.begin(), l.end(), ','), 34) << l;
        if (i == 0)
            continue;
        std::string totals = l.substr(l.size() - (i < 5 ? 2 : 26));
        EXPECT_EQ(totals, i < 5 ? ",," : "0.200000,0.200000,0.200000") << l;
    }
}

// The active-power error at PF 0.8 capacitive (the current leading by
// 36.87 degrees) stands right after the one at PF 0.5 lagging. A phase
// error that adds lag lowers the reading at a lagging current and raises
// it at a leading one, by tan(60) and tan(36.87) = 0.75 times the error in
// radians; a gain error shows alike at every power factor.
TEST(benchsim_meter_model, truth_at_pf_08_capacitive_follows_the_phase_error_the_other_way)
{
    EXPECT_NE(std::string(sim_truth_header).find(",power_error_pf05_pct,power_error_pf08c_pct,v_limp_error_pct,"),
              std::string::npos);
    struct
    {
        double phase_deg, p_gain;
    } cases[] = {{0.3, 0.0}, {-0.3, 0.0}, {0.0, 0.01}, {0.3, -0.02}};
    bench_state_t bench;
    for (const auto &c : cases)
    {
        sim_hidden_errors_t e = {};
        e.channel[0].phase_error = c.phase_deg * M_PI / 180.0;
        e.channel[0].p_gain = c.p_gain;
        sim_meter_t meter(1, sim_meter_find_profile("single"), e, &bench, 0.0, 1);
        sim_channel_truth_t t = meter.truth(0);
        // cos(phi + x) / cos(phi) = cos x - tan(phi) sin x
        double x = e.channel[0].phase_error, g = 1.0 + c.p_gain;
        SCOPED_TRACE(std::to_string(c.phase_deg) + " deg, gain " + std::to_string(c.p_gain));
        EXPECT_NEAR(t.power_error_pf08c, (g * (cos(x) + 0.75 * sin(x)) - 1.0) * 100.0, 1e-9);
        EXPECT_NEAR(t.power_error_pf05, (g * (cos(x) - sqrt(3.0) * sin(x)) - 1.0) * 100.0, 1e-9);
        if (c.p_gain == 0.0)
        {
            EXPECT_GT(t.power_error_pf08c * c.phase_deg, 0.0);
            EXPECT_NEAR(t.power_error_pf08c, 0.75 * x * 100.0, 0.002);   // about 0.39 % for 0.3 degrees
        }
    }
}

} // namespace

namespace {

TEST(benchsim_meter_model, gain_is_flat_with_current_unless_a_nonlinearity_is_set)
{
    bench_state_t bench;
    for (double nl : {0.0, 1.0})
    {
        sim_meter_t meter(1, sim_meter_find_profile("three"), sim_meter_draw_errors(3, 1, {8.0, 0.5, 300.0}), &bench,
                          0.0, 1);
        meter.set_nonlinearity(nl);
        bench_values_t b = bench.get();
        double i_gain[2], p_gain[2];
        const double amps[2] = {0.5, 50.0};
        for (int k = 0; k < 2; k++)
        {
            b.phase[1].current = amps[k];
            sim_channel_reading_t r = meter.measure(1, b, false);
            i_gain[k] = r.current / amps[k];
            p_gain[k] = r.active_power / (230.0 * amps[k]);
            // The truth report agrees with what the meter measures.
            EXPECT_NEAR(meter.truth(1, amps[k]).current_error, (i_gain[k] - 1.0) * 100.0, 1e-9) << nl;
        }
        // Two decades of current around the 10 A basis: flat within 0.02 % by
        // default, about 2 % apart with 1 % per decade.
        double want = nl == 0.0 ? 1.0 : (1.0 + 0.01 * log10(0.05)) / (1.0 + 0.01 * log10(5.0));
        EXPECT_NEAR(i_gain[0] / i_gain[1], want, 0.0002) << nl;
        EXPECT_NEAR(p_gain[0] / p_gain[1], want, 0.0002) << nl;
    }
}

// A three-phase meter with large hidden errors, calibrated with the host's
// arithmetic from the virtual PTS3.3's reference readings taken over its
// line: unity and 60-degree readings at 10 A, the current at 50 A. The
// reference is good enough to bring every error within 0.05 % (0.1 % at
// PF 0.5) at every current.
TEST(benchsim_meter_model, calibration_against_the_virtual_bench_reaches_reference_accuracy)
{
    meter_on_line_t m("three", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    m.line->stop();    // the line serves its meter until stopped
    m.meter.reset();   // replaced below by one with large errors and noise
    m.meter.reset(new sim_meter_t(1, sim_meter_find_profile("three"), sim_meter_draw_errors(7, 1, {8.0, 0.5, 300.0}),
                                  &m.bench, 0.0001, 7));
    m.line.reset(new sim_line_t("meter-1", m.dir + "/meter-1", m.meter.get(), m.line->settings()));
    ASSERT_EQ(m.line->open_line(), 0);
    m.line->start();
    ASSERT_TRUE(m.client.open_path(m.dir + "/meter-1"));

    sim_source_options_t o = sim_source_default_options();
    o.busy_ms = 50;
    sim_pts3_3_t pts(&m.bench, o, 7);
    sim_line_settings_t s = sim_line_default_settings();
    s.pacing = 0;
    s.latency_ms = 0;
    sim_line_t gline("generator", m.dir + "/generator", &pts, s);
    ASSERT_EQ(gline.open_line(), 0);
    gline.start();
    test_client_t g;
    ASSERT_TRUE(g.open_path(m.dir + "/generator"));
    auto ask = [&g](const std::string &text) {
        g.send(bytes_t(text.begin(), text.end()));
        std::string got;
        for (int i = 0; i < 20 && (got.empty() || got.back() != '\n'); i++)
        {
            bytes_t in = g.collect(2000, 0);
            if (in.empty())
                break;
            got.append(in.begin(), in.end());
        }
        return got;
    };
    auto set_point = [&](double amps, double angle) {
        char text[200];
        snprintf(text, sizeof(text), ":SOUR:PLE:VOLT 230.0\n:SOUR:PLE:CURR %.1f\n:SOUR:PLE:PHAS %.1f\n:SOUR:OPER:RUN\n",
                 amps, angle);
        ask(text + std::string("*OPC?\n"));
        for (int i = 0; i < 200 && ask("*OPC?\n") != "0\n"; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    auto reference = [&](const char *query, double v[3]) {
        std::string r = ask(query);
        ASSERT_EQ(sscanf(r.c_str(), "%lf, %lf, %lf", &v[0], &v[1], &v[2]), 3) << query << r;
    };
    auto average = [&](int c) {
        wire_reading_t sum = {0, 0, 0, 0};
        for (int k = 0; k < 10; k++)
        {
            wire_reading_t r = read_channel(m.client, c);
            sum.v += r.v / 10, sum.i += r.i / 10, sum.p += r.p / 10, sum.q += r.q / 10;
        }
        return sum;
    };

    double rv[3], ri[3], rp1[3], rp60[3], rq60[3], ri50[3], scratch[3];
    wire_reading_t unity[3], lag[3], high[3];
    set_point(10.0, 0.0);
    reference(":READ:VOLT:AMPL? ALL\n", rv);
    reference(":READ:CURR:AMPL? ALL\n", ri);
    reference(":READ:POW:ACT? ALL\n", rp1);
    for (int c = 0; c < 3; c++)
        unity[c] = average(c);
    set_point(10.0, 60.0);
    reference(":READ:POW:ACT? ALL\n", rp60);
    reference(":READ:POW:REAC? ALL\n", rq60);
    for (int c = 0; c < 3; c++)
        lag[c] = average(c);
    set_point(50.0, 0.0);
    reference(":READ:CURR:AMPL? ALL\n", ri50);
    reference(":READ:VOLT:AMPL? ALL\n", scratch);
    for (int c = 0; c < 3; c++)
        high[c] = average(c);

    for (int c = 0; c < 3; c++)
    {
        double delta = atan2(1 - (lag[c].p / rp60[c]) / (unity[c].p / rp1[c]), tan(atan2(rq60[c], rp60[c])));
        bytes_t rec = read_record(m.client, c);
        put16(rec, REC_PHASE, les16(&rec[REC_PHASE]) + (int) std::lround(-delta / STEP));
        put16(rec, REC_V, (int) std::lround(le16(&rec[REC_V]) * rv[c] / unity[c].v));
        put16(rec, REC_I, (int) std::lround(le16(&rec[REC_I]) * ri50[c] / high[c].i));
        put16(rec, REC_P, (int) std::lround(le16(&rec[REC_P]) * rp1[c] / (unity[c].p / cos(-delta))));
        write_record(m.client, c, rec);
    }
    EXPECT_EQ(ask_data(m.client, {90, 0}), bytes_t({90, 0x80}));
    for (int c = 0; c < 3; c++)
    {
        for (double amps : {0.5, 5.0, 10.0, 50.0})
        {
            sim_channel_truth_t t = m.meter->truth(c, amps);
            SCOPED_TRACE("channel " + std::to_string(c) + " at " + std::to_string(amps) + " A");
            EXPECT_LT(fabs(t.voltage_error), 0.05);
            EXPECT_LT(fabs(t.current_error), 0.05);
            EXPECT_LT(fabs(t.power_error_pf1), 0.05);
            EXPECT_LT(fabs(t.power_error_pf05), 0.1);
        }
    }
    g.close_fd();
    gline.stop();
}

} // namespace
