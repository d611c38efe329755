/*
 * Reading averages. Every averaged quantity keeps a ring of ten samples; a
 * sample that jumps out of the band of its predecessor restarts the ring and
 * marks the quantity unsettled, ten consistent samples in a row settle it,
 * and a settled quantity shows the rolling mean of its ring.
 */
#include <cmath>

#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/meter-averaging.h"
#include "meter/meter-logs.h"
#include "refmeter/ref-meter-control.h"

/* Ring length of every average, the clock-speed average included. */
#define RING AVERAGE_RING

typedef int (*band_test_t)(double x, double prev, double param);

/* The shared sample algorithm over the parts both average records have. */
static void add_sample(int slot, double *reading, int *invalid, int *ptr, double *samples, double x,
                       band_test_t in_band, double param)
{
    double candidate;

    if (*ptr < 0 || *ptr >= RING)
        *ptr = 0;
    if (*ptr == 0 && *invalid != 0)
    {
        samples[0] = x;
        *ptr = 1;
        candidate = x;
    }
    else
    {
        double prev = samples[(*ptr + RING - 1) % RING];
        if (!in_band(x, prev, param))
        {
            if (!(*invalid == 1 && *reading == x))
            {
                *invalid = 1;
                *reading = x;
                meter_notify(slot);
            }
            samples[0] = x;
            *ptr = 1;
            return;
        }
        samples[(*ptr)++] = x;
        int n = (*invalid != 0) ? *ptr : RING;
        double sum = 0.0;
        for (int k = 0; k < n; k++)
            sum += samples[k];
        candidate = sum / n;
        if (*ptr >= RING)
        {
            *ptr = 0;
            if (*invalid != 0)
            {
                *invalid = 0;
                meter_notify(slot);
            }
            if (*reading != candidate)
            {
                *reading = candidate;
                meter_notify(slot);
            }
            return;
        }
    }
    if (*invalid == 1)
    {
        *invalid = -1;
        meter_notify(slot);
    }
    if (*reading != candidate)
    {
        *reading = candidate;
        meter_notify(slot);
    }
}

/* Relative band: the ratio to the previous sample within 1 +- tolerance.
   0/0 is not a number and passes; x/0 is infinite and fails. */
static int relative_band(double x, double prev, double tolerance)
{
    double ratio = x / prev;
    if (std::isnan(ratio))
        return 1;
    return ratio >= 1.0 - tolerance && ratio <= 1.0 + tolerance;
}

static int absolute_band(double x, double prev, double limit)
{
    return std::fabs(x - prev) <= limit;
}

void new_sample(int slot, averagable_reading_t *r, double x)
{
    add_sample(slot, &r->reading, &r->invalid, &r->ptr, r->samples, x, relative_band,
               (double) r->tolerance);
}

/* Phase-shift samples scatter more at small currents, so the band follows
   the current of the test step being run. */
void new_phase_shift_sample(int slot, averagable_floating_reading_t *r, double x)
{
    int step = emeter[slot].current_phase_test_step;
    if (step < 0)
        step = 0;
    if (step > MAX_TEST_STEPS)
        step = MAX_TEST_STEPS;
    double current = test_step[step].current;
    double band = (current < 1.0) ? 1.0 : (current < 3.0) ? 0.2 : 0.1;
    add_sample(slot, &r->reading, &r->invalid, &r->ptr, r->samples, x, absolute_band, band);
}

void new_rtc_sample(int slot, averagable_floating_reading_t *r, double x)
{
    add_sample(slot, &r->reading, &r->invalid, &r->ptr, r->samples, x, absolute_band, 20.0);
}

void new_temperature_sample(int slot, averagable_floating_reading_t *r, double x)
{
    add_sample(slot, &r->reading, &r->invalid, &r->ptr, r->samples, x, absolute_band, 2000.0);
}

