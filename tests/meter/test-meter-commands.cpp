/* The meter command set: reply decoding into the slot from hex data, the
   request layouts, and the operations' retry and no-response handling. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "control/display-codes.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-info-table.h"
#include "refmeter/ref-meter-control.h"
#include "fake-line.h"
#include "meter-test-util.h"

namespace
{

// Meter slot that every test in this file uses. Log lines from the slot start with this number, as
// in " 2: Command 97 refused by the meter".
const int SLOT = 2;

// Each test gets a new fixture, so SetUp runs once per test. The m and log_ members then belong to
// that test alone.
class Commands : public ::testing::Test
{
protected:
    // Resets the slot's working data and points it at serial port 5 with a 500 timeout. The tag is
    // the slot number. Reference readings are zeroed, so the reference columns of logged readings
    // start at 0.000.
    void SetUp() override
    {
        uut_slot = 0;
        log_individual_readings = 1;
        meter_initialise_working_data(SLOT);
        emeter[SLOT].meter_msg.serial_port = 5;
        // Tests that pass their own attempt count check afterwards that this value is back to 1.
        emeter[SLOT].meter_msg.max_tries = 1;
        emeter[SLOT].meter_msg.timeout = 500;
        emeter[SLOT].meter_msg.tag = SLOT;
        memset(&ref_meter_readings, 0, sizeof(ref_meter_readings));
        // Empties the display-code queue. A later take_display_code() then returns only codes
        // raised by the current test, or 0 when there are none.
        while (take_display_code())
            ;
    }
    emeter_t &m = emeter[SLOT];
    // Tests read back everything the code under test logged through this object's text(), lines()
    // and count().
    captured_log log_;
};

// Returns hex text for n zero bytes, each followed by a space. For example, zeros(2) gives "00 00
// ", trailing space included.
std::string zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "00 ";
    return s;
}

/* Data bytes with a command and status in front. */
std::vector<uint8_t> reply(int command, int status, const std::string &fields)
{
    // The first two bytes are the echoed command and the status. The tests use 0x80 for an
    // accepted reply and 0xFF for a refusal. For example, reply(97, 0x80, zeros(32)) is the
    // 34-byte length that the readings decoder needs.
    std::vector<uint8_t> d = {(uint8_t) command, (uint8_t) status};
    for (uint8_t b : hex(fields))
        d.push_back(b);
    return d;
}

} // namespace

// The insert helpers return how many bytes they wrote. Both the insert and extract helpers put the
// low byte first.
TEST(FieldHelpers, LittleEndianBothWays)
{
    uint8_t b[8];
    EXPECT_EQ(insert_16(b, 0x1234), 2);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(extract_16(b), 0x1234);
    EXPECT_EQ(insert_32(b, 0xA1B2C3D4u), 4);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), hex("d4 c3 b2 a1"));
    EXPECT_EQ(extract_32(b), 0xA1B2C3D4u);
    EXPECT_EQ(insert_64(b, 0x0102030405060708ull), 8);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), hex("08 07 06 05 04 03 02 01"));
    EXPECT_EQ(extract_64(b), 0x0102030405060708ull);
}

TEST(Requests, PasswordClockAndConsumptionLayouts)
{
    uint8_t out[16];
    // The request starts with the command, then a 0x00 byte. The 64-bit password follows as four
    // 16-bit words, high word first, each word low byte first: 0x1122334455667788 becomes 22 11 44
    // 33 66 55 88 77.
    int n = meter_password_request(out, 0x1122334455667788ull);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), hex("60 00 22 11 44 33 66 55 88 77"));

    // The year goes out as tm_year minus 100 (124 becomes 0x18) and the month as tm_mon plus one
    // (1 becomes 0x02). Day and time fields go as they are: 23 becomes 0x17, 59 becomes 0x3b, 58
    // becomes 0x3a.
    struct tm t = {};
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    n = meter_datetime_request(out, &t);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), hex("58 00 18 02 1d 17 3b 3a"));

    // The level is a 64-bit little-endian value: 1000 = 0x3E8 gives e8 03 followed by six zero
    // bytes.
    n = meter_consumption_request(out, 1000);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), hex("57 00 e8 03 00 00 00 00 00 00"));
}

