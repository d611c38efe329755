/* The KaiPu P3001C protocol library: frames from hex, the configure body
   through the driver's mapping, refusals of values that do not fit their
   fields, and exchanges against a scripted bench on a pseudo-terminal. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "benchproto/bench-frame.h"
#include "benchproto/kaipu_p3001c.h"
#include "control/cal-control.h"
#include "control/display-codes.h"
#include "generator/generator-kaipu_p3001c.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"
#include "tests/benchproto/scripted-bench.h"
#include "tests/support/hex-text.h"
#include "tests/support/paced-line.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
// Each int becomes one char, so values such as 0x92 or 0xE8 go in as raw bytes, and the string may
// hold 0x00.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += (char) b;
    return s;
}

// Spaces only make the literals readable and the bodies carry none: "23001 22950" becomes
// "2300122950".
std::string no_spaces(std::string s)
{
    std::string out;
    for (char c : s)
        if (c != ' ')
            out += c;
    return out;
}

/* A frame of the source's address with the checksum over everything
   before it, as the bench sends it. */
std::string source_frame(int command, const std::string &body)
{
    uint8_t f[BENCH_FRAME_MAX];
    const bench_frame_sum_t sum = {0, 1};
    // Address 0x92 is the source's; the sum {0, 1} is the span the frame test calls whole, which
    // starts at the start byte.
    int n = bench_frame_build(f, sizeof(f), 0x92, (uint8_t) command, body.data(), (int) body.size(), &sum);
    return std::string((const char *) f, (size_t) n);
}

// The source's bare acknowledgement: start, address 0x92, command 6, checksum 0x01 + 0x92 + 0x06 =
// 0x99, end.
const std::string ACK = "\x01\x92\x06\x99\x17";

/* A reading body: 230.01 V, 229.5 V, 230.25 V; 5.0001 A, 4.9999 A, 10 A;
   120 and 240 degrees; current angles 0, 60, 359.99; powers. */
const std::string reading_body = no_spaces("23001 22950 23025 0050001 0049999 0100000 12000 24000 00000 06000 35999 "
                                           "00115005 00057375 00230250 00000000 00099375 -0000123 00402630 "
                                           "00099252 00460255");

/* The worked configuration: 230 V and 5 A on all three phases, 50 Hz, ABC,
   forwards, 120 and 240 degrees, harmonic orders 3, 5, 7 without content,
   1000 pulses per kWh, 10 pulses per measurement. */
generator_settings_t worked_request()
{
    // Starting from zero leaves harmonic contents, per-phase shifts and everything not set below
    // at 0.
    generator_settings_t r = {};
    for (int k = 0; k < 3; k++)
    {
        r.phase[k].phase_active = 1;
        r.phase[k].voltage = 230.0;
        r.phase[k].current = 5.0;
    }
    r.frequency = 50.0;
    r.phase_shift_va_vb = 120.0;
    r.phase_shift_va_vc = 240.0;
    r.meter_type = 8; /* the GUI's meter type has no effect on this bench */
    r.harmonic[0].number = 3, r.harmonic[1].number = 5, r.harmonic[2].number = 7;
    r.error_monitor.pulses_per_kwh = 1000.0;
    r.error_monitor.pulses_per_report = 10;
    return r;
}

// Read back in the worked test: meter type 5, 2200 for 220.0 V, and 230 / 220 = 104.545 % sent as
// 10454, cut off rather than rounded; the body is 106 bytes.
const std::string worked_body = no_spaces("5 2200 0500 5000 0 0 1200 2400 0000 0000 0000 0 03 05 07 00 00 00 00 00 00 "
                                          "0000 0000 0000 10454 10454 10454 10000 10000 10000 0100000 10 ?");

