/* The PTS3.3 and PTS3.3C protocol libraries through their drivers' host
   functions, against a scripted bench on a pseudo-terminal. */
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "benchproto/pts-engine.h"
#include "benchproto/pts3_3.h"
#include "benchproto/pts3_3c.h"
#include "control/cal-control.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"
#include "tests/benchproto/scripted-bench.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
// Drives the PTS3.3 and PTS3.3C protocol libraries through their public calls against a scripted
// bench on a pseudo-terminal, then checks the exact text each call wrote to the line and what it
// returned or stored. The fixture opens the bench's device as the generator's port and loads
// standing replies to the completion queries, so a call ending in a completion wait finishes at
// once unless a test puts other replies first. Tests read bench.sent() for the bytes written,
// capture stdout for printed reports and read the log file for logged failures. Globals such as
// generator, ref_meter_readings, log_file and pts_stage_limit_ms are shared, so SetUp resets them
// and tests restore what they change.
class Pts : public testing::Test
{
  protected:
    // Holds cal-log.txt, which the driver writes through log_file and tests read back to check
    // logged failures.
    scratch_dir dir;
    scripted_bench bench;

    // The log must be open before any driver call. Working data is reset first, then num_phases
    // and port are set. The port is opened at 9600 baud, 8 bits, no parity, and ASSERT stops the
    // test if the pseudo-terminal could not be opened.
    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        generator.num_phases = 3;
        generator.port = serial_open(bench.device().c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_GE(generator.port, 0);
        // These are the replies the two completion waits accept as done: "0" to *OPC? and
        // :SYST:ERR? for PTS3.3, and "BSY=0" then "SE=E00S00000" for PTS3.3C. answer_once replies
        // are used before these standing ones.
        bench.answer("*OPC?", "0\n");
        bench.answer(":SYST:ERR?", "0\n");
        bench.answer("BSY", "BSY=0\n");
        bench.answer("SE", "SE=E00S00000\n");
    }
    // log_file is set to null after closing, so the global no longer points at a closed stream.
    void TearDown() override
    {
        serial_close(generator.port);
        fclose(log_file);
        log_file = nullptr;
    }
    // Each phase gets distinct values, so the sent text shows which phase a command came from:
    // 230.0, 10.0 and 60.0 belong to phase 3. The value 1600.9 pulses per kWh shows how it is cut
    // to a whole number. order defaults to 0, forward rotation.
    static pts3_3_parameter_set_t parameters(int mode, int mask, int order = 0)
    {
        pts3_3_parameter_set_t p = {};
        p.meter_type = mode;
        p.phase_order = order;
        p.pulses_per_measurement = 10;
        p.active_phases = mask;
        p.v[0] = 100.0, p.v[1] = 200.0, p.v[2] = 230.0;
        p.i[0] = 1.0, p.i[1] = 2.0, p.i[2] = 10.0;
        p.phase_shift[0] = 10.0, p.phase_shift[1] = 20.0, p.phase_shift[2] = 60.0;
        p.freq = 50.0;
        p.pulses_per_kwh = 1600.9;
        p.phase_shift_va_vb = 120.0;
        p.phase_shift_va_vc = 240.0;
        return p;
    }
};

