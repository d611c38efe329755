/*
 * The calibration control thread. Once a second it takes one operator
 * request from cal_control: it starts or stops the generator, runs the
 * meter information update one stage per pass, or walks a calibration run
 * one test-pattern step per pass. A step sets the generator, hands every
 * meter thread a task and waits until every configured meter has completed
 * it and the reference meter reads steady values that match the generator.
 *
 * No wait is without a way out: during a run or an information update the
 * operator's stop request ends the generator and task waits; a generator
 * whose thread has ended is never waited for, one whose driver reports the
 * settings not taken is not waited for any longer, and no generator change
 * is waited for beyond a fixed limit; a meter slot whose thread has ended
 * counts as completed (failed), and meters bound their own measurements;
 * a reference that stays unsteady after the meters are done is waited for
 * a bounded time. Every such end is logged and shown to the operator.
 */
#include "control/calibration-control.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include <unistd.h>

#include "control/acceptance-plan.h"
#include "control/config.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/acceptance.h"
#include "meter/meter-control.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-db.h"
#include "results/results-recorder.h"
#include "serial/serial.h"


#define PASS_US 1000000
#define TASK_POLL_US 200000
#define GENERATOR_POLL_US 100000
#define LIMP_SETTLE_US 5000000

/* After a stop the request is kept up for at most this many task polls
   (10 s), long enough for the meter threads to see it and give up their
   tasks and for the generator to take the switch-off. */
#define STOP_GRACE_POLLS 50

int control_generator_wait_limit_ms = GENERATOR_WAIT_LIMIT_S * 1000;
int control_reference_wait_limit_ms = REFERENCE_WAIT_LIMIT_S * 1000;



static void post_progress(void)
{
    post_display_code(DISPLAY_PROGRESS);
}

static int configured(int slot)
{
    return shared_load(&emeter[slot].device_name) != nullptr;
}

/* --- Waits --------------------------------------------------------------- */

/* The operator's stop, during a run or an information update. */
static int run_stop_requested(void)
{
    return (shared_load(&cal_control.calibration_in_progress) || shared_load(&cal_control.meter_info_update_in_progress)) &&
           shared_load(&cal_control.stop_calibration);
}

/* A generator that will never apply a request: its thread has ended and
   what is asked is not already in force. */
static int generator_dead(void)
{
    return !generator_available() && !is_generator_set();
}

/* Polls every 100 ms until the generator reports the request set. The wait
   also ends when the generator thread has ended, when its driver reports
   that the source did not take the settings, when they are not in force
   within the limit, during a run or an update when the operator asks for a
   stop, and when the flag also_ends_on (if any) is set. */
static int wait_for_generator(const int *also_ends_on)
{
    long long deadline = monotonic_ms() + control_generator_wait_limit_ms;
    for (;;)
    {
        if (is_generator_set())
            return 0;
        if (!generator_available())
            return CONTROL_NO_GENERATOR;
        if (generator_update_failed())
        {
            run_log("Generator did not take the settings\n");
            return CONTROL_GENERATOR_FAILED;
        }
        if (monotonic_ms() >= deadline)
        {
            run_log("Generator settings not in force after %d s\n", control_generator_wait_limit_ms / 1000);
            return CONTROL_GENERATOR_FAILED;
        }
        if (run_stop_requested() || (also_ends_on != nullptr && shared_load(also_ends_on)))
            return CONTROL_STOPPED;
        usleep(GENERATOR_POLL_US);
    }
}

/* The number of configured meter slots still busy with the task. */
static int meters_busy(void);
/* 1 while a configured meter still works on a task it was given. */
static int any_meter_busy(void);

/* What the reference meter failed the step with, for the run's end line. */
static char reference_fault_text[DISPLAY_TEXT_SIZE];

/* The reference meter has failed the step: a meter could not take its
   snapshot beside it, or it was not steady and matching in time at the
   step's end. The step ends as a bench fault. What is wrong is kept for the
   end line; a meter still busy is told to give up without failing, and gets
   the stop grace period to do so. A reference that reads steady and
   answers, yet whose readings a meter could not use, read values that do
   not match the generator's settings. A source that does not answer is the
   fault whatever the reference reads. */