class Kaipu : public testing::Test
{
  protected:
    scratch_dir dir;
    // Lines end at the frame's end byte 0x17, so the bench's reply keys are frames without it.
    scripted_bench bench{'\x17'};

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        // The log is line-buffered so that log() sees each line as soon as it is written.
        setvbuf(log_file, nullptr, _IOLBF, 0);
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        // The driver talks to the scripted bench through the global generator's port, at 9600
        // baud, no parity, 8 data bits.
        generator.port = serial_open(bench.device().c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_GE(generator.port, 0);
        // Display codes left over from earlier tests are drained, so take_display_code later sees
        // only this test's.
        while (take_display_code() != 0)
        {
        }
        current_alert_prompt[0] = '\0';
        // The fault log starts afresh, so kaipu_faults.faults counts this test's faults only.
        fault_log_init(&kaipu_faults, "KaiPu P3001C");
    }
    void TearDown() override
    {
        serial_close(generator.port);
        fclose(log_file);
        log_file = nullptr;
    }
    std::string log() const { return dir.read("cal-log.txt"); }
    static void feed(const std::string &received)
    {
        process_response_bytes((const uint8_t *) received.data(), (int) received.size());
    }
    /* The bench answers this request frame (less its end byte) so. */
    void answer(const std::string &request, const std::string &reply)
    {
        // The key drops the request's last byte, the 0x17 that scripted_bench treats as the end of
        // a line.
        bench.answer(request.substr(0, request.size() - 1), reply);
    }
};

TEST(KaipuFrames, ChecksumSpansAndTheEndByteStandIn)
{
    // whole sums from the start byte and from_command from the command byte: 0x01 + 0x92 + 0x03 =
    // 0x96, but 0x10 + 0x31 = 0x41 alone.
    const bench_frame_sum_t whole = {0, 1}, from_command = {2, 1};
    const struct
    {
        int address, command;
        const char *body;
        const bench_frame_sum_t *sum;
        std::string frame;
    } cases[] = {
        {0x92, 3, "", &whole, bytes({0x01, 0x92, 0x03, 0x96, 0x17})},       /* start */
        {0x42, 3, "", &from_command, bytes({0x01, 0x42, 0x03, 0x03, 0x17})}, /* error unit 0: read error */
        {0x43, 0x10, "1", &from_command, bytes({0x01, 0x43, 0x10, 0x31, 0x41, 0x17})},
        {0x92, 6, "??", &whole, bytes({0x01, 0x92, 0x06, 0x3F, 0x3F, 0xE8, 0x17})}, /* sum 0x17 goes as 0xE8 */
    };
    // In the last case 0x01 + 0x92 + 0x06 + 0x3F + 0x3F = 0x117, whose low byte 0x17 would look
    // like an end byte, hence 0xE8.
    for (const auto &c : cases)
    {
        uint8_t f[32];
        int n = bench_frame_build(f, sizeof(f), (uint8_t) c.address, (uint8_t) c.command, c.body,
                                  (int) strlen(c.body), c.sum);
        std::string built((const char *) f, (size_t) n);
        EXPECT_EQ(hex(built), hex(c.frame));
        EXPECT_EQ(bench_frame_checksum_ok(f, n, c.sum), 1) << hex(c.frame);
        // Flipping the checksum's lowest bit must make the same check fail.
        f[n - 2] ^= 0x01;
        EXPECT_EQ(bench_frame_checksum_ok(f, n, c.sum), 0) << hex(c.frame);
    }
    uint8_t small[6];
    EXPECT_EQ(bench_frame_build(small, sizeof(small), 0x92, 6, "??", 2, &whole), -1);
}

TEST(KaipuFrames, AssemblyIsBoundedAndResynchronises)
{
    bench_frame_rx_t rx = {};
    // There is no 0x01 among these bytes, so none of them opens a frame.
    const std::string junk = "\x17\x92garbage";
    for (char c : junk)
        EXPECT_EQ(bench_frame_rx_byte(&rx, (uint8_t) c), BENCH_FRAME_RX_PENDING);
    /* A run without an end byte outgrows the buffer and is dropped whole. */
    int dropped = 0;
    EXPECT_EQ(bench_frame_rx_byte(&rx, 0x01), BENCH_FRAME_RX_PENDING);
    // After the one drop the '5's open nothing, so 3000 of them give exactly one drop.
    for (int k = 0; k < 3000; k++)
        dropped += bench_frame_rx_byte(&rx, '5') == BENCH_FRAME_RX_DROPPED;
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(rx.dropped, 1);
    int last = 0;
    // Two acknowledgements back to back: the last byte completes the second, and msg holds just
    // that frame.
    for (char c : ACK + ACK)
        last = bench_frame_rx_byte(&rx, (uint8_t) c);
    EXPECT_EQ(last, BENCH_FRAME_RX_FRAME);
    EXPECT_EQ(hex(std::string((const char *) rx.msg, (size_t) rx.len)), hex(ACK));
}

