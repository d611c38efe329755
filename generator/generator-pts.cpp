/* The PTS3.3 and PTS3.3C source drivers' shared body. */
#include "control/shared-access.h"
#include "generator/generator-pts.h"
#include "generator/generator-pts3_3.h"

#include <cmath>
#include <cstring>

#include "benchproto/pts-engine.h"
#include "control/cal-control.h"
#include "control/display-codes.h"
#include "generator/generator-bench-system.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

namespace
{
/* The one report of the thread: the reading keeps what it does not fill. */
pts3_3_reference_meter_report_t report;

// Converts degrees to radians, the unit the report's inter-phase angles are kept in; 90 degrees
// gives pi/2.
double radians(double degrees)
{
    return degrees * M_PI / 180.0;
}
}

// Logs and writes the text without its terminator, then returns 0 whatever the write did.
int pts_host_send(const char *text)
{
    int len = (int) strlen(text);
    generator_log_request_str(text, len);
    fprintf(log_file, "Writing %d to generator - %d\n", len, generator.port);
    generator_write(text, len);
    return 0;
}

// The terminator goes at buf[n], so buf needs room for max+1 bytes; a read that returns zero or
// less leaves an empty string.
int pts_host_receive(char *buf, int max)
{
    fprintf(log_file, "Getting response bytes\n");
    /* A reply is one line: the read ends with its line feed. */
    int n = serial_read_until(generator.port, buf, max, 2000, serial_line_complete, nullptr);
    buf[n > 0 ? n : 0] = '\0';
    fprintf(log_file, "Got %d bytes: %s\n", n, buf);
    return n;
}

void pts_host_received(const char *text, int len)
{
    generator_log_response_str(text, len);
}

// The phase lists set which reference readings are stored: three phases run C, B, A; two run B, C;
// one is phase C alone, as the single-phase bench uses. More than three phases count as three, and
// zero or fewer store none.
void pts_host_readings(pts3_3_reference_meter_report_t *r)
{
    static const int phases_3[] = {2, 1, 0};
    static const int phases_2[] = {1, 2};
    static const int phases_1[] = {2};
    const int *phases = nullptr;
    int count = 0;
    switch (generator.num_phases)
    {
    case 3: phases = phases_3, count = 3; break;
    case 2: phases = phases_2, count = 2; break;
    case 1: phases = phases_1, count = 1; break;
    default: count = generator.num_phases > 3 ? 3 : 0, phases = phases_3; break;
    }

    bool steady = true;
    // The &= does not short-circuit, so every phase and angle is updated even after one has
    // reported itself unsteady; the readings are published as steady only when all of them and the
    // energy error are.
    for (int n = 0; n < count; n++)
    {
        int j = phases[n];
        steady &= bench_system_reference_phase(j, r->v[j], r->i[j], r->active_power[j], r->reactive_power[j],
                                               r->phase_shift[j], 1) != 0;
    }
    steady &= ref_emeter_update_phase_shift_va_vb((float) r->phase_shift_va_vb) != 0;
    steady &= ref_emeter_update_phase_shift_va_vc((float) r->phase_shift_va_vc) != 0;
    bool error_steady = ref_emeter_update_active_energy_error((float) r->active_energy_error) != 0;
    ref_meter_publish_readings(error_steady && steady);
}

void pts_driver_parameters(const pts_driver_t *d, const generator_settings_t *r, pts3_3_parameter_set_t *p)
{
    // Zeroing first leaves active_phases empty and every field not set below at 0, including those
    // of phases the loop never reaches.
    memset(p, 0, sizeof(*p));
    p->meter_type = r->meter_type;
    p->phase_order = r->phase_order;
    p->current_direction = 0;
    p->pulses_per_measurement = r->error_monitor.pulses_per_report;
    for (int k = 0; k < 3; k++)
    {
        // Phase k sets bit k: phases A and C active give 0b101, which is 5.
        if (r->phase[k].phase_active)
            p->active_phases |= 1 << k;
        p->v[k] = r->phase[k].voltage;
        p->i[k] = r->phase[k].current;
        p->phase_shift[k] =
            !d->angles_of_active_phases_only || r->phase[k].phase_active ? r->phase[k].phase_shift
                                                                          : 0.0;
    }
    /* A single-phase bench uses phase C. */
    if (generator.num_phases == 1)
        p->active_phases &= 0x4;
    p->freq = r->frequency;
    p->pulses_per_kwh = r->error_monitor.pulses_per_kwh;
    p->phase_shift_va_vb = r->phase_shift_va_vb;
    p->phase_shift_va_vc = r->phase_shift_va_vc;
}

void pts_driver_log_settings(const generator_settings_t *r)
{
    fprintf(log_file, "Settings %.3fV %.5fA %.3f deg %.2fHz\n", r->phase[0].voltage, r->phase[0].current,
            r->phase[0].phase_shift, r->frequency);
}

// The return is 0 only when both configure and start return 0.
int pts_driver_apply(const pts_driver_t *d, const generator_settings_t *r)
{
    fprintf(log_file, "requested current %.5fA\n", r->phase[0].current);
    pts3_3_parameter_set_t p;
    pts_driver_parameters(d, r, &p);
    /* The reading reports the angles the bench was told to apply. */
    report.phase_shift_va_vb = radians(p.phase_shift_va_vb);
    report.phase_shift_va_vc = radians(p.phase_shift_va_vc);
    /* A bench that did not take its configuration is not started. */
    return d->configure(&p) == 0 && d->start() == 0 ? 0 : -1;
}

void pts_driver_took(const generator_settings_t *r)
{
    // The frequency is stored in tenths of a hertz, truncated, in all three phases' readings:
    // 50.04 Hz gives 500.
    for (int k = 0; k < 3; k++)
        shared_store(&generator.current_readings[k].frequency, (double) (long long) (r->frequency * 10.0));
}

int pts_driver_read_reference(const pts_driver_t *d)
{
    // The reading fills the single report kept across calls; the library's set-aside result
    // becomes the bench's, and every other result is passed through unchanged.
    int result = d->get_readings(&report);
    return result == PTS_READING_SET_ASIDE ? BENCH_READING_SET_ASIDE : result;
}

void *pts_driver_thread(const bench_system_t *b)
{
    // Meter type 4 is put in the request before the bench loop starts, so the first apply already
    // carries it.
    generator.requested_settings.meter_type = 4;
    return bench_system_thread(b);
}

/* Both benches are sent voltage, current and angle as "%.1f": tenths,
   rounded. No span is stated beyond what the numbers say. */
const generator_output_t generator_pts_output = {
    1,
    0.0,
    {0.0, HUGE_VAL, 0.1, 0, nullptr},
    {0.0, HUGE_VAL, 0.1, 0, nullptr},
    {-HUGE_VAL, HUGE_VAL, 0.1, 0, nullptr},
    nullptr,
    1,
};
