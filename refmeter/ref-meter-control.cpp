/*
 * Reference-meter framework: the record, the manual values from the command
 * line, the update family that judges each reading steady or changing, the
 * match test against the generator's requested settings and the thread
 * entry that runs the configured model's thread.
 */
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "control/cal-control.h"
#include "control/shared-access.h"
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
    BAND_RELATIVE = 0,             /* within 0.5 % of the previous value */
    BAND_RELATIVE_OR_ABSOLUTE = 1, /* ... or within 1 unit of it */
    BAND_RATIO = 2,                /* a power factor: within 0.5 % or 0.001 */
    BAND_ANGLE = 3                 /* an angle in radians, judged on the circle */
};

/* A power factor is read to three decimals; near zero (the reactive power
   factor at unity power factor) a relative band would call every last-digit
   flicker a change. */
#define RATIO_STEADY_BAND 0.001

/* A class 0.02 bench reference resolves current angles to about 0.001 deg
   and holds an unchanged angle within about +-0.01 deg, so two readings of
   it may differ by 0.02 deg. The band allows that with a margin; it matters
   near 0 deg (unity power factor), where the relative band is empty. */
#define ANGLE_STEADY_BAND (0.03 * M_PI / 180.0)

/* Which per-phase entries a member judges. */
enum
{
    JUDGE_PHASES_ONLY = 0, /* neutral and aggregate stored without a judgement */
    JUDGE_ANY_ENTRY = 1
};

/* Outside 0.5 % of the previous value, taken on its magnitude so that a
   negative value has a band too. A comparison with a NaN is false. */
static int outside_relative(double old, double value)
{
    double lo = 0.995 * old, hi = 1.005 * old;
    if (old < 0.0)
        lo = 1.005 * old, hi = 0.995 * old;
    return value < lo || value > hi;
}

/* The angle folded into -pi..pi, so that 359.99 deg is -0.01 deg. */
static double fold_angle(double a)
{
    return remainder(a, 2.0 * M_PI);
}

/* Whether a new value moved against the previous one. A comparison with a
   NaN is false, so a NaN never counts as moved. */
static int moved(double old, double value, int band)
{
    switch (band)
    {
    case BAND_ANGLE:
    {
        /* The way round the circle: 359.99 deg and 0.01 deg are 0.02 deg apart. */
        double d = fabs(fold_angle(value - old));
        return d > ANGLE_STEADY_BAND && d > 0.005 * fabs(fold_angle(old));
    }
    case BAND_RATIO:
        return outside_relative(old, value) && fabs(value - old) > RATIO_STEADY_BAND;
    case BAND_RELATIVE_OR_ABSOLUTE:
        return outside_relative(old, value) && (value < old - 1.0 || value > old + 1.0);
    default:
        return outside_relative(old, value);
    }
}

/* Stores value into *field, sets *changing and returns 1 when steady. The
   reading's own driver is its one writer; other threads read it. */
static int judge(double *field, int *changing, float value, int band)
{
    int m = moved(*field, (double) value, band);
    shared_store(changing, m);
    shared_store(field, (double) value);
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
        shared_store(field, (double) value);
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
    return update_phase_value(phase, value, PHASE_FIELD(phase_shift), BAND_ANGLE, JUDGE_PHASES_ONLY);
}

int ref_emeter_update_power_factor(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(power_factor), BAND_RATIO, JUDGE_ANY_ENTRY);
}

int ref_emeter_update_reactive_power_factor(int phase, float value)
{
    return update_phase_value(phase, value, PHASE_FIELD(reactive_power_factor), BAND_RATIO,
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
                 BAND_ANGLE);
}

int ref_emeter_update_phase_shift_va_vc(float value)
{
    return judge(&ref_meter_readings.phase_shift_va_vc, &ref_meter_readings.phase_shift_va_vc_changing, value,
                 BAND_ANGLE);
}

int ref_emeter_update_overall_power_factor(float value)
{
    return judge(&ref_meter_readings.overall_power_factor, &ref_meter_readings.overall_power_factor_changing,
                 value, BAND_RATIO);
}

