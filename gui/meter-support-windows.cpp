/*
 * Features, calibration factors and manual error correction of the selected
 * meter. Reading or writing the calibration image is a request to the slot's
 * meter thread, which the GUI thread waits for; the meter thread serves it
 * only between tasks, so while a calibration run holds the meters these
 * windows say so instead of waiting. A slot whose meter thread has ended
 * answers requests at once (the request functions see to that).
 */
#include "gui/meter-support-windows.h"

#include <cstdio>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "gui/gui-actions.h"
#include "gui/gui-loop.h"
#include "gui/gui.h"
#include "gui/meter-readings-window.h"
#include "meter/meter-calibration.h"
#include "meter/meter-control.h"

// Any nonzero active enables the widget; zero greys it out.
static void set_active(Fl_Widget *w, int active)
{
    if (active)
        w->activate();
    else
        w->deactivate();
}

// Shows the meter's ratings as text with their units, then enables or greys one indicator per
// feature. Everything comes from the meter's record, so no request to the meter thread is made and
// a calibration run does not hold this window back.
void update_meter_features_window(emeter_t *meter)
{
    char text[FIELD_TEXT_SIZE];
    snprintf(text, sizeof(text), "%dV", meter->nominal_voltage);
    winny->uut_nominal_voltage->value(text);
    snprintf(text, sizeof(text), "%dHz", meter->nominal_frequency);
    winny->uut_nominal_frequency->value(text);
    snprintf(text, sizeof(text), "%dA", meter->basis_current);
    winny->uut_basis_current->value(text);
    snprintf(text, sizeof(text), "%dA", meter->maximum_current);
    winny->uut_maximum_current->value(text);
    // The code divides sampling_rate by 100 before printing it, so a stored 409600 shows as
    // "4096.00/s".
    snprintf(text, sizeof(text), "%.2f/s", meter->sampling_rate / 100.0);
    winny->uut_sampling_rate->value(text);

    const int bits = meter->measured_parameters;
    // Each indicator is paired with whether the meter has that feature. The phases indicator is
    // lit only when num_phases is exactly 1, and the measurement indicators each test one bit of
    // measured_parameters.
    const struct
    {
        Fl_Widget *indicator;
        int active;
    } features[] = {
        {winny->uut_has_x_phases, meter->num_phases == 1},
        {winny->uut_has_neutral_monitoring, meter->neutral_monitored != 0},
        {winny->uut_has_limp_mode, meter->limp_mode_supported != 0},
        {winny->uut_has_phase_correction, meter->phase_correction_supported != 0},
        {winny->uut_has_dynamic_phase_correction, meter->dynamic_phase_correction_supported != 0},
        {winny->uut_has_rtc, meter->rtc_supported != 0},
        {winny->uut_has_corrected_rtc, meter->corrected_rtc_supported != 0},
        {winny->uut_has_temperature_measurement, meter->temperature_supported != 0},
        {winny->uut_has_self_test, meter->self_test_supported != 0},
        {winny->uut_has_multirate, meter->multirate_supported != 0},
        {winny->uut_has_vrms_measurement, (bits & MEASURES_VRMS) != 0},
        {winny->uut_has_fundamental_vrms_measurement, (bits & MEASURES_FUNDAMENTAL_VRMS) != 0},
        {winny->uut_has_voltage_thd_measurement, (bits & MEASURES_VOLTAGE_THD) != 0},
        {winny->uut_has_irms_measurement, (bits & MEASURES_IRMS) != 0},
        {winny->uut_has_fundamental_irms_measurement, (bits & MEASURES_FUNDAMENTAL_IRMS) != 0},
        {winny->uut_has_current_thd_measurement, (bits & MEASURES_CURRENT_THD) != 0},
        {winny->uut_has_active_power_measurement, (bits & MEASURES_ACTIVE_POWER) != 0},
        {winny->uut_has_fundamental_active_power_measurement, (bits & MEASURES_FUNDAMENTAL_ACTIVE_POWER) != 0},
        {winny->uut_has_trigonometric_reactive_power_measurement, (bits & MEASURES_REACTIVE_POWER) != 0},
        {winny->uut_has_quadrature_reactive_power_measurement, (bits & MEASURES_QUADRATURE_REACTIVE_POWER) != 0},
        {winny->uut_has_fundamental_reactive_power_measurement, (bits & MEASURES_FUNDAMENTAL_REACTIVE_POWER) != 0},
        {winny->uut_has_apparent_power_measurement, (bits & MEASURES_APPARENT_POWER) != 0},
        {winny->uut_has_power_factor_measurement, (bits & MEASURES_POWER_FACTOR) != 0},
        {winny->uut_has_frequency_measurement, (bits & MEASURES_FREQUENCY) != 0},
        {winny->uut_has_two_current_ranges, meter->two_current_ranges_supported != 0},
        {winny->uut_has_sag_and_swell_detection, (bits & MEASURES_SAG_AND_SWELL) != 0},
    };
    // Each indicator is redrawn as soon as its state is set, so its new look shows without
    // redrawing the whole window.
    for (const auto &f : features)
    {
        set_active(f.indicator, f.active);
        f.indicator->redraw();
    }
}

