/* The calibration control thread, run for real with the manual source and
   reference; fake meter threads play the meter side of each task. */
#include <gtest/gtest.h>

#include <cmath>

#include "control/config.h"
#include "meter/accuracy-class.h"
#include "meter/uncertainty.h"
#include "tests/control-thread/control-thread-fixture.h"

namespace
{

// Built once for the whole test program. It readies the records with the manual source, then
// starts the reference, generator and control threads detached, so every test below shares them
// and their state. It does not return until the manual reference reports steady readings, so no
// test begins while the reference still counts as busy.
class bench_environment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        prepare_bench_records(GENERATOR_TYPE_MANUAL);
        start_detached(reference_emeter_thread);
        start_detached(generator_thread);
        start_detached(calibration_control_thread);
        ASSERT_TRUE(wait_until([] { return shared_load(&ref_meter_readings.readings_steady) == REF_READINGS_STEADY; }));
    }
};

// Registering at static initialisation makes gtest run SetUp before the first test; gtest takes
// ownership of the object, and the pointer is kept only so the call has somewhere to go.
const ::testing::Environment *const bench = ::testing::AddGlobalTestEnvironment(new bench_environment);

/* The end of a run whose pattern calibrates nothing. */
const char *const NO_METER_CALIBRATED = "Calibration failed - no meter calibrated\n";

// Each test waits for the control thread to be idle and clears the recorded display codes. Because
// the threads and globals outlive a test, anything a test changes (reference type, operator,
// accuracy class, slot currents) has to be put back by that test.
class ControlThread : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A press made while a previous run or update is still being wound down would be taken by
        // the old one, so each test starts only once every request and in-progress flag is zero.
        ASSERT_TRUE(wait_until(control_idle));
        display_recorder::clear();
        /* Each test a fresh batch: no meter shows an earlier test's result. */
        for (emeter_t &m : emeter)
            for (int &status : m.cal_status)
                shared_store(&status, (int) CAL_STATUS_INACTIVE);
    }
    // Constructed with the fixture, before SetUp runs, so it marks the end of the log as it stood
    // when this test's fixture was made; text() and count() see only what was written after that.
    log_since log;
};

// One expected display post. The stage text matters only for DISPLAY_PROGRESS posts; for any other
// code only the three numbers are compared.
struct shown
{
    int code, progress, sub_progress;
    std::string stage;
    bool operator==(const display_record &r) const
    {
        // For example {90, 100, 0, ""} matches a record with code 90 and those numbers whatever
        // its stage holds, since 90 is not DISPLAY_PROGRESS.
        return code == r.code && progress == r.progress && sub_progress == r.sub_progress &&
               (code != DISPLAY_PROGRESS || stage == r.stage);
    }
};

// Compares the filtered progress and end-of-run records one by one with the expected list,
// printing the actual record on any mismatch.
void expect_shown(const std::vector<shown> &want)
{
    std::vector<display_record> got = progress_records();
    // ASSERT rather than EXPECT, so a length mismatch returns before got[i] could be read past its
    // end.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(want[i] == got[i]) << "at " << i << ": code " << got[i].code << " progress " << got[i].progress
                                       << " sub " << got[i].sub_progress << " '" << got[i].stage << "'";
}

// True only when, for all three phases, the requested voltage, current and phase shift and the
// current voltage and current are zero; the current phase shift is not looked at.
bool outputs_off(void)
{
    generator_settings_t requested, current;
    generator_read_requested(&requested);
    generator_read_current(&current);
    for (int p = 0; p < 3; p++)
    {
        const generator_phase_settings_t &r = requested.phase[p];
        const generator_phase_settings_t &c = current.phase[p];
        // Any non-zero value on any phase is enough to report the outputs as still on.
        if (r.voltage != 0.0 || r.current != 0.0 || r.phase_shift != 0.0 || c.voltage != 0.0 || c.current != 0.0)
            return false;
    }
    return true;
}

// A single idle step of 3 seconds.
TEST_F(ControlThread, IdleStepHoldsForItsDurationThenSwitchesTheOutputsOff)
{
    fake_meters meters;
    meters.add(0, FAKE_DONE);
    meters.start();
    set_pattern({step(TEST_TYPE_IDLE, 5.0, 0.0, 3)});
    press(&cal_control.begin_calibration);

    ASSERT_TRUE(log.wait_for(NO_METER_CALIBRATED));
    const char *s = "Starting the generator.";
    // The lower bar climbs by 100 / 3 per second with integer division: 0, 33, 66, then 100 at the
    // end. It is posted at 100 twice before the end line moves the upper bar to 100.
    expect_shown({{83, 0, 0, s},
                  {83, 0, 33, s},
                  {83, 0, 66, s},
                  {83, 0, 100, s},
                  {83, 0, 100, s},
                  {83, 100, 0, "Calibration failed - no meter calibrated"},
                  {90, 100, 0, ""}});
    EXPECT_TRUE(log.in_order({"Calibration started\n", "Setting generator to 230.000V, 5.00000A, 0.000 deg, 50.00Hz\n",
                              NO_METER_CALIBRATED}));
    EXPECT_EQ(requested().frequency, 50.0);
    /* The manual source shows what it was asked for. */
    EXPECT_TRUE(wait_until(outputs_off));
    // An idle step hands no task to the meters, so the fake meter records none.
    EXPECT_TRUE(meters.tasks(0).empty());
    EXPECT_EQ(shared_load(&cal_control.calibration_in_progress), 0);
}

