/*
 * Calibration arithmetic. A meter's 16-bit scaling factors are corrected by
 * the ratio of the reference reading to the meter's settled reading, taken
 * from the snapshots the test tasks collected; the phase error of each
 * channel comes from a pair of snapshots, one at unity power factor and one
 * at 60 degrees, at the same test current. The results go into the slot's
 * in-memory image (info_data) and its phase-correction tables; writing them
 * into the meter is the calibration-data writer's business.
 */
#include "meter/meter-calibration.h"

#include <cmath>
#include <cstdio>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "meter/meter-record.h"
#include "meter/meter-logs.h"

namespace
{
// Starting value of the minimum-gain search: a gain at or above 42, or a NaN gain (which fails
// every `<`), is never chosen, so a channel whose test currents all give such gains keeps b at -1.
const double NO_GAIN = 42.0; /* only gains below this can be chosen */

/* Rounds half away from zero to an integer. */
long long round_away(double x)
{
    // The cast truncates toward zero, so shifting by half first rounds halves outward: 2.5 gives
    // 3, -2.5 gives -3, -2.4 gives -2.
    return (long long) (x >= 0.0 ? x + 0.5 : x - 0.5);
}

// True only for a meter with phase correction but without the dynamic kind; only then are the
// static phase_correction values in the image changed.
bool static_phase_correction(const emeter_t *m)
{
    return m->phase_correction_supported && !m->dynamic_phase_correction_supported;
}

/* One member of the adjusting family: which factor, its default, and how
   its out-of-limits prompt names it. */
struct scaling_member_t
{
    const char *name;
    // Pointer to member, applied to the channel's info_phase_t entry in the slot's info_data, so
    // one adjusting routine serves every factor.
    uint16_t info_phase_t::*factor;
    // The channel's default for this factor; the limit test scales it by cal_low_limit and
    // cal_high_limit.
    int16_t default_scaling_t::*default_value;
    bool names_channel; /* the prompt names the phase */
};

// Voltage prompts leave out the phase; current and power prompts name it.
const scaling_member_t V_RMS_MEMBER = {"RMS voltage", &info_phase_t::V_rms_scale_factor,
                                       &default_scaling_t::V_RMS, false};
const scaling_member_t V_RMS_LIMP_MEMBER = {"RMS limp mode voltage",
                                            &info_phase_t::V_rms_limp_scale_factor,
                                            &default_scaling_t::V_RMS_limp, false};
const scaling_member_t I_RMS_MEMBER = {"RMS current", &info_phase_t::I_rms_scale_factor,
                                       &default_scaling_t::I_RMS, true};
const scaling_member_t I_RMS_LIMP_MEMBER = {"RMS limp mode current",
                                            &info_phase_t::I_rms_limp_scale_factor,
                                            &default_scaling_t::I_RMS_limp, true};
const scaling_member_t POWER_MEMBER = {"power", &info_phase_t::P_scale_factor,
                                       &default_scaling_t::active_power, true};

/* "<n>: [Phase <c> ]<name> scaling out of limits - lo < F < hi" */
void format_out_of_limits(char *buf, size_t size, const scaling_member_t &member, int number,
                          int channel, double lo, double f, double hi)
{
    if (member.names_channel)
        snprintf(buf, size, "%2d: Phase %d %s scaling out of limits - %.1f < %.1f < %.1f", number,
                 channel + 1, member.name, lo, f, hi);
    else
        snprintf(buf, size, "%2d: %s scaling out of limits - %.1f < %.1f < %.1f", number,
                 member.name, lo, f, hi);
}

int adjust_scaling(const scaling_member_t &member, int slot, int channel, int test_limits,
                   double error_factor)
{
    emeter_t *m = &emeter[slot];
    uint16_t *factor = &(m->info_data.phase[channel].*member.factor);
    double f = *factor * error_factor;

    /* A ratio that is no number (0 / 0) carries no information: store nothing. */
    if (std::isnan(f))
    {
        meter_log("%2d: Phase %d %s scaling not adjusted - the ratio is not a number\n", slot,
                  channel + 1, member.name);
        return 0;
    }
    // An infinite ratio (a meter reading of zero) fails this test as above hi; without the test it
    // reaches the clamp below.
    if (test_limits)
    {
        double d = m->default_scaling[channel].*member.default_value;
        double lo = d * cal_low_limit;
        double hi = d * cal_high_limit;
        if (f < lo || f > hi)
        {
            char line[DISPLAY_TEXT_SIZE], text[DISPLAY_TEXT_SIZE];
            format_out_of_limits(text, sizeof text, member, slot + 1, channel, lo, f, hi);
            format_out_of_limits(line, sizeof line, member, slot, channel, lo, f, hi);
            /* Logged once, in the meter's own words; shown as the operator
               numbers the meters. */
            meter_log("%s\n", line);
            post_display_message(DISPLAY_STATUS, text);
            return 0;
        }
    }
    // Clamped to 1..65535, so a zero or negative factor is never stored; since f is at least 1
    // here, adding 0.5 and truncating rounds to nearest.
    if (f > 65535.0)
        *factor = 65535;
    else if (f < 1.0)
        *factor = 1;
    else
        *factor = (uint16_t) (f + 0.5);
    return 1;
}

/* The meter's phase error in radians at test current i, from the unity and
   the 60-degree snapshots. Without a usable 60-degree snapshot there is no
   phase error to be had: 0 is taken, and the gap is logged. */
double phase_error(int slot, int c, int i)
{
    // u/ru are the meter and reference at unity, s/rs at 60 degrees, all at the same test current
    // i.
    const emeter_t *m = &emeter[slot];
    const readings_t &u = m->readings[c][SNAPSHOT_UNITY][i];
    const readings_t &ru = m->ref_readings[c][SNAPSHOT_UNITY][i];
    const readings_t &s = m->readings[c][SNAPSHOT_60DEG][i];
    const readings_t &rs = m->ref_readings[c][SNAPSHOT_60DEG][i];

    // Test currents past the 60-degree count, or any zero power among the four, would make the
    // ratio below 0/0 or infinite.
    if (i >= m->num_60deg_test_currents || rs.active_power == 0.0 || s.active_power == 0.0 ||
        u.active_power == 0.0 || ru.active_power == 0.0)
    {
        meter_log("%2d: No 60 degree reading for test current %d\n", slot, i);
        return 0.0;
    }
    // The reference's own angle at the 60-degree point, from its reactive and active power.
    double phi = atan2(rs.reactive_power, rs.active_power);
    // The meter's gain at 60 degrees relative to its gain at unity; the scaling error cancels,
    // leaving only the effect of the phase error.
    double ratio = (s.active_power / rs.active_power) / (u.active_power / ru.active_power);
    // Equals (1 - ratio) / tan(phi) for small errors. Example: phi 60 degrees (tan 1.732), ratio
    // 0.999 gives about 0.000577 rad.
    return atan2(1.0 - ratio, tan(phi));
}

/* The meter's phase-corrected gain against the reference at unity. */
double phase_corrected_gain(int slot, int c, int i, double delta)
{
    const emeter_t *m = &emeter[slot];
    // cos(-delta) equals cos(delta); dividing by it removes the power lost to the phase error
    // before comparing with the reference. Example: meter 1002 W, reference 1000 W, tiny delta
    // gives 1.002.
    return (m->readings[c][SNAPSHOT_UNITY][i].active_power / cos(-delta)) /
           m->ref_readings[c][SNAPSHOT_UNITY][i].active_power;
}

/* Correction steps for a phase error, at the meter's nominal frequency. */
double phase_shift_steps(const emeter_t *m, double delta)
{
    // -delta / 2π is the error as a fraction of a cycle; dividing by nominal_frequency /
    // steps_per_second turns it into correction steps. Example: 0.001 rad at 50 Hz is 1.59e-4
    // cycle, about 3.18 µs, times the steps per second.
    return (-delta / (2.0 * M_PI)) / (m->nominal_frequency / phase_correction_steps_per_second);
}

void add_phase_correction(int slot, int c, double shift)
{
    // The rounded shift is added to the correction already in the image, so each call accumulates
    // on the previous ones.
    int16_t *pc = &emeter[slot].info_data.phase[c].phase_correction;
    *pc = (int16_t) (uint16_t) (*pc + round_away(shift));
}
}

