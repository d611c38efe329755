/* Uncertainty of a point's error and its coverage factor, worked by hand,
   and the decision rules at, just inside and just outside the limit. */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meter/uncertainty.h"

namespace
{
const double ROOT3 = std::sqrt(3.0);
}

/* Worked examples, figures in percent; the reference is a bound a, taken
   as a / sqrt 3; k is Student's t at 95.45 % for the effective degrees of
   freedom nu = u^4 / (type A^4 / (n - 1)), from the table of t (GUM G.2)
   or, for large nu, t = 2 + (2^3 + 2) / (4 nu):
   1. errors 0.10 0.12 0.08 0.11 0.09: mean 0.10, squared deviations
      0 + 0.0004 + 0.0004 + 0.0001 + 0.0001 = 0.001, s^2 = 0.001 / 4 =
      0.00025, type A = sqrt(0.00025 / 5) = 0.0070711; reference a = 0.05:
      0.0288675; resolution 0.01: 0.01 / (2 sqrt 3) = 0.0028868; u =
      sqrt(0.00005 + 0.00083333 + 0.00000833) = 0.0298608; nu = 4 x
      (0.0298608 / 0.0070711)^4 = 1272.1, k = 2 + 10 / 5088 = 2.00197.
   2. ten equal errors 0.2: type A 0 (but for rounding), nu infinite, k =
      2; a = 0.1: u =
      0.0577350, U = 0.1154701.
   3. errors 0.3 0.5: s = 0.1414214, type A = 0.1 with 1 degree of
      freedom; a = 0.2: 0.1154701; a register step of 0.01 kWh in 10 kWh,
      0.1 %: 0.0288675; u = sqrt(0.01 + 0.01333333 + 0.00083333) =
      0.1554563, nu = (0.1554563 / 0.1)^4 = 5.8403: k between t(6) = 2.52
      and t(5) = 2.65.
   4. type A dominant: 0.1 0.3 five times over, no other term: s^2 = 10 x
      0.01 / 9, type A = sqrt(0.1 / 90) = 0.0333333 = u, nu = 9: k = 2.32,
      U = 0.0773.
   5. balanced: 0.1 0.3 0.1 0.3: s^2 = 0.04 / 3, type A = 0.0577350 with 3
      degrees of freedom; a = 0.1: 0.0577350 too. u^2 = 2 x 0.00333333,
      nu = 3 x (u^2 / type A^2)^2 = 3 x 2^2 = 12: k = 2.23. */
TEST(Uncertainty, WorkedExamples)
{
    const struct
    {
        std::vector<double> errors;
        double a, r, step;
        double type_a, reference, resolution, register_step, combined, dof;
        double k_low, k_high; /* k within, from the table */
    } cases[] = {
        {{0.10, 0.12, 0.08, 0.11, 0.09}, 0.05, 0.01, 0, 0.0070711, 0.0288675, 0.0028868, 0, 0.0298608, 1272.1, 2.0019,
         2.0021},
        {std::vector<double>(10, 0.2), 0.1, 0, 0, 0, 0.0577350, 0, 0, 0.0577350, INFINITY, 2.0, 2.0},
        {{0.3, 0.5}, 0.2, 0, uncertainty_register_step_percent(0.01, 10), 0.1, 0.1154701, 0, 0.0288675, 0.1554563,
         5.8403, 2.52, 2.65},
        {{0.1, 0.3, 0.1, 0.3, 0.1, 0.3, 0.1, 0.3, 0.1, 0.3}, 0, 0, 0, 0.0333333, 0, 0, 0, 0.0333333, 9, 2.315, 2.325},
        {{0.1, 0.3, 0.1, 0.3}, 0.1, 0, 0, 0.0577350, 0.0577350, 0, 0, 0.0816497, 12, 2.225, 2.235},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.errors.size());
        uncertainty_t u;
        ASSERT_EQ(uncertainty_evaluate(c.errors.data(), (int) c.errors.size(),
                                       uncertainty_reference_term(c.a, REFERENCE_FORM_BOUND, 0), c.r, c.step, &u),
                  1);
        EXPECT_NEAR(u.type_a, c.type_a, 5e-8);
        EXPECT_NEAR(u.reference, c.reference, 5e-8);
        EXPECT_NEAR(u.resolution, c.resolution, 5e-8);
        EXPECT_NEAR(u.register_step, c.register_step, 5e-8);
        EXPECT_NEAR(u.combined, c.combined, 5e-8);
        if (std::isinf(c.dof))
            EXPECT_GT(u.dof, 1e12); /* no scatter but the mean's rounding */
        else
            EXPECT_NEAR(u.dof, c.dof, 1e-4 * c.dof);
        EXPECT_GE(u.coverage, c.k_low);
        EXPECT_LE(u.coverage, c.k_high);
        EXPECT_DOUBLE_EQ(u.expanded, u.coverage * u.combined);
    }
}