TEST_F(Pts, Pts33ConfigurationSequence)
{
    pts3_3_parameter_set_t p = parameters(4, 7);
    // Mode 4 gives ":SOUR:COND 4" and measurement P. Mask 7 turns on all three current switches.
    // The PLE lines carry phase 3's values, and the 10 pulses appear in both TIM and PULS. 1600.9
    // goes out as 1600. The last two lines are the completion wait.
    EXPECT_EQ(pts3_3_configure_generator(&p), 0);
    EXPECT_EQ(bench.sent(), "*CLS\n*CLS\n:SOUR:COND 4\n:CONF:PROB:ERR:MEAS P\n:CONF:PROB:MEAS P\n"
                            ":SOUR:OPER:ROT 0\n:SOUR:OPER:CURR1 1\n:SOUR:OPER:CURR2 1\n"
                            ":SOUR:OPER:CURR3 1\n:SOUR:PLE:VOLT 230.0\n:SOUR:PLE:CURR 10.0\n"
                            ":SOUR:PLE:PHAS 60.0\n:SOUR:PLE:FREQ 50.0\n:CONF:PROB:ERR:TIM 10\n"
                            ":CONF:PROB:ERR:COND PULS\n:CONF:PROB:ERR:PULS 10\n"
                            ":CONF:PROB:ERR:CONS 1600\n:CONF:PROB:ERR:START\n:SYSTEM:PATH 120A\n"
                            ":INP:CURR:COUP 120A\n*OPC?\n:SYST:ERR?\n");
}

TEST_F(Pts, Pts33ModesAndCurrentSwitches)
{
    // currents holds the three switch characters at positions 0, 2 and 4, such as "1 0 1".
    // mask_after is active_phases after the call. For example, mode 0 with mask 7 sends "1 0 1"
    // and leaves mask 5, dropping phase B. Mode 3 with mask 2 leaves all switches off and mask 0.
    // Mode 12 sends no wiring lines at all.
    const struct
    {
        int mode, mask;
        const char *wiring; /* wiring and measuring lines, "" for none */
        const char *currents;
        int mask_after;
    } cases[] = {
        {0, 7, ":SOUR:COND 3\n:CONF:PROB:ERR:MEAS P\n:CONF:PROB:MEAS P\n", "1 0 1", 5},
        {1, 7, ":SOUR:COND 3\n:CONF:PROB:ERR:MEAS Q\n:CONF:PROB:MEAS Q\n", "1 0 1", 5},
        {2, 7, ":SOUR:COND 3\n:CONF:PROB:ERR:MEAS Q\n:CONF:PROB:MEAS Q\n", "1 0 1", 5},
        {3, 2, ":SOUR:COND 3\n:CONF:PROB:ERR:MEAS Q\n:CONF:PROB:MEAS Q\n", "0 0 0", 0},
        {5, 2, ":SOUR:COND 4\n:CONF:PROB:ERR:MEAS Q\n:CONF:PROB:MEAS Q\n", "0 1 0", 2},
        {7, 7, ":SOUR:COND 4\n:CONF:PROB:ERR:MEAS Q\n:CONF:PROB:MEAS Q\n", "1 1 1", 7},
        {8, 4, ":SOUR:COND 2\n:CONF:PROB:ERR:MEAS P\n:CONF:PROB:MEAS P\n", "0 0 1", 4},
        {9, 1, ":SOUR:COND 2\n:CONF:PROB:ERR:MEAS Q\n:CONF:PROB:MEAS Q\n", "1 0 0", 1},
        {12, 7, "", "1 1 1", 7},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.mode);
        // bench.sent() accumulates across calls, so each case starts from an empty record.
        bench.clear_sent();
        // Order 1 makes every case send ":SOUR:OPER:ROT 1".
        pts3_3_parameter_set_t p = parameters(c.mode, c.mask, 1);
        EXPECT_EQ(pts3_3_configure_generator(&p), 0);
        EXPECT_EQ(p.active_phases, c.mask_after);
        // Only the head up to the current switches is compared. The rest of the sequence is
        // checked by the previous test.
        std::string expected = std::string("*CLS\n*CLS\n") + c.wiring + ":SOUR:OPER:ROT 1\n";
        for (int k = 0; k < 3; k++)
            expected += ":SOUR:OPER:CURR" + std::to_string(k + 1) + " " + c.currents[2 * k] + "\n";
        EXPECT_EQ(bench.sent().substr(0, expected.size()), expected);
    }
}