// Each of these five picks its member and forwards to adjust_scaling: 1 when the factor was
// stored, 0 when it was refused.
int adjust_V_rms_scaling_factor(int slot, int channel, int test_limits, double error_factor)
{
    return adjust_scaling(V_RMS_MEMBER, slot, channel, test_limits, error_factor);
}

int adjust_V_rms_limp_mode_scaling_factor(int slot, int channel, int test_limits,
                                          double error_factor)
{
    return adjust_scaling(V_RMS_LIMP_MEMBER, slot, channel, test_limits, error_factor);
}

int adjust_I_rms_scaling_factor(int slot, int channel, int test_limits, double error_factor)
{
    return adjust_scaling(I_RMS_MEMBER, slot, channel, test_limits, error_factor);
}

int adjust_I_rms_limp_mode_scaling_factor(int slot, int channel, int test_limits,
                                          double error_factor)
{
    return adjust_scaling(I_RMS_LIMP_MEMBER, slot, channel, test_limits, error_factor);
}

int adjust_active_power_scaling_factor(int slot, int channel, int test_limits,
                                       double error_factor)
{
    return adjust_scaling(POWER_MEMBER, slot, channel, test_limits, error_factor);
}

// Always returns 1. A non-zero error_factor is treated as microseconds and converted to steps;
// zero means the shift is computed from the snapshots at test current 1.
int adjust_phase_correction_factor(int slot, int channel, int unused, double error_factor)
{
    (void) unused;
    const emeter_t *m = &emeter[slot];
    if (!static_phase_correction(m) || !std::isfinite(error_factor))
        return 1;
    double shift;
    if (error_factor != 0.0)
    {
        shift = error_factor * phase_correction_steps_per_second / 1000000.0;
    }
    else
    {
        // With fewer than two 60-degree test currents phase_error returns 0, so the shift is zero
        // and the correction is unchanged.
        shift = phase_shift_steps(m, phase_error(slot, channel, 1));
        meter_log("%2d: Phase shift - %f\n", slot, shift);
    }
    add_phase_correction(slot, channel, shift);
    return 1;
}

