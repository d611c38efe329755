/*
 * The per-meter thread: its poll cycle, the tasks the control thread hands
 * it, and the operator's calibration-data requests.
 */
#ifndef CALBENCH_METER_CONTROL_H
#define CALBENCH_METER_CONTROL_H

#include "meter/meter-task.h"

/* Meter thread entry; the argument is the slot number. Returns only when
   the meter's serial line cannot be opened (the slot is then marked gone). */
void *meter_thread(void *arg);

/* Back-off of the reopening of a line that failed: the first attempt a
   second after the failure, then each wait twice the last, at most 30 s. */
#define METER_REOPEN_FIRST_MS 1000
#define METER_REOPEN_MAX_MS 30000

/* Ends the pause of every meter thread that rests between two poll cycles,
   so that a task or a request just handed to it is taken up at once instead
   of after the rest of the pause. Called after writing the task or flag. */
void meter_threads_wake(void);

/* The thread's start: per-meter log, serial line, defaults. 1 when the
   thread can go on, 0 when the line could not be opened. */
int meter_thread_start(int slot);

/* One pass of the thread's loop: one task carried out to completion, one
   calibration-data request served, or one poll step. */
void meter_thread_pass(int slot, meter_thread_state_t *st);

int meter_get_regular_polled_readings(int slot, int step);

/* Called from the operator interface: block until the meter thread has
   served the request. Return at once for a slot without a working meter. */
int request_get_calibration_data(int slot);
int request_set_calibration_data(int slot);

/* How the meter thread shows an alert to the operator; by default the text
   goes into current_alert_prompt and the alert display code is posted. */
extern void (*meter_alert)(const char *text);

#endif
