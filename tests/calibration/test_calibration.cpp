/* Calibration arithmetic: the adjusting family, the phase error from a pair of
   snapshots, the info-table builder and the phase-correction table builder. */
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "meter/meter-calibration.h"
#include "meter/meter-record.h"
#include "tests/support/scratch-dir.h"

namespace
{
// Checks meter calibration arithmetic on slot SLOT of the global emeter array. The meter is set up
// as single phase at 50 Hz, with every scaling factor at the unity value 10000. The snapshot
// helper writes synthetic unity and 60-degree readings beside matching reference readings, so a
// test picks a gain and phase error and checks what the builders derive. generate_info_table and
// generate_phase_shift_table take the slot, a step (-1 for the final build, a test-current index
// for a rough one) and a channel mask. They write info_data and phase_corr and log to cal-log.txt.
// Log lines carry " 4:" while operator prompts show " 5:".
const int SLOT = 4;

class Calibration : public testing::Test
{
  protected:
    scratch_dir dir;
    emeter_t *m = &emeter[SLOT];

    // The slot is reset, and queued display codes are drained so a test sees only its own. Factors
    // of 10000 on all four channels mean unity gain, and the empty prompt shows only what a test
    // caused.
    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        meter_initialise_working_data(SLOT);
        while (take_display_code() != 0)
        {
        }
        m->num_phases = 1;
        m->nominal_frequency = 50;
        m->phase_correction_supported = 1;
        for (int c = 0; c < 4; c++)
        {
            m->default_scaling[c] = {10000, 10000, 0, 10000, 10000, 10000, 0};
            info_phase_t &p = m->info_data.phase[c];
            p.V_rms_scale_factor = p.I_rms_scale_factor = p.P_scale_factor = 10000;
            p.V_rms_limp_scale_factor = p.I_rms_limp_scale_factor = 10000;
        }
        test_scaling_limits = 1;
        current_status_prompt[0] = '\0';
    }
    void TearDown() override
    {
        fclose(log_file);
        log_file = nullptr;
    }
    // The log stream is flushed first so the file holds every line written so far.
    std::string log()
    {
        fflush(log_file);
        return dir.read("cal-log.txt");
    }

    /* Snapshots at test current i of a meter with gain k, phase error e (rad)
       and the given voltage and current gains, against a true V and I. */
    void snapshot(int c, int i, double k, double e, double v = 230.0, double amps = 5.0,
                  double kv = 1.0, double ki = 1.0)
    {
        const double sixty = M_PI / 3.0;
        readings_t &u = m->readings[c][SNAPSHOT_UNITY][i];
        readings_t &ru = m->ref_readings[c][SNAPSHOT_UNITY][i];
        readings_t &s = m->readings[c][SNAPSHOT_60DEG][i];
        readings_t &rs = m->ref_readings[c][SNAPSHOT_60DEG][i];
        ru = {};
        ru.voltage = v;
        ru.current = amps;
        ru.active_power = v * amps;
        u = {};
        u.voltage = v * kv;
        u.current = amps * ki;
        u.active_power = k * v * amps * cos(e);
        u.voltage_channel_dc_estimate = 100.0 + i + 0.7;
        u.current_channel_dc_estimate = -(200.0 + i + 0.7);
        rs = {};
        rs.voltage = v;
        rs.current = amps;
        rs.active_power = v * amps * cos(sixty);
        rs.reactive_power = v * amps * sin(sixty);
        s = {};
        s.active_power = k * v * amps * cos(sixty + e);
    }
};