// Used for a value the meter does not have: the field is greyed and any text left from an earlier
// meter is cleared.
static void greyed_empty(Fl_Output *w)
{
    w->deactivate();
    w->value("");
}

// Integer factors are shown as plain decimal text, with no unit and no scaling.
static void show_number(Fl_Output *w, int value)
{
    char text[FIELD_TEXT_SIZE];
    snprintf(text, sizeof(text), "%d", value);
    w->value(text);
}

// Reads only what is already in the meter's record, so the calibration image must have been read
// first; populate_calibration_factors_window does that. Channels 0 to 2 have voltage fields, while
// channel 3 has current fields only.
void update_meter_calibration_factors_window(emeter_t *meter)
{
    for (int c = 0; c < 4; c++)
    {
        const info_phase_t *ph = &meter->info_data.phase[c];
        const int live = c < 3;
        // A channel with zero process_data has every one of its fields greyed and blanked, and the
        // rest of the loop is skipped for it.
        if (meter->process_data[c] == 0)
        {
            if (live)
            {
                greyed_empty(winny->uut_voltage_scaling_factor[c]);
                greyed_empty(winny->uut_voltage_limp_scaling_factor[c]);
                greyed_empty(winny->uut_voltage_ac_offset[c]);
            }
            greyed_empty(winny->uut_current_low_scaling_factor[c]);
            greyed_empty(winny->uut_current_limp_low_scaling_factor[c]);
            greyed_empty(winny->uut_current_ac_offset[c]);
            greyed_empty(winny->uut_active_power_low_scaling_factor[c]);
            greyed_empty(winny->uut_phase_shift_low_scaling_factor[c]);
            continue;
        }
        /* Only texts change here: a field greyed for an earlier meter stays
           greyed, as the window has always behaved. */
        if (live)
        {
            show_number(winny->uut_voltage_scaling_factor[c], ph->V_rms_scale_factor);
            // Limp-mode factors are shown only for a meter that supports limp mode; on any other
            // meter the field is greyed and blanked.
            if (meter->limp_mode_supported)
                show_number(winny->uut_voltage_limp_scaling_factor[c], ph->V_rms_limp_scale_factor);
            else
                greyed_empty(winny->uut_voltage_limp_scaling_factor[c]);
            show_number(winny->uut_voltage_ac_offset[c], ph->V_AC_offset);
        }
        show_number(winny->uut_current_low_scaling_factor[c], ph->I_rms_scale_factor);
        if (meter->limp_mode_supported)
            show_number(winny->uut_current_limp_low_scaling_factor[c], ph->I_rms_limp_scale_factor);
        else
            greyed_empty(winny->uut_current_limp_low_scaling_factor[c]);
        show_number(winny->uut_current_ac_offset[c], ph->I_AC_offset);
        show_number(winny->uut_active_power_low_scaling_factor[c], ph->P_scale_factor);
        char text[FIELD_TEXT_SIZE];
        // Converts phase_correction from steps of 1/phase_correction_steps_per_second into
        // microseconds. For example, at 2000000 steps per second a value of 5 shows as "2.5us".
        snprintf(text, sizeof(text), "%.1fus", ph->phase_correction * 1000000.0 / phase_correction_steps_per_second);
        winny->uut_phase_shift_low_scaling_factor[c]->value(text);
    }
    // One redraw of the whole window repaints every field changed above.
    winny->uut_calibration_factors->redraw();
}

