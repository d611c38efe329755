/* The TF9100 source driver: its frames as one table (levels out of 4096,
   the current ranges, the 0x17 checksum rule), and its updates against a
   pseudo-terminal that only listens: each quantity sent only when it
   changed, a request outside the source's span refused whole. */
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "benchproto/tf9100.h"
#include "control/cal-control.h"
#include "control/display-codes.h"
#include "generator/generator-tf9100.h"
#include "generator/generator.h"
#include "serial/serial.h"
#include "tests/support/hex-text.h"
#include "tests/support/pty-peer.h"
#include "tests/support/scratch-dir.h"

namespace
{
// Returns a builder's result as hex text; a length of 0 means the builder refused the value, which
// is shown as "nothing" so refusals compare like frames.
std::string frame(int n, const uint8_t *f)
{
    return n == 0 ? "nothing" : hex(std::string((const char *) f, (size_t) n));
}

TEST(Tf9100Frames, LevelsRangesAndChecksums)
{
    uint8_t f[TF9100_FRAME_MAX];
    // No current range has been sent yet. Each current frame updates this, and the cases below are
    // built in order, so a frame can depend on the one before it. A zero current keeps the earlier
    // range: code 8 when there is none, and 5 once 5 A has gone.
    int last = -1;
    const struct
    {
        std::string built;
        const char *bytes;
    } cases[] = {
        {frame(tf9100_voltage_frame(f, 230.0), f), "02 41 05 00 33 35 36 38 DB 17"},
        {frame(tf9100_voltage_frame(f, 264.0), f), "02 41 05 00 34 30 39 36 D8 17"},
        {frame(tf9100_voltage_frame(f, 264.001), f), "nothing"},
        {frame(tf9100_phase_frame(f, 60.0), f), "02 41 06 30 36 38 33 D7 17"},
        {frame(tf9100_phase_frame(f, -30.0), f), "02 41 06 33 37 35 35 DA 17"},
        {frame(tf9100_phase_frame(f, 0.0), f), "02 41 06 34 30 39 36 D9 17"},
        {frame(tf9100_phase_frame(f, 360.0), f), "02 41 06 34 30 39 36 D9 17"},
        {frame(tf9100_phase_frame(f, -360.5), f), "nothing"},
        {frame(tf9100_current_frame(f, 0.0, &last), f), "02 41 07 00 00 38 30 30 30 30 FF 17"},
        {frame(tf9100_current_frame(f, 5.0, &last), f), "02 41 07 00 00 35 33 34 31 33 07 17"},
        {frame(tf9100_current_frame(f, 0.0, &last), f), "02 41 07 00 00 35 30 30 30 30 FC 17"},
        {frame(tf9100_current_frame(f, 0.1, &last), f), "02 41 07 05 00 30 33 34 31 33 07 17"},
        /* Code 6 and level 2996 sum to 0x17: the checksum goes as 0xE8. */
        {frame(tf9100_current_frame(f, 8.77734375, &last), f), "02 41 07 00 00 36 32 39 39 36 E8 17"},
        {frame(tf9100_current_frame(f, 100.001, &last), f), "nothing"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.built, c.bytes);

    // Each current gives its range code and its level out of 4096. A current goes to the range
    // with the lowest code that holds it: 11.5 A stays on code 8 at 785, but 11.0 A drops to code
    // 6 at 3755. Below the lowest range the level only shrinks, so 0.0005 A gives 17.
    const struct
    {
        double amps;
        int code, level;
    } ranges[] = {{60.0, 9, 2048}, {55.0, 8, 3755}, {11.5, 8, 785}, {11.0, 6, 3755}, {5.5, 5, 3755},
                  {1.1, 3, 3755},  {0.55, 2, 3755}, {0.11, 0, 3755}, {0.0005, 0, 17}};
    for (const auto &r : ranges)
    {
        ASSERT_EQ(tf9100_current_frame(f, r.amps, &last), 12);
        char expected[8];
        // The expected text is five characters: a one-digit code and a zero-padded four-digit
        // level, 9 and 2048 giving "92048".
        snprintf(expected, sizeof(expected), "%1d%04d", r.code, r.level);
        // Bytes 5 to 9 of the 12-byte current frame carry the code and level as ASCII digits.
        EXPECT_EQ(std::string((const char *) f + 5, 5), expected) << r.amps;
        EXPECT_EQ(last, r.code);
    }
}

// Each test starts with a TF9100 whose three phases are unset (-1) and which has no current range,
// on a pseudo-terminal that records frames and never answers.
class Tf9100Update : public testing::Test
{
  protected:
    scratch_dir dir;
    pty_peer source{[](const std::string &) -> std::vector<std::string> { return {}; }};

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        pthread_mutex_init(&serial_write_lock, nullptr);
        generator_initialise_working_data();
        generator.type = GENERATOR_TYPE_TF9100;
        for (int p = 0; p < 3; p++)
        {
            generator.current_settings.phase[p].voltage = -1.0;
            generator.current_settings.phase[p].current = -1.0;
            generator.current_settings.phase[p].phase_shift = -1.0;
        }
        // With no range, the first zero current goes out on code 8, which matches the start frame
        // expected below.
        last_current_range = -1;
        generator.port = serial_open(source.device().c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_GE(generator.port, 0);
    }
    void TearDown() override
    {
        serial_close(generator.port);
        fclose(log_file);
        log_file = nullptr;
    }
    // Builds a fresh request in which phase 1's voltage is only logged, then runs one update on
    // this thread, so the frames have been written when it returns.
    void apply(double volts, double amps, double degrees, double hertz)
    {
        generator_settings_t r = {};
        r.phase[0].voltage = volts;
        r.phase[0].current = amps;
        r.phase[0].phase_shift = degrees;
        r.phase[1].voltage = 57.7; /* logged, never sent */
        r.frequency = hertz;
        generator_request_settings(&r);
        generator_tf9100_update_settings();
    }
    /* What the source has received, once it holds the bytes the test
       expects (or after two seconds). */
    std::string sent(const std::string &expected) { return hex(source.received(unhex(expected).size())); }
};

TEST_F(Tf9100Update, EachQuantityGoesOnlyWhenItChanged)
{
    /* The start request sends all three. */
    apply(0.0, 0.0, 0.0, 50.0);
    // The start request sends the voltage, phase and current frames in that order. The next
    // request adds only voltage and current, because the phase has not changed.
    std::string expected = "02 41 05 00 30 30 30 30 C5 17 02 41 06 34 30 39 36 D9 17 02 41 07 00 00 38 30 30 30 30 FF 17";
    EXPECT_EQ(sent(expected), expected);
    EXPECT_NE(is_generator_set(), 0);

    expected += " 02 41 05 00 33 35 36 38 DB 17 02 41 07 00 00 35 33 34 31 33 07 17";
    apply(230.0, 5.0, 0.0, 50.0);
    EXPECT_EQ(sent(expected), expected);

    /* Only the frequency: nothing sent, recorded in hertz. */
    apply(230.0, 5.0, 0.0, 49.5);
    // Waiting for one byte more than expected makes the wait run its full time, so any frame sent
    // for the frequency alone would show up here.
    EXPECT_EQ(hex(source.received(unhex(expected).size() + 1)), expected);
    EXPECT_EQ(generator.current_settings.frequency, 49.5);
    EXPECT_EQ(generator.current_readings[0].frequency, 49.5);
    EXPECT_NE(is_generator_set(), 0);
    // The settings log line lists all three phases and the frequency, including the logged-only
    // 57.7 V.
    EXPECT_NE(std::string(dir.read("cal-log.txt")).find("Settings 230.000V 5.00000A 0.000 deg   57.700V 0.00000A "
                                                          "0.000 deg   0.000V 0.00000A 0.000 deg   49.50Hz\n"),
              std::string::npos);
}

TEST_F(Tf9100Update, ARequestOutsideTheSpanIsRefusedWhole)
{
    apply(230.0, 5.0, 60.0, 50.0);
    // The pause lets the peer record the first request's frames, so that before counts them too.
    usleep(300000);
    const size_t before = source.requests().size();
    // 120 A is beyond the current frames' reach, since even 100.001 A builds nothing. The 200 V in
    // the same request is refused along with it, so the recorded voltage stays at 230.
    apply(200.0, 120.0, 60.0, 50.0);
    usleep(300000);
    EXPECT_EQ(source.requests().size(), before);
    EXPECT_EQ(generator.current_settings.phase[0].voltage, 230.0);
    EXPECT_EQ(is_generator_set(), 0);
    EXPECT_NE(generator_update_failed(), 0);
    EXPECT_STREQ(current_alert_prompt, "TF9100 settings 200.000 V, 120.00000 A, 60.000 deg are outside the source's span");
}
}
