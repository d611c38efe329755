/*
 * The meter status window of the selected meter. Every call rewrites every
 * field from the shared records, so the window keeps no state of its own. A
 * reading the meter does not report (by its measured_parameters bits) or a
 * channel it does not process is shown as a blank grey field.
 */
#include "gui/meter-readings-window.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gui/gui-actions.h"
#include "gui/gui-loop.h"
#include "gui/gui.h"
#include "refmeter/ref-meter-control.h"

static const char DEGREE[] = "\xc2\xb0";

// Decimals shrink as the value grows, to keep about six significant digits, capped at
// max_decimals. Example: 1234.5678 with max 3 gives 2 decimals, "1234.57V". Any value below 1,
// negatives included, asks for 6 before the cap. NaN gets 0. A max outside 0..6 is treated as 0.
// Returns the length of the text, clamped to what fits in FIELD_TEXT_SIZE.
int field_format(char *buffer, float value, const char *unit, int max_decimals)
{
    int decimals;
    if (std::isnan(value) || value >= 100000.0f)
        decimals = 0;
    else if (value >= 10000.0f)
        decimals = 1;
    else if (value >= 1000.0f)
        decimals = 2;
    else if (value >= 100.0f)
        decimals = 3;
    else if (value >= 10.0f)
        decimals = 4;
    else if (value >= 1.0f)
        decimals = 5;
    else
        decimals = 6;
    if (max_decimals < 0 || max_decimals > 6)
        max_decimals = 0;
    if (decimals > max_decimals)
        decimals = max_decimals;
    int n = snprintf(buffer, FIELD_TEXT_SIZE, "%.*f%s", decimals, (double) value, unit);
    return n < FIELD_TEXT_SIZE ? n : FIELD_TEXT_SIZE - 1;
}

static void append_deviation(char *text, float e)
{
    // Only deviations within plus or minus 50% are appended. A zero reference gives infinity or
    // NaN, which fails both comparisons, so nothing is added.
    if (e >= -50.0f && e <= 50.0f)
    {
        size_t used = strlen(text);
        snprintf(text + used, FIELD_TEXT_SIZE - used, " (%.2f%%)", (double) e);
    }
}

void append_signed_deviation(char *text, float value, float reference)
{
    // Example: value 230.46 against reference 230 gives 0.2, appended as " (0.20%)".
    append_deviation(text, 100.0f * value / reference - 100.0f);
}

void append_magnitude_deviation(char *text, float value, float reference)
{
    // The sign of the ratio is dropped: -101 against 100 gives 1%, as 101 would.
    append_deviation(text, 100.0f * std::fabs(value / reference) - 100.0f);
}

static void show(Fl_Output *w, const char *text, int colour)
{
    w->color((Fl_Color) colour);
    w->value(text);
    w->redraw();
}

static void blank(Fl_Output *w)
{
    show(w, "", GUI_GREY);
}

enum deviation_e
{
    NO_DEVIATION,
    SIGNED_DEVIATION,
    MAGNITUDE_DEVIATION
};

/* A reading with field_format, its deviation and the averaging colour. */
static void show_reading(Fl_Output *w, int shown, const averagable_reading_t *r, const char *unit,
                         int max_decimals, deviation_e form, double reference)
{
    if (!shown)
    {
        blank(w);
        return;
    }
    char text[FIELD_TEXT_SIZE];
    field_format(text, (float) r->reading, unit, max_decimals);
    if (form == SIGNED_DEVIATION)
        append_signed_deviation(text, (float) r->reading, (float) reference);
    else if (form == MAGNITUDE_DEVIATION)
        append_magnitude_deviation(text, (float) r->reading, (float) reference);
    show(w, text, changing_colour(r->invalid));
}

/* A DC estimate, held in 1/256 counts; no averaging state is shown. */
static void show_dc(Fl_Output *w, int shown, const averagable_reading_t *r)
{
    if (!shown)
    {
        blank(w);
        return;
    }
    char text[FIELD_TEXT_SIZE];
    // Example: a reading of 512 is shown as "2.000".
    field_format(text, (float) (r->reading / 256.0), "", 3);
    show(w, text, GUI_WHITE);
}

static void show_frequency(Fl_Output *w, int shown, const averagable_reading_t *r)
{
    if (!shown)
    {
        blank(w);
        return;
    }
    char text[FIELD_TEXT_SIZE];
    snprintf(text, sizeof(text), "%.2fHz", (double) (float) r->reading);
    show(w, text, changing_colour(r->invalid));
}

