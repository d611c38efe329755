/* The source drivers that talk to a bench over a line (PTS3.3, PTS3.3C,
   KaiPu P3001C, Star A and B with the S6502) against benchsim's virtual
   instruments over pseudo-terminals: start-up, updates, the reference
   readings that reach the reference record. Each test runs the real
   generator thread, which never ends: gtest runs every test in a process
   of its own. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator-star.h"
#include "generator/generator.h"
#include "meter/meter-record.h"
#include "refmeter/ref-meter-control.h"
#include "tests/meter/benchsim-process.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
/* Copies of what the driver threads write, each value read whole. */
ref_meter_phase_t ref_phase(int p)
{
    const ref_meter_phase_t &r = ref_meter_readings.phase[p];
    ref_meter_phase_t c = {};
    c.voltage = shared_load(&r.voltage);
    c.current = shared_load(&r.current);
    c.active_power = shared_load(&r.active_power);
    c.reactive_power = shared_load(&r.reactive_power);
    c.apparent_power = shared_load(&r.apparent_power);
    c.power_factor = shared_load(&r.power_factor);
    c.phase_shift = shared_load(&r.phase_shift);
    c.frequency = shared_load(&r.frequency);
    return c;
}

generator_settings_t in_force()
{
    generator_settings_t c;
    generator_read_current(&c);
    return c;
}

class BenchDriver : public testing::TestWithParam<const char *>
{
  protected:
    scratch_dir dir;
    benchsim_process sim;

    /* benchsim options beyond the bench's type. */
    virtual std::vector<std::string> bench_options() const { return {}; }

    void SetUp() override
    {
        std::vector<std::string> options = {"--meters", "1", "--source", GetParam()};
        for (const std::string &o : bench_options())
            options.push_back(o);
        ASSERT_TRUE(sim.start(dir.file("run"), options));
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        pthread_mutex_init(&serial_write_lock, nullptr);
        pthread_mutex_init(&port_lock, nullptr);
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        std::string type = GetParam();
        generator.type = type == "pts3_3"    ? GENERATOR_TYPE_PTS3_3
                         : type == "pts3_3c" ? GENERATOR_TYPE_PTS3_3C
                         : type == "star-a"  ? GENERATOR_TYPE_STAR_A
                         : type == "star-b"  ? GENERATOR_TYPE_STAR_B
                         : type == "bj"      ? GENERATOR_TYPE_BY2463M
                         : type == "ptc8320m" ? GENERATOR_TYPE_PTC8320M
                         : type == "tf9100"   ? GENERATOR_TYPE_TF9100
                                             : GENERATOR_TYPE_KAIPU_P3001C;
        /* A Star source's reference meter is on a line of its own. */
        ref_meter_readings.device_name = strdup(dir.file("run/reference").c_str());
        ref_meter_readings.baud_rate = 9600;
        generator.device_name = strdup(dir.file("run/generator").c_str());
        generator.baud_rate = 9600;
        generator.log_requests = 1;
    }

    std::string log() const { return dir.read("cal-log.txt"); }

    static bool eventually(const std::function<bool()> &condition, int seconds = 60)
    {
        for (int i = 0; i < seconds * 10; i++)
        {
            if (condition())
                return true;
            usleep(100000);
        }
        return false;
    }

    void start_driver()
    {
        pthread_t t;
        pthread_create(&t, nullptr, generator_thread, nullptr);
        pthread_detach(t);
        ASSERT_TRUE(eventually([this] { return log().find("Generator initialised\n") != std::string::npos; }));
    }

    /* Start-up: the thread's line, the bench stopped first, then the first
       update (0 V, logged so) stops it again. */
    void expect_start_up(const char *thread_text, const char *stop_command, const char *first_settings)
    {
        std::string text = log();
        size_t thread_line = text.find(thread_text);
        size_t init = text.find("Sending Initialisation to the generator\n");
        size_t stop = text.find(stop_command);
        size_t sent = text.find("Initialisation sent\n");
        size_t ready = text.find("Generator initialised\n");
        ASSERT_NE(thread_line, std::string::npos);
        EXPECT_LT(thread_line, init);
        EXPECT_LT(init, stop);
        EXPECT_LT(stop, sent);
        EXPECT_LT(sent, ready);
        EXPECT_NE(text.find(first_settings, ready), std::string::npos);
    }