TEST_F(Kaipu, WorkedConfigurationByteForByte)
{
    generator_settings_t r = worked_request();
    kaipu_parameter_set_t p;
    // The GUI's meter type 8 maps to the bench's type 5, as the decoded q shows below.
    generator_kaipu_p3001c_parameters(&r, &p);
    char body[KAIPU_CONFIGURE_BODY + 1];
    ASSERT_EQ(kaipu_configure_body(&p, body), 0);
    EXPECT_EQ(std::string(body), worked_body);

    const std::string frame = source_frame(2, worked_body);
    // 1 start + 1 address + 1 command + 106 body + checksum + end = 111 bytes.
    ASSERT_EQ(frame.size(), 111u);
    answer(frame, ACK);
    EXPECT_EQ(kaipu_configure_generator(&p), 0);
    // Exactly one frame was sent, because the acknowledgement ended the exchange without a retry.
    EXPECT_EQ(hex(bench.sent()), hex(frame));

    /* The bench's side reads the body back into the same values. */
    kaipu_parameter_set_t q;
    ASSERT_EQ(kaipu_decode_configure_generator_message(&q, (const uint8_t *) frame.data(), (int) frame.size()), 0);
    EXPECT_EQ(q.meter_type, 5);
    EXPECT_DOUBLE_EQ(q.vnom, 220.0);
    EXPECT_DOUBLE_EQ(q.vnom_frac[2], 104.54);
    EXPECT_DOUBLE_EQ(q.ib_frac[0], 100.0);
    EXPECT_DOUBLE_EQ(q.phase_shift_va_vc, 240.0);
    EXPECT_EQ(q.active_phases, KAIPU_GENERATOR_ACTIVE_PHASES_ALL);
    EXPECT_EQ(q.pulses_per_measurement, 10);
}

TEST(KaipuDriver, NominalVoltageBasicCurrentAndFractions)
{
    // Settings in, then the expected nominal voltage, basic current, phase A fractions and phase
    // code: 99.9 V keeps vnom 100 at 99.9 %, 100 V moves to 220 at 45.45 %, 0.5 A gives ib 1 at 50
    // %, 60 A gives ib 50 at 120 %, and mask 6 leaves phase A's fractions at 0.
    const struct
    {
        double volts, amps;
        int active_mask;
        double vnom, ib, vnom_frac_a, ib_frac_a;
        int code;
    } cases[] = {
        {230.0, 5.0, 1, 220.0, 5.0, 100.0 * 230.0 / 220.0, 100.0, 49},
        {100.0, 5.0, 7, 220.0, 5.0, 100.0 * 100.0 / 220.0, 100.0, 63},
        {99.9, 5.0, 7, 100.0, 5.0, 99.9, 100.0, 63},
        {230.0, 0.5, 7, 220.0, 1.0, 100.0 * 230.0 / 220.0, 50.0, 63},
        {230.0, 2.0, 7, 220.0, 2.0, 100.0 * 230.0 / 220.0, 100.0, 63},
        {230.0, 60.0, 6, 220.0, 50.0, 0.0, 0.0, 54},
        {230.0, 60.0, 5, 220.0, 50.0, 100.0 * 230.0 / 220.0, 120.0, 53},
    };
    for (const auto &c : cases)
    {
        generator_settings_t r = worked_request();
        for (int k = 0; k < 3; k++)
        {
            r.phase[k].phase_active = (c.active_mask >> k) & 1;
            /* Inactive phases ask for nothing. */
            r.phase[k].voltage = r.phase[k].phase_active ? c.volts : 0.0;
            r.phase[k].current = r.phase[k].phase_active ? c.amps : 0.0;
            // Every phase asks for 60 degrees, so a zero shift on an inactive phase shows that the
            // driver cleared it.
            r.phase[k].phase_shift = 60.0;
        }
        kaipu_parameter_set_t p;
        generator_kaipu_p3001c_parameters(&r, &p);
        SCOPED_TRACE(testing::Message() << c.volts << " V " << c.amps << " A mask " << c.active_mask);
        EXPECT_EQ(p.meter_type, KAIPU_GENERATOR_MODE_3P_4W_WATT);
        EXPECT_DOUBLE_EQ(p.vnom, c.vnom);
        EXPECT_DOUBLE_EQ(p.ib, c.ib);
        EXPECT_NEAR(p.vnom_frac[0], c.vnom_frac_a, 1e-9);
        EXPECT_NEAR(p.ib_frac[0], c.ib_frac_a, 1e-9);
        EXPECT_EQ(p.active_phases, c.code);
        for (int k = 0; k < 3; k++)
        {
            if ((c.active_mask >> k) & 1)
                continue;
            EXPECT_TRUE(p.vnom_frac[k] == 0.0 && p.ib_frac[k] == 0.0 && p.phase_shift[k] == 0.0) << k;
        }
    }
}