// Twelve steps, one of each kind that gives out a task, run against fake meters in slots 0 and 3.
TEST_F(ControlThread, EveryStepTypeHandsOutItsTasks)
{
    fake_meters meters;
    meters.add(0, FAKE_DONE);
    meters.add(3, FAKE_DONE);
    meters.start();
    set_pattern({step(TEST_TYPE_SET_RTC), step(TEST_TYPE_CALIBRATE_RTC), step(TEST_TYPE_SANITY),
                 step(TEST_TYPE_CHECK_ACTIVE_LEADS), step(TEST_TYPE_QUICK, 5.0, 0.0),
                 step(TEST_TYPE_QUICK, 2.5, 60.0), step(TEST_TYPE_QUICK, 5.0, -0.5),
                 step(TEST_TYPE_CURRENT_STEP, 10.0, 0.0), step(TEST_TYPE_LIMP, 0.5),
                 step(TEST_TYPE_UPDATE_SCALINGS), step(TEST_TYPE_UPDATE_PHASE_CORRECTION),
                 step(TEST_TYPE_VERIFY, 5.0, 60.0)});
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Calibration complete - 2 of 2 meters calibrated\n", 1, 120.0));

    // Twelve tasks for twelve steps. The calibrate-RTC step appears as
    // CAL_STEP_PREPARE_CAL_PARAMETERS and the update-scalings step adds CAL_STEP_CHECK_OK after
    // CAL_STEP_UPDATE_CAL_PARAMETERS, while sanity gives no entry of its own. Both quick steps
    // with a 60 degree or -0.5 degree angle map to the tasks listed at their positions.
    const std::vector<int> tasks = {CAL_STEP_SET_RTC,       CAL_STEP_PREPARE_CAL_PARAMETERS,
                                    CAL_STEP_CHECK_ACTIVE_LEADS, CAL_STEP_TEST_AT_UNITY,
                                    CAL_STEP_TEST_AT_60DEG, CAL_STEP_TEST_AT_60DEG,
                                    CAL_STEP_TEST_AT_UNITY, CAL_STEP_TEST_LIMP_MODE,
                                    CAL_STEP_UPDATE_CAL_PARAMETERS, CAL_STEP_UPDATE_PHASE_CORRECTION,
                                    CAL_STEP_CHECK_OK,      CAL_STEP_VERIFY};
    EXPECT_EQ(meters.tasks(0), tasks);
    EXPECT_EQ(meters.tasks(3), tasks);
    /* Unconfigured slots get the code too; the reference slot never does. */
    EXPECT_EQ(shared_load(&emeter[5].task), CAL_STEP_VERIFY);
    EXPECT_EQ(emeter[ref_slot].task, CAL_STEP_IDLE);

    // The stage and upper-bar sequences keep a value only when it differs from the one before, so
    // the many posts within one step collapse to a single entry.
    std::vector<std::string> stages;
    std::vector<int> upper;
    int calibrate_rtc_posts = 0;
    for (const display_record &r : progress_records())
    {
        if (r.code != DISPLAY_PROGRESS)
            continue;
        if (stages.empty() || stages.back() != r.stage)
            stages.push_back(r.stage);
        if (upper.empty() || upper.back() != r.progress)
            upper.push_back(r.progress);
        // With 12 steps the upper bar for step index i is i * 100 / 12 in integers, so step 1, the
        // calibrate-RTC step, posts progress 8. Counting posts at 8 shows how many updates that
        // step made.
        calibrate_rtc_posts += r.progress == 1 * 100 / 12;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{
                          "Setting the RTC", "Calibration data sanity checks", "Info memory should now be OK",
                          "Checking the active leads", "Quick testing at 0.00 degrees, 5.00A",
                          "Quick testing at 60.00 degrees, 2.50A", "Quick testing at -0.50 degrees, 5.00A",
                          "Testing at 0.00 degrees, 10.00A", "Testing limp mode", "Updating meters' calibration",
                          "Updating meters' phase correction tables", "Done", "Verifying at 60.00 degrees, 5.00A",
                          "Calibration complete - 2 of 2 meters calibrated"}));
    // 0, 8, 16, 25, ... 91 are i * 100 / 12 for i from 0 to 11; the final 100 comes from the end
    // line.
    EXPECT_EQ(upper, (std::vector<int>{0, 8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91, 100}));
    /* The calibrate-RTC step passes at once with a single update. */
    EXPECT_EQ(calibrate_rtc_posts, 1);

    /* Setting the RTC and checking the leads leave the generator alone; the
       limp step sets the current alone before the whole step. */
    EXPECT_EQ(log.count("Setting generator to"), 9u);
    // The 10 A current-step setting comes before the 0.5 A limp setting, in that order.
    EXPECT_TRUE(log.in_order({"Setting generator to 230.000V, 10.00000A, 0.000 deg, 50.00Hz\n",
                              "Setting generator to 230.000V, 0.50000A, 0.000 deg, 50.00Hz\n"}));
}