static int reference_failed_step(void)
{
    /* A source that does not answer is named before the reference it may
       be read through. */
    const char *fault = generator_fault();
    if (fault == nullptr)
        fault = reference_fault();
    snprintf(reference_fault_text, sizeof(reference_fault_text), "%s",
             fault ? fault : "the reference meter's readings do not match the generator's settings");
    run_log("Step ended - %s\n", reference_fault_text);
    shared_store(&cal_control.reference_fault, 1);
    meter_threads_wake();
    for (int i = 0; i < STOP_GRACE_POLLS && any_meter_busy(); i++)
        usleep(TASK_POLL_US);
    return CONTROL_NO_REFERENCE;
}

/* Polls every 200 ms until no party is busy with the task; the operator's
   stop request ends the wait. The step fails on the reference meter when a
   meter found its readings unusable for a whole measurement, or when, every
   meter done, the reference is still not steady and matching after the
   reference wait limit. (Its steady flag comes and goes with its scatter:
   a measurement judges the readings it used, pass by pass.) */
static int wait_for_tasks(void)
{
    int previous = -1;
    int n;
    long long reference_deadline = -1;
    do
    {
        usleep(TASK_POLL_US);
        n = check_task_completion(previous);
        previous = n;
        if (n > 0 && run_stop_requested())
            return CONTROL_STOPPED;
        if (n > 0 && meters_busy() == 0)
        {
            if (shared_load(&cal_control.reference_fault))
                return reference_failed_step();
            if (reference_deadline < 0)
                reference_deadline = monotonic_ms() + control_reference_wait_limit_ms;
            else if (monotonic_ms() >= reference_deadline)
                return reference_failed_step();
        }
    } while (n > 0);
    return 0;
}

static int hand_out(int task)
{
    set_task(task);
    return wait_for_tasks();
}

/* A meter still working on a task it was given. */
static int meter_busy(int slot)
{
    return configured(slot) && !shared_load(&emeter[slot].gone) && shared_load(&emeter[slot].task) != CAL_STEP_IDLE &&
           shared_load(&emeter[slot].task_completion) == 0;
}

static int any_meter_busy(void)
{
    for (int slot = 0; slot < TASK_SLOTS; slot++)
        if (meter_busy(slot))
            return 1;
    return 0;
}

/* --- Meter tasks ----------------------------------------------------------- */

void set_task(int task)
{
    for (int slot = 0; slot < TASK_SLOTS; slot++)
    {
        /* Pending first: a meter that takes the task and finishes it at once
           must find its completion still in place. */
        shared_store(&emeter[slot].task_completion, 0);
        shared_store(&emeter[slot].task, task);
    }
    meter_threads_wake();
}

/* Configured slots that have not completed the task; a slot whose thread
   has ended is completed here, as failed. */
static int meters_busy(void)
{
    int n = 0;
    for (int slot = 0; slot < TASK_SLOTS; slot++)
    {
        if (!configured(slot) || shared_load(&emeter[slot].task_completion) != 0)
            continue;
        if (shared_load(&emeter[slot].gone))
        {
            /* Its thread has ended and will never finish the task. */
            shared_store(&emeter[slot].task, CAL_STEP_IDLE);
            shared_store(&emeter[slot].task_completion, 2);
            continue;
        }
        n++;
    }
    return n;
}

int check_task_completion(int previous)
{
    int n = meters_busy();

    /* The reference is ready only while it answers, reads steady values and
       matches the generator on every phase. */
    int steady = shared_load(&ref_meter_readings.readings_steady);
    int match[3];
    for (int p = 0; p < 3; p++)
        match[p] = shared_load(&ref_meter_readings.phase[p].readings_match_generator);
    if (!ref_meter_ready())
        n++;

    run_log("%d in progress, %d, %d, %d, %d\n", n, steady, match[0], match[1], match[2]);
    if (n != previous)
    {
        shared_store(&mass_calibrate_sub_progress, (int) (100.0f - (float) n * 100.0f / 31.0f));
        post_progress();
    }
    return n;
}