TEST_F(Kaipu, ValuesThatDoNotFitTheirFieldsAreRefusedAndNothingIsSent)
{
    // Each pair straddles a field's limit: -99.9 and 999.9 fit an angle while -100 and 1000 do
    // not, and 99999.99 pulses per kWh fit while 100000 does not.
    const struct
    {
        const char *what;
        void (*change)(kaipu_parameter_set_t *p);
        bool fits;
    } cases[] = {
        {"angle -99.9", [](kaipu_parameter_set_t *p) { p->phase_shift[0] = -99.9; }, true},
        {"angle -100", [](kaipu_parameter_set_t *p) { p->phase_shift[0] = -100.0; }, false},
        {"angle 999.9", [](kaipu_parameter_set_t *p) { p->phase_shift[1] = 999.9; }, true},
        {"angle 1000", [](kaipu_parameter_set_t *p) { p->phase_shift_va_vc = 1000.0; }, false},
        {"99999.99 pulses per kWh", [](kaipu_parameter_set_t *p) { p->pulses_per_kwh = 99999.99; }, true},
        {"100000 pulses per kWh", [](kaipu_parameter_set_t *p) { p->pulses_per_kwh = 100000.0; }, false},
        {"voltage 999.99 %", [](kaipu_parameter_set_t *p) { p->vnom_frac[2] = 999.99; }, true},
        {"voltage 1000 %", [](kaipu_parameter_set_t *p) { p->vnom_frac[2] = 1000.0; }, false},
        {"current 1000 %", [](kaipu_parameter_set_t *p) { p->ib_frac[0] = 1000.0; }, false},
        {"100 pulses per measurement", [](kaipu_parameter_set_t *p) { p->pulses_per_measurement = 100; }, false},
        {"harmonic 100 %", [](kaipu_parameter_set_t *p) { p->harmonic_2_i_percentage = 100.0; }, false},
    };
    generator_settings_t r = worked_request();
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        kaipu_parameter_set_t p;
        generator_kaipu_p3001c_parameters(&r, &p);
        c.change(&p);
        char body[KAIPU_CONFIGURE_BODY + 1];
        // The prompt is cleared for each case, so the alert found below is this case's own.
        current_alert_prompt[0] = '\0';
        if (c.fits)
        {
            // A fitting value still gives a body of the full fixed length.
            ASSERT_EQ(kaipu_configure_body(&p, body), 0);
            EXPECT_EQ(strlen(body), (size_t) KAIPU_CONFIGURE_BODY);
            continue;
        }
        // Refused values go through the whole send, which must fail before writing; what reached
        // the bench is checked once, after the loop.
        EXPECT_EQ(kaipu_configure_generator(&p), -1);
        EXPECT_NE(std::string(current_alert_prompt).find("KaiPu P3001C message not sent - "), std::string::npos);
        EXPECT_EQ(take_display_code(), DISPLAY_ALERT);
    }
    /* The error unit's report: 99.999 % fits, 100 % does not. */
    EXPECT_EQ(kaipu_error_monitor_ack(0, 1, -99.999), 0);
    EXPECT_EQ(kaipu_error_monitor_ack(0, 2, 100.0), -1);
    EXPECT_EQ(kaipu_error_monitor_ack(10, 2, 1.0), -1);
    // This gives the peer time to read whatever was written before the record is checked.
    usleep(200000);
    // Only the one acknowledgement reached the line: address 0x42, '1', "-99999", and checksum
    // 0x31 + 0x2D + 5 x 0x39 = 0x17B, whose low byte is 0x7B.
    EXPECT_EQ(hex(bench.sent()), hex(bytes({0x01, 0x42, '1', '-', '9', '9', '9', '9', '9', 0x7B, 0x17})));
    // Seven refused configure frames plus two refused acknowledgements.
    EXPECT_EQ(count_occurrences(log(), "not sent - "), 9);
}

