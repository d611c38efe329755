/*
 * The calibration control thread. Once a second it takes one operator
 * request from cal_control: it starts or stops the generator, runs the
 * meter information update one stage per pass, or walks a calibration run
 * one test-pattern step per pass. A step sets the generator, hands every
 * meter thread a task and waits until every configured meter has completed
 * it and the reference meter reads steady values that match the generator.
 *
 * No wait is without a way out: during a run the operator's stop request
 * ends the generator and task waits, a generator whose thread has ended is
 * never waited for, and a meter slot whose thread has ended counts as
 * completed (failed).
 */
#include "control/calibration-control.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "generator/generator.h"
#include "gui/display-codes.h"
#include "meter/meter-control.h"
#include "refmeter/ref-meter-control.h"

/* Slots 0 to 30 take tasks; slot 31 carries bench-wide values only. */
#define TASK_SLOTS 31

#define PASS_US 1000000
#define TASK_POLL_US 200000
#define GENERATOR_POLL_US 100000
#define LIMP_SETTLE_US 5000000

/* After a stop the request is kept up for at most this many task polls
   (10 s), long enough for the meter threads to see it and give up their
   tasks and for the generator to take the switch-off. */
#define STOP_GRACE_POLLS 50

/* The request and state flags, the task hand-over fields and the steadiness
   summary are shared words with one writer each; they are read and written
   whole, so every reader sees the latest value. */
static int load(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static void store(int *p, int v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static void control_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void control_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_file, fmt, ap);
    va_end(ap);
    fflush(log_file);
}

static void set_stage(const char *text)
{
    snprintf(mass_calibrate_stage, sizeof(mass_calibrate_stage), "%s", text);
}

static void post_progress(void)
{
    post_display_code(DISPLAY_PROGRESS);
}

static int configured(int slot)
{
    return emeter[slot].device_name != nullptr;
}

/* --- Waits --------------------------------------------------------------- */

static int run_stop_requested(void)
{
    return load(&cal_control.calibration_in_progress) && load(&cal_control.stop_calibration);
}

/* A generator that will never apply a request: its thread has ended and
   what is asked is not already in force. */
static int generator_dead(void)
{
    return !generator_available() && !is_generator_set();
}

/* Polls every 100 ms until the generator reports the request set. The wait
   also ends when the generator thread has ended, during a run when the
   operator asks for a stop, and when the flag also_ends_on (if any) is set. */
static int wait_for_generator(const int *also_ends_on)
{
    for (;;)
    {
        if (is_generator_set())
            return 0;
        if (!generator_available())
            return CONTROL_NO_GENERATOR;
        if (run_stop_requested() || (also_ends_on != nullptr && load(also_ends_on)))
            return CONTROL_STOPPED;
        usleep(GENERATOR_POLL_US);
    }
}

/* Polls every 200 ms until no party is busy with the task; during a run
   the operator's stop request ends the wait. */
static int wait_for_tasks(void)
{
    int previous = -1;
    int n;
    do
    {
        usleep(TASK_POLL_US);
        n = check_task_completion(previous);
        previous = n;
        if (n > 0 && run_stop_requested())
            return CONTROL_STOPPED;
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
    return configured(slot) && !load(&emeter[slot].gone) && load(&emeter[slot].task) != CAL_STEP_IDLE &&
           load(&emeter[slot].task_completion) == 0;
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
        store(&emeter[slot].task_completion, 0);
        store(&emeter[slot].task, task);
    }
}

int check_task_completion(int previous)
{
    int n = 0;
    for (int slot = 0; slot < TASK_SLOTS; slot++)
    {
        if (!configured(slot) || load(&emeter[slot].task_completion) != 0)
            continue;
        if (load(&emeter[slot].gone))
        {
            /* Its thread has ended and will never finish the task. */
            store(&emeter[slot].task, CAL_STEP_IDLE);
            store(&emeter[slot].task_completion, 2);
            continue;
        }
        n++;
    }

    int steady = load(&ref_meter_readings.readings_steady);
    int match[3];
    for (int p = 0; p < 3; p++)
        match[p] = load(&ref_meter_readings.phase[p].readings_match_generator);
    if (!(steady == REF_READINGS_STEADY && match[0] && match[1] && match[2]))
        n++;

    control_log("%d in progress, %d, %d, %d, %d\n", n, steady, match[0], match[1], match[2]);
    if (n != previous)
    {
        mass_calibrate_sub_progress = (int) (100.0f - (float) n * 100.0f / 31.0f);
        post_progress();
    }
    return n;
}

