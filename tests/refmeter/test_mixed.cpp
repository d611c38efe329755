/* The mixed reference meter: its line readers (synchronising on the first
   carriage return, line feeds ignored, a line that does not scan, a line
   longer than the buffer), the summary across its three instruments, the
   refusal of a run without its power meter, and its three readers on real
   pseudo-terminals with one port failing mid-run. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "refmeter/ref-meter-mixed.h"
#include "serial/serial.h"
#include "tests/support/paced-line.h"
#include "tests/support/scratch-dir.h"

namespace
{
class Mixed : public testing::Test
{
  protected:
    scratch_dir dir;

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        pthread_mutex_init(&port_lock, nullptr);
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        ref_meter_readings.type = REF_METER_TYPE_MIXED;
        generator.type = GENERATOR_TYPE_TF9100;
        generator.num_phases = 1;
        generator.requested_settings.phase[0].voltage = 230.0;
        generator.requested_settings.phase[0].current = 5.0;
        generator.requested_settings.phase[0].phase_shift = 0.0;
        for (thread_data_t *t : {&voltage_data, &current_data, &power_data})
            t->running = 0;
    }
    /* The log stays open: reader threads may still write to it. */
    void TearDown() override { shared_store(&mixed_silence_ms, MIXED_SILENCE_MS); }
    static void feed(thread_data_t *t, const std::string &text)
    {
        mixed_reader_feed(t, (const unsigned char *) text.data(), (int) text.size());
    }
    std::string log() const { return dir.read("cal-log.txt"); }
};

TEST_F(Mixed, LinesEndAtCarriageReturns)
{
    mixed_reader_init(&voltage_data, "Voltage", -1, MIXED_VOLTAGE, "v", 9600);
    /* The partial first line is skipped up to its carriage return. */
    feed(&voltage_data, "5.1 V\r\n");
    EXPECT_EQ(ref_meter_readings.phase[0].voltage, 0.0);
    /* A number and its carriage return in separate bursts; a line feed
       after a carriage return makes no second line. */
    feed(&voltage_data, "229.7");
    EXPECT_EQ(ref_meter_readings.phase[0].voltage, 0.0);
    feed(&voltage_data, "\r\n");
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[0].voltage, 229.7f);
    EXPECT_EQ(voltage_data.lines, 1);
    /* A line that does not begin with a number is dropped, and logged with
       its bytes; a unit after the number is ignored. */
    feed(&voltage_data, "V 231.0\r\n 230.5 V\r\n");
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[0].voltage, 230.5f);
    /* A line of 40 000 bytes outgrows the buffer: dropped whole, with a
       log line, and the next line is taken. */
    feed(&voltage_data, "231" + std::string(40000, '7') + "\r" + "230.25\r");
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[0].voltage, 230.25f);
    EXPECT_EQ(voltage_data.lines, 3);
    const std::string text = log();
    EXPECT_NE(text.find("Ref meter: Voltage 229.699997\n"), std::string::npos);
    EXPECT_NE(text.find("Ref meter: Voltage line longer than 32767 bytes dropped\n"), std::string::npos);
    EXPECT_NE(text.find("Ref meter: Voltage line dropped, not a number (7 bytes): 56 20 32 33 31 2E 30\n"),
              std::string::npos);
}

/* A reader's read ends at a line end, not on the quiet gap after it: on a
   line with a gap of 5 s, a line that comes half a second after a whole
   one gets a read of its own, a line in two pieces is read whole, and a
   line feed that follows its carriage return later opens the next read. */
TEST_F(Mixed, ReadsEndAtLineEnds)
{
    paced_line line;
    const int port = line.open_host();
    ASSERT_GE(port, 0);
    static thread_data_t reader;
    mixed_reader_init(&reader, "Voltage", port, MIXED_VOLTAGE, line.device().c_str(), 9600);
    /* A read waits a second in all: the line in two pieces begins soon
       after the read before has ended. */
    line.play({{0, "230.1 V\r\n"}, {500, "230.2 V\r\n"}, {100, "230."}, {500, "3 V\r"}, {500, "\n230.4 V\r\n"}});
    std::vector<std::string> reads;
    std::vector<unsigned char> buf(MIXED_LINE_BYTES);
    for (int k = 0; k < 4; k++)
    {
        const int n = mixed_reader_read(&reader, buf.data(), MIXED_LINE_BYTES);
        reads.emplace_back((const char *) buf.data(), (size_t) (n > 0 ? n : 0));
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"230.1 V\r\n", "230.2 V\r\n", "230.3 V\r", "\n230.4 V\r\n"}));
    line.finish();
    serial_close(port);
}

