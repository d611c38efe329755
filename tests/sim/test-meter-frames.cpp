// The virtual meter's frames: the request reader, and one exchange over a
// pseudo-terminal per command, checked field by field. Request frames are
// written out by hand.
#include <cmath>
#include <gtest/gtest.h>

#include "sim/meter-frame.h"
#include "test-benchsim-support.h"

namespace {

const char *const CONFIG = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 56 00 E1 16";
const char *const PASSWORD = "FE FE FE FE 68 99 99 99 99 99 99 68 23 0A 60 00 34 12 78 56 BC 9A F0 DE 2B 16";
const char *const CLOCK = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 59 00 E4 16";
const char *const SET_CLOCK = "FE FE FE FE 68 99 99 99 99 99 99 68 23 08 58 00 1E 06 0F 0C 22 38 82 16";
const char *const SET_CLOCK_MONTH_13 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 08 58 00 1E 0D 0F 0C 22 38 89 16";
const char *const READ_1 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 61 00 EC 16";
const char *const READ_2 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 62 00 ED 16";
const char *const READ_N = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 64 00 EF 16";
const char *const EXTRA_2 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 6A 00 F5 16";
const char *const CONS_1 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 65 00 F0 16";
const char *const CONS_AGG = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 68 00 F3 16";
const char *const SET_CONS = "FE FE FE FE 68 99 99 99 99 99 99 68 23 0A 57 00 39 30 00 00 00 00 00 00 53 16";
const char *const CLEAR = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 D0 00 5B 16";
const char *const GET_EXTRAS = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 DA 00 65 16";
const char *const SET_EXTRAS = "FE FE FE FE 68 99 99 99 99 99 99 68 23 0A D5 00 00 00 FA 00 34 12 80 05 2D 16";
const char *const GET_1 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 D6 00 61 16";
const char *const GET_N = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 D9 00 64 16";
// Channel 1 record: DC estimates 0x10, 0x20, 0x30, 0x40; AC offsets 0x04030201,
// 0x08070605; phase correction -50; factors 20000, 21000, 26400 (1.1 x 24000),
// 25000, 28000.
const char *const SET_1 = "FE FE FE FE 68 99 99 99 99 99 99 68 23 1E D1 00 10 00 20 00 30 00 40 00 01 02 03 04 "
                          "05 06 07 08 CE FF 20 4E 08 52 20 67 A8 61 60 6D 2E 16";
const char *const SET_1_SHORT = "FE FE FE FE 68 99 99 99 99 99 99 68 23 04 D1 00 01 02 61 16";
const char *const ALIGN = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 5A 00 E5 16";
const char *const SUM_ALL = "FE FE FE FE 68 99 99 99 99 99 99 68 23 06 75 00 00 00 78 00 7C 16";
const char *const SUM_EXTRAS = "FE FE FE FE 68 99 99 99 99 99 99 68 23 06 75 00 00 00 08 00 0C 16";
const char *const UNKNOWN = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 01 00 8C 16";
const char *const MULTIRATE = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 C1 00 4C 16";

// Bytes go in one at a time, the way the line delivers them. Each completed frame adds one to
// *frames, which the caller must zero first. A positive return from meter_frame_feed is taken as
// the message length, and that message is copied straight out of r->msg. Only the last frame's
// message is returned; if no frame completes, the result is empty.
bytes_t feed_all(meter_frame_reader_t *r, const bytes_t &in, int *frames)
{
    bytes_t last;
    for (uint8_t b : in)
    {
        int n = meter_frame_feed(r, b);
        if (n > 0)
        {
            (*frames)++;
            last.assign(r->msg, r->msg + n);
        }
    }
    return last;
}

TEST(benchsim_frame_reader, finds_requests_among_noise_and_damage)
{
    struct
    {
        const char *what;
        const char *in;
        // The number of frames the reader must complete from the whole input, not the number of
        // frame starts it contains.
        int frames;
    } cases[] = {
        {"with preamble", CONFIG, 1},
        {"without preamble", "68 99 99 99 99 99 99 68 23 02 56 00 E1 16", 1},
        {"noise first", "00 68 13 FF 68 99 99 99 99 99 99 68 23 02 56 00 E1 16", 1},
        {"bad checksum, then good", "68 99 99 99 99 99 99 68 23 02 56 00 E2 16 68 99 99 99 99 99 99 68 23 02 56 00 E1 16", 1},
        {"bad end byte", "68 99 99 99 99 99 99 68 23 02 56 00 E1 17", 0},
        {"back to back", "68 99 99 99 99 99 99 68 23 02 56 00 E1 16 68 99 99 99 99 99 99 68 23 02 59 00 E4 16", 2},
        {"length too large", "68 99 99 99 99 99 99 68 23 F0 56 00 E1 16", 0},
        {"start byte inside a broken header", "68 01 68 99 99 99 99 99 99 68 23 02 56 00 E1 16", 1},
    };
    for (const auto &c : cases)
    {
        // Each case gets a fresh reader, so a half-read frame left by one case cannot be completed
        // by the bytes of the next.
        meter_frame_reader_t r;
        meter_frame_reader_init(&r);
        int frames = 0;
        feed_all(&r, hex(c.in), &frames);
        EXPECT_EQ(frames, c.frames) << c.what;
    }
    // A frame split over several reads completes on its last byte.
    meter_frame_reader_t r;
    meter_frame_reader_init(&r);
    int frames = 0;
    bytes_t all = hex(CONFIG);
    // The cut after nine bytes falls inside the header. The reader must keep its partial state
    // between calls, and it must not report a frame until the final byte arrives.
    feed_all(&r, bytes_t(all.begin(), all.begin() + 9), &frames);
    EXPECT_EQ(frames, 0);
    bytes_t got = feed_all(&r, bytes_t(all.begin() + 9, all.end()), &frames);
    EXPECT_EQ(frames, 1);
    // The completed message begins after the four FE bytes, so the preamble is never part of
    // r->msg, while everything from the first 68 through the end byte is.
    EXPECT_EQ(got, bytes_t(all.begin() + 4, all.end()));
}

TEST(benchsim_meter_commands, configuration_reply_per_profile)
{
    struct
    {
        const char *profile;
        const char *reply;
    } cases[] = {
        {"single", "56 80 01 01 2A FF FE 00 32 00 E6 00 0A 00 64 00 00 10 00 00"},
        {"three", "56 80 03 00 2A FF FE 00 32 00 E6 00 0A 00 64 00 00 10 00 00"},
        {"limp", "56 80 01 01 2B FF FE 00 32 00 E6 00 0A 00 64 00 00 10 00 00"},
        {"dynamic", "56 80 01 01 2E FF FE 00 32 00 E6 00 0A 00 64 00 00 10 00 00"},
    };
    for (const auto &c : cases)
    {
        // Pacing and latency are turned off, so a reply comes back as soon as it is built and ask
        // does not wait out the line time.
        meter_on_line_t m(c.profile, "no-pacing,latency=0");
        ASSERT_TRUE(m.ok);
        // ask returns only the reply's data: the command byte, status 0x80, then the fields. The
        // profiles differ only in bytes 2 to 4 of this reply.
        EXPECT_EQ(m.client.ask(CONFIG), hex(c.reply)) << c.profile;
    }
}

TEST(benchsim_meter_commands, reply_frame_layout)
{
    meter_on_line_t m("single", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    m.client.send(hex(CONFIG));
    bytes_t in = m.client.collect(2000, 150);
    // Meter 1's own address, control 0x23, 20 data bytes, checksum, end.
    ASSERT_EQ(in.size(), 32u);
    // The whole frame is 32 bytes: a 10-byte header, 20 data bytes, then the checksum and end byte
    // (10 + 20 + 2). The header carries meter 1's own address, not the address the request was
    // sent to.
    EXPECT_EQ(bytes_t(in.begin(), in.begin() + 10), hex("68 01 00 00 00 00 00 68 23 14"));
    // This checksum holds only for the single profile's configuration reply from meter 1; any
    // change to those data bytes changes it.
    EXPECT_EQ(in[30], 0x9D);
    EXPECT_EQ(in[31], 0x16);
    // Frames to another meter's address or with another control code get no answer;
    // frames to its own address do.
    EXPECT_TRUE(m.client.ask("68 02 00 00 00 00 00 68 23 02 56 00 4D 16", 300).empty());
    EXPECT_TRUE(m.client.ask("68 99 99 99 99 99 99 68 11 02 56 00 CF 16", 300).empty());
    // The meter answers both the all-99 address used by every other request in this file and its
    // own address.
    EXPECT_FALSE(m.client.ask("68 01 00 00 00 00 00 68 23 02 56 00 4C 16").empty());
}

TEST(benchsim_meter_commands, password_clock_and_temperature)
{
    meter_on_line_t m("single", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.client.ask(PASSWORD), hex("60 80"));
    EXPECT_EQ(m.client.ask(SET_CLOCK), hex("58 80"));
    bytes_t r = m.client.ask(CLOCK);
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(bytes_t(r.begin(), r.begin() + 7), hex("59 80 1E 06 0F 0C 22"));
    // The clock keeps running after it is set, so by the time of the read its last field may have
    // moved on a few seconds. That is why it is only bounded here.
    EXPECT_GE(r[7], 56);
    EXPECT_LE(r[7], 59);
    EXPECT_EQ(le16(&r[8]), 2500); // 25.00 degrees, in hundredths
    // The refused clock write answers status FF and leaves the clock as it was.
    EXPECT_EQ(m.client.ask(SET_CLOCK_MONTH_13), hex("58 FF"));
}

TEST(benchsim_meter_commands, readings_at_unity_and_lagging)
{
    meter_on_line_t m("single", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    // At the bench defaults, 230 V × 50 A gives 11 500 000 mW at unity power factor, with no
    // reactive power.
    bytes_t r = m.client.ask(READ_1);
    ASSERT_EQ(r.size(), 34u);
    EXPECT_EQ(r[0], 0x61);
    EXPECT_EQ(r[1], 0x80);
    EXPECT_EQ(les32(&r[2]), 230000);     // mV
    EXPECT_EQ(les32(&r[6]), 50000000);   // uA
    EXPECT_EQ(les32(&r[10]), 11500000);  // mW
    EXPECT_EQ(les32(&r[14]), 0);         // mvar
    EXPECT_EQ(les32(&r[18]), 11500000);  // mVA
    EXPECT_EQ(les16(&r[22]), 10000);     // power factor x 10000
    EXPECT_EQ(le16(&r[24]), 5000);       // Hz x 100
    EXPECT_EQ(les32(&r[26]), 0);         // DC estimates
    EXPECT_EQ(les32(&r[30]), 0);

    ASSERT_EQ(m.bench.apply("angle = 60", nullptr), 0);
    ASSERT_EQ(m.bench.apply("frequency = 60", nullptr), 0);
    r = m.client.ask(READ_1);
    ASSERT_EQ(r.size(), 34u);
    // At 60 degrees, P = 11.5 kW × cos 60 = 5.75 kW and Q = 11.5 kW × sin 60 ≈ 9959.292 var.
    // Rounding of Q allows 1 mvar either way.
    EXPECT_EQ(les32(&r[10]), 5750000);
    EXPECT_NEAR(les32(&r[14]), 9959292, 1);
    EXPECT_EQ(les16(&r[22]), 5000);
    EXPECT_EQ(le16(&r[24]), 6000);

    // The neutral: its own current and power, the live voltage, and the sum
    // of the live currents at offset 18.
    ASSERT_EQ(m.bench.apply("current = 7.5", nullptr), 0);
    r = m.client.ask(READ_N);
    ASSERT_EQ(r.size(), 34u);
    EXPECT_EQ(r[0], 0x64);
    EXPECT_EQ(les32(&r[2]), 230000);
    EXPECT_EQ(les32(&r[6]), 7500000);
    // The 60-degree angle set above still applies, so 230 V × 7.5 A × 0.5 = 862.5 W.
    EXPECT_EQ(les32(&r[10]), 862500);
    EXPECT_EQ(les32(&r[18]), 7500000);
}

TEST(benchsim_meter_commands, extra_readings_and_sag_events)
{
    meter_on_line_t m("three", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    bytes_t r = m.client.ask(EXTRA_2);
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(r[0], 0x6A);
    EXPECT_EQ(les32(&r[2]), 11500000);  // fundamental active power, mW
    EXPECT_EQ(les32(&r[6]), 0);
    EXPECT_EQ(les32(&r[10]), 230000);   // fundamental voltage, mV
    EXPECT_EQ(les32(&r[14]), 50000000); // fundamental current, uA
    EXPECT_EQ(le16(&r[18]), 0);         // THD
    EXPECT_EQ(le16(&r[20]), 0);
    EXPECT_EQ(le16(&r[22]), 21845);     // 120 degrees x 65536 / 360
    EXPECT_EQ(le16(&r[24]), 0);         // no sag yet
    EXPECT_EQ(le16(&r[30]), 0);

    // Phase 2 drops to 100 V: one sag event on phase 2.
    ASSERT_EQ(m.bench.apply("voltage.2 = 100", nullptr), 0);
    int sags = 0;
    // The sag is counted only after the meter has seen the lower voltage, so the test polls up to
    // 40 times instead of expecting it on the first read.
    for (int i = 0; i < 40 && sags == 0; i++)
    {
        r = m.client.ask(EXTRA_2);
        ASSERT_EQ(r.size(), 36u);
        sags = le16(&r[24]);
    }
    EXPECT_EQ(sags, 1);
    ASSERT_EQ(m.bench.apply("voltage.2 = 260", nullptr), 0);
    int swells = 0;
    for (int i = 0; i < 40 && swells == 0; i++)
    {
        r = m.client.ask(EXTRA_2);
        ASSERT_EQ(r.size(), 36u);
        swells = le16(&r[30]);
    }
    EXPECT_EQ(swells, 1);
    // The count is cumulative: the earlier sag is still counted after the swell.
    EXPECT_EQ(le16(&r[24]), 1);
}

TEST(benchsim_meter_commands, consumption_set_and_read)
{
    meter_on_line_t m("single", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    // With the output off, no energy flows between the write and the reads, so the counter keeps
    // exactly the value written.
    ASSERT_EQ(m.bench.apply("on = 0", nullptr), 0); // no energy flows meanwhile
    EXPECT_EQ(m.client.ask(SET_CONS), hex("57 80"));
    // With the single profile, the aggregate request and the channel-1 request both return the
    // written value.
    for (const char *req : {CONS_AGG, CONS_1})
    {
        bytes_t r = m.client.ask(req);
        ASSERT_EQ(r.size(), 66u);
        EXPECT_EQ(le64(&r[2]), 12345u); // imported active energy, 0.1 Wh
        for (int k = 1; k < 8; k++)
            EXPECT_EQ(le64(&r[2 + 8 * k]), 0u) << "counter " << k;
    }
}

TEST(benchsim_meter_commands, calibration_clear_write_read_align)
{
    meter_on_line_t m("single", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.client.ask(GET_EXTRAS), hex("DA 80 FF FF 00 00 78 32 80 05"));
    EXPECT_EQ(m.client.ask(CLEAR), hex("D0 80"));
    EXPECT_EQ(m.client.ask(SET_EXTRAS), hex("D5 80"));
    EXPECT_EQ(m.client.ask(SET_1), hex("D1 80"));
    EXPECT_EQ(m.client.ask(GET_EXTRAS), hex("DA 80 00 00 FA 00 34 12 80 05"));
    bytes_t set = hex(SET_1);
    // The record starts at offset 16: four FE bytes, the 10-byte header, the command byte and its
    // zero. Dropping the checksum and end byte leaves 28 bytes.
    bytes_t record(set.begin() + 4 + 12, set.end() - 2); // the 28 bytes after command and 0
    bytes_t expect = {0xD6, 0x80};
    expect.insert(expect.end(), record.begin(), record.end());
    EXPECT_EQ(m.client.ask(GET_1), expect);

    // Stored but not yet in use: the current still reads 50 A.
    bytes_t r = m.client.ask(READ_1);
    ASSERT_EQ(r.size(), 34u);
    EXPECT_EQ(les32(&r[6]), 50000000);
    EXPECT_EQ(m.client.ask(ALIGN), hex("5A 80"));
    r = m.client.ask(READ_1);
    ASSERT_EQ(r.size(), 34u);
    EXPECT_EQ(les32(&r[2]), 230000);
    EXPECT_EQ(les32(&r[6]), 55000000); // 26400 / 24000 x 50 A
    // -50 steps of 1/8388608 s at 50 Hz shift the phase by -1.8725 mrad.
    EXPECT_NEAR(les32(&r[10]), 11500000 * cos(-50 * 2 * M_PI * 50 / 8388608.0), 1.0);

    // Clear puts the factory record back; align takes it into use.
    EXPECT_EQ(m.client.ask(CLEAR), hex("D0 80"));
    // After a clear, the stored record is the factory one: zero offsets and phase correction, with
    // only the factors set.
    EXPECT_EQ(m.client.ask(GET_1), hex("D6 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                       "20 4E 08 52 C0 5D A8 61 60 6D"));
    // Clear, like a write, changes only the stored record, so the reading still shows 55 A until
    // align.
    r = m.client.ask(READ_1);
    EXPECT_EQ(les32(&r[6]), 55000000);
    EXPECT_EQ(m.client.ask(ALIGN), hex("5A 80"));
    r = m.client.ask(READ_1);
    EXPECT_EQ(les32(&r[6]), 50000000);
    // For the single profile, the neutral record reads as 30 bytes: command, status and a 28-byte
    // record.
    EXPECT_EQ(m.client.ask(GET_N).size(), 30u);
}

TEST(benchsim_meter_commands, memory_sum_check)
{
    meter_on_line_t m("single", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    // Factory image: extras FF FF 00 00 78 32 80 05 (sum 813), four channel
    // records whose only non-zero bytes are the factors (955 each).
    EXPECT_EQ(m.client.ask(SUM_EXTRAS), hex("75 80 00 00 08 00 2D 03"));
    // 813 + 4 × 955 = 4633 = 0x1219.
    EXPECT_EQ(m.client.ask(SUM_ALL), hex("75 80 00 00 78 00 19 12"));
}

TEST(benchsim_meter_commands, refused_commands_answer_status_ff)
{
    struct
    {
        const char *profile;
        const char *request;
        const char *reply;
    } cases[] = {
        {"single", UNKNOWN, "01 FF"},
        {"single", MULTIRATE, "C1 FF"},
        {"three", GET_N, "D9 FF"},             // neutral not monitored
        {"single", SET_1_SHORT, "D1 FF"},      // record too short
    };
    for (const auto &c : cases)
    {
        meter_on_line_t m(c.profile, "no-pacing,latency=0");
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.client.ask(c.request), hex(c.reply)) << c.profile << " " << c.request;
    }
}

// A host reads every channel code in turn; a channel the meter lacks reads
// as zeros with status done, in the full reply length.
TEST(benchsim_meter_commands, absent_channels_read_as_zero)
{
    struct
    {
        const char *profile;
        const char *request;
        uint8_t cmd;
        size_t size;
    } cases[] = {
        {"single", READ_2, 0x62, 34},          // no phase 2
        {"single", EXTRA_2, 0x6A, 36},
        {"three", READ_N, 0x64, 34},           // neutral not monitored
    };
    for (const auto &c : cases)
    {
        meter_on_line_t m(c.profile, "no-pacing,latency=0");
        ASSERT_TRUE(m.ok);
        // A zero-filled buffer of the full reply length, with only the command byte and status
        // 0x80 set.
        bytes_t want(c.size, 0);
        want[0] = c.cmd;
        want[1] = 0x80;
        EXPECT_EQ(m.client.ask(c.request), want) << c.profile << " " << c.request;
    }
}

TEST(benchsim_meter_commands, required_password_guards_writes)
{
    meter_on_line_t m("single", "no-pacing,latency=0");
    ASSERT_TRUE(m.ok);
    // The password is set one below the value the PASSWORD request carries, so the first password
    // command must fail.
    m.meter->set_password(0x123456789ABCDEF1ull, true);
    // While a password is required and none has matched, a record write is refused.
    EXPECT_EQ(m.client.ask(SET_1), hex("D1 FF"));
    EXPECT_EQ(m.client.ask(PASSWORD), hex("60 FF")); // sends 0x123456789ABCDEF0
    m.meter->set_password(0x123456789ABCDEF0ull, true);
    EXPECT_EQ(m.client.ask(PASSWORD), hex("60 80"));
    // Once the password command has succeeded, both the record write and the consumption write are
    // accepted without sending the password again.
    EXPECT_EQ(m.client.ask(SET_1), hex("D1 80"));
    EXPECT_EQ(m.client.ask(SET_CONS), hex("57 80"));
}

} // namespace
