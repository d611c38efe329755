/*
 * The consumption window. The meter counts energy in 0.1 Wh (varh, VAh)
 * and the window shows kWh (kvarh, kVAh); sag and swell durations are in
 * mains cycles. Columns are phases A to C and the aggregate (entry 4 of the
 * record's arrays); the neutral's entry 3 has no column.
 */
#include "gui/meter-consumption-window.h"

#include <cstdio>

#include "gui/gui-actions.h"
#include "gui/gui-loop.h"
#include "gui/gui.h"
#include "gui/meter-readings-window.h"

// Colours, fills and repaints one output field.
static void show(Fl_Output *w, const char *text, int colour)
{
    w->color((Fl_Color) colour);
    w->value(text);
    w->redraw();
}

// shown = 0 gives a blank grey field. The counter is in 0.1 Wh units, so dividing by 10000 gives
// kWh. Example: 123456 becomes 12.3456, and field_format allows 4 decimals at that size, giving
// "12.3456kWh".
static void show_energy(Fl_Output *w, int shown, int64_t counter, const char *unit)
{
    if (!shown)
    {
        show(w, "", GUI_GREY);
        return;
    }
    char text[FIELD_TEXT_SIZE];
    field_format(text, (float) counter / 10000.0f, unit, 4);
    show(w, text, GUI_WHITE);
}

static void show_count(Fl_Output *w, int shown, int32_t count, const char *unit)
{
    if (!shown)
    {
        show(w, "", GUI_GREY);
        return;
    }
    char text[FIELD_TEXT_SIZE];
    snprintf(text, sizeof(text), "%d%s", (int) count, unit);
    show(w, text, GUI_WHITE);
}

void update_meter_consumption_window(emeter_t *meter)
{
    // The slot index comes from the meter's position in the emeter array. The record lock for that
    // slot is held until every field is written, so one refresh shows a single state of the
    // record.
    const int slot = (int) (meter - emeter);
    meter_record_lock(slot);
    // Link state 0 shows green; any other state shows red.
    winny->uut_consumption_response->color(
        (Fl_Color) (meter_link_state(meter) == 0 ? GUI_GREEN : GUI_RED));
    winny->uut_consumption_response->redraw();

    // Phases A to C, then the aggregate; the neutral entry is skipped.
    static const int columns[4] = {0, 1, 2, FAKE_PHASE_AGGREGATE};
    const int bits = meter->measured_parameters;
    for (int i : columns)
    {
        // A phase column is filled only when the meter processes that phase. The aggregate column
        // is filled whatever process_data holds. The measured_parameters bits still decide each
        // group of fields.
        const int present = meter->process_data[i] != 0 || i == FAKE_PHASE_AGGREGATE;
        const consumption_levels_t *c = &meter->consumption[i];
        const events_t *e = &meter->events[i];

        const int active = present && (bits & MEASURES_ACTIVE_POWER);
        show_energy(winny->uut_imported_active_energy[i], active, c->imported_active_energy, "kWh");
        show_energy(winny->uut_exported_active_energy[i], active, c->exported_active_energy, "kWh");

        const int reactive = present && (bits & (MEASURES_REACTIVE_POWER | MEASURES_QUADRATURE_REACTIVE_POWER));
        show_energy(winny->uut_quad_1_reactive_energy[i], reactive, c->quad_1_reactive_energy, "kvarh");
        show_energy(winny->uut_quad_2_reactive_energy[i], reactive, c->quad_2_reactive_energy, "kvarh");
        show_energy(winny->uut_quad_3_reactive_energy[i], reactive, c->quad_3_reactive_energy, "kvarh");
        show_energy(winny->uut_quad_4_reactive_energy[i], reactive, c->quad_4_reactive_energy, "kvarh");

        const int apparent = present && (bits & MEASURES_APPARENT_POWER);
        show_energy(winny->uut_imported_va_energy[i], apparent, c->imported_va_energy, "kVAh");
        show_energy(winny->uut_exported_va_energy[i], apparent, c->exported_va_energy, "kVAh");

        const int events = present && (bits & MEASURES_SAG_AND_SWELL);
        show_count(winny->uut_sag_events[i], events, e->sag_events, "");
        show_count(winny->uut_sag_duration[i], events, e->sag_duration, " cyc.");
        show_count(winny->uut_swell_events[i], events, e->swell_events, "");
        show_count(winny->uut_swell_duration[i], events, e->swell_duration, " cyc.");
    }
    meter_record_unlock(slot);
}

void open_meter_consumption_window(void)
{
    char title[48];
    // Slots count from 0 but are titled from 1: slot 0 gives "Meter 1 consumption".
    snprintf(title, sizeof(title), "Meter %d consumption", uut_slot + 1);
    winny->uut_consumption->hide();
    winny->uut_consumption_label->value(title);
    winny->uut_consumption->show();
    // Filled after showing, from the slot that is selected now.
    update_meter_consumption_window(&emeter[uut_slot]);
}