// Configuration replies to command 86, from full length down to a bare status. The full reply is
// laid out as: byte 0 phases, byte 1 neutral, byte 2 features, bytes 3-4 measured parameters,
// frequency at 6-7, voltage at 8-9, basis current at 10-11, maximum current at 12-13, 32-bit
// sampling rate at 14-17.
TEST_F(Commands, ConfigurationReplies)
{
    struct
    {
        const char *name;
        std::string fields; /* after command and status */
        // features_logged is checked only through the log lines. The loop does not compare it.
        int phases, neutral, valid, features_logged, measured, freq, volts, basis, max, rate;
        int limp, dynamic, temperature;
    } cases[] = {
        {"full reply", "03 01 25 19 10 00 32 00 e6 00 0a 00 64 00 00 10 00 00", 3, 1, 0x0F, 0x25,
         0x1019, 50, 230, 10, 100, 4096, 1, 4, 0x20},
        {"16 bytes: no sampling rate", "02 00 00 19 00 00 3c 00 78 00 05 00 28 00", 2, 0, 0x03, 0x00,
         0x19, 60, 120, 5, 40, 0, 0, 0, 0},
        {"12 bytes: own flags, ratings unknown", "01 01 01 ff ff 00 3c 00 78 00", 1, 1, 0x09, 0x01,
         0xFFFF, 50, 0, 0, 0, 0, 1, 0, 0},
        {"7 bytes: common features assumed", "01 00 20 01 00", 1, 0, 0x01, 0x2E, 0xFFFF, 50, 0, 0,
         0, 0, 0, 4, 0x20},
        {"0 phases count as one", "00 01 00 19 00", 1, 1, 0x09, 0x0E, 0xFFFF, 50, 0, 0, 0, 0,
         0, 4, 0},
        {"4 phases count as one", "04 00 00 19 00", 1, 0, 0x01, 0x0E, 0xFFFF, 50, 0, 0, 0, 0, 0,
         4, 0},
        {"3 bytes: no neutral byte", "03", 3, 0, 0x07, 0x0E, 0xFFFF, 50, 0, 0, 0, 0, 0, 4, 0},
        {"2 bytes: nothing but the status", "", 1, 0, 0x01, 0x0E, 0xFFFF, 50, 0, 0, 0, 0, 0, 4, 0},
    };
    // The cases run in order on the same slot with no reset between them. Each case must therefore
    // overwrite every field it checks.
    for (auto &c : cases)
    {
        // Both values are set before every case. A rate of 0 in the expectations shows the decoder
        // clears a sampling rate the reply does not carry. The 7 in process_data[4] shows that
        // channel is never touched.
        m.sampling_rate = 1234;
        m.process_data[4] = 7;
        std::vector<uint8_t> d = reply(86, 0x80, c.fields);
        meter_decode_product_info(SLOT, d.data(), (int) d.size());
        EXPECT_EQ(m.num_phases, c.phases) << c.name;
        EXPECT_EQ(m.neutral_monitored != 0, c.neutral != 0) << c.name;
        EXPECT_EQ(m.valid_phases, c.valid) << c.name;
        EXPECT_EQ(m.measured_parameters, c.measured) << c.name;
        EXPECT_EQ(m.nominal_frequency, c.freq) << c.name;
        EXPECT_EQ(m.nominal_voltage, c.volts) << c.name;
        EXPECT_EQ(m.basis_current, c.basis) << c.name;
        EXPECT_EQ(m.maximum_current, c.max) << c.name;
        EXPECT_EQ(m.sampling_rate, c.rate) << c.name;
        EXPECT_EQ(m.limp_mode_supported, c.limp) << c.name;
        EXPECT_EQ(m.dynamic_phase_correction_supported, c.dynamic) << c.name;
        EXPECT_EQ(m.temperature_supported, c.temperature) << c.name;
        // The phase_correction_supported flag comes out as 1 for every length tested.
        EXPECT_EQ(m.phase_correction_supported, 1) << c.name;
        // Channels 0 to 2 are enabled for each phase the count allows. A count of 0 or 4 is taken
        // as one phase, so only channel 0 is set. Channel 3 follows the neutral byte.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(m.process_data[i], i < c.phases ? 1 : 0) << c.name << " channel " << i;
        EXPECT_EQ(m.process_data[3] != 0, c.neutral != 0) << c.name;
        EXPECT_EQ(m.process_data[4], 7) << c.name;
    }
    // Eight cases give nine lines: one phases line per case, plus a single ratings note. The note
    // comes just before the third case's line and is not repeated for the later short replies.
    std::vector<std::string> lines = log_.lines();
    /* A reply without the ratings says so once, not at every poll. */
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], " 2: phases: 3, neutral monitored: 1, features 0x25, measured parameters 0x19 0x10");
    EXPECT_EQ(lines[2], " 2: Configuration reply without the meter's ratings - ratings not read");
    // With 7 bytes the features byte 0x20 is combined with the assumed 0x0E, giving the logged
    // 0x2E. The measured parameters go to 0xFFFF, logged low byte first.
    EXPECT_EQ(lines[4], " 2: phases: 1, neutral monitored: 0, features 0x2E, measured parameters 0xFF 0xFF");
    // The log shows the phase count as received (4), even though the slot stores 1.
    EXPECT_EQ(lines[6], " 2: phases: 4, neutral monitored: 0, features 0xE, measured parameters 0xFF 0xFF");
}

