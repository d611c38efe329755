/*
 * The acceptance steps of a pattern, planned for the batch on the bench:
 * the class test at the points of the meters' class, and the energy tests
 * of their registers, each at the meters' own ratings, and the plan checked
 * against what the source can put out before the run touches a meter.
 */
#include "control/acceptance-plan.h"

#include <algorithm>
#include <cstdio>

#include "control/config.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/acceptance.h"
#include "meter/meter-record.h"

static const acceptance_step_t acceptance_steps[] = {
    {TEST_TYPE_CLASS_TEST, CAL_STEP_CLASS_POINT, "class test", "Class test"},
    {TEST_TYPE_REGISTER, CAL_STEP_REGISTER, "register test", "Register test"},
    {TEST_TYPE_STARTING, CAL_STEP_STARTING, "starting test", "Starting test"},
    {TEST_TYPE_NO_LOAD, CAL_STEP_NO_LOAD, "no-load test", "No-load test"}};

const acceptance_step_t *acceptance_step_of(int type)
{
    for (const acceptance_step_t &a : acceptance_steps)
        if (a.type == type)
            return &a;
    return nullptr;
}

/* The meters on the bench whose ratings were read when the run began: the
   acceptance steps are planned, and checked, from theirs. A meter that
   reported none is left undecided. */
static int planned[TASK_SLOTS];

void acceptance_plan_meter(int slot, int rated)
{
    planned[slot] = rated;
}

static int rated(int slot)
{
    return planned[slot] && !shared_load(&emeter[slot].gone);
}

/* The acceptance steps judge the meters at their own nominal voltage: that
   of the batch's first rated meter (a meter of another is left undecided),
   the step's own when none is rated. */
static double acceptance_voltage(const test_step_t *t)
{
    for (int slot = 0; slot < TASK_SLOTS; slot++)
        if (rated(slot))
            return shared_load(&emeter[slot].nominal_voltage);
    return t->voltage;
}

/* The class test's points for the batch: those of each meter's class for
   the currents it reports, in the order the class gives them (by power
   factor, then current), each once. The current flows through every meter
   on the bench, so no point is run above the lowest maximum current of the
   batch: a meter with points above it cannot be accepted. A batch whose
   meters report different currents runs the points of all of them, each
   meter measuring only its own. */
static std::vector<accuracy_point_t> class_test_plan(class_batch_t *batch)
{
    std::vector<accuracy_point_t> plan;
    batch->lowest_imax = 0.0;
    batch->mixed = 0;
    int first_ib = -1, first_imax = -1;
    for (int slot = 0; slot < TASK_SLOTS; slot++)
    {
        if (!rated(slot))
            continue;
        int ib = shared_load(&emeter[slot].basis_current), imax = shared_load(&emeter[slot].maximum_current);
        if (first_ib < 0)
        {
            first_ib = ib;
            first_imax = imax;
        }
        batch->mixed |= ib != first_ib || imax != first_imax;
        if (batch->lowest_imax == 0.0 || imax < batch->lowest_imax)
            batch->lowest_imax = imax;
    }
    for (int slot = 0; slot < TASK_SLOTS; slot++)
    {
        if (!rated(slot))
            continue;
        accuracy_point_t own[ACCURACY_MAX_TEST_POINTS];
        int n = meter_class_points(slot, own);
        for (int k = 0; k < n; k++)
        {
            if (own[k].current > batch->lowest_imax * (1.0 + 1e-9))
                continue;
            bool known = false;
            for (const accuracy_point_t &p : plan)
                known |= p.pf == own[k].pf && accuracy_same_current(p.current, own[k].current);
            if (!known)
                plan.push_back(own[k]);
        }
    }
    std::stable_sort(plan.begin(), plan.end(), [](const accuracy_point_t &a, const accuracy_point_t &b) {
        return a.pf != b.pf ? a.pf < b.pf : a.current < b.current;
    });
    return plan;
}

/* Every setting an acceptance step applies, in order, at the meters' own
   nominal voltage: the class test's points; the register test at each
   meter's basic (or nominal) current and the starting test at each meter's
   starting current, a batch of different currents running each of them in
   turn; the no-load test at the class's no-load voltage and no current. */
std::vector<acceptance_setting_t> acceptance_settings(const test_step_t *t, class_batch_t *batch)
{
    std::vector<acceptance_setting_t> out;
    test_step_t base = *t;
    base.voltage = acceptance_voltage(t);
    base.phase = 0.0;
    if (t->type == TEST_TYPE_CLASS_TEST)
    {
        class_batch_t own_batch;
        for (const accuracy_point_t &p : class_test_plan(batch ? batch : &own_batch))
        {
            acceptance_setting_t s = {base, p.pf, {}};
            s.settings.current = p.current;
            s.settings.phase = p.phase;
            snprintf(s.label, sizeof(s.label), "%s", p.label);
            out.push_back(s);
        }
        return out;
    }
    std::vector<double> currents;
    for (int slot = 0; slot < TASK_SLOTS && t->type != TEST_TYPE_NO_LOAD; slot++)
    {
        if (!rated(slot))
            continue;
        int ib = shared_load(&emeter[slot].basis_current);
        double current = t->type == TEST_TYPE_STARTING ? accuracy_class_starting_current(accuracy_class, ib) : ib;
        bool known = false;
        for (double c : currents)
            known |= accuracy_same_current(c, current);
        if (!known)
            currents.push_back(current);
    }
    std::sort(currents.begin(), currents.end());
    if (t->type == TEST_TYPE_NO_LOAD && base.voltage > 0.0)
    {
        bool any = false;
        for (int slot = 0; slot < TASK_SLOTS; slot++)
            any |= rated(slot);
        if (any)
        {
            currents.push_back(0.0);
            base.voltage = accuracy_class->no_load_voltage * base.voltage;
        }
    }
    for (double c : currents)
    {
        acceptance_setting_t s = {base, ACCURACY_PF_1, {}};
        s.settings.current = c;
        out.push_back(s);
    }
    return out;
}

const char *acceptance_plan_refusal(char *line, size_t size)
{
    for (int s = 0; s < MAX_TEST_STEPS && test_step[s].type != TEST_TYPE_NULL; s++)
    {
        const acceptance_step_t *a = acceptance_step_of(test_step[s].type);
        if (!a)
            continue;
        for (const acceptance_setting_t &p : acceptance_settings(&test_step[s], nullptr))
        {
            char why[96] = "";
            const test_step_t &v = p.settings;
            switch (generator_can_put_out(v.voltage, v.current, v.phase, why, sizeof(why)))
            {
            case GENERATOR_OUTPUT_OK:
                continue;
            case GENERATOR_OUTPUT_VOLTAGE:
                snprintf(line, size, "Calibration failed - the %s's %.1f V cannot be set on this source (%s)",
                         a->name, v.voltage, why);
                return line;
            case GENERATOR_OUTPUT_CURRENT:
                snprintf(line, size, "Calibration failed - the %s's %.3f A cannot be set on this source (%s)",
                         a->name, v.current, why);
                return line;
            default:
                snprintf(line, size, "Calibration failed - the %s's %.2f degrees cannot be set on this source (%s)",
                         a->name, v.phase, why);
                return line;
            }
        }
    }
    return nullptr;
}