/* The run's end line says what it achieved: how many of the batch it
   calibrated or verified, or that it calibrated none. A meter counts when a
   channel shows it calibrated and none shows a failure. */
TEST_F(ControlThread, EndLineCountsTheMetersCalibrated)
{
    // Channel 1 of slots 0 to 2 is reset to inactive before each case, then set to failed for the
    // listed slots. The end line must drop exactly those meters from the count, and must say that
    // none was calibrated when every slot failed.
    struct
    {
        std::vector<int> failed_before; /* slots with a failed channel when the run ends */
        const char *end;
    } cases[] = {
        {{}, "Calibration complete - 3 of 3 meters calibrated\n"},
        {{1}, "Calibration complete - 2 of 3 meters calibrated\n"},
        {{0, 1, 2}, "Calibration failed - no meter calibrated\n"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.end);
        fake_meters meters;
        for (int slot : {0, 1, 2})
        {
            meters.add(slot, FAKE_DONE);
            shared_store(&emeter[slot].cal_status[1], (int) CAL_STATUS_INACTIVE);
        }
        for (int slot : c.failed_before)
            shared_store(&emeter[slot].cal_status[1], (int) CAL_STATUS_FAILED);
        meters.start();
        set_pattern({step(TEST_TYPE_UPDATE_PHASE_CORRECTION)});
        // A fresh mark per case, so the single-end-line check counts only this case's run and not
        // the earlier ones in the fixture's log.
        log_since run;
        press(&cal_control.begin_calibration);
        ASSERT_TRUE(run.wait_for(c.end));
        EXPECT_EQ(run.count("Calibration complete") + run.count("Calibration failed"), 1u);
        // The next case presses begin_calibration, which an unfinished run would not honour, so
        // each case waits for the control thread to be idle first.
        EXPECT_TRUE(wait_until(control_idle));
    }
}

// Four meters that keep their task, plus a reference set to changing, make five busy parties. The
// expected bar values fit (31 - n) * 100 / 31 in integers: n = 5 gives 2600 / 31 = 83.
TEST_F(ControlThread, FourBusyMetersAndAnUnsteadyReferenceShow83)
{
    fake_meters meters;
    for (int slot = 0; slot < 4; slot++)
        meters.add(slot, FAKE_HOLD);
    meters.start();
    shared_store(&ref_meter_readings.readings_steady, REF_READINGS_CHANGING);
    set_pattern({step(TEST_TYPE_QUICK)});
    press(&cal_control.begin_calibration);

    // The log line gives the busy count, the reference's steady state, then three per-phase match
    // flags.
    ASSERT_TRUE(log.wait_for("5 in progress, 1, 1, 1, 1\n"));
    /* The count is logged, then the bar posted. */
    EXPECT_TRUE(wait_until([] {
        std::vector<display_record> shown = progress_records();
        // The count is logged before the bar is posted, so the test polls until the post appears
        // rather than checking once.
        return !shown.empty() && shown.back().sub_progress == 83;
    })) << "the lower bar never showed 83";
    EXPECT_EQ(progress_records().back().stage, "Quick testing at 0.00 degrees, 5.00A");

    shared_store(&ref_meter_readings.readings_steady, REF_READINGS_STEADY);
    // Making the reference steady takes it out of the count, leaving 4: (31 - 4) * 100 / 31 = 87.
    ASSERT_TRUE(log.wait_for("4 in progress, 3, 1, 1, 1\n"));
    meters.release();
    EXPECT_TRUE(log.wait_for(NO_METER_CALIBRATED));
    /* Only changes of the count move the lower bar (the stage is shown
       first, with whatever the bar held before). */
    std::vector<int> subs;
    for (const display_record &r : progress_records())
        if (r.code == DISPLAY_PROGRESS && r.progress == 0)
            subs.push_back(r.sub_progress);
    // The first lower-bar value is posted with the stage and carries over from before, so it is
    // dropped. What remains is 83 for five busy, 87 for four, and 100 twice once all are done.
    subs.erase(subs.begin());
    EXPECT_EQ(subs, (std::vector<int>{83, 87, 100, 100}));
}

// busy, done and gone give how many consecutive slots from 0 are configured in each state.
// previous is the count handed to check_task_completion; n, sub_progress and posted are its
// expected result, the lower bar afterwards and the number of DISPLAY_PROGRESS posts.
struct completion_case
{
    const char *name;
    int busy, done, gone; /* configured slots of each kind */
    int steady, match_c;
    int previous;
    int n, sub_progress, posted;
};

