/*
 * The mixed reference meter: single-quantity instruments, each on a port
 * of its own, printing one reading per line as text.
 */
#ifndef CALBENCH_REF_METER_MIXED_H
#define CALBENCH_REF_METER_MIXED_H

#include <pthread.h>

#include "control/log-files.h"
#include "refmeter/ref-meter-control.h"

/* What the lines of a port carry. */
enum
{
    MIXED_VOLTAGE = 0,
    MIXED_CURRENT = 1,
    MIXED_FREQUENCY = 2,
    MIXED_ACTIVE_POWER = 3
};

enum { MIXED_LINE_BYTES = 32768 };

/* A carriage return ends a line; line feeds are ignored wherever they come. */
enum
{
    MIXED_LINE_END = '\r',
    MIXED_IGNORED = '\n'
};

/* An instrument silent for longer than this no longer counts as steady:
   its last value is stale. */
enum { MIXED_SILENCE_MS = 5000 };
extern int mixed_silence_ms;

/* One port reader: its port and kind, and the state of its lines. */
typedef struct
{
    const char *label;       /* "Voltage", "Current", "Power" in the log lines */
    int port;
    int parm;                /* MIXED_VOLTAGE ... MIXED_ACTIVE_POWER */
    pthread_t thread;
    const char *device_name; /* for opening the port again after a read error */
    int baud_rate;
    /* Shared with the other readers under their summary lock. */
    int running;
    int lines;               /* lines stored */
    int steady;              /* the last stored value was steady */
    int silent;              /* told silent since its last line */
    int unreadable;          /* lines came since its last reading, none read */
    long long last_line_ms;
    ref_meter_staleness_t staleness; /* its values, frozen or moving */
    /* The reader's own. */
    int synchronised;        /* a carriage return has been seen */
    int line_len;
    int overlong;            /* the current line outgrew the buffer: dropped */
    fault_log_t faults;      /* lines dropped because they do not read */
    char line[MIXED_LINE_BYTES];
} thread_data_t;

extern thread_data_t voltage_data;
extern thread_data_t current_data;
extern thread_data_t power_data;

/* Prepares a reader as started on an open port. */
void mixed_reader_init(thread_data_t *t, const char *label, int port, int parm, const char *device_name,
                       int baud_rate);
/* Takes received bytes: every complete line whose text begins with a
   number stores it and refreshes the reference summary; any other line is
   dropped and logged with its bytes. */
void mixed_reader_feed(thread_data_t *t, const unsigned char *bytes, int n);

/* One read of a reader's port, up to len bytes: it waits up to a second
   for bytes and ends as soon as they end at a line end, or else on the
   quiet gap after them. The byte count, 0 for silence, -1 on failure. */
int mixed_reader_read(const thread_data_t *t, unsigned char *buf, int len);

/* Why a run cannot be made with the mixed reference: "Calibration not
   started - the mixed reference meter needs its power, voltage and current
   meter ports configured" unless they all are; null when they are. */
const char *mixed_reference_refusal(void);

/* What is wrong with one of the running instruments, naming it: "the
   reference meter's voltage instrument does not answer" (no line for
   longer than the silence limit), "... gives no readable reading" (lines,
   but none that reads as a number) or "... reads frozen values"; null
   while every one speaks with moving values. For the control thread. */
const char *mixed_reference_fault(void);
/* 1 when a running instrument's values have stopped moving. */
int mixed_reference_frozen(void);
/* The earliest time from which a running instrument's readings have not
   changed (LLONG_MAX with none running). */
long long mixed_reference_unchanged_since_ms(void);

/* The four above, for the table of reference threads. */
extern const ref_meter_instruments_t mixed_instruments;

void *reference_emeter_port_thread(void *data);
void *reference_emeter_mixed_thread(void *arg);

#endif