static void show_phase(emeter_t *meter, int p)
{
    const averaged_readings_t *a = &meter->av_readings[p];
    const ref_meter_phase_t *ref = &ref_meter_readings.phase[p];
    const int bits = meter->measured_parameters;
    // A phase the meter does not process blanks every field of its row, whatever the bits say.
    const int on = meter->process_data[p] != 0;
    char text[FIELD_TEXT_SIZE];

    show_reading(winny->uut_voltage[p], on && (bits & MEASURES_VRMS), &a->voltage, "V", 3, SIGNED_DEVIATION,
                 shared_load(&ref->voltage));
    show_reading(winny->uut_fundamental_voltage[p], on && (bits & MEASURES_FUNDAMENTAL_VRMS),
                 &a->fundamental_voltage, "V", 3, SIGNED_DEVIATION, ref->fundamental_voltage);
    if (on && (bits & MEASURES_VOLTAGE_THD))
    {
        field_format(text, (float) a->voltage_thd.reading, "%", 2);
        show(winny->uut_voltage_thd[p], text, GUI_WHITE);
    }
    else
        blank(winny->uut_voltage_thd[p]);
    show_reading(winny->uut_current[p], on && (bits & MEASURES_IRMS), &a->current, "A", 6, SIGNED_DEVIATION,
                 shared_load(&ref->current));
    show_reading(winny->uut_fundamental_current[p], on && (bits & MEASURES_FUNDAMENTAL_IRMS),
                 &a->fundamental_current, "A", 6, SIGNED_DEVIATION, ref->fundamental_current);
    if (on && (bits & MEASURES_CURRENT_THD))
    {
        field_format(text, (float) a->current_thd.reading, "%", 2);
        show(winny->uut_current_thd[p], text, GUI_WHITE);
    }
    else
        blank(winny->uut_current_thd[p]);
    show_reading(winny->uut_active_power[p], on && (bits & MEASURES_ACTIVE_POWER), &a->active_power, "W", 3,
                 MAGNITUDE_DEVIATION, shared_load(&ref->active_power));
    show_reading(winny->uut_fundamental_active_power[p], on && (bits & MEASURES_FUNDAMENTAL_ACTIVE_POWER),
                 &a->fundamental_active_power, "W", 3, MAGNITUDE_DEVIATION, ref->fundamental_active_power);
    show_reading(winny->uut_reactive_power[p],
                 on && (bits & (MEASURES_REACTIVE_POWER | MEASURES_QUADRATURE_REACTIVE_POWER)), &a->reactive_power,
                 "W", 3, MAGNITUDE_DEVIATION, shared_load(&ref->reactive_power));
    show_reading(winny->uut_fundamental_reactive_power[p], on && (bits & MEASURES_FUNDAMENTAL_REACTIVE_POWER),
                 &a->fundamental_reactive_power, "W", 3, MAGNITUDE_DEVIATION, ref->fundamental_reactive_power);
    show_reading(winny->uut_apparent_power[p], on && (bits & MEASURES_APPARENT_POWER), &a->apparent_power, "W", 3,
                 MAGNITUDE_DEVIATION, shared_load(&ref->apparent_power));

    if (on && (bits & MEASURES_POWER_FACTOR))
    {
        float pf = (float) a->power_factor.reading;
        // The magnitude is shown with an L for a negative reading and a C otherwise: -0.866 gives
        // "0.866L".
        snprintf(text, sizeof(text), "%.3f%c", (double) std::fabs(pf), pf < 0.0f ? 'L' : 'C');
        show(winny->uut_power_factor[p], text, changing_colour(a->power_factor.invalid));
    }
    else
        blank(winny->uut_power_factor[p]);
    show_frequency(winny->uut_frequency[p], on && (bits & MEASURES_FREQUENCY), &a->frequency);
    if (on && (bits & MEASURES_POWER_FACTOR))
    {
        field_format(text, (float) a->phase_shift.reading, DEGREE, 2);
        show(winny->uut_phase_shift[p], text, changing_colour(a->phase_shift.invalid));
    }
    else
        blank(winny->uut_phase_shift[p]);
    // The angle between phases is shown only for meters with more than one phase, and with no
    // deviation.
    show_reading(winny->uut_phase_to_phase_angle[p],
                 on && meter->num_phases > 1 && (bits & MEASURES_FUNDAMENTAL_ACTIVE_POWER), &a->phase_to_phase_angle,
                 DEGREE, 2, NO_DEVIATION, 0.0);
    show_dc(winny->uut_voltage_dc[p], on, &a->voltage_channel_dc_estimate);
    show_dc(winny->uut_current_dc[p], on, &a->current_channel_dc_estimate);
}

static void show_neutral(emeter_t *meter)
{
    // The neutral row has only current, active power, frequency and current DC fields.
    const int n = FAKE_PHASE_NEUTRAL;
    const averaged_readings_t *a = &meter->av_readings[n];
    const ref_meter_phase_t *ref = &ref_meter_readings.phase[n];
    const int bits = meter->measured_parameters;
    const int on = meter->process_data[n] != 0;
    show_reading(winny->uut_current[n], on && (bits & MEASURES_IRMS), &a->current, "A", 6, SIGNED_DEVIATION,
                 shared_load(&ref->current));
    show_reading(winny->uut_active_power[n], on && (bits & MEASURES_ACTIVE_POWER), &a->active_power, "W", 3,
                 MAGNITUDE_DEVIATION, shared_load(&ref->active_power));
    show_frequency(winny->uut_frequency[n], on && (bits & MEASURES_FREQUENCY), &a->frequency);
    show_dc(winny->uut_current_dc[n], on, &a->current_channel_dc_estimate);
}

