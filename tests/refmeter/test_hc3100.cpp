/* The HC3100 reference meter: its requests, its replies through the reply
   queue into the reference record (short and long readings, a field that
   does not read, wrong lengths, a bad length prefix or mark, a power factor
   beyond 1, the set-up dump), the count of unanswered cycles and the
   queues' limits. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "generator/generator.h"
#include "refmeter/hc3100.h"
#include "refmeter/ref-meter-control.h"
#include "tests/support/hex-text.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
/* The fields of a 230 V, 5 A, 60 degree, 50 Hz reading on phase 1. */
const char *short_fields[18] = {"230.000", "5.00000", "  0.000", "0.00000", "  0.000", "0.00000",
                                "0.50000", " 60.000", "50.0000", "1150.00", " 575.000", " 995.900",
                                "0.50000", "1.00000", "1.00000", " 575.000", "   0.000", "   0.000"};
// Fields 15 to 23 of a long reply; a short reply takes only short_fields 15 to 17 there, so the
// two forms share their first 15 fields. The log check below shows the first six as the voltage
// and current phase angles.
const char *long_extra[9] = {"  0.000", "120.000", "240.000", " 60.000", "  0.000", "  0.000",
                             " 575.000", "   0.000", "   0.000"};
// Appended after the last field in both forms; the log shows its values as "Active HF 1.00000" and
// "Reactive H ratio 0.50000".
const char hf_block[] = "  1.000  2.000 0.5 0.5";

// Builds the frame in a buffer of one queue slot and keeps exactly the n bytes hc3100_frame_build
// reports, so the string's size is the frame's length.
std::string frame_of(int command, const std::string &data)
{
    unsigned char frame[HC3100_SLOT_BYTES];
    const int n = hc3100_frame_build(frame, (int) sizeof(frame), command, (const unsigned char *) data.data(),
                                     (int) data.size());
    return std::string((const char *) frame, (size_t) n);
}

/* The data of a readings reply; replace swaps in one field's text. */
std::string readings_data(bool long_form, int replace = -1, const char *with = nullptr)
{
    std::string data;
    // A short reply carries 18 fields and a long one 24, each followed by hf_block.
    const int count = long_form ? 24 : 18;
    for (int k = 0; k < count; k++)
    {
        // Index 15 is where the forms part: k = 16 takes long_extra[1] in the long form but
        // short_fields[16] in the short one.
        const char *f = k < 15 ? short_fields[k] : long_form ? long_extra[k - 15] : short_fields[k];
        // The default replace of -1 never equals k, so the reply is left unchanged; a replace in
        // range needs a non-null with.
        data += k == replace ? with : f;
    }
    return data + hf_block;
}

std::string readings(bool long_form, int replace = -1, const char *with = nullptr)
{
    return frame_of(long_form ? HSIANG_HC3100_LONG_READINGS : HSIANG_HC3100_READINGS,
                    readings_data(long_form, replace, with));
}

// Each test gets a fresh scratch directory and log, with the generator, reference record and both
// queues reset, so no reply or request carries over between tests.
class Hc3100 : public testing::Test
{
  protected:
    scratch_dir dir;

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        // Line buffering writes each finished log line to the file at once, so log() can read the
        // file while it is still open.
        setvbuf(log_file, nullptr, _IOLBF, 0);
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        hc3100_queues_reset();
        // The requested 230 V, 5 A and 60 degrees match short_fields, which is why a good reply
        // sets readings_match_generator.
        generator.type = GENERATOR_TYPE_PTC8320M;
        generator.num_phases = 1;
        generator.requested_settings.phase[0].voltage = 230.0;
        generator.requested_settings.phase[0].current = 5.0;
        generator.requested_settings.phase[0].phase_shift = 60.0;
        // A global that outlives the test, so TearDown puts back HC3100_REPLY_WAIT_MS.
        hc3100_reply_wait_ms = 0;
    }
    void TearDown() override
    {
        hc3100_reply_wait_ms = HC3100_REPLY_WAIT_MS;
        fclose(log_file);
        log_file = nullptr;
    }
    /* What the generator thread queues after its frame check. */
    static void arrives(const std::string &frame)
    {
        // Passes the frame without its first and last byte; a 162-byte readings frame becomes the
        // 160-byte message that the log reports.
        ASSERT_EQ(hc3100_queue_reply((const unsigned char *) frame.data() + 1, (int) frame.size() - 2), 1);
    }
    std::string log() const { return dir.read("cal-log.txt"); }
};

