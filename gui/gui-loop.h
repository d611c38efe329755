/*
 * The GUI thread: builds every window once, keeps the indicators of the
 * meters, the generator and the reference meter up to date, and handles the
 * display codes the worker threads post, in the order they were posted.
 */
#ifndef CALBENCH_GUI_LOOP_H
#define CALBENCH_GUI_LOOP_H

class Fl_Value_Input;
class UserInterface;

/* The one set of windows, made by build_windows(). */
extern UserInterface *winny;

/* Creates winny and builds every window, none shown. The mass-calibration
   window shows its fourth row of channels only when the batch needs it. */
void build_windows(void);

/* 1 when the batch has a meter at position 25 or beyond, whose channel is
   in the mass-calibration window's fourth row; 0 for a batch within
   positions 1 to 24, which fits the three rows. */
int batch_needs_fourth_channel_row(void);

/* The GUI thread body; never returns. Closing the main or the
   mass-calibration window ends the process with status 0. */
[[noreturn]] void run_gui(void);

/* Handles one display code with the text it was posted with (used by the
   alert, status and prompt codes); codes outside the table are ignored. */
void handle_display_message(int code, const char *text);
/* The same, the alert, status and prompt codes showing what their shared
   buffer holds now. */
void handle_display_code(int code);

/* Recolours the meter and reference indicators whose values changed. */
void refresh_indicators(void);

/* Code 71: the generator's link and output indicators and status window. */
void refresh_generator_display(void);
/* Code 82: the reference meter readings window. */
void refresh_reference_display(void);
/* Code 83: the two progress bars. */
void refresh_progress(void);

/* Puts value into a number field, its text included: the text is rewritten
   even when the field's number already equals value, as it does after a
   refused entry such as "25abc" (read as 25). */
void show_field_value(Fl_Value_Input *field, double value);

/* A channel button: selects the meter slot and shows its status window. */
void select_meter_channel(int slot);

/* Fills the generator update window with the idle settings and defaults. */
void update_generator_update_window(void);
/* Copies the generator update window into the requested settings of the
   control record; a running generator is asked to apply them. 1 when
   copied; 0 when a harmonic number or the pulses per report was refused
   (not a number, or beyond an int), and then nothing is copied. */
int send_new_generator_settings(void);

#endif