int ref_emeter_update_overall_reactive_power_factor(float value)
{
    return judge(&ref_meter_readings.overall_reactive_power_factor,
                 &ref_meter_readings.overall_reactive_power_factor_changing, value, BAND_RATIO);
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
            shared_store(&ref_meter_readings.phase[p].readings_match_generator, 1);
        return;
    }
    generator_settings_t requested;
    generator_read_requested(&requested);
    int p = PHASE_RED;
    for (; p < n && p <= PHASE_BLUE; p++)
    {
        const generator_phase_settings_t *set = &requested.phase[p];
        const ref_meter_phase_t *ref = &ref_meter_readings.phase[p];
        double expected_power = set->voltage * set->current * cos(set->phase_shift * M_PI / 180.0);
        const double power = shared_load(&ref->active_power);
        int voltage_ok = within(shared_load(&ref->voltage), set->voltage, 0.9, 1.1);
        int current_ok = within(shared_load(&ref->current), set->current, 0.9, 1.1);
        /* With a negative expected power the relative band is empty and only
           the absolute one can pass. */
        int power_ok = within(power, expected_power, 0.9, 1.1) ||
                       (power >= expected_power - 100.0 && power <= expected_power + 100.0);
        shared_store(&ref_meter_readings.phase[p].readings_match_generator,
                     voltage_ok && current_ok && power_ok ? 1 : 0);
    }
    /* Phases the generator does not drive never hold a match back. */
    for (; p <= PHASE_BLUE; p++)
        shared_store(&ref_meter_readings.phase[p].readings_match_generator, 1);
}

void ref_meter_settings_requested(void)
{
    if (ref_meter_readings.type != REF_METER_TYPE_MANUAL)
        test_if_meter_matches_generator();
}

/* --- Thread entry -------------------------------------------------------- */

/* Set when a polling reference thread has ended: its readings will never
   change again. (The manual thread ends at once by design: the values the
   operator gave stay steady.) */
static int ref_thread_ended = 0;

void *reference_emeter_thread(void *arg)
{
    __atomic_store_n(&ref_thread_ended, 0, __ATOMIC_RELEASE);
    const ref_meter_driver_t *d = reference_emeter_driver(ref_meter_readings.type);
    if (d == nullptr || d->thread == nullptr)
        return nullptr;
    void *result = d->thread(arg);
    if (d->type != REF_METER_TYPE_MANUAL)
        __atomic_store_n(&ref_thread_ended, 1, __ATOMIC_RELEASE);
    return result;
}

/* The configured reference's own instruments, null for one of a single
   instrument. */
static const ref_meter_instruments_t *instruments(void)
{
    const ref_meter_driver_t *d = reference_emeter_driver(ref_meter_readings.type);
    return d != nullptr ? d->instruments : nullptr;
}

const char *reference_refusal(void)
{
    const ref_meter_driver_t *d = reference_emeter_driver(ref_meter_readings.type);
    /* The HC3100 is reached only through the PTC8320M source's line: with
       any other source nobody carries its requests. */
    if (ref_meter_readings.type == REF_METER_TYPE_HSIANG_CHENG_HC3100 && generator.type != GENERATOR_TYPE_PTC8320M)
        return "Calibration not started - the HC3100 reference meter is reached only through a PTC8320M source";
    if (d != nullptr && d->instruments != nullptr)
        if (const char *why = d->instruments->refusal())
            return why;
    if (d == nullptr || !d->gives_readings || __atomic_load_n(&ref_thread_ended, __ATOMIC_ACQUIRE))
        return "Calibration not started - the reference meter gives no readings";
    return nullptr;
}

int reference_can_give_readings(void)
{
    return reference_refusal() == nullptr;
}

int ref_meter_staleness_update(ref_meter_staleness_t *s, const double *values, int n, long long now_ms)
{
    if (n > REF_FROZEN_VALUES)
        n = REF_FROZEN_VALUES;
    int same = 1, driven = 0;
    for (int i = 0; i < n; i++)
    {
        same &= values[i] == s->last[i];
        driven |= values[i] != 0.0;
        s->last[i] = values[i];
    }
    if (!same || !driven)
        shared_store(&s->unchanged_since_ms, now_ms);
    int frozen = now_ms - s->unchanged_since_ms >= REF_FROZEN_MS;
    shared_store(&s->frozen, frozen);
    return frozen;
}