TEST_F(Mixed, SteadyOnlyWhenEveryInstrumentIsAndMatchesOnPhaseA)
{
    mixed_reader_init(&voltage_data, "Voltage", -1, MIXED_VOLTAGE, "v", 9600);
    mixed_reader_init(&current_data, "Current", -1, MIXED_CURRENT, "c", 9600);
    mixed_reader_init(&power_data, "Power", -1, MIXED_ACTIVE_POWER, "p", 9600);
    for (int k = 0; k < 2; k++)
    {
        feed(&voltage_data, "\r230.01 V\r");
        feed(&current_data, "\r5.0002 A\r");
        EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_CHANGING);
        feed(&power_data, "\r1150.1 W\r");
    }
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_STEADY);
    EXPECT_EQ(ref_meter_readings.no_response, 0);
    EXPECT_NE(ref_meter_phase_ready(PHASE_RED), 0);
    EXPECT_FLOAT_EQ(ref_meter_readings.phase[0].active_power, 1150.1f);
    EXPECT_NEAR(ref_meter_readings.phase[0].apparent_power, 230.01 * 5.0002, 1e-3);

    /* The power moves: not steady until it settles again. */
    feed(&power_data, "575.0 W\r");
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_CHANGING);
    EXPECT_EQ(ref_meter_readings.phase[0].readings_match_generator, 0);

    /* At 60 degrees the reactive power and the angle follow from V, I and
       P, signed as the angle asked for. */
    for (double degrees : {60.0, -60.0})
    {
        generator.requested_settings.phase[0].phase_shift = degrees;
        feed(&power_data, "575.0 W\r");
        const ref_meter_phase_t &a = ref_meter_readings.phase[0];
        const double s = 230.01 * 5.0002;
        EXPECT_NEAR(a.reactive_power, (degrees > 0 ? 1 : -1) * std::sqrt(s * s - 575.0 * 575.0), 0.01);
        EXPECT_NEAR(a.phase_shift, std::atan2(a.reactive_power, 575.0), 1e-6);
        EXPECT_NEAR(a.power_factor, 575.0 / s, 1e-6);
        EXPECT_NE(a.readings_match_generator, 0);
    }
}

/* The instrument at fault is named in what the run's end line says: one
   that prints nothing, one whose lines do not read, one whose values have
   stopped moving. The first of them in the readers' order is named. */
TEST_F(Mixed, TheInstrumentAtFaultIsNamed)
{
    shared_store(&mixed_silence_ms, 300);
    mixed_reader_init(&voltage_data, "Voltage", -1, MIXED_VOLTAGE, "v", 9600);
    mixed_reader_init(&current_data, "Current", -1, MIXED_CURRENT, "c", 9600);
    mixed_reader_init(&power_data, "Power", -1, MIXED_ACTIVE_POWER, "p", 9600);
    auto all_speak = [] {
        feed(&voltage_data, "\r230.01 V\r");
        feed(&current_data, "\r5.0002 A\r");
        feed(&power_data, "\r1150.1 W\r");
    };
    all_speak();
    EXPECT_EQ(mixed_reference_fault(), nullptr);

    /* The current instrument falls silent, the power instrument prints junk. */
    usleep(400000);
    feed(&voltage_data, "230.02 V\r");
    feed(&power_data, "ABC W\r");
    ASSERT_NE(mixed_reference_fault(), nullptr);
    EXPECT_STREQ(mixed_reference_fault(), "the reference meter's current instrument does not answer");
    feed(&current_data, "5.0003 A\r");
    EXPECT_STREQ(mixed_reference_fault(), "the reference meter's power instrument gives no readable reading");
    EXPECT_EQ(ref_meter_frozen(), 0);

    /* All speak again; the voltage instrument's values stop moving. */
    all_speak();
    EXPECT_EQ(mixed_reference_fault(), nullptr);
    voltage_data.staleness.frozen = 1;
    EXPECT_STREQ(mixed_reference_fault(), "the reference meter's voltage instrument reads frozen values");
    EXPECT_EQ(ref_meter_frozen(), 1);
    EXPECT_STREQ(reference_fault(), "the reference meter's voltage instrument reads frozen values");
    EXPECT_EQ(ref_meter_phase_matching(PHASE_RED), 0);
}

