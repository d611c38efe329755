/*
 * Reading averages of a meter slot: ten-sample rings with a band test
 * between consecutive samples and a three-state settling marker, their
 * invalidation, and the reference-meter snapshot taken beside a meter's
 * settled readings.
 */
#ifndef CALBENCH_METER_AVERAGING_H
#define CALBENCH_METER_AVERAGING_H

#include "meter/meter-control.h"

void new_sample(int slot, averagable_reading_t *r, double x);
void new_phase_shift_sample(int slot, averagable_floating_reading_t *r, double x);
void new_rtc_sample(int slot, averagable_floating_reading_t *r, double x);
void new_temperature_sample(int slot, averagable_floating_reading_t *r, double x);
double latest_sample(int slot, averagable_reading_t *r);

void invalidate_readings(int slot, int channel_mask, float tolerance);
void invalidate_phase_readings(int slot, int channel_mask);
void invalidate_rtc_error_reading(int slot);

int snapshot_ref_meter(readings_t *r, int phase);

#endif