TEST_F(Kaipu, ReadingReachesTheHostOnceWhateverTheReadsAndNoiseBeforeIt)
{
    const std::string reading = source_frame(6, reading_body);
    // 5 framing bytes plus a 133-byte body.
    ASSERT_EQ(reading.size(), 138u);
    /* Noise before the frame, and the frame split across two reads. */
    std::string received = "\xFE\xFE\x17" + reading;
    // The first 60 bytes hold the three noise bytes and 57 bytes of the frame, too few for a
    // reading, so nothing is logged yet.
    process_response_bytes((const uint8_t *) received.data(), 60);
    EXPECT_EQ(count_occurrences(log(), "Ref "), 0);
    process_response_bytes((const uint8_t *) received.data() + 60, (int) received.size() - 60);
    EXPECT_EQ(count_occurrences(log(), "Ref "), 1);
    // Each phase's power field is logged with two decimals, so 00115005 shows as 1150.05, and the
    // two angles 120 and 240 close the line.
    EXPECT_NE(log().find("Ref 230.01 5.0001 1150.05 0.00 229.50 4.9999 573.75 60.00 230.25 10.0000 2302.50 359.99 "
                         "120.00 240.00\n"),
              std::string::npos);
    const ref_meter_phase_t &b = ref_meter_readings.phase[PHASE_YELLOW];
    EXPECT_FLOAT_EQ(b.voltage, 229.5f);
    EXPECT_FLOAT_EQ(b.current, 4.9999f);
    // Angles are logged in degrees but stored in radians.
    EXPECT_FLOAT_EQ(b.phase_shift, (float) (60.0 * M_PI / 180.0));
    // The signed field -0000123 is stored as -1.23.
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[PHASE_BLUE].reactive_power, -1.23f);
    EXPECT_FLOAT_EQ(ref_meter_readings.phase_shift_va_vc, (float) (240.0 * M_PI / 180.0));
    EXPECT_EQ(ref_meter_readings.no_response, 0);
}

