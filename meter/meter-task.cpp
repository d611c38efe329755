/*
 * The life of a meter thread's task: how it begins, ends, fails or is
 * stopped, the guards before it, the writes that need the meter's password,
 * and the one measurement every measuring task makes: the meter's settled
 * readings beside the reference readings of the same passes.
 */
#include "meter/meter-task.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "control/display-codes.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/acceptance.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-info-table.h"
#include "meter/meter-logs.h"
#include "results/results-recorder.h"

void task_pause(int ms)
{
    if (ms > 0)
        usleep((useconds_t) ms * 1000);
}

/* The meter answers but will not take the password: readings need none, but
   every calibration, clock and consumption write will be refused. */
void meter_password_not_accepted(int slot, int tell_operator)
{
    meter_log("%2d: Password not accepted\n", slot);
    if (tell_operator)
    {
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), "Meter %d: password not accepted - writes to the meter will be refused",
                 slot + 1);
        /* Logged above in the meter's own words, shown in the operator's. */
        post_display_message(DISPLAY_STATUS, text);
    }
}

/* The password goes before every write too, so that a write does not hang on
   the poll cycle having sent it since the meter last lost it. 1 when the
   meter answered, taking the password or not (a meter that needs none may
   refuse one and still take the write); 0 when it did not answer. */
int meter_send_password(int slot)
{
    if (meter_set_password(slot, emeter_password))
        return 1;
    if (emeter[slot].refused_command != HOST_CMD_SET_PASSWORD)
        return 0;
    meter_password_not_accepted(slot, 0);
    return 1;
}

/* After a write that failed: when the meter answered it with a refusal, which
   write it refused and, when it had refused the password, that this is why. */
void meter_log_if_refused(int slot, const char *what)
{
    if (emeter[slot].refused_command == 0)
        return;
    if (emeter[slot].password_refused == 1)
        meter_log("%2d: %s refused - password not accepted\n", slot, what);
    else
        meter_log("%2d: %s refused by the meter\n", slot, what);
}

void task_in_progress(int slot, const meter_thread_state_t *st)
{
    update_cal_status(slot, st->active_leads, CAL_STATUS_STEP_IN_PROGRESS);
}

/* The step's records go into the results database before the control
   thread learns that the step is done: a step shown done is on record. */
void task_complete(int slot, int completion)
{
    results_commit_step(slot, shared_load(&emeter[slot].task), completion);
    shared_store(&emeter[slot].task, CAL_STEP_IDLE);
    shared_store(&emeter[slot].task_completion, completion);
}

void task_finish(int slot, const meter_thread_state_t *st, int status, int completion)
{
    update_cal_status(slot, st->active_leads, status);
    task_complete(slot, completion);
}

void reset_test_currents(int slot)
{
    emeter[slot].num_unity_test_currents = 0;
    emeter[slot].num_60deg_test_currents = 0;
}

int meter_run_in_progress(void)
{
    return shared_load(&cal_control.calibration_in_progress) ||
           shared_load(&cal_control.meter_info_update_in_progress);
}

/* The channels a failed meter shows failed: its active leads; before any are
   known, or when none carries current, the channels it reported; for a meter
   that never reported them, the phases the bench is configured for. */
static int failure_channels(int slot, const meter_thread_state_t *st)
{
    if (st->active_leads)
        return st->active_leads;
    if (emeter[slot].valid_phases & 0x0F)
        return emeter[slot].valid_phases & 0x0F;
    int n = generator.num_phases;
    if (n < 1 || n > 3)
        n = 3;
    return (1 << n) - 1;
}

/* The meter has failed: its channels show it and it takes no part in the
   rest of the run. */
void meter_failed(int slot, meter_thread_state_t *st, const char *why)
{
    if (meter_run_in_progress())
    {
        meter_acceptance_failed(slot, why);
        results_meter_failed(slot, why);
    }
    update_cal_status(slot, failure_channels(slot, st), CAL_STATUS_FAILED);
    st->failed = 1;
    st->image_final = 0;
}

/* The task failed and the meter with it. what names what failed for the log
   line "<what> failed - meter failed"; null when the caller has logged why. */
