/*
 * Calibration arithmetic: the scaling-factor adjusting family, the static
 * phase-correction adjustment, the info-table builder and the
 * phase-correction table builder. The meter thread's update tasks call
 * generate_info_table and generate_phase_shift_table; the errors window
 * calls the adjusting family.
 */
#ifndef CALBENCH_METER_CALIBRATION_H
#define CALBENCH_METER_CALIBRATION_H

int adjust_V_rms_scaling_factor(int slot, int channel, int test_limits, double error_factor);
int adjust_V_rms_limp_mode_scaling_factor(int slot, int channel, int test_limits,
                                          double error_factor);
int adjust_I_rms_scaling_factor(int slot, int channel, int test_limits, double error_factor);
int adjust_I_rms_limp_mode_scaling_factor(int slot, int channel, int test_limits,
                                          double error_factor);
int adjust_active_power_scaling_factor(int slot, int channel, int test_limits,
                                       double error_factor);
int adjust_phase_correction_factor(int slot, int channel, int unused, double error_factor);

/* which_step -1: final build over every unity test current; otherwise a rough
   build from that test current alone. mask: channels 0 to 2, bit 3 neutral. */
int generate_info_table(int slot, int which_step, int mask);
int generate_phase_shift_table(int slot, int which_step, int mask);

#endif
