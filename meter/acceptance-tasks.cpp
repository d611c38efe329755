/*
 * The acceptance tests a meter thread makes, changing nothing in the
 * meter: a point of the class test (each lead's error and its uncertainty,
 * the verdict on each lead or, for a three-phase meter, on its total), and
 * the energy tests of its register: no-load, starting and the register
 * against the reference's energy.
 */
#include "meter/acceptance-tasks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "control/shared-access.h"
#include "meter/acceptance.h"
#include "meter/energy-test.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-averaging.h"
#include "meter/meter-logs.h"
#include "meter/meter-task.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-recorder.h"

/* The register test's shortest and longest interval, and the settling
   allowed before the no-load and starting tests read the register: the
   meter still counts what it measured over its last interval. */
#define REGISTER_TEST_MIN_S 60.0
#define REGISTER_TEST_MAX_S 900.0
#define ENERGY_SETTLE_MS 3000

/* The meter's power reading resolution: its readings carry milliwatts. */
#define METER_POWER_RESOLUTION_W 0.001

/* The meter's own point at the class-test point in progress: the same
   power factor and current. -1 when the point is not one of its own (a
   batch of meters reporting different currents runs the points of all). */
static int own_class_point(const meter_thread_state_t *st)
{
    for (int k = 0; k < st->num_class_points; k++)
    {
        const accuracy_point_t *p = &st->class_points[k];
        if (p->pf == class_point.pf && accuracy_same_current(p->current, class_point.settings.current))
            return k;
    }
    return -1;
}

/* The applied voltage is the meter's own (the acceptance tests judge a
   meter at its nominal voltage; the no-load test at its multiple of it):
   1 when within 0.5 %, else 0 with why in words. */
static int at_own_voltage(int slot, double multiple, char *why, size_t size)
{
    double own = multiple * shared_load(&emeter[slot].nominal_voltage);
    double applied = class_point.settings.voltage;
    if (own > 0.0 && std::fabs(applied - own) <= 0.005 * own)
        return 1;
    snprintf(why, size, "applied at %.1f V, the meter's is %.1f V", applied, own);
    return 0;
}

/* A class-test point of the meter's not made: recorded on each active lead
   with the reason, and the meter cannot be accepted on it. */
static void class_point_not_made(int slot, const meter_thread_state_t *st, int index, const accuracy_point_t *p,
                                 const char *why)
{
    char name[ACCEPTANCE_POINT_NAME_SIZE], text[ACCEPTANCE_TEXT_SIZE];
    acceptance_point_name(p, name, sizeof(name));
    snprintf(text, sizeof(text), "%s not measured - %s", name, why);
    meter_log("%2d: Class test point %s\n", slot, text);
    meter_acceptance_not_made(slot, text);
    test_step_t applied = class_point.settings;
    applied.current = p->current;
    applied.phase = p->phase;
    for (int c = 0; c < 4; c++)
        if (st->active_leads & (1 << c))
            results_add_accuracy_point(slot, c, &applied, index, p, nullptr, nullptr, NAN, NAN, NAN,
                                       POINT_VERDICT_UNDECIDED, why);
}

/* The task of a class-test point ends; after the test's last point, the
   meter's own points the test did not run (above the batch's lowest
   maximum current) are on record as not measured. */
static void end_class_point(int slot, meter_thread_state_t *st, int test_over)
{
    if (test_over)
        for (int k = 0; k < st->num_class_points; k++)
            if (st->class_verdicts[k] < 0)
            {
                st->class_verdicts[k] = POINT_VERDICT_UNDECIDED;
                class_point_not_made(slot, st, k, &st->class_points[k],
                                     "the batch is not tested above its lowest maximum current");
            }
    task_complete(slot, 1);
}

/* The leads' lights while the acceptance tests go on: a lead that failed a
   point or a test, or a verification, red; the others their step
   complete. Green comes only with the meter's acceptance at the run's end. */
static void show_acceptance_progress(int slot, const meter_thread_state_t *st)
{
    int red = st->active_leads & (st->class_failed | st->verify_failed);
    update_cal_status(slot, st->active_leads & ~red, CAL_STATUS_STEP_COMPLETE);
    update_cal_status(slot, red, CAL_STATUS_FAILED);
}

/* A measurement begun at began_ms over which the reference's readings did
   not change at all: the reference froze before the point's first pass,
   though its freeze is recognised only some seconds later. The point is
   discarded and the step ends on the reference's fault. */
