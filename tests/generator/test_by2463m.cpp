/* The BY2463M source driver: its messages as tables, and its readings
   cycle against a scripted source on a pseudo-terminal (level frames mixed
   into the text, a reply that is only a level frame). */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "generator/generator-by2463m.h"
#include "generator/generator.h"
#include "refmeter/by2463m.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"
#include "tests/support/hex-text.h"
#include "tests/support/pty-peer.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
generator_settings_t request(double volts, double amps, double degrees)
{
    generator_settings_t r = {};
    r.phase[0].voltage = volts;
    r.phase[0].current = amps;
    r.phase[0].phase_shift = degrees;
    r.frequency = 50.0;
    return r;
}

std::string message(double volts, double amps, double degrees, double last_voltage)
{
    generator_settings_t r = request(volts, amps, degrees);
    unsigned char m[7];
    int n = by2463m_set_source_message(&r, last_voltage, m);
    return std::string((const char *) m, (size_t) n);
}

TEST(By2463mMessages, SetSourceCodesCurrentAndRestart)
{
    const struct
    {
        double amps, degrees, last_voltage;
        const char *bytes;
    } cases[] = {
        {5.0, 75.5, 230.0, "5E 92 04 00 01 F4 20"},
        {5.0, 60.0, 230.0, "5E 92 04 01 01 F4 20"},
        {5.0, 36.9, 230.0, "5E 92 04 02 01 F4 20"},
        {5.0, 36.87, 230.0, "5E 92 04 02 01 F4 20"},  /* 0.8L */
        {5.0, -36.87, 230.0, "5E 92 04 05 01 F4 20"}, /* 0.8C, a leading angle */
        {5.0, -60.0, 230.0, "5E 92 04 06 01 F4 20"},
        {5.0, 75.52, 230.0, "5E 92 04 00 01 F4 20"},
        {5.0, 360.0, 230.0, "5E 92 04 03 01 F4 20"},
        {0.0, 45.0, 230.0, "5E 92 04 03 00 00 01"},   /* no current, no angle to put out */
        {5.0, 323.1, 230.0, "5E 92 04 05 01 F4 20"},
        {5.0, 300.0, 230.0, "5E 92 04 06 01 F4 20"},
        {5.0, 284.5, 230.0, "5E 92 04 07 01 F4 20"},
        {5.0, 0.0, 230.0, "5E 92 04 03 01 F4 20"},
        {10.0, 0.0, 230.0, "5E 92 04 03 03 E8 20"},
        {10.01, 0.0, 230.0, "5E 92 04 03 03 E9 40"},
        {1.0, 0.0, 230.0, "5E 92 04 03 00 64 05"},
        {0.57, 0.0, 230.0, "5E 92 04 03 00 39 05"},
        {0.2, 0.0, 230.0, "5E 92 04 03 00 14 01"},
        {50.0, 0.0, 0.0, "5E 9C 04 03 13 88 40"}, /* after a stop the source is restarted */
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(message(230.0, c.amps, c.degrees, c.last_voltage)), c.bytes) << c.amps << " A " << c.degrees;
    /* 655.36 A does not fit two bytes, and the source has no code for
       these angles: nothing to send. */
    EXPECT_EQ(message(230.0, 655.36, 0.0, 230.0), "");
    for (double degrees : {45.0, 36.7, 37.1, -30.0, 180.0})
        EXPECT_EQ(message(230.0, 5.0, degrees, 230.0), "") << degrees;
    EXPECT_EQ(by2463m_voltage_range(230.0), 220000);
    EXPECT_EQ(by2463m_voltage_range(99.9), 57700);
    EXPECT_EQ(by2463m_voltage_range(380.0), 380000);
}