/* Student's t at 95.45 %, two-sided, against the table (GUM G.2): 13.97,
   4.53, 3.31, 2.32, 2.09 for 1, 2, 3, 9, 30 degrees of freedom; the
   normal's 2 for infinitely many; between its neighbours for a degree of
   freedom that is no whole number. Nothing for none. */
TEST(Uncertainty, CoverageFactorFromTheDegreesOfFreedom)
{
    const struct
    {
        double dof, k;
    } table[] = {{1, 13.97}, {2, 4.53}, {3, 3.31}, {9, 2.32}, {30, 2.09}, {INFINITY, 2.0}, {1e9, 2.0}};
    for (const auto &c : table)
        EXPECT_NEAR(uncertainty_coverage_factor(c.dof), c.k, 0.005) << c.dof << " degrees of freedom";
    double k = uncertainty_coverage_factor(2.5);
    EXPECT_LT(k, uncertainty_coverage_factor(2.0));
    EXPECT_GT(k, uncertainty_coverage_factor(3.0));
    EXPECT_TRUE(std::isnan(uncertainty_coverage_factor(0.0)));
    EXPECT_TRUE(std::isnan(uncertainty_coverage_factor(NAN)));
}

/* The reference's figure as a bound is rectangular, a / sqrt 3; as a
   certificate's expanded uncertainty it is normal, U / k: the same 0.1 %
   is 0.0577 % one way and 0.05 % the other. An expanded figure without
   its k, or a figure below 0, is no term. */
TEST(Uncertainty, TheReferenceTermByItsForm)
{
    EXPECT_NEAR(uncertainty_reference_term(0.1, REFERENCE_FORM_BOUND, 0), 0.1 / ROOT3, 1e-12);
    EXPECT_NEAR(uncertainty_reference_term(0.1, REFERENCE_FORM_EXPANDED, 2), 0.05, 1e-12);
    EXPECT_TRUE(std::isnan(uncertainty_reference_term(0.1, REFERENCE_FORM_EXPANDED, 0)));
    EXPECT_TRUE(std::isnan(uncertainty_reference_term(-0.1, REFERENCE_FORM_BOUND, 0)));
    const double errors[] = {0.1, 0.1};
    uncertainty_t bound, expanded;
    ASSERT_EQ(uncertainty_evaluate(errors, 2, uncertainty_reference_term(0.1, REFERENCE_FORM_BOUND, 0), 0, 0, &bound),
              1);
    ASSERT_EQ(uncertainty_evaluate(errors, 2, uncertainty_reference_term(0.1, REFERENCE_FORM_EXPANDED, 2), 0, 0,
                                   &expanded),
              1);
    EXPECT_NEAR(bound.expanded, 0.2 / ROOT3, 1e-12);
    EXPECT_NEAR(expanded.expanded, 0.1, 1e-12);
}

/* One pass gives no scatter to estimate; a negative or missing term is
   not an uncertainty (a reference term that is no number: an expanded
   figure without its k). Nothing is written then. */
