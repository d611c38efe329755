/*
 * What every task of a meter thread shares: the thread's state between its
 * passes, how a task begins, ends, fails or is stopped, the guards that keep
 * a failed meter or one without current out of it, the writes that need the
 * meter's password, and the one measurement every measuring task makes.
 */
#ifndef CALBENCH_METER_TASK_H
#define CALBENCH_METER_TASK_H

#include "meter/meter-averaging.h"
#include "meter/meter-record.h"

/* How long a test measurement waits for settled readings beside a steady,
   matching reference before the meter fails the step. */
#define METER_SETTLE_LIMIT_MS 120000

/* The thread's own state between passes of its loop. */
typedef struct
{
    int step;            /* next step of the polling cycle */
    int active_leads;    /* channels found carrying current, bit 3 neutral */
    int pause_ms;        /* pause after a poll cycle and between test passes */
    int settle_limit_ms; /* bound on one test measurement; 0 or less: the default */
    int failed;          /* the meter failed in this run: it takes no part in
                            the run's later tasks */
    int image_final;     /* the final calibration image went into the meter in
                            this run and was read back as written */
    long long reopen_at_ms; /* monotonic time of the next reopening of a
                               failed line */
    int reopen_wait_ms;     /* the back-off that led to reopen_at_ms; 0 while
                               the line is in order */
    int reopened;           /* the line was reopened and the meter has not
                               answered on it yet */
    unsigned wake_seen;     /* the wake-up count when the pass began */
    int verify_failed;      /* channels that failed a verification in this run */
    /* The class test: the points of the meter's class for its currents, and
       the verdict at each (point_verdict_e, -1 while not measured). */
    accuracy_point_t class_points[ACCURACY_MAX_TEST_POINTS];
    int class_verdicts[ACCURACY_MAX_TEST_POINTS];
    int num_class_points;
    int class_failed; /* leads that failed a class-test point or an energy test in this run */
    char fail_reason[160]; /* why the task about to fail fails, for the record; empty: its name says */
} meter_thread_state_t;

/* Sleeps ms (nothing for 0 or less). */
void task_pause(int ms);

/* A run or an information update is going on. */
int meter_run_in_progress(void);

/* The operator stopped the run. */
int task_stop_requested(void);

/* The step has ended on the reference meter's fault, found by the control
   thread or by another meter's measurement. */
int task_reference_failed(void);

/* The step the control thread is running, when there is one. */
const test_step_t *task_running_step(void);

/* The bound on one measurement: the state's, else METER_SETTLE_LIMIT_MS. */
int task_settle_limit_ms(const meter_thread_state_t *st);

/* --- Password and image writes ------------------------------------------- */

/* The meter answers but will not take the password; told to the operator
   when tell_operator is set. */
void meter_password_not_accepted(int slot, int tell_operator);

/* The password before a write: 1 when the meter answered, taking it or
   not; 0 when it did not answer. */
int meter_send_password(int slot);

/* After a failed write (what names it): logs the meter's refusal, if any. */
void meter_log_if_refused(int slot, const char *what);

/* Writes the slot's image into the meter, has it taken into use and read
   back. Null when all of it went through, else what failed. */
const char *meter_write_image(int slot, int mode);

/* --- A task's life -------------------------------------------------------- */

/* The task's active leads show it in progress. */
void task_in_progress(int slot, const meter_thread_state_t *st);

/* The task ends with completion (1 done, 2 not done), its records on file
   first. task_finish sets the active leads' status before. */
void task_complete(int slot, int completion);
void task_finish(int slot, const meter_thread_state_t *st, int status, int completion);

/* The test currents measured so far are dropped. */
void reset_test_currents(int slot);

/* The meter has failed (why in words): its channels show it and it takes
   no part in the rest of the run. */
void meter_failed(int slot, meter_thread_state_t *st, const char *why);

/* The task failed and the meter with it; what names what failed, null when
   st->fail_reason says why. */
void task_fail(int slot, meter_thread_state_t *st, const char *what);

/* The operator stopped the run in the middle of the task. */
void task_stop(int slot, const meter_thread_state_t *st);

/* The guards before a task: 1 (the task ended) for a meter that failed
   earlier in the run, or one without a lead that carries current. */
int task_refused(int slot, const meter_thread_state_t *st, int keep_counters);
int task_refused_without_leads(int slot, meter_thread_state_t *st, int keep_counters);

/* --- The measurement ------------------------------------------------------ */

enum
{
    MEASURED,
    MEASURE_READ_FAILED,
    MEASURE_STOPPED,
    MEASURE_UNSETTLED,
    MEASURE_NO_REFERENCE
};

/* Reads the meter until every active lead has a snapshot beside the
   reference readings of the same passes, within the settle limit: the
   snapshots of channel c into meter[c] and ref[c], the leads snapshotted
   into ok_leads, their passes into rings[c]. With same_passes set every
   lead's snapshot is taken at one pass, so that all rings hold the same
   passes (a polyphase meter's total is summed pass by pass). A MEASURE
   result. */
int task_measure(int slot, meter_thread_state_t *st, int tries, readings_t *const meter[4], readings_t *const ref[4],
                 int *ok_leads, paired_reference_t rings[4], int same_passes);

/* A measurement that changes nothing in the meter, at the settings in
   force, into meter[c] and ref[c]; same_passes as for task_measure. */
int task_measure_in_place(int slot, meter_thread_state_t *st, readings_t meter[4], readings_t ref[4],
                          paired_reference_t rings[4], int *ok_leads, int same_passes);

/* A measurement the reference meter failed: the step ends on its fault and
   the meter shows what it showed before. */
void task_end_without_reference(int slot, const meter_thread_state_t *st, const char *test, int step);

/* Ends the task of a measurement that did not end with every snapshot
   taken (test and step name it in the log, what_failed the task): 1 when
   it has been ended so. */
int task_cut_short(int slot, meter_thread_state_t *st, int result, int ok_leads, const char *test, int step,
                   const char *what_failed);

#endif