double latest_sample(int slot, averagable_reading_t *r)
{
    (void) slot;
    if (r->ptr > 0 && r->ptr <= RING)
        return r->samples[r->ptr - 1];
    if (r->invalid == 0)
        return r->samples[RING - 1];
    return 0.0;
}

void invalidate_readings(int slot, int channel_mask, float tolerance)
{
    meter_record_lock(slot);
    meter_log("%2d: Invalidating readings\n", slot);
    for (int ch = 0; ch < 4; ch++)
    {
        if (!(channel_mask & (1 << ch)))
            continue;
        averaged_readings_t *a = &emeter[slot].av_readings[ch];
        initialise_averagable(slot, &a->voltage, 230.0, 0.01);
        initialise_averagable(slot, &a->fundamental_voltage, 230.0, 0.01);
        initialise_averagable(slot, &a->voltage_thd, 0.0, 0.01);
        initialise_averagable(slot, &a->current, 10.0, tolerance);
        initialise_averagable(slot, &a->fundamental_current, 10.0, tolerance);
        initialise_averagable(slot, &a->current_thd, 0.0, tolerance);
        initialise_averagable(slot, &a->active_power, 2300.0, 0.02);
        initialise_averagable(slot, &a->fundamental_active_power, 2300.0, 0.02);
        initialise_averagable(slot, &a->reactive_power, 2300.0, tolerance);
        initialise_averagable(slot, &a->fundamental_reactive_power, 2300.0, tolerance);
        initialise_averagable(slot, &a->apparent_power, 2300.0, tolerance);
        initialise_averagable(slot, &a->power_factor, 1.0, tolerance);
        initialise_averagable(slot, &a->phase_to_phase_angle, 0.0, 0.01);
        initialise_averagable(slot, &a->frequency, 50.0, 0.002);
        a->reference_valid = 0;
    }
    if (channel_mask & (1 << FAKE_PHASE_NEUTRAL))
        initialise_averagable(slot, &emeter[slot].av_readings[FAKE_PHASE_AGGREGATE].current, 10.0,
                              tolerance);
    meter_record_unlock(slot);
    meter_notify(slot);
}

void invalidate_phase_readings(int slot, int channel_mask)
{
    meter_log("%2d: Invalidating phase readings\n", slot);
    for (int ch = 0; ch < 4; ch++)
    {
        if (!(channel_mask & (1 << ch)))
            continue;
        averaged_readings_t *a = &emeter[slot].av_readings[ch];
        initialise_floating_averagable(slot, &a->phase_shift, 0.0, 0.01);
        a->phase_reference_valid = 0;
    }
    meter_notify(slot);
}

void invalidate_rtc_error_reading(int slot)
{
    meter_record_lock(slot);
    initialise_floating_averagable(slot, &emeter[slot].rtc_error, 0.0, 0.01);
    meter_record_unlock(slot);
}

static int within(double value, double nominal)
{
    return value >= 0.9 * nominal && value <= 1.1 * nominal;
}

int snapshot_ref_meter(readings_t *r, int phase)
{
    if (phase < PHASE_RED || phase > PHASE_BLUE)
        phase = PHASE_RED;
    const ref_meter_phase_t *ref = &ref_meter_readings.phase[phase];
    const generator_phase_settings_t *req = &generator.requested_settings.phase[phase];

    r->voltage = shared_load(&ref->voltage);
    if (!within(r->voltage, req->voltage))
    {
        meter_log("Reference voltage bad - %.3fV != %.3fV\n", r->voltage, req->voltage);
        return 0;
    }
    r->current = shared_load(&ref->current);
    if (!within(r->current, req->current))
    {
        meter_log("Reference current bad - %.5fA != %.5fA\n", r->current, req->current);
        return 0;
    }
    r->active_power = shared_load(&ref->active_power);
    /* Computed whole, not cut to watts: at the lowest class-test currents
       of a 1 A meter the power is a few watts, and a cut of a fraction of a
       watt is more than the band allows. */
    double expected = req->voltage * req->current * cos(req->phase_shift * M_PI / 180.0);
    if (!within(r->active_power, expected))
    {
        meter_log("Reference power bad - %.3fW != %.3fW\n", r->active_power, expected);
        return 0;
    }
    r->reactive_power = shared_load(&ref->reactive_power);
    return 1;
}

