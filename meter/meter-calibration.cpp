/*
 * Calibration arithmetic: not built yet. Every entry refuses with 0 and a
 * log line, so an update task that reaches one fails cleanly and the meter
 * keeps the calibration it has.
 */
#include "meter/meter-calibration.h"
#include "meter/meter-logs.h"

static int not_available(int slot, const char *what)
{
    meter_log("%2d: %s not available\n", slot, what);
    return 0;
}

int adjust_V_rms_scaling_factor(int slot, int channel, int test_limits, double error_factor)
{
    (void) channel, (void) test_limits, (void) error_factor;
    return not_available(slot, "adjust_V_rms_scaling_factor");
}

int adjust_V_rms_limp_mode_scaling_factor(int slot, int channel, int test_limits,
                                          double error_factor)
{
    (void) channel, (void) test_limits, (void) error_factor;
    return not_available(slot, "adjust_V_rms_limp_mode_scaling_factor");
}

int adjust_I_rms_scaling_factor(int slot, int channel, int test_limits, double error_factor)
{
    (void) channel, (void) test_limits, (void) error_factor;
    return not_available(slot, "adjust_I_rms_scaling_factor");
}

int adjust_I_rms_limp_mode_scaling_factor(int slot, int channel, int test_limits,
                                          double error_factor)
{
    (void) channel, (void) test_limits, (void) error_factor;
    return not_available(slot, "adjust_I_rms_limp_mode_scaling_factor");
}

int adjust_active_power_scaling_factor(int slot, int channel, int test_limits,
                                       double error_factor)
{
    (void) channel, (void) test_limits, (void) error_factor;
    return not_available(slot, "adjust_active_power_scaling_factor");
}

int adjust_phase_correction_factor(int slot, int channel, int unused, double error_factor)
{
    (void) channel, (void) unused, (void) error_factor;
    return not_available(slot, "adjust_phase_correction_factor");
}

int generate_info_table(int slot, int which_step, int mask)
{
    (void) which_step, (void) mask;
    return not_available(slot, "generate_info_table");
}

int generate_phase_shift_table(int slot, int which_step, int mask)
{
    (void) which_step, (void) mask;
    return not_available(slot, "generate_phase_shift_table");
}
