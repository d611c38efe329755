/*
 * The generator record shared by every subsystem, the requested/current
 * settings hand-off, the wake-up that carries it to the driver thread, the
 * table of drivers by source type, the thread entry that runs the
 * configured source's driver and the helpers every driver shares (port
 * opening, link-state accounting, request/response traces).
 */
#ifndef CALBENCH_GENERATOR_H
#define CALBENCH_GENERATOR_H

#include <pthread.h>
#include <stddef.h>

#include "control/cal-control.h"

enum
{
    GENERATOR_TYPE_MANUAL = 0,
    GENERATOR_TYPE_STAR_A = 1,
    GENERATOR_TYPE_STAR_B = 2,
    GENERATOR_TYPE_STAR_C = 3,
    GENERATOR_TYPE_BY2463M = 4,
    GENERATOR_TYPE_PTC8320M = 5,
    GENERATOR_TYPE_KAIPU_P3001C = 6,
    GENERATOR_TYPE_PTS3_3 = 7,
    GENERATOR_TYPE_PTS3_3C = 8,
    GENERATOR_TYPE_TF9100 = 9
};

/* What the source itself reports back; one record per phase. */
typedef struct
{
    double voltage[3];
    double current[3];
    double phase_shift[3];
    double frequency;
    int alarm;
    int voltage_percentage;
    int voltage_range;
    int current_percentage;
    int current_range;
} generator_readings_t;

typedef struct
{
    pthread_t thread;
    char *device_name;
    int port;
    int baud_rate;
    int type;
    int log_requests;
    int log_responses;
    int prev_no_response;
    int no_response; /* -1 unknown or busy, 0 answering, 1 not answering */
    int response_failures;
    int prev_alarm;
    int rx_messages;
    int continue_operation;
    int num_phases;
    generator_settings_t previous_settings;
    generator_settings_t requested_settings;
    generator_settings_t current_settings;
    generator_readings_t current_readings[3];
} generator_t;

extern generator_t generator;

/* --- Hand-off ------------------------------------------------------------

   A client writes generator.requested_settings, calls update_generator()
   and then polls is_generator_set() every 100 ms. Only the driver thread
   commands the source and writes current_settings. */

void generator_initialise_working_data(void);

/* Thread entry: prepares the settings and runs the driver of
   generator.type. Returns when the driver ends (its port could not be
   opened) or at once for a type without a driver; the generator then
   counts as not available. */
void *generator_thread(void *arg);

/* Asks the driver thread to apply requested_settings; returns at once. */
void update_generator(void);

/* 1 when the requested settings are in force (always for the manual
   source), else 0. The driver's own completion test decides where it has
   one; otherwise all three phases and the frequency must be exactly as
   requested. */
int is_generator_set(void);

/* 1 when the driver has tried the latest request and the source did not
   take it: nobody should wait for it any longer. */
int generator_update_failed(void);

/* requested_settings and current_settings are handed between threads
   under one lock: a reader always sees one whole request, never half of
   an old and half of a new one. */

/* A consistent copy of the requested settings ... */
void generator_read_requested(generator_settings_t *out);
/* ... and of the settings in force. */
void generator_read_current(generator_settings_t *out);
/* Replaces the requested settings and asks the driver to apply them (as
   update_generator). */
void generator_request_settings(const generator_settings_t *s);

/* Driver side: takes one consistent copy of the request to send; the
   result numbers the request for generator_record_update. */
int generator_take_request(generator_settings_t *out);
/* Records the outcome of sending a request taken with
   generator_take_request: when the source took it (ok), exactly what was
   sent becomes current_settings; otherwise current_settings stay as they
   were and, while no newer request is waiting, generator_update_failed()
   reports the failure. */
void generator_record_update(const generator_settings_t *sent, int request, int ok);

/* For a source that takes its quantities one by one: records one value it
   has taken into current_settings, under the hand-off lock ... */
void generator_record_value(double *field, double value);
/* ... and ends the update: the request counts as tried, and as failed
   when one of its quantities was not set. */
void generator_finish_update(int request, int ok);

/* The scaling of the current range the source has selected, which a
   reference meter on another thread scales its readings by: read and
   written whole. */
double generator_current_scaling(void);
void generator_set_current_scaling(double scaling);
/* The voltage and current ranges in force, as the driver selects them;
   written under the settings lock, which the copies of the settings in
   force are taken under. */
void generator_set_voltage_range(int range);
void generator_set_current_range(int range);

/* The completion test of a source that sets every phase exactly as
   requested: the three phases' voltage, current and phase shift and the
   frequency compare equal. */
int generator_settings_equal(const generator_settings_t *requested, const generator_settings_t *current);

/* The completion test of a single-phase source, which commands and records
   phase A and the frequency only: those compare equal. */
int generator_phase_a_set(const generator_settings_t *requested, const generator_settings_t *current);

/* Refreshes the source's own readings through the driver; 1 when they were
   refreshed, else 0. */
int generator_get_settings(void);

/* 0 once the generator thread has ended: nobody will ever apply a request,
   so nobody should wait for one. 1 before and while the thread runs. */
int generator_available(void);

/* --- What a source can put out --------------------------------------------

   Each driver's table entry describes the settings its source can make,
   with the figures of its command format: the span of each quantity and the
   step its settings carry it in. A value between two steps goes out as the
   step below (truncated) or the nearest step (rounded), as the format
   converts it. */

/* One quantity a source sets. */
typedef struct
{
    double low, high;                /* the span the source takes, both ends included */
    double step;                     /* the step its settings carry; 0: set finely */
    int truncated;                   /* 1: a value between steps goes out as the step below, 0: the nearest */
    double (*step_at)(double value); /* the step where it depends on the range the value selects; null: step */
} generator_quantity_t;

