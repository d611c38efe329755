/*
 * Uncertainty of a point's error, its coverage factor, and the decision
 * rules.
 */
#include "meter/uncertainty.h"

#include <cmath>

namespace
{
/* An error and a limit are decimals written to a few places; differences
   below this are the rounding of their binary forms, not the meter. */
const double DECISION_SLACK = 1e-9;

/* Above these degrees of freedom Student's t at 95.45 % differs from 2 by
   less than 3e-7: the normal's k is taken. */
const double DOF_NORMAL = 1e7;

bool usable_term(double x)
{
    return std::isfinite(x) && x >= 0.0;
}

/* The continued fraction of the regularized incomplete beta function
   I_x(a, b), by the modified Lentz method; it converges quickly for
   x < (a + 1) / (a + b + 2). */
double beta_fraction(double a, double b, double x)
{
    const double tiny = 1e-300, eps = 1e-15;
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny)
        d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 100000; m++)
    {
        double m2 = 2.0 * m;
        double num = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + num * d;
        c = 1.0 + num / c;
        d = 1.0 / (std::fabs(d) < tiny ? tiny : d);
        c = std::fabs(c) < tiny ? tiny : c;
        h *= d * c;
        num = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + num * d;
        c = 1.0 + num / c;
        d = 1.0 / (std::fabs(d) < tiny ? tiny : d);
        c = std::fabs(c) < tiny ? tiny : c;
        double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < eps)
            break;
    }
    return h;
}

/* I_x(a, b) for 0 <= x <= 1. */
double incomplete_beta(double a, double b, double x)
{
    if (x <= 0.0)
        return 0.0;
    if (x >= 1.0)
        return 1.0;
    double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                            b * std::log1p(-x));
    if (x < (a + 1.0) / (a + b + 2.0))
        return front * beta_fraction(a, b, x) / a;
    return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

/* The probability that |T| exceeds t for Student's t with dof degrees of
   freedom: I_{dof / (dof + t^2)}(dof / 2, 1 / 2). */
double student_two_tail(double t, double dof)
{
    return incomplete_beta(dof / 2.0, 0.5, dof / (dof + t * t));
}
} // namespace

double uncertainty_reference_term(double figure, int form, double k)
{
    if (!usable_term(figure))
        return NAN;
    if (form == REFERENCE_FORM_EXPANDED)
        return std::isfinite(k) && k > 0.0 ? figure / k : NAN;
    return figure / std::sqrt(3.0);
}

double uncertainty_effective_dof(double combined, double type_a, double dof_a)
{
    if (!(type_a > 0.0))
        return INFINITY;
    double r = combined / type_a;
    return dof_a * r * r * r * r;
}

double uncertainty_coverage_factor(double dof)
{
    if (std::isnan(dof) || dof < 1e-3)
        return NAN;
    if (dof >= DOF_NORMAL)
        return 2.0;
    /* The tail beyond k = 2 of the normal distribution. */
    const double tail = std::erfc(std::sqrt(2.0));
    double lo = 2.0, hi = 4.0;
    while (student_two_tail(hi, dof) > tail && hi < 1e12)
        hi *= 2.0;
    /* The tail falls as t grows: halve the bracket until it is below the
       rounding of t itself. */
    for (int i = 0; i < 200 && hi - lo > 1e-13 * hi; i++)
    {
        double mid = 0.5 * (lo + hi);
        if (student_two_tail(mid, dof) > tail)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

int uncertainty_evaluate(const double *errors, int n, double reference_u, double resolution, double register_step,
                         uncertainty_t *u)
{
    if (errors == nullptr || n < 2 || !usable_term(reference_u) || !usable_term(resolution) ||
        !usable_term(register_step))
        return 0;
    double mean = 0.0;
    for (int i = 0; i < n; i++)
        mean += errors[i];
    mean /= n;
    double squares = 0.0;
    for (int i = 0; i < n; i++)
        squares += (errors[i] - mean) * (errors[i] - mean);
    if (!std::isfinite(squares))
        return 0;
    double s = std::sqrt(squares / (n - 1));
    const double root3 = std::sqrt(3.0);
    u->type_a = s / std::sqrt((double) n);
    u->reference = reference_u;
    u->resolution = resolution / (2.0 * root3);
    u->register_step = register_step / (2.0 * root3);
    u->combined = std::sqrt(u->type_a * u->type_a + u->reference * u->reference +
                            u->resolution * u->resolution + u->register_step * u->register_step);
    u->dof = uncertainty_effective_dof(u->combined, u->type_a, n - 1);
    u->coverage = uncertainty_coverage_factor(u->dof);
    u->expanded = u->coverage * u->combined;
    return 1;
}

double uncertainty_register_step_percent(double step, double energy)
{
    return energy > 0.0 ? 100.0 * step / energy : 0.0;
}

int uncertainty_large_for_limit(double expanded, double limit)
{
    return std::isfinite(expanded) && limit > 0.0 && expanded > limit / 3.0 + DECISION_SLACK;
}

int decide_point(int rule, double error, double limit, double expanded)
{
    double e = std::fabs(error);
    /* A result that is not a number is never a pass. */
    if (std::isnan(e))
        return POINT_VERDICT_FAIL;
    if (rule == DECISION_RULE_SIMPLE)
        return e <= limit + DECISION_SLACK ? POINT_VERDICT_PASS : POINT_VERDICT_FAIL;
    if (e <= limit - expanded + DECISION_SLACK)
        return POINT_VERDICT_PASS;
    if (rule == DECISION_RULE_GUARD_BAND)
        return POINT_VERDICT_FAIL;
    if (e <= limit + DECISION_SLACK)
        return POINT_VERDICT_CONDITIONAL_PASS;
    if (e <= limit + expanded + DECISION_SLACK)
        return POINT_VERDICT_CONDITIONAL_FAIL;
    return POINT_VERDICT_FAIL;
}

int point_verdict_worse(int a, int b)
{
    static const int rank[] = {
        0, /* pass */
        4, /* fail */
        2, /* undecided */
        1, /* conditional pass */
        3, /* conditional fail */
    };
    auto of = [](int v) { return v >= 0 && v < (int) (sizeof(rank) / sizeof(rank[0])) ? rank[v] : 2; };
    return of(a) >= of(b) ? a : b;
}

const char *decision_rule_name(int rule)
{
    switch (rule)
    {
    case DECISION_RULE_GUARD_BAND:
        return "guard-band";
    case DECISION_RULE_GUARDED:
        return "guarded";
    default:
        return "simple";
    }
}

const char *point_verdict_name(int verdict)
{
    switch (verdict)
    {
    case POINT_VERDICT_PASS:
        return "pass";
    case POINT_VERDICT_FAIL:
        return "fail";
    case POINT_VERDICT_CONDITIONAL_PASS:
        return "conditional pass";
    case POINT_VERDICT_CONDITIONAL_FAIL:
        return "conditional fail";
    default:
        return "undecided";
    }
}

const char *meter_verdict_name(int verdict)
{
    switch (verdict)
    {
    case METER_VERDICT_ACCEPTED:
        return "accepted";
    case METER_VERDICT_REJECTED:
        return "rejected";
    default:
        return "undecided";
    }
}

const char *reference_form_name(int form)
{
    return form == REFERENCE_FORM_EXPANDED ? "expanded" : "bound";
}
