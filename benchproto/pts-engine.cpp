/* The machinery the PTS3.3 and PTS3.3C libraries share. */
#include "benchproto/pts-engine.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "control/cal-control.h"
#include "refmeter/ref-meter-control.h"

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

/* Sends a query and polls until a reply that is one of the accepted texts;
   0 when one came, 1 after TRIES other replies or silences. */
int wait_for(const pts_dialect_t *d, bool busy_stage)
{
    const char *query = busy_stage ? d->busy_query : d->error_query;
    const char *const *accepted = busy_stage ? d->busy_done : d->no_error;
    char buf[STATUS_BYTES + 1];
    for (int tries = 1;; tries++)
    {
        d->send(query);
        int n = d->receive(buf, STATUS_BYTES);
        if (reply_is(buf, n, accepted))
            return 0;
        if (busy_stage)
            printf("Generator still busy - total tries = %d\n", tries);
        else
            printf("No response from the generator - total failures = %d\n", tries);
        if (tries >= TRIES)
            return 1;
    }
}

/* The run log, or standard output while it is not open. */
FILE *log_or_stdout(int to_log)
{
    return to_log && log_file ? log_file : stdout;
}

struct query_state_t
{
    float scratch[3];
    bool answered;
    bool all_replied;
};

/* Sends a reading query and returns the reply's values, after the prefix,
   or null when nothing usable came. */
const char *ask(const pts_dialect_t *d, int q, char *buf, FILE *count_stream, query_state_t *st)
{
    d->send(d->queries[q].text);
    int n = d->receive(buf, VALUE_BYTES);
    fprintf(count_stream, "we got %d\n", n);
    if (n > VALUE_BYTES)
        n = VALUE_BYTES;
    if (n == 0)
        st->all_replied = false;
    if (n <= 0)
        return nullptr;
    buf[n] = '\0';
    const char *values = buf;
    const char *prefix = d->queries[q].prefix;
    if (prefix)
    {
        size_t len = strlen(prefix);
        if (strncmp(buf, prefix, len) != 0)
            return nullptr;
        values += len;
    }
    if (d->blank_values)
        for (char *p = strstr(buf, "--------"); p; p = strstr(p + 8, "--------"))
            memset(p, '0', 8);
    return values;
}

/* One of the six three-value queries; label names the values in the trace. */
void value_query(const pts_dialect_t *d, int q, const char *label, double out[3],
                 query_state_t *st)
{
    char buf[VALUE_BYTES + 1];
    const char *values = ask(d, q, buf, stdout, st);
    if (values &&
        sscanf(values, "%f, %f, %f", &st->scratch[0], &st->scratch[1], &st->scratch[2]) == 3)
    {
        printf("%s:   %f %f %f\n", label, st->scratch[0], st->scratch[1], st->scratch[2]);
        st->answered = true;
    }
    for (int k = 0; k < 3; k++)
        out[k] = st->scratch[k];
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
    static query_state_t st; /* the scratch values carry over between readings */
    st.answered = false;
    st.all_replied = true;

    value_query(d, PTS_QUERY_VOLTAGE, "Voltage", report->v, &st);
    value_query(d, PTS_QUERY_CURRENT, "Current", report->i, &st);
    double angles[3];
    value_query(d, PTS_QUERY_ANGLE, "PhaseShift", angles, &st);
    for (int k = 0; k < 3; k++)
        report->phase_shift[k] = pts_unwrap_angle(d->requested_phase_shift[k], (float) angles[k]);
    value_query(d, PTS_QUERY_ACTIVE, "Active Power", report->active_power, &st);
    value_query(d, PTS_QUERY_REACTIVE, "Reactive Power", report->reactive_power,
                &st);
    value_query(d, PTS_QUERY_APPARENT, "Apparent Power", report->apparent_power,
                &st);

    char buf[VALUE_BYTES + 1];
    const char *values = ask(d, PTS_QUERY_ERROR, buf, log_or_stdout(d->error_count_to_log), &st);
    if (values && sscanf(values, "%f", &st.scratch[0]) == 1)
        printf("Active Error:   %f\n", st.scratch[0]);
    report->active_energy_error = st.scratch[0];

    if (!st.answered)
    {
        fprintf(log_or_stdout(d->no_answer_to_log), "Error in reference meter report message\n");
    }
    pts_totals(report);
    d->callback(report);
    pts_log_reference_readings(d, report);
    return st.all_replied ? 0 : 1;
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
    printf("Voltage     A %10.5fV  B %10.5fV  C %10.5fV\n", r->v[0], r->v[1], r->v[2]);
    printf("Current     A %10.5fA  B %10.5fA  C %10.5fA\n", r->i[0], r->i[1], r->i[2]);
    printf("Phase shift A %10.5f   B %10.5f   C %10.5f      AB %10.5f  AC %10.5f\n",
           r->phase_shift[0], r->phase_shift[1], r->phase_shift[2], r->phase_shift_va_vb,
           r->phase_shift_va_vc);
    printf("Active      A %10.5fW  B %10.5fW  C %10.5fW  Total %10.5f\n", r->active_power[0],
           r->active_power[1], r->active_power[2], r->total_active_power);
    printf("Reactive    A %10.5fW  B %10.5fW  C %10.5fW  Total %10.5f\n", r->reactive_power[0],
           r->reactive_power[1], r->reactive_power[2], r->total_reactive_power);
    printf("Apparent%*sTotal %10.5f\n", d->apparent_pad, "", r->total_apparent_power);
}
