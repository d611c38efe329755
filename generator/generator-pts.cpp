/* The PTS3.3 and PTS3.3C source drivers' shared body. */
#include "generator/generator-pts.h"

#include <cmath>
#include <cstring>
#include <unistd.h>

#include "control/cal-control.h"
#include "generator/generator.h"
#include "gui/display-codes.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

namespace
{
/* The one report of the thread: the reading keeps what it does not fill. */
pts3_3_reference_meter_report_t report;

void gen_log(const char *text)
{
    fputs(text, log_file);
    fflush(log_file);
}

double radians(double degrees)
{
    return degrees * M_PI / 180.0;
}
}

int pts_host_send(const char *text)
{
    int len = (int) strlen(text);
    generator_log_request_str(text, len);
    generator_lock(&serial_write_lock);
    fprintf(log_file, "Writing %d to generator - %d\n", len, generator.port);
    serial_write(generator.port, text, len);
    generator_unlock(&serial_write_lock);
    return 0;
}

int pts_host_receive(char *buf, int max)
{
    fprintf(log_file, "Getting response bytes\n");
    int n = serial_read(generator.port, buf, max, 2000);
    buf[n > 0 ? n : 0] = '\0';
    fprintf(log_file, "Got %d bytes: %s\n", n, buf);
    return n;
}

void pts_host_received(const char *text, int len)
{
    generator_log_response_str(text, len);
}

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
    for (int n = 0; n < count; n++)
    {
        int j = phases[n];
        double s = r->v[j] * r->i[j];
        double pf = r->active_power[j] / (s == 0.0 ? 1.0 : s);
        steady &= ref_emeter_update_voltage(j, (float) r->v[j]) != 0;
        steady &= ref_emeter_update_current(j, (float) r->i[j]) != 0;
        steady &= ref_emeter_update_active_power(j, (float) r->active_power[j]) != 0;
        steady &= ref_emeter_update_reactive_power(j, (float) r->reactive_power[j]) != 0;
        steady &= ref_emeter_update_apparent_power(j, (float) s) != 0;
        steady &= ref_emeter_update_power_factor(j, (float) pf) != 0;
        steady &= ref_emeter_update_reactive_power_factor(j, (float) sqrt(1.0 - pf * pf)) != 0;
        steady &= ref_emeter_update_phase_shift(j, (float) r->phase_shift[j]) != 0;
        steady &= ref_emeter_update_frequency(j, (float) generator.current_settings.frequency) != 0;
    }
    steady &= ref_emeter_update_phase_shift_va_vb((float) r->phase_shift_va_vb) != 0;
    steady &= ref_emeter_update_phase_shift_va_vc((float) r->phase_shift_va_vc) != 0;
    bool error_steady = ref_emeter_update_active_energy_error((float) r->active_energy_error) != 0;
    ref_meter_publish_readings(error_steady && steady);
}

void pts_driver_parameters(const pts_driver_t *d, const generator_settings_t *r, pts3_3_parameter_set_t *p)
{
    memset(p, 0, sizeof(*p));
    p->meter_type = r->meter_type;
    p->phase_order = r->phase_order;
    p->current_direction = 0;
    p->pulses_per_measurement = r->error_monitor.pulses_per_report;
    for (int k = 0; k < 3; k++)
    {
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

void pts_driver_update_settings(const pts_driver_t *d)
{
    /* One consistent copy of the request is sent and, once the bench has
       taken it, recorded as in force: a request written meanwhile is sent
       by the next update, never marked applied unsent. */
    generator_settings_t r;
    int request = generator_take_request(&r);
    generator_settings_t *c = &generator.current_settings;
    fprintf(log_file, "Settings %.3fV %.5fA %.3f deg %.2fHz\n", r.phase[0].voltage, r.phase[0].current,
            r.phase[0].phase_shift, r.frequency);
    fflush(log_file);

    int ok;
    if (r.phase[0].voltage == 0.0 && r.phase[1].voltage == 0.0 && r.phase[2].voltage == 0.0)
    {
        ok = d->stop() == 0;
    }
    else
    {
        c->voltage_range = 230000;
        c->current_range = 5000;
        fprintf(log_file, "requested current %.5fA\n", r.phase[0].current);
        pts3_3_parameter_set_t p;
        pts_driver_parameters(d, &r, &p);
        /* The reading reports the angles the bench was told to apply. */
        report.phase_shift_va_vb = radians(p.phase_shift_va_vb);
        report.phase_shift_va_vc = radians(p.phase_shift_va_vc);
        /* A bench that did not take its configuration is not started. */
        ok = d->configure(&p) == 0 && d->start() == 0;
    }
    generator.no_response = ok ? 0 : 1;

    if (ok)
    {
        for (int k = 0; k < 3; k++)
            generator.current_readings[k].frequency = (double) (long long) (r.frequency * 10.0);
    }
    else
    {
        /* The bench did not take the settings: they are not recorded as in
           force, and whoever waits for them is told the update failed. */
        fprintf(log_file, "Generator settings not applied\n");
        fflush(log_file);
    }
    generator_record_update(&r, request, ok);
    post_display_code(DISPLAY_GENERATOR);
}

void *pts_driver_thread(const pts_driver_t *d)
{
    generator.requested_settings.meter_type = 4;
    gen_log(d->start_line);

    /* Without a line of its own the bench cannot be reached; never use a
       port number that may belong to another device. */
    if (generator.device_name == nullptr)
    {
        post_display_message(DISPLAY_ALERT, "No generator serial port configured");
        gen_log("No generator serial port configured\n");
        return nullptr;
    }
    if (!generator_open_port())
        return nullptr;
    sleep(1);
    generator.no_response = 1;
    post_display_code(DISPLAY_GENERATOR);
    gen_log("Sending Initialisation to the generator\n");
    generator.no_response = d->stop() != 0 ? 1 : 0;
    gen_log("Initialisation sent\n");
    sleep(5);
    gen_log("Generator initialised\n");
    pts_driver_update_settings(d);

    for (;;)
    {
        if (generator_wake_wait(&gen_wake, GENERATOR_TICK_MS) == GENERATOR_EVENT_WAKE)
        {
            gen_log("Updating generator\n");
            pts_driver_update_settings(d);
        }
        else
        {
            /* A reading with a query unanswered or unreadable leaves the
               reference values as they were, no longer steady. */
            int failed = d->get_readings(&report);
            if (failed)
                ref_meter_note_no_response();
            generator.no_response = failed ? 1 : 0;
        }
    }
    return nullptr;
}