TEST(By2463mReports, PatternsAndTheTwoAngleForms)
{
    double v[3];
    const std::string voltages = "U1;230.01;U2;0;U3;0;U1Dc;0;U2Dc;0;U3Dc;0;U12;0;U23;0;U31;0";
    ASSERT_EQ(by2463m_parse(BY2463M_VOLTAGES, 0, voltages.c_str(), v), 1);
    EXPECT_FLOAT_EQ(v[0], 230.01f);
    EXPECT_EQ(by2463m_parse(BY2463M_VOLTAGES, 0, voltages.substr(0, voltages.rfind(';')).c_str(), v), 0);
    const char *three = "A1;60.0;A2;0;A3;0";
    const char *nine = "AU12;120;AU23;120;AU31;120;AI12;0;AI23;0;AI31;0;A1;59.5;A2;0;A3;0";
    EXPECT_EQ(by2463m_parse(BY2463M_ANGLES, 0, three, v), 1);
    EXPECT_EQ(by2463m_parse(BY2463M_ANGLES, 1, three, v), 0);
    ASSERT_EQ(by2463m_parse(BY2463M_ANGLES, 1, nine, v), 1);
    EXPECT_FLOAT_EQ(v[0], 59.5f);
    EXPECT_EQ(by2463m_parse(BY2463M_POWER_FACTORS, 0, "PF1;0.5;PF2;1;PF3;1", v), 0);
}

/* A source whose replies carry level frames: in the middle of the text,
   and for the current a reply that is only a level frame, its text in a
   second reply. */
class By2463m : public testing::Test
{
  protected:
    scratch_dir dir;
    pty_peer source{[](const std::string &r) -> std::vector<std::string> {
        const std::string level_v("\xC7\xA0\x10\x45\x00\x00", 6), level_i("\xC7\xA3\x05\x00\x00\x00", 6);
        if (r == std::string("\x5E\xB0\x00", 3))
            return {"U1;230.0;U2;0;U3;0;U1Dc;0;" + level_v + "U2Dc;0;U3Dc;0;U12;0;U23;0;U31;0"};
        if (r == std::string("\x5E\xB1\x00", 3))
            return {level_i, "I1;5.0;I2;0;I3;0;I1Dc;0;I2Dc;0;I3Dc;0"};
        if (r == std::string("\x5E\xB2\x00", 3))
            return {"A1;60.0;A2;0;A3;0"};
        if (r == std::string("\x5E\xB3\x00", 3))
            return {"PF1;0.5;PF2;0;PF3;0;PF;0.5"};
        return {};
    }};

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        pthread_mutex_init(&serial_write_lock, nullptr);
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        generator.type = GENERATOR_TYPE_BY2463M;
        generator.current_settings.voltage_range = 220000;
        generator.current_settings.current_range = 10000;
        generator.port = serial_open(source.device().c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_GE(generator.port, 0);
        by2463m_read_timeout_ms = 500;
    }
    void TearDown() override
    {
        serial_close(generator.port);
        fclose(log_file);
        log_file = nullptr;
    }
};

TEST_F(By2463m, LevelFramesAreTakenOutAndTheTextReadsAsTheReference)
{
    ASSERT_EQ(get_ref_meter_values(), 0);
    const generator_readings_t &own = generator.current_readings[0];
    EXPECT_EQ(own.voltage_percentage, 1045);
    EXPECT_DOUBLE_EQ(own.voltage[0], 1045 * 220000 / 1000.0);
    EXPECT_EQ(own.current_percentage, 500);
    const ref_meter_phase_t &a = ref_meter_readings.phase[PHASE_RED];
    EXPECT_FLOAT_EQ(a.voltage, 230.0f);
    EXPECT_FLOAT_EQ(a.current, 5.0f);
    EXPECT_NEAR(a.phase_shift, M_PI / 3.0, 1e-6);
    EXPECT_NEAR(a.active_power, 575.0, 1e-3);
    EXPECT_NEAR(a.reactive_power, 995.9, 0.1);
    EXPECT_NEAR(a.apparent_power, 1150.0, 1e-3);
    EXPECT_EQ(ref_meter_readings.no_response, 0);
    const std::vector<std::string> sent = source.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(hex(sent[3]), "5E B3 00");

    /* With a reference meter of its own configured, the source's readings
       stay out of the reference record. */
    reference_emeter_initialise_working_data();
    ref_meter_readings.type = REF_METER_TYPE_BY2463M;
    ASSERT_EQ(get_ref_meter_values(), 0);
    EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 0.0);
}