int generate_info_table(int slot, int which_step, int mask)
{
    emeter_t *m = &emeter[slot];
    info_data_t *info = &m->info_data;
    // A final build spans every unity test current and adds limp mode when supported; a rough
    // build uses which_step alone for voltage, current and power alike.
    bool final_build = which_step < 0;
    bool limp = final_build && m->limp_mode_supported;
    int first = final_build ? 0 : which_step;
    int last = final_build ? m->num_unity_test_currents - 1 : which_step;
    int result = 1;

    meter_log("generate_calibration_data step %d - num currents %d/%d\n", which_step,
              m->num_unity_test_currents, m->num_60deg_test_currents);
    // A final build with no unity test currents gives last = -1 and stops here.
    if (first < 0 || last < first || last >= MAX_TEST_CURRENTS)
    {
        meter_log("%2d: No test currents to calibrate from\n", slot);
        return 0;
    }

    // Voltage goes over the three phases only; bit 3 of the mask is ignored here.
    for (int c = PHASE_RED; c <= PHASE_BLUE; c++)
    {
        if (!(mask & (1 << c)))
            continue;
        const readings_t &u = m->readings[c][SNAPSHOT_UNITY][first];
        const readings_t &r = m->ref_readings[c][SNAPSHOT_UNITY][first];
        if (!adjust_V_rms_scaling_factor(slot, c, test_scaling_limits, r.voltage / u.voltage))
            result = 0;
        meter_log("%2d: V      - uut %.3fV ref %.3fV scaling %d\n", slot, u.voltage, r.voltage,
                  info->phase[c].V_rms_scale_factor);
        // The limp snapshots are read at index 0 in every build, but used only when limp is set.
        const readings_t &lu = m->readings[c][SNAPSHOT_LIMP][0];
        const readings_t &lr = m->ref_readings[c][SNAPSHOT_LIMP][0];
        if (limp)
        {
            if (!adjust_V_rms_limp_mode_scaling_factor(slot, c, test_scaling_limits,
                                                       lr.voltage / lu.voltage))
                result = 0;
            meter_log("%2d: V limp - uut %.3fV ref %.3fV scaling %d\n", slot, lu.voltage,
                      lr.voltage, info->phase[c].V_rms_limp_scale_factor);
        }
        meter_log("%2d: V DC estimate - %.2f\n", slot, u.voltage_channel_dc_estimate);
        // The DC estimate is truncated toward zero before being narrowed to 16 bits.
        info->phase[c].V_DC_estimate = (int16_t) (long long) u.voltage_channel_dc_estimate;
        if (limp)
        {
            meter_log("%2d: V DC limp estimate - %.2f\n", slot, lu.voltage_channel_dc_estimate);
            info->phase[c].V_DC_limp_estimate = (int16_t) (long long) lu.voltage_channel_dc_estimate;
        }
    }

    // Current, DC and power take the neutral too when bit 3 is set.
    for (int c = PHASE_RED; c <= FAKE_PHASE_NEUTRAL; c++)
    {
        if (!(mask & (1 << c)))
            continue;
        const readings_t &ul = m->readings[c][SNAPSHOT_UNITY][last];
        const readings_t &rl = m->ref_readings[c][SNAPSHOT_UNITY][last];
        // Current scaling comes from the last (highest-index) test current, voltage from the
        // first.
        double ratio = rl.current / ul.current;
        if (!adjust_I_rms_scaling_factor(slot, c, test_scaling_limits, ratio))
            result = 0;
        meter_log("%2d: I      - uut %.3fA ref %.3fA scaling %f\n", slot, ul.current, rl.current,
                  ratio);
        const readings_t &lu = m->readings[c][SNAPSHOT_LIMP][0];
        const readings_t &lr = m->ref_readings[c][SNAPSHOT_LIMP][0];
        if (limp)
        {
            ratio = lr.current / lu.current;
            if (!adjust_I_rms_limp_mode_scaling_factor(slot, c, test_scaling_limits, ratio))
                result = 0;
            meter_log("%2d: I limp - uut %.3fA ref %.3fA scaling %f\n", slot, lu.current,
                      lr.current, ratio);
        }
        const readings_t &uf = m->readings[c][SNAPSHOT_UNITY][first];
        meter_log("%2d: I DC estimate - %.1f\n", slot, uf.current_channel_dc_estimate);
        info->phase[c].I_DC_estimate = (int16_t) (long long) uf.current_channel_dc_estimate;
        if (limp)
        {
            meter_log("%2d: I DC limp estimate - %.2f\n", slot, lu.current_channel_dc_estimate);
            info->phase[c].I_DC_limp_estimate = (int16_t) (long long) lu.current_channel_dc_estimate;
        }
        // Runs in rough builds as well, adding the test-current-1 shift to the channel's
        // correction each time.
        if (static_phase_correction(m))
        {
            double shift = phase_shift_steps(m, phase_error(slot, c, 1));
            meter_log("%2d: Phase shift - %f\n", slot, shift);
            add_phase_correction(slot, c, shift);
        }

        /* The test current at which the meter's phase-corrected gain is
           smallest sets the power factor. */
        int b = first;
        double delta_b;
        // With several test currents, the one with the smallest phase-corrected gain is taken;
        // with one, it is used directly.
        if (first < last)
        {
            double min_gain = NO_GAIN;
            b = -1;
            delta_b = 0.0;
            for (int i = first; i <= last; i++)
            {
                double delta = phase_error(slot, c, i);
                double g = phase_corrected_gain(slot, c, i, delta);
                if (g < min_gain)
                {
                    min_gain = g;
                    b = i;
                    delta_b = delta;
                }
            }
            // No gain was below NO_GAIN: the power factor is left as it was and the build reports
            // failure.
            if (b < 0)
            {
                meter_log("%2d: Phase %d power scaling not computed - no usable test current\n",
                          slot, c + 1);
                result = 0;
                continue;
            }
        }
        else
        {
            delta_b = phase_error(slot, c, b);
        }
        // p is the meter's unity power at test current b, corrected for that current's phase
        // error; the factor is scaled by reference over p.
        double p = m->readings[c][SNAPSHOT_UNITY][b].active_power / cos(-delta_b);
        double r = m->ref_readings[c][SNAPSHOT_UNITY][b].active_power;
        ratio = r / p;
        if (!adjust_active_power_scaling_factor(slot, c, test_scaling_limits, ratio))
            result = 0;
        meter_log("%2d: P      - uut %.3fW ref %.3fW scaling %f\n", slot, p, r, ratio);
        meter_log("%2d: live min_gain_step = %d\n", slot, b);
    }

    // room_temperature is in tenths of a degree. Example: 250 gives 25.0 × 65536 / 1408 ≈ 1163.6,
    // so a raw reading of 30000 stores an offset of 28836.
    info->temperature_at_calibration = (int16_t) m->room_temperature;
    info->temperature_offset = (uint16_t) (long long) (m->temperature_reading.reading -
                                                       (m->room_temperature / 10.0 * 65536.0 / 1408.0));
    info->temperature_scaling = 1408;

    // 41943040 is 32768 × 1280, so seconds reduces to 41943040 / diff. Example: a reading of
    // 41942040 gives diff 1000, about 41943 seconds and an integrator count near 102400. These
    // values are only logged; the stored correction is zero.
    double diff = 41943040.0 - m->rtc_error.reading;
    meter_log("%2d: Diff = %f\n", slot, diff);
    double seconds = 32768.0 / (diff / 1280.0);
    meter_log("%2d: Seconds per 1 second of error = %f\n", slot, seconds);
    double count = 4294967296.0 / seconds;
    meter_log("%2d: Integrator count per two seconds = %f\n", slot, count);
    meter_log("%2d: RTC error integrator step = %f (-ve == too fast, +ve == too slow)\n", slot,
              count);
    info->crystal_base_correction = 0;
    return result;
}