/* --- Generator ------------------------------------------------------------- */

int update_generator_set(test_step_t *step)
{
    run_log("Setting generator to %.3fV, %.5fA, %.3f deg, %.2fHz\n", step->voltage, step->current,
            step->phase, step->frequency);
    generator_settings_t r;
    generator_read_requested(&r);
    for (int p = 0; p < 3; p++)
    {
        r.phase[p].voltage = step->voltage;
        r.phase[p].current = step->current;
        r.phase[p].phase_shift = step->phase;
    }
    r.frequency = step->frequency;
    generator_request_settings(&r);
    ref_meter_settings_requested();
    return wait_for_generator(nullptr);
}

/* Asks for zero voltage, current and phase shift on the three phases, with
   the phases' active flags of the control record; the operator's stop also
   puts the frequency back to 50 Hz. */
static void request_outputs_off(int reset_frequency)
{
    generator_settings_t r;
    generator_read_requested(&r);
    generator_settings_t operator_settings;
    cal_control_read_requested(&operator_settings);
    for (int p = 0; p < 3; p++)
    {
        generator_phase_settings_t *ph = &r.phase[p];
        ph->voltage = 0.0;
        ph->current = 0.0;
        ph->phase_shift = 0.0;
        ph->phase_active = operator_settings.phase[p].phase_active;
    }
    if (reset_frequency)
        r.frequency = 50.0;
    generator_request_settings(&r);
}

/* A generator start or stop that could not be carried out: the operator is
   told, and the buttons show the generator as it is. */
static void generator_change_failed(int result, const char *what)
{
    char text[DISPLAY_TEXT_SIZE];
    if (result == CONTROL_NO_GENERATOR)
        run_log("Generator not available\n");
    else
    {
        snprintf(text, sizeof(text), "Generator not %s: the source did not take the settings", what);
        post_status_line(text);
    }
    post_display_code(DISPLAY_RUN_ENDED);
}

static void start_generator(void)
{
    shared_store(&cal_control.start_generator, 0);
    if (generator_dead())
    {
        generator_change_failed(CONTROL_NO_GENERATOR, "started");
        return;
    }
    generator_settings_t operator_settings;
    cal_control_read_requested(&operator_settings);
    generator_request_settings(&operator_settings);
    /* A stop pressed meanwhile ends the wait; it is served on the next pass. */
    int r = wait_for_generator(&cal_control.stop_generator);
    if (r == CONTROL_NO_GENERATOR || r == CONTROL_GENERATOR_FAILED)
    {
        generator_change_failed(r, "started");
        return;
    }
    shared_store(&cal_control.generator_running, 1);
    run_log("Generator started\n");
}

static void stop_generator(void)
{
    shared_store(&cal_control.stop_generator, 0);
    if (generator_dead())
    {
        shared_store(&cal_control.generator_running, 0);
        generator_change_failed(CONTROL_NO_GENERATOR, "stopped");
        return;
    }
    request_outputs_off(1);
    int r = wait_for_generator(&cal_control.start_generator);
    if (r == CONTROL_NO_GENERATOR)
        shared_store(&cal_control.generator_running, 0);
    if (r == CONTROL_NO_GENERATOR || r == CONTROL_GENERATOR_FAILED)
    {
        /* A source that did not take the stop may still be putting out. */
        generator_change_failed(r, "stopped");
        return;
    }
    shared_store(&cal_control.generator_running, 0);
    run_log("Generator stopped\n");
}

/* --- Calibration run ------------------------------------------------------- */

static int quick_test(test_step_t *t, int current_step)
{
    char text[DISPLAY_TEXT_SIZE];
    if (t->type == TEST_TYPE_VERIFY)
        snprintf(text, sizeof(text), "Verifying at %.2f degrees, %.2fA", t->phase, t->current);
    else if (current_step)
        snprintf(text, sizeof(text), "Testing at %.2f degrees, %.2fA", t->phase, t->current);
    else
        snprintf(text, sizeof(text), "Quick testing at %.2f degrees, %.2fA", t->phase, t->current);
    set_progress_stage(text);
    post_progress();
    int r = update_generator_set(t);
    if (r != 0)
        return r;
    if (t->type == TEST_TYPE_VERIFY)
        return hand_out(CAL_STEP_VERIFY);
    return hand_out(t->phase == 0.0 ? CAL_STEP_TEST_AT_UNITY : CAL_STEP_TEST_AT_60DEG);
}

