/* The control thread with a generator whose thread ends (its port cannot be
   opened): nothing waits for it and every request that needs it ends. */
#include <gtest/gtest.h>

#include "control/config.h"
#include "tests/control-thread/control-thread-fixture.h"

namespace
{

TEST(ControlThreadWithoutGenerator, NoRequestHangsOnADeadGenerator)
{
    static char port[] = "/nonexistent/ttyGEN";
    prepare_bench_records(GENERATOR_TYPE_STAR_A);
    generator.device_name = port;
    reference_emeter_thread(nullptr); /* manual: steady and matching */
    log_since log;
    fake_meters meters;
    meters.add(0, FAKE_DONE);
    meters.start();
    set_pattern({step(TEST_TYPE_QUICK)});

    /* A run that is waiting for the generator when its thread ends. */
    start_detached(calibration_control_thread);
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Setting generator to 230.000V, 5.00000A, 0.000 deg, 50.00Hz\n"));
    start_detached(generator_thread);
    ASSERT_TRUE(log.wait_for("Generator not available\n"));
    EXPECT_TRUE(wait_until([] { return display_recorder::count(DISPLAY_RUN_ENDED) == 1; }));
    EXPECT_FALSE(generator_available());
    EXPECT_EQ(cal_control.calibration_in_progress, 0);
    EXPECT_TRUE(meters.tasks(0).empty());

    /* Every later request that needs the generator is refused. */
    int *requests[] = {&cal_control.begin_calibration, &cal_control.start_generator, &cal_control.update_meter_info,
                       &cal_control.stop_generator};
    size_t ended = 1;
    for (int *request : requests)
    {
        press(request);
        ended++;
        ASSERT_TRUE(log.wait_for("Generator not available\n", ended));
        EXPECT_TRUE(wait_until([&] { return display_recorder::count(DISPLAY_RUN_ENDED) == ended; }));
        EXPECT_TRUE(wait_until(control_idle));
    }
    EXPECT_EQ(cal_control.generator_running, 0);
    EXPECT_EQ(log.count("Calibration started\n"), 1u);
    EXPECT_FALSE(log.contains("Generator started\n"));
    EXPECT_TRUE(meters.tasks(0).empty());
}

/* A pattern whose acceptance steps the source cannot make ends the run as
   it begins, naming the step and why, before any meter gets a task and
   before the source is asked for anything: the PTS3.3 sets current in
   steps of 0.1 A, a 10 A class-1 meter starts at 0.040 A. */
TEST(ControlThreadWithoutGenerator, AStepTheSourceCannotMakeEndsTheRunBeforeAnyMeterIsTouched)
{
    static accuracy_tables_t tables;
    char error[200];
    ASSERT_TRUE(accuracy_tables_load(CALBENCH_CLASS_TABLES, &tables, error, sizeof error)) << error;
    accuracy_class = accuracy_class_find(&tables, "1", ACCURACY_EDITION_2003, nullptr, 0);
    ASSERT_NE(accuracy_class, nullptr);
    reference_accuracy = 0.02;
    prepare_bench_records(GENERATOR_TYPE_PTS3_3);
    reference_emeter_thread(nullptr); /* manual: steady and matching */
    log_since log;
    fake_meters meters;
    for (int slot : {0, 1})
    {
        meters.add(slot, FAKE_DONE);
        shared_store(&emeter[slot].basis_current, 10);
        shared_store(&emeter[slot].maximum_current, 100);
        shared_store(&emeter[slot].nominal_voltage, 230);
    }
    meters.start();
    set_pattern({step(TEST_TYPE_CLASS_TEST), step(TEST_TYPE_STARTING)});
    snprintf(run_operator, sizeof(run_operator), "Bench operator");
    start_detached(calibration_control_thread);
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log.wait_for("Calibration failed - the starting test's 0.040 A cannot be set on this source (steps "
                             "of 0.1 A)\n"));
    EXPECT_TRUE(wait_until(control_idle));
    EXPECT_EQ(log.count(" 0: Class 1 acceptance: undecided - the run ended before its tests were made"), 1u);
    EXPECT_FALSE(log.contains("Setting generator to"));
    for (int slot : {0, 1})
        EXPECT_TRUE(meters.tasks(slot).empty()) << slot;
}

} // namespace
