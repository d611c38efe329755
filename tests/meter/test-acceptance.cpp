/* A meter's acceptance from what the run planned and what its tests made:
   accepted only with every planned point and test made and passed,
   rejected by any failed one, undecided otherwise with the reason. */
#include <cstring>

#include <gtest/gtest.h>

#include "meter/acceptance.h"
#include "meter/uncertainty.h"

namespace
{
/* A tally as the meter thread leaves it: points passed/failed/undecided,
   energy tests made (r, s, n, each with p pass, f fail or u undecided),
   the first thing not made and the meter's failure. */
acceptance_tally_t tally(int passed, int failed, int undecided, const char *energy = "", const char *not_made = "",
                         const char *meter_failed = "")
{
    acceptance_tally_t t = {};
    t.points_passed = passed;
    t.points_failed = failed;
    t.points_undecided = undecided;
    if (failed)
        acceptance_list_add(t.failed, sizeof(t.failed), "0.05 Ib PF 1");
    for (const char *e = energy; e[0] && e[1]; e += 2)
    {
        int k = e[0] == 'r' ? ENERGY_TEST_REGISTER : e[0] == 's' ? ENERGY_TEST_STARTING : ENERGY_TEST_NO_LOAD;
        t.energy_made[k]++;
        if (e[1] == 'p')
            t.energy_passed[k]++;
        else if (e[1] == 'f')
        {
            t.energy_failed[k]++;
            acceptance_list_add(t.failed, sizeof(t.failed), acceptance_energy_test_name(k));
        }
        else
            t.energy_undecided[k]++;
    }
    snprintf(t.not_made, sizeof(t.not_made), "%s", not_made);
    snprintf(t.meter_failed, sizeof(t.meter_failed), "%s", meter_failed);
    return t;
}
} // namespace

TEST(Acceptance, DecidedFromWhatWasPlannedAndMade)
{
    const acceptance_plan_t full = {12, {1, 1, 1}, 1};
    const acceptance_plan_t twice = {24, {1, 1, 1}, 1};
    const acceptance_plan_t energy_only = {0, {1, 1, 1}, 1};
    const acceptance_plan_t points_only = {12, {0, 0, 0}, 1};
    const acceptance_plan_t unrated = {0, {1, 1, 1}, 0};
    const struct
    {
        const char *name;
        acceptance_plan_t plan;
        acceptance_tally_t made;
        int run_end;
        int verdict;
        const char *reason;
    } cases[] = {
        {"everything made and passed", full, tally(12, 0, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_ACCEPTED, ""},
        {"points only, all passed", points_only, tally(12, 0, 0), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_ACCEPTED,
         ""},
        {"a failed point", full, tally(11, 1, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_REJECTED,
         "failed 0.05 Ib PF 1"},
        {"the last energy test failed", full, tally(12, 0, 0, "rpspnf"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_REJECTED, "failed no-load test"},
        {"a failed point is not undone by a stop", full, tally(3, 1, 0), ACCEPTANCE_RUN_STOPPED,
         METER_VERDICT_REJECTED, "failed 0.05 Ib PF 1"},
        {"a failed test of a meter that then fell silent", full, tally(12, 0, 0, "rf", "", "Register read failed"),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_REJECTED, "failed register test"},
        {"stopped before its energy tests", full, tally(12, 0, 0), ACCEPTANCE_RUN_STOPPED, METER_VERDICT_UNDECIDED,
         "the run was stopped - 12 of 12 accuracy points made"},
        {"a fault of the source or reference ended the run", full, tally(12, 0, 0, "rp"), ACCEPTANCE_RUN_FAILED,
         METER_VERDICT_UNDECIDED,
         "the run ended before its tests were made - Calibration failed - the generator does not answer"},
        {"the meter fell silent", full, tally(6, 0, 0, "", "", "its line failed during the run"),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED, "the meter failed - its line failed during the run"},
        {"a test the bench could not make", full,
         tally(12, 0, 0, "rpsp", "no-load test not made - applied at 230.0 V, the meter's is 264.5 V"),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "no-load test not made - applied at 230.0 V, the meter's is 264.5 V"},
        {"ratings unknown", unrated, tally(0, 0, 0), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "ratings not read"},
        {"energy tests alone accept no meter", energy_only, tally(0, 0, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_UNDECIDED, "no accuracy point in the pattern"},
        {"a repeated class test: its points count too", twice, tally(12, 0, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_UNDECIDED, "12 of 24 accuracy points made"},
        {"both class tests made", twice, tally(24, 0, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_ACCEPTED, ""},
        {"an energy test skipped", full, tally(12, 0, 0, "rpnp"), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "starting test not made"},
        {"a point undecided under the guarded rule", full, tally(11, 0, 1, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_UNDECIDED, "1 points and 0 energy tests within U of their limits"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        char reason[400];
        const char *why = c.run_end == ACCEPTANCE_RUN_FAILED ? "Calibration failed - the generator does not answer"
                                                              : nullptr;
        EXPECT_EQ(acceptance_decide(&c.plan, &c.made, c.run_end, why, reason, sizeof reason), c.verdict);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(acceptance_rejected_so_far(&c.made), c.verdict == METER_VERDICT_REJECTED ? METER_VERDICT_REJECTED : -1);
    }
}

/* The lists of failed points and tests grow to their room and no further. */
TEST(Acceptance, ListsAreBounded)
{
    char text[16] = "";
    acceptance_list_add(text, sizeof text, "Ib PF 1");
    acceptance_list_add(text, sizeof text, "Imax PF 0.5L");
    EXPECT_STREQ(text, "Ib PF 1, Imax P");
    acceptance_list_add(text, sizeof text, "more");
    EXPECT_STREQ(text, "Ib PF 1, Imax P");
}