TEST_F(Mixed, RunIsRefusedWithoutThePowerMeter)
{
    ref_meter_readings.voltage_device_name = strdup("/dev/null");
    ref_meter_readings.current_device_name = strdup("/dev/null");
    ASSERT_NE(reference_refusal(), nullptr);
    EXPECT_STREQ(reference_refusal(), "Calibration not started - the mixed reference meter needs its power, voltage "
                                      "and current meter ports configured");
    ref_meter_readings.device_name = strdup("/dev/null");
    EXPECT_EQ(reference_refusal(), nullptr);
    free(ref_meter_readings.device_name);
    free(ref_meter_readings.voltage_device_name);
    free(ref_meter_readings.current_device_name);
    ref_meter_readings.device_name = ref_meter_readings.voltage_device_name = ref_meter_readings.current_device_name =
        nullptr;
}

/* Three instruments on pseudo-terminals; the voltage meter's line breaks
   off mid-run. */
TEST_F(Mixed, ReadersOnTheirPortsAndAPortThatFails)
{
    int master[3];
    /* The readers keep the names for opening a port again. */
    static char name[3][64];
    for (int k = 0; k < 3; k++)
    {
        int slave;
        ASSERT_EQ(openpty(&master[k], &slave, name[k], nullptr, nullptr), 0);
        close(slave);
    }
    ref_meter_readings.device_name = name[0];
    ref_meter_readings.voltage_device_name = name[1];
    ref_meter_readings.current_device_name = name[2];
    ref_meter_readings.baud_rate = ref_meter_readings.voltage_baud_rate = ref_meter_readings.current_baud_rate = 9600;
    shared_store(&mixed_silence_ms, 1500);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, reference_emeter_thread, nullptr), 0);
    pthread_detach(thread);

    auto say = [&](int k, const char *line) { ASSERT_GT(write(master[k], line, strlen(line)), 0); };
    auto eventually = [](const std::function<bool()> &condition) {
        for (int i = 0; i < 100; i++, usleep(50000))
            if (condition())
                return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return shared_load(&power_data.running) && shared_load(&voltage_data.running) && shared_load(&current_data.running); }));
    ASSERT_TRUE(eventually([&] {
        say(0, "1150.2 W\r\n");
        say(1, "230.02 V\r\n");
        say(2, "5.0001 A\r\n");
        usleep(100000);
        return shared_load(&ref_meter_readings.readings_steady) == REF_READINGS_STEADY;
    }));
    EXPECT_FLOAT_EQ(shared_load(&ref_meter_readings.phase[0].voltage), 230.02f);
    EXPECT_NE(reference_can_give_readings(), 0);

    /* The voltage meter's line goes: logged, the reference no longer
       answers, and the other readers and the program carry on. */
    close(master[1]);
    ASSERT_TRUE(eventually([&] { return log().find("Ref meter: Voltage port read failed -1\n") != std::string::npos; }));
    EXPECT_EQ(shared_load(&ref_meter_readings.readings_steady), REF_READINGS_NO_RESPONSE);
    say(2, "5.0003 A\r\n");
    EXPECT_TRUE(eventually([] { return std::fabs(shared_load(&ref_meter_readings.phase[0].current) - 5.0003) < 1e-5; }));
    /* Without voltage lines the readings are never steady again. */
    usleep(2 * mixed_silence_ms * 1000);
    say(0, "1150.2 W\r\n");
    say(2, "5.0003 A\r\n");
    usleep(300000);
    EXPECT_NE(shared_load(&ref_meter_readings.readings_steady), REF_READINGS_STEADY);
    EXPECT_EQ(ref_meter_phase_ready(PHASE_RED), 0);
    close(master[0]);
    close(master[2]);
}
}