TEST_F(Hc3100, RequestsAreExactAndSumToFF)
{
    unsigned char setup[18];
    ASSERT_EQ(hsiang_hc3100_setup_frame(setup), 18);
    EXPECT_EQ(hex(std::string((const char *) setup, 18)), "02 12 00 80 37 20 31 2E 32 33 34 30 30 30 30 35 24 03");

    /* A cycle queues the readings request for the generator thread. */
    ref_meter_hsiang_cheng_hc3100_get_readings();
    unsigned char request[HC3100_SLOT_BYTES];
    ASSERT_EQ(hc3100_take_request(request), 7);
    EXPECT_EQ(hex(std::string((const char *) request, 7)), "02 07 00 11 37 AB 03");

    // Every byte of a frame, its check byte included, must add up to 0xFF modulo 256; this holds
    // for the request frame and for both reply forms built by frame_of.
    for (const std::string &frame : {std::string((const char *) setup, 18), readings(false), readings(true)})
    {
        unsigned sum = 0;
        for (unsigned char c : frame)
            sum += c;
        EXPECT_EQ(sum & 0xFF, 0xFFu);
    }
}

TEST_F(Hc3100, ShortAndLongReadingsFillTheRecord)
{
    for (bool long_form : {false, true})
    {
        SCOPED_TRACE(long_form ? "long" : "short");
        // Reset before each form, so that the long form's first reply is not compared with the
        // short form's last one and is still reported as changing.
        reference_emeter_initialise_working_data();
        arrives(readings(long_form));
        ref_meter_hsiang_cheng_hc3100_get_readings();
        const ref_meter_phase_t &a = ref_meter_readings.phase[PHASE_RED];
        EXPECT_FLOAT_EQ(a.voltage, 230.0f);
        EXPECT_FLOAT_EQ(a.current, 5.0f);
        EXPECT_FLOAT_EQ(a.active_power, 575.0f);
        EXPECT_NEAR(a.reactive_power, 995.9, 0.05);
        EXPECT_FLOAT_EQ(a.apparent_power, 1150.0f);
        EXPECT_FLOAT_EQ(a.power_factor, 0.5f);
        // 0.8660 is sin 60 degrees, and the 60 degree field comes back as pi/3 radians.
        EXPECT_NEAR(a.reactive_power_factor, 0.8660, 1e-4);
        EXPECT_NEAR(a.phase_shift, M_PI / 3.0, 1e-6);
        EXPECT_FLOAT_EQ(a.frequency, 50.0f);
        EXPECT_NEAR(ref_meter_readings.phase[PHASE_BLUE].phase_shift, M_PI / 3.0, 1e-6);
        EXPECT_FLOAT_EQ(ref_meter_readings.overall_power_factor, 0.5f);
        EXPECT_EQ(ref_meter_readings.no_response, 0);
        EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_CHANGING);
        EXPECT_NE(ref_meter_readings.phase[PHASE_RED].readings_match_generator, 0);
        /* The same again: steady. */
        arrives(readings(long_form));
        ref_meter_hsiang_cheng_hc3100_get_readings();
        EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_STEADY);
    }
    const std::string text = log();
    EXPECT_NE(text.find("Reference meter readings\n"
                        "Voltages       230.00000         0.00000         0.00000\n"
                        "Currents         5.00000         0.00000         0.00000\n"
                        "Active         575.00000         0.00000         0.00000\n"
                        "PF               0.50000         1.00000         1.00000\n"
                        "Overall PF               0.50000\n"),
              std::string::npos);
    EXPECT_NE(text.find("V phase          0.00000       120.00000       240.00000\n"
                        "I phase         60.00000         0.00000         0.00000\n"),
              std::string::npos);
    EXPECT_NE(text.find("Total reactive         995.90000\nActive HF                1.00000\n"), std::string::npos);
    EXPECT_NE(text.find("Reactive H ratio         0.50000\n"), std::string::npos);
}

