/*
 * The per-meter thread. While it has no task it keeps its meter's readings,
 * clock and counters fresh with a fixed poll cycle and serves the operator's
 * calibration-data requests; when the control thread hands it a task it
 * carries it out, records each channel's calibration status and reports
 * completion (task cleared first, then task_completion written).
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "control/log-files.h"
#include "generator/generator.h"
#include "control/display-codes.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-averaging.h"
#include "meter/meter-calibration.h"
#include "meter/uncertainty.h"
#include "meter/energy-test.h"
#include "control/config.h"
#include "meter/meter-control.h"
#include "control/shared-access.h"
#include "meter/meter-info-table.h"
#include "meter/meter-logs.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-recorder.h"
#include "serial/serial.h"

#define REQUEST_POLL_US 100000
#define UNKNOWN_TASK_PAUSE_US 100000
#define LIMP_TEST_TRIES 5
#define ACTIVE_POWER_THRESHOLD 10000.0


static void default_alert(const char *text)
{
    /* One step: several meter threads may raise alerts at the same moment. */
    post_display_message(DISPLAY_ALERT, text);
}

void (*meter_alert)(const char *text) = default_alert;

static void pause_ms(int ms)
{
    if (ms > 0)
        usleep((useconds_t) ms * 1000);
}

/* --- Wake-up between poll cycles ------------------------------------------- */

static pthread_mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake_cond;
static pthread_once_t wake_once = PTHREAD_ONCE_INIT;
static unsigned wake_count;

static void init_wake(void)
{
    monotonic_cond_init(&wake_cond);
}

static unsigned wake_count_now(void)
{
    pthread_once(&wake_once, init_wake);
    pthread_mutex_lock(&wake_lock);
    unsigned n = wake_count;
    pthread_mutex_unlock(&wake_lock);
    return n;
}

void meter_threads_wake(void)
{
    pthread_once(&wake_once, init_wake);
    pthread_mutex_lock(&wake_lock);
    wake_count++;
    pthread_cond_broadcast(&wake_cond);
    pthread_mutex_unlock(&wake_lock);
}

/* The pause after a poll cycle: ms, or less when a wake-up came since seen
   was taken, before the pass looked at its task and flags. */
static void idle_pause(int ms, unsigned seen)
{
    if (ms <= 0)
        return;
    pthread_once(&wake_once, init_wake);
    const struct timespec until = monotonic_deadline(ms);
    pthread_mutex_lock(&wake_lock);
    while (wake_count == seen)
        if (pthread_cond_timedwait(&wake_cond, &wake_lock, &until) == ETIMEDOUT)
            break;
    pthread_mutex_unlock(&wake_lock);
}

static void lock_port(int lock)
{
    int rc = lock ? pthread_mutex_lock(&port_lock) : pthread_mutex_unlock(&port_lock);
    if (rc != 0)
        meter_alert("Internal threading error.");
}

void update_cal_status(int slot, int mask, int status)
{
    for (int c = 0; c < 4; c++)
        if (mask & (1 << c))
            shared_store(&emeter[slot].cal_status[c], status);
}

/* --- Password ------------------------------------------------------------ */

/* The meter answers but will not take the password: readings need none, but
   every calibration, clock and consumption write will be refused. */
static void password_not_accepted(int slot, int tell_operator)
{
    meter_log("%2d: Password not accepted\n", slot);
    if (tell_operator)
    {
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), "Meter %d: password not accepted - writes to the meter will be refused",
                 slot + 1);
        post_display_message(DISPLAY_STATUS, text);
    }
}

/* The password goes before every write too, so that a write does not hang on
   the poll cycle having sent it since the meter last lost it. 1 when the
   meter answered, taking the password or not (a meter that needs none may
   refuse one and still take the write); 0 when it did not answer. */
static int send_password(int slot)
{
    if (meter_set_password(slot, emeter_password))
        return 1;
    if (emeter[slot].refused_command != HOST_CMD_SET_PASSWORD)
        return 0;
    password_not_accepted(slot, 0);
    return 1;
}

/* After a write that failed: when the meter answered it with a refusal, which
   write it refused and, when it had refused the password, that this is why. */
static void log_if_refused(int slot, const char *what)
{
    if (emeter[slot].refused_command == 0)
        return;
    if (emeter[slot].password_refused == 1)
        meter_log("%2d: %s refused - password not accepted\n", slot, what);
    else
        meter_log("%2d: %s refused by the meter\n", slot, what);
}

/* --- Polling cycle ------------------------------------------------------ */

int meter_get_regular_polled_readings(int slot, int step)
{
    emeter_t *m = &emeter[slot];
    int last = m->num_phases - 1;

    switch (step)
    {
    case 0:
    {
        int before = m->password_refused;
        if (meter_set_password(slot, emeter_password))
        {
            if (before == 1)
                meter_log("%2d: Password accepted\n", slot);
            return 1;
        }
        if (m->refused_command != HOST_CMD_SET_PASSWORD)
            return 0;
        /* Readings need no password: the cycle goes on. Said when it starts,
           not at every cycle. */
        if (before != 1)
            password_not_accepted(slot, 1);
        return 1;
    }
    case 1:
        return meter_get_product_info(slot) ? 2 : 0;
    case 2:
        return meter_get_datetime(slot) ? 3 : 0;
    case 3:
    case 4:
    case 5:
        if (!meter_get_readings(slot, step - 3, 1))
            return 0;
        if (step - 3 < last)
            return step + 1;
        if (m->neutral_monitored)
            return 6;
        log_readings_set(slot);
        return 7;
    case 6:
        if (!meter_get_readings(slot, FAKE_PHASE_NEUTRAL, 1))
            return 0;
        log_readings_set(slot);
        return 7;
    case 7:
    case 8:
    case 9:
        if (!meter_get_extra_readings(slot, step - 7, 1))
            return 0;
        if (step - 7 < last)
            return step + 1;
        if (m->neutral_monitored)
            return 10;
        log_readings_set(slot);
        return 11;
    case 10:
        if (!meter_get_extra_readings(slot, FAKE_PHASE_NEUTRAL, 1))
            return 0;
        log_readings_set(slot);
        return 11;
    case 11:
    case 12:
    case 13:
        if (!meter_get_consumption(slot, step - 11, 1))
            return 0;
        return (step - 11 < last) ? step + 1 : 14;
    case 14:
        /* Channel 3 of the consumption command is the aggregate. The cycle
           is complete either way; a failure has marked the meter silent. */
        meter_get_consumption(slot, FAKE_PHASE_NEUTRAL, 1);
        return 0;
    default:
        return step;
    }
}

/* --- Task helpers ------------------------------------------------------- */

static void mark_in_progress(int slot, const meter_thread_state_t *st)
{
    update_cal_status(slot, st->active_leads, CAL_STATUS_STEP_IN_PROGRESS);
}

/* The step's records go into the results database before the control
   thread learns that the step is done: a step shown done is on record. */
static void complete(int slot, int completion)
{
    results_commit_step(slot, shared_load(&emeter[slot].task), completion);
    shared_store(&emeter[slot].task, CAL_STEP_IDLE);
    shared_store(&emeter[slot].task_completion, completion);
}

static void finish(int slot, const meter_thread_state_t *st, int status, int completion)
{
    update_cal_status(slot, st->active_leads, status);
    complete(slot, completion);
}

static void reset_counters(int slot)
{
    emeter[slot].num_unity_test_currents = 0;
    emeter[slot].num_60deg_test_currents = 0;
}