TEST_F(Kaipu, ReadingExchangeSucceedsOnlyWithAReadableReading)
{
    // An empty body: 0x01 + 0x92 + 0x05 = 0x98.
    const std::string request = source_frame(5, "");
    ASSERT_EQ(hex(request), "01 92 05 98 17");
    const struct
    {
        const char *what;
        std::string reply;
        int result;
        int requests;
    } cases[] = {
        {"reading", source_frame(6, reading_body), 0, 1},
        {"bare acknowledgement", ACK, -1, 3},
        {"reading that does not scan", source_frame(6, reading_body.substr(0, KAIPU_READING_BODY - 8) + "--.--.--"), -1,
         3},
        {"reading one byte short", source_frame(6, reading_body.substr(0, KAIPU_READING_BODY - 1)), -1, 3},
        {"bad checksum", ACK.substr(0, 3) + "\x98\x17", -1, 3},
        {"silence", "", -1, 3},
    };
    // A good reading takes one request; every failing reply leads to three requests in all.
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        // The readings are zeroed for each case, so a failing case cannot pass on the previous
        // case's voltage.
        reference_emeter_initialise_working_data();
        answer(request, c.reply);
        bench.clear_sent();
        EXPECT_EQ(kaipu_get_reference_meter_readings(), c.result);
        EXPECT_EQ(count_occurrences(bench.sent(), request), c.requests);
        /* Nothing of an unreadable reading reaches the record. */
        EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, c.result == 0 ? 230.01f : 0.0f);
    }
    /* Commands take a bare acknowledgement. */
    answer(source_frame(3, ""), ACK);
    EXPECT_EQ(kaipu_start_generator(), 0);
}

/* Every frame dropped on the line is told in the run log: a damaged one
   with its bytes, a reading or error report of the wrong length with its
   length. */
TEST_F(Kaipu, DroppedFramesAreLoggedWithTheirBytesOrLength)
{
    const struct
    {
        const char *what;
        std::string received;
        const char *line;
    } cases[] = {
        {"acknowledgement with a bad checksum", unhex("01 92 06 98 17"),
         "KaiPu P3001C frame dropped, bad checksum (5 bytes): 01 92 06 98 17\n"},
        {"error unit's acknowledgement with a bad checksum", unhex("01 42 06 07 17"),
         "KaiPu P3001C frame dropped, bad checksum (5 bytes): 01 42 06 07 17\n"},
        {"unknown address", unhex("01 55 06 5C 17"),
         "KaiPu P3001C frame dropped, unknown address (5 bytes): 01 55 06 5C 17\n"},
        {"too short", unhex("01 92 17"), "KaiPu P3001C frame dropped, too short (3 bytes): 01 92 17\n"},
        {"reading one byte short", source_frame(6, reading_body.substr(0, KAIPU_READING_BODY - 1)),
         "KaiPu P3001C reading of 137 bytes, expected 138 - not acknowledged\n"},
        {"error report of 7 bytes", unhex("01 42 31 2B 30 8C 17"),
         "KaiPu P3001C error report of 7 bytes, expected 5 or 11 - not read\n"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        // The fault log is fresh for each case, so each case must count exactly one fault.
        fault_log_init(&kaipu_faults, "KaiPu P3001C");
        feed(c.received);
        EXPECT_EQ(count_occurrences(log(), c.line), 1u);
        EXPECT_EQ(kaipu_faults.faults, 1);
    }
    // No dropped frame, the short reading included, reached the readings.
    EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 0.0);
}

/* A bench that sends nothing but damaged frames writes a few lines a
   minute: the rest are counted, and the first line of the next minute
   says how many were left out. */
TEST_F(Kaipu, FaultLinesAreFewAMinute)
{
    // The clock is static so that the captureless lambda can read it, and the test moves it by
    // hand.
    static long long now;
    now = 1000000;
    kaipu_faults.clock_ms = [] { return now; };
    const std::string bad = unhex("01 92 06 98 17");
    const char *line = "KaiPu P3001C frame dropped, bad checksum (5 bytes): 01 92 06 98 17\n";
    std::string burst;
    for (int k = 0; k < 50; k++)
        burst += bad;
    // Fifty bad frames in one feed, but only FAULT_LOG_LINES of them are written.
    feed(burst);
    EXPECT_EQ(count_occurrences(log(), line), (size_t) FAULT_LOG_LINES);
    // One millisecond short of the window, the 51st fault is still only counted.
    now += FAULT_LOG_WINDOW_MS - 1;
    feed(bad);
    EXPECT_EQ(count_occurrences(log(), line), (size_t) FAULT_LOG_LINES);
    EXPECT_EQ(log().find("not logged"), std::string::npos);

    // The window has passed, so the next line first tells the 46 left out (the 51 faults so far
    // less the FAULT_LOG_LINES written) and then logs this fault.
    now += 1;
    feed(bad);
    const std::string text = log();
    EXPECT_EQ(count_occurrences(text, line), (size_t) FAULT_LOG_LINES + 1);
    const size_t told = text.find("KaiPu P3001C - 46 more faults not logged\n");
    ASSERT_NE(told, std::string::npos);
    EXPECT_LT(told, text.rfind(line));
    // All 52 faults are counted, logged or not.
    EXPECT_EQ(kaipu_faults.faults, 52);
}

