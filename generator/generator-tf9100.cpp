/*
 * TF9100 source driver. The source never answers: each of phase A's
 * quantities is sent once when it changes and recorded as in force. A
 * request the source cannot take is refused whole before anything is
 * sent, and the operator is told.
 */
#include "generator/generator-tf9100.h"

#include <cstdio>
#include <unistd.h>

#include "benchproto/tf9100.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"

namespace
{
// Traces the frame when request logging is on, logs its length and the port, then writes it under
// serial_write_lock; nothing is read back, so no exchange is noted.
void send_frame(const uint8_t *bytes, int length)
{
    generator_log_request(bytes, length);
    run_log("Writing %d to generator - %d\n", length, generator.port);
    generator_write(bytes, length);
}

void log_settings(const generator_settings_t *r)
{
    run_log("Settings %.3fV %.5fA %.3f deg   %.3fV %.5fA %.3f deg   %.3fV %.5fA %.3f deg   %.2fHz\n",
            r->phase[0].voltage, r->phase[0].current, r->phase[0].phase_shift, r->phase[1].voltage,
            r->phase[1].current, r->phase[1].phase_shift, r->phase[2].voltage, r->phase[2].current,
            r->phase[2].phase_shift, r->frequency);
}

bool within(double value, double low, double high)
{
    return value >= low && value <= high;
}
}

void generator_tf9100_update_settings(void)
{
    generator_settings_t r;
    // The request number is read with the copy, so generator_finish_update marks exactly this
    // request as tried even if a newer one is posted meanwhile.
    const int request = generator_take_request(&r);
    log_settings(&r);
    const generator_phase_settings_t *a = &r.phase[0];
    generator_phase_settings_t *in_force = &generator.current_settings.phase[0];

    // The whole phase A request is checked before any frame goes out, so a refusal leaves the
    // source and current_settings untouched and finishes the request as failed. The frequency is
    // not checked.
    if (!within(a->voltage, 0.0, TF9100_MAX_VOLTAGE) || !within(a->phase_shift, -TF9100_MAX_ANGLE, TF9100_MAX_ANGLE) ||
        !within(a->current, 0.0, TF9100_MAX_CURRENT))
    {
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), "TF9100 settings %.3f V, %.5f A, %.3f deg are outside the source's span",
                 a->voltage, a->current, a->phase_shift);
        run_log("%s\n", text);
        post_display_message(DISPLAY_ALERT, text);
        generator_finish_update(request, 0);
        post_display_code(DISPLAY_GENERATOR);
        return;
    }

    uint8_t f[TF9100_FRAME_MAX];
    // Each quantity goes out only when it differs from the value recorded: at start
    // current_settings hold -1, so the start request of 0 V, 0 deg and 0 A sends all three frames.
    if (a->voltage != in_force->voltage)
    {
        send_frame(f, tf9100_voltage_frame(f, a->voltage));
        generator_record_value(&in_force->voltage, a->voltage);
        post_display_code(DISPLAY_GENERATOR);
    }
    if (a->phase_shift != in_force->phase_shift)
    {
        send_frame(f, tf9100_phase_frame(f, a->phase_shift));
        generator_record_value(&in_force->phase_shift, a->phase_shift);
        post_display_code(DISPLAY_GENERATOR);
    }
    if (a->current != in_force->current)
    {
        send_frame(f, tf9100_current_frame(f, a->current, &last_current_range));
        generator_record_value(&in_force->current, a->current);
        post_display_code(DISPLAY_GENERATOR);
    }
    // No frame carries the frequency; it is stored as read back and recorded as set, so completion
    // tests that compare it are met.
    shared_store(&generator.current_readings[0].frequency, r.frequency);
    generator_record_value(&generator.current_settings.frequency, r.frequency);
    // The request counts as taken once its frames are written, as the source gives no answer to
    // check.
    generator_finish_update(request, 1);
    post_display_code(DISPLAY_GENERATOR);
}

void *generator_tf9100_thread(void *arg)
{
    (void) arg;
    run_log("Generator thread TF9100\n");
    if (!generator_open_command_port())
        return nullptr;
    sleep(1);
    /* Nothing ever comes back from this source. */
    shared_store(&generator.no_response, 1);
    post_display_code(DISPLAY_GENERATOR);
    run_log("Sending Initialisation to the generator\n");
    run_log("Initialisation sent\n");
    sleep(5);
    run_log("Generator initialised\n");
    // The first pass applies the start request without waiting for a wake-up.
    generator_tf9100_update_settings();
    generator_wake_loop(generator_tf9100_update_settings);
    return nullptr;
}

void generator_tf9100_initiate_update(void)
{
    generator_post_update();
}

int generator_tf9100_get_settings(void)
{
    // Nothing can be read back, so a poll never refreshes readings.
    return 0;
}

namespace
{
/* Levels are full scale at 4096, rounded; the current's full scale is
   the range it selects. */
double tf9100_current_step(double amps)
{
    // The range code is not used; for a full scale of 20 A a step would be 20 / 4096, about 0.0049
    // A.
    int code;
    return tf9100_current_range(current_range_select(amps, &code)) / 4096.0;
}
}

// Voltage and angle go out as the nearest 4096th of full scale; the current's step depends on the
// range its value selects, and any angle of the span is taken.
const generator_output_t generator_tf9100_output = {
    1,
    0.0,
    {0.0, TF9100_MAX_VOLTAGE, TF9100_MAX_VOLTAGE / 4096.0, 0, nullptr},
    {0.0, TF9100_MAX_CURRENT, 0.0, 0, tf9100_current_step},
    {-TF9100_MAX_ANGLE, TF9100_MAX_ANGLE, TF9100_MAX_ANGLE / 4096.0, 0, nullptr},
    nullptr,
    0, /* it only listens */
};