/* Runs an acceptance step: the generator is set to each of its settings in
   turn and every meter measures at those of its own, changing nothing in
   it. */
static int acceptance_test(const test_step_t *t)
{
    const acceptance_step_t *step = acceptance_step_of(t->type);
    const char *title = step->title;
    class_batch_t batch = {};
    std::vector<acceptance_setting_t> plan = acceptance_settings(t, &batch);
    if (plan.empty())
    {
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), "%s not run - no meter has reported its ratings", title);
        post_status_line(text);
        return 0;
    }
    if (t->type == TEST_TYPE_CLASS_TEST)
    {
        run_log("Class test: class %s, %s decision rule, reference accuracy %g%% at PF 1, %g%% at 0.5L, %g%% at "
                "0.8C (%s), %zu points at %.1f V\n",
                accuracy_class->name, decision_rule_name(accuracy_decision_rule), reference_accuracy,
                reference_accuracy_at(ACCURACY_PF_0_5_INDUCTIVE), reference_accuracy_at(ACCURACY_PF_0_8_CAPACITIVE),
                reference_form_name(reference_accuracy_form), plan.size(), plan[0].settings.voltage);
        if (batch.mixed)
            run_log("Class test: the meters report different currents; each is measured at the points of its "
                    "own, none above %g A, the lowest maximum current of the batch\n",
                    batch.lowest_imax);
    }
    int r = 0;
    for (size_t i = 0; i < plan.size() && r == 0; i++)
    {
        const acceptance_setting_t &p = plan[i];
        class_point.settings = p.settings;
        class_point.pf = p.pf;
        class_point.num_points = (int) plan.size();
        shared_store(&current_class_point, (int) i);
        char text[DISPLAY_TEXT_SIZE];
        if (t->type == TEST_TYPE_CLASS_TEST)
            snprintf(text, sizeof(text), "Class test point %zu of %zu: %s PF %s, %.3fA", i + 1, plan.size(), p.label,
                     accuracy_pf_name(p.pf), p.settings.current);
        else
            snprintf(text, sizeof(text), "%s at %.1fV, %.3fA", title, p.settings.voltage, p.settings.current);
        set_progress_stage(text);
        post_progress();
        r = update_generator_set(&class_point.settings);
        if (r == 0)
            r = hand_out(step->task);
    }
    shared_store(&current_class_point, -1);
    return r;
}

/* Carries out one step; 0 when it ran to the end, else the CONTROL_ result
   of the wait that ended it. */
