/*
 * A meter's acceptance from what its acceptance steps planned and made
 * (see acceptance.h).
 */
#include "meter/acceptance.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/cal-control.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "meter/accuracy-class.h"
#include "meter/meter-record.h"
#include "meter/uncertainty.h"

// No class chosen leaves this null, so meter_class_points yields no points and the acceptance log
// line names the class "-".
const accuracy_class_t *accuracy_class = nullptr;
int accuracy_decision_rule = DECISION_RULE_SIMPLE;
// A negative reference accuracy means none was set; reference_accuracy_at falls back from the
// power-factor values to this one.
double reference_accuracy = -1.0;
double reference_accuracy_pf05 = -1.0;
double reference_accuracy_pf08c = -1.0;
int reference_accuracy_form = REFERENCE_FORM_BOUND;
double reference_accuracy_k = 0.0;
double register_step_wh = -1.0;

// Picks the reference accuracy for a power factor: 0.5 inductive and 0.8 capacitive have their own
// values, and any other factor, or one whose own value is negative, uses reference_accuracy. For
// example, pf05 at -1.0 and reference_accuracy at 0.1 gives 0.1 at 0.5 inductive.
double reference_accuracy_at(int pf)
{
    double at = pf == ACCURACY_PF_0_5_INDUCTIVE    ? reference_accuracy_pf05
                : pf == ACCURACY_PF_0_8_CAPACITIVE ? reference_accuracy_pf08c
                                                   : -1.0;
    return at >= 0.0 ? at : reference_accuracy;
}

// Hands that accuracy to uncertainty_reference_term together with the form it was given in and its
// k, so the pf fallback above applies to the uncertainty too.
double reference_standard_uncertainty(int pf)
{
    return uncertainty_reference_term(reference_accuracy_at(pf), reference_accuracy_form, reference_accuracy_k);
}

// An index outside the energy tests gets the generic "energy test" rather than reading past the
// table.
const char *acceptance_energy_test_name(int which)
{
    static const char *const names[ENERGY_TESTS] = {"register test", "starting test", "no-load test"};
    return which >= 0 && which < ENERGY_TESTS ? names[which] : "energy test";
}

// Appends to a NUL-terminated list, with ", " before every item but the first: "" then "A" then
// "B" gives "A, B". When the buffer is full the item is dropped silently, and snprintf cuts a long
// item short.
void acceptance_list_add(char *text, size_t size, const char *item)
{
    size_t used = strnlen(text, size);
    if (used + 1 >= size)
        return;
    snprintf(text + used, size - used, "%s%s", used > 0 ? ", " : "", item);
}

// Returns METER_VERDICT_REJECTED once any point or energy test has failed, and -1 (no verdict yet)
// otherwise.
int acceptance_rejected_so_far(const acceptance_tally_t *tally)
{
    int failed = tally->points_failed;
    for (int k = 0; k < ENERGY_TESTS; k++)
        failed += tally->energy_failed[k];
    return failed > 0 ? METER_VERDICT_REJECTED : -1;
}

// Prints at most ACCURACY_LABEL_SIZE characters of the label, so the label need not end in a NUL.
void acceptance_point_name(const accuracy_point_t *p, char *text, size_t size)
{
    snprintf(text, size, "%.*s PF %s", ACCURACY_LABEL_SIZE, p->label, accuracy_pf_name(p->pf));
}

/* What the plan holds that the tally did not make, as a list. */
static void not_made_list(const acceptance_plan_t *plan, const acceptance_tally_t *tally, char *text, size_t size)
{
    // A point counts as not made when it was made fewer times than the pattern has class-test
    // steps. An energy test counts as not made when it ran fewer times than planned.
    text[0] = '\0';
    for (int k = 0; k < plan->num_points && k < ACCURACY_MAX_TEST_POINTS; k++)
        if (tally->point_made[k] < plan->class_steps)
            acceptance_list_add(text, size, plan->point_names[k]);
    for (int k = 0; k < ENERGY_TESTS; k++)
        if (tally->energy_made[k] < plan->energy[k])
            acceptance_list_add(text, size, acceptance_energy_test_name(k));
}

