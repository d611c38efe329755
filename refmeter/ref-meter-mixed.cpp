/*
 * Mixed reference meter: separate instruments on ports of their own, each
 * printing one reading per line as text (a number first, the line ended by
 * a carriage return; line feeds are ignored). The voltage meter, the
 * current meter and the active-power meter (on the reference's own port)
 * give phase A's voltage, current and active power. One reader thread per
 * port stores each line's number; the readings count as steady only while
 * every configured instrument speaks and its last value was steady.
 */
#include "refmeter/ref-meter-mixed.h"

#include <climits>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

thread_data_t voltage_data;
thread_data_t current_data;
thread_data_t power_data;

int mixed_silence_ms = MIXED_SILENCE_MS;

namespace
{
pthread_mutex_t summary_lock = PTHREAD_MUTEX_INITIALIZER;

thread_data_t *const readers[] = {&voltage_data, &current_data, &power_data};

/* Stores a value by the reader's kind; the update's steady result. */
int store(int parm, float value)
{
    switch (parm)
    {
    case MIXED_VOLTAGE:
        return ref_emeter_update_voltage(0, value);
    case MIXED_CURRENT:
        return ref_emeter_update_current(0, value);
    case MIXED_FREQUENCY:
        return ref_emeter_update_frequency(0, value);
    case MIXED_ACTIVE_POWER:
        return ref_emeter_update_active_power(0, value);
    default:
        return 0;
    }
}

/* The instruments give phase A's voltage, current and active power; its
   apparent and reactive power, power factor and phase angle follow from
   them. Which way the current is shifted they cannot tell: the reactive
   power takes the sign of the angle the generator was asked for. */
void derive_phase_a(void)
{
    const ref_meter_phase_t *a = &ref_meter_readings.phase[PHASE_RED];
    const double s = a->voltage * a->current;
    const double p = a->active_power;
    if (!(s > 0.0))
        return;
    generator_settings_t requested;
    generator_read_requested(&requested);
    const double sign = sin(requested.phase[PHASE_RED].phase_shift * M_PI / 180.0) < 0.0 ? -1.0 : 1.0;
    const double q = sign * sqrt(std::max(0.0, s * s - p * p));
    ref_emeter_update_apparent_power(PHASE_RED, (float) s);
    ref_emeter_update_reactive_power(PHASE_RED, (float) q);
    ref_emeter_update_power_factor(PHASE_RED, (float) std::min(1.0, std::max(-1.0, p / s)));
    ref_emeter_update_reactive_power_factor(PHASE_RED, (float) (q / s));
    ref_emeter_update_phase_shift(PHASE_RED, (float) atan2(q, p));
}

/* Steady only when every running reader has a fresh, steady value. */
int all_steady(void)
{
    const long long now = monotonic_ms();
    int steady = 1;
    for (const thread_data_t *t : readers)
        if (shared_load(&t->running) &&
            !(t->lines >= 2 && t->steady && now - t->last_line_ms <= shared_load(&mixed_silence_ms)))
            steady = 0;
    return steady;
}

void take_line(thread_data_t *t, const char *line, int len)
{
    float value;
    if (sscanf(line, "%f", &value) != 1)
    {
        if (len > 0)
        {
            fault_log_bytes(&t->faults, "line dropped, not a number", (const unsigned char *) line, len);
            shared_store(&t->unreadable, 1);
        }
        return;
    }
    run_log("Ref meter: %s %f\n", t->label, (double) value);
    /* The readers store under one lock: the derived values are computed
       from one consistent set. */
    pthread_mutex_lock(&summary_lock);
    const int steady = store(t->parm, value);
    derive_phase_a();
    t->lines++;
    t->steady = steady;
    t->last_line_ms = monotonic_ms();
    t->silent = 0;
    shared_store(&t->unreadable, 0);
    const double v = value;
    const int was_frozen = t->staleness.frozen;
    const int frozen = ref_meter_staleness_update(&t->staleness, &v, 1, t->last_line_ms);
    /* Published under the lock too: the staleness test of the published
       readings is kept by one reader at a time. */
    ref_meter_publish_readings(all_steady());
    pthread_mutex_unlock(&summary_lock);
    if (frozen && !was_frozen)
        run_log("Ref meter: %s readings frozen - no change for %d s\n", t->label, REF_FROZEN_MS / 1000);
    else if (was_frozen && !frozen)
        run_log("Ref meter: %s readings moving again\n", t->label);
}

/* No line for longer than the silence limit: its last value is stale. */
void check_silence(thread_data_t *t)
{
    pthread_mutex_lock(&summary_lock);
    const bool newly_silent = !t->silent && monotonic_ms() - t->last_line_ms > shared_load(&mixed_silence_ms);
    if (newly_silent)
        t->silent = 1;
    pthread_mutex_unlock(&summary_lock);
    if (newly_silent)
    {
        run_log("Ref meter: %s port silent\n", t->label);
        ref_meter_note_no_response();
    }
}

/* After a read error: the port is closed and opened again once a second
   until it opens. */
void reopen(thread_data_t *t)
{
    /* The port table is changed under port_lock, as every open does. */
    pthread_mutex_lock(&port_lock);
    serial_close(t->port);
    pthread_mutex_unlock(&port_lock);
    for (;;)
    {
        sleep(1);
        pthread_mutex_lock(&port_lock);
        t->port = serial_open(t->device_name, t->baud_rate, SERIAL_PARITY_NONE, 8);
        pthread_mutex_unlock(&port_lock);
        if (t->port >= 0)
        {
            run_log("Ref meter: %s port reopened\n", t->label);
            return;
        }
    }
}

/* Opens one instrument's port; its name in the texts is kind ("voltage").
   -1 after the failure has been logged and shown. */
int open_port(const char *kind, const char *name, int baud_rate)
{
    pthread_mutex_lock(&port_lock);
    const int port = serial_open(name, baud_rate, SERIAL_PARITY_NONE, 8);
    pthread_mutex_unlock(&port_lock);
    if (port >= 0)
    {
        run_log("Reference %s meter port '%s' open\n", kind, name);
        return port;
    }
    char text[DISPLAY_TEXT_SIZE];
    snprintf(text, sizeof(text), "Cannot open reference %s meter serial port '%.80s'", kind, name);
    run_log("%s\n%s\n", text, serial_last_error());
    post_display_message(DISPLAY_ALERT, text);
    return -1;
}

bool configured(const char *name)
{
    return name != nullptr && name[0] != '\0';
}
}

