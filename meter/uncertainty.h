/*
 * Measurement uncertainty of a meter's error at a load point, and the
 * decision rule that judges the error against its class limit. Every figure
 * is in percent of the reading, as the errors are.
 *
 * Type A: the scatter of the paired errors of the point's passes, as the
 * standard deviation of their mean. Type B: the reference meter's stated
 * accuracy (a bound, taken as rectangular), the meter's reading resolution
 * and, for an energy register, one register step (each a full step, taken
 * as rectangular over half of it). Combined as the root sum of squares and
 * expanded with k = 2.
 */
#ifndef CALBENCH_METER_UNCERTAINTY_H
#define CALBENCH_METER_UNCERTAINTY_H

/* Coverage factor of the expanded uncertainty (about 95 %). */
#define UNCERTAINTY_COVERAGE 2.0

typedef struct
{
    double type_a;        /* standard deviation of the mean of the errors */
    double reference;     /* stated accuracy a: a / sqrt(3) */
    double resolution;    /* reading resolution r: r / (2 sqrt(3)) */
    double register_step; /* one register step s: s / (2 sqrt(3)) */
    double combined;      /* u: root sum of squares of the four */
    double expanded;      /* U = 2 u */
} uncertainty_t;

/* The uncertainty of the mean of n paired errors (percent) with a
   reference of stated accuracy reference_accuracy, a reading resolution
   and a register step, all in percent of the reading (0 where a term does
   not apply). 1 with *u set; 0 when n is below 2 (no scatter can be
   estimated from one pass) or a term is negative or not a number. */
int uncertainty_evaluate(const double *errors, int n, double reference_accuracy, double resolution,
                         double register_step, uncertainty_t *u);

/* One register step over the energy registered in the interval, in
   percent: 100 step / energy. 0 when energy is not positive. */
double uncertainty_register_step_percent(double step, double energy);

typedef enum
{
    DECISION_RULE_SIMPLE = 0, /* pass when |e| <= limit */
    DECISION_RULE_GUARDED     /* guard band w = U on each side of the limit */
} decision_rule_e;

typedef enum
{
    POINT_VERDICT_PASS = 0,
    POINT_VERDICT_FAIL,
    POINT_VERDICT_UNDECIDED /* guarded rule: within U of the limit */
} point_verdict_e;

typedef enum
{
    METER_VERDICT_ACCEPTED = 0, /* every point passed */
    METER_VERDICT_REJECTED,     /* a point failed */
    METER_VERDICT_UNDECIDED     /* no point failed, one undecided; or no point at all */
} meter_verdict_e;

/* The verdict on an error (percent) against its limit under a rule, with
   the point's expanded uncertainty (used by the guarded rule only). An
   error and a limit that agree to 1e-9 % count as equal, so that a result
   written to the same decimals as its limit is at the limit. */
int decide_point(int rule, double error, double limit, double expanded);


/* "simple", "guarded". */
const char *decision_rule_name(int rule);
/* "pass", "fail", "undecided". */
const char *point_verdict_name(int verdict);
/* "accepted", "rejected", "undecided". */
const char *meter_verdict_name(int verdict);

#endif
