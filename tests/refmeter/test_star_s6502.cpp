/* The Star S6502 driver: its packed-decimal fields and what one request
   collected, from hex, and readings cycles against a scripted meter on a
   pseudo-terminal (replies in bursts, too short or too long, each told in
   the log, scaled by the Star source's current range). */
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "refmeter/ref-meter-star-s6502.h"
#include "serial/serial.h"
#include "tests/support/pty-peer.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
std::string field(bool negative, long long value)
{
    std::string f(1, (char) (negative ? 0x01 : 0x00));
    char digits[16];
    snprintf(digits, sizeof(digits), "%08lld", value);
    for (int k = 0; k < 8; k += 2)
        f += (char) (((digits[k] - '0') << 4) | (digits[k + 1] - '0'));
    return f;
}

/* 230 V, 5000 on the current fields, 1150.0 on the active powers, -300 on
   phase 3's reactive power, power factor 0.5 and 0.866. */
std::string reply()
{
    std::string r = "\x55\xAA";
    const long long values[16] = {2300000, 2299000, 2301000, 5000,     5000,    5000, 11500000, 11500000,
                                  11500000, 0,     0,       0,        3000000, 0,    5000,     8660};
    for (int k = 0; k < 16; k++)
        r += field(k == 12, values[k]);
    return r;
}

TEST(StarS6502Fields, SignBitAndPackedDigits)
{
    const struct
    {
        std::string bytes;
        long long value;
    } cases[] = {
        {std::string("\x00\x02\x30\x00\x00", 5), 2300000},
        {std::string("\x01\x02\x30\x00\x00", 5), -2300000},
        {std::string("\xFE\x00\x00\x50\x00", 5), 5000},  /* only the lowest bit is the sign */
        {std::string("\x00\x00\x00\x00\x0F", 5), 15},    /* a nibble above 9 weighs as its value */
    };
    for (const auto &c : cases)
        EXPECT_EQ(star_s6502_field((const uint8_t *) c.bytes.data()), c.value);
    long long fields[STAR_S6502_FIELDS];
    std::string r = reply();
    EXPECT_EQ(star_s6502_decode((const uint8_t *) r.data(), 81, fields), -1);
    EXPECT_EQ(star_s6502_decode((const uint8_t *) (r + "x").data(), 83, fields), -1);
    ASSERT_EQ(star_s6502_decode((const uint8_t *) r.data(), 82, fields), 0);
    EXPECT_EQ(fields[12], -3000000);
}

class StarS6502 : public testing::Test
{
  protected:
    scratch_dir dir;
    std::string answer = reply();
    /* The reply in three bursts. */
    pty_peer meter{[this](const std::string &) {
        return std::vector<std::string>{answer.substr(0, 30), answer.substr(30, 40), answer.substr(70)};
    }};

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        pthread_mutex_init(&serial_write_lock, nullptr);
        generator_initialise_working_data();
        generator.num_phases = 1;
        reference_emeter_initialise_working_data();
        ref_meter_readings.port = serial_open(meter.device().c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_GE(ref_meter_readings.port, 0);
    }
    void TearDown() override
    {
        serial_close(ref_meter_readings.port);
        fclose(log_file);
        log_file = nullptr;
    }
};