// The readings layout is: 32-bit voltage, current, active, reactive and apparent power; then
// 16-bit power factor and frequency; then two 32-bit DC estimates. Field by field: 0x382EB =
// 230123 gives 230.123 V (divided by 1000). 0x4E2D80 = 5123456 gives 5.123456 A (divided by 10^6).
// 0xFFFF as signed is -1, which gives -0.0001 (divided by 10000). 0x1388 = 5000 gives 50.00 Hz
// (divided by 100).
TEST_F(Commands, ReadingsDecodeScaleAndLog)
{
    ref_meter_readings.phase[0].voltage = 230.5;
    ref_meter_readings.phase[0].current = 5.0;
    ref_meter_readings.phase[0].active_power = 1150.0;
    ref_meter_readings.phase[0].reactive_power = -3.5;
    /* 230.123 V, 5.123456 A, 1150.5 W, -12.25 var, 1180 VA, pf 0xFFFF,
       50.00 Hz, DC estimates 1234 and -5. */
    std::vector<uint8_t> d = reply(97, 0x80,
                                   "eb 82 03 00 80 2d 4e 00 24 8e 11 00 26 d0 ff ff 60 01 12 00 "
                                   "ff ff 88 13 d2 04 00 00 fb ff ff ff");
    ASSERT_EQ(d.size(), 34u);
    ASSERT_EQ(meter_decode_readings(SLOT, 0, d.data(), (int) d.size()), 1);
    const averaged_readings_t &a = m.av_readings[0];
    EXPECT_DOUBLE_EQ(a.voltage.reading, 230.123);
    EXPECT_DOUBLE_EQ(a.current.reading, 5.123456);
    EXPECT_DOUBLE_EQ(a.active_power.reading, 1150.5);
    EXPECT_DOUBLE_EQ(a.reactive_power.reading, -12.25);
    EXPECT_DOUBLE_EQ(a.apparent_power.reading, 1180.0);
    EXPECT_DOUBLE_EQ(a.power_factor.reading, -0.0001);
    EXPECT_DOUBLE_EQ(a.frequency.reading, 50.0);
    EXPECT_DOUBLE_EQ(a.voltage_channel_dc_estimate.reading, 1234.0);
    EXPECT_DOUBLE_EQ(a.current_channel_dc_estimate.reading, -5.0);
    // The voltage starts with invalid set to 1 (see the refused-readings test). It reads -1 after
    // one accepted reply and 0 after ten.
    EXPECT_EQ(a.voltage.invalid, -1);
    EXPECT_EQ(a.reference_valid, 0);
    // The ZZZ line holds the meter's voltage, current, active and reactive power. The same four
    // values from ref_meter_readings phase 0 follow them.
    EXPECT_EQ(log_.text(), "ZZZ phase 1,    230.123,   5.123456,   1150.500,    -12.250,    230.500,"
                           "   5.000000,   1150.000,     -3.500\n");

    /* Nine more identical replies settle the channel. */
    for (int i = 0; i < 9; i++)
        meter_decode_readings(SLOT, 0, d.data(), (int) d.size());
    EXPECT_EQ(a.voltage.invalid, 0);
    EXPECT_EQ(a.reference_valid, 1);
}