/* --- Generator ------------------------------------------------------------- */

int update_generator_set(test_step_t *step)
{
    control_log("Setting generator to %.3fV, %.5fA, %.3f deg, %.2fHz\n", step->voltage, step->current,
                step->phase, step->frequency);
    for (int p = 0; p < 3; p++)
    {
        generator.requested_settings.phase[p].voltage = step->voltage;
        generator.requested_settings.phase[p].current = step->current;
        generator.requested_settings.phase[p].phase_shift = step->phase;
    }
    generator.requested_settings.frequency = step->frequency;
    update_generator();
    return wait_for_generator(nullptr);
}

/* Asks for zero voltage, current and phase shift on the three phases, with
   the phases' active flags of the control record; the operator's stop also
   puts the frequency back to 50 Hz. */
static void request_outputs_off(int reset_frequency)
{
    for (int p = 0; p < 3; p++)
    {
        generator_phase_settings_t *ph = &generator.requested_settings.phase[p];
        ph->voltage = 0.0;
        ph->current = 0.0;
        ph->phase_shift = 0.0;
        ph->phase_active = cal_control.requested_settings.phase[p].phase_active;
    }
    if (reset_frequency)
        generator.requested_settings.frequency = 50.0;
    update_generator();
}

static void start_generator(void)
{
    store(&cal_control.start_generator, 0);
    if (generator_dead())
    {
        control_log("Generator not available\n");
        post_display_code(DISPLAY_RUN_ENDED);
        return;
    }
    generator.requested_settings = cal_control.requested_settings;
    update_generator();
    /* A stop pressed meanwhile ends the wait; it is served on the next pass. */
    if (wait_for_generator(&cal_control.stop_generator) == CONTROL_NO_GENERATOR)
    {
        control_log("Generator not available\n");
        post_display_code(DISPLAY_RUN_ENDED);
        return;
    }
    store(&cal_control.generator_running, 1);
    control_log("Generator started\n");
}

static void stop_generator(void)
{
    store(&cal_control.stop_generator, 0);
    if (generator_dead())
    {
        store(&cal_control.generator_running, 0);
        control_log("Generator not available\n");
        post_display_code(DISPLAY_RUN_ENDED);
        return;
    }
    request_outputs_off(1);
    if (wait_for_generator(&cal_control.start_generator) == CONTROL_NO_GENERATOR)
    {
        store(&cal_control.generator_running, 0);
        control_log("Generator not available\n");
        post_display_code(DISPLAY_RUN_ENDED);
        return;
    }
    store(&cal_control.generator_running, 0);
    control_log("Generator stopped\n");
}

/* --- Calibration run ------------------------------------------------------- */

static int quick_test(test_step_t *t, int current_step)
{
    char text[DISPLAY_TEXT_SIZE];
    if (current_step)
        snprintf(text, sizeof(text), "Testing at %.2f degrees, %.2fA", t->phase, t->current);
    else
        snprintf(text, sizeof(text), "Quick testing at %.2f degrees, %.2fA", t->phase, t->current);
    set_stage(text);
    post_progress();
    int r = update_generator_set(t);
    if (r != 0)
        return r;
    return hand_out(t->phase == 0.0 ? CAL_STEP_TEST_AT_UNITY : CAL_STEP_TEST_AT_60DEG);
}

/* Carries out one step; 0 when it ran to the end, else the CONTROL_ result
   of the wait that ended it. */
