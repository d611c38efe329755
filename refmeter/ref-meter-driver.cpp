/*
 * The steps every reference-meter driver takes the same way: opening its
 * serial port under port_lock with the framework's alert texts, writing
 * requests under serial_write_lock, and keeping the record's summary
 * (readings_steady, no_response, the failure count) after each exchange.
 */
#include <cstdarg>
#include <cstdio>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

static void ref_alert(const char *text)
{
    post_display_message(DISPLAY_ALERT, text);
}

static void ref_lock(pthread_mutex_t *m, int lock)
{
    if ((lock ? pthread_mutex_lock(m) : pthread_mutex_unlock(m)) != 0)
        ref_alert("Internal threading error.");
}

int ref_meter_open_port(const char *name, int baud_rate)
{
    int port = -1;
    ref_lock(&port_lock, 1);
    if (name != nullptr)
        port = serial_open(name, baud_rate, SERIAL_PARITY_NONE, 8);
    /* Why it failed, from this thread's last open. */
    const char *reason = name != nullptr ? serial_last_error() : "no device name";
    ref_lock(&port_lock, 0);
    if (port < 0)
    {
        char text[DISPLAY_TEXT_SIZE];
        /* A long device name is cut to fit the alert text. */
        snprintf(text, sizeof(text), "Cannot open reference meter serial port '%.90s'", name ? name : "");
        if (log_file)
        {
            fprintf(log_file, "%s\n%s\n", text, reason);
            fflush(log_file);
        }
        ref_alert(text);
    }
    return port;
}

void ref_meter_alert_no_interface(void)
{
    ref_alert("Cannot initialise reference meter interface.");
}

int ref_meter_write(int port, const void *data, int len)
{
    if (ref_meter_readings.log_requests && log_file)
    {
        fprintf(log_file, "Ref meter: Sending %d\n", len);
        fflush(log_file);
    }
    ref_lock(&serial_write_lock, 1);
    int ok = serial_write(port, data, len);
    ref_lock(&serial_write_lock, 0);
    return ok;
}

/* The readings the staleness test watches: every phase's voltage, current,
   powers and angle, and the frequency. */
static void note_staleness(void)
{
    ref_meter_t *r = &ref_meter_readings;
    double values[REF_FROZEN_VALUES];
    int n = 0;
    for (int p = PHASE_RED; p <= PHASE_BLUE; p++)
    {
        const ref_meter_phase_t *ph = &r->phase[p];
        values[n++] = shared_load(&ph->voltage);
        values[n++] = shared_load(&ph->current);
        values[n++] = shared_load(&ph->active_power);
        values[n++] = shared_load(&ph->reactive_power);
        values[n++] = shared_load(&ph->phase_shift);
    }
    values[n++] = shared_load(&r->phase[PHASE_RED].frequency);
    int was = shared_load(&r->staleness.frozen);
    int frozen = ref_meter_staleness_update(&r->staleness, values, n, monotonic_ms());
    if (frozen && !was)
        run_log("Reference meter readings frozen - no value has changed for %d s\n", REF_FROZEN_MS / 1000);
    else if (was && !frozen)
        run_log("Reference meter readings moving again\n");
}

void ref_meter_publish_readings(int all_steady)
{
    note_staleness();
    test_if_meter_matches_generator();
    __atomic_store_n(&ref_meter_readings.no_response, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&ref_meter_readings.readings_steady,
                     all_steady ? (int) REF_READINGS_STEADY : (int) REF_READINGS_CHANGING, __ATOMIC_RELEASE);
    post_display_code(DISPLAY_REFERENCE);
}

/* One more unanswered exchange: the values are no longer steady and the
   link shows down. The running total of failures. */
static int count_failure(void)
{
    __atomic_store_n(&ref_meter_readings.readings_steady, (int) REF_READINGS_NO_RESPONSE, __ATOMIC_RELEASE);
    __atomic_store_n(&ref_meter_readings.no_response, 1, __ATOMIC_RELEASE);
    return __atomic_add_fetch(&ref_meter_readings.response_failures, 1, __ATOMIC_ACQ_REL);
}

void ref_meter_note_no_response(void)
{
    run_log("No response from the reference meter - total failures = %d\n", count_failure());
    post_display_code(DISPLAY_REFERENCE);
}

void ref_meter_note_unreadable(void)
{
    run_log("Reference meter answered without a readable reading - total failures = %d\n", count_failure());
    post_display_code(DISPLAY_REFERENCE);
}

void ref_meter_note_wrong_length(const char *model, int got, int expected)
{
    run_log("%s reply of %d bytes, expected %d - total failures = %d\n", model, got, expected, count_failure());
    post_display_code(DISPLAY_REFERENCE);
}