TEST_F(Hc3100, RepliesThatAreNotTakenLeaveTheRecordAlone)
{
    arrives(readings(false));
    ref_meter_hsiang_cheng_hc3100_get_readings();
    // Taken after one good reply; none of the bad replies may add to it, since each still answers
    // its cycle.
    const int failures = ref_meter_readings.response_failures;

    /* Each answers the cycle but changes no reading: a field that does not
       read (short and long), readings of the wrong length, an unknown
       command, a length prefix of 0x0100 and a frame without its mark. */
    std::string no_mark = readings(false);
    no_mark[4] = 0x38;
    std::string big_prefix = readings(false);
    big_prefix[2] = 0x01;
    const std::string replies[] = {
        readings(false, 1, "  --.--"),
        readings(true, 19, "abcdefg"),
        readings(false, 17, "   0.0000"),                           /* 0x11 of 161 bytes */
        frame_of(HSIANG_HC3100_LONG_READINGS, readings_data(false)), /* 0x10 of 160 bytes */
        frame_of(0x42, "x"),
        no_mark,
        big_prefix,
    };
    for (const std::string &r : replies)
    {
        arrives(r);
        ref_meter_hsiang_cheng_hc3100_get_readings();
        // The voltage stays at the 230 V of the good reply after each rejected reply.
        EXPECT_FLOAT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 230.0f);
    }
    EXPECT_EQ(ref_meter_readings.response_failures, failures);
    const std::string text = log();
    // Only two replies are reported as message errors, and the dumps show them as the unmarked
    // frame and the one with the changed prefix byte; the two length faults get their own
    // "dropped" lines.
    EXPECT_EQ(count_occurrences(text, "Error in reference meter report message\n"), 2u);
    EXPECT_NE(text.find("Ref meter message [160] is A0 00 11 38 "), std::string::npos);
    EXPECT_NE(text.find("Ref meter message [160] is A0 01 11 37 "), std::string::npos);
    EXPECT_NE(text.find("HC3100 readings reply of 161 bytes, expected 160 - dropped\n"), std::string::npos);
    EXPECT_NE(text.find("HC3100 readings reply of 160 bytes, expected 202 - dropped\n"), std::string::npos);
}

TEST_F(Hc3100, PowerFactorBeyondOneGivesNoReactiveValues)
{
    arrives(readings(false));
    ref_meter_hsiang_cheng_hc3100_get_readings();
    // Field 12 carries the power factor, here 1.00010, just above 1.
    arrives(readings(false, 12, "1.00010"));
    ref_meter_hsiang_cheng_hc3100_get_readings();
    const ref_meter_phase_t &a = ref_meter_readings.phase[PHASE_RED];
    // The reactive values are not recomputed from a power factor above 1, so the earlier ones
    // stay, and the phase is not reported ready.
    EXPECT_NEAR(a.reactive_power, 995.9, 0.05); /* kept from the reply before */
    EXPECT_FALSE(std::isnan(a.reactive_power_factor));
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_CHANGING);
    EXPECT_EQ(ref_meter_phase_ready(PHASE_RED), 0);
}