static int run_step(test_step_t *t)
{
    int r;
    switch (t->type)
    {
    case TEST_TYPE_IDLE:
        set_stage("Starting the generator.");
        mass_calibrate_sub_progress = 0;
        post_progress();
        r = update_generator_set(t);
        if (r != 0)
            return r;
        for (int i = 1; i <= t->duration; i++)
        {
            usleep(PASS_US);
            mass_calibrate_sub_progress = 100 * i / t->duration;
            post_progress();
        }
        return 0;

    case TEST_TYPE_SET_RTC:
        set_stage("Setting the RTC");
        mass_calibrate_sub_progress = 0;
        post_progress();
        return hand_out(CAL_STEP_SET_RTC);

    case TEST_TYPE_SANITY:
        set_stage("Calibration data sanity checks");
        mass_calibrate_sub_progress = 5;
        post_progress();
        r = update_generator_set(t);
        if (r == 0)
            r = hand_out(CAL_STEP_PREPARE_CAL_PARAMETERS);
        if (r != 0)
            return r;
        set_stage("Info memory should now be OK");
        return 0;

    case TEST_TYPE_CHECK_ACTIVE_LEADS:
        set_task(CAL_STEP_CHECK_ACTIVE_LEADS);
        set_stage("Checking the active leads");
        post_progress();
        return wait_for_tasks();

    case TEST_TYPE_QUICK:
        return quick_test(t, 0);

    case TEST_TYPE_CURRENT_STEP:
        return quick_test(t, 1);

    case TEST_TYPE_LIMP:
        set_stage("Testing limp mode");
        post_progress();
        /* The current alone first, then the meters get time to drop into
           limp mode before the full settings are applied. */
        generator.requested_settings.phase[0].current = t->current;
        update_generator();
        r = wait_for_generator(nullptr);
        if (r != 0)
            return r;
        usleep(LIMP_SETTLE_US);
        r = update_generator_set(t);
        if (r != 0)
            return r;
        return hand_out(CAL_STEP_TEST_LIMP_MODE);

    case TEST_TYPE_UPDATE_SCALINGS:
        set_stage("Updating meters' calibration");
        post_progress();
        r = update_generator_set(t);
        if (r != 0)
            return r;
        return hand_out(CAL_STEP_UPDATE_CAL_PARAMETERS);

    case TEST_TYPE_UPDATE_PHASE_CORRECTION:
        set_stage("Updating meters' phase correction tables");
        post_progress();
        r = update_generator_set(t);
        if (r == 0)
            r = hand_out(CAL_STEP_UPDATE_PHASE_CORRECTION);
        if (r == 0)
            r = hand_out(CAL_STEP_CHECK_OK);
        if (r != 0)
            return r;
        set_stage("Done");
        return 0;

    default: /* the calibrate-RTC step and unknown types pass without action */
        return 0;
    }
}

int calibrate(void)
{
    int step = load(&current_calibration_step);
    if (num_test_steps <= 0 || step < 0 || step >= MAX_TEST_STEPS)
        return CONTROL_FINISHED;

    mass_calibrate_progress = step * 100 / num_test_steps;
    int r = run_step(&test_step[step]);
    if (r != 0)
        return r;
    post_progress();
    step++;
    store(&current_calibration_step, step);

    if (test_step[step].type != TEST_TYPE_NULL)
        return CONTROL_MORE;
    mass_calibrate_progress = step * 100 / num_test_steps;
    mass_calibrate_sub_progress = 0;
    set_stage("Calibration complete");
    post_progress();
    return CONTROL_FINISHED;
}

static void end_run_completed(void)
{
    request_outputs_off(0);
    wait_for_generator(nullptr);
    store(&cal_control.calibration_in_progress, 0);
    /* A stop that came too late for this run must not end the next one. */
    store(&cal_control.stop_calibration, 0);
    post_display_code(DISPLAY_RUN_ENDED);
    control_log("Calibration complete\n");
}

static void end_run_stopped(void)
{
    request_outputs_off(0);
    /* The meter threads give up their tasks when they see the stop request:
       keep it up until they have, or for a grace period at most. */
    for (int i = 0; i < STOP_GRACE_POLLS; i++)
    {
        if (!any_meter_busy() && (is_generator_set() || !generator_available()))
            break;
        usleep(TASK_POLL_US);
    }
    store(&cal_control.calibration_in_progress, 0);
    store(&cal_control.stop_calibration, 0);
    control_log("Calibration stopped\n");
    post_display_code(DISPLAY_RUN_ENDED);
}

