/*
 * Uncertainty of a point's error and the decision rules.
 */
#include "meter/uncertainty.h"

#include <cmath>

namespace
{
/* An error and a limit are decimals written to a few places; differences
   below this are the rounding of their binary forms, not the meter. */
const double DECISION_SLACK = 1e-9;

bool usable_term(double x)
{
    return std::isfinite(x) && x >= 0.0;
}
} // namespace

int uncertainty_evaluate(const double *errors, int n, double reference_accuracy, double resolution,
                         double register_step, uncertainty_t *u)
{
    if (errors == nullptr || n < 2 || !usable_term(reference_accuracy) || !usable_term(resolution) ||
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
    u->reference = reference_accuracy / root3;
    u->resolution = resolution / (2.0 * root3);
    u->register_step = register_step / (2.0 * root3);
    u->combined = std::sqrt(u->type_a * u->type_a + u->reference * u->reference +
                            u->resolution * u->resolution + u->register_step * u->register_step);
    u->expanded = UNCERTAINTY_COVERAGE * u->combined;
    return 1;
}

double uncertainty_register_step_percent(double step, double energy)
{
    return energy > 0.0 ? 100.0 * step / energy : 0.0;
}

int decide_point(int rule, double error, double limit, double expanded)
{
    double e = std::fabs(error);
    /* A result that is not a number is never a pass. */
    if (std::isnan(e))
        return POINT_VERDICT_FAIL;
    if (rule != DECISION_RULE_GUARDED)
        return e <= limit + DECISION_SLACK ? POINT_VERDICT_PASS : POINT_VERDICT_FAIL;
    if (e <= limit - expanded + DECISION_SLACK)
        return POINT_VERDICT_PASS;
    if (e > limit + expanded + DECISION_SLACK)
        return POINT_VERDICT_FAIL;
    return POINT_VERDICT_UNDECIDED;
}

const char *decision_rule_name(int rule)
{
    return rule == DECISION_RULE_GUARDED ? "guarded" : "simple";
}

const char *point_verdict_name(int verdict)
{
    switch (verdict)
    {
    case POINT_VERDICT_PASS:
        return "pass";
    case POINT_VERDICT_FAIL:
        return "fail";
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
