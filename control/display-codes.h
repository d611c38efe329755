/*
 * Display codes: worker threads tell the GUI thread what to redraw by posting
 * the character code of a letter. Codes are queued in order, so an alert or a
 * status message posted just before another code is never lost.
 *
 * The alert, status and prompt codes carry their own text through the queue:
 * what the GUI shows is the text as it was when the code was posted, so
 * several messages posted back to back are each shown with their own text.
 */
#ifndef CALBENCH_DISPLAY_CODES_H
#define CALBENCH_DISPLAY_CODES_H

#include <cstddef>

enum
{
    DISPLAY_ALERT = 65,        /* 'A' modal alert with its text */
    DISPLAY_GENERATOR = 71,    /* 'G' generator indicators and status */
    DISPLAY_STATUS = 73,       /* 'I' status dialog with its text */
    DISPLAY_PROMPT = 80,       /* 'P' prompt dialog with its text */
    DISPLAY_REFERENCE = 82,    /* 'R' reference readings window */
    DISPLAY_PROGRESS = 83,     /* 'S' the two progress bars */
    DISPLAY_METER = 85,        /* 'U' readings of the selected meter */
    DISPLAY_RUN_ENDED = 90     /* 'Z' calibration buttons back to idle */
};

/* Queue a display code from any thread and wake the GUI thread. The alert,
   status and prompt codes take a copy of their shared buffer
   (current_alert_prompt, current_status_prompt, current_prompt) at this
   moment, under the queue's lock: the poster writes the buffer first, then
   posts, from the same thread. */
void post_display_code(int code);

/* Queue the alert, status or prompt code with the given text, which also
   becomes the content of the matching shared buffer. Unlike writing the
   buffer and then posting, nothing another thread writes in between can
   change the message, so threads that may raise the same kind of message
   at the same moment (one meter thread per slot) are safe with it. Other
   codes are posted as by post_display_code. */
void post_display_message(int code, const char *text);

/* A status line for the operator: written to the run log, then queued for
   the status dialog with its text. The GUI writes no status line to the
   log: a status goes through here, or, when its poster has logged it in
   words of its own, straight to post_display_message, so that the log
   holds each of them once, whether a GUI shows it or not. */
void post_status_line(const char *text);

/* Take the oldest queued code, and the text it carries (empty for codes
   without one) into text, cut to size bytes; 0 when none is waiting.
   text may be null when the text is not wanted. */
int take_display_message(char *text, size_t size);

/* Take the oldest queued code, dropping any text; 0 when none is waiting. */
int take_display_code(void);

/* How the GUI thread is woken after a post; none until the GUI installs one. */
void set_display_wake(void (*wake)(void));

#endif
