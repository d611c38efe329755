/*
 * What the operator's buttons and fields do to the shared records. Runs in
 * the GUI thread; the control thread takes the request flags at its next
 * pass, at most about a second later.
 */
#include "gui/gui-actions.h"

#include <cstdio>
#include <cstring>

#include "control/cal-control.h"
#include "generator/generator.h"
#include "gui/display-codes.h"
#include "meter/meter-control.h"

int status_colour(int status)
{
    static const int colours[5] = {GUI_GREY, GUI_YELLOW, GUI_CYAN, GUI_GREEN, GUI_RED};
    if (status < 0 || status > 4)
        return GUI_RED;
    return colours[status];
}

int link_colour(int no_response)
{
    return no_response == 0 ? GUI_GREEN : GUI_RED;
}

int changing_colour(int flag)
{
    if (flag == -1)
        return GUI_YELLOW;
    return flag == 0 ? GUI_GREEN : GUI_RED;
}

int meter_link_state(const emeter_t *meter)
{
    if (gui_load(&meter->gone))
        return 1;
    return gui_load(&meter->meter_msg.no_response);
}

static emeter_t *selected_meter(void)
{
    int slot = uut_slot;
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        slot = 0;
    return &emeter[slot];
}

void gui_set_room_temperature(double celsius)
{
    int tenths = (int) ((float) celsius * 10.0f);
    selected_meter()->room_temperature = tenths;
    emeter[ref_slot].room_temperature = tenths;
}

void gui_set_calibrate_rtc(int on)
{
    selected_meter()->calibrate_rtc = on;
}

void gui_set_calibrate_thermometer(int on)
{
    selected_meter()->calibrate_thermometer = on;
}

void gui_set_calibrate_phase_shift(int on)
{
    selected_meter()->calibrate_phase_shift = on;
}

void gui_set_calibrate_scalings(int on)
{
    selected_meter()->calibrate_scalings = on;
}

static void set_channel_everywhere(int channel, int on)
{
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
    {
        gui_store(&emeter[slot].process_data[channel], on);
        post_display_code(DISPLAY_METER);
    }
}

void gui_set_calibrate_live(int on)
{
    set_channel_everywhere(PHASE_RED, on);
}

void gui_set_calibrate_neutral(int on)
{
    set_channel_everywhere(FAKE_PHASE_NEUTRAL, on);
}

static void copy_text(char *to, size_t size, const char *text)
{
    snprintf(to, size, "%s", text ? text : "");
}

void gui_set_factory_number(const char *text)
{
    copy_text(factory_number, sizeof(factory_number), text);
}

void gui_set_serial_number(const char *text)
{
    copy_text(serial_number, sizeof(serial_number), text);
}

void gui_set_property_number(const char *text)
{
    copy_text(property_number, sizeof(property_number), text);
}

void gui_set_initial_consumption(double kwh)
{
    initial_meter_consumption_level = (int) kwh;
}

int gui_set_distributor_password(const char *text)
{
    int number[4];
    if (text == nullptr || sscanf(text, "%d.%d.%d.%d", &number[0], &number[1], &number[2], &number[3]) != 4)
        return 0;
    for (int i = 0; i < 4; i++)
        if (number[i] < 0 || number[i] > 65535)
            return 0;
    for (int i = 0; i < 4; i++)
        distributor_password[i] = (uint16_t) number[i];
    return 1;
}

int gui_request_update_info(void)
{
    if (gui_load(&cal_control.calibration_in_progress))
        return 0;
    gui_store(&cal_control.update_meter_info, 1);
    return 1;
}

int gui_request_start_generator(void)
{
    if (gui_load(&cal_control.generator_running))
        return 0;
    gui_store(&cal_control.start_generator, 1);
    return 1;
}

int gui_request_stop_generator(void)
{
    if (!gui_load(&cal_control.generator_running))
        return 0;
    gui_store(&cal_control.stop_generator, 1);
    return 1;
}

int gui_generator_shown_running(void)
{
    return (gui_load(&cal_control.generator_running) || gui_load(&cal_control.start_generator)) &&
           !gui_load(&cal_control.stop_generator);
}

int gui_request_begin_calibration(void)
{
    if (gui_load(&cal_control.calibration_in_progress))
        return 0;
    gui_store(&cal_control.begin_calibration, 1);
    return 1;
}

int gui_request_stop_calibration(void)
{
    /* The same button stops a run and a meter information update. */
    if (!gui_load(&cal_control.calibration_in_progress) && !gui_load(&cal_control.meter_info_update_in_progress) &&
        !gui_load(&cal_control.update_meter_info))
        return 0;
    gui_store(&cal_control.stop_calibration, 1);
    return 1;
}

void gui_continue_operation(void)
{
    gui_store(&generator.continue_operation, 1);
}

int gui_store_externally_measured_error(float value)
{
    emeter_t *ref = &emeter[ref_slot];
    int step = gui_load(&ref->current_phase_test_step);
    int entry = step > 0 ? step - 1 : 0;
    /* The tables hold one entry per test current; a step beyond them has
       nowhere to go and is dropped rather than written past the end. */
    if (entry >= MAX_TEST_CURRENTS)
        return 0;
    ref->live_power_error[entry] = value;
    ref->neutral_power_error[entry] = value;
    gui_store(&ref->use_power_errors, 1);
    return 1;
}

int meter_busy_with_calibration_run(void)
{
    return gui_load(&cal_control.calibration_in_progress) || gui_load(&cal_control.begin_calibration);
}
