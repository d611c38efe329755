/*
 * The calibration tasks the control thread hands a meter thread, each
 * carried out to its completion. which_step is the pattern's step whose
 * test currents an update uses (-1: all of the run's, the final update).
 */
#ifndef CALBENCH_CALIBRATION_TASKS_H
#define CALBENCH_CALIBRATION_TASKS_H

#include "meter/meter-task.h"

void task_prepare_cal_parameters(int slot, meter_thread_state_t *st);
void task_check_active_leads(int slot, meter_thread_state_t *st);
void task_prepare_phase_correction_table(int slot, meter_thread_state_t *st);
void task_update_cal_parameters(int slot, meter_thread_state_t *st, int which_step, int mode);
void task_update_phase_correction(int slot, meter_thread_state_t *st, int which_step);
void task_update_meter_info(int slot, meter_thread_state_t *st);
/* A measurement at test current test_step_index, kind SNAPSHOT_UNITY or
   SNAPSHOT_60DEG. */
void task_test(int slot, meter_thread_state_t *st, int test_step_index, int kind);
void task_verify(int slot, meter_thread_state_t *st);
void task_test_limp_mode(int slot, meter_thread_state_t *st);
void task_set_rtc(int slot, meter_thread_state_t *st);
void task_check_ok(int slot, meter_thread_state_t *st);

#endif
