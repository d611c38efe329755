/* The PTC8320M source driver: its frames as one table, what its frame
   assembler makes of the line (a checksum of 0x17, restarts, overlong and
   too short runs, HC3100 frames found by their length), and its updates
   against an echoing source on a pseudo-terminal. */
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "benchproto/ptc8320m.h"
#include "control/cal-control.h"
#include "control/display-codes.h"
#include "generator/generator-ptc8320m.h"
#include "generator/generator.h"
#include "meter/meter-record.h"
#include "refmeter/hc3100.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"
#include "tests/support/hex-text.h"
#include "tests/support/paced-line.h"
#include "tests/support/pty-peer.h"
#include "tests/support/scratch-dir.h"

namespace
{
std::string as_string(const unsigned char *f, int n)
{
    return n < 0 ? "refused" : std::string((const char *) f, (size_t) n);
}

const char settings_230v_5a[] = "42300050050000003600100000000000000000";

std::string settings_body(double volts, double amps, double degrees, double hertz)
{
    char body[PTC8320M_SETTINGS_BODY + 1];
    return ptc8320m_settings_body(volts, amps, degrees, hertz, body) == 0 ? body : "refused";
}

TEST(Ptc8320mFrames, ExactBytes)
{
    unsigned char f[64];
    const struct
    {
        std::string built;
        std::string bytes;
    } frames[] = {
        {as_string(f, ptc8320m_configuration_frame(f)),
         "01 FF 02 30 30 30 30 30 30 30 30 30 30 30 30 31 73 17"},
        {as_string(f, ptc8320m_error_unit_setup_frame(f, 0)),
         "01 42 02 30 38 30 30 31 34 34 30 30 30 30 30 31 84 17"},
        {as_string(f, ptc8320m_error_unit_setup_frame(f, 3)),
         "01 45 02 30 38 30 30 31 34 34 30 30 30 30 30 31 84 17"},
        {as_string(f, ptc8320m_short_frame(f, 0x42, PTC8320M_ERROR_UNIT_COMMAND)), "01 42 0B 0B 17"},
        {as_string(f, ptc8320m_short_frame(f, PTC8320M_SOURCE, PTC8320M_SWITCH_OFF)), "01 92 03 03 17"},
        {as_string(f, ptc8320m_short_frame(f, PTC8320M_SOURCE, PTC8320M_PASS_THROUGH_ON)), "01 92 0E 0E 17"},
        {as_string(f, ptc8320m_short_frame(f, PTC8320M_SOURCE, PTC8320M_PASS_THROUGH_OFF)), "01 92 0F 0F 17"},
        {as_string(f, ptc8320m_frame(f, 64, PTC8320M_SOURCE, PTC8320M_SET, settings_230v_5a, 38)),
         "01 92 02 " + hex(settings_230v_5a) + " 3F 17"},
    };
    for (const auto &c : frames)
        EXPECT_EQ(hex(c.built), c.bytes);

    const unsigned char range_data[] = {1, 2, 3};
    const char *range_frames[] = {"02 08 00 30 37 01 8A 03", "02 08 00 30 37 02 89 03", "02 08 00 30 37 03 88 03"};
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(hex(as_string(f, hc3100_frame_build(f, 64, HSIANG_HC3100_SELECT_CURRENT_RANGE, &range_data[k], 1))),
                  range_frames[k]);
}

TEST(Ptc8320mFrames, SettingsBodiesAndRanges)
{
    const struct
    {
        double volts, amps, degrees, hertz;
        const char *body;
    } cases[] = {
        {230.0, 5.0, 0.0, 50.0, "42300050050000003600100000000000000000"},
        {230.0, 10.0, 0.0, 50.0, "42300050050000003600200000000000000000"},  /* 10 A: on the 5 A basis */
        {230.0, 10.5, 0.0, 50.0, "42300500050000003600021000000000000000"},  /* 10.5 x 2 = 21 % of 50 A */
        {230.0, 5.0, -30.0, 50.0, "4230005005000000-300100000000000000000"},  /* minus sign in the field */
        {230.0, 5.0, 60.0, 49.99, "42300050049990000600100000000000000000"}, /* truncated, not rounded */
        {999.9, 499.5, 999.9, 99.99, "49999500099990009999999000000000000000"},
        {1000.0, 5.0, 0.0, 50.0, "refused"},
        {230.0, 5.0, 0.0, 100.0, "refused"},
        {230.0, 5.0, -100.0, 50.0, "refused"},
        {230.0, 5.0, 1000.0, 50.0, "refused"},
        {230.0, 500.0, 0.0, 50.0, "refused"}, /* 1000 % */
    };
    for (const auto &c : cases)
        EXPECT_EQ(settings_body(c.volts, c.amps, c.degrees, c.hertz), c.body) << c.volts << " V " << c.amps << " A "
                                                                             << c.degrees << " deg " << c.hertz;
    EXPECT_EQ(hsiang_hc3100_current_range(12.5), HSIANG_HC3100_100A_RANGE);
    EXPECT_EQ(hsiang_hc3100_current_range(12.49), HSIANG_HC3100_10A_RANGE);
    EXPECT_EQ(hsiang_hc3100_current_range(1.25), HSIANG_HC3100_10A_RANGE);
    EXPECT_EQ(hsiang_hc3100_current_range(1.249), HSIANG_HC3100_1A_RANGE);
    EXPECT_EQ(hsiang_hc3100_current_range(5.0), HSIANG_HC3100_10A_RANGE);
}

class Ptc8320mLine : public testing::Test
{
  protected:
    scratch_dir dir;
    msg_t m;

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        generator_initialise_working_data();
        hc3100_queues_reset();
        generator_grab_init(&m, 0);
    }
    void TearDown() override
    {
        fclose(log_file);
        log_file = nullptr;
    }
    void feed(const std::string &hex_text)
    {
        const std::string b = unhex(hex_text);
        process_incoming_bytes(&m, (const unsigned char *) b.data(), (int) b.size());
    }
    std::string log() const { return dir.read("cal-log.txt"); }
};