static int run_step(test_step_t *t)
{
    int r;
    switch (t->type)
    {
    case TEST_TYPE_IDLE:
        set_progress_stage("Starting the generator.");
        shared_store(&mass_calibrate_sub_progress, 0);
        post_progress();
        r = update_generator_set(t);
        if (r != 0)
            return r;
        for (int i = 1; i <= t->duration; i++)
        {
            usleep(PASS_US);
            shared_store(&mass_calibrate_sub_progress, 100 * i / t->duration);
            post_progress();
        }
        return 0;

    case TEST_TYPE_SET_RTC:
        set_progress_stage("Setting the RTC");
        shared_store(&mass_calibrate_sub_progress, 0);
        post_progress();
        return hand_out(CAL_STEP_SET_RTC);

    case TEST_TYPE_SANITY:
        set_progress_stage("Calibration data sanity checks");
        shared_store(&mass_calibrate_sub_progress, 5);
        post_progress();
        r = update_generator_set(t);
        if (r == 0)
            r = hand_out(CAL_STEP_PREPARE_CAL_PARAMETERS);
        if (r != 0)
            return r;
        set_progress_stage("Info memory should now be OK");
        return 0;

    case TEST_TYPE_CHECK_ACTIVE_LEADS:
        set_task(CAL_STEP_CHECK_ACTIVE_LEADS);
        set_progress_stage("Checking the active leads");
        post_progress();
        return wait_for_tasks();

    case TEST_TYPE_QUICK:
        return quick_test(t, 0);

    case TEST_TYPE_CURRENT_STEP:
    case TEST_TYPE_VERIFY:
        return quick_test(t, 1);

    case TEST_TYPE_CLASS_TEST:
    case TEST_TYPE_REGISTER:
    case TEST_TYPE_STARTING:
    case TEST_TYPE_NO_LOAD:
        return acceptance_test(t);

    case TEST_TYPE_LIMP:
    {
        set_progress_stage("Testing limp mode");
        post_progress();
        /* The current alone first, then the meters get time to drop into
           limp mode before the full settings are applied. */
        generator_settings_t limp;
        generator_read_requested(&limp);
        limp.phase[0].current = t->current;
        generator_request_settings(&limp);
        r = wait_for_generator(nullptr);
        if (r != 0)
            return r;
        usleep(LIMP_SETTLE_US);
        r = update_generator_set(t);
        if (r != 0)
            return r;
        return hand_out(CAL_STEP_TEST_LIMP_MODE);
    }

    case TEST_TYPE_UPDATE_SCALINGS:
        set_progress_stage("Updating meters' calibration");
        post_progress();
        r = update_generator_set(t);
        if (r != 0)
            return r;
        return hand_out(CAL_STEP_UPDATE_CAL_PARAMETERS);

    case TEST_TYPE_UPDATE_PHASE_CORRECTION:
        set_progress_stage("Updating meters' phase correction tables");
        post_progress();
        r = update_generator_set(t);
        if (r == 0)
            r = hand_out(CAL_STEP_UPDATE_PHASE_CORRECTION);
        if (r == 0)
            r = hand_out(CAL_STEP_CHECK_OK);
        if (r != 0)
            return r;
        set_progress_stage("Done");
        return 0;

    default: /* the calibrate-RTC step and unknown types pass without action */
        return 0;
    }
}

int calibrate(void)
{
    int step = shared_load(&current_calibration_step);
    if (num_test_steps <= 0 || step < 0 || step >= MAX_TEST_STEPS)
        return CONTROL_FINISHED;

    shared_store(&mass_calibrate_progress, step * 100 / num_test_steps);
    int r = run_step(&test_step[step]);
    if (r != 0)
        return r;
    post_progress();
    step++;
    shared_store(&current_calibration_step, step);

    if (test_step[step].type != TEST_TYPE_NULL)
        return CONTROL_MORE;
    shared_store(&mass_calibrate_progress, step * 100 / num_test_steps);
    shared_store(&mass_calibrate_sub_progress, 0);
    return CONTROL_FINISHED;
}

/* Each meter's acceptance decided as the run ends (acceptance_run_end as
   ACCEPTANCE_RUN_*, why the end line's reason for a failed run) and
   recorded, and the tally of the batch: accepted, rejected, undecided.
   Nothing when the pattern has no acceptance step. */
static void decide_acceptance(int run_end, const char *why, int verdicts[3])
{
    for (int slot = 0; slot < TASK_SLOTS; slot++)
        if (configured(slot))
        {
            char reason[ACCEPTANCE_REASON_SIZE];
            int v = meter_acceptance_finish(slot, run_end, why, reason);
            if (v >= 0 && v < 3)
            {
                results_meter_acceptance(slot, v, reason);
                verdicts[v]++;
            }
        }
}

/* The pattern has run to its end. The end line counts the meters the
   calibration calibrated or verified, and each acceptance verdict when the
   pattern judged the meters; the run is complete when it calibrated a
   meter or judged one, and has failed otherwise, whatever its steps did. */