/* A level frame: kind, a four-digit value in packed BCD, two unused bytes. */
std::string level_frame(int kind, int value)
{
    const unsigned char f[BY2463M_LEVEL_FRAME] = {0xC7, (unsigned char) kind,
                                                  (unsigned char) (value / 1000 % 10 << 4 | value / 100 % 10),
                                                  (unsigned char) (value / 10 % 10 << 4 | value % 10), 0, 0};
    return std::string((const char *) f, sizeof(f));
}

/* Each level frame goes to the readings of the phase its kind names: a
   source that reports the levels of all three phases, in phase order,
   leaves every phase its own. */
TEST_F(By2463m, LevelFrameOfAPhaseGoesToThatPhase)
{
    const int voltage[3] = {1045, 1040, 1035}, current[3] = {500, 250, 125}, angle[3] = {600, 610, 620};
    auto frames = [](int kind, const int values[3]) {
        return level_frame(kind, values[0]) + level_frame(kind + 1, values[1]) + level_frame(kind + 2, values[2]);
    };
    const std::string v = frames(0xA0, voltage), i = frames(0xA3, current), a = frames(0xA6, angle);
    source.set_responder([v, i, a](const std::string &r) -> std::vector<std::string> {
        if (r == std::string("\x5E\xB0\x00", 3))
            return {v + "U1;230.0;U2;0;U3;0;U1Dc;0;U2Dc;0;U3Dc;0;U12;0;U23;0;U31;0"};
        if (r == std::string("\x5E\xB1\x00", 3))
            return {"I1;5.0;I2;0;I3;0;" + i + "I1Dc;0;I2Dc;0;I3Dc;0"};
        if (r == std::string("\x5E\xB2\x00", 3))
            return {"A1;60.0;A2;0;A3;0" + a};
        return {"PF1;0.5;PF2;0;PF3;0;PF;0.5"};
    });
    ASSERT_EQ(get_ref_meter_values(), 0);
    for (int p = 0; p < 3; p++)
    {
        SCOPED_TRACE(p);
        const generator_readings_t &own = generator.current_readings[p];
        EXPECT_EQ(own.voltage_percentage, voltage[p]);
        EXPECT_DOUBLE_EQ(own.voltage[0], voltage[p] * 220000 / 1000.0);
        EXPECT_EQ(own.current_percentage, current[p]);
        EXPECT_DOUBLE_EQ(own.current[0], current[p] * 10000 / 1000.0);
        EXPECT_EQ(own.phase_shift[0], angle[p]);
    }
    EXPECT_NE(dir.read("cal-log.txt").find("Phase shift[1] is 610.000000\n"), std::string::npos);
    /* The texts around the frames still read whole. */
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[PHASE_RED].current, 5.0f);
    EXPECT_NEAR(ref_meter_readings.phase[PHASE_RED].phase_shift, M_PI / 3.0, 1e-6);
}

TEST_F(By2463m, SteadyOnlyWhenTheWholeCycleIs)
{
    ASSERT_EQ(get_ref_meter_values(), 0);
    ASSERT_EQ(get_ref_meter_values(), 0);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_STEADY);
    /* The current moves, the power factors (asked last) do not. */
    source.set_responder([](const std::string &r) -> std::vector<std::string> {
        if (r == std::string("\x5E\xB1\x00", 3))
            return {"I1;5.5;I2;0;I3;0;I1Dc;0;I2Dc;0;I3Dc;0"};
        if (r == std::string("\x5E\xB0\x00", 3))
            return {"U1;230.0;U2;0;U3;0;U1Dc;0;U2Dc;0;U3Dc;0;U12;0;U23;0;U31;0"};
        if (r == std::string("\x5E\xB2\x00", 3))
            return {"A1;60.0;A2;0;A3;0"};
        return {"PF1;0.5;PF2;0;PF3;0;PF;0.5"};
    });
    ASSERT_EQ(get_ref_meter_values(), 0);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_CHANGING);
}

