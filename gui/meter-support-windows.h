/*
 * The meter's features window, its calibration-factors window (the
 * calibration image read from the meter) and the error-correction window
 * that corrects the image from errors measured by other means.
 */
#ifndef CALBENCH_METER_SUPPORT_WINDOWS_H
#define CALBENCH_METER_SUPPORT_WINDOWS_H

#include "meter/meter-record.h"

/* The status shown instead of waiting while a run holds the meters. */
#define METER_BUSY_TEXT "Meter is busy with a calibration run"

void update_meter_features_window(emeter_t *meter);
void update_meter_calibration_factors_window(emeter_t *meter);
/* Reads the selected meter's calibration image, then fills the window. */
void populate_calibration_factors_window(void);
/* Enables the error entries of the channels the meter has. */
void update_meter_errors_window(emeter_t *meter);
/* Applies the typed errors to the selected slot's image, clears the
   entries used and refills the calibration-factors window; 1 when applied.
   An AC offset that is not a number or does not fit the meter's 32 bits is
   refused with a status message: then nothing is applied or cleared, and
   the result is 0. */
int read_meter_errors_window(emeter_t *meter);
/* "Update meter": read the image, correct it, write it back. The result of
   the last request (0), or 1 when nothing was done because a calibration
   run holds the meters or a typed offset was refused. */
int update_calibration_from_entered_errors(void);

/* The status window's buttons: title, show and fill each window for the
   selected slot. */
void open_meter_features_window(void);
void open_meter_calibration_factors_window(void);
void open_meter_errors_window(void);

#endif