void task_fail(int slot, meter_thread_state_t *st, const char *what)
{
    char why[160];
    if (what)
    {
        meter_log("%2d: %s failed - meter failed\n", slot, what);
        snprintf(why, sizeof(why), "%s failed", what);
    }
    else
        snprintf(why, sizeof(why), "%s", st->fail_reason[0] ? st->fail_reason : "the task failed");
    st->fail_reason[0] = '\0';
    meter_failed(slot, st, why);
    task_complete(slot, 2);
}

/* The operator stopped the run in the middle of a measurement: the step
   ends unfinished, but the meter has not failed; its channels show no
   result and it takes part in the next run as any other. */
void task_stop(int slot, const meter_thread_state_t *st)
{
    meter_log("%2d: Measurement stopped by the operator\n", slot);
    update_cal_status(slot, st->active_leads, CAL_STATUS_INACTIVE);
    task_complete(slot, 2);
}

/* A meter that has failed earlier in the run takes no further part. */
int task_refused(int slot, const meter_thread_state_t *st, int keep_counters)
{
    if (!st->failed)
        return 0;
    if (!keep_counters)
        reset_test_currents(slot);
    task_complete(slot, 2);
    return 1;
}

/* Measurements and updates need a lead that carries current: without one
   there is nothing to measure and no snapshot to calibrate from, and the
   meter fails as a silent one does rather than pass untouched. */
int task_refused_without_leads(int slot, meter_thread_state_t *st, int keep_counters)
{
    if (st->active_leads != 0)
        return 0;
    if (!keep_counters)
        reset_test_currents(slot);
    meter_log("%2d: No active lead found - meter failed\n", slot);
    snprintf(st->fail_reason, sizeof(st->fail_reason), "no active lead found");
    task_fail(slot, st, nullptr);
    return 1;
}

/* Writes the slot's image into the meter (mode as for set_calibration_data),
   has the meter take it into use and reads it back. Null when all of it went
   through, else what failed, with the reason logged. */
const char *meter_write_image(int slot, int mode)
{
    static const char image_write[] = "Calibration data write";
    if (!meter_send_password(slot))
        return image_write;
    if (!set_calibration_data(slot, mode))
    {
        meter_log_if_refused(slot, image_write);
        return image_write;
    }
    if (!meter_align_with_calibration_data(slot))
    {
        meter_log_if_refused(slot, "Calibration alignment");
        return "Calibration alignment";
    }
    if (!meter_verify_calibration_data(slot))
        return "Calibration data read-back";
    return nullptr;
}

int task_settle_limit_ms(const meter_thread_state_t *st)
{
    return st->settle_limit_ms > 0 ? st->settle_limit_ms : METER_SETTLE_LIMIT_MS;
}

/* The measurement of a test step ran out of time: the meter fails it. */
static void fail_unsettled(int slot, meter_thread_state_t *st, const char *test, int step,
                           int ok_leads)
{
    meter_log("%2d: Readings not settled within %g s at %s test step %d - meter failed "
              "(no snapshot of leads 0x%X)\n",
              slot, task_settle_limit_ms(st) / 1000.0, test, step, st->active_leads & ~ok_leads);
    snprintf(st->fail_reason, sizeof(st->fail_reason), "readings not settled within %g s at the %s test",
             task_settle_limit_ms(st) / 1000.0, test);
    task_fail(slot, st, nullptr);
}

int task_stop_requested(void)
{
    return shared_load(&cal_control.stop_calibration) != 0;
}

/* The step has ended on the reference meter's fault, found by the control
   thread or by another meter's measurement. */
int task_reference_failed(void)
{
    return shared_load(&cal_control.reference_fault) != 0;
}

/* Reads the meter (each exchange with the given attempts) until every
   active lead has a snapshot beside the reference readings of the same
   passes, within the settle limit; the snapshots of channel c go into
   meter[c] and ref[c]. The leads snapshotted go into ok_leads. Calibration
   tests, the limp-mode test and verifications all measure this way. A
   measurement that runs out of time is the meter's fault only while the
   reference is sound: when the reference readings of a lead still waiting
   were not all usable, it has failed on the reference instead, as it has
   when the control thread ends the step on the reference's fault. */
