/*
 * The run's record in the results database. The control thread opens and
 * closes a run; each meter thread collects what one step measured or wrote
 * and commits it, with the step itself, when the step completes. Nothing
 * here ever stops or holds up a run for long: a PostgreSQL server that is
 * down or goes away is replaced by the local SQLite file and the operator
 * is told, and a store that cannot be written at all is reported once and
 * the run goes on.
 */
#ifndef CALBENCH_RESULTS_RECORDER_H
#define CALBENCH_RESULTS_RECORDER_H

#include <string>

#include "control/cal-control.h"
#include "meter/meter-control.h"

/* Opens the store: name is the configuration's database (a postgresql://
   URI or an SQLite file), empty for calbench-results.sqlite in the working
   directory. A server that cannot be reached falls back to that file. */
void results_start(const std::string &name);

/* Closes the store (at exit, and between tests). */
void results_stop(void);

/* A calibration run begins: its row and one row per configured meter. */
void results_run_begin(void);

/* The run has ended: "completed", "stopped" or "failed: <reason>". Each
   meter's outcome comes from its verdicts and calibration status. */
void results_run_end(const char *outcome);

/* Meter thread side, for the step in progress. A measured point: kind
   "test" (before calibration) or "verify"; for a verification the limit
   and passed (1 or 0), else passed -1. */
void results_add_point(int slot, int channel, const char *kind, const test_step_t *step, const readings_t *meter,
                       const readings_t *ref, double limit, int passed);

/* The calibration factors of one channel before and after an update. */
void results_add_factors(int slot, int channel, const info_phase_t *before, const info_phase_t *after);

/* The step's task has completed (1) or failed (2): the step and what was
   added for it are committed together. Outside a run nothing is kept. */
void results_commit_step(int slot, int task, int completion);

/* Percent error of a meter reading against the reference one. */
double results_error_pct(double meter, double ref);

/* The store in use, as shown to the operator; empty when none is open. */
std::string results_where(void);

#endif
