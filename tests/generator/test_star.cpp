/* The Star source driver against a scripted source on a pseudo-terminal:
   what each block sends and records, the answers it retries on, the
   operator's prompts for the hand-set type, and the refusals. */
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "generator/generator-star.h"
#include "generator/generator.h"
#include "serial/serial.h"
#include "tests/support/hex-text.h"
#include "tests/support/paced-line.h"
#include "tests/support/pty-peer.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
std::string joined(const std::vector<std::string> &requests)
{
    std::string out;
    for (const std::string &r : requests)
        out += (out.empty() ? "" : " | ") + hex(r);
    return out;
}

/* A settings reply: 230 V at 104.5 % of the 220 V range, the current at
   100 % of range 0, no angle, 50.0 Hz, output on. */
const std::string SETTINGS("\x10\x45\x10\x00\x00\x00\x85\x00\x10\xAA", 10);

class Star : public testing::Test
{
  protected:
    scratch_dir dir;
    /* The source takes everything and answers its settings. */
    pty_peer source{[](const std::string &request) -> std::vector<std::string> {
        if (request == "\x28" || request == "H")
            return {SETTINGS};
        return {"\x06"};
    }};

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        pthread_mutex_init(&serial_write_lock, nullptr);
        fresh_source(GENERATOR_TYPE_STAR_A);
        star_reply_timeout_ms = 300;
        while (take_display_code() != 0)
        {
        }
    }
    void TearDown() override
    {
        serial_close(generator.port);
        fclose(log_file);
        log_file = nullptr;
    }
    std::string log() const { return dir.read("cal-log.txt"); }

    /* A source of this type as the generator thread starts it: nothing
       set, no current range commanded yet. */
    void fresh_source(int type)
    {
        if (generator.port > 0)
            serial_close(generator.port);
        generator_initialise_working_data();
        generator.type = type;
        generator_settings_t *c = &generator.current_settings;
        c->phase[0].voltage = c->phase[0].current = c->phase[0].phase_shift = c->frequency = -1.0;
        c->current_range = 10000;
        c->current_scaling = 1.0;
        generator.port = serial_open(source.device().c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_GE(generator.port, 0);
    }

    /* Asks for 230 V, the current, 0 degrees and 50 Hz; with the rest
       already in force only the current block runs when current_only. */
    void request(double amps, double hz = 50.0, bool current_only = true)
    {
        generator_settings_t r = generator.requested_settings;
        r.phase[0].voltage = 230.0;
        r.phase[0].current = amps;
        r.phase[0].phase_shift = 0.0;
        r.frequency = hz;
        generator.requested_settings = r;
        if (current_only)
        {
            generator.current_settings.phase[0].voltage = 230.0;
            generator.current_settings.phase[0].phase_shift = 0.0;
            generator.current_settings.frequency = hz;
        }
        update_generator();
        while (generator_wake_take(&gen_wake))
        {
        }
        generator_star_update_settings();
    }

    /* Runs updates of the hand-set source in a thread of their own while
       the operator reads each prompt and presses Continue; the prompts in
       order. */
    std::vector<std::string> operator_prompts(const std::function<void()> &updates)
    {
        std::vector<std::string> prompts;
        const size_t earlier = count_occurrences(log(), "Prompt - ");
        std::atomic<bool> done{false};
        std::thread update([&updates, &done] {
            updates();
            done = true;
        });
        for (int waits = 0; !done && waits < 3000; waits++)
        {
            if (!__atomic_load_n(&generator.continue_operation, __ATOMIC_ACQUIRE) &&
                count_occurrences(log(), "Prompt - ") > earlier + prompts.size())
            {
                prompts.push_back(current_prompt);
                __atomic_store_n(&generator.continue_operation, 1, __ATOMIC_RELEASE);
            }
            usleep(10000);
        }
        update.join();
        return prompts;
    }
};

TEST_F(Star, CurrentRangesLevelsAndScalings)
{
    const struct
    {
        double amps;
        int type;
        const char *sent;   /* after the settings read, hex, messages split by | */
        double scaling;
    } cases[] = {
        {0.29, GENERATOR_TYPE_STAR_A, "10 02 90 | 15", 0.2},
        {1.2, GENERATOR_TYPE_STAR_A, "16 | 18 | 10 08 00 | 15", 0.3},
        {2.5, GENERATOR_TYPE_STAR_A, "16 | 19 | 10 10 00 | 15", 0.5},
        {1.0, GENERATOR_TYPE_STAR_A, "10 10 00 | 15", 0.2},
        {80.0, GENERATOR_TYPE_STAR_A, "16 | 1E | 10 10 00 | 15", 16.0},
        /* Type B: range and level in one message, digits raised to P..Y. */
        {1.2, GENERATOR_TYPE_STAR_B, "41 51 50 58 50 50 6F | 48", 0.3},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.amps << " A, type " << c.type);
        fresh_source(c.type);
        size_t before = source.requests().size();
        request(c.amps);
        std::vector<std::string> sent = source.requests();
        sent.erase(sent.begin(), sent.begin() + (long) before + 1); /* the settings read */
        EXPECT_EQ(joined(sent), c.sent);
        EXPECT_EQ(generator.current_settings.phase[0].current, (double) (long long) (c.amps * 1000.0) / 1000.0);
        EXPECT_DOUBLE_EQ(generator_current_scaling(), c.scaling);
        EXPECT_EQ(generator_update_failed(), 0);
        EXPECT_NE(is_generator_set(), 0);
    }
    EXPECT_NE(log().find("Setting 800% of 1.500000A\n"), std::string::npos);
}