TEST_F(Ptc8320mLine, SourceFramesAreCheckedAndLogged)
{
    /* An error report, a frame that does not check, then a good one from
       another address: the link state follows each. */
    feed("01 42 31 2B 30 30 30 31 32 4F 17");
    EXPECT_EQ(generator.no_response, 0);
    feed("01 92 0E 0F 17");
    EXPECT_EQ(generator.no_response, 1);
    feed("55 AA 01 92 0E 0E 17");
    EXPECT_EQ(generator.no_response, 0);
    /* A settings echo, and a configuration-sized frame. */
    feed("01 92 02 " + hex(settings_230v_5a) + " 3F 17");
    feed("01 92 02 30 30 30 30 30 30 30 30 30 30 30 30 31 73 17");
    const std::string text = log();
    EXPECT_NE(text.find("Got 11 bytes: 01 42 31 2B 30 30 30 31 32 4F 17 \n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 1 is: Meter  1: 1   0.012%\n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 1 [5] is bad 92 0E 0F  [FFFFFFFF]\n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 1 is: Meter XX: [3] 0E \n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 1 is: Meter XX: 230.000000V, Ib 5 phase 0, 360.000000 degrees , 100% of Ib [41] 02 "
                        "34 32 33"),
              std::string::npos);
    EXPECT_NE(text.find("0: Message 1 is: Meter XX: STOP!\n"), std::string::npos);
}

TEST_F(Ptc8320mLine, FramingEdges)
{
    /* A checksum of 0x17 is the checksum, not the end: the frame comes
       whole. */
    feed("01 92 05 12 17 17");
    /* A 0x01 inside a frame starts it again; a frame may span reads. */
    feed("01 92 0E 01 92 0F");
    feed(" 0F 17");
    /* No room for an address and a checksum. */
    feed("01 17 01 92 17");
    std::string text = log();
    EXPECT_NE(text.find("0: Message 1 is: Meter XX: [4] 05 12 \n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 1 is: Meter XX: [3] 0F \n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 1 [2] is too short\n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 1 [3] is too short\n"), std::string::npos);
    EXPECT_EQ(text.find("is bad"), std::string::npos);

    /* A run that fills the buffer without an end is dropped, and the next
       frame is still found. */
    std::string run = "01";
    for (int k = 0; k < 1100; k++)
        run += " 30";
    feed(run + " 01 92 0E 0E 17");
    text = log();
    EXPECT_NE(text.find("0: Message of 1024 bytes without an end byte dropped\n"), std::string::npos);
    EXPECT_EQ(generator.no_response, 0);
}

TEST_F(Ptc8320mLine, Hc3100FramesEndWhereTheirLengthSays)
{
    /* Its checksum is 0x03, the ETX's value: the frame still comes whole
       and reaches the reply queue without its STX and ETX. */
    feed("02 08 00 83 37 35 03 03");
    unsigned char reply[HC3100_SLOT_BYTES];
    ASSERT_EQ(hc3100_take_reply(reply, 0), 6);
    EXPECT_EQ(hex(as_string(reply, 6)), "08 00 83 37 35 03");
    /* A frame that does not sum to 0xFF, and one whose length prefix
       disagrees with where its ETX is, are logged and not queued. */
    feed("02 07 00 11 37 AC 03");
    feed("02 00 01 11 37 AB 03");
    feed("02 41 03");
    EXPECT_EQ(hc3100_take_reply(reply, 0), 0);
    const std::string text = log();
    EXPECT_NE(text.find("0: Message 2 [7/7] is bad 07 00 11 37 AC \nsumcheck is [01]\n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 2 [7/0] is bad 00 01 11 37 AB \n"), std::string::npos);
    EXPECT_NE(text.find("0: Message 2 [3/65] is bad 41 \ntoo short for a frame\n"), std::string::npos);
}