TEST_F(Calibration, AdjustingFamilyLimitsAndRounding)
{
    // With limits on, 10000 × 1.05 = 10500 is accepted. 12500 and 7900 fall outside 8000..12000
    // and are rejected, while 12000 and 8000 sit on the bounds and pass. With limits off, 72000
    // and infinity saturate at 65535, 0.1 becomes 1 and 1062.5 rounds to 1063. NaN is always
    // rejected. A rejection returns 0 and leaves the factor unchanged.
    const struct
    {
        uint16_t factor;
        double ratio;
        int limits;
        int result;
        uint16_t stored;
    } cases[] = {
        {10000, 1.05, 1, 1, 10500},  {10000, 1.25, 1, 0, 10000},   {10000, 0.79, 1, 0, 10000},
        {10000, 1.2, 1, 1, 12000},   {10000, 0.8, 1, 1, 8000},     {60000, 1.2, 0, 1, 65535},
        {10000, 0.00001, 0, 1, 1},   {1000, 1.0625, 0, 1, 1063},   {10000, NAN, 0, 0, 10000},
        {10000, NAN, 1, 0, 10000},   {10000, INFINITY, 0, 1, 65535}, {10000, INFINITY, 1, 0, 10000},
    };
    // members and factors are in the same order, so each index pairs a function with the field it
    // writes.
    int (*members[])(int, int, int, double) = {
        adjust_V_rms_scaling_factor, adjust_V_rms_limp_mode_scaling_factor,
        adjust_I_rms_scaling_factor, adjust_I_rms_limp_mode_scaling_factor,
        adjust_active_power_scaling_factor};
    uint16_t info_phase_t::*factors[] = {
        &info_phase_t::V_rms_scale_factor, &info_phase_t::V_rms_limp_scale_factor,
        &info_phase_t::I_rms_scale_factor, &info_phase_t::I_rms_limp_scale_factor,
        &info_phase_t::P_scale_factor};
    for (int member = 0; member < 5; member++)
    {
        for (const auto &c : cases)
        {
            SCOPED_TRACE(testing::Message() << "member " << member << " ratio " << c.ratio
                                            << " limits " << c.limits);
            m->info_data.phase[1].*factors[member] = c.factor;
            EXPECT_EQ(members[member](SLOT, 1, c.limits, c.ratio), c.result);
            EXPECT_EQ(m->info_data.phase[1].*factors[member], c.stored);
        }
    }
}

TEST_F(Calibration, OutOfLimitsPromptsTheOperator)
{
    // Phase 2 is named "Phase 3" and shows 12500 between its bounds. The prompt numbers the meter
    // as slot + 1, and a status display code is queued.
    EXPECT_EQ(adjust_I_rms_scaling_factor(SLOT, 2, 1, 1.25), 0);
    EXPECT_STREQ(current_status_prompt,
                 " 5: Phase 3 RMS current scaling out of limits - 8000.0 < 12500.0 < 12000.0");
    EXPECT_EQ(take_display_code(), DISPLAY_STATUS);
    // The phase 0 message names no phase, and 0.5 × 10000 gives 5000.
    EXPECT_EQ(adjust_V_rms_scaling_factor(SLOT, 0, 1, 0.5), 0);
    EXPECT_STREQ(current_status_prompt,
                 " 5: RMS voltage scaling out of limits - 8000.0 < 5000.0 < 12000.0");
    // Both rejections are also logged, numbered by slot rather than slot + 1.
    EXPECT_EQ(log(), " 4: Phase 3 RMS current scaling out of limits - 8000.0 < 12500.0 < 12000.0\n"
                     " 4: RMS voltage scaling out of limits - 8000.0 < 5000.0 < 12000.0\n");
}

TEST_F(Calibration, StaticPhaseCorrectionByTimingError)
{
    // At 8388608 steps per second, the rate implied by PhaseTable's step_degrees, 10 µs is 83.9
    // steps and rounds to 84. -1 µs gives -8, and 0.05 µs gives 0.
    const struct
    {
        double microseconds;
        int16_t result;
    } cases[] = {{10.0, 84}, {-10.0, -84}, {0.05, 0}, {-1.0, -8}};
    for (const auto &c : cases)
    {
        m->info_data.phase[0].phase_correction = 0;
        EXPECT_EQ(adjust_phase_correction_factor(SLOT, 0, 0, c.microseconds), 1);
        EXPECT_EQ(m->info_data.phase[0].phase_correction, c.result) << c.microseconds;
    }
    // With dynamic phase correction supported, the call still returns 1 but leaves the static
    // correction at 7.
    m->dynamic_phase_correction_supported = 1;
    m->info_data.phase[0].phase_correction = 7;
    EXPECT_EQ(adjust_phase_correction_factor(SLOT, 0, 0, 10.0), 1);
    EXPECT_EQ(m->info_data.phase[0].phase_correction, 7);
}