TEST_F(ControlThread, CheckTaskCompletionCountsBusyParties)
{
    // Worked cases: 2 busy plus a reference whose phase C does not match gives 3 and (31 - 3) *
    // 100 / 31 = 90. 31 busy plus a reference with no readings gives 32, and (31 - 32) * 100 / 31
    // truncates toward zero to -3. An unanswering reference alone gives 1 and 96.
    const completion_case cases[] = {
        {"four busy, reference changing", 4, 0, 0, REF_READINGS_CHANGING, 1, -1, 5, 83, 1},
        {"same count again is not shown", 4, 0, 0, REF_READINGS_CHANGING, 1, 5, 5, -1, 0},
        {"all done, reference steady and matching", 0, 3, 0, REF_READINGS_STEADY, 1, -1, 0, 100, 1},
        {"phase C not matching", 2, 1, 0, REF_READINGS_STEADY, 0, -1, 3, 90, 1},
        {"reference not answering", 0, 0, 0, REF_READINGS_NO_RESPONSE, 1, 0, 1, 96, 1},
        {"ended meter threads count as completed", 1, 0, 2, REF_READINGS_STEADY, 1, -1, 1, 96, 1},
        {"31 busy and the reference", 31, 0, 0, REF_READINGS_NONE, 1, -1, 32, -3, 1},
    };
    // Static, so the pointer stored in device_name stays valid after the loop, and later code only
    // has to tell configured slots from null ones.
    static char name[] = "fake";
    for (const completion_case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Unconfigure every slot first, so only the slots this case sets up take part.
        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
        {
            emeter[slot].device_name = nullptr;
            emeter[slot].gone = 0;
        }
        int slot = 0;
        for (int i = 0; i < c.busy + c.done + c.gone; i++, slot++)
        {
            emeter[slot].device_name = name;
            emeter[slot].task = CAL_STEP_TEST_AT_UNITY;
            // Busy slots get completion 0 and done slots 1; gone slots also start at 0, so the
            // expected 2 afterwards can only come from check_task_completion.
            emeter[slot].task_completion = i < c.busy ? 0 : i < c.busy + c.done ? 1 : 0;
            emeter[slot].gone = i >= c.busy + c.done;
        }
        ref_meter_readings.readings_steady = c.steady;
        ref_meter_readings.phase[2].readings_match_generator = c.match_c;
        // -1 is a value the function never posts for n from 0 to 31, so a case whose count equals
        // previous can show the bar was left alone.
        mass_calibrate_sub_progress = -1;
        display_recorder::clear();

        EXPECT_EQ(check_task_completion(c.previous), c.n);
        EXPECT_EQ(mass_calibrate_sub_progress, c.sub_progress);
        EXPECT_EQ(display_recorder::count(DISPLAY_PROGRESS), (size_t) c.posted);
        // Each slot whose thread has gone is expected to be marked with completion 2 and task
        // idle, so it no longer holds the step.
        for (int s = c.busy + c.done; s < c.busy + c.done + c.gone; s++)
        {
            EXPECT_EQ(emeter[s].task_completion, 2) << "slot " << s;
            EXPECT_EQ(emeter[s].task, CAL_STEP_IDLE) << "slot " << s;
        }
    }
    char line[64];
    // The phase-C case logs its count 3, the steady state, then match flags 1, 1, 0, with the last
    // flag standing for phase C.
    snprintf(line, sizeof line, "3 in progress, %d, 1, 1, 0\n", REF_READINGS_STEADY);
    EXPECT_TRUE(log.contains(line));

    // These slots, the task codes and the reference fields are shared with the running threads and
    // later tests, so they are put back to unconfigured, steady and matching.
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
    {
        emeter[slot].device_name = nullptr;
        emeter[slot].gone = 0;
        emeter[slot].task = 0;
    }
    ref_meter_readings.readings_steady = REF_READINGS_STEADY;
    ref_meter_readings.phase[2].readings_match_generator = 1;
}

// A fake meter in slot 1 that never completes must not keep slot 0 and the run from going through
// both steps.
TEST_F(ControlThread, DeadMeterSlotDoesNotHoldTheRun)
{
    fake_meters meters;
    meters.add(0, FAKE_DONE);
    meters.add(1, FAKE_DEAD);
    meters.start();
    set_pattern({step(TEST_TYPE_QUICK), step(TEST_TYPE_SET_RTC)});
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for(NO_METER_CALIBRATED));
    EXPECT_EQ(meters.tasks(0), (std::vector<int>{CAL_STEP_TEST_AT_UNITY, CAL_STEP_SET_RTC}));
    EXPECT_EQ(shared_load(&emeter[0].task_completion), 1);
    // The dead slot ends with completion 2, the same mark check_task_completion gives a slot whose
    // thread has gone.
    EXPECT_EQ(shared_load(&emeter[1].task_completion), 2);
}