void mixed_reader_init(thread_data_t *t, const char *label, int port, int parm, const char *device_name,
                       int baud_rate)
{
    t->label = label;
    t->port = port;
    t->parm = parm;
    t->device_name = device_name;
    t->baud_rate = baud_rate;
    shared_store(&t->running, 1);
    t->lines = 0;
    t->steady = 0;
    t->silent = 0;
    t->unreadable = 0;
    t->last_line_ms = monotonic_ms();
    t->staleness = {};
    t->staleness.unchanged_since_ms = t->last_line_ms;
    t->synchronised = 0;
    t->line_len = 0;
    t->overlong = 0;
    char name[sizeof(t->faults.name)];
    snprintf(name, sizeof(name), "Ref meter: %s", label);
    fault_log_init(&t->faults, name);
}

void mixed_reader_feed(thread_data_t *t, const unsigned char *bytes, int n)
{
    for (int k = 0; k < n; k++)
    {
        const unsigned char b = bytes[k];
        if (!t->synchronised)
        {
            /* The first line may have started before the reader: it is
               skipped up to its end. */
            t->synchronised = b == MIXED_LINE_END;
            continue;
        }
        if (b == MIXED_LINE_END)
        {
            if (!t->overlong)
            {
                t->line[t->line_len] = '\0';
                take_line(t, t->line, t->line_len);
            }
            t->line_len = 0;
            t->overlong = 0;
        }
        else if (b != MIXED_IGNORED)
        {
            if (t->line_len < MIXED_LINE_BYTES - 1)
            {
                t->line[t->line_len++] = (char) b;
            }
            else if (!t->overlong)
            {
                t->overlong = 1;
                run_log("Ref meter: %s line longer than %d bytes dropped\n", t->label, MIXED_LINE_BYTES - 1);
            }
        }
    }
}

namespace
{
/* The read's bytes so far end at a line end, line feeds after it aside:
   the line is whole and the read can end. */
int line_complete(const void *buf, int got, void *)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    while (got > 0 && bytes[got - 1] == MIXED_IGNORED)
        got--;
    return got > 0 && bytes[got - 1] == MIXED_LINE_END;
}
}

int mixed_reader_read(const thread_data_t *t, unsigned char *buf, int len)
{
    return serial_read_until(t->port, buf, len, 1000, line_complete, nullptr);
}

void *reference_emeter_port_thread(void *data)
{
    thread_data_t *t = static_cast<thread_data_t *>(data);
    std::vector<unsigned char> buf(MIXED_LINE_BYTES);
    for (;;)
    {
        const int n = mixed_reader_read(t, buf.data(), MIXED_LINE_BYTES);
        if (n < 0)
        {
            run_log("Ref meter: %s port read failed %d\n", t->label, n);
            ref_meter_note_no_response();
            reopen(t);
            continue;
        }
        if (n == 0)
        {
            check_silence(t);
            continue;
        }
        run_log("Ref meter: %s port got %d\n", t->label, n);
        mixed_reader_feed(t, buf.data(), n);
    }
    return nullptr;
}