/* Why a meter that made every test is undecided: its conditional
   verdicts by name, then how many points and tests stated no uncertainty,
   "; " between. */
static void conditional_reason(const acceptance_tally_t *tally, int energy_undecided, char *reason, size_t size)
{
    // Stays empty when every point and energy test stated an uncertainty, so its part is skipped
    // below.
    char unstated[80] = "";
    if (tally->points_undecided > 0 || energy_undecided > 0)
        snprintf(unstated, sizeof(unstated), "%d points and %d energy tests without a stated uncertainty",
                 tally->points_undecided, energy_undecided);
    // Each pair is a prefix and a text. A part whose text is empty is left out, and "; " goes only
    // between parts actually written.
    const char *parts[][2] = {{"conditional pass at ", tally->conditional_pass},
                              {"conditional fail at ", tally->conditional_fail},
                              {"", unstated}};
    size_t used = 0;
    if (size > 0)
        reason[0] = '\0';
    for (const auto &p : parts)
        if (p[1][0] && used + 1 < size)
        {
            int n = snprintf(reason + used, size - used, "%s%s%s", used > 0 ? "; " : "", p[0], p[1]);
            // snprintf returns the length it wanted to write. Clamping used to size - 1 on
            // truncation makes the loop guard stop further parts, and an error counts as a full
            // buffer.
            used = n < 0 ? size : std::min(size - 1, used + (size_t) n);
        }
}

// Decides a meter from its plan and a copy of its tally. A failure gives REJECTED, all planned
// tests made with definite passes gives ACCEPTED, and anything else gives UNDECIDED with the first
// matching reason, plus any tests not made.
int acceptance_decide(const acceptance_plan_t *plan, const acceptance_tally_t *tally, int run_end,
                      const char *run_why, char *reason, size_t size)
{
    /* A failed point or test rejects the meter, whatever else happened. */
    if (acceptance_rejected_so_far(tally) == METER_VERDICT_REJECTED)
    {
        snprintf(reason, size, "failed %s", tally->failed);
        return METER_VERDICT_REJECTED;
    }
    // Each class-test step runs every class point once. For example, 2 class steps and 5 points
    // give 10 planned points.
    int planned = plan->class_steps * plan->num_points;
    // Failed points are left out of this count because a failure has already returned REJECTED
    // above.
    int made = tally->points_passed + tally->points_undecided + tally->points_conditional;
    int energy_undecided = 0, energy_conditional = 0;
    for (int k = 0; k < ENERGY_TESTS; k++)
    {
        energy_undecided += tally->energy_undecided[k];
        energy_conditional += tally->energy_conditional[k];
    }
    char missing[ACCEPTANCE_TEXT_SIZE];
    not_made_list(plan, tally, missing, sizeof(missing));
    // The checks run in order of precedence: a meter fault, then unread ratings, then how the run
    // ended, then a recorded not-made reason, and only after these the counts. Only the first
    // match writes the reason.
    if (tally->meter_failed[0])
        snprintf(reason, size, "the meter failed - %s", tally->meter_failed);
    else if (!plan->ratings_known)
        snprintf(reason, size, "ratings not read");
    else if (run_end == ACCEPTANCE_RUN_STOPPED)
        snprintf(reason, size, "the run was stopped - %d of %d accuracy points made", made, planned);
    else if (run_end == ACCEPTANCE_RUN_FAILED)
        snprintf(reason, size, "the run ended before its tests were made - %s", run_why ? run_why : "");
    else if (tally->not_made[0])
        snprintf(reason, size, "%s", tally->not_made);
    else if (planned == 0)
        snprintf(reason, size, "no accuracy point in the pattern");
    else if (made < planned)
        snprintf(reason, size, "%d of %d accuracy points made", made, planned);
    else if (missing[0])
        snprintf(reason, size, "a test was not made");
    else if (tally->points_conditional > 0 || energy_conditional > 0 || tally->points_undecided > 0 ||
             energy_undecided > 0)
        conditional_reason(tally, energy_undecided, reason, size);
    else
    {
        if (size > 0)
            reason[0] = '\0';
        return METER_VERDICT_ACCEPTED;
    }
    // The list of tests not made is added to whichever undecided reason was chosen, as long as
    // room is left.
    size_t used = strnlen(reason, size);
    if (missing[0] && used < size)
        snprintf(reason + used, size - used, "; not made: %s", missing);
    return METER_VERDICT_UNDECIDED;
}