// Slot 0 gives up its task on the stop, while slot 1 keeps it until released, so the stop must end
// the run without waiting for it.
TEST_F(ControlThread, StopDuringAStepEndsTheRun)
{
    fake_meters meters;
    meters.add(0, FAKE_HONOUR_STOP);
    meters.add(1, FAKE_HOLD); /* a meter that does not look at the stop */
    meters.start();
    set_pattern({step(TEST_TYPE_QUICK), step(TEST_TYPE_QUICK, 5.0, 60.0)});
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(wait_until([&] { return !meters.tasks(0).empty(); }));
    // Both meters hold the first task, so the stop arrives mid-step.
    ASSERT_TRUE(log.wait_for("2 in progress"));
    press(&cal_control.stop_calibration);

    ASSERT_TRUE(log.wait_for("Calibration stopped\n"));
    EXPECT_FALSE(log.contains("Calibration complete") || log.contains("Calibration failed"));
    EXPECT_EQ(progress_records().back().code, DISPLAY_RUN_ENDED);
    EXPECT_EQ(shared_load(&cal_control.calibration_in_progress), 0);
    EXPECT_EQ(shared_load(&cal_control.stop_calibration), 0);
    // The stop came during the first step, so the step index is still 0.
    EXPECT_EQ(current_calibration_step, 0);
    EXPECT_EQ(shared_load(&emeter[0].task_completion), 2);
    EXPECT_EQ(meters.tasks(0), (std::vector<int>{CAL_STEP_TEST_AT_UNITY}));
    EXPECT_TRUE(wait_until(outputs_off));

    /* The next run starts from step 0 and is not stopped by the old request. */
    meters.release();
    // Slot 1 still holds the stopped run's task; a begin press before it lets go would be refused,
    // as NoNewRunWhileAMeterStillFinishesTheLastOne shows.
    ASSERT_TRUE(wait_until([] { return shared_load(&emeter[1].task_completion) != 0; }));
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for(NO_METER_CALIBRATED));
    // Only the first run logged a stop, so the stale stop request did not carry into the second
    // run.
    EXPECT_EQ(log.count("Calibration stopped\n"), 1u);
}

// An idle step of 2 seconds reaches a lower bar of 100 / 2 = 50 after its first second, and the
// stop is pressed then.
TEST_F(ControlThread, StopDuringTheLastIdleStepIsClearedWithTheRun)
{
    set_pattern({step(TEST_TYPE_IDLE, 5.0, 0.0, 2)});
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(wait_until([] {
        std::vector<display_record> r = progress_records();
        return !r.empty() && r.back().sub_progress == 50;
    }));
    press(&cal_control.stop_calibration);
    ASSERT_TRUE(log.wait_for(NO_METER_CALIBRATED));
    // The stop during the last step is not reported as a stop, yet the request is cleared, so the
    // next run runs to its end line.
    EXPECT_FALSE(log.contains("Calibration stopped\n"));
    EXPECT_EQ(shared_load(&cal_control.stop_calibration), 0);

    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for(NO_METER_CALIBRATED, 2));
    EXPECT_FALSE(log.contains("Calibration stopped\n"));
}

// A start-generator press during a run must stay pending, with the generator not running, until
// the run ends, and only then be acted on.
TEST_F(ControlThread, StartGeneratorDuringARunWaitsForItsEnd)
{
    fake_meters meters;
    meters.add(0, FAKE_HOLD);
    meters.start();
    set_pattern({step(TEST_TYPE_QUICK, 1.0)});
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(wait_until([&] { return !meters.tasks(0).empty(); }));
    press(&cal_control.start_generator);
    size_t polls = log.count(" in progress, ");
    // Five further task-completion polls show the request sat through several rounds of the
    // control loop untouched.
    ASSERT_TRUE(wait_until([&] { return log.count(" in progress, ") >= polls + 5; }));
    EXPECT_EQ(shared_load(&cal_control.start_generator), 1);
    EXPECT_EQ(shared_load(&cal_control.generator_running), 0);

    meters.release();
    ASSERT_TRUE(log.wait_for("Generator started\n"));
    // The generator starts only after the run's end line.
    EXPECT_TRUE(log.in_order({NO_METER_CALIBRATED, "Generator started\n"}));
    EXPECT_EQ(shared_load(&cal_control.generator_running), 1);
    /* The whole of the control record's settings: idle values, 120 and 240
       degrees between the voltages, harmonics 3, 5 and 7. */
    generator_settings_t r;
    generator_read_requested(&r);
    for (int p = 0; p < 3; p++)
    {
        EXPECT_EQ(r.phase[p].voltage, 230.0);
        EXPECT_EQ(r.phase[p].current, 5.0);
        EXPECT_EQ(r.phase[p].phase_shift, 0.0);
        EXPECT_EQ(r.phase[p].phase_active, 0);
    }
    EXPECT_EQ(r.frequency, 50.0);
    EXPECT_EQ(r.phase_shift_va_vb, 120.0);
    EXPECT_EQ(r.phase_shift_va_vc, 240.0);
    EXPECT_EQ(r.harmonic[2].number, 7);
    EXPECT_EQ(r.meter_type, 0);

    // The flag is set only in the control record, and a 60 Hz request is sent straight to the
    // generator. After the stop the requested settings show 50 Hz and the flag, so stopping
    // restores the control record's settings over the stale request.
    cal_control.requested_settings.phase[1].phase_active = 1;
    generator_settings_t stale = requested();
    stale.frequency = 60.0;
    generator_request_settings(&stale);
    press(&cal_control.stop_generator);
    ASSERT_TRUE(log.wait_for("Generator stopped\n"));
    EXPECT_EQ(shared_load(&cal_control.generator_running), 0);
    EXPECT_EQ(requested().frequency, 50.0);
    EXPECT_EQ(requested().phase[1].phase_active, 1);
    EXPECT_TRUE(wait_until(outputs_off));
    // Put back so later tests read an inactive phase 1.
    cal_control.requested_settings.phase[1].phase_active = 0;
}