// On the neutral channel (3, command 100), the 32-bit field where a phase carries apparent power
// holds the aggregate current. 0x1E8480 = 2000000 is stored as 2.0 A in av_readings[4]. The
// neutral's own 0xF4240 gives 1.0 A.
TEST_F(Commands, NeutralReadingsCarryTheAggregateCurrent)
{
    std::vector<uint8_t> d = reply(100, 0x80,
                                   "00 00 00 00 40 42 0f 00 00 00 00 00 00 00 00 00 80 84 1e 00 "
                                   "10 27 88 13 00 00 00 00 00 00 00 00");
    ASSERT_EQ(meter_decode_readings(SLOT, 3, d.data(), (int) d.size()), 1);
    EXPECT_DOUBLE_EQ(m.av_readings[3].current.reading, 1.0);
    EXPECT_DOUBLE_EQ(m.av_readings[4].current.reading, 2.0);
    EXPECT_DOUBLE_EQ(m.av_readings[3].apparent_power.reading, 0.0);
    EXPECT_DOUBLE_EQ(m.av_readings[3].power_factor.reading, 1.0);
    // The neutral's log line is labelled phase 4 and shows the aggregate 2.000000 A, not the
    // neutral's 1.0.
    EXPECT_EQ(log_.text().substr(0, 35), "ZZZ phase 4,      0.000,   2.000000");
}

// One reply has a refusal status with full-length fields. The other is accepted but is 33 bytes,
// one short. Both return 0.
TEST_F(Commands, RefusedOrShortReadingsLeaveTheAveragesAlone)
{
    std::vector<uint8_t> refused = reply(97, 0xFF, zeros(32));
    std::vector<uint8_t> shortish = reply(97, 0x80, zeros(31));
    EXPECT_EQ(meter_decode_readings(SLOT, 0, refused.data(), (int) refused.size()), 0);
    EXPECT_EQ(meter_decode_readings(SLOT, 0, shortish.data(), (int) shortish.size()), 0);
    // These are the values meter_initialise_working_data leaves: 230.0, invalid 1, ptr 0. Seeing
    // them shows that neither reply reached the averages.
    EXPECT_EQ(m.av_readings[0].voltage.reading, 230.0);
    EXPECT_EQ(m.av_readings[0].voltage.invalid, 1);
    EXPECT_EQ(m.av_readings[0].voltage.ptr, 0);
    EXPECT_EQ(log_.text(), "");
}

TEST_F(Commands, ExtraReadingsDecodeEventsAndLog)
{
    std::vector<uint8_t> d = reply(106, 0x80,
                                   "10 27 00 00 f0 d8 ff ff 70 82 03 00 a0 86 01 00 2c 01 c8 00 "
                                   "00 40 03 00 10 00 00 00 01 00 20 00 00 00");
    ASSERT_EQ(d.size(), 36u);
    ASSERT_EQ(meter_decode_extra_readings(SLOT, 1, d.data(), (int) d.size()), 1);
    const averaged_readings_t &a = m.av_readings[1];
    EXPECT_DOUBLE_EQ(a.fundamental_active_power.reading, 10.0);
    EXPECT_DOUBLE_EQ(a.fundamental_reactive_power.reading, -10.0);
    EXPECT_DOUBLE_EQ(a.fundamental_voltage.reading, 230.0);
    EXPECT_DOUBLE_EQ(a.fundamental_current.reading, 0.1);
    // 0x12C = 300 and 0xC8 = 200, each divided by 100, give 3.0 and 2.0.
    EXPECT_DOUBLE_EQ(a.voltage_thd.reading, 3.0);
    EXPECT_DOUBLE_EQ(a.current_thd.reading, 2.0);
    // 0x4000 = 16384 is a quarter of the 16-bit range, and it decodes to 90.0.
    EXPECT_DOUBLE_EQ(a.phase_to_phase_angle.reading, 90.0);
    EXPECT_EQ(m.events[1].sag_events, 3);
    EXPECT_EQ(m.events[1].sag_duration, 16);
    EXPECT_EQ(m.events[1].swell_events, 1);
    EXPECT_EQ(m.events[1].swell_duration, 32);
    // The ZZY line holds the fundamental values, followed by the reference values, which are zero
    // here.
    EXPECT_EQ(log_.text(), "ZZY phase 2,    230.000,   0.100000,     10.000,    -10.000,      0.000,"
                           "   0.000000,      0.000,      0.000\n");
}

