/* The consumption window: energy registers and sag and swell counters of
   the selected meter. */
#ifndef CALBENCH_METER_CONSUMPTION_WINDOW_H
#define CALBENCH_METER_CONSUMPTION_WINDOW_H

#include "meter/meter-record.h"

/* Refreshes every field from the meter's record. */
void update_meter_consumption_window(emeter_t *meter);

/* The "Meter consumption" button: titles, shows and fills the window for
   the selected slot. */
void open_meter_consumption_window(void);

#endif