// Fills each masked channel's phase-correction table: a phase step and a gain byte for each used
// correction point, from per-test-current angles and gains. Returns 0 when an entry could not be
// computed or fell out of range.
int generate_phase_shift_table(int slot, int which_step, int mask)
{
    emeter_t *m = &emeter[slot];
    bool final_build = which_step < 0;
    int n = m->num_unity_test_currents;
    int first = final_build ? 0 : which_step;
    int last = final_build ? n - 1 : which_step;
    int result = 1;
    // Degrees of phase per correction step at the nominal frequency.
    double increment = 360.0 * m->nominal_frequency / phase_correction_steps_per_second;

    if (first < 0 || last < first || last >= MAX_TEST_CURRENTS)
    {
        meter_log("%2d: No test currents to build the phase table from\n", slot);
        return 0;
    }

    /* Per channel and test current: phase-corrected gain and phase angle. */
    double gain[4][MAX_TEST_CURRENTS] = {};
    double angle[4][MAX_TEST_CURRENTS] = {};
    double min_gain[4];
    for (int c = 0; c < 4; c++)
    {
        min_gain[c] = NO_GAIN;
        if (!(mask & (1 << c)))
            continue;
        for (int i = first; i <= last; i++)
        {
            double delta = phase_error(slot, c, i);
            gain[c][i] = phase_corrected_gain(slot, c, i, delta);
            meter_log("%2d: Live gain step %d %f\n", slot, i, gain[c][i]);
            if (gain[c][i] < min_gain[c])
                min_gain[c] = gain[c][i];
            // Zero angle wherever phase_error had no usable pair of reference readings; otherwise
            // -delta in degrees.
            if (m->ref_readings[c][SNAPSHOT_UNITY][i].active_power == 0.0 ||
                m->ref_readings[c][SNAPSHOT_60DEG][i].active_power == 0.0)
                angle[c][i] = 0.0;
            else
                angle[c][i] = -delta * 180.0 / M_PI;
        }
        // A rough build spreads the one measured angle over every test current, so index 0 below
        // holds it.
        if (!final_build)
            for (int k = 0; k < n && k < MAX_TEST_CURRENTS; k++)
                angle[c][k] = angle[c][which_step];
    }

    /* The currents the test currents were measured at, as the reference
       read them (the first masked channel's; every phase carries the same
       setting): the table interpolates between them. */
    double test_current[MAX_TEST_CURRENTS] = {};
    // Only the first masked channel's reference currents are used.
    for (int c = 0; c < 4; c++)
        if (mask & (1 << c))
        {
            for (int i = 0; i < n && i < MAX_TEST_CURRENTS; i++)
                test_current[i] = m->ref_readings[c][SNAPSHOT_UNITY][i].current;
            break;
        }

    int k = 0;
    for (int j = 0; j < NUM_PHASE_CORRECTION_POINTS; j++)
    {
        const phase_correction_point_t &point = cal_control.phase_correction[j];
        long long ma = (long long) (point.current * 1000.0);
        // Point currents are truncated to mA. Any current below 5 A is used; from 5 up to 25 A
        // only whole amps; from 25 A only multiples of 5 A. For example, 3.25 A and 30 A are used,
        // 7.5 A and 32 A are skipped.
        bool used = (ma >= 0 && ma <= 4999) || (ma >= 5000 && ma <= 24999 && ma % 1000 == 0) ||
                    (ma >= 25000 && ma % 5000 == 0);
        if (!used)
            continue;

        if (final_build)
        {
            // k is carried from point to point and only moves forward. It stops at most at n-2, so
            // points beyond the last test current extrapolate along the last segment. Example:
            // test currents 0.5, 5 and 20 A, point 10 A: k reaches 1 and the point is interpolated
            // between 5 and 20 A.
            while (k < n - 2 && k + 1 < MAX_TEST_CURRENTS && test_current[k + 1] < point.current)
                k++;
            int k1 = k + 1 < n ? k + 1 : k;
            double i_k = test_current[k];
            double i_k1 = test_current[k1];
            for (int c = 0; c < 4; c++)
            {
                if (!(mask & (1 << c)))
                    continue;
                int8_t *entry = m->phase_corr[c].step[j];
                /* Two pattern entries at one current: no slope, take the lower. */
                double a = angle[c][k], g = gain[c][k];
                if (i_k != i_k1)
                {
                    // A straight line through the two test currents. Example: angles 0.10 at 5 A
                    // and 0.04 at 20 A give 0.08 at 10 A.
                    a += (point.current - i_k) * (angle[c][k] - angle[c][k1]) / (i_k - i_k1);
                    g += (point.current - i_k) * (gain[c][k] - gain[c][k1]) / (i_k - i_k1);
                }
                double steps = (a - point.phase) / increment;
                double ratio = min_gain[c] / g;
                if (!std::isfinite(steps) || !std::isfinite(ratio))
                {
                    meter_log("%2d: Live %d entry %d not computed - no usable test current\n", slot,
                              c, j);
                    result = 0;
                    continue;
                }
                // The phase entry accumulates onto what the table already held.
                long long phase = entry[0] + round_away(steps);
                if (phase < -128 || phase > 127)
                    result = 0;
                entry[0] = (int8_t) (uint8_t) phase;
                double v = (1.0 - ratio) * 32768.0;
                // Example: min gain 1.000 against g 1.002 gives v ≈ 65.4, truncated to 65, then
                // shifted right by two to 16; a gain below the minimum stores 0.
                long long gain_byte = v < 0.0 ? 0 : ((long long) v) >> 2;
                if (gain_byte > 255)
                    result = 0;
                entry[1] = (int8_t) (uint8_t) gain_byte;
                meter_log("%2d: Live %d gain %f angle %f\n", slot, c, ratio, steps);
            }
        }
        else
        {
            for (int c = 0; c < 4; c++)
            {
                if (!(mask & (1 << c)))
                    continue;
                int8_t *entry = m->phase_corr[c].step[j];
                // A rough build takes the phase from the measured angle but the gain from the
                // point's configured gain.
                double steps = (angle[c][0] - point.phase) / increment;
                if (std::isfinite(steps))
                    entry[0] = (int8_t) (uint8_t) (entry[0] + round_away(steps));
                long long g = (long long) ((1.0 - point.gain) * 32768.0);
                entry[1] = (int8_t) (uint8_t) (g >> 2);
            }
        }
    }

    for (int c = 0; c < 4; c++)
    {
        if (!(mask & (1 << c)))
            continue;
        // Only a final build sets a non-zero frequency phase factor; the gain factor is always
        // cleared.
        m->phase_corr[c].frequency_phase_factor = final_build ? 500 : 0;
        m->phase_corr[c].frequency_gain_factor = 0;
    }
    return result;
}
