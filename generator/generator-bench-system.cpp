/* The shared body of the bench-system source drivers. */
#include "generator/generator-bench-system.h"

#include <cmath>
#include <unistd.h>

#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"

void bench_system_update_settings(const bench_system_t *b)
{
    /* One consistent copy of the request is sent and, once the bench has
       taken it, recorded as in force: a request written meanwhile is sent
       by the next update, never marked applied unsent. */
    generator_settings_t r;
    int request = generator_take_request(&r);
    b->log_settings(&r);
    fflush(log_file);

    int ok;
    if (r.phase[0].voltage == 0.0 && r.phase[1].voltage == 0.0 && r.phase[2].voltage == 0.0)
    {
        ok = b->stop() == 0;
    }
    else
    {
        generator_set_voltage_range(230000);
        generator_set_current_range(5000);
        ok = b->apply(&r) == 0;
    }
    shared_store(&generator.no_response, ok ? 0 : 1);
    if (ok)
        b->took(&r);
    else
        /* The bench did not take the settings: they are not recorded as in
           force, and whoever waits for them is told the update failed. */
        run_log("Generator settings not applied\n");
    generator_record_update(&r, request, ok);
    post_display_code(DISPLAY_GENERATOR);
}

void *bench_system_thread(const bench_system_t *b)
{
    run_log("%s", b->start_line);

    if (!generator_open_command_port())
        return nullptr;
    sleep(1);
    shared_store(&generator.no_response, 1);
    post_display_code(DISPLAY_GENERATOR);
    run_log("Sending Initialisation to the generator\n");
    shared_store(&generator.no_response, b->stop() != 0 ? 1 : 0);
    post_display_code(DISPLAY_GENERATOR);
    run_log("Initialisation sent\n");
    sleep(5);
    run_log("Generator initialised\n");
    bench_system_update_settings(b);

    for (;;)
    {
        if (generator_wake_wait(&gen_wake, GENERATOR_TICK_MS) == GENERATOR_EVENT_WAKE)
        {
            run_log("Updating generator\n");
            bench_system_update_settings(b);
        }
        else
        {
            /* A reading that did not come or could not be read leaves the
               reference values as they were, no longer steady, and shows
               the link down. */
            int result = b->read_reference();
            /* Set aside for a new setting: the update goes out first, the
               readings and the link state stay as they were. */
            if (result == BENCH_READING_SET_ASIDE)
                continue;
            int failed = result != 0;
            if (result == BENCH_READING_UNREADABLE)
                ref_meter_note_unreadable();
            else if (failed)
                ref_meter_note_no_response();
            if (shared_load(&generator.no_response) != failed)
            {
                shared_store(&generator.no_response, failed);
                post_display_code(DISPLAY_GENERATOR);
            }
        }
    }
    return nullptr;
}

int bench_system_reference_phase(int j, double v, double i, double active, double reactive, double phase_shift,
                                 int reactive_pf_counts)
{
    double s = v * i;
    double pf = active / (s == 0.0 ? 1.0 : s);
    bool steady = true;
    steady &= ref_emeter_update_voltage(j, (float) v) != 0;
    steady &= ref_emeter_update_current(j, (float) i) != 0;
    steady &= ref_emeter_update_active_power(j, (float) active) != 0;
    steady &= ref_emeter_update_reactive_power(j, (float) reactive) != 0;
    steady &= ref_emeter_update_apparent_power(j, (float) s) != 0;
    steady &= ref_emeter_update_power_factor(j, (float) pf) != 0;
    bool rpf_steady = ref_emeter_update_reactive_power_factor(j, (float) sqrt(1.0 - pf * pf)) != 0;
    steady &= rpf_steady || !reactive_pf_counts;
    steady &= ref_emeter_update_phase_shift(j, (float) phase_shift) != 0;
    steady &= ref_emeter_update_frequency(j, (float) generator.current_settings.frequency) != 0;
    return steady ? 1 : 0;
}