/* A meter with a known gain and phase error: the builder recovers the error,
   and the new factor and phase correction make the meter read true. */
TEST_F(Calibration, PhaseErrorRecoveredAndMeterReadsTrueAfterwards)
{
    const double k = 1.03, e = 0.004; /* 3 % high, current lagging by 4 mrad */
    m->num_unity_test_currents = m->num_60deg_test_currents = 2;
    snapshot(0, 0, k, e, 230.0, 5.0);
    snapshot(0, 1, k, e, 230.0, 10.0);
    ASSERT_EQ(generate_info_table(SLOT, -1, 1), 1);

    const info_phase_t &p = m->info_data.phase[0];
    // Steps per radian at 50 Hz. The expected correction is -e times this, within one step because
    // the stored value is whole.
    double steps_per_rad = phase_correction_steps_per_second / (2.0 * M_PI * 50.0);
    EXPECT_NEAR(p.phase_correction, -e * steps_per_rad, 1.0);
    // The phase error left after the stored correction is applied, in radians.
    double residual = e + p.phase_correction / steps_per_rad;
    EXPECT_LT(std::fabs(residual), 0.001);
    for (double theta : {0.0, M_PI / 3.0})
    {
        // The meter's scaled reading at unity and at 60 degrees must match the true cos θ within
        // 0.02 %.
        double reads = k * (p.P_scale_factor / 10000.0) * cos(theta + residual);
        EXPECT_NEAR(reads / cos(theta), 1.0, 0.0002) << theta;
    }
}

TEST_F(Calibration, FinalBuildSearchesTheSmallestGain)
{
    m->num_unity_test_currents = m->num_60deg_test_currents = 3;
    // The gains are 1.02, 0.98 and 1.01. The build scales to the smallest, 0.98, so 10000 / 0.98 =
    // 10204.08 is stored as 10204, and the log names index 1.
    snapshot(0, 0, 1.02, 0.0);
    snapshot(0, 1, 0.98, 0.0);
    snapshot(0, 2, 1.01, 0.0);
    EXPECT_EQ(generate_info_table(SLOT, -1, 1), 1);
    EXPECT_EQ(m->info_data.phase[0].P_scale_factor, 10204); /* 10000 / 0.98 */
    EXPECT_NE(log().find(" 4: live min_gain_step = 1\n"), std::string::npos);
}

TEST_F(Calibration, RoughBuildUsesOneTestCurrent)
{
    m->num_unity_test_currents = m->num_60deg_test_currents = 3;
    snapshot(0, 0, 1.0, 0.0, 230.0, 5.0, 1.0, 1.0);
    snapshot(0, 1, 1.0, 0.002, 230.0, 5.0, 1.0, 1.0);
    snapshot(0, 2, 1.1, 0.0, 230.0, 5.0, 0.9, 1.05);
    // Rough step 2 reads only test current 2: 10000 / 0.9 = 11111, 10000 / 1.05 = 9524 and 10000 /
    // 1.1 = 9091. The DC values are cut toward zero. Test current 1's 0.002 rad × 8388608 /
    // (2π·50) ≈ 53.4 gives -53.
    EXPECT_EQ(generate_info_table(SLOT, 2, 1), 1);
    const info_phase_t &p = m->info_data.phase[0];
    EXPECT_EQ(p.V_rms_scale_factor, 11111);
    EXPECT_EQ(p.I_rms_scale_factor, 9524);
    EXPECT_EQ(p.P_scale_factor, 9091);
    EXPECT_EQ(p.V_DC_estimate, 102);
    EXPECT_EQ(p.I_DC_estimate, -202);
    /* The static phase correction always comes from test current 1. */
    EXPECT_EQ(p.phase_correction, -53);
    EXPECT_NE(log().find("generate_calibration_data step 2 - num currents 3/3\n"),
              std::string::npos);
}

