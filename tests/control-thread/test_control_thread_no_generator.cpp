/* The control thread with a generator whose thread ends (its port cannot be
   opened): nothing waits for it and every request that needs it ends. */
#include <gtest/gtest.h>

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

} // namespace