TEST_F(Pts, Pts33cConfigurationSequence)
{
    pts3_3_parameter_set_t p = parameters(8, 7, 1);
    // Mode 8 keeps only phase C (mask 7 becomes 4), so I1 and I2 go out as 0. Order 1 sends
    // PH2,240 and PH3,120 where order 0 sends 120 and 240. The later PH lines with decimals come
    // from phase_shift_va_vb and phase_shift_va_vc. TU10 carries the pulses and cp1600 the
    // truncated constant. The sequence ends with SET and the BSY/SE completion wait.
    EXPECT_EQ(pts3_3c_configure_generator(&p), 0);
    EXPECT_EQ(p.active_phases, 4);
    EXPECT_EQ(bench.sent(), "MODE0\nAUT\nSP0,0SP1,1SP2,1SP3,1SP6,1SP9,1SP10,1SP13,1P3\nFF1\n"
                            "PH1,0\nPH2,240\nPH3,120\nI1,0\nI2,0\nI3,10.0\nU1,100.0\nU2,200.0\n"
                            "U3,230.0\nW1,10.0\nW2,20.0\nW3,60.0\nPH1,0.0\nPH2,120.0\nPH3,240.0\n"
                            "FRQ50.0\nTF5\nTU10\ncp1600\nSET\nBSY\nSE\n");

    // Each mode maps to its wiring lines. Mode 9 with mask 3 leaves mask 0, and mode 11 sends no
    // wiring lines. These cases use order 0, so the head ends PH2,120 and PH3,240.
    const struct
    {
        int mode, mask;
        const char *lines;
        int mask_after;
    } modes[] = {{0, 7, "P3\nFF1\n", 5}, {2, 7, "N3\nFF2\n", 5}, {4, 7, "P4\nFF1\n", 7},
                 {6, 7, "N4\nFF2\n", 7}, {9, 3, "P3\nFF2\n", 0}, {11, 7, "", 7}};
    for (const auto &m : modes)
    {
        SCOPED_TRACE(m.mode);
        bench.clear_sent();
        p = parameters(m.mode, m.mask);
        EXPECT_EQ(pts3_3c_configure_generator(&p), 0);
        EXPECT_EQ(p.active_phases, m.mask_after);
        std::string head = std::string("MODE0\nAUT\nSP0,0SP1,1SP2,1SP3,1SP6,1SP9,1SP10,1SP13,1") +
                           m.lines + "PH1,0\nPH2,120\nPH3,240\n";
        EXPECT_EQ(bench.sent().substr(0, head.size()), head);
    }
}

TEST_F(Pts, StartStopAndCurrentOff)
{
    // Each driver call is paired with its full text. Both drivers finish with their own completion
    // wait: *OPC? and :SYST:ERR? for PTS3.3, BSY and SE for PTS3.3C. The fixture's standing
    // replies answer these waits.
    const struct
    {
        int (*operation)(void);
        const char *sent;
    } cases[] = {
        {pts3_3_start_generator, ":CONF:PROB:ERR:START\n:SOUR:OPER:RUN\n*OPC?\n:SYST:ERR?\n"},
        {pts3_3_stop_generator, ":CONF:PROB:ERR:STOP\n:SOUR:OPER:STOP\n*OPC?\n:SYST:ERR?\n"},
        {pts3_3_stop_generator_current,
         ":SOUR:OPER:CURR1 0\n:SOUR:OPER:CURR2 0\n:SOUR:OPER:CURR3 0\n*OPC?\n:SYST:ERR?\n"},
        {pts3_3c_start_generator, "MODE0\nFF\nSET\nBSY\nSE\n"},
        {pts3_3c_stop_generator, "FF0\nOFF\nBSY\nSE\n"},
        {pts3_3c_stop_generator_current, "OFF3\nBSY\nSE\n"},
    };
    for (const auto &c : cases)
    {
        bench.clear_sent();
        EXPECT_EQ(c.operation(), 0);
        EXPECT_EQ(bench.sent(), c.sent);
    }
}

