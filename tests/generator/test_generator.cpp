/* Generator framework: the wake-up, the driver table, the thread entry, the
   link-state accounting and the request/response traces. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "tests/control-thread/thread-test-util.h"
#include "tests/support/scratch-dir.h"

namespace
{

class GeneratorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        generator_initialise_working_data();
        display_recorder::install();
        display_recorder::clear();
    }
    scratch_dir dir;
    test_log log{dir.file("cal-log.txt")};
};

TEST(WakeUp, PostsFromSeveralThreadsAreAllServed)
{
    generator_wake_t w;
    generator_wake_init(&w);
    const int posters = 4, posts_each = 500;
    std::atomic<bool> posting{true};
    std::atomic<int> wakes{0}, ticks{0};

    std::thread driver([&] {
        /* Take as a driver does: a waiting post at once, else a timed wait. */
        while (posting || wakes < posters * posts_each)
        {
            if (generator_wake_take(&w) || generator_wake_wait(&w, 50) == GENERATOR_EVENT_WAKE)
                wakes++;
            else
                ticks++;
            if (ticks > 2000)
                break;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < posts_each; i++)
            {
                generator_wake_post(&w);
                if (i % 50 == 0)
                    std::this_thread::yield();
            }
        });
    for (std::thread &t : threads)
        t.join();
    posting = false;
    driver.join();

    EXPECT_EQ(wakes, posters * posts_each);
    /* Nothing is left over and nothing was invented. */
    EXPECT_EQ(generator_wake_take(&w), 0);
    EXPECT_EQ(generator_wake_wait(&w, 20), GENERATOR_EVENT_TICK);
}

