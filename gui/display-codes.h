/*
 * Display codes: worker threads tell the GUI thread what to redraw by posting
 * the character code of a letter. Codes are queued in order, so an alert or a
 * status message posted just before another code is never lost.
 */
#ifndef CALBENCH_DISPLAY_CODES_H
#define CALBENCH_DISPLAY_CODES_H

enum
{
    DISPLAY_ALERT = 65,        /* 'A' alert showing current_alert_prompt */
    DISPLAY_GENERATOR = 71,    /* 'G' generator indicators and status */
    DISPLAY_STATUS = 73,       /* 'I' status dialog with current_status_prompt */
    DISPLAY_PROMPT = 80,       /* 'P' prompt dialog with current_prompt */
    DISPLAY_REFERENCE = 82,    /* 'R' reference readings window */
    DISPLAY_PROGRESS = 83,     /* 'S' the two progress bars */
    DISPLAY_METER = 85,        /* 'U' readings of the selected meter */
    DISPLAY_RUN_ENDED = 90     /* 'Z' calibration buttons back to idle */
};

/* Queue a display code from any thread and wake the GUI thread. */
void post_display_code(int code);

/* Take the oldest queued code; 0 when none is waiting. */
int take_display_code(void);

/* How the GUI thread is woken after a post; none until the GUI installs one. */
void set_display_wake(void (*wake)(void));

#endif
