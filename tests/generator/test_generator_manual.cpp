/* The manual source driver, run as the real generator thread. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>
#include <vector>

#include "generator/generator.h"
#include "tests/control-thread/thread-test-util.h"
#include "tests/support/scratch-dir.h"

namespace
{

// Polled by wait_until, so it must return false until the driver has copied every phase's voltage,
// current and phase shift, plus the frequency, into both the current settings and each phase's
// readings. Values are compared exactly, with no tolerance.
bool current_follows_request(void)
{
    for (int p = 0; p < 3; p++)
    {
        const generator_phase_settings_t &c = generator.current_settings.phase[p];
        const generator_phase_settings_t &r = generator.requested_settings.phase[p];
        if (c.voltage != r.voltage || c.current != r.current || c.phase_shift != r.phase_shift ||
            generator.current_readings[p].frequency != generator.requested_settings.frequency)
            return false;
    }
    return generator.current_settings.frequency == generator.requested_settings.frequency;
}

TEST(ManualSource, TicksWhenIdleAndCarriesEveryUpdateToTheCurrentSettings)
{
    scratch_dir dir;
    test_log log(dir.file("cal-log.txt"));
    display_recorder::install();
    generator_initialise_working_data();
    generator.type = GENERATOR_TYPE_MANUAL;

    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread is detached and never joined, so it keeps running after the test body returns.
    ASSERT_EQ(pthread_create(&thread, &attr, generator_thread, nullptr), 0);
    pthread_attr_destroy(&attr);

    /* Never waited for, even before the driver has run. */
    EXPECT_EQ(is_generator_set(), 1);

    /* Idle: the driver wakes on the tick and polls nothing. */
    ASSERT_TRUE(log.wait_for("Loop\nLoop - 1\nWake - 0\nLoop\n"));
    EXPECT_TRUE(log.contains("Generator thread\nGenerator thread A - 0\n"));
    EXPECT_EQ(generator.no_response, -1);

    /* An update reaches the driver and the displays. */
    for (int p = 0; p < 3; p++)
    {
        generator.requested_settings.phase[p].voltage = 230.0;
        generator.requested_settings.phase[p].current = 5.0;
        generator.requested_settings.phase[p].phase_shift = 60.0;
    }
    generator.requested_settings.frequency = 50.0;
    // Clearing here means the display count below sees only what this one update produced.
    display_recorder::clear();
    update_generator();
    ASSERT_TRUE(wait_until(current_follows_request));
    EXPECT_TRUE(log.wait_for("Wake - 1\nUpdating generator\n"));
    EXPECT_TRUE(wait_until([] { return display_recorder::count(DISPLAY_GENERATOR) >= 1; }));

    /* Updates posted from several threads are all served. */
    size_t before = log.count("Updating generator\n");
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; t++)
        posters.emplace_back([] {
            for (int i = 0; i < 25; i++)
                update_generator();
        });
    for (std::thread &t : posters)
        t.join();
    EXPECT_TRUE(wait_until([&] { return log.count("Updating generator\n") == before + 100; }));
    // Once every post has been served, no wake-up may remain pending for the driver.
    EXPECT_EQ(generator_wake_take(&gen_wake), 0);
}

} // namespace
