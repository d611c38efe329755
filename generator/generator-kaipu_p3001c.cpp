/*
 * KaiPu P3001C source driver. The bench is source, reference meter and
 * error units on one serial line (the configured speed, 8 data bits, no
 * parity, one stop bit). It always runs three-phase four-wire, ABC,
 * forwards: each phase's voltage and current go as percentages of a
 * nominal voltage and a basic current chosen for the request, and the
 * reference readings of all three phases are asked for once a second.
 */
#include "control/shared-access.h"
#include "generator/generator-kaipu_p3001c.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "generator/generator-bench-system.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

namespace
{
/* The requested waveform as the bench's waveform code. */
const int waveform_parm[] = {0, 1, 2, 3};
/* The bench's active-phases code by mask of active phases (bit 0 A). */
const int phases_active_parm[] = {48, 49, 50, 51, 52, 53, 54, 63};

/* The basic currents the bench offers, largest first. */
const double basic_currents[] = {50, 20, 10, 5, 2, 1};

/* The nominal voltage the bench is given for a request whose largest
   voltage is v_max ... */
double nominal_voltage(double v_max)
{
    return v_max >= 100.0 ? 220.0 : 100.0;
}

/* ... and the basic current for its largest current. */
double basic_current(double i_max)
{
    for (double ib : basic_currents)
        if (i_max >= ib)
            return ib;
    return 1.0;
}

/* Voltages and currents go in hundredths of a percent of the nominal
   voltage and the basic current, five digits. */
double voltage_step(double volts)
{
    return nominal_voltage(volts) / 10000.0;
}

double current_step(double amps)
{
    return basic_current(amps) / 10000.0;
}

double radians(double degrees)
{
    return degrees * M_PI / 180.0;
}

void log_settings(const generator_settings_t *r)
{
    fprintf(log_file, "Settings %.3fV %.5fA %.3f deg   %.3fV %.5fA %.3f deg   %.3fV %.5fA %.3f deg   %.2fHz\n",
            r->phase[0].voltage, r->phase[0].current, r->phase[0].phase_shift, r->phase[1].voltage,
            r->phase[1].current, r->phase[1].phase_shift, r->phase[2].voltage, r->phase[2].current,
            r->phase[2].phase_shift, r->frequency);
}

int apply(const generator_settings_t *r)
{
    kaipu_parameter_set_t p;
    generator_kaipu_p3001c_parameters(r, &p);
    /* A bench that did not take its configuration is not started. */
    return kaipu_configure_generator(&p) == 0 && kaipu_start_generator() == 0 ? 0 : -1;
}

void took(const generator_settings_t *r)
{
    for (int k = 0; k < 3; k++)
        shared_store(&generator.current_readings[k].frequency, r->frequency);
}

/* A reading that failed on what the bench sent is not silence. */
int read_reference(void)
{
    if (kaipu_get_reference_meter_readings() == 0)
        return 0;
    return kaipu_heard() ? BENCH_READING_UNREADABLE : 1;
}

const bench_system_t kaipu_system = {
    "Generator thread kaipu_p3001c\n", kaipu_stop_generator, log_settings, apply, took, read_reference,
};
}