static int frozen_over_passes(int slot, long long began_ms)
{
    long long since = ref_meter_unchanged_since_ms();
    if (since <= 0 || since > began_ms) /* never published, or moved since */
        return 0;
    meter_log("%2d: The reference meter's readings did not change over the point's passes - point discarded\n", slot);
    return 1;
}

/* A three-phase meter with its three elements live is judged as a whole:
   at balanced load the class's limits are the limits of its total energy,
   and an element is not judged alone. Any other meter is judged on each of
   its live leads. */
static int judged_on_total(int slot, const meter_thread_state_t *st)
{
    return emeter[slot].num_phases == 3 && (st->active_leads & 0x07) == 0x07;
}

/* The reading resolutions' term (percent) of an error over `elements`
   elements: the meter's and the reference's, each a rectangular term of
   its own, each element's rounding apart. At the lowest currents of a 1 A
   meter a reference that carries hundredths of a watt is a few tenths of
   a percent off at most. */
static double resolution_pct(double meter_power, double ref_power, int elements)
{
    double n = std::sqrt((double) elements);
    return 100.0 * std::hypot(n * METER_POWER_RESOLUTION_W / std::fabs(meter_power),
                              n * ref_meter_power_resolution() / std::fabs(ref_power));
}

/* The uncertainty and the verdict of one error at a point, an element's or
   the meter's total alike: its expanded uncertainty (u.expanded, with its
   coverage factor) from the paired errors of its passes (n of them), the
   reference's stated accuracy at the point's power factor and the
   resolution term, and its verdict against the point's limit under the
   configured rule. An error whose uncertainty cannot be stated decides
   nothing: its U and k are NAN and it is undecided. */
static int judge_error(double error, const double *errors, int n, double resolution, const accuracy_point_t *point,
                       uncertainty_t *u)
{
    if (!uncertainty_evaluate(errors, n, reference_standard_uncertainty(point->pf), resolution, 0.0, u))
    {
        u->expanded = u->coverage = NAN;
        return POINT_VERDICT_UNDECIDED;
    }
    return decide_point(accuracy_decision_rule, error, point->limit, u->expanded);
}

/* A point or test whose U exceeds a third of its limit: its verdict rests
   on a large uncertainty. Said once a run for the meter, at the first. */
static void tell_large_uncertainty(int slot, const char *what, double expanded, double limit)
{
    if (uncertainty_large_for_limit(expanded, limit) && meter_acceptance_large_uncertainty(slot))
        meter_log("%2d: %s: U %.4f%% exceeds a third of its limit %.2f%% - the decision rests on a large "
                  "uncertainty\n",
                  slot, what, expanded, limit);
}

/* One point of the class test: each active lead's power error beside the
   reference and its expanded uncertainty (the scatter of the paired errors
   of the measurement's passes, the reference's stated accuracy at the
   point's power factor and the meter's reading resolution) with its
   coverage factor. A meter judged on its total has the total's
   error and uncertainty on channel 4 (the elements' powers summed against
   the reference's, pass by pass) with the point's verdict, its elements'
   beside it unjudged; any other meter has each lead's verdict. Nothing in
   the meter changes. A failed point turns the leads that failed it red (a
   failed total every lead) and the meter is rejected at once; a repeated
   class-test step adds its points to the earlier ones. */
