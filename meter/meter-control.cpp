/*
 * The per-meter thread. While it has no task it keeps its meter's readings,
 * clock and counters fresh with a fixed poll cycle and serves the operator's
 * calibration-data requests; when the control thread hands it a task it
 * carries it out (the calibration tasks and the acceptance tests are units
 * of their own) and reports completion (task cleared first, then
 * task_completion written). It looks after its serial line too: a line that
 * fails is closed and opened again.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "meter/acceptance-tasks.h"
#include "meter/calibration-tasks.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-info-table.h"
#include "meter/meter-control.h"
#include "meter/meter-dumps.h"
#include "meter/meter-logs.h"
#include "serial/serial.h"

#define REQUEST_POLL_US 100000
#define UNKNOWN_TASK_PAUSE_US 100000

static void default_alert(const char *text)
{
    /* One step: several meter threads may raise alerts at the same moment. */
    post_display_message(DISPLAY_ALERT, text);
}

void (*meter_alert)(const char *text) = default_alert;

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
            meter_password_not_accepted(slot, 1);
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
        if (meter_run_in_progress() && !st->failed)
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
    if (st->failed && meter_run_in_progress())
        meter_log("%2d: Meter answering again - it takes part from the next run\n", slot);
    else
        meter_log("%2d: Meter answering again\n", slot);
}

static void idle_pass(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    /* No run going on: the last one is over. A meter that failed in it takes
       part in the next one from its first task, and what was written into
       it then does not count for the next. */
    if (!meter_run_in_progress())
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
        if (const char *what = meter_write_image(slot, 0))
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