// The responder echoes the command and returns eight 64-bit counters. Counter k is (command - 100)
// * 1000 + k, except k = 1, which is -5. So command 104 yields 4000, -5, 4002, ..., 4007.
TEST_F(Commands, ConsumptionOfChannel3IsTheAggregate)
{
    fake_line line;
    std::vector<uint8_t> counters;
    line.responder = [&](const std::vector<uint8_t> &req) {
        std::vector<uint8_t> d = {req[0], 0x80};
        for (int k = 0; k < 8; k++)
        {
            uint8_t b[8];
            insert_64(b, (uint64_t) (k == 1 ? -5 : (req[0] - 100) * 1000 + k));
            d.insert(d.end(), b, b + 8);
        }
        return d;
    };
    // Channel 3 is asked with command 104, and its counters land in consumption[4]. consumption[3]
    // stays 0. Channel 0 uses command 101.
    ASSERT_EQ(meter_get_consumption(SLOT, 3, 1), 1);
    ASSERT_EQ(meter_get_consumption(SLOT, 0, 1), 1);
    EXPECT_EQ(line.commands(), (std::vector<int>{104, 101}));
    EXPECT_EQ(m.consumption[4].imported_active_energy, 4000);
    EXPECT_EQ(m.consumption[4].exported_active_energy, -5);
    EXPECT_EQ(m.consumption[4].exported_va_energy, 4007);
    // Counter index 2 from command 101 is 1002, which shows where quad_1_reactive_energy sits in
    // the reply.
    EXPECT_EQ(m.consumption[0].quad_1_reactive_energy, 1002);
    EXPECT_EQ(m.consumption[3].imported_active_energy, 0);
    log_individual_readings = 0; /* WWW lines do not depend on it */
    ASSERT_EQ(meter_get_consumption(SLOT, 2, 1), 1);
    // Each call logs one WWW line. The third call (channel 2, command 103) gives "phase 3" with
    // counters from 3000.
    std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "WWW phase 4,       4000,         -5,       4002,       4003,       4004,"
                        "       4005,       4006,       4007");
    EXPECT_EQ(lines[2].substr(0, 22), "WWW phase 3,       300");
}

// Clock fields are year, month, day, hour, minute and second, one byte each, then a 16-bit
// temperature. 0x528 = 1320 divided by 100 gives 13.2.
TEST_F(Commands, ClockReplyOnlyWithExactlyTenBytes)
{
    std::vector<uint8_t> d = reply(89, 0x80, "18 0c 1f 17 3b 3a 28 05");
    meter_decode_datetime(SLOT, d.data(), (int) d.size());
    EXPECT_EQ(m.rtc.year, 24);
    EXPECT_EQ(m.rtc.month, 12);
    EXPECT_EQ(m.rtc.day, 31);
    EXPECT_EQ(m.rtc.hour, 23);
    EXPECT_EQ(m.rtc.minute, 59);
    EXPECT_EQ(m.rtc.second, 58);
    EXPECT_DOUBLE_EQ(m.temperature_reading.reading, 13.2);

    // This reply is 11 bytes, one more than the clock needs. Decoding ignores it, so the year
    // stays 24.
    std::vector<uint8_t> longer = reply(89, 0x80, "19 01 01 00 00 00 28 05 00");
    meter_decode_datetime(SLOT, longer.data(), (int) longer.size());
    EXPECT_EQ(m.rtc.year, 24);

    fake_line line;
    // A 3-byte answer through the line still counts as a response: the call returns 1 and
    // no_response is 0. The clock is not changed.
    line.responder = [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{89, 0x80, 1}; };
    EXPECT_EQ(meter_get_datetime(SLOT), 1);
    EXPECT_EQ(m.meter_msg.no_response, 0);
    EXPECT_EQ(m.rtc.year, 24);
}