TEST(Uncertainty, RefusesWhatItCannotEvaluate)
{
    const double one[] = {0.1};
    const double two[] = {0.1, NAN};
    const double sound[] = {0.1, 0.2};
    uncertainty_t u;
    u.expanded = -1;
    EXPECT_EQ(uncertainty_evaluate(one, 1, 0.03, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(nullptr, 2, 0.03, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(two, 2, 0.03, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(sound, 2, -0.03, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(sound, 2, NAN, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(sound, 2, 0.03, NAN, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(sound, 2, 0.03, 0, -1, &u), 0);
    EXPECT_EQ(u.expanded, -1);
    EXPECT_EQ(uncertainty_register_step_percent(0.01, 0), 0);
}

/* The three rules side by side, limit 1 % and U = 0.25 % (binary-exact
   figures): at limit - U, at the limit and at limit + U, each just inside
   and just outside, and within the 1e-9 % a result written to its limit's
   decimals may differ from it by. Then a decimal case where limit - U is
   not exactly the error as written (0.3 - 0.1 is 0.19999999999999998 in
   binary, and an error of 0.2 lies on it), and no uncertainty at all. */
TEST(DecisionRule, AtJustInsideAndJustOutsideTheLimit)
{
    const int P = POINT_VERDICT_PASS, F = POINT_VERDICT_FAIL, CP = POINT_VERDICT_CONDITIONAL_PASS,
              CF = POINT_VERDICT_CONDITIONAL_FAIL;
    const struct
    {
        double error, limit, expanded;
        int simple, guard_band, guarded;
    } cases[] = {
        {0.7499, 1.0, 0.25, P, P, P},
        {-0.75, 1.0, 0.25, P, P, P},           /* at limit - U */
        {0.75 + 5e-10, 1.0, 0.25, P, P, P},    /* within the slack */
        {0.7501, 1.0, 0.25, P, F, CP},
        {-1.0, 1.0, 0.25, P, F, CP},           /* at the limit */
        {1.0 + 5e-10, 1.0, 0.25, P, F, CP},
        {1.0001, 1.0, 0.25, F, F, CF},
        {-1.25, 1.0, 0.25, F, F, CF},          /* at limit + U */
        {1.25 + 5e-10, 1.0, 0.25, F, F, CF},
        {1.2501, 1.0, 0.25, F, F, F},
        {NAN, 1.0, 0.25, F, F, F},
        {0.2, 0.3, 0.1, P, P, P},
        {0.4, 0.3, 0.1, F, F, CF},
        {1.0, 1.0, 0.0, P, P, P},              /* no uncertainty: the simple rule */
        {1.0001, 1.0, 0.0, F, F, F},
    };
    for (const auto &c : cases)
    {
        const int rules[] = {DECISION_RULE_SIMPLE, DECISION_RULE_GUARD_BAND, DECISION_RULE_GUARDED};
        const int want[] = {c.simple, c.guard_band, c.guarded};
        for (int r = 0; r < 3; r++)
            EXPECT_EQ(decide_point(rules[r], c.error, c.limit, c.expanded), want[r])
                << decision_rule_name(rules[r]) << " rule, error " << c.error << ", limit " << c.limit << ", U "
                << c.expanded;
    }
}

/* A point judged on several leads takes its worst lead's verdict: pass,
   conditional pass, undecided, conditional fail, fail, each worse than the
   one before. */
TEST(DecisionRule, WorstVerdictOfALead)
{
    const int order[] = {POINT_VERDICT_PASS, POINT_VERDICT_CONDITIONAL_PASS, POINT_VERDICT_UNDECIDED,
                         POINT_VERDICT_CONDITIONAL_FAIL, POINT_VERDICT_FAIL};
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++)
            EXPECT_EQ(point_verdict_worse(order[i], order[j]), order[std::max(i, j)])
                << point_verdict_name(order[i]) << " and " << point_verdict_name(order[j]);
}

/* U is large for its limit above a third of it, not at it. */
TEST(DecisionRule, UncertaintyLargeForItsLimit)
{
    EXPECT_TRUE(uncertainty_large_for_limit(0.34, 1.0));
    EXPECT_FALSE(uncertainty_large_for_limit(1.0 / 3.0, 1.0));
    EXPECT_FALSE(uncertainty_large_for_limit(0.1, 0.3));
    EXPECT_FALSE(uncertainty_large_for_limit(NAN, 1.0));
}