/* --- The meter's tally in its record ------------------------------------ */

template <typename F> static void with_tally(int slot, F body)
{
    // An out-of-range slot skips the body entirely, so callers keep the defaults they set before
    // calling.
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    // Every read and write of the tally happens under the record lock, so the threads of one meter
    // see consistent counts.
    meter_record_lock(slot);
    body(&emeter[slot].acceptance);
    meter_record_unlock(slot);
}

void meter_acceptance_reset(int slot)
{
    // Clears the tally and withdraws any published verdict, -1, before a new run.
    with_tally(slot, [](acceptance_tally_t *t) { *t = {}; });
    if (slot >= 0 && slot < NUM_METER_SLOTS)
        shared_store(&emeter[slot].class_verdict, -1);
}

void meter_acceptance_begin(int slot)
{
    // Takes the calibration lights only once per tally. Later calls keep that first snapshot until
    // the next reset.
    with_tally(slot, [slot](acceptance_tally_t *t) {
        if (t->calibration_taken)
            return;
        t->calibration_taken = 1;
        for (int c = 0; c < 4; c++)
            t->calibration_status[c] = shared_load(&emeter[slot].cal_status[c]);
    });
}

/* A failure rejects the meter at once: published for the end line and
   the record as soon as it is certain. */
static void publish_if_rejected(int slot)
{
    // Called after with_tally has returned, because meter_acceptance_so_far takes the record lock
    // itself.
    if (meter_acceptance_so_far(slot) != METER_VERDICT_REJECTED)
        return;
    shared_store(&emeter[slot].class_verdict, (int) METER_VERDICT_REJECTED);
}

/* A conditional verdict's point or test named in its list: 1, else 0. */
static int add_conditional(acceptance_tally_t *t, int verdict, const char *name)
{
    // Any verdict other than the two conditional ones returns 0, so the caller counts it as
    // undecided.
    if (verdict == POINT_VERDICT_CONDITIONAL_PASS)
        acceptance_list_add(t->conditional_pass, sizeof(t->conditional_pass), name);
    else if (verdict == POINT_VERDICT_CONDITIONAL_FAIL)
        acceptance_list_add(t->conditional_fail, sizeof(t->conditional_fail), name);
    else
        return 0;
    return 1;
}

void meter_acceptance_point(int slot, int k, const char *name, int verdict)
{
    with_tally(slot, [&](acceptance_tally_t *t) {
        // The per-point count stops at 255. A point index out of range is still counted by its
        // verdict.
        if (k >= 0 && k < ACCURACY_MAX_TEST_POINTS && t->point_made[k] < 255)
            t->point_made[k]++;
        if (verdict == POINT_VERDICT_FAIL)
        {
            t->points_failed++;
            acceptance_list_add(t->failed, sizeof(t->failed), name);
        }
        else if (verdict == POINT_VERDICT_PASS)
            t->points_passed++;
        else if (add_conditional(t, verdict, name))
            t->points_conditional++;
        else
            t->points_undecided++;
    });
    publish_if_rejected(slot);
}