// Command 160 carries a signed 32-bit count. 5 is stored as 5.0. A negative value such as -3 is
// still a decoded reply (the call returns 1), but it is logged as a failure code.
TEST_F(Commands, ClockSpeedAssessment)
{
    std::vector<uint8_t> good = reply(160, 0x80, "05 00 00 00");
    std::vector<uint8_t> failed = reply(160, 0x80, "fd ff ff ff");
    EXPECT_EQ(meter_decode_rtc_error(SLOT, good.data(), (int) good.size()), 1);
    EXPECT_DOUBLE_EQ(m.rtc_error.reading, 5.0);
    EXPECT_EQ(meter_decode_rtc_error(SLOT, failed.data(), (int) failed.size()), 1);
    EXPECT_EQ(log_.text(), "RTC test count = 5 [-1]\nRTC speed assessment failed - code -3\n");
    // A failure also sets the status prompt and queues DISPLAY_STATUS.
    EXPECT_STREQ(current_status_prompt, "RTC speed assessment failed - code -3");
    EXPECT_EQ(take_display_code(), DISPLAY_STATUS);
}

// A refused reading with max_tries 1 is sent twice, then the call fails with no_response set. The
// log check at the end finds one "No valid response" line: it comes from the silent line, not from
// the refusals.
TEST_F(Commands, FailedExchangesMarkTheMeterNotAnswering)
{
    fake_line line;
    int status = 0xFF;
    line.responder = [&](const std::vector<uint8_t> &req) {
        return reply(req[0], status, zeros(32));
    };
    EXPECT_EQ(meter_get_readings(SLOT, 0, 1), 0);
    EXPECT_EQ(m.meter_msg.no_response, 1);
    EXPECT_EQ(line.writes.size(), 2u); /* asked again, as after a dropped reply */
    status = 0x80;
    EXPECT_EQ(meter_get_readings(SLOT, 0, 1), 1);
    EXPECT_EQ(m.meter_msg.no_response, 0);

    line.responder = nullptr;
    line.writes.clear();
    // Silence with 5 tries gives 6 requests, one more than the tries. The slot's max_tries is back
    // to 1 afterwards.
    EXPECT_EQ(meter_get_readings(SLOT, 0, 5), 0);
    EXPECT_EQ(line.writes.size(), 6u);
    EXPECT_EQ(m.meter_msg.max_tries, 1);
    EXPECT_EQ(m.meter_msg.no_response, 1);
    EXPECT_EQ(log_.count("No valid response from UUT"), 1);
}

/* A refused reading is asked again within the operation's attempts, as
   after a dropped reply; when the meter refuses every one the operation
   fails as without an answer and nothing of the refusals is stored. */