void generator_kaipu_p3001c_parameters(const generator_settings_t *r, kaipu_parameter_set_t *p)
{
    memset(p, 0, sizeof(*p));
    p->meter_type = KAIPU_GENERATOR_MODE_3P_4W_WATT;
    p->phase_order = KAIPU_GENERATOR_PHASE_ORDER_ABC;
    p->current_direction = KAIPU_GENERATOR_CURRENT_FORWARDS;
    p->pulses_per_measurement = r->error_monitor.pulses_per_report;
    p->pulses_per_kwh = r->error_monitor.pulses_per_kwh;

    /* Nominal voltage and basic current from the largest request of the
       three phases, active or not. */
    double v_max = 0.0, i_max = 0.0;
    for (int k = 0; k < 3; k++)
    {
        v_max = std::max(v_max, r->phase[k].voltage);
        i_max = std::max(i_max, r->phase[k].current);
    }
    p->vnom = nominal_voltage(v_max);
    p->ib = basic_current(i_max);
    p->freq = r->frequency;
    p->phase_shift_va_vb = r->phase_shift_va_vb;
    p->phase_shift_va_vc = r->phase_shift_va_vc;

    int mask = 0;
    for (int k = 0; k < 3; k++)
    {
        if (!r->phase[k].phase_active)
            continue;
        mask |= 1 << k;
        p->phase_shift[k] = r->phase[k].phase_shift;
        p->vnom_frac[k] = 100.0 * r->phase[k].voltage / p->vnom;
        p->ib_frac[k] = 100.0 * r->phase[k].current / p->ib;
    }
    p->active_phases = phases_active_parm[mask];
    p->waveform_type = r->waveform_type >= 0 && r->waveform_type <= 3 ? waveform_parm[r->waveform_type] : 0;
    p->harmonic_1 = r->harmonic[0].number;
    p->harmonic_2 = r->harmonic[1].number;
    p->harmonic_3 = r->harmonic[2].number;
    p->harmonic_1_v_percentage = r->harmonic[0].percentage_in_voltage;
    p->harmonic_2_v_percentage = r->harmonic[1].percentage_in_voltage;
    p->harmonic_3_v_percentage = r->harmonic[2].percentage_in_voltage;
    p->harmonic_1_i_percentage = r->harmonic[0].percentage_in_current;
    p->harmonic_2_i_percentage = r->harmonic[1].percentage_in_current;
    p->harmonic_3_i_percentage = r->harmonic[2].percentage_in_current;
    p->harmonic_1_i_phase_shift = r->harmonic[0].phase_shift;
    p->harmonic_2_i_phase_shift = r->harmonic[1].phase_shift;
    p->harmonic_3_i_phase_shift = r->harmonic[2].phase_shift;
}

void *generator_kaipu_p3001c_thread(void *arg)
{
    (void) arg;
    return bench_system_thread(&kaipu_system);
}

void generator_kaipu_p3001c_initiate_update(void)
{
    generator_post_update();
}

int generator_kaipu_p3001c_get_settings(void)
{
    return 0;
}

void generator_kaipu_p3001c_update_settings(void)
{
    bench_system_update_settings(&kaipu_system);
}

int kaipu_send_message(const unsigned char *bytes, int n)
{
    generator_log_request(bytes, n);
    fprintf(log_file, "Writing %d bytes to KaiPu P3001C - %d\n", n, generator.port);
    generator_write(bytes, n);
    return 0;
}

int kaipu_get_response_bytes(unsigned char *buffer, int max)
{
    fprintf(log_file, "Getting KaiPu P3001C response bytes\n");
    /* The read ends where a frame ends, not on the quiet gap after it; the
       answer is still read on until the line has been quiet for a second
       after its last byte, as before. */
    bench_frame_watch_t watch;
    kaipu_watch_frames(&watch);
    int n = serial_read_until(generator.port, buffer, max, serial_quiet_wait(generator.port, 1000),
                              bench_frame_watch_complete, &watch);
    fprintf(log_file, "Read %d bytes from KaiPu P3001C\n", n);
    return n;
}

void kaipu_received_message_callback(const unsigned char *frame, int len)
{
    generator_log_response(frame, len);
}

void kaipu_reference_readings_callback(kaipu_reference_meter_report_t *r)
{
    fprintf(log_file, "Ref ");
    for (int j = 0; j < 3; j++)
        fprintf(log_file, "%.2f %.4f %.2f %.2f ", r->v[j], r->i[j], r->active_power[j], r->phase_shift[j]);
    fprintf(log_file, "%.2f %.2f\n", r->phase_shift_va_vb, r->phase_shift_va_vc);

    bool steady = true;
    for (int j = 0; j < 3; j++)
        steady &= bench_system_reference_phase(j, r->v[j], r->i[j], r->active_power[j], r->reactive_power[j],
                                               radians(r->phase_shift[j]), 0) != 0;
    steady &= ref_emeter_update_phase_shift_va_vb((float) radians(r->phase_shift_va_vb)) != 0;
    steady &= ref_emeter_update_phase_shift_va_vc((float) radians(r->phase_shift_va_vc)) != 0;
    ref_meter_publish_readings(steady);
}

/* Five digits of hundredths of a percent: below 1000 % of 220 V and of
   50 A; angles in tenths of a degree, four characters (a minus sign
   among them). */
const generator_output_t generator_kaipu_p3001c_output = {
    1,
    0.0,
    {0.0, 9.9999 * 220.0, 0.0, 1, voltage_step},
    {0.0, 9.9999 * 50.0, 0.0, 1, current_step},
    {-99.9, 999.9, 0.1, 1, nullptr},
    nullptr,
    1,
};