    /* Asks for the same settings on all phases and waits until they count as set. */
    void request(double volts, double amps, double degrees, double hz, int active_mask)
    {
        ask(volts, amps, degrees, hz, active_mask);
        ASSERT_TRUE(eventually([] { return is_generator_set() != 0; }));
    }
    void ask(double volts, double amps, double degrees, double hz, int active_mask)
    {
        generator_settings_t r;
        generator_read_requested(&r);
        for (int p = 0; p < 3; p++)
        {
            r.phase[p].voltage = volts;
            r.phase[p].current = amps;
            r.phase[p].phase_shift = degrees;
            r.phase[p].phase_active = (active_mask >> p) & 1;
        }
        r.frequency = hz;
        r.phase_shift_va_vb = 120.0;
        r.phase_shift_va_vc = 240.0;
        generator_request_settings(&r);
    }
};

using PtsDriver = BenchDriver;

TEST_P(PtsDriver, StartsStoppedThenFollowsRequestsAndFeedsTheReference)
{
    bool pts3_3 = std::string(GetParam()) == "pts3_3";
    start_driver();
    expect_start_up(pts3_3 ? "Generator thread pts3_3\n" : "Generator thread pts3_3c\n",
                    pts3_3 ? "Generator command (20) :CONF:PROB:ERR:STOP\n" : "Generator command (4) FF0\n",
                    "Settings 0.000V 0.00000A 0.000 deg 50.00Hz\n");
    EXPECT_TRUE(eventually([] { return is_generator_set() != 0; }));

    /* A real request: the bench applies it and the reference reads it back. */
    request(230.0, 5.0, 60.0, 49.99, 7);
    EXPECT_EQ(in_force().frequency, 49.99);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(generator.current_readings[p].frequency, 499.0);
    EXPECT_EQ(shared_load(&generator.no_response), 0);
    ASSERT_TRUE(eventually([] {
        const ref_meter_phase_t b = ref_phase(PHASE_YELLOW);
        return std::fabs(b.voltage - 230.0) < 0.05 && std::fabs(b.current - 5.0) < 0.001;
    }));
    const ref_meter_phase_t a = ref_phase(PHASE_RED);
    EXPECT_NEAR(a.phase_shift, 60.0 * M_PI / 180.0, 0.001);
    EXPECT_NEAR(a.active_power, 575.0, 0.2);
    EXPECT_NEAR(shared_load(&ref_meter_readings.phase_shift_va_vb), 120.0 * M_PI / 180.0, 1e-6);
    EXPECT_NEAR(shared_load(&ref_meter_readings.phase_shift_va_vc), 240.0 * M_PI / 180.0, 1e-6);
    EXPECT_TRUE(eventually([] { return shared_load(&ref_meter_readings.readings_steady) == REF_READINGS_STEADY; }));
    EXPECT_EQ(shared_load(&ref_meter_readings.no_response), 0);

    /* 0 V on every phase: the stop goes out and the request still counts as set. */
    request(0.0, 5.0, 0.0, 50.0, 7);
    EXPECT_EQ(in_force().phase[0].voltage, 0.0);
    EXPECT_TRUE(eventually([] { return ref_phase(PHASE_RED).voltage < 0.01; }));
}