TEST_F(Commands, RefusedReadingsAreAskedAgainThenFail)
{
    fake_line line;
    // Counts down with each refusal. When it reaches 0, the responder answers 10000, which is 10
    // V.
    int refusals = 0; /* requests the meter refuses before it answers */
    line.responder = [&](const std::vector<uint8_t> &req) {
        if (refusals > 0)
        {
            refusals--;
            return reply(req[0], 0xFF, zeros(32));
        }
        return reply(req[0], 0x80, "10 27 00 00 " + zeros(28)); /* 10 V */
    };
    // Each case is refusals before an answer, tries passed, expected result, requests sent. At
    // most tries + 1 requests go out. For example, 5 tries cover 5 refusals but not 6.
    const struct
    {
        int refusals, max_tries, result, requests;
    } cases[] = {{1, 1, 1, 2}, {2, 1, 0, 2}, {5, 5, 1, 6}, {6, 5, 0, 6}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.refusals) + " refusals, max_tries " + std::to_string(c.max_tries));
        captured_log log;
        line.writes.clear();
        refusals = c.refusals;
        // The slot is set up again for each case, so refused_command and the averages start out
        // the same every time.
        meter_initialise_working_data(SLOT);
        m.meter_msg.serial_port = 5;
        m.meter_msg.max_tries = 1;
        m.meter_msg.tag = SLOT;
        averaged_readings_t before = m.av_readings[0];
        EXPECT_EQ(meter_get_readings(SLOT, 0, c.max_tries), c.result);
        EXPECT_EQ(line.writes.size(), (size_t) c.requests);
        EXPECT_EQ(m.meter_msg.max_tries, 1);
        EXPECT_EQ(m.meter_msg.no_response, c.result ? 0 : 1);
        EXPECT_EQ(m.refused_command, c.result ? 0 : 97);
        EXPECT_EQ(log.count(" 2: Command 97 refused by the meter\n"), c.result ? 0 : 1);
        EXPECT_EQ(log.count("No valid response"), 0);
        // The averages change only when the operation succeeds. A failed run leaves every byte as
        // it was.
        EXPECT_EQ(memcmp(&before, &m.av_readings[0], sizeof(before)) != 0, c.result == 1);
    }
}

/* A refusal carries no fields: no decoder takes one for what was asked,
   not even padded to the full length of the answer, and the slot stays as
   it was. Through the line a refused configuration is not decoded either. */
TEST_F(Commands, RefusalsAreNeverDecoded)
{
    // Each entry gives a command, the full reply length it needs (66 for consumption is 2 + 8 ×
    // 8), and a wrapper around its decoder.
    const struct
    {
        const char *name;
        int command, len;
        std::function<int(const uint8_t *, int)> decode;
    } decoders[] = {
        {"configuration", 86, 20, [](const uint8_t *d, int n) { return meter_decode_product_info(SLOT, d, n); }},
        {"clock", 89, 10, [](const uint8_t *d, int n) { return meter_decode_datetime(SLOT, d, n); }},
        {"readings", 97, 34, [](const uint8_t *d, int n) { return meter_decode_readings(SLOT, 0, d, n); }},
        {"extra readings", 105, 36,
         [](const uint8_t *d, int n) { return meter_decode_extra_readings(SLOT, 0, d, n); }},
        {"consumption", 101, 66, [](const uint8_t *d, int n) { return meter_decode_consumption(SLOT, 0, d, n); }},
        {"clock speed", 160, 6, [](const uint8_t *d, int n) { return meter_decode_rtc_error(SLOT, d, n); }},
        {"calibration extras", 218, 10,
         [](const uint8_t *d, int n) { return meter_decode_cal_extras(&emeter[SLOT].info_data, d, n); }},
        {"calibration channel", 214, 30,
         [](const uint8_t *d, int n) { return meter_decode_cal_channel(&emeter[SLOT].info_data.phase[0], d, n); }},
    };
    // A byte copy of the whole slot, taken once. Each refused decode is compared with it.
    static unsigned char before[sizeof(emeter_t)];
    memcpy(before, &m, sizeof(m));
    for (const auto &c : decoders)
    {
        // The buffer is full length and filled with 0x11, but has the refusal status 0xFF. A
        // decoder that read the fields anyway would change the slot.
        std::vector<uint8_t> d((size_t) c.len, 0x11);
        d[0] = (uint8_t) c.command;
        d[1] = 0xFF;
        EXPECT_EQ(c.decode(d.data(), c.len), 0) << c.name;
        EXPECT_EQ(memcmp(before, &m, sizeof(m)), 0) << c.name;
    }
    EXPECT_EQ(log_.text(), "");
    EXPECT_EQ(take_display_code(), 0);

    // When the configuration is refused through the line, the initial zeros stay. The slot is
    // marked as not answering, and command 86 is recorded as refused and logged once.
    fake_line line;
    line.responder = [](const std::vector<uint8_t> &req) { return reply(req[0], 0xFF, "03 01 ff ff ff"); };
    EXPECT_EQ(meter_get_product_info(SLOT), 0);
    EXPECT_EQ(m.num_phases, 0);
    EXPECT_EQ(m.valid_phases, 0);
    EXPECT_EQ(m.measured_parameters, 0);
    EXPECT_EQ(m.meter_msg.no_response, 1);
    EXPECT_EQ(m.refused_command, 86);
    EXPECT_EQ(log_.count(" 2: Command 86 refused by the meter\n"), 1);
}