typedef struct
{
    int voltage_setting;     /* 0: the messages carry no voltage; the source puts out its own, fixed_voltage */
    double fixed_voltage;    /* V */
    generator_quantity_t voltage, current, angle;
    /* A source that takes a fixed list of angles: the code it is sent for
       phase (degrees, the settings' convention), or -1 when it has none;
       null for a source that takes any angle of its span. */
    int (*angle_code)(double phase);
    int answers;             /* 1 when the source replies on its line; 0 when it only listens or is set by hand */
} generator_output_t;

/* A class point's angle is settable when the source puts out an angle this
   close to it (degrees); a power-factor code stands for the angles this
   close to its own. */
#define GENERATOR_ANGLE_TOLERANCE 0.1

/* What the source described by q puts out when asked for value (within
   its span). */
double generator_quantity_put_out(const generator_quantity_t *q, double value);

enum
{
    GENERATOR_OUTPUT_OK = 0,
    GENERATOR_OUTPUT_VOLTAGE,
    GENERATOR_OUTPUT_CURRENT,
    GENERATOR_OUTPUT_ANGLE
};

/* Whether the configured source can put out voltage V, current A and phase
   angle (degrees, the settings' convention) on its phases:
   GENERATOR_OUTPUT_OK, or which quantity it cannot set, with why in words
   in why ("steps of 0.1 A", "at most 80 A", "at most 264 V", "no voltage
   setting", "no power-factor code for -36.87 degrees"); why may be null. A
   voltage or current is settable when what the source puts out is within
   1 % of it, an angle within GENERATOR_ANGLE_TOLERANCE. A voltage or a
   current of 0 is always settable (the source switches it off). A type
   without a description takes everything. */
int generator_can_put_out(double voltage, double current, double phase, char *why, size_t why_size);

/* The same for the source described by out. */
int generator_output_can_put_out(const generator_output_t *out, double voltage, double current, double phase,
                                 char *why, size_t why_size);

/* The configured source's fault, in words for the run's end line, when
   its last request failed because it did not answer: "the generator does
   not answer"; null otherwise (and always for a source that only
   listens, whose silence says nothing). */
const char *generator_fault(void);

/* 1 when the configured source replies on its line. */
int generator_answers(void);

/* --- Drivers -------------------------------------------------------------- */

/* The operations of one source type. get_settings may be null: nothing to
   poll, result 0. is_set may be null: the exact three-phase comparison
   (generator_settings_equal) judges completion; a source that sets only
   some phases, or records quantised values, supplies its own. */
typedef struct
{
    int type;
    const char *model;
    void *(*thread)(void *arg);
    void (*initiate_update)(void);
    int (*get_settings)(void);
    int (*is_set)(const generator_settings_t *requested, const generator_settings_t *current);
    const generator_output_t *output; /* what the source can put out */
} generator_driver_t;

/* The driver of a source type, or null for a type outside the table. */
const generator_driver_t *generator_driver(int type);

/* The initiate operation of every driver but the manual one: posts a
   wake-up to the driver thread. */
void generator_post_update(void);
/* Non-zero while a posted wake-up waits for the driver thread to take it:
   a driver in the middle of a long reading may stop it and update first. */
int generator_update_waiting(void);

/* --- Wake-up ---------------------------------------------------------------

   A count of pending update requests under a mutex, with a condition
   variable on the monotonic clock. Posting is safe from any thread and is
   never lost: every post yields one wake-up. Without a post the waiting
   driver wakes once per time-out (one second) and sees a tick. */

typedef struct
{
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int pending;
} generator_wake_t;

enum
{
    GENERATOR_EVENT_TICK = 0, /* the time-out passed with nothing posted */
    GENERATOR_EVENT_WAKE = 1  /* an update was asked for */
};

#define GENERATOR_TICK_MS 1000

void generator_wake_init(generator_wake_t *w);
void generator_wake_post(generator_wake_t *w);
/* Takes one pending wake-up without waiting: 1 when there was one. */
int generator_wake_take(generator_wake_t *w);
/* Waits up to timeout_ms for a post; GENERATOR_EVENT_WAKE when one was
   taken, GENERATOR_EVENT_TICK when the time passed without one. */
int generator_wake_wait(generator_wake_t *w, int timeout_ms);

/* The driver thread's wake-up. */
extern generator_wake_t gen_wake;

/* --- Shared driver steps -------------------------------------------------- */

/* Opens and flushes the source's port when a device is configured. 1 to go
   on (also when there is no device), 0 when the port could not be opened:
   the failure has been logged and shown, and the driver ends its thread. */
int generator_open_port(void);

/* The same for a source commanded over its line: without a device it
   alerts "No generator serial port configured" and returns 0, so a driver
   never talks through a port number that may belong to another device. */
int generator_open_command_port(void);

/* The wake-up loop of a driver without a loop of its own: logs each pass,
   runs update on a wake-up and, on a tick, tick() or, without one,
   generator_get_settings(). Never returns. */
void generator_wake_loop(void (*update)(void), void (*tick)(void) = nullptr);

/* Lock operations of the drivers; a failure is shown to the operator and
   the driver carries on. */
void generator_lock(pthread_mutex_t *m);
void generator_unlock(pthread_mutex_t *m);

/* Writes to the source's port under serial_write_lock, which keeps the
   write from mixing with other drivers' on the bench's shared hardware. */
void generator_write(const void *data, int n);

/* Link state after one binary exchange: answered is 0 when no byte came
   back. */
void generator_note_exchange(int answered);

/* Request/response traces, written only when the configuration asks. */
void generator_log_request(const unsigned char *bytes, int n);
void generator_log_response(const unsigned char *bytes, int n);
void generator_log_request_str(const char *text, int n);
void generator_log_response_str(const char *text, int n);

#endif