TEST_F(Pts, CompletionWaitAcceptsOnlyTheDoneReplies)
{
    /* "0" with CR LF is "0\r" less its last byte: not done. */
    bench.answer_once("*OPC?", "0\r\n");
    // The one-off "-100" counts as one failure, and the standing "0" then ends the wait. Because a
    // later poll succeeds, the result is still 0.
    bench.answer_once(":SYST:ERR?", "-100\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(pts3_3_get_response(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Generator still busy - total tries = 1\n"
              "No response from the generator - total failures = 1\n");
    // Each query goes out twice: once for the rejected reply and once for the accepted one.
    EXPECT_EQ(bench.sent(), "*OPC?\n*OPC?\n:SYST:ERR?\n:SYST:ERR?\n");

    bench.clear_sent();
    // "BSY=1" twice keeps the busy stage polling, and the third reply "0" ends it. SE then rejects
    // "E00S00001" and accepts "E00S00000". The test expects three BSY queries and two SE queries.
    bench.answer_once("BSY", "BSY=1\n");
    bench.answer_once("BSY", "BSY=1\n");
    bench.answer_once("BSY", "0\n");
    bench.answer_once("SE", "E00S00001\n");
    bench.answer_once("SE", "E00S00000\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(pts3_3c_get_response(), 0);
    // Printed output is discarded; only the queries sent matter here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bench.sent(), "BSY\nBSY\nBSY\nSE\nSE\n");
}

TEST_F(Pts, Pts33ReadingsWithAngleUnwrapping)
{
    pts3_3_parameter_set_t p = parameters(4, 7);
    // The requested shifts 10, 100 and 0 are chosen so that the unwrapping cases of PtsAngles show
    // through a full reading.
    p.phase_shift[0] = 10.0, p.phase_shift[1] = 100.0, p.phase_shift[2] = 0.0;
    ASSERT_EQ(pts3_3_configure_generator(&p), 0);
    bench.answer(":READ:VOLT:AMPL? ALL", "230.5, 230.25, 229.75\n");
    bench.answer(":READ:CURR:AMPL? ALL", "5.5, 5.25, 5.125\n");
    // With these requests, a measured 359.5 becomes -0.5 degrees for request 10 and stays 359.5
    // for request 100, and 360 becomes 0. All angles are stored in radians.
    bench.answer(":READ:ANGL:PHAS? ALL", "359.5, 359.5, 360.0\n");
    bench.answer(":READ:POW:ACT? ALL", "1150.5, 1100.25, 1000.75\n");
    bench.answer(":READ:POW:REAC? ALL", "-10.5, 12.25, 0.0\n");
    bench.answer(":READ:POW:APP? ALL", "1200.5, 1201.5, 1202.5\n");
    bench.answer(":READ:PROB:ERR?", "-0.125\n");
    pts3_3_reference_meter_report_t r = {};
    // The value is preset so the test can show that a reading leaves this field alone.
    r.phase_shift_va_vb = 2.0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pts3_3_get_reference_meter_readings(&r), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.v[1], 230.25);
    EXPECT_EQ(r.i[2], 5.125);
    EXPECT_NEAR(r.phase_shift[0], -0.5 * M_PI / 180.0, 1e-9);
    EXPECT_NEAR(r.phase_shift[1], 359.5 * M_PI / 180.0, 1e-9);
    EXPECT_EQ(r.phase_shift[2], 0.0);
    EXPECT_EQ(r.active_power[0], 1150.5);
    EXPECT_EQ(r.reactive_power[0], -10.5);
    EXPECT_EQ(r.apparent_power[2], 1202.5);
    EXPECT_EQ(r.active_energy_error, -0.125);
    EXPECT_EQ(r.phase_shift_va_vb, 2.0); /* the reading never fills it */
    EXPECT_NE(out.find("Active Error:   -0.125000\n"), std::string::npos);
    EXPECT_EQ(out.find("Error in reference meter report message"), std::string::npos);
    /* The callback stored the reading. */
    EXPECT_NEAR(ref_meter_readings.phase[PHASE_BLUE].voltage, 229.75, 1e-3);
    // After a full reading the reference record holds phase 3's voltage and reports a response.
    EXPECT_EQ(ref_meter_readings.no_response, 0);
}

