/*
 * What the operator's buttons and fields do to the shared records, without
 * any window: the main window's settings, the run and generator requests of
 * the mass-calibration window and the prompt's answers. The window callbacks
 * call these, so they can be exercised without a display.
 */
#ifndef CALBENCH_GUI_ACTIONS_H
#define CALBENCH_GUI_ACTIONS_H

#include <string>

#include "control/shared-access.h"
#include "meter/meter-record.h"


/* Toolkit colour indices of the indicators and value fields. */
enum
{
    GUI_GREY = 49,   /* inactive, blank field, window background */
    GUI_GREEN = 63,  /* good, steady, answering */
    GUI_RED = 88,    /* failed, not answering, moving */
    GUI_YELLOW = 95, /* in progress, unknown, settling */
    GUI_CYAN = 223,  /* step complete */
    GUI_WHITE = 255  /* a value without an averaging state */
};

/* Colour of a calibration or steadiness status 0 to 4; red outside. */
int status_colour(int status);
/* Colour of a link state: green when answering (0), red otherwise. */
int link_colour(int no_response);
/* Colour of a changing or averaging flag: -1 yellow, 0 green, else red. */
int changing_colour(int flag);

/* The link state shown for a meter: its link's no_response, or 1 (not
   answering) once its thread has ended without a line. */
int meter_link_state(const emeter_t *meter);

/* --- Typed numbers -----------------------------------------------------------
   An entry is checked before it is converted: one that is not a number, or
   whose value does not fit where it is stored, is refused. A refusal stores
   nothing, posts a status message naming the field and giving the entry as
   typed ("Offset out of range: 1e12", "Offset is not a number: 1-2") and
   gives 0; an accepted entry gives 1. An entry is a number when all of it,
   blanks around it aside, is one decimal (or hexadecimal) number. */

/* The room temperature in degrees Celsius, into the selected slot and the
   reference slot in tenths (converted to single precision, times 10,
   truncated toward zero). The meter keeps the temperature at calibration
   as a signed 16-bit count of tenths, so -3276.8 to 3276.7 are taken. */
int gui_set_room_temperature(const char *typed);
/* The room temperature in force, in degrees, as its field shows it. */
double gui_room_temperature(void);
/* The initial consumption, truncated toward zero: levels 0 to 2147483647
   are taken. The meter takes the level unsigned, so a negative level is
   refused. */
int gui_set_initial_consumption(const char *typed);
/* An AC-offset entry of the error-correction window, truncated toward zero
   into *offset (the meter's signed 32-bit offset); untouched on refusal. */
int gui_read_ac_offset(const char *typed, int32_t *offset);
/* A harmonic number or the pulses per report of the generator update
   window, truncated toward zero into *count (an int); untouched on
   refusal. */
int gui_read_harmonic_number(const char *typed, int *count);
int gui_read_pulses_per_report(const char *typed, int *count);

/* --- Main window: settings of the selected meter or of every meter -------- */

void gui_set_calibrate_rtc(int on);
void gui_set_calibrate_thermometer(int on);
void gui_set_calibrate_phase_shift(int on);
void gui_set_calibrate_scalings(int on);
/* Every slot's live (neutral) channel on or off; the displayed meter's
   windows are refreshed after each slot. */
void gui_set_calibrate_live(int on);
void gui_set_calibrate_neutral(int on);
/* Identity texts, cut at their stored length. */
void gui_set_factory_number(const char *text);
void gui_set_serial_number(const char *text);
void gui_set_property_number(const char *text);
/* Four dot-separated numbers 0 to 65535 are stored in order; 1 when stored.
   Anything else leaves the stored password alone and gives 0, and the
   caller empties the field. */
int gui_set_distributor_password(const char *text);

/* --- Mass-calibration window requests ---------------------------------------
   Each returns 1 when the request was taken, so the window swaps its button
   pair, or 0 when the present state makes it meaningless. */
int gui_request_update_info(void);
int gui_request_start_generator(void);
int gui_request_stop_generator(void);
/* 1 when the generator runs or a start is pending (and no stop is). */
int gui_generator_shown_running(void);
/* A run with the operator's name and the ambient temperature (degrees
   Celsius) as typed: the name without the blanks around it, cut at its
   stored length; an empty ambient is none entered, one that is not a number
   from AMBIENT_LOWEST to AMBIENT_HIGHEST is refused as a typed number is
   and nothing starts. Whether a run may start without a name is the
   control thread's to say when it begins. */
int gui_request_begin_calibration(const char *operator_name, const char *ambient);
/* The ambient temperature the configuration states, as the field is first
   filled; empty when it states none. */
std::string gui_configured_ambient(void);
/* Stops a calibration run or a meter information update. */
int gui_request_stop_calibration(void);

/* --- Prompt ------------------------------------------------------------------ */

/* "Continue": releases the driver that waits on the operator. */
void gui_continue_operation(void);
/* The error read from an external instrument during the reference slot's
   present test step, in percent, into both power-error tables at the
   step's entry; 1 when stored, 0 when the step has no entry. An error
   outside -100 to 100 percent (the field's range) is refused as a typed
   number is, and gives 0. */
int gui_store_externally_measured_error(double percent);

/* True while a calibration run holds the meter threads (or is about to):
   requests to a meter thread would then wait for the length of a task. */
int meter_busy_with_calibration_run(void);

#endif