TEST_F(By2463m, SilentSourceIsToldOnceAndTheUpdateFails)
{
    source.set_responder([](const std::string &) -> std::vector<std::string> { return {}; });
    generator.requested_settings = request(230.0, 5.0, 0.0);
    update_generator();
    generator_by2463m_update_settings();
    EXPECT_EQ(generator.no_response, 1);
    EXPECT_NE(generator_update_failed(), 0);
    EXPECT_STREQ(current_alert_prompt, "The generator does not answer the handshake");
    EXPECT_EQ(source.requests().size(), (size_t) BY2463M_ACK_ATTEMPTS);
}

/* Bytes that are not the handshake fail the attempt as silence does, but
   the log shows what came (a few lines a minute). */
TEST_F(By2463m, WrongHandshakeAnswerIsLoggedWithItsBytes)
{
    source.set_responder([](const std::string &) -> std::vector<std::string> { return {"\x06\x55"}; });
    EXPECT_EQ(test_ack(), 0);
    EXPECT_EQ(generator.response_failures, BY2463M_ACK_ATTEMPTS);
    const std::string text = dir.read("cal-log.txt");
    EXPECT_EQ(count_occurrences(text, "BY2463M source handshake answer dropped, not 88 (2 bytes): 06 55\n"),
              (size_t) FAULT_LOG_LINES);
    EXPECT_NE(text.find("No response from the generator - total failures = 10\n"), std::string::npos);
}
}

namespace
{
/* The reading on a tick gives way to a settings request that comes while
   the source is silent: between the handshake attempts, and between the
   readings of a source that acknowledges but does not answer them. It
   stops before its next message, and the wake-up stays for the driver's
   loop, which takes it next. */
TEST_F(By2463m, TickReadingOfASilentSourceGivesWayToARequest)
{
    const std::string handshake("\x88"), first_reading("\x5E\xB0\x00", 3);
    const struct
    {
        const char *what;
        pty_peer::responder_t source;
        std::string message; /* what goes unanswered */
    } cases[] = {
        {"silent source", [](const std::string &) -> std::vector<std::string> { return {}; }, handshake},
        {"readings unanswered",
         [handshake](const std::string &r) -> std::vector<std::string> {
             if (r == handshake)
                 return {handshake};
             return {};
         },
         first_reading},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        source.set_responder(c.source);
        current_alert_prompt[0] = '\0';
        const size_t before = source.requests().size();
        auto unanswered = [&] {
            std::vector<std::string> sent = source.requests();
            return (size_t) std::count_if(sent.begin() + (long) before, sent.end(), [&c](const std::string &r) {
                return r.size() == c.message.size() && r[0] == c.message[0];
            });
        };
        std::thread tick([] { generator_get_settings(); });
        for (int waits = 0; unanswered() == 0 && waits < 3000; waits++)
            usleep(10000);
        update_generator();
        tick.join();
        /* The message under way when the request came, and at most one more. */
        EXPECT_LE(unanswered(), 2u);
        EXPECT_EQ(generator_wake_take(&gen_wake), 1);
        EXPECT_STREQ(current_alert_prompt, ""); /* giving way is no silence */
    }
    EXPECT_EQ(count_occurrences(dir.read("cal-log.txt"), "Generator reading set aside for an update\n"), 2u);
}

TEST_F(By2463m, UpdatesAfterTheHandshakeStopAndRestart)
{
    source.set_responder([](const std::string &r) -> std::vector<std::string> {
        if (r == "\x88")
            return {"\x88"};
        return {};
    });
    const struct
    {
        double volts;
        const char *sent;
    } steps[] = {
        {0.0, "88 5E 91 00"},
        {230.0, "88 5E 9C 04 01 01 F4 20"}, /* restarted after the stop */
        {230.0, "88 5E 92 04 01 01 F4 20"},
    };
    size_t before = 0;
    for (const auto &s : steps)
    {
        generator.requested_settings = request(s.volts, 5.0, 60.0);
        update_generator();
        generator_by2463m_update_settings();
        size_t n = (strlen(s.sent) + 1) / 3;
        EXPECT_EQ(hex(source.received(before + n).substr(before)), s.sent);
        before += n;
        EXPECT_EQ(generator_update_failed(), 0);
        EXPECT_NE(is_generator_set(), 0);
    }
}
}