static void end_run_completed(void)
{
    int meters = 0, calibrated = 0;
    int verdicts[3] = {};
    decide_acceptance(ACCEPTANCE_RUN_COMPLETED, nullptr, verdicts);
    for (int slot = 0; slot < TASK_SLOTS; slot++)
        if (configured(slot))
        {
            meters++;
            calibrated += meter_calibration_succeeded(slot);
        }
    int judged = verdicts[0] + verdicts[1] + verdicts[2];
    char line[DISPLAY_TEXT_SIZE];
    if (calibrated > 0 || judged > 0)
    {
        int n = snprintf(line, sizeof(line), "Calibration complete - %d of %d meters calibrated", calibrated, meters);
        if (judged > 0 && accuracy_class && n > 0 && (size_t) n < sizeof(line))
            snprintf(line + n, sizeof(line) - n, "; class %s: %d accepted, %d rejected, %d undecided",
                     accuracy_class->name, verdicts[METER_VERDICT_ACCEPTED], verdicts[METER_VERDICT_REJECTED],
                     verdicts[METER_VERDICT_UNDECIDED]);
    }
    else
        snprintf(line, sizeof(line), "Calibration failed - no meter calibrated");
    set_progress_stage(line);
    post_progress();
    request_outputs_off(0);
    wait_for_generator(nullptr);
    shared_store(&cal_control.calibration_in_progress, 0);
    /* A stop that came too late for this run must not end the next one. */
    shared_store(&cal_control.stop_calibration, 0);
    post_display_code(DISPLAY_RUN_ENDED);
    results_run_end(calibrated > 0 || judged > 0 ? "completed" : (std::string("failed: ") + line).c_str());
    run_log("%s\n", line);
}

/* Ends a run or an information update on the operator's stop. */
static void end_stopped(int *in_progress, const char *log_line)
{
    request_outputs_off(0);
    /* The meter threads give up their tasks when they see the stop request:
       keep it up until they have, or for a grace period at most. */
    for (int i = 0; i < STOP_GRACE_POLLS; i++)
    {
        if (!any_meter_busy() && (is_generator_set() || !generator_available() || generator_update_failed()))
            break;
        usleep(TASK_POLL_US);
    }
    if (in_progress == &cal_control.calibration_in_progress)
    {
        int verdicts[3] = {};
        decide_acceptance(ACCEPTANCE_RUN_STOPPED, nullptr, verdicts);
    }
    results_run_end("stopped"); /* an information update has no run on record */
    shared_store(in_progress, 0);
    shared_store(&cal_control.stop_calibration, 0);
    run_log("%s", log_line);
    post_display_code(DISPLAY_RUN_ENDED);
}

/* A run that failed (why: its end line) is over: the meters' acceptance
   decided, the run on record, and the next run free to begin. */
static void close_failed_run(const char *why)
{
    int verdicts[3] = {};
    decide_acceptance(ACCEPTANCE_RUN_FAILED, why, verdicts);
    results_run_end((std::string("failed: ") + why).c_str());
    shared_store(&cal_control.calibration_in_progress, 0);
    shared_store(&cal_control.stop_calibration, 0);
    shared_store(&cal_control.reference_fault, 0);
    post_display_code(DISPLAY_RUN_ENDED);
}

/* Ends a run that cannot go on: never reported as complete. The outputs
   are asked off without waiting, the bench may not answer. */
static void end_run_failed(int result)
{
    const char *why;
    char line[DISPLAY_TEXT_SIZE + 32];
    if (result == CONTROL_NO_GENERATOR)
    {
        why = "Generator not available";
        run_log("%s\n", why);
    }
    else
    {
        request_outputs_off(0);
        if (result == CONTROL_NO_REFERENCE)
        {
            snprintf(line, sizeof(line), "Calibration failed - %s", reference_fault_text);
            why = line;
        }
        else if (const char *fault = generator_fault())
        {
            snprintf(line, sizeof(line), "Calibration failed - %s", fault);
            why = line;
        }
        else
            why = "Calibration failed - the generator did not take the settings";
        post_status_line(why);
    }
    close_failed_run(why);
}

/* Who made the run and in what ambient, and a reference whose calibration
   was due before today: the run still starts (results measured with it are
   the operator's to weigh), but the warning is in the status window, the
   log and the certificates. */