long long ref_meter_unchanged_since_ms(void)
{
    if (ref_meter_readings.type == REF_METER_TYPE_MANUAL)
        return LLONG_MAX;
    if (const ref_meter_instruments_t *in = instruments())
        return in->unchanged_since_ms();
    return shared_load(&ref_meter_readings.staleness.unchanged_since_ms);
}

int ref_meter_frozen(void)
{
    if (ref_meter_readings.type == REF_METER_TYPE_MANUAL)
        return 0;
    if (const ref_meter_instruments_t *in = instruments())
        if (in->frozen())
            return 1;
    return shared_load(&ref_meter_readings.staleness.frozen) != 0;
}

/* A source that only listens cannot say it is not putting out: when the
   reference reads no voltage and no current on every phase the source
   drives while it counts as set to some voltage, the source is at fault,
   not the reference. Near nothing is below 1 % of what is asked (a
   milliampere more for the current, which may be asked 0). */
static const char *source_puts_out_nothing(void)
{
    static char text[DISPLAY_TEXT_SIZE];
    const int n = generator.num_phases < 3 ? generator.num_phases : 3;
    if (n <= 0 || generator_answers() || !is_generator_set())
        return nullptr;
    generator_settings_t requested;
    generator_read_requested(&requested);
    double asked = 0.0, volts = 0.0, amps = 0.0;
    for (int p = PHASE_RED; p < n; p++)
    {
        const generator_phase_settings_t *set = &requested.phase[p];
        const double v = std::fabs(shared_load(&ref_meter_readings.phase[p].voltage));
        const double i = std::fabs(shared_load(&ref_meter_readings.phase[p].current));
        if (v >= 0.01 * set->voltage || i > 0.01 * set->current + 0.001)
            return nullptr;
        asked = std::fmax(asked, set->voltage);
        volts = std::fmax(volts, v);
        amps = std::fmax(amps, i);
    }
    if (asked <= 0.0)
        return nullptr;
    snprintf(text, sizeof(text), "the generator puts out nothing (the reference meter reads %.1f V, %.2f A)", volts,
             amps);
    return text;
}

const char *reference_fault(void)
{
    if (const ref_meter_instruments_t *in = instruments())
        if (const char *fault = in->fault())
            return fault;
    if (__atomic_load_n(&ref_meter_readings.no_response, __ATOMIC_ACQUIRE) != 0)
        return "the reference meter does not answer";
    if (ref_meter_frozen())
        return "the reference meter's readings are frozen";
    if (const char *fault = source_puts_out_nothing())
        return fault;
    for (int p = PHASE_RED; p <= PHASE_BLUE; p++)
        if (!__atomic_load_n(&ref_meter_readings.phase[p].readings_match_generator, __ATOMIC_ACQUIRE))
            return "the reference meter's readings do not match the generator's settings";
    if (__atomic_load_n(&ref_meter_readings.readings_steady, __ATOMIC_ACQUIRE) != REF_READINGS_STEADY)
        return "the reference meter's readings do not hold steady";
    return nullptr;
}

int ref_meter_phase_matching(int phase)
{
    if (phase < PHASE_RED || phase > PHASE_BLUE)
        return 0;
    return __atomic_load_n(&ref_meter_readings.no_response, __ATOMIC_ACQUIRE) == 0 && !ref_meter_frozen() &&
           __atomic_load_n(&ref_meter_readings.phase[phase].readings_match_generator, __ATOMIC_ACQUIRE) != 0;
}

int ref_meter_phase_ready(int phase)
{
    return __atomic_load_n(&ref_meter_readings.readings_steady, __ATOMIC_ACQUIRE) == REF_READINGS_STEADY &&
           ref_meter_phase_matching(phase);
}

int ref_meter_ready(void)
{
    return ref_meter_phase_ready(PHASE_RED) && ref_meter_phase_ready(PHASE_YELLOW) &&
           ref_meter_phase_ready(PHASE_BLUE);
}
