/* A meter's acceptance from what the run planned and what its tests made:
   accepted only with every planned point and test made and passed,
   rejected by any failed one, undecided otherwise with the reason. */
#include <cstring>

#include <gtest/gtest.h>

#include "meter/acceptance.h"
#include "meter/uncertainty.h"

namespace
{
/* A plan of three points "a", "b", "c" per class-test step, and the energy
   tests' steps (r, s, n). */
acceptance_plan_t plan(int class_steps, const char *energy, int ratings_known = 1)
{
    // Zero-initialising the plan leaves every point name empty and every energy count at zero, so
    // only what the arguments ask for is planned.
    acceptance_plan_t p = {};
    p.class_steps = class_steps;
    // With the ratings unknown the plan holds no accuracy point at all, which the "ratings
    // unknown" case expects to be reported as ratings not read.
    p.num_points = ratings_known ? 3 : 0;
    for (int k = 0; k < p.num_points; k++)
        snprintf(p.point_names[k], sizeof(p.point_names[k]), "%c", 'a' + k);
    // Each letter plans one more test of its kind: "rsn" plans one register, one starting and one
    // no-load test; any letter other than r or s counts as a no-load test.
    for (const char *e = energy; *e; e++)
        p.energy[*e == 'r' ? ENERGY_TEST_REGISTER : *e == 's' ? ENERGY_TEST_STARTING : ENERGY_TEST_NO_LOAD]++;
    p.ratings_known = ratings_known;
    return p;
}

/* A tally as the meter thread leaves it: points passed, failed and
   undecided, made in turn from point "a" on (a second round for a second
   class-test step); energy tests made (r, s, n, each with p pass, f fail or
   u undecided); the first thing not made and the meter's failure. */
acceptance_tally_t tally(int passed, int failed, int undecided, const char *energy = "", const char *not_made = "",
                         const char *meter_failed = "")
{
    acceptance_tally_t t = {};
    t.points_passed = passed;
    t.points_failed = failed;
    t.points_undecided = undecided;
    // Made points are dealt to "a", "b", "c" in turn: 1 made point gives point_made {1, 0, 0}, so
    // b and c stay unmade, as the meter-fell-silent case expects; 6 made points give {2, 2, 2},
    // filling a plan of two class-test steps.
    for (int i = 0; i < passed + failed + undecided; i++)
        t.point_made[i % 3]++;
    // Whatever the number of failed points, only "a" is listed as failed; every expected "failed
    // a" reason rests on this.
    if (failed)
        acceptance_list_add(t.failed, sizeof(t.failed), "a");
    // The energy string is read in pairs of kind and outcome, and a trailing odd letter is
    // ignored: "rpnp" makes the register and no-load tests pass and leaves the starting test
    // unmade.
    for (const char *e = energy; e[0] && e[1]; e += 2)
    {
        // The same letter mapping as in plan(), so a tally's kinds line up with the planned ones.
        int k = e[0] == 'r' ? ENERGY_TEST_REGISTER : e[0] == 's' ? ENERGY_TEST_STARTING : ENERGY_TEST_NO_LOAD;
        t.energy_made[k]++;
        if (e[1] == 'p')
            t.energy_passed[k]++;
        else if (e[1] == 'f')
        {
            t.energy_failed[k]++;
            // A failed energy test is listed under the library's own name for it, which is the
            // text the expected reasons quote, such as "failed no-load test".
            acceptance_list_add(t.failed, sizeof(t.failed), acceptance_energy_test_name(k));
        }
        else
            t.energy_undecided[k]++;
    }
    // Copying through "%s" cuts an over-long text to the field's size and always ends it with a
    // NUL.
    snprintf(t.not_made, sizeof(t.not_made), "%s", not_made);
    snprintf(t.meter_failed, sizeof(t.meter_failed), "%s", meter_failed);
    return t;
}

/* The tally t after further conditional verdicts: points passed ("b")
   and failed ("c") conditionally, and the register test passed
   conditionally when register is set. */
acceptance_tally_t conditional(acceptance_tally_t t, const char *passed, const char *failed, bool register_test)
{
    // Passed names are handled before failed ones, and an empty name is skipped; the first letter
    // of each name indexes point_made, so only "a" to "c" are valid.
    for (const char *name : {passed, failed})
        if (name[0])
        {
            // A conditional verdict is counted as made at its point but not as passed or failed,
            // which keeps the verdict undecided unless a real failure rejects it.
            t.points_conditional++;
            t.point_made[name[0] - 'a']++;
            // Comparing the pointers, not the texts, tells which of the two arguments is being
            // handled.
            char *list = name == passed ? t.conditional_pass : t.conditional_fail;
            // The list is reached through a pointer here, so its size is given as
            // ACCEPTANCE_TEXT_SIZE; sizeof would only give the pointer's size.
            acceptance_list_add(list, ACCEPTANCE_TEXT_SIZE, name);
        }
    if (register_test)
    {
        // The register test counts as made and conditional but not as passed, so its plan entry is
        // met without accepting the meter.
        t.energy_made[ENERGY_TEST_REGISTER]++;
        t.energy_conditional[ENERGY_TEST_REGISTER]++;
        acceptance_list_add(t.conditional_pass, sizeof(t.conditional_pass), "register test");
    }
    return t;
}
} // namespace

