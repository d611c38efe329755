/*
 * Reading averages of a meter slot: ten-sample rings with a band test
 * between consecutive samples and a three-state settling marker, their
 * invalidation, and the snapshot that sets a meter's settled readings
 * beside the reference readings of the same passes.
 */
#ifndef CALBENCH_METER_AVERAGING_H
#define CALBENCH_METER_AVERAGING_H

#include "meter/meter-record.h"

void new_sample(int slot, averagable_reading_t *r, double x);
void new_phase_shift_sample(int slot, averagable_floating_reading_t *r, double x);
void new_rtc_sample(int slot, averagable_floating_reading_t *r, double x);
void new_temperature_sample(int slot, averagable_floating_reading_t *r, double x);
double latest_sample(int slot, averagable_reading_t *r);

void invalidate_readings(int slot, int channel_mask, float tolerance);
void invalidate_phase_readings(int slot, int channel_mask);
void invalidate_rtc_error_reading(int slot);

int snapshot_ref_meter(readings_t *r, int phase);

/* The reference readings of one phase at the passes a meter's settled
   average spans, one per pass; a pass whose reference reading could not be
   used leaves a gap until it has left the ring. Zero-initialised for a new
   measurement. */
typedef struct
{
    readings_t r[AVERAGE_RING];
    double meter_power[AVERAGE_RING]; /* the meter's active power read at that pass */
    int usable[AVERAGE_RING];
    int steady[AVERAGE_RING]; /* usable, and the reference steady at that pass */
    int next;
} paired_reference_t;

/* One pass of a snapshot of `channel`, after the pass has read the meter:
   takes the reference reading of `phase` into the ring (usable when the
   reference answered, agreed with the generator and was plausible) and,
   when the channel's averages have settled, the reference is steady now
   and every pass in the ring is usable, sets the meter's settled averages
   beside the mean of the ring in meter and ref. 1 when taken. */
int paired_snapshot(int slot, int channel, int phase, paired_reference_t *ring, readings_t *meter,
                    readings_t *ref);

/* 1 when the reference has been sound for the ring's passes: every one of
   them usable (answered, not frozen, matching and plausible) and the
   reference steady at one of them at least. A snapshot still missing then
   is the meter's doing: the reference's steady flag comes and goes with its
   scatter, but one that never comes (an instrument of it gone) is the
   reference's fault. */
int paired_reference_sound(const paired_reference_t *ring);

/* The paired power errors (percent) of the ring's passes once every pass
   is usable: the meter's power of each pass against the reference's of the
   same pass. The number written into errors (AVERAGE_RING), 0 when a pass
   is not usable or a reference power is zero. */
int paired_power_errors(const paired_reference_t *ring, double errors[AVERAGE_RING]);

/* The paired errors (percent) of a polyphase meter's total, pass by pass:
   at each pass the meter's powers of the channels in `channels` (a bit
   each) summed against the reference's of the same channels. The rings
   must have been filled over the same passes. The number written into
   errors (AVERAGE_RING), 0 when a pass of any of them is not usable or the
   reference's total of a pass is zero. */
int paired_total_errors(const paired_reference_t rings[4], int channels, double errors[AVERAGE_RING]);

#endif