TEST_F(Calibration, UnusableSnapshotsNeverReachAFactor)
{
    /* No 60-degree snapshots: no phase error, and it is said. */
    m->num_unity_test_currents = 2;
    m->num_60deg_test_currents = 0;
    snapshot(0, 0, 1.01, 0.0);
    snapshot(0, 1, 1.01, 0.0);
    // Without a phase error only the gain applies: 10000 / 1.01 = 9901.
    EXPECT_EQ(generate_info_table(SLOT, -1, 1), 1);
    EXPECT_EQ(m->info_data.phase[0].phase_correction, 0);
    EXPECT_EQ(m->info_data.phase[0].P_scale_factor, 9901);
    EXPECT_NE(log().find(" 4: No 60 degree reading for test current 1\n"), std::string::npos);

    /* No reference power at any test current: the power factor stays. */
    m->num_60deg_test_currents = 2;
    m->info_data.phase[0].P_scale_factor = 10000;
    for (int i = 0; i < 2; i++)
        m->ref_readings[0][SNAPSHOT_UNITY][i].active_power = 0.0;
    // With no usable current the build returns 0 and leaves the factor reset just above. No "nan"
    // may reach the log.
    EXPECT_EQ(generate_info_table(SLOT, -1, 1), 0);
    EXPECT_EQ(m->info_data.phase[0].P_scale_factor, 10000);
    EXPECT_NE(log().find(" 4: Phase 1 power scaling not computed - no usable test current\n"),
              std::string::npos);
    EXPECT_EQ(log().find("nan"), std::string::npos);
}

TEST_F(Calibration, TemperatureAndClockFields)
{
    m->num_unity_test_currents = m->num_60deg_test_currents = 1;
    snapshot(0, 0, 1.0, 0.0);
    // The expected offset uses 25 for a room temperature of 250. 2000 - 25 × 65536 / 1408 = 836.4
    // is stored as 836, and the crystal base correction is cleared to 0.
    m->room_temperature = 250;
    m->temperature_reading.reading = 2000.0;
    m->info_data.crystal_base_correction = 99;
    generate_info_table(SLOT, -1, 1);
    EXPECT_EQ(m->info_data.temperature_at_calibration, 250);
    EXPECT_EQ(m->info_data.temperature_offset, 836); /* 2000 - 25 * 65536 / 1408 */
    EXPECT_EQ(m->info_data.temperature_scaling, 1408);
    EXPECT_EQ(m->info_data.crystal_base_correction, 0);
    EXPECT_NE(log().find(" 4: Diff = 41943040.000000\n"), std::string::npos);
}

class PhaseTable : public Calibration
{
  protected:
    // One phase-correction step in degrees at 50 Hz: 360 × 50 / 8388608, about 0.00215 degrees.
    const double step_degrees = 360.0 * 50 / 8388608.0;

    void SetUp() override
    {
        Calibration::SetUp();
        m->dynamic_phase_correction_supported = 1;
        // Each entry is {current, degrees, gain}.
        for (auto &p : cal_control.phase_correction)
            p = {26.0, 0.0, 1.0}; /* 26 A entries are skipped */
    }
};

