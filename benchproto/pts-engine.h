/*
 * What the PTS3.3 and PTS3.3C libraries share: the completion wait, the
 * three-attempt command runs, the reference-reading queries with their
 * angle unwrapping, the totals and the trace output. Each library describes
 * its command language in one pts_dialect_t.
 */
#ifndef CALBENCH_PTS_ENGINE_H
#define CALBENCH_PTS_ENGINE_H

#include <cstdio>

#include "benchproto/pts3_3.h"
#include "control/log-files.h"

/* One reading query and the prefix its reply must begin with (null: none). */
typedef struct
{
    const char *text;
    const char *prefix;
} pts_query_t;

enum
{
    PTS_QUERY_VOLTAGE,
    PTS_QUERY_CURRENT,
    PTS_QUERY_ANGLE,
    PTS_QUERY_ACTIVE,
    PTS_QUERY_REACTIVE,
    PTS_QUERY_APPARENT,
    PTS_QUERY_ERROR,
    PTS_QUERIES
};

typedef struct
{
    int (*send)(const char *text);
    int (*receive)(char *buf, int max);
    void (*callback)(pts3_3_reference_meter_report_t *report);
    int (*update_waiting)(void);   /* the host has a new setting to send */

    const char *busy_query;
    const char *const *busy_done;  /* replies (less the last byte) meaning done */
    const char *error_query;
    const char *const *no_error;   /* replies meaning no error */
    pts_query_t queries[PTS_QUERIES];
    int blank_values;              /* eight minus signs stand for a value it cannot give */
    int error_count_to_log;        /* the error query's count line goes to the run log */
    int no_answer_to_log;          /* "Error in reference meter report" goes to the run log */
    int apparent_pad;              /* blanks before "Total" in the last line of the trace */
    const char *const *meter_types; /* texts of modes 0..n-1, null-ended */

    float *requested_phase_shift;  /* the library's state: angles last configured */
    fault_log_t *faults;           /* the library's state: replies dropped unread */
} pts_dialect_t;

/* The command languages of the two benches. */
extern const pts_dialect_t pts3_3;
extern const pts_dialect_t pts3_3c;

/* How long one stage of the completion wait may take before it gives up:
   a real bench completes a command within a few seconds. Tests shorten it. */
#define PTS_STAGE_LIMIT_MS 20000
extern int pts_stage_limit_ms;

/* The completion wait: 0 when the bench reports done and no error, 1 when
   it does not within the tries or the time allowed. */
int pts_get_response(const pts_dialect_t *d);

/* Sends the null-ended command list and waits for completion, up to three
   attempts; 0 at the first success, -1 after three failures. */
int pts_run(const pts_dialect_t *d, const char *const *commands);

/* Up to three completion waits without sending again; 0 or -1. */
int pts_wait_configured(const pts_dialect_t *d);

/* Formats one command and sends it. */
void pts_send(const pts_dialect_t *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* What a reading ended with besides 0 and 1: the host had a new setting
   waiting, so the reading stopped between two queries to let it go out. */
#define PTS_READING_SET_ASIDE 2

/* How long the completion wait pauses after a busy or other reply before it
   asks again, instead of keeping the line busy with queries. */
#define PTS_BUSY_POLL_MS 50

/* One set of reference readings: seven queries, a damaged reply asked for
   again (and logged with its bytes as a fault of the bench's line). 0 when every query was answered and read: the report is filled
   and passed to the host's callback. 1 when one went unanswered or stayed
   unreadable: the report and the callback are left alone, the host
   decides what the missing reading means. PTS_READING_SET_ASIDE when the
   host's update_waiting said a new setting waits before all were asked:
   the report and the callback are left alone too. */
int pts_get_reference_meter_readings(const pts_dialect_t *d,
                                     pts3_3_reference_meter_report_t *report);
void pts_totals(pts3_3_reference_meter_report_t *report);
void pts_log_configuration(const pts_dialect_t *d, const pts3_3_parameter_set_t *parms);
void pts_log_reference_readings(const pts_dialect_t *d,
                                const pts3_3_reference_meter_report_t *report);
/* The reading trace's lines; apparent_pad blanks stand before "Total" in
   the last one. */
void pts_log_reading_lines(const pts3_3_reference_meter_report_t *report, int apparent_pad);
const char *pts_meter_type_to_str(const pts_dialect_t *d, int code);
const char *pts_phase_order_to_str(int code);
const char *pts_current_direction_to_str(int code);
const char *pts_waveform_type_to_str(int code);
const char *pts_active_phases_to_str(int code);

/* The angle reported for a current whose requested angle is r degrees and
   measured angle m degrees: a current lagging by a little stays near 0. */
double pts_unwrap_angle(float requested, float measured);

#endif