/* A reading with a query unanswered, or answered with something that
   cannot be read however often it is asked, passes on no value: neither
   the report nor the reference record changes, and the result says so. A
   reply damaged once is asked for again and the reading goes through. */
TEST_F(Pts, ReadingsWithAMissingOrDamagedReplyPassOnNothing)
{
    // Every query except reactive power has a standing answer; each case decides how reactive
    // power is answered.
    bench.answer(":READ:VOLT:AMPL? ALL", "230.5, 230.25, 229.75\n");
    bench.answer(":READ:CURR:AMPL? ALL", "5.5, 5.25, 5.125\n");
    bench.answer(":READ:ANGL:PHAS? ALL", "0.5, 0.5, 0.5\n");
    bench.answer(":READ:POW:ACT? ALL", "1150.5, 1100.25, 1000.75\n");
    bench.answer(":READ:POW:APP? ALL", "1200.5, 1201.5, 1202.5\n");
    bench.answer(":READ:PROB:ERR?", "-0.125\n");
    // Three cases. With no reply the result is 1 and no parse message is printed. A standing reply
    // that never parses gives 1 and the message. A damaged reply followed by good ones gives 0 and
    // stores -10.5.
    const struct
    {
        const char *reactive;  /* the reply to the reactive-power query, null: none */
        int damaged_first;     /* the first reply is damaged, later ones good */
        int result;
    } cases[] = {{nullptr, 0, 1}, {"?10.5, 12.25, 0.0\n", 0, 1}, {"-10.5, 12.25, 0.0\n", 1, 0}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.reactive ? c.reactive : "no reply");
        // The reference record is reset for each case. The values 77 and 55 are then planted so an
        // untouched record and report can be told apart from written ones.
        reference_emeter_initialise_working_data();
        ref_meter_readings.phase[PHASE_RED].reactive_power = 77.0;
        // A standing answer set by one case stays for the next. Case 3 replaces case 2's
        // unreadable reply, and case 1 comes first, with no answer set.
        if (c.reactive)
            bench.answer(":READ:POW:REAC? ALL", c.reactive);
        if (c.damaged_first)
            bench.answer_once(":READ:POW:REAC? ALL", "?garbled\n");
        pts3_3_reference_meter_report_t r = {};
        r.reactive_power[0] = 55.0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(pts3_3_get_reference_meter_readings(&r), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.result)
        {
            EXPECT_EQ(r.v[0], 0.0);
            EXPECT_EQ(r.reactive_power[0], 55.0);
            EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 0.0);
            EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].reactive_power, 77.0);
            // A failed reading marks nothing as steady.
            EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NONE);
            // The parse message appears only when a reply arrived and could not be read, not when
            // none came.
            EXPECT_EQ(out.find("Error in reference meter report message") != std::string::npos,
                      c.reactive != nullptr);
        }
        else
        {
            EXPECT_EQ(r.reactive_power[0], -10.5);
            // The callback copied the retried value into the reference record.
            EXPECT_NEAR(ref_meter_readings.phase[PHASE_RED].reactive_power, -10.5, 1e-6);
        }
    }
}

/* A bench that stays silent, or busy for ever, ends the completion wait
   within a bounded time instead of holding the driver for hours. */
