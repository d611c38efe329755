/*
 * The calibration control thread: turns the operator's requests in
 * cal_control into generator starts and stops, the meter information
 * update and calibration runs, walking the test pattern step by step.
 */
#ifndef CALBENCH_CALIBRATION_CONTROL_H
#define CALBENCH_CALIBRATION_CONTROL_H

#include "control/cal-control.h"

/* Results of calibrate() and update_meter_info(). */
enum
{
    CONTROL_MORE = 0,        /* more steps or stages follow */
    CONTROL_FINISHED = 1,    /* the pattern or the update is finished */
    CONTROL_STOPPED = 2,          /* a wait was ended by the operator's stop request */
    CONTROL_NO_GENERATOR = 3,     /* a wait was ended because the generator thread has ended */
    CONTROL_GENERATOR_FAILED = 4, /* the generator did not take the settings, or not in time */
    CONTROL_NO_REFERENCE = 5      /* the reference meter was not steady and matching in time */
};

/* How long a generator change may take before it counts as failed: well
   beyond a slow source's ramp and its driver's own retries. */
#define GENERATOR_WAIT_LIMIT_S 300

/* How long the reference meter may stay unsteady once every meter has
   finished its task. */
#define REFERENCE_WAIT_LIMIT_S 120

/* The two limits in force, in milliseconds; tests shorten them. */
extern int control_generator_wait_limit_ms;
extern int control_reference_wait_limit_ms;

/* Thread body; the argument is ignored; never returns. */
void *calibration_control_thread(void *arg);

/* Runs the step at current_calibration_step; one of the CONTROL_ results. */
int calibrate(void);

/* Runs the next stage of the meter information update; CONTROL_MORE,
   CONTROL_FINISHED, or the CONTROL_ result of the wait that ended it (the
   update then starts again from its first stage). */
int update_meter_info(void);

/* Hands a task code to every task-taking meter slot (0 to 30) and marks it
   pending there. */
void set_task(int task);

/* The number of parties still busy with the current task: configured meter
   slots that have not completed it (a slot whose meter thread has ended
   counts as completed, with failure) plus one while the reference meter is
   not steady and matching. Logs the count and, when it differs from
   previous, updates and posts the sub-progress. */
int check_task_completion(int previous);

/* Applies a step's voltage, current, phase and frequency to the generator
   and waits until it reports them set: 0 then, CONTROL_STOPPED,
   CONTROL_NO_GENERATOR or CONTROL_GENERATOR_FAILED when the wait was ended
   otherwise. */
int update_generator_set(test_step_t *step);

#endif