TEST_F(StarS6502, ReadingsScaledByTheSourcesCurrentRange)
{
    generator_set_current_scaling(2.0);
    ref_meter_readings.phase[PHASE_RED].power_factor = 0.25;
    ref_meter_readings.phase[PHASE_YELLOW].power_factor = 0.75;
    EXPECT_EQ(ref_emeter_get(), 0);
    EXPECT_EQ(meter.requests().back(), std::string("\xE8\x00", 2));
    const ref_meter_phase_t &a = ref_meter_readings.phase[PHASE_RED];
    EXPECT_FLOAT_EQ(a.voltage, 230.0f);
    EXPECT_FLOAT_EQ(a.current, 1.0f);
    EXPECT_FLOAT_EQ(a.active_power, 2300.0f);
    EXPECT_FLOAT_EQ(a.power_factor, 0.5f);
    EXPECT_FLOAT_EQ(a.reactive_power_factor, 0.866f);
    /* Only phase 1 gets the power-factor pair. */
    EXPECT_EQ(ref_meter_readings.phase[PHASE_YELLOW].power_factor, 0.75);
    const ref_meter_phase_t &c = ref_meter_readings.phase[PHASE_BLUE];
    EXPECT_FLOAT_EQ(c.reactive_power, -600.0f);
    EXPECT_NEAR(c.phase_shift, atan2(-600.0, 2300.0), 1e-6);
    EXPECT_EQ(ref_meter_readings.phase[PHASE_YELLOW].phase_shift, 0.0);
    EXPECT_DOUBLE_EQ(a.apparent_power, a.voltage * a.current);
    EXPECT_EQ(ref_meter_readings.no_response, 0);

    /* The current switched off: currents and powers read 0. */
    generator_set_current_scaling(0.0);
    EXPECT_EQ(ref_emeter_get(), 0);
    EXPECT_EQ(a.current, 0.0);
    EXPECT_EQ(a.active_power, 0.0);
    EXPECT_FLOAT_EQ(a.voltage, 230.0f);
}

TEST_F(StarS6502, RepliesOfAnyOtherLengthCountAsNoResponse)
{
    const struct
    {
        const char *what;
        std::vector<std::string> bursts;
    } cases[] = {
        {"81 bytes", {answer.substr(0, 81)}},
        {"83 bytes", {answer + std::string(1, '\0')}},
        {"silence", {}},
    };
    generator_set_current_scaling(1.0);
    ASSERT_EQ(ref_emeter_get(), 0);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> bursts = c.bursts;
        meter.set_responder([bursts](const std::string &) { return bursts; });
        int failures = ref_meter_readings.response_failures;
        EXPECT_EQ(ref_emeter_get(), 0);
        EXPECT_EQ(ref_meter_readings.no_response, 1);
        EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NO_RESPONSE);
        EXPECT_EQ(ref_meter_readings.response_failures, failures + 1);
        /* The values stay as they were. */
        EXPECT_FLOAT_EQ(ref_meter_readings.phase[PHASE_RED].current, 0.5f);
    }
    /* The log tells a reply of another length from silence. */
    const std::string text = dir.read("cal-log.txt");
    EXPECT_NE(text.find("Star S6502 reply of 81 bytes, expected 82 - total failures = 1\n"), std::string::npos);
    EXPECT_NE(text.find("Star S6502 reply of 83 bytes, expected 82 - total failures = 2\n"), std::string::npos);
    EXPECT_EQ(count_occurrences(text, "No response from the reference meter"), 1u);
    EXPECT_NE(text.find("No response from the reference meter - total failures = 3\n"), std::string::npos);
}

/* What one request collected, from its bytes: one byte short is a failure
   that names its length; the whole reply is read, and traced when asked. */
TEST_F(StarS6502, CollectedReplyTakenFromBytes)
{
    const std::string whole = answer;
    star_s6502_take_reply((const uint8_t *) whole.data(), STAR_S6502_REPLY - 1);
    EXPECT_EQ(ref_meter_readings.response_failures, 1);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NO_RESPONSE);
    EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 0.0);
    ref_meter_readings.log_responses = 1;
    generator_set_current_scaling(1.0);
    star_s6502_take_reply((const uint8_t *) whole.data(), STAR_S6502_REPLY);
    EXPECT_EQ(ref_meter_readings.no_response, 0);
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 230.0f);
    const std::string text = dir.read("cal-log.txt");
    EXPECT_NE(text.find("Star S6502 reply of 81 bytes, expected 82 - total failures = 1\n"), std::string::npos);
    EXPECT_NE(text.find("55 AA 00 02 30 00 00 00 02 29 90 00 "), std::string::npos);
}
}