void task_class_point(int slot, meter_thread_state_t *st)
{
    int index = shared_load(&current_class_point);
    int num_points = class_point.num_points;
    if (index == 0)
    {
        st->num_class_points = meter_class_points(slot, st->class_points);
        for (int k = 0; k < ACCURACY_MAX_TEST_POINTS; k++)
            st->class_verdicts[k] = -1;
    }
    int test_over = index == num_points - 1;
    if (task_refused(slot, st, 1) || task_refused_without_leads(slot, st, 1))
        return;
    meter_acceptance_begin(slot);
    int k = own_class_point(st);
    if (k < 0 || index < 0)
    {
        end_class_point(slot, st, test_over);
        return;
    }
    const accuracy_point_t *point = &st->class_points[k];
    char why[128];
    if (!at_own_voltage(slot, 1.0, why, sizeof(why)))
    {
        st->class_verdicts[k] = POINT_VERDICT_UNDECIDED;
        class_point_not_made(slot, st, index, point, why);
        end_class_point(slot, st, test_over);
        return;
    }
    int on_total = judged_on_total(slot, st);
    readings_t meter[4], ref[4];
    paired_reference_t rings[4];
    int ok_leads;
    long long began = monotonic_ms();
    int result = task_measure_in_place(slot, st, meter, ref, rings, &ok_leads, on_total);
    if (result == MEASURED && frozen_over_passes(slot, began))
        result = MEASURE_NO_REFERENCE;
    if (task_cut_short(slot, st, result, ok_leads, "class", shared_load(&current_calibration_step), "Class test"))
        return;
    int point_verdict = POINT_VERDICT_PASS;
    readings_t meter_total = {}, ref_total = {};
    char name[ACCEPTANCE_POINT_NAME_SIZE];
    acceptance_point_name(point, name, sizeof(name));
    for (int c = 0; c < 4; c++)
    {
        if (!(st->active_leads & (1 << c)))
            continue;
        double error = results_error_pct(meter[c].active_power, ref[c].active_power);
        double errors[AVERAGE_RING];
        int n = paired_power_errors(&rings[c], errors);
        uncertainty_t u;
        int verdict = judge_error(error, errors, n, resolution_pct(meter[c].active_power, ref[c].active_power, 1),
                                  point, &u);
        /* An element of a meter judged on its total goes on record with
           its error and U, without a verdict of its own. */
        int alone = !(on_total && c < 3);
        meter_log("%2d: Class test channel %d at %s (%.3fA) PF %s: error %.4f%% U %.4f%% (k %.2f) limit %.2f%% - %s\n",
                  slot, c, point->label, point->current, accuracy_pf_name(point->pf), error, u.expanded, u.coverage,
                  point->limit, alone ? point_verdict_name(verdict) : "not judged alone");
        results_add_accuracy_point(slot, c, &class_point.settings, index, point, &meter[c], &ref[c], error, u.expanded,
                                   u.coverage, alone ? verdict : POINT_NOT_JUDGED, nullptr);
        if (!alone)
        {
            meter_total.voltage += meter[c].voltage / 3.0;
            meter_total.current += meter[c].current / 3.0;
            meter_total.active_power += meter[c].active_power;
            ref_total.voltage += ref[c].voltage / 3.0;
            ref_total.current += ref[c].current / 3.0;
            ref_total.active_power += ref[c].active_power;
            ref_total.reactive_power += ref[c].reactive_power;
            continue;
        }
        tell_large_uncertainty(slot, (std::string("Class test point ") + name).c_str(), u.expanded, point->limit);
        if (verdict == POINT_VERDICT_FAIL)
            st->class_failed |= 1 << c;
        point_verdict = point_verdict_worse(point_verdict, verdict);
    }
    if (on_total)
    {
        /* The meter's total: the three elements' powers against the
           reference's three, its type A term from the totals pass by pass
           (the measurement took the elements over the same passes). Voltage
           and current are the elements' means. */
        double error = results_error_pct(meter_total.active_power, ref_total.active_power);
        double errors[AVERAGE_RING];
        int n = paired_total_errors(rings, 0x07, errors);
        uncertainty_t u;
        int verdict = judge_error(error, errors, n,
                                  resolution_pct(meter_total.active_power, ref_total.active_power, 3), point, &u);
        meter_log("%2d: Class test total at %s (%.3fA) PF %s: error %.4f%% U %.4f%% (k %.2f) limit %.2f%% - %s\n",
                  slot, point->label, point->current, accuracy_pf_name(point->pf), error, u.expanded, u.coverage,
                  point->limit, point_verdict_name(verdict));
        tell_large_uncertainty(slot, (std::string("Class test point ") + name).c_str(), u.expanded, point->limit);
        results_add_accuracy_point(slot, FAKE_PHASE_AGGREGATE, &class_point.settings, index, point, &meter_total,
                                   &ref_total, error, u.expanded, u.coverage, verdict, nullptr);
        if (verdict == POINT_VERDICT_FAIL)
            st->class_failed |= st->active_leads;
        point_verdict = point_verdict_worse(point_verdict, verdict);
    }
    show_acceptance_progress(slot, st);
    st->class_verdicts[k] = point_verdict;
    meter_acceptance_point(slot, k, name, point_verdict);
    end_class_point(slot, st, test_over);
}

/* Reads the meter's aggregate register: its imported active energy in
   register steps, and the time it was asked for (seconds). */
