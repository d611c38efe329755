/*
 * The GUI thread. Worker threads never touch a widget: they write the shared
 * records and text buffers and post a display code; this thread takes the
 * codes from the queue one by one, in order, and redraws. Indicators are
 * recoloured only when the live value differs from the one remembered in the
 * record, so the scan after every event stays cheap.
 */
#include "gui/gui-loop.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <FL/Fl.H>
#include <FL/Fl_Value_Input.H>
#include <FL/fl_ask.H>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "gui/gui-actions.h"
#include "gui/gui.h"
#include "gui/meter-consumption-window.h"
#include "gui/meter-readings-window.h"
#include "meter/meter-record.h"
#include "refmeter/ref-meter-control.h"

UserInterface *winny = nullptr;

/* Every meter position, 1 to 31, has its channel in the mass-calibration
   window: slots 0 to 30 (slot 31 carries the bench-wide values). Channels
   1 to 24 fill three rows of eight; 25 to 31 make the fourth row. */
constexpr int INDICATED_SLOTS = NUM_METER_SLOTS - 1;
constexpr int CHANNELS_PER_ROW = 8;
static_assert(sizeof(UserInterface::ch_comms_indicator) / sizeof(Fl_Box *) == INDICATED_SLOTS &&
                  sizeof(UserInterface::ch_cal_status_indicator[0]) / sizeof(Fl_Box *) == INDICATED_SLOTS,
              "one channel of indicators per meter position");

/* From one row of channels to the next: 125 high, 5 apart. */
constexpr int CHANNEL_ROW_PITCH = 130;

/* Longest the loop sleeps without an event, so a link that fails without
   any code being posted still shows within half a second. */
#define IDLE_WAIT_SECONDS 0.5

/* Angles are shown with the degree sign, U+00B0 in UTF-8. */
#define DEGREES_FORMAT "%.2f\xc2\xb0"

int batch_needs_fourth_channel_row(void)
{
    for (int slot = 3 * CHANNELS_PER_ROW; slot < INDICATED_SLOTS; slot++)
        if (shared_load(&emeter[slot].device_name) != nullptr)
            return 1;
    return 0;
}

/* The run controls stand where the fourth row goes: for a batch that needs
   the row they move down by a row and the window grows by as much, so a
   smaller batch keeps the three-row window as it is. */
static void fit_channel_rows(void)
{
    if (!batch_needs_fourth_channel_row())
        return;
    Fl_Group *controls = winny->run_controls;
    Fl_Window *window = winny->mass_meter_status;
    winny->channel_row_4->show();
    controls->position(controls->x(), controls->y() + CHANNEL_ROW_PITCH);
    window->size(window->w(), window->h() + CHANNEL_ROW_PITCH);
}

void build_windows(void)
{
    /* Value-initialised: array entries that no widget fills stay null. */
    winny = new UserInterface();
    winny->make_window_main();
    winny->make_window_mass_meter_status();
    fit_channel_rows();
    winny->make_window_ref_meter_readings();
    winny->make_window_generator_status();
    winny->make_window_generator_update();
    winny->make_window_uut_status();
    winny->make_window_uut_consumption();
    winny->make_window_uut_features();
    winny->make_window_uut_calibration_factors();
    winny->make_window_uut_error_correction();
    winny->make_window_prompt();
    winny->make_window_status();
}

static void recolour(Fl_Widget *w, int colour)
{
    w->color((Fl_Color) colour);
    w->redraw();
}

void refresh_indicators(void)
{
    for (int slot = 0; slot < INDICATED_SLOTS; slot++)
    {
        emeter_t *m = &emeter[slot];
        int no_response = meter_link_state(m);
        if (no_response != m->prev_no_response)
        {
            int colour = link_colour(no_response);
            recolour(winny->ch_comms_indicator[slot], colour);
            if (slot == uut_slot)
                recolour(winny->uut_response, colour);
            m->prev_no_response = no_response;
        }
        for (int c = 0; c < 4; c++)
        {
            int status = shared_load(&m->cal_status[c]);
            if (status != m->prev_cal_status[c])
            {
                recolour(winny->ch_cal_status_indicator[c][slot], status_colour(status));
                m->prev_cal_status[c] = status;
            }
        }
    }

    ref_meter_t *r = &ref_meter_readings;
    int no_response = shared_load(&r->no_response);
    if (no_response != r->prev_no_response)
    {
        int colour = link_colour(no_response);
        recolour(winny->ref_response, colour);
        recolour(winny->ref_meter_comms_indicator, colour);
        r->prev_no_response = no_response;
    }
    int steady = shared_load(&r->readings_steady);
    if (steady != r->prev_readings_steady)
    {
        recolour(winny->ref_meter_steady_indicator, status_colour(steady));
        r->prev_readings_steady = steady;
    }
}

