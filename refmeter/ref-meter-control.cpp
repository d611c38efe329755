/*
 * Reference-meter framework: the record, the manual values from the command
 * line, the update family that judges each reading steady or changing, the
 * match test against the generator's requested settings and the thread
 * entry that runs the configured model's thread.
 */
#include <cmath>
#include <cstddef>
#include <cstring>

#include "control/cal-control.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"

ref_meter_t ref_meter_readings;

void reference_emeter_initialise_working_data(void)
{
    memset(&ref_meter_readings, 0, sizeof(ref_meter_readings));
    ref_meter_readings.prev_no_response = -1;
    ref_meter_readings.no_response = -1;
}

void set_reference_voltage(int value)
{
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
        ref_meter_readings.phase[ph].voltage = (double) value / 100.0;
}

void set_reference_current(int value)
{
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
        ref_meter_readings.phase[ph].current = (double) value / 1000.0;
}

void set_reference_power(int value)
{
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
        ref_meter_readings.phase[ph].active_power = (double) value / 100.0;
}

/* --- Update family ------------------------------------------------------- */

enum
{
    BAND_RELATIVE = 0,          /* within 0.5 % of the previous value */
    BAND_RELATIVE_OR_ABSOLUTE = 1 /* ... or within 1 unit of it */
};

/* Which per-phase entries a member judges. */
enum
{
    JUDGE_PHASES_ONLY = 0, /* neutral and aggregate stored without a judgement */
    JUDGE_ANY_ENTRY = 1
};

/* Whether a new value moved against the previous one. A comparison with a
   NaN is false, so a NaN never counts as moved. */
static int moved(double old, double value, int band)
{
    int outside = value < 0.995 * old || value > 1.005 * old;
    if (outside && band == BAND_RELATIVE_OR_ABSOLUTE)
        outside = value < old - 1.0 || value > old + 1.0;
    return outside;
}

/* Stores value into *field, sets *changing and returns 1 when steady. */
static int judge(double *field, int *changing, float value, int band)
{
    int m = moved(*field, (double) value, band);
    *changing = m;
    *field = (double) value;
    return !m;
}

static int valid_entry(int phase)
{
    return phase >= PHASE_RED && phase <= FAKE_PHASE_AGGREGATE;
}

#define PHASE_FIELD(name) offsetof(ref_meter_phase_t, name), offsetof(ref_meter_phase_t, name##_changing)

static int update_phase_value(int phase, float value, size_t value_off, size_t changing_off, int band,
                              int entries)
{
    if (!valid_entry(phase))
        return 1;
    char *base = (char *) &ref_meter_readings.phase[phase];
    double *field = (double *) (base + value_off);
    int *changing = (int *) (base + changing_off);
    if (entries == JUDGE_PHASES_ONLY && phase > PHASE_BLUE)
    {
        *field = (double) value;
        return 1;
    }
    return judge(field, changing, value, band);
}

int ref_emeter_update_voltage(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(voltage), BAND_RELATIVE, JUDGE_PHASES_ONLY);
}

int ref_emeter_update_current(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(current), BAND_RELATIVE, JUDGE_PHASES_ONLY);
}

int ref_emeter_update_active_power(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(active_power), BAND_RELATIVE_OR_ABSOLUTE,
                              JUDGE_PHASES_ONLY);
}

int ref_emeter_update_reactive_power(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(reactive_power), BAND_RELATIVE_OR_ABSOLUTE,
                              JUDGE_PHASES_ONLY);
}

int ref_emeter_update_apparent_power(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(apparent_power), BAND_RELATIVE_OR_ABSOLUTE,
                              JUDGE_PHASES_ONLY);
}

int ref_emeter_update_phase_shift(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(phase_shift), BAND_RELATIVE, JUDGE_PHASES_ONLY);
}

int ref_emeter_update_power_factor(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(power_factor), BAND_RELATIVE, JUDGE_ANY_ENTRY);
}

int ref_emeter_update_reactive_power_factor(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(reactive_power_factor), BAND_RELATIVE,
                              JUDGE_ANY_ENTRY);
}

int ref_emeter_update_frequency(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(frequency), BAND_RELATIVE_OR_ABSOLUTE,
                              JUDGE_ANY_ENTRY);
}

int ref_emeter_update_phase_shift_va_vb(float value)
{
    return judge(&ref_meter_readings.phase_shift_va_vb, &ref_meter_readings.phase_shift_va_vb_changing, value,
                 BAND_RELATIVE);
}

int ref_emeter_update_phase_shift_va_vc(float value)
{
    return judge(&ref_meter_readings.phase_shift_va_vc, &ref_meter_readings.phase_shift_va_vc_changing, value,
                 BAND_RELATIVE);
}

int ref_emeter_update_overall_power_factor(float value)
{
    return judge(&ref_meter_readings.overall_power_factor, &ref_meter_readings.overall_power_factor_changing,
                 value, BAND_RELATIVE);
}

int ref_emeter_update_overall_reactive_power_factor(float value)
{
    return judge(&ref_meter_readings.overall_reactive_power_factor,
                 &ref_meter_readings.overall_reactive_power_factor_changing, value, BAND_RELATIVE);
}

int ref_emeter_update_active_energy_error(float value)
{
    int steady = judge(&ref_meter_readings.ref_active_energy_error,
                       &ref_meter_readings.ref_active_energy_error_changing, value, BAND_RELATIVE);
    /* An error this small is good enough however much it moves. */
    return steady || fabs((double) value) < 0.01;
}

/* --- Match test ---------------------------------------------------------- */

static int within(double value, double expected, double low, double high)
{
    return value >= low * expected && value <= high * expected;
}

void test_if_meter_matches_generator(void)
{
    int n = generator.num_phases;
    if (n <= 0)
    {
        for (int p = PHASE_RED; p <= PHASE_BLUE; p++)
            ref_meter_readings.phase[p].readings_match_generator = 1;
        return;
    }
    int p = PHASE_RED;
    for (; p < n && p <= PHASE_BLUE; p++)
    {
        const generator_phase_settings_t *set = &generator.requested_settings.phase[p];
        const ref_meter_phase_t *ref = &ref_meter_readings.phase[p];
        double expected_power = set->voltage * set->current * cos(set->phase_shift * M_PI / 180.0);
        int voltage_ok = within(ref->voltage, set->voltage, 0.9, 1.1);
        int current_ok = within(ref->current, set->current, 0.9, 1.1);
        /* With a negative expected power the relative band is empty and only
           the absolute one can pass. */
        int power_ok = within(ref->active_power, expected_power, 0.9, 1.1) ||
                       (ref->active_power >= expected_power - 100.0 && ref->active_power <= expected_power + 100.0);
        ref_meter_readings.phase[p].readings_match_generator = voltage_ok && current_ok && power_ok;
    }
    /* Phases the generator does not drive never hold a match back. */
    for (; p <= PHASE_BLUE; p++)
        ref_meter_readings.phase[p].readings_match_generator = 1;
}

/* --- Thread entry -------------------------------------------------------- */

void *reference_emeter_thread(void *arg)
{
    const ref_meter_driver_t *d = reference_emeter_driver(ref_meter_readings.type);
    if (d == nullptr || d->thread == nullptr)
        return nullptr;
    return d->thread(arg);
}