static int read_register(int slot, long long *steps, double *t)
{
    /* The meter takes its count when the request arrives: the time is the
       request's. */
    double asked = monotonic_ms() / 1000.0;
    if (!meter_get_consumption(slot, 3, 3))
        return 0;
    *steps = emeter[slot].consumption[4].imported_active_energy;
    *t = asked;
    return 1;
}

/* An energy test that could not read the register: ended unfinished on the
   operator's stop, else the meter, no longer answering, fails. */
static void register_unread(int slot, meter_thread_state_t *st)
{
    if (task_stop_requested())
        task_stop(slot, st);
    else
        task_fail(slot, st, "Register read");
}

static int pass_ms(const meter_thread_state_t *st)
{
    return st->pause_ms > 0 ? st->pause_ms : 100;
}

/* Waits ms, a pass at a time; 0 when the operator stopped the run. */
static int wait_passes(const meter_thread_state_t *st, long long ms)
{
    long long end = monotonic_ms() + ms;
    while (monotonic_ms() < end)
    {
        if (task_stop_requested())
            return 0;
        task_pause((int) std::min<long long>(pass_ms(st), end - monotonic_ms()));
    }
    return 1;
}

/* An energy test's end: recorded (one not made with its reason), added to
   the meter's acceptance, and shown (a failure turns the meter's leads
   red: its register is the whole meter's). */
static void end_energy_test(int slot, meter_thread_state_t *st, int which, const energy_point_t *p)
{
    results_add_energy_point(slot, &class_point.settings, p);
    if (p->reason)
        meter_acceptance_not_made(slot, p->reason);
    else
        meter_acceptance_energy(slot, which, p->verdict);
    if (p->verdict == POINT_VERDICT_FAIL)
        st->class_failed |= st->active_leads;
    show_acceptance_progress(slot, st);
    task_complete(slot, 1);
}

/* The energy test's setting is the meter's own current (a batch of
   different currents runs each in turn). */
static int at_own_current(double own)
{
    return accuracy_same_current(class_point.settings.current, own);
}

/* An energy test of the meter's that cannot be made (why in words): on
   record with empty figures and the reason, and the meter cannot be
   accepted on it. */
static void energy_not_made(int slot, meter_thread_state_t *st, int which, const char *kind, const char *why)
{
    char text[ACCEPTANCE_TEXT_SIZE];
    snprintf(text, sizeof(text), "%s not made - %s", acceptance_energy_test_name(which), why);
    meter_log("%2d: %s\n", slot, text);
    energy_point_t p = {kind, kind, NAN, 0, NAN, NAN, NAN, NAN, NAN, NAN, POINT_VERDICT_UNDECIDED, text};
    end_energy_test(slot, st, which, &p);
}

/* No-load test: at the class's no-load voltage and no current, over the
   class's period for the meter, its register may count at most one step. */
void task_no_load(int slot, meter_thread_state_t *st)
{
    if (task_refused(slot, st, 1))
        return;
    if (!meter_ratings_known(slot))
    {
        task_complete(slot, 1);
        return;
    }
    meter_acceptance_begin(slot);
    emeter_t *m = &emeter[slot];
    double period;
    char why[128];
    if (!energy_no_load_seconds(accuracy_class, register_step_wh, m->num_phases, shared_load(&m->nominal_voltage),
                                shared_load(&m->basis_current), shared_load(&m->maximum_current), &period))
    {
        energy_not_made(slot, st, ENERGY_TEST_NO_LOAD, "no-load", "no period for the meter's figures");
        return;
    }
    if (!at_own_voltage(slot, accuracy_class->no_load_voltage, why, sizeof(why)))
    {
        energy_not_made(slot, st, ENERGY_TEST_NO_LOAD, "no-load", why);
        return;
    }
    task_in_progress(slot, st);
    long long r0, r1;
    double t0, t1;
    if (!wait_passes(st, ENERGY_SETTLE_MS) || !read_register(slot, &r0, &t0) ||
        !wait_passes(st, (long long) (period * 1000.0)) || !read_register(slot, &r1, &t1))
    {
        register_unread(slot, st);
        return;
    }
    long long steps = r1 - r0;
    energy_point_t p = {"no-load", "no-load", t1 - t0, steps, steps * register_step_wh, NAN, NAN, NAN, NAN, 1.0,
                        steps <= 1 ? POINT_VERDICT_PASS : POINT_VERDICT_FAIL, nullptr};
    meter_log("%2d: No-load test: %lld register steps in %.1f s at %.1fV, no current (at most 1) - %s\n", slot, steps,
              t1 - t0, class_point.settings.voltage, point_verdict_name(p.verdict));
    end_energy_test(slot, st, ENERGY_TEST_NO_LOAD, &p);
}

