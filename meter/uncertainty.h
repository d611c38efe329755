/*
 * Measurement uncertainty of a meter's error at a load point, and the
 * decision rule that judges the error against its class limit. Every figure
 * is in percent of the reading, as the errors are.
 *
 * Type A: the scatter of the paired errors of the point's passes, as the
 * standard deviation of their mean, with n - 1 degrees of freedom. Type B,
 * each with infinite degrees of freedom: the reference meter's stated
 * accuracy (a bound a, rectangular: a / sqrt(3); or a certificate's expanded
 * uncertainty U with its coverage factor k, normal: U / k), the meter's
 * reading resolution and, for an energy register, one register step (each
 * a full step, taken as rectangular over half of it). Combined as the root
 * sum of squares; the effective degrees of freedom by Welch-Satterthwaite,
 * and the coverage factor k as Student's t for them at the coverage of
 * k = 2 for the normal distribution (95.45 %): U = k u.
 */
#ifndef CALBENCH_METER_UNCERTAINTY_H
#define CALBENCH_METER_UNCERTAINTY_H

/* How a reference's accuracy is stated. */
typedef enum
{
    REFERENCE_FORM_BOUND = 0, /* a +- bound: rectangular */
    REFERENCE_FORM_EXPANDED   /* a certificate's expanded uncertainty with its k: normal */
} reference_form_e;

typedef struct
{
    double type_a;        /* standard deviation of the mean of the errors */
    double reference;     /* the reference's standard uncertainty: a / sqrt(3) or U / k */
    double resolution;    /* reading resolution r: r / (2 sqrt(3)) */
    double register_step; /* one register step s: s / (2 sqrt(3)) */
    double combined;      /* u: root sum of squares of the four */
    double dof;           /* effective degrees of freedom (INFINITY without scatter) */
    double coverage;      /* k: Student's t at 95.45 % for dof */
    double expanded;      /* U = k u */
} uncertainty_t;

/* The reference's standard uncertainty (percent) from its stated figure
   (percent) in its form (reference_form_e) with the certificate's k for an
   expanded figure. NAN when the figure or k is not usable. */
double uncertainty_reference_term(double figure, int form, double k);

/* The uncertainty of the mean of n paired errors (percent) with a
   reference of standard uncertainty reference_u (uncertainty_reference_term),
   a reading resolution and a register step, all in percent of the reading
   (0 where a term does not apply). 1 with *u set; 0 when n is below 2 (no
   scatter can be estimated from one pass) or a term is negative or not a
   number. */
int uncertainty_evaluate(const double *errors, int n, double reference_u, double resolution, double register_step,
                         uncertainty_t *u);

/* Effective degrees of freedom (Welch-Satterthwaite) of a combined
   uncertainty u whose only term with finite degrees of freedom is type_a
   with dof_a: u^4 / (type_a^4 / dof_a). INFINITY when type_a is 0. */
double uncertainty_effective_dof(double combined, double type_a, double dof_a);

/* Student's t, two-sided, at the coverage probability of k = 2 for the
   normal distribution (95.45 %), for dof degrees of freedom (not whole
   numbers too; at least 1e-3). 2 for infinite dof; NAN below. */
double uncertainty_coverage_factor(double dof);

/* One register step over the energy registered in the interval, in
   percent: 100 step / energy. 0 when energy is not positive. */
double uncertainty_register_step_percent(double step, double energy);

/* 1 when a point's expanded uncertainty exceeds a third of its limit: its
   verdict rests on a large uncertainty. */
int uncertainty_large_for_limit(double expanded, double limit);

typedef enum
{
    DECISION_RULE_SIMPLE = 0, /* simple acceptance: pass when |e| <= limit */
    DECISION_RULE_GUARD_BAND, /* binary, guard band w = U: pass when |e| <= limit - U, else fail */
    DECISION_RULE_GUARDED     /* non-binary, guard band w = U on each side of the limit */
} decision_rule_e;

typedef enum
{
    POINT_VERDICT_PASS = 0,
    POINT_VERDICT_FAIL,
    POINT_VERDICT_UNDECIDED,        /* not made, or no uncertainty could be stated */
    POINT_VERDICT_CONDITIONAL_PASS, /* guarded rule: within the limit, but within U of it */
    POINT_VERDICT_CONDITIONAL_FAIL  /* guarded rule: outside the limit, but within U of it */
} point_verdict_e;

typedef enum
{
    METER_VERDICT_ACCEPTED = 0, /* every point passed */
    METER_VERDICT_REJECTED,     /* a point failed */
    METER_VERDICT_UNDECIDED     /* no point failed, one conditional or undecided; or no point at all */
} meter_verdict_e;

/* The verdict on an error (percent) against its limit under a rule, with
   the point's expanded uncertainty (used by the guard-band and guarded
   rules). An error and a limit that agree to 1e-9 % count as equal, so
   that a result written to the same decimals as its limit is at the
   limit. */
int decide_point(int rule, double error, double limit, double expanded);

/* The worse of two point verdicts, for a point judged on several leads:
   fail, conditional fail, undecided, conditional pass, pass. */
int point_verdict_worse(int a, int b);

/* "simple", "guard-band", "guarded". */
const char *decision_rule_name(int rule);
/* "pass", "fail", "undecided", "conditional pass", "conditional fail". */
const char *point_verdict_name(int verdict);
/* "accepted", "rejected", "undecided". */
const char *meter_verdict_name(int verdict);
/* "bound", "expanded". */
const char *reference_form_name(int form);

#endif
