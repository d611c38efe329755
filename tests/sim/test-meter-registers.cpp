// The virtual meter's energy registers: they take in what the meter
// measures (its hidden errors, factors in use, non-linearity, limp mode)
// without its noise, carrying what is short of a count; an element below
// the starting threshold registers nothing; the creep and no-start faults;
// the truth report's register error from the same model.
#include <cmath>
#include <gtest/gtest.h>
#include <string>

#include "sim/sim-meter.h"
#include "sim/truth-report.h"
#include "test-benchsim-support.h"

namespace {

enum { IMPORTED = 0, EXPORTED = 1, Q1 = 2, VA_IMPORTED = 6 };

// The eight counters a consumption command (101 to 103 a phase, 104 the
// aggregate) replies at `now`.
std::vector<uint64_t> read_counters(sim_meter_t &m, int command, double now)
{
    const uint8_t request[] = {(uint8_t) command, 0};
    uint8_t reply[METER_FRAME_BUFFER];
    std::vector<uint64_t> out;
    EXPECT_EQ(m.handle(request, 2, reply, now), 66) << command;
    for (int k = 0; k < SIM_METER_COUNTERS; k++)
        out.push_back(le64(reply + 2 + 8 * k));
    return out;
}

// Ticks from 0 s to `seconds` every `step` seconds.
void run_for(sim_meter_t &m, double seconds, double step)
{
    for (double t = 0.0; t <= seconds + 1e-9; t += step)
        m.tick(t);
}

// The powers integrated are the meter's own, without its noise: each row
// gives the errors and the bench, and what the meter measures in W (and
// VA); over 360 s the counts of 0.1 Wh are those watts. The ticks are 5 s
// apart, so that a register that took in the noisy readings (10 % noise)
// or dropped what is short of a count at each tick would be many counts
// off.
TEST(benchsim_meter_registers, registers_take_in_the_measured_power_without_noise)
{
    const double deg = M_PI / 180.0;
    struct
    {
        const char *name, *profile;
        double v_gain, i_gain, p_gain, phase_deg, v_limp_gain, i_limp_gain;
        int p_factor;           // in use (0: the factory's)
        double nonlinearity, current, angle;
        int neutral_open;
        double active, reactive, apparent;   // measured, per phase; active < 0 exported
    } rows[] = {
        {"power gain error, voltage and current errors apart", "single", 0.002, -0.003, 0.01, 0, 0, 0, 0, 0, 10, 0,
         0, 2300 * 1.01, 0, 2300 * 1.002 * 0.997},
        {"power factor in use", "single", 0, 0, -0.005, 0, 0, 0, 27440, 0, 10, 0, 0, 2300 * 0.995 * 0.98, 0, 2300},
        {"non-linearity at 1 A", "single", 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 230 * 0.98, 0, 230 * 0.98},
        {"phase error at PF 0.5", "single", 0, 0, 0, 0.5, 0, 0, 0, 0, 10, 60, 0, 2300 * cos(60.5 * deg),
         2300 * sin(60.5 * deg), 2300},
        {"exported", "single", 0, 0, 0.01, 0, 0, 0, 0, 0, 10, 180, 0, -2300 * 1.01, 0, 2300},
        {"limp mode", "limp", 0, 0, 0.05, 0, 0.01, -0.02, 0, 0, 10, 0, 1, 2300 * 1.01 * 0.98, 0, 2300 * 1.01 * 0.98},
        {"three phases", "three", 0, 0, 0.01, 0, 0, 0, 0, 0, 10, 0, 0, 2300 * 1.01, 0, 2300},
    };
    for (const auto &r : rows)
    {
        SCOPED_TRACE(r.name);
        sim_hidden_errors_t e = {};
        for (sim_hidden_channel_t &h : e.channel)
        {
            h.v_gain = r.v_gain;
            h.i_gain = r.i_gain;
            h.p_gain = r.p_gain;
            h.phase_error = r.phase_deg * deg;
            h.v_limp_gain = r.v_limp_gain;
            h.i_limp_gain = r.i_limp_gain;
        }
        bench_state_t bench;
        bench.modify([&r](bench_values_t &b) {
            for (bench_phase_t &p : b.phase)
            {
                p.current = r.current;
                p.current_angle = r.angle;
            }
            b.neutral_open = r.neutral_open;
        });
        const sim_meter_profile_t *profile = sim_meter_find_profile(r.profile);
        sim_meter_t meter(1, profile, e, &bench, SIM_METER_NOISE_MAX, 1);
        meter.set_nonlinearity(r.nonlinearity);
        if (r.p_factor)
        {
            sim_cal_memory_t m = sim_meter_t::factory_memory();
            for (sim_cal_channel_t &k : m.channel)
                k.P_scale_factor = (uint16_t) r.p_factor;
            meter.set_in_use(m);
        }
        run_for(meter, 360.0, 5.0);
        std::vector<uint64_t> phase = read_counters(meter, 101, 360.0);
        std::vector<uint64_t> total = read_counters(meter, 104, 360.0);
        int active = r.active >= 0 ? IMPORTED : EXPORTED;
        EXPECT_NEAR((double) phase[active], fabs(r.active), 1.0);
        EXPECT_EQ(phase[1 - active], 0u);
        EXPECT_NEAR((double) phase[Q1], r.reactive, 1.0);
        EXPECT_NEAR((double) phase[r.active >= 0 ? VA_IMPORTED : VA_IMPORTED + 1], r.apparent, 1.0);
        EXPECT_NEAR((double) total[active], profile->phases * fabs(r.active), 1.0);
        if (profile->phases > 1)
        {
            EXPECT_EQ(read_counters(meter, 103, 360.0), phase);
        }
    }
}

// The consumption command sets the aggregate's imported active energy and
// splits it over the phases (the rest of the division to phase 1); the
// registers count on from there, and a small current's remainder is not
// lost between counts.
TEST(benchsim_meter_registers, counting_goes_on_from_a_set_consumption)
{
    bench_state_t bench;
    ASSERT_EQ(bench.apply("current = 10", nullptr), 0);
    sim_meter_t meter(1, sim_meter_find_profile("three"), {}, &bench, 0.0, 1);
    meter.tick(0.0);
    const uint8_t set[] = {87, 0, 0xE9, 0x03, 0, 0, 0, 0, 0, 0};   // 1001 counts
    uint8_t reply[METER_FRAME_BUFFER];
    ASSERT_EQ(meter.handle(set, (int) sizeof(set), reply, 0.0), 2);
    EXPECT_EQ(reply[1], SIM_STATUS_OK);
    EXPECT_EQ(read_counters(meter, 101, 0.0)[IMPORTED], 335u);
    EXPECT_EQ(read_counters(meter, 102, 0.0)[IMPORTED], 333u);
    EXPECT_EQ(read_counters(meter, 104, 0.0)[IMPORTED], 1001u);
    // 2300 W a phase for 40 s is 255.6 counts a phase, ticked every 0.05 s
    // as a served line does.
    for (int k = 1; k <= 800; k++)
        meter.tick(k * 0.05);
    EXPECT_EQ(read_counters(meter, 102, 40.0)[IMPORTED], 333u + 255u);
    EXPECT_EQ(read_counters(meter, 104, 40.0)[IMPORTED], 1001u + 766u);
}

// Each row: the register faults, the bench (one voltage and current on
// every phase, or the outputs off), and the imported active and apparent
// counts phase 1 makes in an hour (20 W of creep: 200 counts). Below the
// starting threshold (5 mA; 0.2 A with no-start) nothing counts unless the
// meter creeps, and a creeping meter counts only active energy, only with
// voltage on. The readings are the same with the faults as without.
TEST(benchsim_meter_registers, starting_threshold_creep_and_no_start)
{
    struct
    {
        int faults;
        const char *profile;
        double voltage, current;
        int on;
        double active, apparent;   // counts of phase 1 in an hour
    } rows[] = {
        {0, "single", 230, 0, 1, 0, 0},
        {0, "single", 230, 0.0045, 1, 0, 0},
        {0, "single", 230, 0.0055, 1, 12.65, 12.65},
        {0, "single", 230, 0.04, 1, 92, 92},          // class 1's starting current
        {SIM_REGISTER_NO_START, "single", 230, 0.04, 1, 0, 0},
        {SIM_REGISTER_NO_START, "single", 230, 0.1, 1, 0, 0},
        {SIM_REGISTER_NO_START, "single", 230, 0.3, 1, 690, 690},
        {SIM_REGISTER_CREEP, "single", 264.5, 0, 1, 200, 0},     // 115 % of the nominal voltage, no load
        {SIM_REGISTER_CREEP, "single", 264.5, 0.004, 1, 200, 0},
        {SIM_REGISTER_CREEP, "single", 264.5, 0.04, 1, 105.8, 105.8},
        {SIM_REGISTER_CREEP, "single", 0, 0, 1, 0, 0},
        {SIM_REGISTER_CREEP, "single", 100, 0, 1, 0, 0},         // under half the nominal voltage
        {SIM_REGISTER_CREEP, "single", 230, 0, 0, 0, 0},         // outputs off
        {SIM_REGISTER_CREEP, "three", 264.5, 0, 1, 200, 0},
        {SIM_REGISTER_CREEP | SIM_REGISTER_NO_START, "single", 230, 0.1, 1, 200, 0},
    };
    for (const auto &r : rows)
    {
        SCOPED_TRACE(std::string(r.profile) + " faults " + std::to_string(r.faults) + " at "
                     + std::to_string(r.voltage) + " V, " + std::to_string(r.current) + " A, on "
                     + std::to_string(r.on));
        bench_state_t bench;
        bench.modify([&r](bench_values_t &b) {
            for (bench_phase_t &p : b.phase)
            {
                p.voltage = r.voltage;
                p.current = r.current;
                p.output_on = r.on;
            }
        });
        const sim_meter_profile_t *profile = sim_meter_find_profile(r.profile);
        sim_meter_t meter(1, profile, {}, &bench, 0.0, 1);
        meter.set_register_faults(r.faults);
        run_for(meter, 3600.0, 5.0);
        std::vector<uint64_t> phase = read_counters(meter, 101, 3600.0);
        std::vector<uint64_t> total = read_counters(meter, 104, 3600.0);
        if (r.active == 0.0)
        {
            EXPECT_EQ(phase, std::vector<uint64_t>(SIM_METER_COUNTERS, 0));
            EXPECT_EQ(total, std::vector<uint64_t>(SIM_METER_COUNTERS, 0));
        }
        EXPECT_NEAR((double) phase[IMPORTED], r.active, 1.0);
        EXPECT_NEAR((double) phase[VA_IMPORTED], r.apparent, 1.0);
        EXPECT_NEAR((double) total[IMPORTED], profile->phases * r.active, 1.0);
        sim_meter_t plain(1, profile, {}, &bench, 0.0, 1);
        sim_channel_reading_t a = meter.measure(0, bench.get(), false), b = plain.measure(0, bench.get(), false);
        EXPECT_EQ(a.current, b.current);
        EXPECT_EQ(a.active_power, b.active_power);
    }
}

// The truth report's register error at a current is what the registers
// count there in an hour at the nominal voltage and PF 1, against the true
// energy: for a meter with errors and a non-linearity (the power error at
// PF 1 above the threshold, -100 below it), a no-start meter and a
// creeping one. With no current at all nothing is due: 0 for a meter that
// stands still, infinite for one that creeps. The column keeps its place
// after the address; only the meter's ratings and its totals follow it.
TEST(benchsim_meter_registers, truth_register_error_is_what_the_registers_count)
{
    const std::string header = sim_truth_header;
    const std::string tail = ",address,register_error_pct,nominal_voltage,basis_current,maximum_current,"
                             "total_error_pf1_pct,total_error_pf05_pct,total_error_pf08c_pct";
    EXPECT_EQ(header.substr(header.size() - tail.size()), tail);
    sim_hidden_errors_t e = sim_meter_draw_errors(4, 1, {3.0, 0.5, 300.0});
    struct
    {
        int faults;
        double nonlinearity;
    } meters[] = {{0, 1.5}, {SIM_REGISTER_NO_START, 0}, {SIM_REGISTER_CREEP, 0}};
    for (const auto &m : meters)
        for (double amps : {0.004, 0.04, 0.1, 0.3, 5.0})
        {
            SCOPED_TRACE("faults " + std::to_string(m.faults) + " at " + std::to_string(amps) + " A");
            bench_state_t bench;
            ASSERT_EQ(bench.apply("current = " + std::to_string(amps), nullptr), 0);
            sim_meter_t meter(1, sim_meter_find_profile("single"), e, &bench, 0.0, 1);
            meter.set_nonlinearity(m.nonlinearity);
            meter.set_register_faults(m.faults);
            sim_channel_truth_t t = meter.truth(0, amps);
            run_for(meter, 3600.0, 5.0);
            double counted = (double) read_counters(meter, 101, 3600.0)[IMPORTED];
            EXPECT_NEAR(counted, (1.0 + t.register_error / 100.0) * 230.0 * amps * 10.0, 1.0);
            bool below = amps < (m.faults & SIM_REGISTER_NO_START ? 0.2 : 0.005);
            if (!below)
                EXPECT_NEAR(t.register_error, t.power_error_pf1, 1e-9);
            else if (m.faults & SIM_REGISTER_CREEP)
                EXPECT_NEAR(t.register_error, (20.0 / (230.0 * amps) - 1.0) * 100.0, 1e-9);
            else
                EXPECT_EQ(t.register_error, -100.0);
        }
    bench_state_t bench;
    sim_meter_t plain(1, sim_meter_find_profile("single"), e, &bench, 0.0, 1);
    sim_meter_t creeping(2, sim_meter_find_profile("single"), e, &bench, 0.0, 1);
    creeping.set_register_faults(SIM_REGISTER_CREEP);
    EXPECT_EQ(plain.truth(0, 0.0).register_error, 0.0);
    EXPECT_EQ(creeping.truth(0, 0.0).register_error, INFINITY);
}

} // namespace