/* A collection reads until the line is quiet, and each of its reads ends
   where a frame ends: on a line with a gap of 5 s, a frame that comes half
   a second after a whole one gets a read of its own and is still
   collected, while a frame in two pieces is read whole, also when its
   first piece ends in what could be its end (a source frame's checksum of
   0x17, an HC3100 checksum equal to its ETX). The line hangs up once read,
   which ends the collection. */
TEST_F(Ptc8320mLine, CollectionReadsEndWhereFramesEnd)
{
    const struct
    {
        const char *what;
        std::vector<paced_line::piece> pieces;
        std::vector<std::string> reads;
    } cases[] = {
        {"two frames half a second apart",
         {{0, unhex("01 92 0E 0E 17")}, {500, unhex("01 92 0F 0F 17")}},
         {"01 92 0E 0E 17", "01 92 0F 0F 17"}},
        {"a frame in two pieces", {{0, unhex("01 92 0E")}, {500, unhex("0E 17")}}, {"01 92 0E 0E 17"}},
        {"a checksum of 0x17", {{0, unhex("01 92 05 12 17")}, {500, unhex("17")}}, {"01 92 05 12 17 17"}},
        {"an HC3100 checksum equal to its ETX",
         {{0, unhex("02 08 00 83 37 35 03")}, {500, unhex("03")}},
         {"02 08 00 83 37 35 03 03"}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        paced_line line;
        generator.port = line.open_host();
        ASSERT_GE(generator.port, 0);
        const size_t before = log().size();
        line.play(c.pieces, false, true);
        EXPECT_LT(generator_grab(&m), 0); /* ended by the hang-up, not by a quiet line */
        serial_close(generator.port);
        line.finish();

        std::string expected, got;
        for (const std::string &r : c.reads)
            expected += "Got " + std::to_string(unhex(r).size()) + " bytes: " + r + " \n";
        const std::string text = log().substr(before);
        for (size_t at = text.find("Got "); at != std::string::npos; at = text.find("Got ", at + 1))
            got += text.substr(at, text.find('\n', at) + 1 - at);
        EXPECT_EQ(got, expected);
    }
    unsigned char reply[HC3100_SLOT_BYTES];
    EXPECT_EQ(hc3100_take_reply(reply, 0), 6);
    EXPECT_NE(log().find("0: Message 1 is: Meter XX: [4] 05 12 \n"), std::string::npos);
}

/* Updates against a source that echoes every frame it gets. */
class Ptc8320mUpdate : public testing::Test
{
  protected:
    scratch_dir dir;
    pty_peer source{[](const std::string &r) -> std::vector<std::string> { return {r}; }};

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        pthread_mutex_init(&serial_write_lock, nullptr);
        generator_initialise_working_data();
        hc3100_queues_reset();
        generator.type = GENERATOR_TYPE_PTC8320M;
        generator.port = serial_open(source.device().c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_GE(generator.port, 0);
        emeter[0].device_name = strdup("meter0");
        emeter[3].device_name = strdup("meter3");
    }
    void TearDown() override
    {
        serial_close(generator.port);
        free(emeter[0].device_name);
        free(emeter[3].device_name);
        emeter[0].device_name = emeter[3].device_name = nullptr;
        fclose(log_file);
        log_file = nullptr;
    }
    /* What the source has received, once it holds the bytes the test
       expects (or after two seconds). */
    std::string sent(const std::string &expected) { return hex(source.received(unhex(expected).size())); }
    void apply(double volts, double amps, double degrees, double hertz)
    {
        generator_settings_t r = {};
        for (int p = 0; p < 3; p++)
        {
            r.phase[p].voltage = volts;
            r.phase[p].current = amps;
            r.phase[p].phase_shift = degrees + 120.0 * p;
        }
        r.frequency = hertz;
        generator_request_settings(&r);
        generator_ptc8320m_update_settings();
    }
};

TEST_F(Ptc8320mUpdate, SettingsGoToTheSourceAndTheConfiguredErrorUnits)
{
    apply(230.0, 5.0, 0.0, 50.0);
    const std::string expected = "01 92 0E 0E 17 02 08 00 30 37 01 8A 03 01 92 0F 0F 17 "
                                 "01 FF 02 30 30 30 30 30 30 30 30 30 30 30 30 31 73 17 "
                                 "01 92 02 " + hex(settings_230v_5a) + " 3F 17 "
                                 "01 42 02 30 38 30 30 31 34 34 30 30 30 30 30 31 84 17 01 42 0B 0B 17 "
                                 "01 45 02 30 38 30 30 31 34 34 30 30 30 30 30 31 84 17 01 45 0B 0B 17";
    EXPECT_EQ(sent(expected), expected);
    /* Phase A and the frequency are in force; phases B and C were never
       commanded and are not recorded, yet the request counts as set. */
    EXPECT_NE(is_generator_set(), 0);
    EXPECT_EQ(generator.current_settings.phase[0].voltage, 230.0);
    EXPECT_NE(generator.current_settings.phase[1].phase_shift, 120.0);
    EXPECT_EQ(generator.current_settings.voltage_range, 230000);
    EXPECT_EQ(generator.current_readings[2].frequency, 500.0);
    EXPECT_EQ(generator.no_response, 0);
}

/* The source answers a frame it takes with the same frame. Settings it
   has not answered so are not in force: the update goes out as always,
   but the request is reported failed and nothing is recorded. */
TEST_F(Ptc8320mUpdate, SettingsAreInForceOnlyOnceTheSourceHasEchoedThem)
{
    const std::string settings = unhex("01 92 02 " + hex(settings_230v_5a) + " 3F 17");
    const std::string switch_off = unhex("01 92 03 03 17");
    const struct
    {
        const char *what;
        double volts;
        pty_peer::responder_t source;
    } cases[] = {
        {"silent source", 230.0, [](const std::string &) -> std::vector<std::string> { return {}; }},
        {"settings not echoed", 230.0,
         [settings](const std::string &r) -> std::vector<std::string> {
             if (r == settings)
                 return {};
             return {r};
         }},
        {"settings echoed with a checksum one off", 230.0,
         [settings](const std::string &r) -> std::vector<std::string> {
             if (r != settings)
                 return {r};
             std::string bad = r;
             bad[bad.size() - 2]++;
             return {bad};
         }},
        {"settings answered with other settings", 230.0,
         [settings](const std::string &r) -> std::vector<std::string> {
             if (r != settings)
                 return {r};
             return {unhex("01 92 02 " + hex("42200050050000003600100000000000000000") + " 3E 17")};
         }},
        {"switch-off not echoed", 0.0,
         [switch_off](const std::string &r) -> std::vector<std::string> {
             if (r == switch_off)
                 return {};
             return {r};
         }},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        source.set_responder(c.source);
        generator_settings_t before;
        generator_read_current(&before);
        apply(c.volts, 5.0, 0.0, 50.0);
        EXPECT_EQ(is_generator_set(), 0);
        EXPECT_NE(generator_update_failed(), 0);
        generator_settings_t after;
        generator_read_current(&after);
        EXPECT_EQ(after.phase[0].voltage, before.phase[0].voltage);
        EXPECT_EQ(after.phase[0].current, before.phase[0].current);
        EXPECT_EQ(after.frequency, before.frequency);
    }
    EXPECT_NE(dir.read("cal-log.txt").find("Generator settings not acknowledged\n"), std::string::npos);

    /* Echoed: in force. */
    source.set_responder([](const std::string &r) -> std::vector<std::string> { return {r}; });
    apply(230.0, 5.0, 0.0, 50.0);
    EXPECT_NE(is_generator_set(), 0);
    EXPECT_EQ(generator_update_failed(), 0);
}

TEST_F(Ptc8320mUpdate, ZeroVoltsOnlySwitchesOffAndAValueThatDoesNotFitIsRefused)
{
    generator.current_settings.voltage_range = 57700;
    apply(0.0, 5.0, 0.0, 50.0);
    const std::string expected = "01 FF 02 30 30 30 30 30 30 30 30 30 30 30 30 31 73 17 01 92 03 03 17";
    EXPECT_EQ(sent(expected), expected);
    EXPECT_EQ(generator.current_settings.voltage_range, 57700);
    EXPECT_NE(is_generator_set(), 0);

    const size_t before = source.requests().size();
    apply(1000.0, 5.0, 0.0, 50.0);
    EXPECT_EQ(source.requests().size(), before);
    EXPECT_EQ(is_generator_set(), 0);
    EXPECT_NE(generator_update_failed(), 0);
    EXPECT_STREQ(current_alert_prompt,
                 "PTC8320M settings 1000.000 V, 5.00000 A, 0.000 deg, 50.00 Hz do not fit its settings frame");
}
}