void meter_acceptance_energy(int slot, int which, int verdict)
{
    // An unknown test is ignored before the lock is taken, which keeps the array indexes below in
    // range.
    if (which < 0 || which >= ENERGY_TESTS)
        return;
    with_tally(slot, [&](acceptance_tally_t *t) {
        t->energy_made[which]++;
        if (verdict == POINT_VERDICT_FAIL)
        {
            t->energy_failed[which]++;
            acceptance_list_add(t->failed, sizeof(t->failed), acceptance_energy_test_name(which));
        }
        else if (verdict == POINT_VERDICT_PASS)
            t->energy_passed[which]++;
        else if (add_conditional(t, verdict, acceptance_energy_test_name(which)))
            t->energy_conditional[which]++;
        else
            t->energy_undecided[which]++;
    });
    publish_if_rejected(slot);
}

// Returns 1 only on the first call since the last reset, so the large-uncertainty notice is given
// once per meter.
int meter_acceptance_large_uncertainty(int slot)
{
    int first = 0;
    with_tally(slot, [&](acceptance_tally_t *t) {
        first = !t->large_uncertainty_told;
        t->large_uncertainty_told = 1;
    });
    return first;
}

// Only the first reason is kept, and later calls leave it unchanged.
void meter_acceptance_not_made(int slot, const char *what)
{
    with_tally(slot, [&](acceptance_tally_t *t) {
        if (!t->not_made[0])
            snprintf(t->not_made, sizeof(t->not_made), "%s", what);
    });
}

// The first failure reason wins. A null or empty why is recorded as "no reason given", so
// meter_failed becomes non-empty and acceptance_decide sees the fault.
void meter_acceptance_failed(int slot, const char *why)
{
    with_tally(slot, [&](acceptance_tally_t *t) {
        if (!t->meter_failed[0])
            snprintf(t->meter_failed, sizeof(t->meter_failed), "%s", why && why[0] ? why : "no reason given");
    });
}

// Returns -1 for an out-of-range slot too, because the body does not run.
int meter_acceptance_so_far(int slot)
{
    int verdict = -1;
    with_tally(slot, [&](acceptance_tally_t *t) { verdict = acceptance_rejected_so_far(t); });
    return verdict;
}

/* The energy test a step type runs, -1 for any other step. */
static int energy_test_of(int type)
{
    switch (type)
    {
    case TEST_TYPE_REGISTER:
        return ENERGY_TEST_REGISTER;
    case TEST_TYPE_STARTING:
        return ENERGY_TEST_STARTING;
    case TEST_TYPE_NO_LOAD:
        return ENERGY_TEST_NO_LOAD;
    default:
        return -1;
    }
}

// Scans the pattern up to its first null step, and returns 1 as soon as one class-test or
// energy-test step appears.
int pattern_has_acceptance(void)
{
    for (int s = 0; s < MAX_TEST_STEPS && test_step[s].type != TEST_TYPE_NULL; s++)
        if (test_step[s].type == TEST_TYPE_CLASS_TEST || energy_test_of(test_step[s].type) >= 0)
            return 1;
    return 0;
}

// A meter's ratings count as known only when its basis current, maximum current and nominal
// voltage are all positive.
int meter_ratings_known(int slot)
{
    const emeter_t *m = &emeter[slot];
    return shared_load(&m->basis_current) > 0 && shared_load(&m->maximum_current) > 0 &&
           shared_load(&m->nominal_voltage) > 0;
}

// Builds the plan fresh from the current ratings and pattern. Class points are listed only when
// the ratings are known, and each energy-test step adds one planned run of its test.
void meter_acceptance_plan(int slot, acceptance_plan_t *plan)
{
    *plan = {};
    plan->ratings_known = meter_ratings_known(slot);
    accuracy_point_t points[ACCURACY_MAX_TEST_POINTS];
    plan->num_points = plan->ratings_known ? meter_class_points(slot, points) : 0;
    for (int k = 0; k < plan->num_points; k++)
        acceptance_point_name(&points[k], plan->point_names[k], sizeof(plan->point_names[k]));
    for (int s = 0; s < MAX_TEST_STEPS && test_step[s].type != TEST_TYPE_NULL; s++)
    {
        plan->class_steps += test_step[s].type == TEST_TYPE_CLASS_TEST;
        int e = energy_test_of(test_step[s].type);
        if (e >= 0)
            plan->energy[e]++;
    }
}