// Information update against slots 0 and 2.
TEST_F(ControlThread, InformationUpdateRunsItsThreeStages)
{
    fake_meters meters;
    meters.add(0, FAKE_DONE);
    meters.add(2, FAKE_DONE);
    meters.start();
    press(&cal_control.update_meter_info);
    ASSERT_TRUE(log.wait_for("Meter info update complete\n"));

    const char *s = "Starting the generator.";
    // While the generator starts, the upper bar sits at 5 and the lower bar steps by 100 / 8 in
    // integers: 12, 25, 37, 50, 62, 75, 87. The info stage moves the upper bar to 10, and the
    // lower bar reaches 100 before Done at 100.
    expect_shown({{83, 5, 0, s},
                  {83, 5, 0, s},
                  {83, 5, 12, s},
                  {83, 5, 25, s},
                  {83, 5, 37, s},
                  {83, 5, 50, s},
                  {83, 5, 62, s},
                  {83, 5, 75, s},
                  {83, 5, 87, s},
                  {83, 10, 5, "Updating info"},
                  {83, 10, 100, "Updating info"},
                  {83, 10, 100, "Updating info"},
                  {83, 100, 100, "Done"},
                  {90, 100, 100, ""}});
    EXPECT_EQ(meters.tasks(0), (std::vector<int>{CAL_STEP_UPDATE_METER_INFO}));
    EXPECT_EQ(meters.tasks(2), (std::vector<int>{CAL_STEP_UPDATE_METER_INFO}));
    EXPECT_TRUE(log.in_order({"Setting generator to 230.000V, 5.00000A, 0.000 deg, 50.00Hz\n", "0 in progress",
                              "Meter info update complete\n"}));
    /* The generator stays at the idle settings. */
    EXPECT_EQ(requested().phase[0].voltage, 230.0);
    // The update sets the idle settings but does not count as a started generator.
    EXPECT_EQ(shared_load(&cal_control.generator_running), 0);
}

/* The operator's stop ends an information update whose meters hold their
   task; the next update starts again from its first stage. */
TEST_F(ControlThread, InformationUpdateEndsOnTheOperatorsStop)
{
    {
        // The inner block destroys the first set of fake meters before a second set is made for
        // slot 1.
        fake_meters meters;
        meters.add(1, FAKE_HONOUR_STOP);
        meters.start();
        press(&cal_control.update_meter_info);
        ASSERT_TRUE(log.wait_for("1 in progress"));
        press(&cal_control.stop_calibration);
        ASSERT_TRUE(log.wait_for("Meter info update stopped\n"));
        // Waiting for idle before the second press, since a press while the stopped update winds
        // down would not start a new one.
        EXPECT_TRUE(wait_until(control_idle));
        EXPECT_EQ(shared_load(&cal_control.stop_calibration), 0);
        EXPECT_FALSE(log.contains("Meter info update complete\n"));
        EXPECT_EQ(progress_records().back().code, DISPLAY_RUN_ENDED);
    }
    fake_meters meters;
    meters.add(1, FAKE_DONE);
    meters.start();
    log_since again;
    press(&cal_control.update_meter_info);
    ASSERT_TRUE(again.wait_for("Meter info update complete\n"));
    // Starting again from the generator setting shows the second update began at its first stage.
    EXPECT_TRUE(again.in_order({"Setting generator to", "0 in progress", "Meter info update complete\n"}))
        << again.text();
}

/* A reference whose thread never fills the readings could never let a step
   end: the run is refused with a message instead of waiting for ever. */
TEST_F(ControlThread, RunIsRefusedWhenTheReferenceGivesNoReadings)
{
    set_pattern({step(TEST_TYPE_QUICK)});
    // A reference type whose readings are never filled in by the running manual thread; it is
    // restored at the end, since later tests rely on the manual reference.
    ref_meter_readings.type = REF_METER_TYPE_TF9100;
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Calibration not started - the reference meter gives no readings\n"));
    EXPECT_TRUE(wait_until([] { return display_recorder::count(DISPLAY_RUN_ENDED) == 1; }));
    EXPECT_EQ(display_recorder::count(DISPLAY_STATUS), 1u);
    EXPECT_STREQ(current_status_prompt, "Calibration not started - the reference meter gives no readings");
    EXPECT_FALSE(log.contains("Calibration started\n"));
    ref_meter_readings.type = REF_METER_TYPE_MANUAL;
}

