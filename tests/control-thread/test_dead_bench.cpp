/* A virtual PTS3.3 that never completes a command, answers only junk, or
   stays silent, under calbench's real threads (meter, reference, generator
   and control threads, configured from benchsim's calibration-config.xml):
   "Start generator" fails with a message to the operator within bounded
   time, and a run started anyway ends failed, never as complete. Each test
   runs in a process of its own (the threads never end). */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "benchproto/pts-engine.h"
#include "control/config.h"
#include "meter/meter-control.h"
#include "tests/control-thread/control-thread-fixture.h"
#include "tests/meter/benchsim-process.h"

namespace
{

class DeadBench : public ::testing::TestWithParam<const char *>
{
  protected:
    scratch_dir dir;
    benchsim_process sim;
    std::string run;

    void SetUp() override
    {
        run = dir.file("run");
        ASSERT_TRUE(sim.start(run, {"--meters", "1", "--source", "pts3_3", "--latency", "1", "--set",
                                    std::string("generator:") + GetParam()}));
        ASSERT_EQ(chdir(run.c_str()), 0);
        log_file = fopen("cal-log.txt", "w");
        ASSERT_NE(log_file, nullptr);
        setvbuf(log_file, nullptr, _IOLBF, 0);
        initialise_records();
        ASSERT_EQ(read_configuration(CONFIG_FILE_NAME), 0);
        ASSERT_EQ(generator.type, GENERATOR_TYPE_PTS3_3);
        ASSERT_EQ(pthread_mutex_init(&serial_write_lock, nullptr), 0);
        ASSERT_EQ(pthread_mutex_init(&port_lock, nullptr), 0);
        display_recorder::install();
        /* The real limits are tens of seconds; the behaviour is the same. */
        pts_stage_limit_ms = 1000;
        control_reference_wait_limit_ms = 5000;

        pthread_t meter;
        ASSERT_EQ(pthread_create(&meter, nullptr, meter_thread, (void *) (intptr_t) 0), 0);
        pthread_detach(meter);
        start_detached(reference_emeter_thread);
        start_detached(generator_thread);
        start_detached(calibration_control_thread);
    }
    void TearDown() override
    {
        sim.stop();
        ASSERT_EQ(chdir("/"), 0);
    }
    std::string log() const { return dir.read("run/cal-log.txt"); }
    bool log_has(const std::string &text, double seconds) const
    {
        return wait_until([&] { return log().find(text) != std::string::npos; }, seconds);
    }
    static bool status_posted()
    {
        for (const display_record &r : display_recorder::records())
            if (r.code == DISPLAY_STATUS)
                return true;
        return false;
    }
};

TEST_P(DeadBench, StartGeneratorFailsAndARunEndsFailed)
{
    ASSERT_TRUE(log_has("Generator initialised\n", 120)) << log();

    press(&cal_control.start_generator);
    ASSERT_TRUE(log_has("Generator not started: the source did not take the settings\n", 120)) << log();
    EXPECT_EQ(shared_load(&cal_control.generator_running), 0);
    EXPECT_TRUE(status_posted());
    EXPECT_STREQ(current_status_prompt, "Generator not started: the source did not take the settings");
    EXPECT_EQ(log().find("Generator started\n"), std::string::npos);

    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log_has("Calibration failed - ", 300)) << log();
    /* A source that never answers is named as the fault. */
    if (std::string(GetParam()) == "silent")
    {
        EXPECT_NE(log().find("Calibration failed - the generator does not answer\n"), std::string::npos) << log();
    }
    EXPECT_TRUE(wait_until(control_idle, 30));
    EXPECT_EQ(log().find("Calibration complete"), std::string::npos);
    EXPECT_EQ(shared_load(&cal_control.calibration_in_progress), 0);
    /* The device threads keep posting their readings after the run. */
    ASSERT_FALSE(progress_records().empty());
    EXPECT_EQ(progress_records().back().code, DISPLAY_RUN_ENDED);
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadBench, testing::Values("busy", "garbage", "silent"));

/* A bench whose reference side reports one reading for ever (frozen at
   start-up): the source still takes its settings, so the run goes on until
   the reference is needed, and then ends failed naming the reference
   meter. The meter, whose fault it is not, is neither failed nor
   calibrated. */
class FaultyReference : public DeadBench
{
};

TEST_P(FaultyReference, RunEndsFailedNamingTheReferenceAndLeavesTheMeterUntouched)
{
    const std::string failed = "Calibration failed - the reference meter";
    ASSERT_TRUE(log_has("Generator initialised\n", 120)) << log();
    press(&cal_control.begin_calibration);
    ASSERT_TRUE(log_has(failed, 300)) << log();
    EXPECT_TRUE(wait_until(control_idle, 30));
    EXPECT_EQ(log().find("Calibration complete"), std::string::npos);
    EXPECT_EQ(log().find("meter failed"), std::string::npos) << log();
    EXPECT_EQ(std::string(current_status_prompt).rfind(failed, 0), 0u) << current_status_prompt;
    for (int c = 0; c < 4; c++)
    {
        EXPECT_NE(shared_load(&emeter[0].cal_status[c]), CAL_STATUS_FAILED) << c;
        EXPECT_NE(shared_load(&emeter[0].cal_status[c]), CAL_STATUS_COMPLETE) << c;
    }
    EXPECT_EQ(shared_load(&cal_control.reference_fault), 0) << "the fault is the run's, not the next one's";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyReference, testing::Values("stale"));

} // namespace
