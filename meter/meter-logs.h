/*
 * The meter subsystem's log writers: one formatted print per line into the
 * shared run log, the calibration-image and phase-table dumps, and the
 * per-meter readings log with one comma-separated line per set of readings.
 */
#ifndef CALBENCH_METER_LOGS_H
#define CALBENCH_METER_LOGS_H

#include <sys/time.h>

/* One line (or a whole pre-formatted line) into the run log; nothing when
   the run log is not open. */
void meter_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void meter_log_flush(void);

void log_calibration_data(int slot);
void log_phase_shift_table(int slot);
int log_readings_set(int slot);

/* The readings-set line stamped with the given time instead of the clock. */
int log_readings_set_at(int slot, const struct timeval *now);

#endif