TEST(Acceptance, DecidedFromWhatWasPlannedAndMade)
{
    // The plan most cases share: one class-test step and one test of each energy kind.
    const acceptance_plan_t full = plan(1, "rsn");
    const struct
    {
        const char *name;
        acceptance_plan_t plan;
        acceptance_tally_t made;
        int run_end;
        int verdict;
        const char *reason;
    } cases[] = {
        {"everything made and passed", full, tally(3, 0, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_ACCEPTED, ""},
        {"points only, all passed", plan(1, ""), tally(3, 0, 0), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_ACCEPTED, ""},
        {"a failed point", full, tally(2, 1, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_REJECTED,
         "failed a"},
        {"the last energy test failed", full, tally(3, 0, 0, "rpspnf"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_REJECTED, "failed no-load test"},
        {"a failed point is not undone by a stop", full, tally(1, 1, 0), ACCEPTANCE_RUN_STOPPED,
         METER_VERDICT_REJECTED, "failed a"},
        {"a failed test of a meter that then fell silent", full, tally(3, 0, 0, "rf", "", "Register read failed"),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_REJECTED, "failed register test"},
        {"stopped before its energy tests", full, tally(3, 0, 0), ACCEPTANCE_RUN_STOPPED, METER_VERDICT_UNDECIDED,
         "the run was stopped - 3 of 3 accuracy points made; not made: register test, starting test, no-load test"},
        {"a fault of the source or reference ended the run", full, tally(3, 0, 0, "rp"), ACCEPTANCE_RUN_FAILED,
         METER_VERDICT_UNDECIDED,
         "the run ended before its tests were made - Calibration failed - the generator does not answer; not made: "
         "starting test, no-load test"},
        {"the meter fell silent", full, tally(1, 0, 0, "", "", "its line failed during the run"),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "the meter failed - its line failed during the run; not made: b, c, register test, starting test, no-load "
         "test"},
        {"a test the bench could not make", full,
         tally(3, 0, 0, "rpsp", "no-load test not made - applied at 230.0 V, the meter's is 264.5 V"),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "no-load test not made - applied at 230.0 V, the meter's is 264.5 V; not made: no-load test"},
        {"ratings unknown", plan(1, "rsn", 0), tally(0, 0, 0), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "ratings not read; not made: register test, starting test, no-load test"},
        {"energy tests alone accept no meter", plan(0, "rsn"), tally(0, 0, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_UNDECIDED, "no accuracy point in the pattern"},
        {"a repeated class test: its points count too", plan(2, "rsn"), tally(3, 0, 0, "rpsppp"),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED, "3 of 6 accuracy points made; not made: a, b, c"},
        {"both class tests made", plan(2, "rsn"), tally(6, 0, 0, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_ACCEPTED, ""},
        {"an energy test skipped", full, tally(3, 0, 0, "rpnp"), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "a test was not made; not made: starting test"},
        {"a point without a stated uncertainty", full, tally(2, 0, 1, "rpsppp"), ACCEPTANCE_RUN_COMPLETED,
         METER_VERDICT_UNDECIDED, "1 points and 0 energy tests without a stated uncertainty"},
        {"conditional verdicts, named", full, conditional(tally(1, 0, 0, "spnp"), "b", "c", true),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "conditional pass at b, register test; conditional fail at c"},
        {"a conditional pass beside a point without uncertainty", full,
         conditional(tally(1, 0, 1, "rpspnp"), "c", "", false), ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_UNDECIDED,
         "conditional pass at c; 1 points and 0 energy tests without a stated uncertainty"},
        {"a conditional fail does not undo a failure", full, conditional(tally(1, 1, 0, "rpsppp"), "", "c", false),
         ACCEPTANCE_RUN_COMPLETED, METER_VERDICT_REJECTED, "failed a"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        char reason[1200];
        // Only a failed run passes a cause; acceptance_decide quotes it after "the run ended
        // before its tests were made - ".
        const char *why = c.run_end == ACCEPTANCE_RUN_FAILED ? "Calibration failed - the generator does not answer"
                                                              : nullptr;
        EXPECT_EQ(acceptance_decide(&c.plan, &c.made, c.run_end, why, reason, sizeof reason), c.verdict);
        EXPECT_STREQ(reason, c.reason);
        // A rejection can be told from the tally alone, before the run ends:
        // acceptance_rejected_so_far must say rejected exactly for the cases whose final verdict
        // is rejected, and -1 for all others, accepted ones included.
        EXPECT_EQ(acceptance_rejected_so_far(&c.made), c.verdict == METER_VERDICT_REJECTED ? METER_VERDICT_REJECTED : -1);
    }
}

/* The lists of failed points and tests grow to their room and no further. */
TEST(Acceptance, ListsAreBounded)
{
    // 16 bytes hold at most 15 characters: after the ", " separator the second name is cut to
    // "Imax P", and once the buffer is full a third name adds nothing.
    char text[16] = "";
    acceptance_list_add(text, sizeof text, "Ib PF 1");
    acceptance_list_add(text, sizeof text, "Imax PF 0.5L");
    EXPECT_STREQ(text, "Ib PF 1, Imax P");
    acceptance_list_add(text, sizeof text, "more");
    EXPECT_STREQ(text, "Ib PF 1, Imax P");
}