void populate_calibration_factors_window(void)
{
    // The window is refilled only when the read returns 0. On a failed read the fields keep
    // whatever they showed before.
    if (request_get_calibration_data(uut_slot) == 0)
        update_meter_calibration_factors_window(&emeter[uut_slot]);
}

// Also greys the entries of channels the meter lacks. The limp entries are enabled only on live
// channels of a meter with limp mode, and channel 3 has no voltage entries.
void update_meter_errors_window(emeter_t *meter)
{
    for (int c = 0; c < 4; c++)
    {
        const int on = meter->process_data[c] != 0;
        const int limp = on && meter->limp_mode_supported;
        if (c < 3)
        {
            set_active(winny->uut_voltage_error[c], on);
            set_active(winny->uut_voltage_limp_error[c], limp);
            set_active(winny->uut_voltage_ac_offset_error[c], on);
        }
        set_active(winny->uut_current_low_error[c], on);
        set_active(winny->uut_current_limp_low_error[c], limp);
        set_active(winny->uut_current_ac_offset_error[c], on);
        set_active(winny->uut_active_power_low_error[c], on);
        set_active(winny->uut_phase_shift_low_error[c], on);
    }
    winny->uut_error_correction->redraw();
}

/* The gain factor for an error of e percent (positive: the meter reads
   high): the meter's factor is multiplied by it. */
static double gain(double e)
{
    // For example, e = 2 (the meter reads 2 % high) gives 1 / 1.02 ≈ 0.9804, which lowers the
    // factor by about 1.96 %; e = -2 gives about 1.0204.
    return 1.0 / (1.0 + e / 100.0);
}

/* Takes an entry's value and clears it, so an error is applied only once. */
static double take(Fl_Value_Input *entry)
{
    // The value is read before the entry is reset, so the caller gets the error as typed.
    double e = entry->value();
    show_field_value(entry, 0);
    return e;
}

/* The AC offsets typed for the channels the meter has, checked as typed
   (the entries replace the stored offsets, so each must fit the meter's
   32 bits). 0 at the first refused entry, which says so to the operator. */
static int read_entered_offsets(const emeter_t *meter, int32_t voltage[3], int32_t current[4])
{
    // Channels the meter lacks are skipped, so their array slots keep whatever the caller put
    // there. Channel 3 has no voltage offset to read.
    for (int c = 0; c < 4; c++)
    {
        if (meter->process_data[c] == 0)
            continue;
        if (c < 3 && !gui_read_ac_offset(winny->uut_voltage_ac_offset_error[c]->input.value(), &voltage[c]))
            return 0;
        if (!gui_read_ac_offset(winny->uut_current_ac_offset_error[c]->input.value(), &current[c]))
            return 0;
    }
    return 1;
}