const char *mixed_reference_fault(void)
{
    /* Read by the control thread alone. */
    static char text[96];
    const long long now = monotonic_ms();
    const char *what = nullptr;
    const thread_data_t *at_fault = nullptr;
    pthread_mutex_lock(&summary_lock);
    for (const thread_data_t *t : readers)
    {
        if (!shared_load(&t->running))
            continue;
        if (now - t->last_line_ms > shared_load(&mixed_silence_ms))
            what = shared_load(&t->unreadable) ? "gives no readable reading" : "does not answer";
        else if (t->staleness.frozen)
            what = "reads frozen values";
        if (what)
        {
            at_fault = t;
            break;
        }
    }
    pthread_mutex_unlock(&summary_lock);
    if (!at_fault)
        return nullptr;
    const char *kind = at_fault->parm == MIXED_VOLTAGE ? "voltage"
                       : at_fault->parm == MIXED_CURRENT ? "current"
                       : at_fault->parm == MIXED_FREQUENCY ? "frequency"
                                                           : "power";
    snprintf(text, sizeof(text), "the reference meter's %s instrument %s", kind, what);
    return text;
}

int mixed_reference_frozen(void)
{
    int frozen = 0;
    for (const thread_data_t *t : readers)
        frozen |= shared_load(&t->running) && shared_load(&t->staleness.frozen);
    return frozen;
}

long long mixed_reference_unchanged_since_ms(void)
{
    long long since = LLONG_MAX;
    for (const thread_data_t *t : readers)
        if (shared_load(&t->running))
            since = std::min(since, shared_load(&t->staleness.unchanged_since_ms));
    return since;
}

const char *mixed_reference_refusal(void)
{
    /* Power is calibrated against the power meter's readings: without it
       there is nothing to calibrate power against. */
    if (configured(ref_meter_readings.device_name) && configured(ref_meter_readings.voltage_device_name) &&
        configured(ref_meter_readings.current_device_name))
        return nullptr;
    return "Calibration not started - the mixed reference meter needs its power, voltage and current meter ports "
           "configured";
}

const ref_meter_instruments_t mixed_instruments = {mixed_reference_refusal, mixed_reference_fault,
                                                   mixed_reference_frozen, mixed_reference_unchanged_since_ms};

void *reference_emeter_mixed_thread(void *arg)
{
    (void) arg;
    ref_meter_t *r = &ref_meter_readings;
    run_log("Initialising reference meter task - %s %s\n", r->device_name ? r->device_name : "",
            r->current_device_name ? r->current_device_name : "");
    struct
    {
        thread_data_t *data;
        const char *label, *kind, *name;
        int baud_rate, parm, *port;
    } meters[] = {
        {&power_data, "Power", "power", r->device_name, r->baud_rate, MIXED_ACTIVE_POWER, &r->port},
        {&voltage_data, "Voltage", "voltage", r->voltage_device_name, r->voltage_baud_rate, MIXED_VOLTAGE,
         &r->voltage_port},
        {&current_data, "Current", "current", r->current_device_name, r->current_baud_rate, MIXED_CURRENT,
         &r->current_port},
    };
    /* Ports are opened in order up to the first that fails; readers start
       for the ports that opened. */
    bool opened[3] = {false, false, false};
    for (int k = 0; k < 3; k++)
    {
        shared_store(&meters[k].data->running, 0);
        if (!configured(meters[k].name))
            continue;
        *meters[k].port = open_port(meters[k].kind, meters[k].name, meters[k].baud_rate);
        if (*meters[k].port < 0)
            break;
        opened[k] = true;
    }
    if (opened[0] || opened[1] || opened[2])
        usleep(500000);
    int started = 0;
    for (int k = 0; k < 3; k++)
    {
        if (!opened[k])
            continue;
        thread_data_t *t = meters[k].data;
        pthread_mutex_lock(&summary_lock);
        mixed_reader_init(t, meters[k].label, *meters[k].port, meters[k].parm, meters[k].name, meters[k].baud_rate);
        pthread_mutex_unlock(&summary_lock);
        if (pthread_create(&t->thread, nullptr, reference_emeter_port_thread, t) != 0)
        {
            char text[DISPLAY_TEXT_SIZE];
            snprintf(text, sizeof(text), "Failed to start reference %s meter processing.", meters[k].kind);
            run_log("%s\n", text);
            post_display_message(DISPLAY_ALERT, text);
            shared_store(&t->running, 0);
            continue;
        }
        pthread_detach(t->thread);
        started++;
    }
    /* While a reader runs, the reference can give readings: this thread
       stays, so that it does not count as ended. */
    while (started > 0)
        sleep(1);
    return nullptr;
}