int task_measure(int slot, meter_thread_state_t *st, int tries, readings_t *const meter[4],
                   readings_t *const ref[4], int *ok_leads, paired_reference_t rings[4], int same_passes)
{
    emeter_t *m = &emeter[slot];
    for (int c = 0; c < 4; c++)
        rings[c] = {};
    long long start = monotonic_ms();
    *ok_leads = 0;
    for (;;)
    {
        int read_ok = 1;
        for (int c = 0; c < 4; c++)
        {
            if (m->process_data[c] && !meter_get_readings(slot, c, tries))
            {
                read_ok = 0;
                break;
            }
        }
        /* Taken at one pass, every lead is snapshotted again at each pass
           until all of them are at the same one. */
        if (same_passes)
            *ok_leads = 0;
        for (int c = 0; c < 4 && read_ok; c++)
        {
            if (!(st->active_leads & (1 << c)) || (*ok_leads & (1 << c)))
                continue;
            if (paired_snapshot(slot, c, c == FAKE_PHASE_NEUTRAL ? PHASE_RED : c, &rings[c], meter[c], ref[c]))
                *ok_leads |= 1 << c;
        }
        meter_log("ok %d ok_leads %d active_leads %d\n", read_ok, *ok_leads, st->active_leads);
        if (!read_ok)
            return MEASURE_READ_FAILED;
        if (*ok_leads == st->active_leads)
            return MEASURED;
        if (task_stop_requested())
            return MEASURE_STOPPED;
        if (task_reference_failed())
            return MEASURE_NO_REFERENCE;
        if (monotonic_ms() - start >= task_settle_limit_ms(st))
        {
            for (int c = 0; c < 4; c++)
                if ((st->active_leads & ~*ok_leads & (1 << c)) && !paired_reference_sound(&rings[c]))
                    return MEASURE_NO_REFERENCE;
            return MEASURE_UNSETTLED;
        }
        task_pause(st->pause_ms);
    }
}

/* The step the control thread is running, when there is one. */
const test_step_t *task_running_step(void)
{
    int step = shared_load(&current_calibration_step);
    return (step >= 0 && step < MAX_TEST_STEPS) ? &test_step[step] : nullptr;
}

/* A measurement the reference meter failed: the meter is not at fault and
   nothing of it changes. Its channels show what they showed before the
   measurement: calibrated when its final image is in (a verification cut
   short), else no result; a lead whose verification failed stays red. */
void task_end_without_reference(int slot, const meter_thread_state_t *st, const char *test, int step)
{
    meter_log("%2d: No snapshot at %s test step %d - the reference meter gave no steady, matching readings; "
              "meter not failed\n",
              slot, test, step);
    /* The step cannot go on without the reference: the control thread ends
       it, and the other meters give up their measurements too. */
    shared_store(&cal_control.reference_fault, 1);
    int leads = st->active_leads & ~st->verify_failed;
    update_cal_status(slot, leads, st->image_final ? meter_calibrated_status(slot) : CAL_STATUS_INACTIVE);
    task_complete(slot, 2);
}

/* A measurement that did not end with every snapshot taken: one that ran
   out of time or could not read the meter fails it (test and step name the
   measurement in the log, what_failed the task), a stopped one or one the
   reference failed ends unfinished. 1 when the task has been ended so. */
int task_cut_short(int slot, meter_thread_state_t *st, int result, int ok_leads, const char *test,
                                 int step, const char *what_failed)
{
    switch (result)
    {
    case MEASURE_UNSETTLED:
        fail_unsettled(slot, st, test, step, ok_leads);
        return 1;
    case MEASURE_READ_FAILED:
        task_fail(slot, st, what_failed);
        return 1;
    case MEASURE_STOPPED:
        task_stop(slot, st);
        return 1;
    case MEASURE_NO_REFERENCE:
        task_end_without_reference(slot, st, test, step);
        return 1;
    }
    return 0;
}

/* A measurement that changes nothing in the meter, a verification's or a
   class-test point's, at the settings in force: the snapshots of channel c
   into meter[c] and ref[c], their passes into rings[c]. */
int task_measure_in_place(int slot, meter_thread_state_t *st, readings_t meter[4], readings_t ref[4],
                            paired_reference_t rings[4], int *ok_leads, int same_passes)
{
    task_in_progress(slot, st);
    invalidate_readings(slot, st->active_leads, 0.01f);
    readings_t *m[4], *r[4];
    for (int c = 0; c < 4; c++)
    {
        meter[c] = {};
        ref[c] = {};
        m[c] = &meter[c];
        r[c] = &ref[c];
    }
    return task_measure(slot, st, 1, m, r, ok_leads, rings, same_passes);
}