static void log_run_identity(void)
{
    if (std::isfinite(run_ambient_temperature))
        run_log("Operator: %s, ambient temperature %.1f degC\n", run_operator[0] ? run_operator : "not entered",
                run_ambient_temperature);
    else
        run_log("Operator: %s, ambient temperature not entered\n", run_operator[0] ? run_operator : "not entered");
    const std::string &due = bench_identity.reference_calibration_due;
    if (!due.empty() && due < results_timestamp().substr(0, 10))
    {
        char line[DISPLAY_TEXT_SIZE];
        snprintf(line, sizeof(line), "The reference meter's calibration was due on %s - results are not traceable",
                 due.c_str());
        post_status_line(line);
    }
}

static void begin_calibration(void)
{
    const char *refusal = nullptr;
    if (num_test_steps <= 0)
        refusal = "No test pattern configured";
    else if (generator_dead())
        refusal = "Generator not available";
    else if (pattern_has_acceptance() && run_operator[0] == '\0')
        /* A certificate names who made the test. */
        refusal = "Enter the operator's name before starting the calibration";
    else if (reference_refusal() != nullptr)
        refusal = reference_refusal();
    else if (any_meter_busy())
        /* A meter still finishing a task of a stopped run would take the
           new run's first task for its own. */
        refusal = "Calibration not started - meters are still finishing the last run";
    if (refusal != nullptr)
    {
        shared_store(&cal_control.begin_calibration, 0);
        if (num_test_steps > 0 && !generator_dead())
            post_status_line(refusal);
        else
            run_log("%s\n", refusal);
        post_display_code(DISPLAY_RUN_ENDED);
        return;
    }
    /* No stop can be meant for a run that has not begun, nor a fault. */
    shared_store(&cal_control.stop_calibration, 0);
    shared_store(&cal_control.reference_fault, 0);
    shared_store(&current_calibration_step, 0);
    for (int slot = 0; slot < TASK_SLOTS; slot++)
    {
        meter_acceptance_reset(slot);
        acceptance_plan_meter(slot, configured(slot) && !shared_load(&emeter[slot].gone) && meter_ratings_known(slot));
    }
    results_run_begin();
    shared_store(&cal_control.calibration_in_progress, 1);
    shared_store(&cal_control.begin_calibration, 0);
    run_log("Calibration started\n");
    log_run_identity();
    /* A step the bench cannot make ends the run before any meter is
       touched. */
    char line[DISPLAY_TEXT_SIZE];
    if (const char *refused = acceptance_plan_refusal(line, sizeof(line)))
    {
        post_status_line(refused);
        close_failed_run(refused);
    }
}

/* --- Meter information update ---------------------------------------------- */

/* The stage of the meter information update that runs next; back to 0 when
   an update ends, however it ends. */
static int info_update_stage = 0;

int update_meter_info(void)
{
    static const int generator_settling[8] = {0, 12, 25, 37, 50, 62, 75, 87};

    switch (info_update_stage)
    {
    case 0:
    {
        set_progress_stage("Starting the generator.");
        shared_store(&mass_calibrate_progress, 5);
        shared_store(&mass_calibrate_sub_progress, 0);
        post_progress();
        int r = update_generator_set(&idle_test);
        if (r != 0)
            return r;
        for (int sub : generator_settling)
        {
            usleep(PASS_US);
            shared_store(&mass_calibrate_sub_progress, sub);
            post_progress();
        }
        info_update_stage = 1;
        return CONTROL_MORE;
    }
    case 1:
    {
        set_progress_stage("Updating info");
        shared_store(&mass_calibrate_progress, 10);
        shared_store(&mass_calibrate_sub_progress, 5);
        post_progress();
        int r = hand_out(CAL_STEP_UPDATE_METER_INFO);
        shared_store(&cal_control.reference_fault, 0);
        if (r == CONTROL_STOPPED)
            return r;
        /* The meters are done; a reference that never settled does not
           hold the update, but the operator should know. */
        if (r == CONTROL_NO_REFERENCE)
            post_status_line("Meter info update: the reference meter did not read steady, matching values");
        post_progress();
        info_update_stage = 2;
        return CONTROL_MORE;
    }
    default:
        set_progress_stage("Done");
        shared_store(&mass_calibrate_progress, 100);
        post_progress();
        info_update_stage = 0;
        return CONTROL_FINISHED;
    }
}