TEST_F(PhaseTable, CurrentFilterAndRoughBytes)
{
    // Each entry asks for -10 steps. Entry 1 has gain 0 and the rest gain 1. used marks the
    // entries the rough build is expected to write.
    const double currents[] = {26.0, 25.0, 30.0, 7.5, 0.25, 4.999, 12.0, 12.5};
    const bool used[] = {false, true, true, false, true, true, true, false};
    for (int j = 0; j < 8; j++)
        cal_control.phase_correction[j] = {currents[j], -10 * step_degrees, j == 1 ? 0.0 : 1.0};
    m->num_unity_test_currents = m->num_60deg_test_currents = 1;
    snapshot(0, 0, 1.0, 0.0);
    for (int j = 0; j < 8; j++)
        m->phase_corr[0].step[j][1] = 0x55;
    // Step 0 is a rough build, and mask 1 selects channel 0 alone.
    EXPECT_EQ(generate_phase_shift_table(SLOT, 0, 1), 1);
    for (int j = 0; j < 8; j++)
    {
        SCOPED_TRACE(currents[j]);
        EXPECT_EQ(m->phase_corr[0].step[j][0], used[j] ? 10 : 0);
        /* Gain 1 gives 0; gain 0 gives 8192, whose low byte is 0. */
        EXPECT_EQ(m->phase_corr[0].step[j][1], used[j] ? 0 : 0x55);
    }
    // The rough build leaves the frequency factor at 0.
    EXPECT_EQ(m->phase_corr[0].frequency_phase_factor, 0);
    EXPECT_EQ(m->phase_corr[1].step[1][0], 0); /* channel not in the mask */
}

/* The final table interpolates between the currents the test currents
   were measured at; the pattern's first entries (here a clock setting and a
   sanity check at 50 A) have nothing to do with them. */
TEST_F(PhaseTable, FinalBuildInterpolatesBetweenTestCurrents)
{
    m->num_unity_test_currents = m->num_60deg_test_currents = 2;
    // The first pattern currents are set to values unlike the 5 A and 10 A the snapshots were
    // taken at.
    test_step[0].current = -1.0;
    test_step[1].current = 50.0;
    snapshot(0, 0, 1.00, 0.0, 230.0, 5.0);
    // Test current 1 carries a gain of 1.02 and a phase error of -20 steps.
    snapshot(0, 1, 1.02, -20 * 2 * M_PI * 50 / 8388608.0, 230.0, 10.0);
    cal_control.phase_correction[0] = {5.0, 0.0, 1.0};
    cal_control.phase_correction[1] = {10.0, 0.0, 1.0};
    cal_control.phase_correction[2] = {8.0, 0.0, 1.0};
    // 5 A gives 0 and 10 A gives 20. 8 A interpolates to 3/5 of 20 = 12.
    EXPECT_EQ(generate_phase_shift_table(SLOT, -1, 1), 1);
    EXPECT_EQ(m->phase_corr[0].step[0][0], 0);
    EXPECT_EQ(m->phase_corr[0].step[1][0], 20);
    EXPECT_EQ(m->phase_corr[0].step[2][0], 12);
    /* Gain against the smallest: 1 - 1/1.02 of 32768, over 4. */
    EXPECT_EQ((uint8_t) m->phase_corr[0].step[1][1], 160);
    EXPECT_EQ(m->phase_corr[0].frequency_phase_factor, 500);

    /* The corrections add to what the table holds: 120 + 20 overflows. */
    m->phase_corr[0].step[1][0] = 120;
    // The result is 0 because 120 + 20 does not fit the entry.
    EXPECT_EQ(generate_phase_shift_table(SLOT, -1, 1), 0);
}

TEST_F(PhaseTable, TwoTestCurrentsAtOneCurrent)
{
    // Both snapshots are at 5 A, so the current span between test currents is zero. The build must
    // still succeed and keep "nan" out of the log.
    m->num_unity_test_currents = m->num_60deg_test_currents = 2;
    snapshot(0, 0, 1.0, 0.0);
    snapshot(0, 1, 1.0, 0.0);
    cal_control.phase_correction[0] = {5.0, 0.0, 1.0};
    EXPECT_EQ(generate_phase_shift_table(SLOT, -1, 1), 1);
    EXPECT_EQ(m->phase_corr[0].step[0][0], 0);
    EXPECT_EQ(log().find("nan"), std::string::npos);
}
}