static int run_in_progress(void)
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
static void meter_failed(int slot, meter_thread_state_t *st, const char *why)
{
    if (run_in_progress())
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
static void fail_task(int slot, meter_thread_state_t *st, const char *what)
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
    complete(slot, 2);
}

/* The operator stopped the run in the middle of a measurement: the step
   ends unfinished, but the meter has not failed; its channels show no
   result and it takes part in the next run as any other. */
static void stop_task(int slot, const meter_thread_state_t *st)
{
    meter_log("%2d: Measurement stopped by the operator\n", slot);
    update_cal_status(slot, st->active_leads, CAL_STATUS_INACTIVE);
    complete(slot, 2);
}

/* A meter that has failed earlier in the run takes no further part. */
static int refused_by_guard(int slot, const meter_thread_state_t *st, int keep_counters)
{
    if (!st->failed)
        return 0;
    if (!keep_counters)
        reset_counters(slot);
    complete(slot, 2);
    return 1;
}

/* Measurements and updates need a lead that carries current: without one
   there is nothing to measure and no snapshot to calibrate from, and the
   meter fails as a silent one does rather than pass untouched. */
static int refused_without_leads(int slot, meter_thread_state_t *st, int keep_counters)
{
    if (st->active_leads != 0)
        return 0;
    if (!keep_counters)
        reset_counters(slot);
    meter_log("%2d: No active lead found - meter failed\n", slot);
    snprintf(st->fail_reason, sizeof(st->fail_reason), "no active lead found");
    fail_task(slot, st, nullptr);
    return 1;
}

/* Writes the slot's image into the meter (mode as for set_calibration_data),
   has the meter take it into use and reads it back. Null when all of it went
   through, else what failed, with the reason logged. */
static const char *write_image(int slot, int mode)
{
    static const char image_write[] = "Calibration data write";
    if (!send_password(slot))
        return image_write;
    if (!set_calibration_data(slot, mode))
    {
        log_if_refused(slot, image_write);
        return image_write;
    }
    if (!meter_align_with_calibration_data(slot))
    {
        log_if_refused(slot, "Calibration alignment");
        return "Calibration alignment";
    }
    if (!meter_verify_calibration_data(slot))
        return "Calibration data read-back";
    return nullptr;
}

static int settle_limit_ms(const meter_thread_state_t *st)
{
    return st->settle_limit_ms > 0 ? st->settle_limit_ms : METER_SETTLE_LIMIT_MS;
}

/* The measurement of a test step ran out of time: the meter fails it. */
static void fail_unsettled(int slot, meter_thread_state_t *st, const char *test, int step,
                           int ok_leads)
{
    meter_log("%2d: Readings not settled within %g s at %s test step %d - meter failed "
              "(no snapshot of leads 0x%X)\n",
              slot, settle_limit_ms(st) / 1000.0, test, step, st->active_leads & ~ok_leads);
    snprintf(st->fail_reason, sizeof(st->fail_reason), "readings not settled within %g s at the %s test",
             settle_limit_ms(st) / 1000.0, test);
    fail_task(slot, st, nullptr);
}

static int stop_requested(void)
{
    return shared_load(&cal_control.stop_calibration) != 0;
}

/* --- Tasks -------------------------------------------------------------- */

static int in_limits(double factor, double def)
{
    return factor >= def * cal_low_limit && factor <= def * cal_high_limit;
}

/* Which present channels hold calibration data out of range of the
   defaults; also records the verdict per channel. */
static int failing_channels(int slot)
{
    emeter_t *m = &emeter[slot];
    int limp = m->limp_mode_supported;
    int mp = m->measured_parameters;
    int static_pc = m->phase_correction_supported && !m->dynamic_phase_correction_supported;
    int failing = 0;

    for (int c = 0; c < 4; c++)
    {
        m->calibration_data_not_ok[c] = 0;
        if (!(m->valid_phases & (1 << c)))
            continue;
        const info_phase_t *p = &m->info_data.phase[c];
        const default_scaling_t *d = &m->default_scaling[c];
        int ok = 1;
        if (mp & 0x10)
        {
            ok &= in_limits(p->I_rms_scale_factor, d->I_RMS);
            if (limp)
                ok &= in_limits(p->I_rms_limp_scale_factor, d->I_RMS_limp);
        }
        if (mp & 0x01)
            ok &= in_limits(p->P_scale_factor, d->active_power);
        if (c < FAKE_PHASE_NEUTRAL && (mp & 0x08))
        {
            ok &= in_limits(p->V_rms_scale_factor, d->V_RMS);
            if (limp)
                ok &= in_limits(p->V_rms_limp_scale_factor, d->V_RMS_limp);
        }
        if (static_pc)
            ok &= (p->phase_correction == 0);
        if (!ok)
        {
            m->calibration_data_not_ok[c] = 1;
            failing |= 1 << c;
        }
    }
    return failing;
}

static void log_image_read(int slot)
{
    emeter[slot].transfer_ptr = 0;
    meter_log("%2d: Calibration data from the meter:\n", slot);
    log_calibration_data(slot);
}

static void task_prepare_cal_parameters(int slot, meter_thread_state_t *st)
{
    /* Not even this runs for a meter that has failed earlier in the run (its
       clock setting, say): it stays failed until the run ends. */
    if (refused_by_guard(slot, st, 1))
        return;
    update_cal_status(slot, 0x0F, CAL_STATUS_INACTIVE);
    st->image_final = 0;
    if (!meter_upload_calibration_data(slot))
    {
        fail_task(slot, st, "Calibration data read");
        return;
    }
    log_image_read(slot);
    int failing = failing_channels(slot);
    if (failing == 0)
    {
        meter_log("%2d: Info memory OK\n", slot);
    }
    else
    {
        meter_log("%2d: Replacing info memory\n", slot);
        clear_in_memory_info_table(slot, 0x10 | failing);
        if (const char *what = write_image(slot, 0))
        {
            fail_task(slot, st, what);
            return;
        }
    }
    complete(slot, 1);
}

/* The power above which a lead counts as carrying current: 10 kW, or a
   tenth of the meter's rated power per element (nominal voltage times
   maximum current) where that is less, so that a transformer-operated
   meter (1 A, 6 A at most) has active leads at currents it can carry. */
static double active_power_threshold(int slot)
{
    const emeter_t *m = &emeter[slot];
    double rated = 0.1 * shared_load(&m->nominal_voltage) * shared_load(&m->maximum_current);
    return rated > 0.0 && rated < ACTIVE_POWER_THRESHOLD ? rated : ACTIVE_POWER_THRESHOLD;
}

static void task_check_active_leads(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    if (st->failed)
    {
        st->active_leads = 0;
        complete(slot, 2);
        return;
    }
    /* A new set of leads: no image written before counts for them. */
    st->image_final = 0;
    int all_read = 1;
    for (int c = 0; c < 4; c++)
    {
        if (!meter_get_readings(slot, c, 1))
        {
            all_read = 0;
            break;
        }
    }
    /* Judged on the reading just taken: the average may still hold the
       power from before the bench took the step's settings. */
    st->active_leads = 0;
    double threshold = active_power_threshold(slot);
    for (int c = 0; c < 4; c++)
        if (latest_sample(slot, &m->av_readings[c].active_power) > threshold)
            st->active_leads |= 1 << c;
    if (!all_read)
    {
        fail_task(slot, st, "Active lead check");
        return;
    }
    if (refused_without_leads(slot, st, 1))
        return;
    update_cal_status(slot, st->active_leads, CAL_STATUS_STEP_COMPLETE);
    complete(slot, 1);
}