TEST_P(PtsDriver, SinglePhaseBenchKeepsOnlyPhaseC)
{
    bool pts3_3 = std::string(GetParam()) == "pts3_3";
    generator.num_phases = 1;
    start_driver();
    request(230.0, 10.0, 0.0, 50.0, 5); /* phases A and C asked for */
    std::string text = log();
    if (pts3_3)
    {
        EXPECT_NE(text.find(":SOUR:OPER:CURR1 0\n"), std::string::npos);
        EXPECT_NE(text.find(":SOUR:OPER:CURR3 1\n"), std::string::npos);
    }
    else
    {
        EXPECT_NE(text.find("Generator command (5) I1,0\n"), std::string::npos);
        EXPECT_NE(text.find("Generator command (8) I3,10.0\n"), std::string::npos);
    }
    /* The reference record gets phase C only. */
    ASSERT_TRUE(eventually([] { return std::fabs(ref_phase(PHASE_BLUE).current - 10.0) < 0.002; }));
    EXPECT_EQ(ref_phase(PHASE_RED).current, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Benches, PtsDriver, testing::Values("pts3_3", "pts3_3c"));

using KaipuDriver = BenchDriver;

TEST_P(KaipuDriver, StartsStoppedThenFollowsRequestsAndFeedsTheReference)
{
    start_driver();
    expect_start_up("Generator thread kaipu_p3001c\n", "Generator command (5) 0x01 0x92 0x04 0x97 0x17 \n",
                    "Settings 0.000V 0.00000A 0.000 deg   0.000V 0.00000A 0.000 deg   0.000V 0.00000A 0.000 deg"
                    "   50.00Hz\n");
    EXPECT_TRUE(eventually([] { return is_generator_set() != 0; }));

    /* 230 V goes as 104.54 % of 220 V: the bench puts out 229.988 V, and the
       reference reads what the bench puts out. */
    request(230.0, 5.0, 60.0, 49.99, 7);
    EXPECT_EQ(shared_load(&generator.no_response), 0);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(generator.current_readings[p].frequency, 49.99);
    ASSERT_TRUE(eventually([] {
        for (int p = 0; p < 3; p++)
        {
            const ref_meter_phase_t r = ref_phase(p);
            if (std::fabs(r.voltage - 229.988) > 0.03 || std::fabs(r.current - 5.0) > 0.001)
                return false;
        }
        return true;
    }));
    const ref_meter_phase_t c = ref_phase(PHASE_BLUE);
    EXPECT_NEAR(c.phase_shift, 60.0 * M_PI / 180.0, 0.001);
    EXPECT_NEAR(c.active_power, 229.988 * 5.0 * 0.5, 0.3);
    EXPECT_NEAR(shared_load(&ref_meter_readings.phase_shift_va_vc), 240.0 * M_PI / 180.0, 0.001);
    EXPECT_TRUE(eventually([] { return shared_load(&ref_meter_readings.readings_steady) == REF_READINGS_STEADY; }));
    EXPECT_EQ(shared_load(&ref_meter_readings.no_response), 0);

    /* Phase B inactive: the bench switches its current off. */
    request(230.0, 5.0, 0.0, 50.0, 5);
    EXPECT_TRUE(eventually([] { return ref_phase(PHASE_YELLOW).current < 0.001; }));

    /* 0 V on every phase: only the stop goes out, and the request counts as set. */
    request(0.0, 5.0, 0.0, 50.0, 7);
    EXPECT_EQ(in_force().phase[0].voltage, 0.0);
    EXPECT_TRUE(eventually([] { return ref_phase(PHASE_RED).voltage < 0.01; }));
}

INSTANTIATE_TEST_SUITE_P(Bench, KaipuDriver, testing::Values("kaipu-p3001c"));

/* A bench that acknowledges the reading request without a reading: the
   settings are taken, but the link shows down and the reference readings
   never count as steady. */
class KaipuDriverBareAck : public BenchDriver
{
  protected:
    std::vector<std::string> bench_options() const override { return {"--set", "generator:bare-ack"}; }
};

TEST_P(KaipuDriverBareAck, LinkIsDownWithoutReadings)
{
    start_driver();
    request(230.0, 5.0, 0.0, 50.0, 7);
    EXPECT_TRUE(eventually([] { return shared_load(&generator.no_response) == 1 && shared_load(&ref_meter_readings.no_response) == 1; }));
    EXPECT_EQ(shared_load(&ref_meter_readings.readings_steady), REF_READINGS_NO_RESPONSE);
    EXPECT_EQ(ref_phase(PHASE_RED).voltage, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Bench, KaipuDriverBareAck, testing::Values("kaipu-p3001c"));

/* A bench that damages the checksum of every answer: each damaged frame
   reaches the run log with its bytes, a few lines a minute, and a reading
   that fails on them is not told as silence. */
class KaipuDriverCorrupt : public BenchDriver
{
  protected:
    std::vector<std::string> bench_options() const override { return {"--set", "generator:corrupt"}; }
};

TEST_P(KaipuDriverCorrupt, DamagedFramesReachTheRunLogWithTheirBytes)
{
    start_driver();
    const char *failed = "Reference meter answered without a readable reading - total failures = 1\n";
    ASSERT_TRUE(eventually([this, failed] { return log().find(failed) != std::string::npos; }));
    const std::string text = log();
    EXPECT_EQ(text.find("No response from the reference meter"), std::string::npos);
    EXPECT_EQ(shared_load(&ref_meter_readings.readings_steady), REF_READINGS_NO_RESPONSE);
    /* The stop at start-up, its configuration and the reading: nine
       answers, each damaged, and five lines. */
    const char *head = "KaiPu P3001C frame dropped, bad checksum (5 bytes): 01 92 06 ";
    EXPECT_EQ(count_occurrences(text, head), (size_t) FAULT_LOG_LINES);
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    /* The source's acknowledgement, whole to its end byte. */
    EXPECT_EQ(text.substr(at + strlen(head), 6), "9A 17\n");
}

INSTANTIATE_TEST_SUITE_P(Bench, KaipuDriverCorrupt, testing::Values("kaipu-p3001c"));

/* The Star sources set phase A only; the S6502 on its own line reads what
   they put out, scaled by the range the source has selected. */
using StarDriver = BenchDriver;

TEST_P(StarDriver, SetsPhaseAAndTheReferenceReadsItThroughTheSelectedRange)
{
    generator.num_phases = 1;
    start_driver();
    ASSERT_TRUE(eventually([] { return is_generator_set() != 0; }));
    pthread_t ref;
    pthread_create(&ref, nullptr, reference_emeter_star_s6502_thread, nullptr);
    pthread_detach(ref);

    const struct
    {
        double amps, scaling;
    } steps[] = {{5.0, 1.0}, {1.2, 0.3}};
    for (const auto &step : steps)
    {
        SCOPED_TRACE(step.amps);
        request(230.0, step.amps, 60.0, 50.0, 1);
        EXPECT_EQ(generator_current_scaling(), step.scaling);
        EXPECT_EQ(shared_load(&generator.no_response), 0);
        double watts = 230.0 * step.amps * 0.5;
        EXPECT_TRUE(eventually([watts, step] {
            const ref_meter_phase_t a = ref_phase(PHASE_RED);
            return std::fabs(a.voltage - 230.0) < 0.1 && std::fabs(a.current - step.amps) < 0.001 &&
                   std::fabs(a.active_power - watts) < watts * 0.001 &&
                   std::fabs(a.phase_shift - 60.0 * M_PI / 180.0) < 0.002;
        })) << ref_phase(PHASE_RED).current;
        EXPECT_TRUE(eventually([] { return shared_load(&ref_meter_readings.readings_steady) == REF_READINGS_STEADY; }));
        EXPECT_EQ(ref_phase(PHASE_YELLOW).voltage, 0.0);
    }
    std::string text = log();
    EXPECT_NE(text.find("Generator current set to 1200\n"), std::string::npos);
    EXPECT_NE(text.find("Generator phase shift set to 600\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sources, StarDriver, testing::Values("star-a", "star-b"));

/* A Star source that falls silent five seconds after start-up, once its
   start-up settings are in force. */
class StarDriverFallingSilent : public BenchDriver
{
  protected:
    std::vector<std::string> bench_options() const override { return {"--set", "generator:silent,after=5"}; }
};

/* A request made while the idle read waits in vain goes out after at most
   the attempt under way, and is reported failed after the one message of
   the update that the source does not answer. */
TEST_P(StarDriverFallingSilent, RequestGoesOutAtOnceAndFails)
{
    star_reply_timeout_ms = 1000;
    generator.num_phases = 1;
    start_driver();
    ASSERT_TRUE(eventually([] { return is_generator_set() != 0; }));
    const std::string unanswered = "No response from the generator - total failures = ";
    ASSERT_TRUE(eventually([&] { return log().find(unanswered) != std::string::npos; }));
    const size_t asked = log().size();
    ask(230.0, 5.0, 60.0, 50.0, 1);
    ASSERT_TRUE(eventually([] { return generator_update_failed() != 0; }));
    const std::string since = log().substr(asked);
    const size_t update = since.find("Updating generator\n");
    ASSERT_NE(update, std::string::npos);
    EXPECT_LE(count_occurrences(since.substr(0, update), unanswered), 1u);
    EXPECT_NE(since.find("Generator settings read set aside for an update\n"), std::string::npos);
    EXPECT_EQ(is_generator_set(), 0);
    EXPECT_EQ(in_force().phase[0].voltage, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Source, StarDriverFallingSilent, testing::Values("star-a"));

/* The BY2463M source is set and read as the reference on its own line;
   with a stand-alone meter configured, that meter's readings fill the
   record instead. */
class By2463mDriver : public BenchDriver
{
  protected:
    void stand_alone_meter_fills_the_record(int type)
    {
        generator.num_phases = 1;
        ref_meter_readings.type = type;
        start_driver();
        pthread_t ref;
        pthread_create(&ref, nullptr, reference_emeter_by2463m_thread, nullptr);
        pthread_detach(ref);
        request(230.0, 5.0, 60.0, 50.0, 1);
        EXPECT_TRUE(eventually([] {
            const ref_meter_phase_t a = ref_phase(PHASE_RED);
            return std::fabs(a.current - 5.0) < 0.002 && std::fabs(a.phase_shift - M_PI / 3.0) < 0.002 &&
                   std::fabs(a.active_power - 575.0) < 1.0;
        })) << ref_phase(PHASE_RED).current;
        EXPECT_TRUE(eventually([] { return shared_load(&ref_meter_readings.readings_steady) == REF_READINGS_STEADY; }));
    }
};

TEST_P(By2463mDriver, SetsThePhaseAndReadsItselfAsTheReference)
{
    generator.num_phases = 1;
    start_driver();
    request(230.0, 5.0, 60.0, 50.0, 1);
    EXPECT_EQ(shared_load(&generator.no_response), 0);
    EXPECT_TRUE(eventually([] {
        const ref_meter_phase_t a = ref_phase(PHASE_RED);
        return std::fabs(a.voltage - 230.0) < 0.1 && std::fabs(a.current - 5.0) < 0.002 &&
               std::fabs(a.phase_shift - M_PI / 3.0) < 0.002 && std::fabs(a.active_power - 575.0) < 1.0;
    })) << ref_phase(PHASE_RED).current;
    /* The start-up update stopped the source: this one restarts it. */
    EXPECT_NE(log().find("Generator command (7) 0x5E 0x9C 0x04 0x01 0x01 0xF4 0x20 \n"), std::string::npos);
    EXPECT_TRUE(eventually([] { return shared_load(&ref_meter_readings.readings_steady) == REF_READINGS_STEADY; }));
}

class By2463mWithAsciiMeter : public By2463mDriver
{
    std::vector<std::string> bench_options() const override { return {"--reference", "by2463m"}; }
};

TEST_P(By2463mWithAsciiMeter, MeterFillsTheRecord)
{
    stand_alone_meter_fills_the_record(REF_METER_TYPE_BY2463M);
}

class By2463mWithByteCodedMeter : public By2463mDriver
{
    std::vector<std::string> bench_options() const override { return {"--reference", "by2463m-x"}; }
};

TEST_P(By2463mWithByteCodedMeter, MeterFillsTheRecord)
{
    stand_alone_meter_fills_the_record(REF_METER_TYPE_BY2463M_X);
}

/* The leading 0.8 power factor goes out as the source's own code for it,
   and the reference reads it; an angle the source has no code for is
   refused whole: nothing is sent, the operator is told with the angle, and
   the source keeps what it put out. */
TEST_P(By2463mDriver, LeadingPointGoesOutAndAnAngleWithoutCodeIsRefused)
{
    generator.num_phases = 1;
    start_driver();
    request(230.0, 5.0, -36.87, 50.0, 1);
    EXPECT_NE(log().find("Generator command (7) 0x5E 0x9C 0x04 0x05 0x01 0xF4 0x20 \n"), std::string::npos);
    EXPECT_TRUE(eventually([] {
        const ref_meter_phase_t a = ref_phase(PHASE_RED);
        return std::fabs(a.current - 5.0) < 0.002 && std::fabs(a.power_factor - 0.8) < 0.002 &&
               std::fabs(a.active_power - 920.0) < 2.0;
    })) << ref_phase(PHASE_RED).power_factor;

    ask(230.0, 5.0, 45.0, 50.0, 1);
    ASSERT_TRUE(eventually([] { return generator_update_failed() != 0; }));
    /* Told in the log; the alert text itself the driver thread may still
       be writing as it polls the source. */
    EXPECT_NE(log().find("BY2463M has no power-factor code for 45.00 degrees\n"), std::string::npos);
    EXPECT_EQ(count_occurrences(log(), "Generator command (7) "), 1u);
    EXPECT_EQ(in_force().phase[0].phase_shift, -36.87);
    EXPECT_EQ(is_generator_set(), 0);
}

INSTANTIATE_TEST_SUITE_P(Source, By2463mWithAsciiMeter, testing::Values("bj"));
INSTANTIATE_TEST_SUITE_P(Source, By2463mWithByteCodedMeter, testing::Values("bj"));
INSTANTIATE_TEST_SUITE_P(Source, By2463mDriver, testing::Values("bj"));

/* The PTC8320M is set on phase A, and the HC3100 behind its pass-through
   reads what it puts out: both drivers on one line, their requests and
   replies handed over between the two threads. */
using PtcDriver = BenchDriver;

TEST_P(PtcDriver, SetsPhaseAAndTheHc3100ReadsItThroughThePassThrough)
{
    generator.num_phases = 1;
    ref_meter_readings.type = REF_METER_TYPE_HSIANG_CHENG_HC3100;
    emeter[0].device_name = strdup("meter in slot 0");
    start_driver();
    ASSERT_TRUE(eventually([] { return is_generator_set() != 0; }));
    pthread_t ref;
    pthread_create(&ref, nullptr, reference_emeter_thread, nullptr);
    pthread_detach(ref);

    for (double amps : {5.0, 0.5})
    {
        SCOPED_TRACE(amps);
        request(230.0, amps, 60.0, 50.0, 1);
        const double watts = 230.0 * amps * 0.5;
        EXPECT_TRUE(eventually([watts, amps] {
            const ref_meter_phase_t a = ref_phase(PHASE_RED);
            return std::fabs(a.voltage - 230.0) < 0.1 && std::fabs(a.current - amps) < amps * 0.001 &&
                   std::fabs(a.active_power - watts) < watts * 0.001 &&
                   std::fabs(a.phase_shift - 60.0 * M_PI / 180.0) < 0.002;
        })) << ref_phase(PHASE_RED).current;
        EXPECT_TRUE(eventually([] { return ref_meter_phase_ready(PHASE_RED) != 0; }));
        EXPECT_EQ(shared_load(&generator.no_response), 0);
    }
    const std::string text = log();
    EXPECT_NE(text.find("Generator thread PTC8320M\n"), std::string::npos);
    EXPECT_NE(text.find("Writing 8 to generator - "), std::string::npos); /* the 1 A range for 0.5 A */
    EXPECT_NE(text.find("0: Message 1 is: Meter  1: "), std::string::npos); /* slot 0's error unit reports */
    EXPECT_NE(text.find("Big message\n"), std::string::npos);
    EXPECT_NE(text.find("Reference meter readings\n"), std::string::npos);
    EXPECT_EQ(text.find("is bad"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Source, PtcDriver, testing::Values("ptc8320m"));

/* The TF9100 only listens: it is set on phase A, and the mixed reference's
   three instruments, each on a line of its own, read what it puts out. */
using Tf9100Driver = BenchDriver;

TEST_P(Tf9100Driver, SetsPhaseAAndTheMixedInstrumentsReadIt)
{
    generator.num_phases = 1;
    ref_meter_readings.type = REF_METER_TYPE_MIXED;
    ref_meter_readings.voltage_device_name = strdup(dir.file("run/reference-voltage").c_str());
    ref_meter_readings.current_device_name = strdup(dir.file("run/reference-current").c_str());
    ref_meter_readings.voltage_baud_rate = ref_meter_readings.current_baud_rate = 9600;
    start_driver();
    pthread_t ref;
    pthread_create(&ref, nullptr, reference_emeter_thread, nullptr);
    pthread_detach(ref);

    for (double degrees : {0.0, 60.0})
    {
        SCOPED_TRACE(degrees);
        request(230.0, 5.0, degrees, 50.0, 1);
        const double watts = 1150.0 * cos(degrees * M_PI / 180.0);
        /* The levels out of 4096 put out 229.97 V and 5.0 A. */
        EXPECT_TRUE(eventually([watts, degrees] {
            const ref_meter_phase_t a = ref_phase(PHASE_RED);
            return std::fabs(a.voltage - 230.0) < 0.1 && std::fabs(a.current - 5.0) < 0.005 &&
                   std::fabs(a.active_power - watts) < 2.0 &&
                   std::fabs(a.phase_shift - degrees * M_PI / 180.0) < 0.002 && ref_meter_phase_ready(PHASE_RED);
        })) << ref_phase(PHASE_RED).active_power;
    }
    EXPECT_NE(log().find("Reference power meter port '"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Source, Tf9100Driver, testing::Values("tf9100"));

/* A request the bench's fields cannot carry is refused before anything is
   sent: the operator is told, and nobody waits for it. */
TEST_P(KaipuDriver, RequestThatDoesNotFitIsRefusedAndNotRecorded)
{
    start_driver();
    request(230.0, 5.0, 0.0, 50.0, 7);
    ask(230.0, 5.0, -120.0, 50.0, 7);
    ASSERT_TRUE(eventually([] { return generator_update_failed() != 0; }));
    EXPECT_NE(std::string(current_alert_prompt).find("phase A angle -120 does not fit 4 digits"), std::string::npos);
    EXPECT_EQ(in_force().phase[0].phase_shift, 0.0);
    EXPECT_EQ(is_generator_set(), 0);
}
}

namespace
{
/* Without a line of its own the bench driver opens nothing and never uses a
   port number that may belong to another device: it alerts and ends, and
   the generator counts as not available. */
TEST(PtsDriverWithoutPort, AlertsAndEnds)
{
    for (int type : {GENERATOR_TYPE_PTS3_3, GENERATOR_TYPE_PTS3_3C, GENERATOR_TYPE_KAIPU_P3001C, GENERATOR_TYPE_STAR_A,
                     GENERATOR_TYPE_BY2463M, GENERATOR_TYPE_PTC8320M, GENERATOR_TYPE_TF9100})
    {
        scratch_dir dir;
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        generator_initialise_working_data();
        generator.type = type;
        generator.port = 0; /* what a zeroed record holds: someone else's port */
        while (take_display_code() != 0)
        {
        }
        EXPECT_EQ(generator_thread(nullptr), nullptr);
        EXPECT_STREQ(current_alert_prompt, "No generator serial port configured");
        EXPECT_EQ(take_display_code(), DISPLAY_ALERT);
        EXPECT_EQ(generator_available(), 0);
        fclose(log_file);
        log_file = nullptr;
        EXPECT_EQ(dir.read("cal-log.txt").find("Writing"), std::string::npos);
    }
}
}
