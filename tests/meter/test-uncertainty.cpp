/* Uncertainty of a point's error, worked by hand, and the decision rules
   at, just inside and just outside the limit. */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meter/uncertainty.h"

/* Worked examples, figures in percent:
   1. errors 0.10 0.12 0.08 0.11 0.09: mean 0.10, squared deviations
      0 + 0.0004 + 0.0004 + 0.0001 + 0.0001 = 0.001, s^2 = 0.001 / 4 =
      0.00025, type A = sqrt(0.00025 / 5) = 0.0070711; reference a = 0.05:
      0.05 / sqrt 3 = 0.0288675; resolution 0.01: 0.01 / (2 sqrt 3) =
      0.0028868; u = sqrt(0.00005 + 0.00083333 + 0.00000833) = 0.0298608,
      U = 0.0597216.
   2. ten equal errors 0.2: type A 0; a = 0.1: u = 0.0577350, U = 0.1154701.
   3. errors 0.3 0.5: s = 0.1414214, type A = 0.1; a = 0.2: 0.1154701; a
      register step of 0.01 kWh in 10 kWh registered, 0.1 %: 0.0288675;
      u = sqrt(0.01 + 0.01333333 + 0.00083333) = 0.1554563, U = 0.3109126. */
TEST(Uncertainty, WorkedExamples)
{
    const struct
    {
        std::vector<double> errors;
        double a, r, step;
        double type_a, reference, resolution, register_step, combined, expanded;
    } cases[] = {
        {{0.10, 0.12, 0.08, 0.11, 0.09}, 0.05, 0.01, 0, 0.0070711, 0.0288675, 0.0028868, 0, 0.0298608, 0.0597216},
        {std::vector<double>(10, 0.2), 0.1, 0, 0, 0, 0.0577350, 0, 0, 0.0577350, 0.1154701},
        {{0.3, 0.5}, 0.2, 0, uncertainty_register_step_percent(0.01, 10), 0.1, 0.1154701, 0, 0.0288675, 0.1554563,
         0.3109126},
    };
    for (const auto &c : cases)
    {
        uncertainty_t u;
        ASSERT_EQ(uncertainty_evaluate(c.errors.data(), (int) c.errors.size(), c.a, c.r, c.step, &u), 1);
        EXPECT_NEAR(u.type_a, c.type_a, 5e-8);
        EXPECT_NEAR(u.reference, c.reference, 5e-8);
        EXPECT_NEAR(u.resolution, c.resolution, 5e-8);
        EXPECT_NEAR(u.register_step, c.register_step, 5e-8);
        EXPECT_NEAR(u.combined, c.combined, 5e-8);
        EXPECT_NEAR(u.expanded, c.expanded, 5e-8);
    }
}

/* One pass gives no scatter to estimate; a negative or missing figure is
   not an uncertainty. Nothing is written then. */
TEST(Uncertainty, RefusesWhatItCannotEvaluate)
{
    const double one[] = {0.1};
    const double two[] = {0.1, NAN};
    const double sound[] = {0.1, 0.2};
    uncertainty_t u;
    u.expanded = -1;
    EXPECT_EQ(uncertainty_evaluate(one, 1, 0.05, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(nullptr, 2, 0.05, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(two, 2, 0.05, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(sound, 2, -0.05, 0, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(sound, 2, 0.05, NAN, 0, &u), 0);
    EXPECT_EQ(uncertainty_evaluate(sound, 2, 0.05, 0, -1, &u), 0);
    EXPECT_EQ(u.expanded, -1);
    EXPECT_EQ(uncertainty_register_step_percent(0.01, 0), 0);
}

/* Limit 1 %, U = 0.25 % (binary-exact figures), and a decimal case where
   limit - U is not exactly the error as written: 0.3 - 0.1 is
   0.19999999999999998 in binary, and an error of 0.2 lies on it. */
TEST(DecisionRule, AtJustInsideAndJustOutsideTheLimit)
{
    const struct
    {
        int rule;
        double error, limit, expanded;
        int verdict;
    } cases[] = {
        {DECISION_RULE_SIMPLE, 1.0, 1.0, 0.25, POINT_VERDICT_PASS}, /* at the limit */
        {DECISION_RULE_SIMPLE, -1.0, 1.0, 0.25, POINT_VERDICT_PASS},
        {DECISION_RULE_SIMPLE, 0.999, 1.0, 0.25, POINT_VERDICT_PASS},
        {DECISION_RULE_SIMPLE, 1.001, 1.0, 0.25, POINT_VERDICT_FAIL},
        {DECISION_RULE_SIMPLE, -1.001, 1.0, 0.25, POINT_VERDICT_FAIL},
        {DECISION_RULE_SIMPLE, NAN, 1.0, 0.25, POINT_VERDICT_FAIL},
        {DECISION_RULE_GUARDED, 0.749, 1.0, 0.25, POINT_VERDICT_PASS},
        {DECISION_RULE_GUARDED, -0.75, 1.0, 0.25, POINT_VERDICT_PASS}, /* at limit - U */
        {DECISION_RULE_GUARDED, 0.751, 1.0, 0.25, POINT_VERDICT_UNDECIDED},
        {DECISION_RULE_GUARDED, 1.0, 1.0, 0.25, POINT_VERDICT_UNDECIDED}, /* at the limit */
        {DECISION_RULE_GUARDED, 1.001, 1.0, 0.25, POINT_VERDICT_UNDECIDED},
        {DECISION_RULE_GUARDED, -1.25, 1.0, 0.25, POINT_VERDICT_UNDECIDED}, /* at limit + U */
        {DECISION_RULE_GUARDED, 1.251, 1.0, 0.25, POINT_VERDICT_FAIL},
        {DECISION_RULE_GUARDED, NAN, 1.0, 0.25, POINT_VERDICT_FAIL},
        {DECISION_RULE_GUARDED, 0.2, 0.3, 0.1, POINT_VERDICT_PASS},
        {DECISION_RULE_GUARDED, 0.4, 0.3, 0.1, POINT_VERDICT_UNDECIDED},
        {DECISION_RULE_GUARDED, 1.0, 1.0, 0.0, POINT_VERDICT_PASS}, /* no uncertainty: the simple rule */
        {DECISION_RULE_GUARDED, 1.001, 1.0, 0.0, POINT_VERDICT_FAIL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decide_point(c.rule, c.error, c.limit, c.expanded), c.verdict)
            << decision_rule_name(c.rule) << " rule, error " << c.error << ", limit " << c.limit << ", U "
            << c.expanded;
}
