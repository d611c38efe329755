/* The machinery the PTS3.3 and PTS3.3C libraries share. */
#include "benchproto/pts-engine.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "control/cal-control.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

int pts_stage_limit_ms = PTS_STAGE_LIMIT_MS;

namespace
{
const int TRIES = 1001;
const int ATTEMPTS = 3;
const int STATUS_BYTES = 100;
const int VALUE_BYTES = 500;

/* A status reply is done when, less its terminating byte, it is exactly
   one of the accepted texts. */
bool reply_is(const char *buf, int n, const char *const *accepted)
{
    if (n <= 0)
        return false;
    for (; *accepted; accepted++)
        if ((size_t) (n - 1) == strlen(*accepted) && memcmp(buf, *accepted, (size_t) (n - 1)) == 0)
            return true;
    return false;
}

/* The completion wait is bounded by time as well as by tries: a bench that
   is busy for ever or answers garbage gives up after pts_stage_limit_ms, and a
   silent one after SILENT_LIMIT receives in a row without a byte (each
   waits two seconds), so a dead bench holds its driver for seconds, not
   hours. A real bench completes a command within a few seconds. */
const int SILENT_LIMIT = 3;

/* Sends a query and polls until a reply that is one of the accepted texts;
   0 when one came, 1 after TRIES other replies or silences, or when the
   bench stayed silent or kept answering otherwise for too long. */
int wait_for(const pts_dialect_t *d, bool busy_stage)
{
    const char *query = busy_stage ? d->busy_query : d->error_query;
    const char *const *accepted = busy_stage ? d->busy_done : d->no_error;
    char buf[STATUS_BYTES + 1];
    long long deadline = monotonic_ms() + pts_stage_limit_ms;
    int silent = 0;
    for (int tries = 1;; tries++)
    {
        d->send(query);
        int n = d->receive(buf, STATUS_BYTES);
        if (reply_is(buf, n, accepted))
            return 0;
        silent = n > 0 ? 0 : silent + 1;
        if (busy_stage)
            printf("Generator still busy - total tries = %d\n", tries);
        else
            printf("No response from the generator - total failures = %d\n", tries);
        if (tries >= TRIES || silent >= SILENT_LIMIT || monotonic_ms() >= deadline)
        {
            if (log_file)
                fprintf(log_file, "%s\n", silent >= SILENT_LIMIT ? "Generator silent - command not completed"
                                                              : "Generator did not complete the command");
            return 1;
        }
        /* A silent receive has waited already; after a reply the bench is
           given a moment before it is asked again. */
        if (n > 0)
            usleep(PTS_BUSY_POLL_MS * 1000);
    }
}

/* The run log, or standard output while it is not open. */
FILE *log_or_stdout(int to_log)
{
    return to_log && log_file ? log_file : stdout;
}

/* How a reading query ended. */
enum
{
    QUERY_ANSWERED = 0,
    QUERY_SILENT = 1,    /* no byte came, or the read failed */
    QUERY_UNREADABLE = 2 /* bytes came that do not scan */
};

/* A reply that comes but cannot be read (a damaged byte on the line) is
   asked for again, up to this many times in all. */
const int QUERY_ASKS = 3;

/* Sends a reading query and returns the reply's values, after the prefix,
   or null when nothing usable came (*n then tells whether anything came). */
const char *ask(const pts_dialect_t *d, int q, char *buf, FILE *count_stream, int *n)
{
    d->send(d->queries[q].text);
    *n = d->receive(buf, VALUE_BYTES);
    fprintf(count_stream, "we got %d\n", *n);
    if (*n > VALUE_BYTES)
        *n = VALUE_BYTES;
    if (*n <= 0)
        return nullptr;
    buf[*n] = '\0';
    const char *values = buf;
    const char *prefix = d->queries[q].prefix;
    if (prefix)
    {
        size_t len = strlen(prefix);
        if (strncmp(buf, prefix, len) != 0)
            return nullptr;
        values += len;
    }
    return values;
}

/* Scans count values from a reply's values; 1 when all were read. */
int scan_values(const pts_dialect_t *d, const char *values, int count, float v[3])
{
    char text[VALUE_BYTES + 1];
    snprintf(text, sizeof(text), "%s", values);
    if (d->blank_values)
        for (char *p = strstr(text, "--------"); p; p = strstr(p + 8, "--------"))
            memset(p, '0', 8);
    return (count == 1 ? sscanf(text, "%f", &v[0]) : sscanf(text, "%f, %f, %f", &v[0], &v[1], &v[2])) == count;
}

/* One query, asked again while its reply is unreadable. count values are
   scanned into out; out is written only when the reply was read. */
int query(const pts_dialect_t *d, int q, FILE *count_stream, int count, double out[3])
{
    char buf[VALUE_BYTES + 1];
    for (int asks = 0; asks < QUERY_ASKS; asks++)
    {
        int n;
        const char *values = ask(d, q, buf, count_stream, &n);
        if (n <= 0)
            return QUERY_SILENT;
        float v[3];
        if (values && scan_values(d, values, count, v))
        {
            for (int k = 0; k < count; k++)
                out[k] = v[k];
            return QUERY_ANSWERED;
        }
        fault_log_bytes(d->faults, "reply dropped, not readable", (const unsigned char *) buf, n);
    }
    return QUERY_UNREADABLE;
}

/* The six three-value queries in the order they are asked, with the trace
   label of their values. */
struct value_query_t
{
    int q;
    const char *label;
};
const value_query_t value_queries[] = {
    {PTS_QUERY_VOLTAGE, "Voltage"},         {PTS_QUERY_CURRENT, "Current"},
    {PTS_QUERY_ANGLE, "PhaseShift"},        {PTS_QUERY_ACTIVE, "Active Power"},
    {PTS_QUERY_REACTIVE, "Reactive Power"}, {PTS_QUERY_APPARENT, "Apparent Power"},
};

/* A new setting waits to go out: the reading stops before its next query. */
bool update_waiting(const pts_dialect_t *d)
{
    return d->update_waiting != nullptr && d->update_waiting();
}

double *report_values(pts3_3_reference_meter_report_t *r, double angles[3], int q)
{
    switch (q)
    {
    case PTS_QUERY_VOLTAGE: return r->v;
    case PTS_QUERY_CURRENT: return r->i;
    case PTS_QUERY_ANGLE: return angles;
    case PTS_QUERY_ACTIVE: return r->active_power;
    case PTS_QUERY_REACTIVE: return r->reactive_power;
    default: return r->apparent_power;
    }
}
}