TEST_F(Star, OutOfRangeRequestsAreRefusedAndTheWaitEndsFailed)
{
    request(80.001);
    EXPECT_NE(log().find("Out of range current 80001 requested\n"), std::string::npos);
    EXPECT_STREQ(current_alert_prompt, "Failed to set generator current.");
    EXPECT_EQ(generator.current_settings.phase[0].current, -1.0);
    EXPECT_NE(generator_update_failed(), 0);

    /* 66 Hz: refused; voltage, current and angle are still set. */
    fresh_source(GENERATOR_TYPE_STAR_A);
    request(5.0, 66.0, false);
    EXPECT_NE(log().find("Out of range frequency 660 requested\n"), std::string::npos);
    EXPECT_STREQ(current_alert_prompt, "Failed to set generator frequency.");
    EXPECT_EQ(generator.current_settings.phase[0].voltage, 230.0);
    EXPECT_EQ(generator.current_settings.phase[0].current, 5.0);
    EXPECT_EQ(generator.current_settings.phase[0].phase_shift, 0.0);
    EXPECT_EQ(generator.current_settings.frequency, -1.0);
    EXPECT_NE(generator_update_failed(), 0);

    /* A leading angle goes out as the lagging one it equals (300.0
       degrees for -60.0) and is recorded as asked; one beyond a turn is
       refused. */
    generator.requested_settings.frequency = 50.0;
    generator.requested_settings.phase[0].phase_shift = -60.0;
    generator_star_update_settings();
    EXPECT_EQ(log().find("Out of range phase shift -600 requested\n"), std::string::npos);
    EXPECT_EQ(generator.current_settings.phase[0].phase_shift, -60.0);
    EXPECT_NE(log().find("Generator phase shift set to -600\n"), std::string::npos) << log();
    generator.requested_settings.phase[0].phase_shift = -360.1;
    generator_star_update_settings();
    EXPECT_NE(log().find("Out of range phase shift -3601 requested\n"), std::string::npos);
    EXPECT_STREQ(current_alert_prompt, "Failed to set generator phase shift.");
    EXPECT_EQ(generator.current_settings.phase[0].phase_shift, -60.0);
}

TEST_F(Star, BusyAndRefusedAnswersAreRetriedFiveTimes)
{
    const struct
    {
        const char *answer;
        int no_response;
        const char *alert;
    } cases[] = {
        {"\x0A", -1, ""},
        {"\x08", 1, "Generator reported a bad command"},
    };
    for (const auto &c : cases)
    {
        source.set_responder([&c](const std::string &) -> std::vector<std::string> { return {c.answer}; });
        current_alert_prompt[0] = '\0';
        size_t before = count_occurrences(log(), "Retrying generator command - 1 28 - 1 ");
        const unsigned char read = 0x28;
        EXPECT_EQ(star_exchange_message(&read, 1), 0);
        EXPECT_EQ(generator.no_response, c.no_response);
        EXPECT_EQ(count_occurrences(log(), "Retrying generator command - 1 28 - 1 ") - before, 5u);
        EXPECT_STREQ(current_alert_prompt, c.alert);
    }
}

/* Where a read of an answer may end: a settings read's at the end of a
   settings reply, any other message's after its one byte. After a
   settings read a lone byte reads on (a reply at 80 % begins 0x08). */
