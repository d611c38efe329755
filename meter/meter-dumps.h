/*
 * The meter's dumps: the calibration image and the phase table into the
 * run log, and the per-meter readings log with one comma-separated line per
 * set of readings.
 */
#ifndef CALBENCH_METER_DUMPS_H
#define CALBENCH_METER_DUMPS_H

#include <sys/time.h>

void log_calibration_data(int slot);
void log_phase_shift_table(int slot);
int log_readings_set(int slot);

/* The readings-set line stamped with the given time instead of the clock. */
int log_readings_set_at(int slot, const struct timeval *now);

#endif
