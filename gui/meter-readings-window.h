/*
 * The meter status window: the averaged readings of the selected meter,
 * column by column, each with its deviation from the reference meter and
 * coloured by its averaging state; and the number formatter the meter
 * windows share.
 */
#ifndef CALBENCH_METER_READINGS_WINDOW_H
#define CALBENCH_METER_READINGS_WINDOW_H

#include "meter/meter-record.h"

/* Bits of a meter's measured_parameters: what it reports. */
enum
{
    MEASURES_ACTIVE_POWER = 1 << 0,
    MEASURES_REACTIVE_POWER = 1 << 1,
    MEASURES_APPARENT_POWER = 1 << 2,
    MEASURES_VRMS = 1 << 3,
    MEASURES_IRMS = 1 << 4,
    MEASURES_POWER_FACTOR = 1 << 5,
    MEASURES_FREQUENCY = 1 << 6,
    MEASURES_QUADRATURE_REACTIVE_POWER = 1 << 7,
    MEASURES_FUNDAMENTAL_ACTIVE_POWER = 1 << 9,
    MEASURES_FUNDAMENTAL_REACTIVE_POWER = 1 << 10,
    MEASURES_FUNDAMENTAL_VRMS = 1 << 11,
    MEASURES_FUNDAMENTAL_IRMS = 1 << 12,
    MEASURES_VOLTAGE_THD = 1 << 13,
    MEASURES_CURRENT_THD = 1 << 14,
    MEASURES_SAG_AND_SWELL = 1 << 15
};

/* Room for any text field_format writes with a unit of up to 20 bytes. */
#define FIELD_TEXT_SIZE 64

/* Writes value and unit into buffer (FIELD_TEXT_SIZE bytes) with decimals
   chosen by the size of the value, at most max_decimals (0 to 6; anything
   else gives none); returns the number of characters written. */
int field_format(char *buffer, float value, const char *unit, int max_decimals);

/* Appends " (e%)" to text when the deviation e of value from reference,
   in percent, is within -50 to 50; nothing when it is outside or not a
   number. Signed: 100 * value / reference - 100; magnitude: the same with
   the magnitude of the ratio. */
void append_signed_deviation(char *text, float value, float reference);
void append_magnitude_deviation(char *text, float value, float reference);

/* Refreshes every field of the meter status window from the meter's record
   and the reference record. */
void update_meter_readings_window(emeter_t *meter);

#endif