TEST_F(Hc3100, SetUpDumpAndMeasurementGoToTheLog)
{
    std::string data;
    char f[8];
    // "%3d" pads 42 to " 42", the three-character field the log reads back as "cycles = 42".
    snprintf(f, sizeof(f), "%3d", 42);
    data += f;
    for (int k = 0; k < 3; k++)
        data += "  1000";
    // 36 sevens: the log shows them as the three 777 V gains.
    data += std::string(36, '7');
    for (int k = 0; k < 3; k++)
        data += "  2000";
    data += std::string(117, '9');
    data += std::string("\x01\x46\x00\x07\x02", 5);
    unsigned char big[HC3100_BIG_MESSAGE];
    // The set-up data must give a frame of exactly HC3100_BIG_MESSAGE bytes; the assertion stops
    // the test if the fields above change that size.
    ASSERT_EQ(hc3100_frame_build(big, (int) sizeof(big), HSIANG_HC3100_BIG_MESSAGE, (const unsigned char *) data.data(),
                                 (int) data.size()),
              HC3100_BIG_MESSAGE);
    arrives(std::string((const char *) big, sizeof(big)));
    ref_meter_hsiang_cheng_hc3100_get_readings();
    unsigned char measurement[HC3100_MIN_FRAME];
    // A measurement frame with no data, of the minimum frame length; its return value is not
    // checked.
    hc3100_frame_build(measurement, HC3100_MIN_FRAME, HSIANG_HC3100_MEASUREMENT, nullptr, 0);
    arrives(std::string((const char *) measurement, HC3100_MIN_FRAME));
    ref_meter_hsiang_cheng_hc3100_get_readings();
    const std::string text = log();
    EXPECT_NE(text.find("Big message\ncycles = 42\nrange V gain =     1000     1000     1000\n"
                        "range V gain =      777      777      777\n"),
              std::string::npos);
    EXPECT_NE(text.find("range A gain =     2000     2000     2000\n"), std::string::npos);
    EXPECT_NE(text.find("PF      999      999      999      999      999\n"), std::string::npos);
    EXPECT_NE(text.find("Digital output select Watt hour output\nPhase wire select 1 phase, 2 wire\n"
                        "sync select V sync\nDigital range select unknown type 7\nCurrent range select 100A\n"),
              std::string::npos);
    EXPECT_NE(text.find("Length is 5\n"), std::string::npos);
}

TEST_F(Hc3100, UnansweredCyclesAreCountedAndToldFromTheFifth)
{
    /* Nobody carries the requests: -1, then 0, 1, ... */
    for (int cycle = 1; cycle <= 7; cycle++)
    {
        ref_meter_hsiang_cheng_hc3100_get_readings();
        // With no replies queued, cycle 1 leaves no_response at 0 and cycle 7 leaves it at 6, each
        // reported as REF_READINGS_NO_RESPONSE.
        EXPECT_EQ(ref_meter_readings.no_response, cycle - 1);
        EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NO_RESPONSE);
    }
    const std::string text = log();
    // The log line first appears with 6 failures; no line with 5 may appear.
    EXPECT_EQ(text.find("total failures = 5\n"), std::string::npos);
    EXPECT_NE(text.find("No response from the reference meter - total failures = 6\n"), std::string::npos);
    EXPECT_NE(text.find("No response from the reference meter - total failures = 7\n"), std::string::npos);
}

TEST_F(Hc3100, QueuesKeepFiveAndSayWhenAReplyIsLost)
{
    const std::string r = readings(false);
    // Fills every reply slot; none is taken, so the next reply finds the queue full.
    for (int k = 0; k < HC3100_QUEUE_SLOTS; k++)
        arrives(r);
    // A full reply queue refuses the reply with 0 and logs its size instead of overwriting a slot.
    EXPECT_EQ(hc3100_queue_reply((const unsigned char *) r.data() + 1, (int) r.size() - 2), 0);
    EXPECT_NE(log().find("Reference meter reply of 160 bytes dropped: the reply queue is full\n"), std::string::npos);

    /* The request queue keeps the newest five; the oldest unsent ones are
       overwritten. */
    for (int k = 1; k <= 7; k++)
    {
        const unsigned char request[1] = {(unsigned char) k};
        // Seven one-byte requests into five slots, so two must be overwritten.
        hc3100_queue_request(request, 1);
    }
    unsigned char out[HC3100_SLOT_BYTES];
    std::string kept;
    while (hc3100_take_request(out) == 1)
        kept += (char) ('0' + out[0]);
    // Sorted because the test checks only which requests remain, not the order they come out in:
    // "34567" means requests 1 and 2 were lost.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, "34567");
}
}