static void end_run_without_generator(void)
{
    store(&cal_control.calibration_in_progress, 0);
    store(&cal_control.stop_calibration, 0);
    control_log("Generator not available\n");
    post_display_code(DISPLAY_RUN_ENDED);
}

static void begin_calibration(void)
{
    if (num_test_steps <= 0)
    {
        store(&cal_control.begin_calibration, 0);
        control_log("No test pattern configured\n");
        post_display_code(DISPLAY_RUN_ENDED);
        return;
    }
    if (generator_dead())
    {
        store(&cal_control.begin_calibration, 0);
        control_log("Generator not available\n");
        post_display_code(DISPLAY_RUN_ENDED);
        return;
    }
    /* No stop can be meant for a run that has not begun. */
    store(&cal_control.stop_calibration, 0);
    store(&current_calibration_step, 0);
    store(&cal_control.calibration_in_progress, 1);
    store(&cal_control.begin_calibration, 0);
    control_log("Calibration started\n");
}

/* --- Meter information update ---------------------------------------------- */

int update_meter_info(void)
{
    static int stage = 0;
    static const int generator_settling[8] = {0, 12, 25, 37, 50, 62, 75, 87};

    switch (stage)
    {
    case 0:
    {
        set_stage("Starting the generator.");
        mass_calibrate_progress = 5;
        mass_calibrate_sub_progress = 0;
        post_progress();
        int r = update_generator_set(&idle_test);
        if (r != 0)
            return r;
        for (int sub : generator_settling)
        {
            usleep(PASS_US);
            mass_calibrate_sub_progress = sub;
            post_progress();
        }
        stage = 1;
        return CONTROL_MORE;
    }
    case 1:
        set_stage("Updating info");
        mass_calibrate_progress = 10;
        mass_calibrate_sub_progress = 5;
        post_progress();
        hand_out(CAL_STEP_UPDATE_METER_INFO);
        post_progress();
        stage = 2;
        return CONTROL_MORE;
    default:
        set_stage("Done");
        mass_calibrate_progress = 100;
        post_progress();
        stage = 0;
        return CONTROL_FINISHED;
    }
}

/* --- Thread ---------------------------------------------------------------- */

/* One pass: at most one request is served. While a run is in progress only
   a stop is looked at, while the information update runs nothing is; other
   requests keep their flags until the thread is idle again. */
static void control_pass(void)
{
    if (load(&cal_control.calibration_in_progress))
    {
        if (load(&cal_control.stop_calibration))
        {
            end_run_stopped();
            return;
        }
        switch (calibrate())
        {
        case CONTROL_FINISHED:
            end_run_completed();
            break;
        case CONTROL_STOPPED:
            end_run_stopped();
            break;
        case CONTROL_NO_GENERATOR:
            end_run_without_generator();
            break;
        default:
            break;
        }
    }
    else if (load(&cal_control.meter_info_update_in_progress))
    {
        switch (update_meter_info())
        {
        case CONTROL_FINISHED:
            store(&cal_control.meter_info_update_in_progress, 0);
            post_display_code(DISPLAY_RUN_ENDED);
            control_log("Meter info update complete\n");
            break;
        case CONTROL_NO_GENERATOR:
            store(&cal_control.meter_info_update_in_progress, 0);
            control_log("Generator not available\n");
            post_display_code(DISPLAY_RUN_ENDED);
            break;
        default:
            break;
        }
    }
    else if (load(&cal_control.begin_calibration))
    {
        begin_calibration();
    }
    else if (load(&cal_control.start_generator))
    {
        start_generator();
    }
    else if (load(&cal_control.stop_generator))
    {
        stop_generator();
    }
    else if (load(&cal_control.update_meter_info))
    {
        store(&cal_control.meter_info_update_in_progress, 1);
        store(&cal_control.update_meter_info, 0);
    }
}

void *calibration_control_thread(void *arg)
{
    (void) arg;
    generator_settings_t *s = &cal_control.requested_settings;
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

    for (;;)
    {
        control_pass();
        usleep(PASS_US);
    }
    return nullptr;
}