/* The mean of the ring when every pass in it is usable; 0 otherwise. */
static int reference_mean(const paired_reference_t *ring, readings_t *mean)
{
    readings_t sum = {};
    for (int i = 0; i < AVERAGE_RING; i++)
    {
        if (!ring->usable[i])
            return 0;
        sum.voltage += ring->r[i].voltage;
        sum.current += ring->r[i].current;
        sum.active_power += ring->r[i].active_power;
        sum.reactive_power += ring->r[i].reactive_power;
    }
    *mean = {};
    mean->voltage = sum.voltage / AVERAGE_RING;
    mean->current = sum.current / AVERAGE_RING;
    mean->active_power = sum.active_power / AVERAGE_RING;
    mean->reactive_power = sum.reactive_power / AVERAGE_RING;
    return 1;
}

int paired_reference_sound(const paired_reference_t *ring)
{
    int steady = 0;
    for (int i = 0; i < AVERAGE_RING; i++)
    {
        if (!ring->usable[i])
            return 0;
        steady |= ring->steady[i];
    }
    return steady;
}

int paired_total_errors(const paired_reference_t rings[4], int channels, double errors[AVERAGE_RING])
{
    for (int i = 0; i < AVERAGE_RING; i++)
    {
        double meter = 0.0, ref = 0.0;
        for (int c = 0; c < 4; c++)
        {
            if (!(channels & (1 << c)))
                continue;
            if (!rings[c].usable[i])
                return 0;
            meter += rings[c].meter_power[i];
            ref += rings[c].r[i].active_power;
        }
        if (ref == 0.0)
            return 0;
        errors[i] = (meter / ref - 1.0) * 100.0;
    }
    return AVERAGE_RING;
}

/* A settled average is the mean of the meter's last ten readings, one per
   pass; beside it goes the mean of the reference readings of those same
   passes, so that the source's wander, which both instruments see, cancels
   out of the ratio instead of entering the factors, and the reference's
   scatter is averaged as the meter's is. The steady flag follows
   reading-to-reading changes within a tight band and comes and goes with
   the reference's scatter: it is asked of the last pass only. */
int paired_snapshot(int slot, int channel, int phase, paired_reference_t *ring, readings_t *meter,
                    readings_t *ref)
{
    readings_t now = {};
    int usable = ref_meter_phase_matching(phase) && snapshot_ref_meter(&now, phase);
    int i = (ring->next >= 0 && ring->next < AVERAGE_RING) ? ring->next : 0;
    ring->r[i] = now;
    ring->meter_power[i] = latest_sample(slot, &emeter[slot].av_readings[channel].active_power);
    ring->usable[i] = usable;
    ring->steady[i] = usable && ref_meter_phase_ready(phase);
    ring->next = (i + 1) % AVERAGE_RING;

    const averaged_readings_t *a = &emeter[slot].av_readings[channel];
    readings_t mean;
    if (a->reference_valid != 1 || !ref_meter_phase_ready(phase) || !reference_mean(ring, &mean))
        return 0;
    *meter = {};
    meter->voltage = a->voltage.reading;
    meter->current = a->current.reading;
    meter->active_power = a->active_power.reading;
    meter->voltage_channel_dc_estimate = a->voltage_channel_dc_estimate.reading;
    meter->current_channel_dc_estimate = a->current_channel_dc_estimate.reading;
    *ref = mean;
    return 1;
}

int paired_power_errors(const paired_reference_t *ring, double errors[AVERAGE_RING])
{
    /* One channel's errors are the total of that channel alone: only
       ring[0] is read. */
    return paired_total_errors(ring, 0x01, errors);
}