/* A write succeeds only when the meter takes it. A refusal is an answer
   (the meter is there) and is not sent again: it would only be refused
   again. Silence is retried and leaves no refusal behind. */
TEST_F(Commands, WritesCountOnlyWhenTheMeterTakesThem)
{
    // Each write has a command and a call. Refused, it is sent once, returns 0 and records the
    // command. Accepted, it returns 1 and clears refused_command.
    const struct
    {
        const char *name;
        int command;
        std::function<int()> write;
    } writes[] = {
        {"clock", 88, [] { return meter_set_datetime(SLOT); }},
        {"consumption", 87, [] { return meter_set_consumption(SLOT, 5); }},
        {"password", 96, [] { return meter_set_password(SLOT, 0x1234); }},
        {"calibration image", 208, [] { return meter_download_calibration_data(SLOT); }},
        {"alignment", 90, [] { return meter_align_with_calibration_data(SLOT); }},
    };
    fake_line line;
    int status = 0xFF;
    line.responder = [&](const std::vector<uint8_t> &req) {
        return std::vector<uint8_t>{req[0], (uint8_t) status};
    };
    for (const auto &w : writes)
    {
        SCOPED_TRACE(w.name);
        status = 0xFF;
        line.writes.clear();
        // Set to -1 so the test can see that a refusal actively sets no_response to 0.
        m.meter_msg.no_response = -1;
        EXPECT_EQ(w.write(), 0);
        EXPECT_EQ(line.writes.size(), 1u);
        EXPECT_EQ(m.refused_command, w.command);
        EXPECT_EQ(m.meter_msg.no_response, 0);
        EXPECT_EQ(m.meter_msg.max_tries, 1);
        status = 0x80;
        EXPECT_EQ(w.write(), 1);
        EXPECT_EQ(m.refused_command, 0);
    }
    // A refused password also sets password_refused, and an accepted one clears it.
    status = 0xFF;
    EXPECT_EQ(meter_set_password(SLOT, 1), 0);
    EXPECT_EQ(m.password_refused, 1);
    status = 0x80;
    EXPECT_EQ(meter_set_password(SLOT, 1), 1);
    EXPECT_EQ(m.password_refused, 0);

    // A silent line gets one retry (2 requests). It counts as no response and leaves no refusal or
    // password flag.
    line.responder = nullptr;
    line.writes.clear();
    EXPECT_EQ(meter_set_datetime(SLOT), 0);
    EXPECT_EQ(line.writes.size(), 2u);
    EXPECT_EQ(m.refused_command, 0);
    EXPECT_EQ(m.meter_msg.no_response, 1);
    EXPECT_EQ(m.password_refused, 0);
}

TEST_F(Commands, SetConsumptionLogsTheLevel)
{
    fake_line line;
    line.responder = [](const std::vector<uint8_t> &req) { return std::vector<uint8_t>{req[0], 0x80}; };
    EXPECT_EQ(meter_set_consumption(SLOT, 12345678901ull), 1);
    EXPECT_EQ(log_.text(), " 2: Setting consumption to 12345678901\n");
    ASSERT_EQ(line.requests().size(), 1u);
    // 12345678901 = 0x2DFDC1C35, which is sent low byte first as 35 1c dc df 02 followed by three
    // zeros.
    EXPECT_EQ(line.requests()[0], hex("57 00 35 1c dc df 02 00 00 00"));
}