// A meter that supports dynamic phase correction shows its calibration as step complete; any other
// meter shows it as complete.
int meter_calibrated_status(int slot)
{
    return shared_load(&emeter[slot].dynamic_phase_correction_supported) ? CAL_STATUS_STEP_COMPLETE
                                                                          : CAL_STATUS_COMPLETE;
}

// Uses the snapshot taken by meter_acceptance_begin when there is one, and otherwise the live
// lights.
void meter_calibration_lights(int slot, int status[4])
{
    int taken = 0;
    with_tally(slot, [&](acceptance_tally_t *t) {
        taken = t->calibration_taken;
        for (int c = 0; c < 4 && taken; c++)
            status[c] = t->calibration_status[c];
    });
    for (int c = 0; c < 4 && !taken; c++)
        status[c] = shared_load(&emeter[slot].cal_status[c]);
}

// Succeeds when at least one lead is complete, no lead has failed and no meter failure was
// recorded.
int meter_calibration_succeeded(int slot)
{
    int status[4];
    meter_calibration_lights(slot, status);
    int calibrated = 0, failed = 0;
    with_tally(slot, [&](acceptance_tally_t *t) { failed = t->meter_failed[0] != '\0'; });
    for (int c = 0; c < 4; c++)
    {
        failed |= status[c] == CAL_STATUS_FAILED;
        calibrated |= status[c] == CAL_STATUS_COMPLETE;
    }
    return calibrated && !failed;
}

// Returns -1 without touching the verdict for a bad slot or a pattern without acceptance steps.
// Otherwise it stores and logs the verdict and returns it.
int meter_acceptance_finish(int slot, int run_end, const char *run_why, char reason[ACCEPTANCE_REASON_SIZE])
{
    reason[0] = '\0';
    if (slot < 0 || slot >= NUM_METER_SLOTS || !pattern_has_acceptance())
        return -1;
    acceptance_plan_t plan;
    meter_acceptance_plan(slot, &plan);
    acceptance_tally_t tally;
    // Copies the tally under the lock so that deciding and logging run without holding it.
    with_tally(slot, [&](acceptance_tally_t *t) { tally = *t; });
    int verdict = acceptance_decide(&plan, &tally, run_end, run_why, reason, ACCEPTANCE_REASON_SIZE);
    // Replaces any REJECTED that was published early with the final verdict.
    shared_store(&emeter[slot].class_verdict, verdict);
    const char *cls = accuracy_class ? accuracy_class->name : "-";
    if (reason[0])
        run_log("%2d: Class %s acceptance: %s - %s\n", slot, cls, meter_verdict_name(verdict), reason);
    else
        run_log("%2d: Class %s acceptance: %s\n", slot, cls, meter_verdict_name(verdict));
    /* Green only for a meter accepted; a lead that failed stays red, the
       others of a meter not accepted keep their steps complete. */
    if (verdict == METER_VERDICT_ACCEPTED)
        for (int c = 0; c < 4; c++)
        {
            int status = shared_load(&emeter[slot].cal_status[c]);
            // Failed leads stay failed and inactive leads stay inactive. Only the other leads move
            // to the calibrated status.
            if (status != CAL_STATUS_FAILED && status != CAL_STATUS_INACTIVE)
                shared_store(&emeter[slot].cal_status[c], meter_calibrated_status(slot));
        }
    return verdict;
}

int meter_class_points(int slot, accuracy_point_t points[ACCURACY_MAX_TEST_POINTS])
{
    // Without a class there are no points, so the plan's points count is zero.
    if (!accuracy_class)
        return 0;
    const emeter_t *m = &emeter[slot];
    return accuracy_class_points(accuracy_class, shared_load(&m->basis_current), shared_load(&m->maximum_current),
                                 points, ACCURACY_MAX_TEST_POINTS);
}