TEST(WakeUp, IdleWaitTicksAndAPostWakesAWaiter)
{
    generator_wake_t w;
    generator_wake_init(&w);

    EXPECT_EQ(generator_wake_wait(&w, GENERATOR_TICK_MS), GENERATOR_EVENT_TICK);

    /* A post made before the wait is not lost. */
    generator_wake_post(&w);
    EXPECT_EQ(generator_wake_wait(&w, GENERATOR_TICK_MS), GENERATOR_EVENT_WAKE);

    /* A post reaches a driver already blocked in a long wait, which tells it
       from a tick. */
    std::atomic<int> event{-1};
    std::thread driver([&] { event = generator_wake_wait(&w, 60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    generator_wake_post(&w);
    driver.join();
    EXPECT_EQ(event, GENERATOR_EVENT_WAKE);
}

TEST_F(GeneratorTest, DriverTableCoversEveryTypeAndNothingElse)
{
    for (int type = GENERATOR_TYPE_MANUAL; type <= GENERATOR_TYPE_TF9100; type++)
    {
        const generator_driver_t *d = generator_driver(type);
        ASSERT_NE(d, nullptr) << type;
        EXPECT_EQ(d->type, type);
        EXPECT_NE(d->thread, nullptr);
        EXPECT_NE(d->initiate_update, nullptr);
    }
    EXPECT_EQ(generator_driver(-1), nullptr);
    EXPECT_EQ(generator_driver(10), nullptr);
}

TEST_F(GeneratorTest, UnknownTypeHasNoThreadNoUpdateAndNoReadings)
{
    generator.type = 42;
    EXPECT_EQ(generator_thread(nullptr), nullptr);
    EXPECT_FALSE(generator_available());
    update_generator();
    EXPECT_EQ(generator_wake_take(&gen_wake), 0);
    EXPECT_EQ(generator_get_settings(), 0);
    EXPECT_TRUE(log.contains("Generator thread\nGenerator thread A - 42\n"));
}

TEST_F(GeneratorTest, SettingsCountAsSetOnlyWhenAllTenValuesAgree)
{
    /* The thread prepares the settings before it looks for a driver. */
    generator.type = 42;
    generator_thread(nullptr);
    EXPECT_EQ(generator.requested_settings.frequency, 50.0);
    EXPECT_EQ(generator.current_settings.phase[1].voltage, -1.0);
    EXPECT_EQ(generator.current_settings.current_range, 10000);
    EXPECT_EQ(generator.current_settings.current_scaling, 1.0);
    generator.type = GENERATOR_TYPE_PTS3_3;
    EXPECT_EQ(is_generator_set(), 0);

    /* A source's initiate operation posts a wake-up even for an unchanged
       request. */
    update_generator();
    EXPECT_EQ(generator_wake_take(&gen_wake), 1);

    generator.current_settings = generator.requested_settings;
    EXPECT_EQ(is_generator_set(), 1);
    double *fields[] = {&generator.current_settings.phase[0].voltage, &generator.current_settings.phase[1].current,
                        &generator.current_settings.phase[2].phase_shift, &generator.current_settings.frequency};
    for (double *f : fields)
    {
        double keep = *f;
        *f += 1e-9; /* no tolerance */
        EXPECT_EQ(is_generator_set(), 0);
        *f = keep;
    }
    /* Fields outside the ten compared ones do not matter. */
    generator.current_settings.phase[0].phase_active = 1;
    generator.current_settings.meter_type = 4;
    EXPECT_EQ(is_generator_set(), 1);

    /* The manual source counts as set whatever is asked. */
    generator.type = GENERATOR_TYPE_MANUAL;
    generator.requested_settings.phase[0].voltage = 99.0;
    EXPECT_EQ(is_generator_set(), 1);
}

/* The driver sends one copy of the request and records exactly that copy:
   a request written while an update runs is not marked applied unsent, and
   an update the source refused is reported until a newer request comes. */
TEST_F(GeneratorTest, HandOffRecordsWhatWasSentAndReportsRefusals)
{
    generator.type = GENERATOR_TYPE_PTS3_3;
    generator_settings_t r = {};
    for (int p = 0; p < 3; p++)
        r.phase[p].voltage = 230.0, r.phase[p].current = 5.0;
    r.frequency = 50.0;
    generator_request_settings(&r);

    generator_settings_t sent;
    int first = generator_take_request(&sent);
    /* Meanwhile a new request: 10 A. */
    r.phase[0].current = 10.0;
    generator_request_settings(&r);
    generator_record_update(&sent, first, 1);
    EXPECT_EQ(generator.current_settings.phase[0].current, 5.0);
    EXPECT_EQ(is_generator_set(), 0);
    EXPECT_EQ(generator_update_failed(), 0);

    /* The next update sends the new request; the source refuses it. */
    int second = generator_take_request(&sent);
    EXPECT_EQ(sent.phase[0].current, 10.0);
    generator_record_update(&sent, second, 0);
    EXPECT_EQ(generator.current_settings.phase[0].current, 5.0);
    EXPECT_EQ(is_generator_set(), 0);
    EXPECT_EQ(generator_update_failed(), 1);

    /* A newer request is not failed before it has been tried. */
    update_generator();
    EXPECT_EQ(generator_update_failed(), 0);
    generator_record_update(&sent, generator_take_request(&sent), 1);
    EXPECT_EQ(is_generator_set(), 1);
    EXPECT_EQ(generator_update_failed(), 0);
}

TEST_F(GeneratorTest, PortThatCannotBeOpenedEndsTheThread)
{
    char name[] = "/nonexistent/ttyGEN";
    generator.type = GENERATOR_TYPE_MANUAL;
    generator.device_name = name;
    generator.baud_rate = 9600;
    EXPECT_EQ(generator_thread(nullptr), nullptr);
    generator.device_name = nullptr;

    EXPECT_FALSE(generator_available());
    EXPECT_TRUE(log.contains("Opening generator port /nonexistent/ttyGEN\n"
                             "Cannot open generator serial port '/nonexistent/ttyGEN'\n"));
    EXPECT_STREQ(current_alert_prompt, "Cannot open generator serial port '/nonexistent/ttyGEN'");
    EXPECT_EQ(display_recorder::count(DISPLAY_ALERT), 1u);
    EXPECT_LT(generator.port, 0);
}

TEST_F(GeneratorTest, LinkStateCountsUnansweredExchanges)
{
    generator_note_exchange(0);
    generator_note_exchange(0);
    EXPECT_EQ(generator.no_response, 1);
    EXPECT_EQ(generator.response_failures, 2);
    generator_note_exchange(1);
    EXPECT_EQ(generator.no_response, 0);
    EXPECT_EQ(generator.response_failures, 2);
    EXPECT_TRUE(log.contains("No response from the generator - total failures = 1\n"
                             "No response from the generator - total failures = 2\n"));
    EXPECT_EQ(display_recorder::count(DISPLAY_GENERATOR), 3u);
}

TEST_F(GeneratorTest, TracesAreWrittenOnlyWhenSwitchedOn)
{
    const unsigned char bytes[] = {0x01, 0x02, 0xAB};
    const char text[] = "UI=230.0\n";

    generator_log_request(bytes, 3);
    generator_log_response(bytes, 3);
    generator_log_request_str(text, 9);
    generator_log_response_str(text, 9);
    EXPECT_EQ(log.text(), "");

    generator.log_requests = 1;
    generator_log_request(bytes, 3);
    generator_log_request_str(text, 9);
    generator_log_response(bytes, 3);
    generator.log_responses = 1;
    generator_log_response(bytes, 2);
    generator_log_response_str(text, 3);
    generator_log_request(bytes, 0);
    EXPECT_EQ(log.text(), "Generator command (3) 0x01 0x02 0xAB \n"
                          "Generator command (9) UI=230.0\n\n"
                          "Generator response (2) 0x01 0x02 \n"
                          "Generator response (3) UI=\n"
                          "Generator command (0) \n");
}

/* What each source can put out, from its driver's entry: a setting its
   command format cannot carry within 1 % (an angle within the tolerance)
   is refused, naming the quantity and why. */
TEST_F(GeneratorTest, WhatEachSourceCanPutOut)
{
    const struct
    {
        int type;
        double volts, amps, degrees;
        int result;
        const char *why;
    } cases[] = {
        {GENERATOR_TYPE_PTS3_3, 230.0, 0.04, 0.0, GENERATOR_OUTPUT_CURRENT, "steps of 0.1 A"},
        {GENERATOR_TYPE_PTS3_3, 230.0, 0.5, 60.0, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_PTS3_3C, 230.0, 0.05, 0.0, GENERATOR_OUTPUT_CURRENT, "steps of 0.1 A"},
        {GENERATOR_TYPE_PTS3_3C, 264.5, 60.0, -36.87, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_PTC8320M, 230.0, 0.04, 0.0, GENERATOR_OUTPUT_CURRENT, "steps of 0.05 A"},
        {GENERATOR_TYPE_PTC8320M, 230.0, 0.05, 0.0, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_PTC8320M, 230.0, 12.3, 0.0, GENERATOR_OUTPUT_CURRENT, "steps of 0.5 A"},
        {GENERATOR_TYPE_PTC8320M, 230.0, 12.5, -36.87, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_PTC8320M, 230.0, 500.0, 0.0, GENERATOR_OUTPUT_CURRENT, "at most 499.5 A"},
        {GENERATOR_TYPE_PTC8320M, 230.0, 5.0, -120.0, GENERATOR_OUTPUT_ANGLE, "angles from -99.9 to 999.9 degrees"},
        {GENERATOR_TYPE_BY2463M, 264.5, 0.0, 0.0, GENERATOR_OUTPUT_VOLTAGE, "no voltage setting"},
        {GENERATOR_TYPE_BY2463M, 230.0, 5.0, -36.87, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_BY2463M, 230.0, 0.25, 60.0, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_BY2463M, 230.0, 0.005, 0.0, GENERATOR_OUTPUT_CURRENT, "steps of 0.01 A"},
        {GENERATOR_TYPE_BY2463M, 230.0, 5.0, 45.0, GENERATOR_OUTPUT_ANGLE, "no power-factor code for 45 degrees"},
        {GENERATOR_TYPE_BY2463M, 230.0, 5.0, 36.5, GENERATOR_OUTPUT_ANGLE, "no power-factor code for 36.5 degrees"},
        {GENERATOR_TYPE_STAR_A, 230.0, 100.0, 0.0, GENERATOR_OUTPUT_CURRENT, "at most 80 A"},
        {GENERATOR_TYPE_STAR_A, 230.0, 80.0, 60.0, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_STAR_B, 264.5, 5.0, 0.0, GENERATOR_OUTPUT_VOLTAGE, "at most 264 V"},
        {GENERATOR_TYPE_STAR_B, 230.0, 5.0, -36.87, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_STAR_B, 230.0, 5.0, -370.0, GENERATOR_OUTPUT_ANGLE, "angles from -360 to 360 degrees"},
        {GENERATOR_TYPE_STAR_C, 230.0, 0.004, 0.0, GENERATOR_OUTPUT_CURRENT, "steps of 0.01 A"},
        {GENERATOR_TYPE_STAR_C, 230.0, 5.0, -36.87, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_TF9100, 264.5, 5.0, 0.0, GENERATOR_OUTPUT_VOLTAGE, "at most 264 V"},
        {GENERATOR_TYPE_TF9100, 264.0, 0.05, -36.87, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_TF9100, 230.0, 100.5, 0.0, GENERATOR_OUTPUT_CURRENT, "at most 100 A"},
        {GENERATOR_TYPE_KAIPU_P3001C, 264.5, 0.04, -36.87, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_KAIPU_P3001C, 230.0, 120.0, 60.0, GENERATOR_OUTPUT_OK, ""},
        {GENERATOR_TYPE_MANUAL, 264.5, 0.001, -36.87, GENERATOR_OUTPUT_OK, ""},
    };
    for (const auto &c : cases)
    {
        generator.type = c.type;
        char why[DISPLAY_TEXT_SIZE] = "stale";
        EXPECT_EQ(generator_can_put_out(c.volts, c.amps, c.degrees, why, sizeof(why)), c.result)
            << c.type << ": " << c.volts << " V " << c.amps << " A " << c.degrees << " deg: " << why;
        EXPECT_STREQ(why, c.why) << c.type << ": " << c.volts << " V " << c.amps << " A " << c.degrees << " deg";
    }
    /* Nothing at all is always settable; why may be null. */
    for (int type = GENERATOR_TYPE_MANUAL; type <= GENERATOR_TYPE_TF9100; type++)
    {
        generator.type = type;
        EXPECT_EQ(generator_can_put_out(0.0, 0.0, 45.0, nullptr, 0), GENERATOR_OUTPUT_OK) << type;
    }
}

/* The source is named when it does not answer; a source that only
   listens never is, its silence says nothing. */
TEST_F(GeneratorTest, SilentSourceIsTheFault)
{
    const struct
    {
        int type, no_response;
        const char *fault;
    } cases[] = {
        {GENERATOR_TYPE_BY2463M, 1, "the generator does not answer"},
        {GENERATOR_TYPE_PTS3_3, 1, "the generator does not answer"},
        {GENERATOR_TYPE_STAR_A, 0, nullptr},
        {GENERATOR_TYPE_STAR_A, -1, nullptr},
        {GENERATOR_TYPE_TF9100, 1, nullptr},
        {GENERATOR_TYPE_MANUAL, 1, nullptr},
    };
    for (const auto &c : cases)
    {
        generator.type = c.type;
        generator.no_response = c.no_response;
        const char *fault = generator_fault();
        EXPECT_STREQ(fault ? fault : "(none)", c.fault ? c.fault : "(none)") << c.type << " " << c.no_response;
    }
}

/* A source that only listens and is set, with a reference that reads
   nothing on its driven phase: the source is the fault, with what the
   reference reads. A source that answers, or a reference that reads some
   output, leaves the reference's own fault. */
TEST_F(GeneratorTest, ReferenceReadingNothingNamesASourceThatOnlyListens)
{
    const char *nothing = "the generator puts out nothing (the reference meter reads 0.0 V, 0.00 A)";
    const char *mismatch = "the reference meter's readings do not match the generator's settings";
    const struct
    {
        int type;
        double volts_read, amps_read;
        const char *fault;
    } cases[] = {
        {GENERATOR_TYPE_TF9100, 0.0, 0.0, nothing},
        {GENERATOR_TYPE_TF9100, 0.04, 0.0, nothing},
        {GENERATOR_TYPE_TF9100, 230.0, 0.0, mismatch},
        {GENERATOR_TYPE_TF9100, 0.0, 5.0, mismatch},
        {GENERATOR_TYPE_STAR_A, 0.0, 0.0, mismatch},
    };
    for (const auto &c : cases)
    {
        reference_emeter_initialise_working_data();
        generator_initialise_working_data();
        generator.type = c.type;
        generator.num_phases = 1;
        generator_settings_t r = {};
        r.phase[0].voltage = 230.0;
        r.phase[0].current = 5.0;
        r.frequency = 50.0;
        generator.requested_settings = r;
        generator.current_settings = r;
        ref_meter_readings.type = REF_METER_TYPE_HSIANG_CHENG_HC3100;
        ref_meter_readings.no_response = 0;
        ref_meter_readings.phase[PHASE_RED].voltage = c.volts_read;
        ref_meter_readings.phase[PHASE_RED].current = c.amps_read;
        ref_meter_readings.phase[PHASE_RED].readings_match_generator = 0;
        const char *fault = reference_fault();
        EXPECT_STREQ(fault ? fault : "(none)", c.fault) << c.type << " " << c.volts_read << " V " << c.amps_read << " A";
    }
}

} // namespace