/* A meter still holding a task of a stopped run would take the next run's
   first task for its own: the next run and an information update are
   refused with a message until it has let go. */
TEST_F(ControlThread, NoNewRunWhileAMeterStillFinishesTheLastOne)
{
    set_pattern({step(TEST_TYPE_QUICK)});
    fake_meters meters;
    // Slot 4 keeps its task after the stop, so it still looks busy with the stopped run.
    meters.add(4, FAKE_HOLD);
    meters.start();
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("1 in progress"));
    press(&cal_control.stop_calibration);
    ASSERT_TRUE(log.wait_for("Calibration stopped\n", 1, 60));

    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Calibration not started - meters are still finishing the last run\n"));
    press(&cal_control.update_meter_info);
    ASSERT_TRUE(log.wait_for("Meter info update not started - meters are still finishing the last run\n"));
    EXPECT_EQ(log.count("Calibration started\n"), 1u);
    EXPECT_TRUE(wait_until(control_idle));

    meters.release();
    // Only after slot 4 has let go is a new run accepted, giving a second "Calibration started".
    ASSERT_TRUE(wait_until([] { return shared_load(&emeter[4].task_completion) != 0; }));
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for(NO_METER_CALIBRATED));
    EXPECT_EQ(log.count("Calibration started\n"), 2u);
}

TEST_F(ControlThread, RunWithoutAPatternIsRefused)
{
    // An empty list stores the terminator at step 0 and sets num_test_steps to 0.
    set_pattern({});
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("No test pattern configured\n"));
    EXPECT_TRUE(wait_until([] { return display_recorder::count(DISPLAY_RUN_ENDED) == 1; }));
    EXPECT_EQ(shared_load(&cal_control.begin_calibration), 0);
    EXPECT_EQ(shared_load(&cal_control.calibration_in_progress), 0);
    EXPECT_FALSE(log.contains("Calibration started\n"));
}

} // namespace

/* Class 1 from the shipped tables, with a reference of 0.02 %, as the
   configuration would give it. */
static bool class_1_configured(void)
{
    // Static, so the tables outlive this call; accuracy_class keeps what accuracy_class_find
    // returns from them.
    static accuracy_tables_t tables;
    char error[200];
    if (!accuracy_tables_load(CALBENCH_CLASS_TABLES, &tables, error, sizeof error))
        return false;
    // accuracy_class is null when the class is not found, and the function then reports false.
    accuracy_class = accuracy_class_find(&tables, "1", ACCURACY_EDITION_2003, nullptr, 0);
    reference_accuracy = 0.02;
    return accuracy_class != nullptr;
}

/* The class test of a batch whose meters report different currents runs
   the points of both, by power factor and current, each once, none above
   the lowest maximum current of the batch (the current flows through every
   meter); every meter gets every point's task. The energy tests run at each
   meter's own basic and starting current in turn, and the no-load test at
   the class's no-load voltage (of the meters' own nominal voltage) with no
   current. The end line counts the meters' acceptance: these meters
   measure nothing, so neither is accepted. */