int pts_get_response(const pts_dialect_t *d)
{
    if (wait_for(d, true))
        return 1;
    return wait_for(d, false);
}

int pts_wait_configured(const pts_dialect_t *d)
{
    for (int attempt = 0; attempt < ATTEMPTS; attempt++)
        if (pts_get_response(d) == 0)
            return 0;
    return -1;
}

int pts_run(const pts_dialect_t *d, const char *const *commands)
{
    for (int attempt = 0; attempt < ATTEMPTS; attempt++)
    {
        for (const char *const *c = commands; *c; c++)
            d->send(*c);
        if (pts_get_response(d) == 0)
            return 0;
    }
    return -1;
}

void pts_send(const pts_dialect_t *d, const char *fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    d->send(text);
}

double pts_unwrap_angle(float requested, float measured)
{
    float m = measured;
    if (requested >= 0.0f && requested < 90.0f && m > 270.0f)
        m -= 360.0f;
    if (m == 360.0f)
        m = 0.0f;
    return m * M_PI / 180.0;
}

void pts_totals(pts3_3_reference_meter_report_t *report)
{
    /* The sums of what the reference record holds: the previous reading. */
    report->total_active_power = 0.0;
    report->total_reactive_power = 0.0;
    report->total_apparent_power = 0.0;
    for (int k = PHASE_RED; k <= PHASE_BLUE; k++)
    {
        report->total_active_power += ref_meter_readings.phase[k].active_power;
        report->total_reactive_power += ref_meter_readings.phase[k].reactive_power;
        report->total_apparent_power += ref_meter_readings.phase[k].apparent_power;
    }
}

