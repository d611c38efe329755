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
#include "meter/accuracy-class.h"
#include "meter/meter-record.h"

/* Opens the store: name is the configuration's database (a postgresql://
   URI or an SQLite file), empty for calbench-results.sqlite in the working
   directory. A server that cannot be reached falls back to that file. */
void results_start(const std::string &name);

/* Closes the store (at exit, and between tests). */
void results_stop(void);

/* A calibration run begins: its row and one row per configured meter. */
void results_run_begin(void);

/* The run has ended: "completed", "stopped" or "failed: <reason>". Each
   meter's calibration outcome comes from its verifications, its
   calibration status and whether it failed; its acceptance is recorded
   beside it as it was given. */
void results_run_end(const char *outcome);

/* Meter thread side, for the step in progress. A measured point: kind
   "test" (before calibration) or "verify"; for a verification the limit
   and passed (1 or 0), else passed -1. */
void results_add_point(int slot, int channel, const char *kind, const test_step_t *step, const readings_t *meter,
                       const readings_t *ref, double limit, int passed);

/* A class-test point of one channel: the settings applied, the point's
   index in the class test (current_class_point), the point as the meter's
   class gives it (label, current, power factor, limit), the paired
   readings, the power error, its expanded uncertainty (percent) with its
   coverage factor and the verdict (point_verdict_e; POINT_NOT_JUDGED for an
   element of a meter judged on its total, which has no verdict of its own).
   reason is null for a point that was measured; for one that was not, it
   says why, meter and ref may be null and error, uncertainty and coverage
   NAN: the point is recorded undecided, without figures. */
#define POINT_NOT_JUDGED (-1)
void results_add_accuracy_point(int slot, int channel, const test_step_t *applied, int point,
                                const accuracy_point_t *p, const readings_t *meter, const readings_t *ref,
                                double error, double uncertainty, double coverage, int verdict, const char *reason);

/* What an energy test of the meter's own register found: the test ("no-load",
   "starting" or "register", the point's kind), its label ("no-load",
   "starting", or the register test's load point as "Ib"), how long it ran,
   the register steps it counted and their energy, the reference's energy
   over the same interval (register test; NAN otherwise), the error and its
   expanded uncertainty in percent (register test; NAN otherwise), the
   limit (register test: the class limit in percent; no-load: the register
   steps allowed; starting: the steps required) and the verdict
   (point_verdict_e). reason is null for a test that was made; for one
   that was not, it says why, and the test is recorded undecided with no
   duration, steps, energies, error, uncertainty or limit. coverage is the
   uncertainty's coverage factor (register test; NAN otherwise). */
typedef struct
{
    const char *kind;
    const char *label;
    double duration_s;
    long long steps;
    double meter_wh;
    double ref_wh;
    double error;
    double uncertainty;
    double coverage;
    double limit;
    int verdict;
    const char *reason;
} energy_point_t;

/* An energy test of the meter's aggregate register (channel 4) at the
   settings applied. */
void results_add_energy_point(int slot, const test_step_t *applied, const energy_point_t *p);

/* The meter's acceptance at the run's end (meter_verdict_e), or -1 when
   the run has no acceptance step, and its reason in words ("" or null
   when accepted): recorded apart from its calibration outcome. */
void results_meter_acceptance(int slot, int acceptance, const char *reason);

/* The meter failed or fell silent during the run: its outcome is
   "failed" with this reason, whatever it was verified or calibrated
   before (the first reason is kept). */
void results_meter_failed(int slot, const char *reason);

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