/* --- Thread ---------------------------------------------------------------- */

/* One pass: at most one request is served. While a run is in progress only
   a stop is looked at, while the information update runs nothing is; other
   requests keep their flags until the thread is idle again. */
static void control_pass(void)
{
    if (shared_load(&cal_control.calibration_in_progress))
    {
        if (shared_load(&cal_control.stop_calibration))
        {
            end_stopped(&cal_control.calibration_in_progress, "Calibration stopped\n");
            return;
        }
        int r = calibrate();
        if (r == CONTROL_FINISHED)
            end_run_completed();
        else if (r == CONTROL_STOPPED)
            end_stopped(&cal_control.calibration_in_progress, "Calibration stopped\n");
        else if (r != CONTROL_MORE)
            end_run_failed(r);
    }
    else if (shared_load(&cal_control.meter_info_update_in_progress))
    {
        int r = shared_load(&cal_control.stop_calibration) ? CONTROL_STOPPED : update_meter_info();
        if (r != CONTROL_MORE)
            info_update_stage = 0;
        if (r == CONTROL_FINISHED)
        {
            shared_store(&cal_control.meter_info_update_in_progress, 0);
            post_display_code(DISPLAY_RUN_ENDED);
            run_log("Meter info update complete\n");
        }
        else if (r == CONTROL_STOPPED)
            end_stopped(&cal_control.meter_info_update_in_progress, "Meter info update stopped\n");
        else if (r != CONTROL_MORE)
        {
            shared_store(&cal_control.meter_info_update_in_progress, 0);
            if (r == CONTROL_NO_GENERATOR)
                run_log("Generator not available\n");
            else
                post_status_line("Meter info update failed - the generator did not take the settings");
            post_display_code(DISPLAY_RUN_ENDED);
        }
    }
    else if (shared_load(&cal_control.begin_calibration))
    {
        begin_calibration();
    }
    else if (shared_load(&cal_control.start_generator))
    {
        start_generator();
    }
    else if (shared_load(&cal_control.stop_generator))
    {
        stop_generator();
    }
    else if (shared_load(&cal_control.update_meter_info))
    {
        if (any_meter_busy())
        {
            shared_store(&cal_control.update_meter_info, 0);
            post_status_line("Meter info update not started - meters are still finishing the last run");
            post_display_code(DISPLAY_RUN_ENDED);
            return;
        }
        /* A stop meant for an earlier activity must not end this one. */
        shared_store(&cal_control.stop_calibration, 0);
        shared_store(&cal_control.meter_info_update_in_progress, 1);
        shared_store(&cal_control.update_meter_info, 0);
    }
}

void *calibration_control_thread(void *arg)
{
    (void) arg;
    generator_settings_t defaults;
    cal_control_read_requested(&defaults);
    generator_settings_t *s = &defaults;
    for (int p = 0; p < 3; p++)
    {
        s->phase[p].voltage = idle_test.voltage;
        s->phase[p].current = idle_test.current;
        s->phase[p].phase_shift = idle_test.phase;
    }
    s->frequency = idle_test.frequency;
    s->phase_shift_va_vb = 120.0;
    s->phase_shift_va_vc = 240.0;
    s->waveform_type = 0;
    static const int harmonic_numbers[3] = {3, 5, 7};
    for (int h = 0; h < 3; h++)
    {
        s->harmonic[h].number = harmonic_numbers[h];
        s->harmonic[h].percentage_in_voltage = 0.0;
        s->harmonic[h].percentage_in_current = 0.0;
        s->harmonic[h].phase_shift = 0.0;
    }
    cal_control_set_requested(&defaults);

    for (;;)
    {
        control_pass();
        usleep(PASS_US);
    }
    return nullptr;
}