static void set_text(Fl_Output *w, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void set_text(Fl_Output *w, const char *format, ...)
{
    char text[80];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    w->value(text);
}

static int any_voltage_on(const generator_settings_t *s)
{
    for (int p = 0; p < 3; p++)
        if (s->phase[p].voltage > 0.1)
            return 1;
    return 0;
}

static int any_current_on(const generator_settings_t *s)
{
    for (int p = 0; p < 3; p++)
        if (s->phase[p].current > 0.001)
            return 1;
    return 0;
}

static void refresh_generator_outputs(generator_t *g, const generator_settings_t *in_force)
{
    int alarm = shared_load(&g->current_readings[0].alarm);
    if (alarm != 0)
    {
        if (alarm != g->prev_alarm)
        {
            recolour(winny->generator_voltage_on, GUI_YELLOW);
            recolour(winny->generator_current_on, GUI_YELLOW);
            g->prev_alarm = alarm;
        }
        return;
    }

    /* When an alarm clears both indicators are redrawn from the present
       settings, whatever they were before, so none stays yellow. */
    int cleared = g->prev_alarm != 0;
    if (cleared)
    {
        g->prev_alarm = 0;
        g->previous_settings.phase[0].voltage = -1.0;
        g->previous_settings.phase[0].current = -1.0;
    }
    int voltage_now = any_voltage_on(in_force);
    int current_now = any_current_on(in_force);
    if (cleared || voltage_now != any_voltage_on(&g->previous_settings))
    {
        recolour(winny->generator_voltage_on, voltage_now ? GUI_RED : GUI_GREY);
        for (int p = 0; p < 3; p++)
            g->previous_settings.phase[p].voltage = in_force->phase[p].voltage;
    }
    if (cleared || current_now != any_current_on(&g->previous_settings))
    {
        recolour(winny->generator_current_on, current_now ? GUI_RED : GUI_GREY);
        for (int p = 0; p < 3; p++)
            g->previous_settings.phase[p].current = in_force->phase[p].current;
    }
}

void refresh_generator_display(void)
{
    generator_t *g = &generator;
    int no_response = shared_load(&g->no_response);
    if (no_response != g->prev_no_response)
    {
        int comms = no_response == -1 ? GUI_YELLOW : link_colour(no_response);
        recolour(winny->generator_comms_indicator, comms);
        recolour(winny->generator_response, no_response == -1 ? GUI_RED : comms);
        g->prev_no_response = no_response;
    }

    /* The driver thread writes both while this runs: the settings in force
       are copied under their lock, the readings read whole. */
    generator_settings_t in_force;
    generator_read_current(&in_force);
    refresh_generator_outputs(g, &in_force);

    for (int k = 0; k < 3; k++)
    {
        const generator_phase_settings_t *s = &in_force.phase[k];
        const generator_readings_t *r = &g->current_readings[k];
        set_text(winny->generator_voltage_setting[k], "%.2fV", s->voltage);
        set_text(winny->generator_current_setting[k], "%.4fA", s->current);
        set_text(winny->generator_phase_setting[k], DEGREES_FORMAT, s->phase_shift);
        set_text(winny->generator_voltage_reading[k], "%.2fV", shared_load(&r->voltage[0]));
        set_text(winny->generator_current_reading[k], "%.4fA", shared_load(&r->current[0]));
        set_text(winny->generator_phase_reading[k], DEGREES_FORMAT, shared_load(&r->phase_shift[0]));
    }
    set_text(winny->generator_frequency_setting, "%.2fHz", in_force.frequency);
    set_text(winny->generator_frequency_reading, "%.2fHz", shared_load(&g->current_readings[0].frequency));
}

/* A reference value: coloured by its changing flag, then written. */
static void show_reference(Fl_Output *w, int changing, const char *format, ...) __attribute__((format(printf, 3, 4)));

static void show_reference(Fl_Output *w, int changing, const char *format, ...)
{
    char text[80];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    w->color((Fl_Color) changing_colour(changing));
    w->value(text);
    w->redraw();
}

/* The changing flag of a sum: changing when any part is, else unknown when
   any part is, else steady. */
static int combined_changing(int a, int b, int c)
{
    if (a == 1 || b == 1 || c == 1)
        return 1;
    return a == -1 || b == -1 || c == -1 ? -1 : 0;
}

/* One power of the aggregate column: the sum over phases A, B and C,
   changing when any of them is; every field read whole. */
static void show_phase_sum(Fl_Output *w, const ref_meter_phase_t *p, double ref_meter_phase_t::*value,
                           int ref_meter_phase_t::*changing)
{
    show_reference(w,
                   combined_changing(shared_load(&(p[0].*changing)), shared_load(&(p[1].*changing)),
                                     shared_load(&(p[2].*changing))),
                   "%.2fW", shared_load(&(p[0].*value)) + shared_load(&(p[1].*value)) + shared_load(&(p[2].*value)));
}

/* The reference record is written by the reference driver's thread while
   this runs: every field is read whole. */
void refresh_reference_display(void)
{
    const ref_meter_t *r = &ref_meter_readings;
    const double to_degrees = 180.0 / M_PI;
    for (int k = 0; k < 3; k++)
    {
        const ref_meter_phase_t *p = &r->phase[k];
        show_reference(winny->ref_voltage[k], shared_load(&p->voltage_changing), "%.2fV", shared_load(&p->voltage));
        show_reference(winny->ref_current[k], shared_load(&p->current_changing), "%.4fA", shared_load(&p->current));
        show_reference(winny->ref_active_power[k], shared_load(&p->active_power_changing), "%.2fW",
                       shared_load(&p->active_power));
        show_reference(winny->ref_reactive_power[k], shared_load(&p->reactive_power_changing), "%.2fW",
                       shared_load(&p->reactive_power));
        show_reference(winny->ref_apparent_power[k], shared_load(&p->apparent_power_changing), "%.2fW",
                       shared_load(&p->apparent_power));
        show_reference(winny->ref_phase_shift[k], shared_load(&p->phase_shift_changing), DEGREES_FORMAT,
                       shared_load(&p->phase_shift) * to_degrees);
        show_reference(winny->ref_power_factor[k], shared_load(&p->power_factor_changing), "%.3f",
                       shared_load(&p->power_factor));
        show_reference(winny->ref_frequency[k], shared_load(&p->frequency_changing), "%.3fHz",
                       shared_load(&p->frequency));
    }

    /* The aggregate column: the sum over phases A, B and C, changing when
       any of them is. */
    show_phase_sum(winny->ref_active_power[3], r->phase, &ref_meter_phase_t::active_power,
                   &ref_meter_phase_t::active_power_changing);
    show_phase_sum(winny->ref_reactive_power[3], r->phase, &ref_meter_phase_t::reactive_power,
                   &ref_meter_phase_t::reactive_power_changing);
    show_phase_sum(winny->ref_apparent_power[3], r->phase, &ref_meter_phase_t::apparent_power,
                   &ref_meter_phase_t::apparent_power_changing);

    show_reference(winny->ref_phase_shift_va_vb, shared_load(&r->phase_shift_va_vb_changing), DEGREES_FORMAT,
                   shared_load(&r->phase_shift_va_vb) * to_degrees);
    show_reference(winny->ref_phase_shift_va_vc, shared_load(&r->phase_shift_va_vc_changing), DEGREES_FORMAT,
                   shared_load(&r->phase_shift_va_vc) * to_degrees);
    show_reference(winny->ref_active_energy_error, shared_load(&r->ref_active_energy_error_changing), "%.3f",
                   shared_load(&r->ref_active_energy_error));
}

void refresh_progress(void)
{
    /* The widget keeps its own copy of the text. */
    char stage[DISPLAY_TEXT_SIZE];
    copy_progress_stage(stage, sizeof(stage));
    winny->mass_calibrate_stage->copy_label(stage);
    winny->mass_calibrate_stage->value((float) shared_load(&mass_calibrate_progress));
    winny->mass_calibrate_stage->redraw();
    winny->mass_calibrate_sub_stage->value((float) shared_load(&mass_calibrate_sub_progress));
    winny->mass_calibrate_sub_stage->redraw();
}

/* A status line in the status window; its poster has written it to the
   run log. Standard error says which text was shown, as it says which code
   was handled. */
static void show_status_message(const char *text)
{
    fprintf(stderr, "Status shown: %s\n", text);
    winny->status_text->value(text);
    winny->status->show();
}

static void show_prompt(const char *text)
{
    winny->prompt_text->value(text);
    emeter_t *m = &emeter[uut_slot];
    emeter_t *ref = &emeter[ref_slot];
    if (shared_load(&m->calibration_in_progress) && !use_reference_meter && shared_load(&m->current_phase_test_step) > 0)
    {
        winny->externally_measured_error->value(0);
        shared_store(&ref->use_power_errors, 1);
        winny->externally_measured_error->show();
    }
    else
    {
        winny->externally_measured_error->hide();
        shared_store(&ref->use_power_errors, 0);
    }
    winny->prompt->show();
}

void handle_display_message(int code, const char *text)
{
    switch (code)
    {
    case DISPLAY_PROGRESS:
        refresh_progress();
        break;
    case DISPLAY_GENERATOR:
        refresh_generator_display();
        break;
    case DISPLAY_REFERENCE:
        refresh_reference_display();
        break;
    case DISPLAY_PROMPT:
        show_prompt(text);
        break;
    case DISPLAY_METER:
        if (uut_slot >= 0 && uut_slot < NUM_METER_SLOTS)
        {
            update_meter_readings_window(&emeter[uut_slot]);
            update_meter_consumption_window(&emeter[uut_slot]);
        }
        break;
    case DISPLAY_STATUS:
        show_status_message(text);
        break;
    case DISPLAY_ALERT:
        /* Modal: its nested event loop handles no display code, so alerts
           queued behind it come one after another, each with its text. */
        fl_alert("%s", text);
        break;
    case DISPLAY_RUN_ENDED:
        winny->begin_mass_calibration->show();
        winny->stop_mass_calibration->hide();
        /* A refused generator start or stop ends with this code too: the
           generator buttons show what the generator is now doing. */
        if (gui_generator_shown_running())
        {
            winny->start_generator->hide();
            winny->stop_generator->show();
        }
        else
        {
            winny->stop_generator->hide();
            winny->start_generator->show();
        }
        break;
    default:
        break;
    }
}

void handle_display_code(int code)
{
    const char *text = "";
    if (code == DISPLAY_ALERT)
        text = current_alert_prompt;
    else if (code == DISPLAY_STATUS)
        text = current_status_prompt;
    else if (code == DISPLAY_PROMPT)
        text = current_prompt;
    handle_display_message(code, text);
}

void show_field_value(Fl_Value_Input *field, double value)
{
    char text[128];
    field->value(value);
    field->format(text);
    field->input.value(text);
}

void select_meter_channel(int slot)
{
    char title[32];
    uut_slot = slot;
    snprintf(title, sizeof(title), "Meter %d", slot + 1);
    winny->uut_status->hide();
    winny->uut_label->value(title);
    winny->uut_status->show();
    update_meter_readings_window(&emeter[slot]);
}

void update_generator_update_window(void)
{
    for (int k = 0; k < 3; k++)
    {
        winny->generator_voltage_requested[k]->value(idle_test.voltage);
        winny->generator_current_requested[k]->value(idle_test.current);
        winny->generator_phase_requested[k]->value(idle_test.phase);
    }
    for (int k = 0; k < 4; k++)
        winny->generator_phase_active[k]->value(0);
    winny->generator_phase_active[0]->value(1);
    winny->generator_frequency_requested->value(idle_test.frequency);
    winny->phase_shift_va_to_vb->value(120.0);
    winny->phase_shift_va_to_vc->value(240.0);
    winny->generator_meter_type->value(4);
    winny->generator_waveform_type->value(0);
    winny->generator_phase_order->value(0);
    winny->generator_current_direction->value(0);
    winny->generator_pulses_per_kwh->value(1600);
    winny->generator_pulses_per_report->value(2);
    static const int harmonic_numbers[3] = {3, 5, 7};
    for (int h = 0; h < 3; h++)
    {
        winny->generator_harmonic_no[h]->value(harmonic_numbers[h]);
        winny->generator_harmonic_percentage_in_v[h]->value(0);
        winny->generator_harmonic_percentage_in_i[h]->value(0);
        winny->generator_harmonic_phase_shift[h]->value(0);
    }
}

int send_new_generator_settings(void)
{
    /* The whole numbers are checked first: a refused one leaves every
       requested setting as it was. */
    int harmonic_number[3];
    int pulses_per_report;
    for (int h = 0; h < 3; h++)
        if (!gui_read_harmonic_number(winny->generator_harmonic_no[h]->input.value(), &harmonic_number[h]))
            return 0;
    if (!gui_read_pulses_per_report(winny->generator_pulses_per_report->input.value(), &pulses_per_report))
        return 0;

    generator_settings_t settings;
    cal_control_read_requested(&settings);
    generator_settings_t *s = &settings;
    for (int k = 0; k < 3; k++)
    {
        s->phase[k].voltage = winny->generator_voltage_requested[k]->value();
        s->phase[k].current = winny->generator_current_requested[k]->value();
        s->phase[k].phase_shift = winny->generator_phase_requested[k]->value();
        s->phase[k].phase_active = winny->generator_phase_active[k]->value() ? 1 : 0;
    }
    s->meter_type = winny->generator_meter_type->value();
    s->frequency = winny->generator_frequency_requested->value();
    s->phase_shift_va_vb = winny->phase_shift_va_to_vb->value();
    s->phase_shift_va_vc = winny->phase_shift_va_to_vc->value();
    s->waveform_type = winny->generator_waveform_type->value();
    for (int h = 0; h < 3; h++)
    {
        s->harmonic[h].number = harmonic_number[h];
        s->harmonic[h].percentage_in_voltage = winny->generator_harmonic_percentage_in_v[h]->value();
        s->harmonic[h].percentage_in_current = winny->generator_harmonic_percentage_in_i[h]->value();
        s->harmonic[h].phase_shift = winny->generator_harmonic_phase_shift[h]->value();
    }
    s->error_monitor.pulses_per_kwh = winny->generator_pulses_per_kwh->value();
    s->error_monitor.pulses_per_report = pulses_per_report;
    cal_control_set_requested(&settings);
    if (shared_load(&cal_control.generator_running))
        shared_store(&cal_control.start_generator, 1);
    return 1;
}

static void wake_gui(void)
{
    Fl::awake();
}

/* Takes every queued code, oldest first, with the text it was posted with.
   A modal alert runs a nested event loop; codes posted meanwhile stay
   queued and are handled after it. */
static void handle_queued_codes(void)
{
    char text[DISPLAY_TEXT_SIZE];
    int code;
    while ((code = take_display_message(text, sizeof(text))) != 0)
    {
        fprintf(stderr, "Kicker is %p\n", (void *) (intptr_t) code);
        handle_display_message(code, text);
    }
}

void run_gui(void)
{
    Fl::scheme("plastic");
    build_windows();
    winny->main->show();
    winny->mass_meter_status->show();

    emeter_t *m = &emeter[uut_slot];
    winny->calibrate_rtc->value(m->calibrate_rtc ? 1 : 0);
    winny->calibrate_phase_shift->value(m->calibrate_phase_shift ? 1 : 0);
    winny->calibrate_readings->value(m->calibrate_scalings ? 1 : 0);
    meter_record_lock(uut_slot);
    winny->calibrate_live->value(m->process_data[PHASE_RED] ? 1 : 0);
    winny->calibrate_neutral->value(m->process_data[FAKE_PHASE_NEUTRAL] ? 1 : 0);
    meter_record_unlock(uut_slot);
    winny->temperature->value(gui_room_temperature());

    update_generator_update_window();

    /* The wake-up is installed only once the toolkit lock (and with it the
       wake-up pipe) exists; codes posted before wait in the queue. */
    Fl::lock();
    set_display_wake(wake_gui);
    for (;;)
    {
        refresh_indicators();
        handle_queued_codes();
        Fl::wait(IDLE_WAIT_SECONDS);
    }
}