/* A read of the bench's answer ends where a frame ends, not on the quiet
   gap after it: on a line with a gap of 5 s, bytes that come half a second
   after a whole frame are left for the next read, while a frame in two
   pieces, or one begun in the read before, is read to its end, and an end
   byte between frames ends nothing. */
TEST_F(Kaipu, ReadsEndWhereAFrameEnds)
{
    // paced_line plays pieces with set delays, and its host end replaces the pseudo-terminal as
    // the driver's port.
    paced_line line;
    serial_close(generator.port);
    generator.port = line.open_host();
    ASSERT_GE(generator.port, 0);
    /* Whatever the assembly held, it is between frames after an end byte. */
    process_response_bytes((const uint8_t *) "\x01\x17", 2);

    const std::string reading = source_frame(6, reading_body);
    const struct
    {
        const char *what;
        std::string begun; /* taken in by the read before */
        std::vector<paced_line::piece> pieces;
        std::vector<std::string> reads;
    } cases[] = {
        {"a frame, another half a second later", "", {{0, ACK}, {500, reading}}, {ACK, reading}},
        {"a frame in two pieces", "", {{0, ACK.substr(0, 2)}, {500, ACK.substr(2)}}, {ACK}},
        {"the end of a frame begun before", ACK.substr(0, 3), {{0, ACK.substr(3)}, {500, ACK}}, {ACK.substr(3), ACK}},
        {"an end byte between frames", "", {{0, "\x17"}, {500, ACK}}, {"\x17" + ACK}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        // This puts the assembly inside a frame, as a read before would have.
        process_response_bytes((const uint8_t *) c.begun.data(), (int) c.begun.size());
        line.play(c.pieces);
        for (const std::string &expected : c.reads)
        {
            unsigned char buf[1024];
            // Each read must stop at a frame's end even when the next piece comes later.
            int n = kaipu_get_response_bytes(buf, (int) sizeof buf);
            ASSERT_GT(n, 0);
            EXPECT_EQ(hex(std::string((const char *) buf, (size_t) n)), hex(expected));
            // The bytes are fed on so that the assembly knows where the next read starts.
            process_response_bytes(buf, n);
        }
        line.finish();
    }
    /* The reading that came on its own read still reached the record. */
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 230.01f);
}

TEST(KaipuErrorReports, DecodeBothFormsAndRefuseOthers)
{
    kaipu_error_monitor_report_t r;
    // The full form, with sequence '7' and then "-01234", is read as -1.234 %.
    const std::string full = bytes({0x01, 0x44, '7', '-', '0', '1', '2', '3', '4', 0x00, 0x17});
    ASSERT_EQ(kaipu_decode_error_monitor_message(&r, (const uint8_t *) full.data(), (int) full.size()), 0);
    EXPECT_EQ(r.sequence_no, 7);
    EXPECT_DOUBLE_EQ(r.error_percentage, -1.234);
    // The bare form of five bytes gives sequence 3 and an error of -1.0.
    const std::string bare = bytes({0x01, 0x44, '3', '3', 0x17});
    ASSERT_EQ(kaipu_decode_error_monitor_message(&r, (const uint8_t *) bare.data(), (int) bare.size()), 0);
    EXPECT_EQ(r.sequence_no, 3);
    EXPECT_DOUBLE_EQ(r.error_percentage, -1.0);
    // The full frame cut to 9 bytes is refused.
    EXPECT_EQ(kaipu_decode_error_monitor_message(&r, (const uint8_t *) full.data(), 9), -1);
}
}