TEST_F(ControlThread, ClassTestRunsTheBatchsPointsUpToItsLowestMaximumCurrent)
{
    ASSERT_TRUE(class_1_configured());

    fake_meters meters;
    // Slot 0 is 10 A basic and 100 A maximum; slot 1 is 5 A and 60 A. So no point goes above 60 A.
    // The lowest current of 0.250 A is 0.05 of slot 1's 5 A, while 0.05 of slot 0's 10 A gives
    // 0.500 A, which slot 1 also needs, and it is run only once.
    const int currents[2][2] = {{10, 100}, {5, 60}}; /* Ib, Imax */
    for (int slot : {0, 1})
    {
        meters.add(slot, FAKE_DONE);
        shared_store(&emeter[slot].basis_current, currents[slot][0]);
        shared_store(&emeter[slot].maximum_current, currents[slot][1]);
        shared_store(&emeter[slot].nominal_voltage, 230);
    }
    meters.start();
    set_pattern({step(TEST_TYPE_CLASS_TEST), step(TEST_TYPE_REGISTER), step(TEST_TYPE_STARTING),
                 step(TEST_TYPE_NO_LOAD)});
    // A run that judges meters is refused without an operator's name, so one is set before the
    // press.
    snprintf(run_operator, sizeof(run_operator), "Bench operator");
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Calibration complete - 0 of 2 meters calibrated; class 1: 0 accepted, 0 rejected, "
                             "2 undecided\n",
                             1, 120.0));
    EXPECT_EQ(log.count(" 0: Class 1 acceptance: undecided - 0 of 12 accuracy points made; not made: 0.05 Ib PF 1, "),
              1u);
    EXPECT_EQ(log.count("the meters report different currents; each is measured at the points of its own, none "
                        "above 60 A, the lowest maximum current of the batch"),
              1u);

    std::vector<std::string> points, energy;
    for (const display_record &r : progress_records())
    {
        if (r.stage.find(" test at ") != std::string::npos && (energy.empty() || energy.back() != r.stage))
            energy.push_back(r.stage);
        const std::string prefix = "Class test point ";
        size_t at = r.stage.find(": ");
        if (r.stage.rfind(prefix, 0) != 0 || at == std::string::npos)
            continue;
        std::string point = r.stage.substr(r.stage.find(" PF ", at) + 4);
        if (points.empty() || points.back() != point)
            points.push_back(point);
    }
    const std::vector<std::string> want = {
        "1, 0.250A",    "1, 0.500A",    "1, 1.000A",    "1, 5.000A",    "1, 10.000A",    "1, 60.000A",
        "0.5L, 0.500A", "0.5L, 1.000A", "0.5L, 2.000A", "0.5L, 5.000A", "0.5L, 10.000A", "0.5L, 60.000A",
        "0.8C, 0.500A", "0.8C, 1.000A", "0.8C, 2.000A", "0.8C, 5.000A", "0.8C, 10.000A", "0.8C, 60.000A"};
    EXPECT_EQ(points, want);
    // The register tests run at 5 A and 10 A, the meters' basic currents. The starting tests run
    // at 0.020 A and 0.040 A, the same fraction of each. 264.5 V is 1.15 times the meters' 230 V.
    EXPECT_EQ(energy, (std::vector<std::string>{"Register test at 230.0V, 5.000A", "Register test at 230.0V, 10.000A",
                                                "Starting test at 230.0V, 0.020A", "Starting test at 230.0V, 0.040A",
                                                "No-load test at 264.5V, 0.000A"}));
    std::vector<int> tasks(want.size(), CAL_STEP_CLASS_POINT);
    for (int task : {CAL_STEP_REGISTER, CAL_STEP_REGISTER, CAL_STEP_STARTING, CAL_STEP_STARTING, CAL_STEP_NO_LOAD})
        tasks.push_back(task);
    for (int slot : {0, 1})
        EXPECT_EQ(meters.tasks(slot), tasks) << slot;
    // -1 once the run has ended, with no class point under way.
    EXPECT_EQ(shared_load(&current_class_point), -1);
    // These globals outlive the test, so the slots' nominal voltages, the class and the operator
    // are cleared for the tests that follow.
    for (int slot : {0, 1})
        shared_store(&emeter[slot].nominal_voltage, 0);
    accuracy_class = nullptr;
    run_operator[0] = '\0';
}

/* A run that judges meters names who made it: without the operator's name
   it does not start and the status window says why. With one, a reference
   whose calibration was due before today is warned of in the status window
   and the log, and the run goes on. */
TEST_F(ControlThread, AnAcceptanceRunNeedsTheOperatorAndWarnsOfAReferencePastDue)
{
    ASSERT_TRUE(class_1_configured());
    fake_meters meters;
    meters.add(0, FAKE_DONE);
    shared_store(&emeter[0].basis_current, 5);
    shared_store(&emeter[0].maximum_current, 60);
    shared_store(&emeter[0].nominal_voltage, 230);
    meters.start();
    set_pattern({step(TEST_TYPE_NO_LOAD)});
    // No operator, so the first press must be refused before any task is given out.
    run_operator[0] = '\0';
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Enter the operator's name before starting the calibration\n"));
    EXPECT_TRUE(wait_until([] { return display_recorder::count(DISPLAY_RUN_ENDED) == 1; }));
    EXPECT_STREQ(current_status_prompt, "Enter the operator's name before starting the calibration");
    EXPECT_FALSE(log.contains("Calibration started\n"));
    EXPECT_TRUE(meters.tasks(0).empty());

    snprintf(run_operator, sizeof(run_operator), "Bench operator");
    run_ambient_temperature = 22.5;
    // A due date well before today, so the warning has to be logged and the run still goes ahead.
    bench_identity.reference_calibration_due = "2001-01-31";
    const char warning[] = "The reference meter's calibration was due on 2001-01-31 - results are not traceable";
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Calibration complete - ", 1, 120.0));
    /* The run has ended for the control thread too before the test puts
       back what the run read. */
    EXPECT_TRUE(wait_until([] { return display_recorder::count(DISPLAY_RUN_ENDED) == 2; }));
    EXPECT_TRUE(log.in_order({"Calibration started\n", "Operator: Bench operator, ambient temperature 22.5 degC\n",
                              std::string(warning) + "\n"}))
        << log.text();
    EXPECT_EQ(log.count(warning), 1u);
    EXPECT_EQ(meters.tasks(0), std::vector<int>{CAL_STEP_NO_LOAD});

    // Put back so later tests see no class, no operator, no temperature and no due date.
    shared_store(&emeter[0].nominal_voltage, 0);
    accuracy_class = nullptr;
    run_operator[0] = '\0';
    run_ambient_temperature = NAN;
    bench_identity.reference_calibration_due.clear();
}