static void task_prepare_phase_correction_table(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    if (refused_by_guard(slot, st, 1))
        return;
    if (!m->dynamic_phase_correction_supported)
    {
        complete(slot, 1);
        return;
    }
    mark_in_progress(slot, st);
    if (!get_phase_correction_table(slot))
    {
        fail_task(slot, st, "Phase correction table load");
        return;
    }
    if (!check_phase_correction_settings(slot, st->active_leads))
    {
        meter_log("%2d: Replacing phase correction table\n", slot);
        clear_in_memory_phase_correction_table(slot, st->active_leads);
        set_phase_correction_table(slot);
    }
    else
    {
        meter_log("%2d: phase correction table OK\n", slot);
    }
    finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

/* Final (which_step -1, mode 1) or rough (a test step, mode 0) update of the
   scaling factors. Only a final image written and read back lets the meter
   be shown calibrated at the end of the run. */
static void task_update_cal_parameters(int slot, meter_thread_state_t *st, int which_step, int mode)
{
    if (refused_by_guard(slot, st, 0) || refused_without_leads(slot, st, 0))
        return;
    mark_in_progress(slot, st);
    st->image_final = 0;
    const char *what = nullptr;
    info_data_t before = emeter[slot].info_data;
    if (!generate_info_table(slot, which_step, st->active_leads))
        what = "Calibration update";
    else
        what = write_image(slot, mode);
    /* A meter with dynamic phase correction builds its phase table from the
       same test currents in the update that follows: they are kept for it,
       and that update clears them. */
    if (what || !(mode && emeter[slot].dynamic_phase_correction_supported))
        reset_counters(slot);
    if (what)
    {
        fail_task(slot, st, what);
        return;
    }
    /* What went into the meter, beside what it held. */
    for (int c = 0; c < 4; c++)
        if (st->active_leads & (1 << c))
            results_add_factors(slot, c, &before.phase[c], &emeter[slot].info_data.phase[c]);
    st->image_final = mode != 0;
    finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

static void task_update_phase_correction(int slot, meter_thread_state_t *st, int which_step)
{
    if (refused_by_guard(slot, st, 1) || refused_without_leads(slot, st, 1))
        return;
    if (!emeter[slot].dynamic_phase_correction_supported)
    {
        reset_counters(slot);
        complete(slot, 1);
        return;
    }
    mark_in_progress(slot, st);
    /* The final table interpolates between test currents: with fewer than
       two there is nothing to build it from. The table reaches no meter, so
       the meter has not failed for that. */
    if (which_step < 0 && emeter[slot].num_unity_test_currents < 2)
    {
        meter_log("%2d: No test currents to build the phase table from\n", slot);
        reset_counters(slot);
        finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
        return;
    }
    int ok = generate_phase_shift_table(slot, which_step, st->active_leads) &&
             set_phase_correction_table(slot);
    reset_counters(slot);
    if (!ok)
    {
        fail_task(slot, st, "Phase correction update");
        return;
    }
    meter_log("%2d: Phase correction table built, not written - no command carries it to the meter\n", slot);
    finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

/* The information update is a run of its own: the meter takes part whatever
   happened before. */
static void task_update_meter_info(int slot, meter_thread_state_t *st)
{
    update_cal_status(slot, 0x0F, CAL_STATUS_INACTIVE);
    st->failed = 0;
    st->image_final = 0;
    if (!meter_upload_calibration_data(slot))
    {
        fail_task(slot, st, "Calibration data read");
        return;
    }
    log_image_read(slot);
    meter_log("%2d: Updating info memory\n", slot);
    if (const char *what = write_image(slot, 0))
    {
        fail_task(slot, st, what);
        return;
    }
    complete(slot, 1);
}

enum
{
    MEASURED,
    MEASURE_READ_FAILED,
    MEASURE_STOPPED,
    MEASURE_UNSETTLED,
    MEASURE_NO_REFERENCE
};

/* The step has ended on the reference meter's fault, found by the control
   thread or by another meter's measurement. */
static int reference_failed(void)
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
static int measure(int slot, meter_thread_state_t *st, int tries, readings_t *const meter[4],
                   readings_t *const ref[4], int *ok_leads, paired_reference_t rings[4])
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
        if (stop_requested())
            return MEASURE_STOPPED;
        if (reference_failed())
            return MEASURE_NO_REFERENCE;
        if (monotonic_ms() - start >= settle_limit_ms(st))
        {
            for (int c = 0; c < 4; c++)
                if ((st->active_leads & ~*ok_leads & (1 << c)) && !paired_reference_sound(&rings[c]))
                    return MEASURE_NO_REFERENCE;
            return MEASURE_UNSETTLED;
        }
        pause_ms(st->pause_ms);
    }
}

/* The step the control thread is running, when there is one. */
static const test_step_t *running_step(void)
{
    int step = shared_load(&current_calibration_step);
    return (step >= 0 && step < MAX_TEST_STEPS) ? &test_step[step] : nullptr;
}

/* A measurement the reference meter failed: the meter is not at fault and
   nothing of it changes. Its channels show what they showed before the
   measurement: calibrated when its final image is in (a verification cut
   short), else no result; a lead whose verification failed stays red. */
static void end_without_reference(int slot, const meter_thread_state_t *st, const char *test, int step)
{
    meter_log("%2d: No snapshot at %s test step %d - the reference meter gave no steady, matching readings; "
              "meter not failed\n",
              slot, test, step);
    /* The step cannot go on without the reference: the control thread ends
       it, and the other meters give up their measurements too. */
    shared_store(&cal_control.reference_fault, 1);
    int leads = st->active_leads & ~st->verify_failed;
    update_cal_status(slot, leads, st->image_final ? meter_calibrated_status(slot) : CAL_STATUS_INACTIVE);
    complete(slot, 2);
}

/* A measurement that did not end with every snapshot taken: one that ran
   out of time or could not read the meter fails it (test and step name the
   measurement in the log, what_failed the task), a stopped one or one the
   reference failed ends unfinished. 1 when the task has been ended so. */
static int measurement_cut_short(int slot, meter_thread_state_t *st, int result, int ok_leads, const char *test,
                                 int step, const char *what_failed)
{
    switch (result)
    {
    case MEASURE_UNSETTLED:
        fail_unsettled(slot, st, test, step, ok_leads);
        return 1;
    case MEASURE_READ_FAILED:
        fail_task(slot, st, what_failed);
        return 1;
    case MEASURE_STOPPED:
        stop_task(slot, st);
        return 1;
    case MEASURE_NO_REFERENCE:
        end_without_reference(slot, st, test, step);
        return 1;
    }
    return 0;
}

/* Ends a measurement whose snapshots calibrate the meter. The snapshots of
   a completed one go on record, as points of the given kind, as the values
   the factors are computed from, so that a calibration can be audited from
   the results alone. */
static void end_snapshots(int slot, meter_thread_state_t *st, int result, int ok_leads, const char *test,
                          int step, const char *what_failed, const char *kind, readings_t *const meter[4],
                          readings_t *const ref[4])
{
    if (measurement_cut_short(slot, st, result, ok_leads, test, step, what_failed))
        return;
    if (const test_step_t *t = running_step())
        for (int c = 0; c < 4; c++)
            if (st->active_leads & (1 << c))
                results_add_point(slot, c, kind, t, meter[c], ref[c], 0.0, -1);
    finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

/* Measurement at one test current: read until every active lead has a
   snapshot beside the reference of the same passes, within the settle
   limit. The paired values go on record as the meter's errors before
   calibration: they are what the factors are computed from. */
static void task_test(int slot, meter_thread_state_t *st, int test_step_index, int kind)
{
    emeter_t *m = &emeter[slot];
    if (refused_by_guard(slot, st, 1) || refused_without_leads(slot, st, 1))
        return;
    mark_in_progress(slot, st);
    m->current_phase_test_step = test_step_index;
    invalidate_readings(slot, st->active_leads, (test_step_index <= 1) ? 0.02f : 0.01f);

    int *counter = (kind == SNAPSHOT_UNITY) ? &m->num_unity_test_currents
                                            : &m->num_60deg_test_currents;
    int index = *counter;
    if (index < 0 || index >= MAX_TEST_CURRENTS)
    {
        meter_log("%2d: No room for test current %d\n", slot, index);
        fail_task(slot, st, nullptr);
        return;
    }

    readings_t *meter[4], *ref[4];
    for (int c = 0; c < 4; c++)
    {
        meter[c] = &m->readings[c][kind][index];
        ref[c] = &m->ref_readings[c][kind][index];
    }
    int ok_leads;
    paired_reference_t rings[4];
    int result = measure(slot, st, 1, meter, ref, &ok_leads, rings);
    (*counter)++;
    int unity = kind == SNAPSHOT_UNITY;
    end_snapshots(slot, st, result, ok_leads, unity ? "unity" : "60 degree", test_step_index,
                  unity ? "Unity test" : "60 degree test", "test", meter, ref);
}

/* A measurement that changes nothing in the meter, a verification's or a
   class-test point's, at the settings in force: the snapshots of channel c
   into meter[c] and ref[c], their passes into rings[c]. */
static int measure_in_place(int slot, meter_thread_state_t *st, readings_t meter[4], readings_t ref[4],
                            paired_reference_t rings[4], int *ok_leads)
{
    mark_in_progress(slot, st);
    invalidate_readings(slot, st->active_leads, 0.01f);
    readings_t *m[4], *r[4];
    for (int c = 0; c < 4; c++)
    {
        meter[c] = {};
        ref[c] = {};
        m[c] = &meter[c];
        r[c] = &ref[c];
    }
    return measure(slot, st, 1, m, r, ok_leads, rings);
}

/* Verification at the step's settings: each active lead's power error
   against the step's limit. Nothing in the meter changes. A lead that
   passes shows green, one that fails red; a lead that failed at an earlier
   verification of the run stays red. A failed verification is not a failed
   meter: it is verified at the run's other points too. */
static void task_verify(int slot, meter_thread_state_t *st)
{
    if (refused_by_guard(slot, st, 1) || refused_without_leads(slot, st, 1))
        return;
    const test_step_t *t = running_step();
    if (!t)
    {
        complete(slot, 2);
        return;
    }
    readings_t meter[4], ref[4];
    paired_reference_t rings[4];
    int ok_leads;
    int result = measure_in_place(slot, st, meter, ref, rings, &ok_leads);
    if (measurement_cut_short(slot, st, result, ok_leads, "verification", shared_load(&current_calibration_step),
                              "Verification"))
        return;
    for (int c = 0; c < 4; c++)
    {
        if (!(st->active_leads & (1 << c)))
            continue;
        double error = results_error_pct(meter[c].active_power, ref[c].active_power);
        int passed = std::fabs(error) <= t->limit;
        meter_log("%2d: Verification channel %d at %.3fA %.1f deg: error %.4f%% limit %.3f%% - %s\n", slot, c,
                  t->current, t->phase, error, t->limit, passed ? "passed" : "FAILED");
        if (!passed)
            st->verify_failed |= 1 << c;
        results_add_point(slot, c, "verify", t, &meter[c], &ref[c], t->limit, passed);
    }
    update_cal_status(slot, st->active_leads & ~st->verify_failed, meter_calibrated_status(slot));
    update_cal_status(slot, st->active_leads & st->verify_failed, CAL_STATUS_FAILED);
    complete(slot, 1);
}

int meter_class_points(int slot, accuracy_point_t points[ACCURACY_MAX_TEST_POINTS])
{
    if (!accuracy_class)
        return 0;
    const emeter_t *m = &emeter[slot];
    return accuracy_class_points(accuracy_class, shared_load(&m->basis_current), shared_load(&m->maximum_current),
                                 points, ACCURACY_MAX_TEST_POINTS);
}

/* The meter's own point at the class-test point in progress: the same
   power factor and current. -1 when the point is not one of its own (a
   batch of meters reporting different currents runs the points of all). */
static int own_class_point(const meter_thread_state_t *st)
{
    for (int k = 0; k < st->num_class_points; k++)
    {
        const accuracy_point_t *p = &st->class_points[k];
        if (p->pf == class_point.pf && accuracy_same_current(p->current, class_point.settings.current))
            return k;
    }
    return -1;
}

/* The applied voltage is the meter's own (the acceptance tests judge a
   meter at its nominal voltage; the no-load test at its multiple of it):
   1 when within 0.5 %, else 0 with why in words. */
static int at_own_voltage(int slot, double multiple, char *why, size_t size)
{
    double own = multiple * shared_load(&emeter[slot].nominal_voltage);
    double applied = class_point.settings.voltage;
    if (own > 0.0 && std::fabs(applied - own) <= 0.005 * own)
        return 1;
    snprintf(why, size, "applied at %.1f V, the meter's is %.1f V", applied, own);
    return 0;
}

/* A class-test point of the meter's not made: recorded on each active lead
   with the reason, and the meter cannot be accepted on it. */
static void class_point_not_made(int slot, const meter_thread_state_t *st, int index, const accuracy_point_t *p,
                                 const char *why)
{
    char name[ACCEPTANCE_POINT_NAME_SIZE], text[ACCEPTANCE_TEXT_SIZE];
    acceptance_point_name(p, name, sizeof(name));
    snprintf(text, sizeof(text), "%s not measured - %s", name, why);
    meter_log("%2d: Class test point %s\n", slot, text);
    meter_acceptance_not_made(slot, text);
    test_step_t applied = class_point.settings;
    applied.current = p->current;
    applied.phase = p->phase;
    for (int c = 0; c < 4; c++)
        if (st->active_leads & (1 << c))
            results_add_accuracy_point(slot, c, &applied, index, p, nullptr, nullptr, NAN, NAN,
                                       POINT_VERDICT_UNDECIDED, why);
}

/* The task of a class-test point ends; after the test's last point, the
   meter's own points the test did not run (above the batch's lowest
   maximum current) are on record as not measured. */
static void end_class_point(int slot, meter_thread_state_t *st, int test_over)
{
    if (test_over)
        for (int k = 0; k < st->num_class_points; k++)
            if (st->class_verdicts[k] < 0)
            {
                st->class_verdicts[k] = POINT_VERDICT_UNDECIDED;
                class_point_not_made(slot, st, k, &st->class_points[k],
                                     "the batch is not tested above its lowest maximum current");
            }
    complete(slot, 1);
}

/* The leads' lights while the acceptance tests go on: a lead that failed a
   point or a test, or a verification, red; the others their step
   complete. Green comes only with the meter's acceptance at the run's end. */
static void show_acceptance_progress(int slot, const meter_thread_state_t *st)
{
    int red = st->active_leads & (st->class_failed | st->verify_failed);
    update_cal_status(slot, st->active_leads & ~red, CAL_STATUS_STEP_COMPLETE);
    update_cal_status(slot, red, CAL_STATUS_FAILED);
}

/* A measurement begun at began_ms over which the reference's readings did
   not change at all: the reference froze before the point's first pass,
   though its freeze is recognised only some seconds later. The point is
   discarded and the step ends on the reference's fault. */
static int frozen_over_passes(int slot, long long began_ms)
{
    long long since = ref_meter_unchanged_since_ms();
    if (since <= 0 || since > began_ms) /* never published, or moved since */
        return 0;
    meter_log("%2d: The reference meter's readings did not change over the point's passes - point discarded\n", slot);
    return 1;
}

/* One point of the class test: each active lead's power error beside the
   reference, its expanded uncertainty (the scatter of the paired errors of
   the measurement's passes, the reference's stated accuracy and the
   meter's reading resolution) and its verdict against the point's limit
   under the configured rule. Nothing in the meter changes. A lead that
   fails a point shows red and the meter is rejected at once; a repeated
   class-test step adds its points to the earlier ones. */
static void task_class_point(int slot, meter_thread_state_t *st)
{
    int index = shared_load(&current_class_point);
    int num_points = class_point.num_points;
    if (index == 0)
    {
        st->num_class_points = meter_class_points(slot, st->class_points);
        for (int k = 0; k < ACCURACY_MAX_TEST_POINTS; k++)
            st->class_verdicts[k] = -1;
    }
    int test_over = index == num_points - 1;
    if (refused_by_guard(slot, st, 1) || refused_without_leads(slot, st, 1))
        return;
    meter_acceptance_begin(slot);
    int k = own_class_point(st);
    if (k < 0 || index < 0)
    {
        end_class_point(slot, st, test_over);
        return;
    }
    const accuracy_point_t *point = &st->class_points[k];
    char why[128];
    if (!at_own_voltage(slot, 1.0, why, sizeof(why)))
    {
        st->class_verdicts[k] = POINT_VERDICT_UNDECIDED;
        class_point_not_made(slot, st, index, point, why);
        end_class_point(slot, st, test_over);
        return;
    }
    readings_t meter[4], ref[4];
    paired_reference_t rings[4];
    int ok_leads;
    long long began = monotonic_ms();
    int result = measure_in_place(slot, st, meter, ref, rings, &ok_leads);
    if (result == MEASURED && frozen_over_passes(slot, began))
        result = MEASURE_NO_REFERENCE;
    if (measurement_cut_short(slot, st, result, ok_leads, "class", shared_load(&current_calibration_step), "Class test"))
        return;
    int point_verdict = POINT_VERDICT_PASS;
    for (int c = 0; c < 4; c++)
    {
        if (!(st->active_leads & (1 << c)))
            continue;
        double error = results_error_pct(meter[c].active_power, ref[c].active_power);
        double errors[AVERAGE_RING];
        int n = paired_power_errors(&rings[c], errors);
        /* The meter's and the reference's reading resolutions, each a
           rectangular term of its own: at the lowest currents of a 1 A
           meter a reference that carries hundredths of a watt is a few
           tenths of a percent off at most. */
        double resolution = 100.0 * std::hypot(METER_POWER_RESOLUTION_W / std::fabs(meter[c].active_power),
                                               ref_meter_power_resolution() / std::fabs(ref[c].active_power));
        uncertainty_t u;
        int verdict;
        if (uncertainty_evaluate(errors, n, reference_accuracy, resolution, 0.0, &u))
            verdict = decide_point(accuracy_decision_rule, error, point->limit, u.expanded);
        else
        {
            /* An error whose uncertainty cannot be stated decides nothing. */
            u.expanded = NAN;
            verdict = POINT_VERDICT_UNDECIDED;
        }
        meter_log("%2d: Class test channel %d at %s (%.3fA) PF %s: error %.4f%% U %.4f%% limit %.2f%% - %s\n", slot,
                  c, point->label, point->current, accuracy_pf_name(point->pf), error, u.expanded, point->limit,
                  point_verdict_name(verdict));
        results_add_accuracy_point(slot, c, &class_point.settings, index, point, &meter[c], &ref[c], error, u.expanded,
                                   verdict, nullptr);
        if (verdict == POINT_VERDICT_FAIL)
        {
            point_verdict = POINT_VERDICT_FAIL;
            st->class_failed |= 1 << c;
        }
        else if (verdict == POINT_VERDICT_UNDECIDED && point_verdict == POINT_VERDICT_PASS)
            point_verdict = POINT_VERDICT_UNDECIDED;
    }
    show_acceptance_progress(slot, st);
    st->class_verdicts[k] = point_verdict;
    char name[ACCEPTANCE_POINT_NAME_SIZE];
    acceptance_point_name(point, name, sizeof(name));
    meter_acceptance_point(slot, k, name, point_verdict);
    end_class_point(slot, st, test_over);
}

/* --- Energy tests ---------------------------------------------------------- */

/* Reads the meter's aggregate register: its imported active energy in
   register steps, and the time it was asked for (seconds). */
static int read_register(int slot, long long *steps, double *t)
{
    /* The meter takes its count when the request arrives: the time is the
       request's. */
    double asked = monotonic_ms() / 1000.0;
    if (!meter_get_consumption(slot, 3, 3))
        return 0;
    *steps = emeter[slot].consumption[4].imported_active_energy;
    *t = asked;
    return 1;
}

/* An energy test that could not read the register: ended unfinished on the
   operator's stop, else the meter, no longer answering, fails. */
static void register_unread(int slot, meter_thread_state_t *st)
{
    if (stop_requested())
        stop_task(slot, st);
    else
        fail_task(slot, st, "Register read");
}

static int pass_ms(const meter_thread_state_t *st)
{
    return st->pause_ms > 0 ? st->pause_ms : 100;
}

/* Waits ms, a pass at a time; 0 when the operator stopped the run. */
static int wait_passes(const meter_thread_state_t *st, long long ms)
{
    long long end = monotonic_ms() + ms;
    while (monotonic_ms() < end)
    {
        if (stop_requested())
            return 0;
        pause_ms((int) std::min<long long>(pass_ms(st), end - monotonic_ms()));
    }
    return 1;
}

/* An energy test's end: recorded (one not made with its reason), added to
   the meter's acceptance, and shown (a failure turns the meter's leads
   red: its register is the whole meter's). */
static void end_energy_test(int slot, meter_thread_state_t *st, int which, const energy_point_t *p)
{
    results_add_energy_point(slot, &class_point.settings, p);
    if (p->reason)
        meter_acceptance_not_made(slot, p->reason);
    else
        meter_acceptance_energy(slot, which, p->verdict);
    if (p->verdict == POINT_VERDICT_FAIL)
        st->class_failed |= st->active_leads;
    show_acceptance_progress(slot, st);
    complete(slot, 1);
}

/* The energy test's setting is the meter's own current (a batch of
   different currents runs each in turn). */
static int at_own_current(double own)
{
    return accuracy_same_current(class_point.settings.current, own);
}

/* An energy test of the meter's that cannot be made (why in words): on
   record with empty figures and the reason, and the meter cannot be
   accepted on it. */
static void energy_not_made(int slot, meter_thread_state_t *st, int which, const char *kind, const char *why)
{
    char text[ACCEPTANCE_TEXT_SIZE];
    snprintf(text, sizeof(text), "%s not made - %s", acceptance_energy_test_name(which), why);
    meter_log("%2d: %s\n", slot, text);
    energy_point_t p = {kind, kind, NAN, 0, NAN, NAN, NAN, NAN, NAN, POINT_VERDICT_UNDECIDED, text};
    end_energy_test(slot, st, which, &p);
}

/* No-load test: at the class's no-load voltage and no current, over the
   class's period for the meter, its register may count at most one step. */
static void task_no_load(int slot, meter_thread_state_t *st)
{
    if (refused_by_guard(slot, st, 1))
        return;
    if (!meter_ratings_known(slot))
    {
        complete(slot, 1);
        return;
    }
    meter_acceptance_begin(slot);
    emeter_t *m = &emeter[slot];
    double period;
    char why[128];
    if (!energy_no_load_seconds(accuracy_class, register_step_wh, m->num_phases, shared_load(&m->nominal_voltage),
                                shared_load(&m->maximum_current), &period))
    {
        energy_not_made(slot, st, ENERGY_TEST_NO_LOAD, "no-load", "no period for the meter's figures");
        return;
    }
    if (!at_own_voltage(slot, accuracy_class->no_load_voltage, why, sizeof(why)))
    {
        energy_not_made(slot, st, ENERGY_TEST_NO_LOAD, "no-load", why);
        return;
    }
    mark_in_progress(slot, st);
    long long r0, r1;
    double t0, t1;
    if (!wait_passes(st, ENERGY_SETTLE_MS) || !read_register(slot, &r0, &t0) ||
        !wait_passes(st, (long long) (period * 1000.0)) || !read_register(slot, &r1, &t1))
    {
        register_unread(slot, st);
        return;
    }
    long long steps = r1 - r0;
    energy_point_t p = {"no-load", "no-load", t1 - t0, steps, steps * register_step_wh, NAN, NAN, NAN, 1.0,
                        steps <= 1 ? POINT_VERDICT_PASS : POINT_VERDICT_FAIL, nullptr};
    meter_log("%2d: No-load test: %lld register steps in %.1f s at %.1fV, no current (at most 1) - %s\n", slot, steps,
              t1 - t0, class_point.settings.voltage, point_verdict_name(p.verdict));
    end_energy_test(slot, st, ENERGY_TEST_NO_LOAD, &p);
}

/* Starting test: at the class's starting current for the meter, PF 1, its
   register must count a step within the class's starting time. The
   register is read a pass at a time and once more at the limit itself: a
   step counted only after the limit does not count. */
static void task_starting(int slot, meter_thread_state_t *st)
{
    if (refused_by_guard(slot, st, 1))
        return;
    emeter_t *m = &emeter[slot];
    int ib = shared_load(&m->basis_current);
    if (!meter_ratings_known(slot) || !at_own_current(accuracy_class_starting_current(accuracy_class, ib)))
    {
        complete(slot, 1);
        return;
    }
    meter_acceptance_begin(slot);
    double limit_s;
    char why[128];
    if (!energy_starting_seconds(accuracy_class, register_step_wh, m->num_phases, shared_load(&m->nominal_voltage), ib,
                                 &limit_s))
    {
        energy_not_made(slot, st, ENERGY_TEST_STARTING, "starting", "no starting time for the meter's figures");
        return;
    }
    if (!at_own_voltage(slot, 1.0, why, sizeof(why)))
    {
        energy_not_made(slot, st, ENERGY_TEST_STARTING, "starting", why);
        return;
    }
    mark_in_progress(slot, st);
    long long r0, r;
    double t0, t;
    if (!wait_passes(st, ENERGY_SETTLE_MS) || !read_register(slot, &r0, &t0))
    {
        register_unread(slot, st);
        return;
    }
    do
    {
        double left_ms = (t0 + limit_s) * 1000.0 - (double) monotonic_ms();
        if (!wait_passes(st, (long long) std::max(0.0, std::min((double) pass_ms(st), left_ms))))
        {
            stop_task(slot, st);
            return;
        }
        if (!read_register(slot, &r, &t))
        {
            register_unread(slot, st);
            return;
        }
    } while (r == r0 && t - t0 < limit_s);
    long long steps = r - r0;
    int in_time = t - t0 <= limit_s + 1e-3;
    energy_point_t p = {"starting", "starting", t - t0, steps, steps * register_step_wh, NAN, NAN, NAN, 1.0,
                        steps >= 1 && in_time ? POINT_VERDICT_PASS : POINT_VERDICT_FAIL, nullptr};
    meter_log("%2d: Starting test at %.4fA: %lld register steps in %.1f s (at least 1 within %.1f s) - %s\n", slot,
              class_point.settings.current, steps, t - t0, limit_s, point_verdict_name(p.verdict));
    end_energy_test(slot, st, ENERGY_TEST_STARTING, &p);
}

/* Register test: at the meter's basic (or nominal) current, PF 1, the
   energy its register counts against the reference's over the same
   interval (the total of the meter's phases, each reading's power over its
   own interval). The interval is long enough that the register's step
   takes at most a tenth of the limit in U, within REGISTER_TEST_MIN_S and
   REGISTER_TEST_MAX_S. Its uncertainty: the reference's stated accuracy,
   the register's step over the energy (at both readings), and the scatter
   of the reference's power over the interval. */
static void task_register(int slot, meter_thread_state_t *st)
{
    if (refused_by_guard(slot, st, 1))
        return;
    emeter_t *m = &emeter[slot];
    int ib = shared_load(&m->basis_current), imax = shared_load(&m->maximum_current);
    if (!meter_ratings_known(slot) || !at_own_current(ib))
    {
        complete(slot, 1);
        return;
    }
    meter_acceptance_begin(slot);
    double limit;
    char why[128];
    if (!accuracy_class_limit(accuracy_class, ib, imax, ib, ACCURACY_PF_1, &limit))
    {
        snprintf(why, sizeof(why), "no class limit at %d A for a maximum current of %d A", ib, imax);
        energy_not_made(slot, st, ENERGY_TEST_REGISTER, "register", why);
        return;
    }
    if (!at_own_voltage(slot, 1.0, why, sizeof(why)))
    {
        energy_not_made(slot, st, ENERGY_TEST_REGISTER, "register", why);
        return;
    }
    double power = m->num_phases * class_point.settings.voltage * class_point.settings.current;
    double duration;
    if (energy_register_seconds(register_step_wh, power, limit, UNCERTAINTY_COVERAGE, REGISTER_TEST_MIN_S,
                                REGISTER_TEST_MAX_S, &duration))
        meter_log("%2d: Register test counts for %.0f s, its longest: the register step takes more than a tenth "
                  "of the limit in U\n",
                  slot, duration);
    mark_in_progress(slot, st);
    /* The reference first steady and matching, within the settle limit. */
    long long start = monotonic_ms();
    while (!ref_meter_ready())
    {
        if (stop_requested())
        {
            stop_task(slot, st);
            return;
        }
        if (reference_failed() || monotonic_ms() - start >= settle_limit_ms(st))
        {
            end_without_reference(slot, st, "register", shared_load(&current_calibration_step));
            return;
        }
        pause_ms(pass_ms(st));
    }
    std::vector<energy_reading_t> readings;
    long long r0 = 0, r1 = 0;
    double t0 = 0.0, t1 = 0.0;
    int ok = read_register(slot, &r0, &t0);
    bool ended = false;
    while (ok && !ended)
    {
        pause_ms(pass_ms(st));
        if (stop_requested())
        {
            stop_task(slot, st);
            return;
        }
        double now = monotonic_ms() / 1000.0;
        if (now - t0 >= duration && t1 == 0.0)
        {
            ok = read_register(slot, &r1, &t1);
            now = monotonic_ms() / 1000.0;
            ended = true;
        }
        double total = 0.0;
        int usable = 1;
        for (int p = 0; p < m->num_phases && p < 3; p++)
        {
            readings_t r = {};
            usable &= ref_meter_phase_matching(p) && snapshot_ref_meter(&r, p);
            total += r.active_power;
        }
        if (usable)
            readings.push_back({now, total});
    }
    double ref_wh = 0.0;
    if (!ok)
    {
        register_unread(slot, st);
        return;
    }
    if (readings.empty() || !energy_reference_wh(readings.data(), (int) readings.size(), readings[0].t - t0, t0, t1,
                                                 &ref_wh) || !(ref_wh > 0.0))
    {
        end_without_reference(slot, st, "register", shared_load(&current_calibration_step));
        return;
    }
    long long steps = r1 - r0;
    double meter_wh = steps * register_step_wh;
    double error = energy_register_error_pct(meter_wh, ref_wh);
    double mean = 0.0;
    for (const energy_reading_t &r : readings)
        mean += r.power;
    mean /= (double) readings.size();
    std::vector<double> scatter;
    for (const energy_reading_t &r : readings)
        scatter.push_back((r.power / mean - 1.0) * 100.0);
    uncertainty_t u;
    int verdict;
    /* The count is the difference of two readings, each cut to a whole
       step: the step's term counts twice over. */
    double step_pct = std::sqrt(2.0) * uncertainty_register_step_percent(register_step_wh, ref_wh);
    if (uncertainty_evaluate(scatter.data(), (int) scatter.size(), reference_accuracy, 0.0, step_pct, &u))
        verdict = decide_point(accuracy_decision_rule, error, limit, u.expanded);
    else
    {
        u.expanded = NAN;
        verdict = POINT_VERDICT_UNDECIDED;
    }
    energy_point_t p = {"register", accuracy_class->base == ACCURACY_BASE_IN ? "In" : "Ib", t1 - t0, steps, meter_wh,
                        ref_wh, error, u.expanded, limit, verdict, nullptr};
    meter_log("%2d: Register test at %s (%.3fA) PF 1: %lld steps, %.3f Wh against %.3f Wh of the reference in "
              "%.1f s: error %.4f%% U %.4f%% limit %.2f%% - %s\n",
              slot, p.label, class_point.settings.current, steps, meter_wh, ref_wh, t1 - t0, error, u.expanded, limit,
              point_verdict_name(verdict));
    end_energy_test(slot, st, ENERGY_TEST_REGISTER, &p);
}

/* Limp-mode measurement: readings with extra attempts (a meter in limp mode
   answers slowly), one snapshot per active lead, within the settle limit. */
static void task_test_limp_mode(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    if (refused_by_guard(slot, st, 1) || refused_without_leads(slot, st, 1))
        return;
    if (!m->limp_mode_supported)
    {
        finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
        return;
    }
    mark_in_progress(slot, st);
    m->current_phase_test_step = 0;
    invalidate_readings(slot, st->active_leads, 0.01f);

    readings_t *meter[4], *ref[4];
    for (int c = 0; c < 4; c++)
    {
        meter[c] = &m->readings[c][SNAPSHOT_LIMP][0];
        ref[c] = &m->ref_readings[c][SNAPSHOT_LIMP][0];
    }
    int ok_leads;
    paired_reference_t rings[4];
    int result = measure(slot, st, LIMP_TEST_TRIES, meter, ref, &ok_leads, rings);
    end_snapshots(slot, st, result, ok_leads, "limp-mode", 0, "Limp-mode test", "limp", meter, ref);
}

static void task_set_rtc(int slot, meter_thread_state_t *st)
{
    if (refused_by_guard(slot, st, 0))
        return;
    mark_in_progress(slot, st);
    int ok = send_password(slot) && meter_set_datetime(slot);
    reset_counters(slot);
    if (ok)
    {
        finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
        return;
    }
    log_if_refused(slot, "Clock write");
    fail_task(slot, st, "Clock setting");
}

/* The last task of a run. The meter is shown calibrated only when its final
   image went in and was read back in this run. */
static void task_check_ok(int slot, meter_thread_state_t *st)
{
    if (refused_by_guard(slot, st, 0) || refused_without_leads(slot, st, 0))
        return;
    mark_in_progress(slot, st);
    int ok = send_password(slot) &&
             meter_set_consumption(slot, (uint64_t) (int64_t) initial_meter_consumption_level);
    reset_counters(slot);
    if (!ok)
    {
        log_if_refused(slot, "Consumption write");
        fail_task(slot, st, "Consumption setting");
        return;
    }
    if (st->image_final)
    {
        if (emeter[slot].dynamic_phase_correction_supported)
            meter_log("%2d: Scaling factors written, phase error not corrected - no command carries the phase "
                      "correction table to the meter\n",
                      slot);
        finish(slot, st, meter_calibrated_status(slot), 1);
        return;
    }
    meter_log("%2d: No final calibration data written in this run - not shown calibrated\n", slot);
    finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

/* --- The line ------------------------------------------------------------ */

/* A line whose reads or writes fail (its device gone) is closed and opened
   again on a growing back-off, under port_lock as at start. A failure during
   a run fails the meter for the rest of the run; once it answers on the new
   line it takes part from the next run. */
static void look_after_line(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    meter_msg_t *link = &m->meter_msg;
    const char *name = m->device_name ? m->device_name : "";
    long long now = monotonic_ms();

    if (link->serial_port >= 0 && !link->line_failed)
        return;
    if (link->serial_port >= 0)
    {
        lock_port(1);
        meter_close(link);
        lock_port(0);
        link->no_response = 1;
        st->reopened = 0;
        if (st->reopen_wait_ms <= 0)
            st->reopen_wait_ms = METER_REOPEN_FIRST_MS;
        st->reopen_at_ms = now + st->reopen_wait_ms;
        meter_log("%2d: Line failed - %s closed, reopening in %g s\n", slot, name,
                  st->reopen_wait_ms / 1000.0);
        if (run_in_progress() && !st->failed)
        {
            meter_log("%2d: Line failed during the run - meter failed\n", slot);
            meter_failed(slot, st, "its line failed during the run");
        }
        return;
    }
    if (now < st->reopen_at_ms)
        return;
    lock_port(1);
    int rc = meter_reopen(link, name);
    lock_port(0);
    if (rc == 0)
    {
        meter_log("%2d: Line reopened - %s\n", slot, name);
        st->reopened = 1;
        st->step = 0;
        return;
    }
    st->reopen_wait_ms = st->reopen_wait_ms * 2 > METER_REOPEN_MAX_MS ? METER_REOPEN_MAX_MS
                                                                      : st->reopen_wait_ms * 2;
    st->reopen_at_ms = now + st->reopen_wait_ms;
    meter_log("%2d: Line reopen failed - %s, next try in %g s\n", slot, name,
              st->reopen_wait_ms / 1000.0);
}

/* The meter answers on a reopened line. */
static void check_answering_again(int slot, meter_thread_state_t *st)
{
    const meter_msg_t *link = &emeter[slot].meter_msg;
    if (!st->reopened || link->serial_port < 0 || link->line_failed || link->no_response != 0)
        return;
    st->reopened = 0;
    st->reopen_wait_ms = 0;
    if (st->failed && run_in_progress())
        meter_log("%2d: Meter answering again - it takes part from the next run\n", slot);
    else
        meter_log("%2d: Meter answering again\n", slot);
}

/* --- The loop ----------------------------------------------------------- */

static void idle_pass(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    /* No run going on: the last one is over. A meter that failed in it takes
       part in the next one from its first task, and what was written into
       it then does not count for the next. */
    if (!run_in_progress())
    {
        st->failed = 0;
        st->image_final = 0;
        st->verify_failed = 0;
        st->num_class_points = 0;
        st->class_failed = 0;
    }
    if (shared_load(&m->get_calibration_data_requested))
    {
        get_calibration_data(slot);
        shared_store(&m->get_calibration_data_requested, 0);
    }
    else if (shared_load(&m->set_calibration_data_requested))
    {
        st->image_final = 0;
        if (const char *what = write_image(slot, 0))
            meter_log("%2d: %s failed\n", slot, what);
        shared_store(&m->set_calibration_data_requested, 0);
    }
    else
    {
        st->step = meter_get_regular_polled_readings(slot, st->step);
        if (st->step == 0)
            idle_pause(st->pause_ms, st->wake_seen);
    }
}

/* One task carried out to completion, or one idle pass. */
static void carry_out(int slot, meter_thread_state_t *st)
{
    /* Taken before the task and the flags are read: a hand-over after this
       point ends the pause that may follow. */
    st->wake_seen = wake_count_now();
    int task = shared_load(&emeter[slot].task);

    if (task >= CAL_STEP_TEST_AT_UNITY && task <= CAL_STEP_TEST_AT_UNITY + 15)
    {
        task_test(slot, st, task - CAL_STEP_TEST_AT_UNITY, SNAPSHOT_UNITY);
        return;
    }
    if (task >= CAL_STEP_TEST_AT_60DEG && task <= CAL_STEP_TEST_AT_60DEG + 15)
    {
        task_test(slot, st, task - CAL_STEP_TEST_AT_60DEG, SNAPSHOT_60DEG);
        return;
    }
    switch (task)
    {
    case CAL_STEP_IDLE:
        idle_pass(slot, st);
        break;
    case CAL_STEP_PREPARE_CAL_PARAMETERS:
        task_prepare_cal_parameters(slot, st);
        break;
    case CAL_STEP_CHECK_ACTIVE_LEADS:
        task_check_active_leads(slot, st);
        break;
    case CAL_STEP_PREPARE_PHASE_CORRECTION_TABLE:
        task_prepare_phase_correction_table(slot, st);
        break;
    case CAL_STEP_UPDATE_CAL_PARAMETERS:
        meter_log("%2d: Update cal parameters\n", slot);
        task_update_cal_parameters(slot, st, -1, 1);
        break;
    case CAL_STEP_UPDATE_PHASE_CORRECTION:
        meter_log("%2d: Update phase correction\n", slot);
        task_update_phase_correction(slot, st, -1);
        break;
    case CAL_STEP_UPDATE_ROUGH_CAL_PARAMETERS:
        task_update_cal_parameters(slot, st, current_calibration_step, 0);
        break;
    case CAL_STEP_UPDATE_ROUGH_PHASE_CORRECTION:
        task_update_phase_correction(slot, st, current_calibration_step);
        break;
    case CAL_STEP_UPDATE_METER_INFO:
        task_update_meter_info(slot, st);
        break;
    case CAL_STEP_TEST_LIMP_MODE:
        task_test_limp_mode(slot, st);
        break;
    case CAL_STEP_SET_RTC:
        task_set_rtc(slot, st);
        break;
    case CAL_STEP_CHECK_OK:
        task_check_ok(slot, st);
        break;
    case CAL_STEP_VERIFY:
        task_verify(slot, st);
        break;
    case CAL_STEP_CLASS_POINT:
        task_class_point(slot, st);
        break;
    case CAL_STEP_REGISTER:
        task_register(slot, st);
        break;
    case CAL_STEP_STARTING:
        task_starting(slot, st);
        break;
    case CAL_STEP_NO_LOAD:
        task_no_load(slot, st);
        break;
    default:
        /* Not a task of this thread: leave it in place and look again. */
        usleep(UNKNOWN_TASK_PAUSE_US);
        break;
    }
}

void meter_thread_pass(int slot, meter_thread_state_t *st)
{
    look_after_line(slot, st);
    carry_out(slot, st);
    check_answering_again(slot, st);
}

int meter_thread_start(int slot)
{
    emeter_t *m = &emeter[slot];
    const char *name = m->device_name ? m->device_name : "";
    char log_name[50];

    meter_log("%2d: Meter thread started - %s at %d baud\n", slot, name, m->baud_rate);
    snprintf(log_name, sizeof(log_name), "meter-log-%d.txt", slot);
    /* Not through a symbolic link planted in its place. */
    m->log_file = open_log_file(log_name);
    if (!m->log_file)
        meter_log("%2d: Failed to open log file %s\n", slot, log_name);

    lock_port(1);
    if (m->device_name == nullptr || meter_init(&m->meter_msg, name, m->baud_rate, slot) < 0)
    {
        char text[DISPLAY_TEXT_SIZE];
        lock_port(0);
        snprintf(text, sizeof(text), "Cannot open e-meter serial port '%s'", name);
        meter_alert(text);
        meter_log("%2d: Failed to init - %s at %d baud\n", slot, name, m->baud_rate);
        meter_log_flush();
        /* Without a line the meter can take no task: show it failed and let
           the control thread and the operator interface stop waiting. */
        update_cal_status(slot, 0x0F, CAL_STATUS_FAILED);
        shared_store(&m->gone, 1);
        return 0;
    }
    meter_log("%2d: Set tracing %d\n", slot, m->log_requests);
    meter_set_tracing(&m->meter_msg, m->log_requests);
    lock_port(0);

    for (int c = 0; c < 4; c++)
    {
        const default_scaling_t *d = &cal_control.default_scaling[c];
        m->default_scaling[c].V_RMS = d->V_RMS;
        m->default_scaling[c].V_RMS_limp = d->V_RMS_limp;
        m->default_scaling[c].I_RMS = d->I_RMS;
        m->default_scaling[c].I_RMS_limp = d->I_RMS_limp;
        m->default_scaling[c].active_power = d->active_power;
    }
    return 1;
}

void *meter_thread(void *arg)
{
    int slot = (int) (intptr_t) arg;
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return nullptr;
    if (!meter_thread_start(slot))
        return nullptr;
    meter_thread_state_t st = {};
    st.pause_ms = 1000;
    st.settle_limit_ms = METER_SETTLE_LIMIT_MS;
    for (;;)
        meter_thread_pass(slot, &st);
    return nullptr;
}

static int request(int slot, int *flag)
{
    emeter_t *m = &emeter[slot];
    if (slot < 0 || slot >= NUM_METER_SLOTS || m->device_name == nullptr || shared_load(&m->gone))
        return 0;
    shared_store(flag, 1);
    meter_threads_wake();
    while (shared_load(flag))
    {
        if (shared_load(&m->gone))
        {
            shared_store(flag, 0);
            break;
        }
        usleep(REQUEST_POLL_US);
    }
    return 0;
}

int request_get_calibration_data(int slot)
{
    return request(slot, &emeter[slot].get_calibration_data_requested);
}

int request_set_calibration_data(int slot)
{
    return request(slot, &emeter[slot].set_calibration_data_requested);
}