// Every offset is checked before anything is changed, so a refused entry leaves the image and all
// the entries as they were.
int read_meter_errors_window(emeter_t *meter)
{
    int32_t voltage_offset[3] = {0, 0, 0};
    int32_t current_offset[4] = {0, 0, 0, 0};
    if (!read_entered_offsets(meter, voltage_offset, current_offset))
        return 0;
    // The adjust calls address the meter by uut_slot, while the offsets are written into the
    // record that meter points to. Callers therefore pass &emeter[uut_slot].
    const int s = uut_slot;
    const int limp = meter->limp_mode_supported != 0;
    for (int c = 0; c < 4; c++)
    {
        if (meter->process_data[c] == 0)
            continue;
        info_phase_t *ph = &meter->info_data.phase[c];
        /* Manual corrections bypass the plausibility limits (third argument 0). */
        if (c < 3)
        {
            // Each typed error is turned into a gain and passed to the adjust function. take()
            // clears the entry at the same time, so pressing again does not apply the same error
            // twice.
            adjust_V_rms_scaling_factor(s, c, 0, gain(take(winny->uut_voltage_error[c])));
            if (limp)
                adjust_V_rms_limp_mode_scaling_factor(s, c, 0, gain(take(winny->uut_voltage_limp_error[c])));
            // The typed offset replaces the stored value outright; it is not added to it.
            ph->V_AC_offset = voltage_offset[c];
            show_field_value(winny->uut_voltage_ac_offset_error[c], 0);
        }
        adjust_I_rms_scaling_factor(s, c, 0, gain(take(winny->uut_current_low_error[c])));
        if (limp)
            adjust_I_rms_limp_mode_scaling_factor(s, c, 0, gain(take(winny->uut_current_limp_low_error[c])));
        ph->I_AC_offset = current_offset[c];
        show_field_value(winny->uut_current_ac_offset_error[c], 0);
        adjust_active_power_scaling_factor(s, c, 0, gain(take(winny->uut_active_power_low_error[c])));
        // The phase-shift error is passed on as typed, without gain(), because the adjust function
        // takes it as an error rather than a factor.
        adjust_phase_correction_factor(s, c, 0, take(winny->uut_phase_shift_low_error[c]));
    }
    // Shows the corrected factors before they are written back, so the window matches what the
    // write request will send.
    update_meter_calibration_factors_window(meter);
    return 1;
}

int update_calibration_from_entered_errors(void)
{
    const int s = uut_slot;
    // The meter thread serves requests only between tasks, so waiting here during a run would
    // block the GUI. The function returns at once with the busy status shown instead.
    if (meter_busy_with_calibration_run())
    {
        post_status_line(METER_BUSY_TEXT);
        return 1;
    }
    /* A refused entry stops the update before the meter is asked for
       anything: nothing is read, corrected or written. */
    int32_t voltage_offset[3];
    int32_t current_offset[4];
    // These offsets are only checked here and then discarded; read_meter_errors_window reads them
    // again to apply them.
    if (!read_entered_offsets(&emeter[s], voltage_offset, current_offset))
        return 1;
    // The image is read just before it is corrected, so the corrections apply to what the meter
    // currently holds. A failed read returns its nonzero result with every entry still as typed.
    int result = request_get_calibration_data(s);
    if (result != 0)
        return result;
    if (!read_meter_errors_window(&emeter[s]))
        return 1;
    // The image is written back only after every channel has been corrected; the function returns
    // the result of this write request.
    return request_set_calibration_data(s);
}

static void open_window(Fl_Window *window, Fl_Output *title_field, const char *what)
{
    // 64 bytes hold "Meter ", the slot number and the longest what, "errors (for manual
    // correction)". Slot 2 gives titles such as "Meter 3 features".
    char title[64];
    snprintf(title, sizeof(title), "Meter %d %s", uut_slot + 1, what);
    // The window is hidden before its title changes and shown again afterwards, so a window that
    // is already open comes back with the new slot's title.
    window->hide();
    title_field->value(title);
    window->show();
}

void open_meter_features_window(void)
{
    open_window(winny->uut_features, winny->uut_features_label, "features");
    update_meter_features_window(&emeter[uut_slot]);
}

void open_meter_calibration_factors_window(void)
{
    // This check comes before the window opens because filling it needs a read from the meter
    // thread. During a run the window stays closed and only the busy status is posted.
    if (meter_busy_with_calibration_run())
    {
        post_status_line(METER_BUSY_TEXT);
        return;
    }
    open_window(winny->uut_calibration_factors, winny->uut_calibration_factors_label,
                "calibration factors");
    populate_calibration_factors_window();
}

void open_meter_errors_window(void)
{
    open_window(winny->uut_error_correction, winny->uut_error_label, "errors (for manual correction)");
    // The entries are enabled from the record alone, so opening this window never waits for the
    // meter thread; the image is read only when the update is made.
    update_meter_errors_window(&emeter[uut_slot]);
}