/* One aggregate row: the sum over the meter's phases against the sum of
   the reference over the same phases. */
static void show_sum(Fl_Output *w, int shown, emeter_t *meter, const char *unit, int max_decimals,
                     const averagable_reading_t averaged_readings_t::*quantity, double ref_meter_phase_t::*reference)
{
    if (!shown)
    {
        blank(w);
        return;
    }
    // At most three phases are summed, whatever num_phases holds. Example: phase powers of 100,
    // 101 and 99 against reference powers of 100 each give 300 against 300, so " (0.00%)" is
    // appended.
    int phases = meter->num_phases < 3 ? meter->num_phases : 3;
    float sum = 0.0f, ref_sum = 0.0f;
    for (int p = 0; p < phases; p++)
    {
        sum += (float) (meter->av_readings[p].*quantity).reading;
        ref_sum += (float) shared_load(&(ref_meter_readings.phase[p].*reference));
    }
    char text[FIELD_TEXT_SIZE];
    field_format(text, sum, unit, max_decimals);
    append_magnitude_deviation(text, sum, ref_sum);
    show(w, text, GUI_WHITE);
}

static void show_aggregate(emeter_t *meter)
{
    const int g = FAKE_PHASE_AGGREGATE;
    const int bits = meter->measured_parameters;
    char text[FIELD_TEXT_SIZE];

    // The aggregate current is the meter's own aggregate reading, shown with no deviation; the
    // other aggregate rows are sums. None of them tests process_data.
    if (bits & MEASURES_IRMS)
    {
        field_format(text, (float) meter->av_readings[g].current.reading, "A", 6);
        show(winny->uut_current[g], text, GUI_WHITE);
    }
    else
        blank(winny->uut_current[g]);
    show_sum(winny->uut_fundamental_current[g], bits & MEASURES_FUNDAMENTAL_IRMS, meter, "A", 6,
             &averaged_readings_t::fundamental_current, &ref_meter_phase_t::fundamental_current);
    show_sum(winny->uut_active_power[g], bits & MEASURES_ACTIVE_POWER, meter, "W", 3,
             &averaged_readings_t::active_power, &ref_meter_phase_t::active_power);
    show_sum(winny->uut_fundamental_active_power[g], bits & MEASURES_FUNDAMENTAL_ACTIVE_POWER, meter, "W", 3,
             &averaged_readings_t::fundamental_active_power, &ref_meter_phase_t::fundamental_active_power);
    show_sum(winny->uut_reactive_power[g], bits & (MEASURES_REACTIVE_POWER | MEASURES_QUADRATURE_REACTIVE_POWER),
             meter, "W", 3, &averaged_readings_t::reactive_power, &ref_meter_phase_t::reactive_power);
    show_sum(winny->uut_fundamental_reactive_power[g], bits & MEASURES_FUNDAMENTAL_REACTIVE_POWER, meter, "W", 3,
             &averaged_readings_t::fundamental_reactive_power,
             &ref_meter_phase_t::fundamental_reactive_power);
    show_sum(winny->uut_apparent_power[g], bits & MEASURES_APPARENT_POWER, meter, "W", 3,
             &averaged_readings_t::apparent_power, &ref_meter_phase_t::apparent_power);
}

void update_meter_readings_window(emeter_t *meter)
{
    const int slot = (int) (meter - emeter);
    // The lock is held across every field, date, time and temperature included, and released only
    // at the end.
    meter_record_lock(slot);
    winny->uut_response->color((Fl_Color) link_colour(meter_link_state(meter)));
    winny->uut_response->redraw();
    for (int p = 0; p < 3; p++)
        show_phase(meter, p);
    show_neutral(meter);
    show_aggregate(meter);

    char text[FIELD_TEXT_SIZE];
    // Without RTC support, date and time are blanked grey; both fields are repainted in either
    // case.
    if (meter->rtc_supported)
    {
        const rtc_t *t = &meter->rtc;
        snprintf(text, sizeof(text), "%02d/%02d/%02d", t->year, t->month, t->day);
        winny->uut_date->color((Fl_Color) GUI_WHITE);
        winny->uut_date->value(text);
        snprintf(text, sizeof(text), "%02d:%02d:%02d", t->hour, t->minute, t->second);
        winny->uut_time->color((Fl_Color) GUI_WHITE);
        winny->uut_time->value(text);
    }
    else
    {
        winny->uut_date->color((Fl_Color) GUI_GREY);
        winny->uut_date->value("");
        winny->uut_time->color((Fl_Color) GUI_GREY);
        winny->uut_time->value("");
    }
    winny->uut_date->redraw();
    winny->uut_time->redraw();

    if (meter->temperature_supported)
    {
        snprintf(text, sizeof(text), "%.1f%sC", meter->temperature_reading.reading, DEGREE);
        show(winny->uut_temperature, text, GUI_WHITE);
    }
    else
        blank(winny->uut_temperature);
    meter_record_unlock(slot);
}