TEST_F(Pts, CompletionWaitGivesUpOnASilentOrBusyBench)
{
    // An empty answer means the bench sends nothing back for *OPC?.
    bench.answer("*OPC?", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(pts3_3_get_response(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // The wait makes exactly three tries and then returns 1; a fourth try would fail this check.
    EXPECT_NE(out.find("Generator still busy - total tries = 3\n"), std::string::npos);
    EXPECT_EQ(out.find("total tries = 4"), std::string::npos);

    /* Busy for ever: given up at the stage limit (shortened here), asking
       again only after a pause each time instead of flooding the line. */
    pts_stage_limit_ms = 500;
    // "1" is the busy reply to *OPC?, so the wait keeps polling until the 500 ms stage limit.
    bench.answer("*OPC?", "1\n");
    bench.clear_sent();
    testing::internal::CaptureStdout();
    EXPECT_EQ(pts3_3_get_response(), 1);
    // The default limit is restored straight after the call, so the shortened limit cannot reach
    // later tests.
    pts_stage_limit_ms = PTS_STAGE_LIMIT_MS;
    testing::internal::GetCapturedStdout();
    std::string asked = bench.sent();
    size_t polls = 0;
    // Counts the *OPC? queries sent by stepping past each match in turn.
    for (size_t at = asked.find("*OPC?"); at != std::string::npos; at = asked.find("*OPC?", at + 1))
        polls++;
    EXPECT_GE(polls, 2u);
    // At least two polls show the wait asked again. The upper bound allows one poll per
    // PTS_BUSY_POLL_MS pause within 500 ms, plus the first.
    EXPECT_LE(polls, 500u / PTS_BUSY_POLL_MS + 1);
    // The log stream is flushed so dir.read sees the giving-up line.
    fflush(log_file);
    EXPECT_NE(dir.read("cal-log.txt").find("Generator did not complete the command"), std::string::npos);
}

/* A new setting posted while a reading is under way goes out before the
   reading's next query: the reading stops there and passes on nothing. */
TEST_F(Pts, ReadingStopsBetweenQueriesForAWaitingUpdate)
{
    // Every query has an answer, so only the posted update can stop the reading.
    for (const char *q : {":READ:VOLT:AMPL? ALL", ":READ:CURR:AMPL? ALL", ":READ:ANGL:PHAS? ALL",
                          ":READ:POW:ACT? ALL", ":READ:POW:REAC? ALL", ":READ:POW:APP? ALL"})
        bench.answer(q, "1.5, 2.5, 3.5\n");
    bench.answer(":READ:PROB:ERR?", "0.25\n");
    bench.clear_sent();
    generator_post_update();
    pts3_3_reference_meter_report_t r = {};
    testing::internal::CaptureStdout();
    // PTS_READING_SET_ASIDE is a result of its own, separate from 0 (read) and 1 (failed).
    EXPECT_EQ(pts3_3_get_reference_meter_readings(&r), PTS_READING_SET_ASIDE);
    testing::internal::GetCapturedStdout();
    // Only the first query went out before the reading stopped.
    EXPECT_EQ(bench.sent(), ":READ:VOLT:AMPL? ALL\n");
    EXPECT_EQ(r.v[0], 0.0);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NONE);

    /* Once the driver has taken the wake-up, readings go through again. */
    EXPECT_EQ(generator_wake_take(&gen_wake), 1);
    testing::internal::CaptureStdout();
    // With nothing pending, the reading goes through and picks up the error reply 0.25.
    EXPECT_EQ(pts3_3_get_reference_meter_readings(&r), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.active_energy_error, 0.25);
}

TEST_F(Pts, Pts33cReadingsNeedTheirPrefix)
{
    // Each query's reply must start with its own two-character prefix. A "--------" field is read
    // as 0.
    bench.answer("?2", "SA,230.1, --------, 229.8\n");
    bench.answer("?1", "S@,5.1, 5.2, 5.3\n");
    bench.answer("?9", "SA,1.0, 2.0, 3.0\n"); /* wrong prefix: not read */
    bench.answer("?6", "SE,1, 2, 3\n");
    bench.answer("?7", "SF,4, 5, 6\n");
    bench.answer("?8", "SG,7, 8, 9\n");
    bench.answer("?10", "SI,--------\n");
    pts3_3_reference_meter_report_t r = {};
    testing::internal::CaptureStdout();
    // Query ?9 is asked three times, and each time the reply has the wrong prefix. The reading
    // then returns 1, stores nothing and sends none of the later queries.
    EXPECT_EQ(pts3_3c_get_reference_meter_readings(&r), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.v[0], 0.0);
    EXPECT_EQ(bench.sent(), "?2\n?1\n?9\n?9\n?9\n");
    /* Each reply that was not read is in the log with its bytes. */
    EXPECT_EQ(count_occurrences(dir.read("cal-log.txt"), "PTS3.3C reply dropped, not readable (17 bytes): 53 41 2C 31 2E 30 "
                                                         "2C 20 32 2E 30 2C 20 33 2E 30 0A\n"),
              3u);

    // With its expected prefix "SH", the ?9 reply is accepted and the full reading returns 0.
    bench.answer("?9", "SH,1.0, 2.0, 3.0\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(pts3_3c_get_reference_meter_readings(&r), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(r.v[0], 230.1, 1e-4);
    // The "--------" field of the ?2 reply gave 0 for phase 2.
    EXPECT_EQ(r.v[1], 0.0);
    EXPECT_NEAR(r.v[2], 229.8, 1e-4);
    // The ?9 values are phase angles in degrees, stored in radians.
    EXPECT_NEAR(r.phase_shift[0], 1.0 * M_PI / 180.0, 1e-6);
    EXPECT_EQ(r.apparent_power[2], 9.0);
    // "SI,--------" gives an active error of 0, and that value is printed.
    EXPECT_EQ(r.active_energy_error, 0.0);
    EXPECT_NE(out.find("Active Error:   0.000000\n"), std::string::npos);
    EXPECT_NE(out.find("Apparent                                              Total"),
              std::string::npos);
}

TEST(PtsAngles, Unwrapping)
{
    const struct
    {
        // Each case gives a requested and a measured angle in degrees, and the expected result in
        // degrees, compared in radians. 359.5 and 270.5 are taken as negative when the request is
        // 10 or 89.9. They stay as they are for requests 100, -10 and 45, and for a measured 270.
        // A measured 360 becomes 0 for both requests 0 and 200.
        float requested, measured;
        double degrees;
    } cases[] = {{10.0f, 359.5f, -0.5}, {100.0f, 359.5f, 359.5}, {0.0f, 360.0f, 0.0},
                 {89.9f, 270.5f, -89.5}, {-10.0f, 359.5f, 359.5}, {45.0f, 270.0f, 270.0},
                 {200.0f, 360.0f, 0.0}};
    for (const auto &c : cases)
        EXPECT_NEAR(pts_unwrap_angle(c.requested, c.measured), c.degrees * M_PI / 180.0, 1e-6)
            << c.requested << " " << c.measured;
}

TEST(PtsTexts, Tables)
{
    // Type 9 has no PTS3.3 name but has a PTS3.3C one. Masks 53 and 48 share their upper bits and
    // differ in the low three (5 and 0); only 53 gets a name. Waveform 1 has no name.
    EXPECT_STREQ(pts3_3_meter_type_to_str(1), "3 phase, 3 wire, Stride 60 VAR");
    EXPECT_STREQ(pts3_3_meter_type_to_str(8), "1 phase, 2 wire, Watt hour");
    EXPECT_STREQ(pts3_3_meter_type_to_str(9), "???");
    EXPECT_STREQ(pts3_3c_meter_type_to_str(9), "1 phase, 2 wire, VAR");
    EXPECT_STREQ(pts3_3_active_phases_to_str(53), "Phases A and C");
    EXPECT_STREQ(pts3_3_active_phases_to_str(48), "???");
    EXPECT_STREQ(pts3_3c_phase_order_to_str(1), "CBA");
    EXPECT_STREQ(pts3_3_current_direction_to_str(1), "Reverse");
    EXPECT_STREQ(pts3_3_waveform_type_to_str(1), "???");
}
}