/* Starting test: at the class's starting current for the meter, PF 1, its
   register must count a step within the class's starting time. The
   register is read a pass at a time and once more at the limit itself: a
   step counted only after the limit does not count. */
void task_starting(int slot, meter_thread_state_t *st)
{
    if (task_refused(slot, st, 1))
        return;
    emeter_t *m = &emeter[slot];
    int ib = shared_load(&m->basis_current);
    if (!meter_ratings_known(slot) || !at_own_current(accuracy_class_starting_current(accuracy_class, ib)))
    {
        task_complete(slot, 1);
        return;
    }
    meter_acceptance_begin(slot);
    double limit_s;
    char why[128];
    if (!energy_starting_seconds(accuracy_class, register_step_wh, m->num_phases, shared_load(&m->nominal_voltage), ib,
                                 &limit_s))
    {
        energy_not_made(slot, st, ENERGY_TEST_STARTING, "starting", "no starting time for the meter's figures");
        return;
    }
    if (!at_own_voltage(slot, 1.0, why, sizeof(why)))
    {
        energy_not_made(slot, st, ENERGY_TEST_STARTING, "starting", why);
        return;
    }
    task_in_progress(slot, st);
    long long r0, r;
    double t0, t;
    if (!wait_passes(st, ENERGY_SETTLE_MS) || !read_register(slot, &r0, &t0))
    {
        register_unread(slot, st);
        return;
    }
    do
    {
        double left_ms = (t0 + limit_s) * 1000.0 - (double) monotonic_ms();
        if (!wait_passes(st, (long long) std::max(0.0, std::min((double) pass_ms(st), left_ms))))
        {
            task_stop(slot, st);
            return;
        }
        if (!read_register(slot, &r, &t))
        {
            register_unread(slot, st);
            return;
        }
    } while (r == r0 && t - t0 < limit_s);
    long long steps = r - r0;
    int in_time = t - t0 <= limit_s + 1e-3;
    energy_point_t p = {"starting", "starting", t - t0, steps, steps * register_step_wh, NAN, NAN, NAN, NAN, 1.0,
                        steps >= 1 && in_time ? POINT_VERDICT_PASS : POINT_VERDICT_FAIL, nullptr};
    meter_log("%2d: Starting test at %.4fA: %lld register steps in %.1f s (at least 1 within %.1f s) - %s\n", slot,
              class_point.settings.current, steps, t - t0, limit_s, point_verdict_name(p.verdict));
    end_energy_test(slot, st, ENERGY_TEST_STARTING, &p);
}

/* Register test: at the meter's basic (or nominal) current, PF 1, the
   energy its register counts against the reference's over the same
   interval (the total of the meter's phases, each reading's power over its
   own interval). The interval is long enough that the register's step
   takes at most a tenth of the limit in U, within REGISTER_TEST_MIN_S and
   REGISTER_TEST_MAX_S. Its uncertainty: the reference's stated accuracy,
   the register's step over the energy (at both readings), and the scatter
   of the reference's power over the interval. */