TEST(StarAnswers, WholeAtTheEndOfTheAnswerTheMessageGets)
{
    const struct
    {
        const char *what;
        std::string answer;
        int settings_read, whole;
    } cases[] = {
        {"settings reply", SETTINGS, 1, 1},
        {"settings reply less its last byte", SETTINGS.substr(0, 9), 1, 0},
        {"longer reply ending in 0xAA", SETTINGS + std::string("\x00\xAA", 2), 1, 1},
        {"lone byte to a settings read", "\x08", 1, 0},
        {"one byte to a command", "\x0A", 0, 1},
        {"two bytes to a command", "\x06\x06", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(star_answer_whole((const unsigned char *) c.answer.data(), (int) c.answer.size(), c.settings_read),
                  c.whole)
            << c.what;
}

/* However its reads end, an exchange takes in what it did when every read
   waited out the quiet gap: on a line with a gap of 5 s, a settings reply
   in two pieces half a second apart is taken whole, and a byte that comes
   half a second after a whole answer still belongs to it. The line hangs
   up once read, which ends the exchange's collection. */
TEST_F(Star, AnswerIsCollectedUntilTheLineIsQuietAsBefore)
{
    const struct
    {
        const char *what;
        unsigned char message;
        std::vector<paced_line::piece> pieces;
        const char *response;
    } cases[] = {
        {"settings reply in two pieces", 0x28, {{0, SETTINGS.substr(0, 5)}, {500, SETTINGS.substr(5)}},
         "Generator response (10) 0x10 0x45 0x10 0x00 0x00 0x00 0x85 0x00 0x10 0xAA \n"},
        {"a byte after a whole answer", 0x05, {{0, "\x06"}, {500, "\x0A"}}, "Generator response (2) 0x06 0x0A \n"},
    };
    generator.log_responses = 1;
    /* The first read may last as long as it does on the bench. */
    star_reply_timeout_ms = STAR_REPLY_TIMEOUT_MS;
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        paced_line line;
        serial_close(generator.port);
        generator.port = line.open_host();
        ASSERT_GE(generator.port, 0);
        line.play(c.pieces, true, true);
        EXPECT_EQ(star_exchange_message(&c.message, 1), 1);
        EXPECT_EQ(hex(line.request()), hex(std::string(1, (char) c.message)));
        EXPECT_EQ(count_occurrences(log(), c.response), 1u);
    }
}

/* A silent source ends an update at its first message, a settings read
   or a command alike: five attempts of that one message, then the waiter
   is told the update failed, and nothing is recorded. */
TEST_F(Star, SilentSourceEndsTheUpdateAtItsFirstMessage)
{
    source.set_responder([](const std::string &) -> std::vector<std::string> { return {}; });
    const struct
    {
        double volts;
        const char *message;
    } cases[] = {
        {230.0, "28"}, /* the voltage block reads the settings first */
        {0.0, "06"},   /* switching the voltage off is a command */
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.volts);
        fresh_source(GENERATOR_TYPE_STAR_A);
        const size_t before = source.requests().size();
        generator.requested_settings.phase[0].voltage = c.volts;
        generator.requested_settings.phase[0].current = 5.0;
        generator.requested_settings.frequency = 50.0;
        update_generator();
        while (generator_wake_take(&gen_wake))
        {
        }
        generator_star_update_settings();
        std::vector<std::string> sent = source.requests();
        sent.erase(sent.begin(), sent.begin() + (long) before);
        EXPECT_EQ(joined(sent), joined(std::vector<std::string>(5, unhex(c.message))));
        EXPECT_EQ(generator.no_response, 1);
        EXPECT_NE(generator_update_failed(), 0);
        EXPECT_EQ(generator.current_settings.phase[0].voltage, -1.0);
        EXPECT_EQ(generator.current_settings.phase[0].current, -1.0);
    }
    EXPECT_EQ(count_occurrences(log(), "Generator settings could not be read\n"), 1u);
    EXPECT_EQ(log().find("Retrying generator get settings command\n"), std::string::npos);
}

/* The idle read on a tick gives way to a settings request that comes
   while the source is silent: it stops before its next attempt, and the
   wake-up stays for the driver's loop, which takes it next. */
TEST_F(Star, IdleReadOfASilentSourceGivesWayToARequest)
{
    source.set_responder([](const std::string &) -> std::vector<std::string> { return {}; });
    star_reply_timeout_ms = 1000;
    const std::string unanswered = "No response from the generator - total failures = ";
    int result = -1;
    std::thread tick([&result] { result = generator_get_settings(); });
    for (int waits = 0; count_occurrences(log(), unanswered) == 0 && waits < 3000; waits++)
        usleep(10000);
    update_generator();
    tick.join();
    EXPECT_EQ(result, 0);
    /* The first attempt, and at most the one under way when the request
       came. */
    EXPECT_LE(count_occurrences(log(), unanswered), 2u);
    EXPECT_NE(log().find("Generator settings read set aside for an update\n"), std::string::npos);
    EXPECT_EQ(generator_wake_take(&gen_wake), 1);
}

