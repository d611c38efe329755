/*
 * The manual source: a source the operator sets by hand, or one this system
 * does not command. Nothing is ever sent to it; a configured port is only
 * opened. An update copies the request into the current settings, so the
 * generator displays show what was asked for; is_generator_set() never
 * waits for this source.
 */
#include <cmath>
#include <cstdio>

#include "control/display-codes.h"
#include "control/shared-access.h"
#include "generator/generator-manual.h"
#include "generator/generator.h"

void generator_manual_initiate_update(void)
{
    generator_post_update();
}

int generator_manual_get_settings(void)
{
    return 0;
}

void generator_manual_update_settings(void)
{
    generator_settings_t r;
    int request = generator_take_request(&r);
    for (int p = 0; p < 3; p++)
        shared_store(&generator.current_readings[p].frequency, r.frequency);
    generator_record_update(&r, request, 1);
    post_display_code(DISPLAY_GENERATOR);
}

void *generator_manual_thread(void *arg)
{
    (void) arg;
    if (!generator_open_port())
        return nullptr;

    generator_wake_loop(generator_manual_update_settings);
    return nullptr;
}

/* The operator sets the source by hand: whatever is asked. */
const generator_output_t generator_manual_output = {
    1,
    0.0,
    {0.0, HUGE_VAL, 0.0, 0, nullptr},
    {0.0, HUGE_VAL, 0.0, 0, nullptr},
    {-HUGE_VAL, HUGE_VAL, 0.0, 0, nullptr},
    nullptr,
    0,
};