int pts_get_reference_meter_readings(const pts_dialect_t *d,
                                     pts3_3_reference_meter_report_t *report)
{
    /* The reading is built apart and reaches the report and the reference
       record only when every query was answered and read: a missing or
       damaged reply must never pass on another query's or an old
       reading's values as the truth. */
    pts3_3_reference_meter_report_t r = *report;
    double angles[3];
    int result = QUERY_ANSWERED;
    for (const value_query_t &v : value_queries)
    {
        if (&v != value_queries && update_waiting(d))
            return PTS_READING_SET_ASIDE;
        double *out = report_values(&r, angles, v.q);
        result = query(d, v.q, stdout, 3, out);
        if (result != QUERY_ANSWERED)
            break;
        printf("%s:   %f %f %f\n", v.label, out[0], out[1], out[2]);
    }
    if (result == QUERY_ANSWERED)
    {
        for (int k = 0; k < 3; k++)
            r.phase_shift[k] = pts_unwrap_angle(d->requested_phase_shift[k], (float) angles[k]);
        if (update_waiting(d))
            return PTS_READING_SET_ASIDE;
        result = query(d, PTS_QUERY_ERROR, log_or_stdout(d->error_count_to_log), 1, &r.active_energy_error);
        if (result == QUERY_ANSWERED)
            printf("Active Error:   %f\n", r.active_energy_error);
    }
    if (result == QUERY_UNREADABLE)
        fprintf(log_or_stdout(d->no_answer_to_log), "Error in reference meter report message\n");
    if (result != QUERY_ANSWERED)
        return 1;

    *report = r;
    pts_totals(report);
    d->callback(report);
    pts_log_reference_readings(d, report);
    return 0;
}

const char *pts_meter_type_to_str(const pts_dialect_t *d, int code)
{
    for (int k = 0; d->meter_types[k]; k++)
        if (k == code)
            return d->meter_types[k];
    return "???";
}

const char *pts_phase_order_to_str(int code)
{
    return code == 0 ? "ABC" : code == 1 ? "CBA" : "???";
}

const char *pts_current_direction_to_str(int code)
{
    return code == 0 ? "Forwards" : code == 1 ? "Reverse" : "???";
}

const char *pts_waveform_type_to_str(int code)
{
    return code == 0 ? "Pure sine wave" : "???";
}

const char *pts_active_phases_to_str(int code)
{
    switch (code)
    {
    case 49: return "Phase A only";
    case 50: return "Phase B only";
    case 51: return "Phases A and B";
    case 52: return "Phase C only";
    case 53: return "Phases A and C";
    case 54: return "Phases B and C";
    case 63: return "All phases";
    default: return "???";
    }
}

void pts_log_configuration(const pts_dialect_t *d, const pts3_3_parameter_set_t *parms)
{
    printf("Meter type %s.\n", pts_meter_type_to_str(d, parms->meter_type));
    printf("Phase order %s.  ", pts_phase_order_to_str(parms->phase_order));
    printf("Current direction %s.\n", pts_current_direction_to_str(parms->current_direction));
    printf("Pulses per kWh %10.2f\n", parms->pulses_per_kwh);
    printf("Pulses per measurement %d\n", parms->pulses_per_measurement);
    printf("Active phases %s\n", pts_active_phases_to_str(parms->active_phases));
    printf("Frequency %5.2fHz\n", parms->freq);
    printf("Voltage     A %6.2fV  B %6.2fV  C %6.2fV\n", parms->v[0], parms->v[1], parms->v[2]);
    printf("Current     A %6.2fA  B %6.2fA  C %6.2fA\n", parms->i[0], parms->i[1], parms->i[2]);
    printf("Phase shift A %6.2f   B %6.2f   C %6.2f      AB %6.2f  AC %6.2f\n",
           parms->phase_shift[0], parms->phase_shift[1], parms->phase_shift[2],
           parms->phase_shift_va_vb, parms->phase_shift_va_vc);
}

void pts_log_reference_readings(const pts_dialect_t *d,
                                const pts3_3_reference_meter_report_t *r)
{
    pts_log_reading_lines(r, d->apparent_pad);
}

void pts_log_reading_lines(const pts3_3_reference_meter_report_t *r, int apparent_pad)
{
    printf("Voltage     A %10.5fV  B %10.5fV  C %10.5fV\n", r->v[0], r->v[1], r->v[2]);
    printf("Current     A %10.5fA  B %10.5fA  C %10.5fA\n", r->i[0], r->i[1], r->i[2]);
    printf("Phase shift A %10.5f   B %10.5f   C %10.5f      AB %10.5f  AC %10.5f\n",
           r->phase_shift[0], r->phase_shift[1], r->phase_shift[2], r->phase_shift_va_vb,
           r->phase_shift_va_vc);
    printf("Active      A %10.5fW  B %10.5fW  C %10.5fW  Total %10.5f\n", r->active_power[0],
           r->active_power[1], r->active_power[2], r->total_active_power);
    printf("Reactive    A %10.5fW  B %10.5fW  C %10.5fW  Total %10.5f\n", r->reactive_power[0],
           r->reactive_power[1], r->reactive_power[2], r->total_reactive_power);
    printf("Apparent%*sTotal %10.5f\n", apparent_pad, "", r->total_apparent_power);
}