TEST_F(Star, SettingsRepliesWithRangesOutsideTheTablesGiveNoReading)
{
    std::string reply = SETTINGS;
    EXPECT_EQ(star_decode_settings((const unsigned char *) reply.data(), 10), 1);
    EXPECT_NEAR(generator.current_readings[0].voltage[0], 229900.0, 1.0); /* millivolts */
    for (unsigned char ranges : {0x30, 0x18, 0xFF})
    {
        reply[8] = (char) ranges;
        EXPECT_EQ(star_decode_settings((const unsigned char *) reply.data(), 10), 0) << (int) ranges;
    }
    /* Cut short, or not ended by 0xAA: logged with its length or its bytes. */
    EXPECT_EQ(star_decode_settings((const unsigned char *) SETTINGS.data(), 9), 0);
    reply = SETTINGS;
    reply[9] = 0x55;
    EXPECT_EQ(star_decode_settings((const unsigned char *) reply.data(), 10), 0);
    const std::string text = log();
    EXPECT_NE(text.find("Star source settings reply of 9 bytes, expected 10 - dropped\n"), std::string::npos);
    EXPECT_NE(text.find("Star source settings reply dropped, not ended by AA (10 bytes): 10 45 10 00 00 00 85 00 10 55\n"),
              std::string::npos);
    /* Type B before its first current command: no current range to scale by. */
    fresh_source(GENERATOR_TYPE_STAR_B);
    generator.current_settings.voltage_range = 1;
    ASSERT_EQ(star_decode_settings((const unsigned char *) SETTINGS.data(), 10), 1);
    EXPECT_EQ(generator.current_readings[0].current[0], 0.0);
    EXPECT_EQ(generator.current_readings[0].frequency, 500.0);
}

TEST_F(Star, HandSetSourcePromptsTheOperatorForEachQuantity)
{
    generator.type = GENERATOR_TYPE_STAR_C;
    size_t before_requests = source.requests().size();
    std::vector<std::string> prompts = operator_prompts([] {
        generator.requested_settings.phase[0].voltage = 230.0;
        generator.requested_settings.phase[0].current = 5.0;
        generator.requested_settings.phase[0].phase_shift = 60.0;
        generator.requested_settings.frequency = 50.0;
        generator_star_update_settings();
        generator.requested_settings.phase[0].current = 0.0;
        generator_star_update_settings();
    });
    const std::vector<std::string> expected = {
        "Set the generator voltage to 230.0V.", "Set current to 5.00A (100.0% of 5.0A).",
        "Set the generator phase to 60.0deg.", "Set the generator freq. to 50.0Hz.", "Turn the generator current off."};
    EXPECT_EQ(prompts, expected);
    EXPECT_EQ(generator.current_settings.phase[0].current, 0.0);
    EXPECT_EQ(generator_current_scaling(), 0.0);
    EXPECT_NE(is_generator_set(), 0);
    EXPECT_EQ(source.requests().size(), before_requests); /* nothing sent to a hand-set source */
}

/* The hand-set source's phase is set from 0 up to 360 degrees: a leading
   angle is asked for as the lagging angle the operator sets for it, and
   counts as set once the operator has set it. An angle beyond a whole turn
   either way is refused. */
TEST_F(Star, HandSetSourceIsAskedForALeadingAngleAsItsLaggingOne)
{
    const struct
    {
        double degrees;
        const char *prompt; /* none: refused */
    } cases[] = {
        {-60.0, "Set the generator phase to 300.0deg."},
        {-0.1, "Set the generator phase to 359.9deg."},
        {-360.0, "Set the generator phase to 0.0deg."},
        {-360.1, nullptr},
    };
    generator.type = GENERATOR_TYPE_STAR_C;
    generator.current_settings.phase[0].voltage = generator.requested_settings.phase[0].voltage = 230.0;
    generator.current_settings.phase[0].current = generator.requested_settings.phase[0].current = 5.0;
    generator.current_settings.frequency = generator.requested_settings.frequency = 50.0;
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.degrees);
        generator.current_settings.phase[0].phase_shift = 0.0;
        current_alert_prompt[0] = '\0';
        std::vector<std::string> prompts = operator_prompts([&c] {
            generator.requested_settings.phase[0].phase_shift = c.degrees;
            update_generator();
            while (generator_wake_take(&gen_wake))
            {
            }
            generator_star_update_settings();
        });
        if (c.prompt == nullptr)
        {
            EXPECT_TRUE(prompts.empty());
            EXPECT_STREQ(current_alert_prompt, "Failed to set generator phase shift.");
            EXPECT_NE(generator_update_failed(), 0);
            EXPECT_EQ(is_generator_set(), 0);
            continue;
        }
        EXPECT_EQ(prompts, std::vector<std::string>{c.prompt});
        EXPECT_STREQ(current_alert_prompt, "");
        EXPECT_EQ(generator_update_failed(), 0);
        EXPECT_NE(is_generator_set(), 0);
    }
    EXPECT_NE(log().find("Out of range phase shift -3601 requested\n"), std::string::npos);
}
}