void task_register(int slot, meter_thread_state_t *st)
{
    if (task_refused(slot, st, 1))
        return;
    emeter_t *m = &emeter[slot];
    int ib = shared_load(&m->basis_current), imax = shared_load(&m->maximum_current);
    if (!meter_ratings_known(slot) || !at_own_current(ib))
    {
        task_complete(slot, 1);
        return;
    }
    meter_acceptance_begin(slot);
    double limit;
    char why[128];
    if (!accuracy_class_limit(accuracy_class, ib, imax, ib, ACCURACY_PF_1, &limit))
    {
        snprintf(why, sizeof(why), "no class limit at %d A for a maximum current of %d A", ib, imax);
        energy_not_made(slot, st, ENERGY_TEST_REGISTER, "register", why);
        return;
    }
    if (!at_own_voltage(slot, 1.0, why, sizeof(why)))
    {
        energy_not_made(slot, st, ENERGY_TEST_REGISTER, "register", why);
        return;
    }
    double power = m->num_phases * class_point.settings.voltage * class_point.settings.current;
    double duration;
    /* Planned with the normal's k: the interval's many readings of the
       reference leave its coverage factor close to it. */
    if (energy_register_seconds(register_step_wh, power, limit, uncertainty_coverage_factor(INFINITY),
                                REGISTER_TEST_MIN_S,
                                REGISTER_TEST_MAX_S, &duration))
        meter_log("%2d: Register test counts for %.0f s, its longest: the register step takes more than a tenth "
                  "of the limit in U\n",
                  slot, duration);
    task_in_progress(slot, st);
    /* The reference first steady and matching, within the settle limit. */
    long long start = monotonic_ms();
    while (!ref_meter_ready())
    {
        if (task_stop_requested())
        {
            task_stop(slot, st);
            return;
        }
        if (task_reference_failed() || monotonic_ms() - start >= task_settle_limit_ms(st))
        {
            task_end_without_reference(slot, st, "register", shared_load(&current_calibration_step));
            return;
        }
        task_pause(pass_ms(st));
    }
    std::vector<energy_reading_t> readings;
    long long r0 = 0, r1 = 0;
    double t0 = 0.0, t1 = 0.0;
    int ok = read_register(slot, &r0, &t0);
    bool ended = false;
    while (ok && !ended)
    {
        task_pause(pass_ms(st));
        if (task_stop_requested())
        {
            task_stop(slot, st);
            return;
        }
        double now = monotonic_ms() / 1000.0;
        if (now - t0 >= duration && t1 == 0.0)
        {
            ok = read_register(slot, &r1, &t1);
            now = monotonic_ms() / 1000.0;
            ended = true;
        }
        double total = 0.0;
        int usable = 1;
        for (int p = 0; p < m->num_phases && p < 3; p++)
        {
            readings_t r = {};
            usable &= ref_meter_phase_matching(p) && snapshot_ref_meter(&r, p);
            total += r.active_power;
        }
        if (usable)
            readings.push_back({now, total});
    }
    double ref_wh = 0.0;
    if (!ok)
    {
        register_unread(slot, st);
        return;
    }
    if (readings.empty() || !energy_reference_wh(readings.data(), (int) readings.size(), readings[0].t - t0, t0, t1,
                                                 &ref_wh) || !(ref_wh > 0.0))
    {
        task_end_without_reference(slot, st, "register", shared_load(&current_calibration_step));
        return;
    }
    long long steps = r1 - r0;
    double meter_wh = steps * register_step_wh;
    double error = energy_register_error_pct(meter_wh, ref_wh);
    double mean = 0.0;
    for (const energy_reading_t &r : readings)
        mean += r.power;
    mean /= (double) readings.size();
    std::vector<double> scatter;
    for (const energy_reading_t &r : readings)
        scatter.push_back((r.power / mean - 1.0) * 100.0);
    uncertainty_t u;
    int verdict;
    /* The count is the difference of two readings, each cut to a whole
       step: the step's term counts twice over. */
    double step_pct = std::sqrt(2.0) * uncertainty_register_step_percent(register_step_wh, ref_wh);
    if (uncertainty_evaluate(scatter.data(), (int) scatter.size(), reference_standard_uncertainty(ACCURACY_PF_1), 0.0,
                             step_pct, &u))
        verdict = decide_point(accuracy_decision_rule, error, limit, u.expanded);
    else
    {
        u.expanded = u.coverage = NAN;
        verdict = POINT_VERDICT_UNDECIDED;
    }
    energy_point_t p = {"register", accuracy_class_base_name(accuracy_class), t1 - t0, steps, meter_wh,
                        ref_wh, error, u.expanded, u.coverage, limit, verdict, nullptr};
    meter_log("%2d: Register test at %s (%.3fA) PF 1: %lld steps, %.3f Wh against %.3f Wh of the reference in "
              "%.1f s: error %.4f%% U %.4f%% (k %.2f) limit %.2f%% - %s\n",
              slot, p.label, class_point.settings.current, steps, meter_wh, ref_wh, t1 - t0, error, u.expanded,
              u.coverage, limit, point_verdict_name(verdict));
    tell_large_uncertainty(slot, "Register test", u.expanded, limit);
    end_energy_test(slot, st, ENERGY_TEST_REGISTER, &p);
}
