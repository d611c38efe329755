/* The meter log writers byte for byte: the calibration dump, the
   phase-table dump and the readings-set line. */
#include <gtest/gtest.h>

#include <cstring>

#include "meter/meter-averaging.h"
#include "meter/meter-info-table.h"
#include "meter/meter-dumps.h"
#include "meter/meter-logs.h"
#include "refmeter/ref-meter-control.h"
#include "meter-test-util.h"

namespace
{

// Log lines carry the slot right-aligned in two columns, so every expected line below begins with
// " 6: ".
const int SLOT = 6;

class Logs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uut_slot = 0;
        // Each test starts from the slot's freshly initialised working data, and the zeroed
        // reference readings let unset channels print as zeros in the readings-set line.
        meter_initialise_working_data(SLOT);
        memset(&ref_meter_readings, 0, sizeof(ref_meter_readings));
    }
    emeter_t &m = emeter[SLOT];
    captured_log log_;
};

} // namespace

TEST_F(Logs, CalibrationDumpOfASinglePhaseMeterIsElevenLines)
{
    m.num_phases = 1;
    m.phase_correction_supported = 1;
    m.measured_parameters = 0x19;
    info_data_t &d = m.info_data;
    // The cast wraps 0xFFFF to -1 in 16 bits, the status the dump prints.
    d.header.calibration_status = (int16_t) 0xFFFF;
    // Of the twelve entries only positions 0, 2, 3, 5, 6, 7, 9 and 11 appear in the expected text,
    // in that order; the zeros at 1, 4, 8 and 10 are not logged for this meter.
    d.phase[0] = {-12, 0, -70000, 34, 0, 5, -3, 20000, 0, 24000, 0, 65000};
    d.cal_year = 24;
    d.cal_month = 3;
    d.cal_day = 9;
    d.cal_hour = 7;
    // Each date field prints as two zero-padded digits, giving 24/03/09 07:05:00.
    d.cal_minute = 5;
    d.cal_second = 0;
    // Two nonzero password words give "is set"; the next test leaves them zero and expects "is not
    // set".
    m.distributor_password[0] = 1;
    m.distributor_password[3] = 65535;
    log_calibration_data(SLOT);
    EXPECT_EQ(log_.text(), " 6: Calibration status = -1\n"
                           " 6: Voltage DC estimate = -12\n"
                           " 6: Voltage AC offset = -70000\n"
                           " 6: Current DC estimate = 34\n"
                           " 6: Current AC offset = 5\n"
                           " 6: Phase correction = -3\n"
                           " 6: RMS voltage scaling factor = 20000\n"
                           " 6: Live RMS current scaling factor = 24000\n"
                           " 6: Live power scaling factor = 65000\n"
                           " 6: Calibration date = 24/03/09 07:05:00\n"
                           " 6: Distributor password is set\n");
}

TEST_F(Logs, CalibrationDumpWithEveryOptionalPart)
{
    m.num_phases = 2;
    m.neutral_monitored = 1;
    m.limp_mode_supported = 1;
    m.phase_correction_supported = 1;
    m.dynamic_phase_correction_supported = 4;
    m.temperature_supported = 1;
    m.corrected_rtc_supported = 1;
    m.measured_parameters = 0x19;
    info_data_t &d = m.info_data;
    d.phase[3] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 11, 12, 13};
    d.temperature_at_calibration = -15;
    d.temperature_offset = 12920;
    d.temperature_scaling = 1408;
    d.crystal_base_correction = -2;
    memcpy(m.serial_number, "SN0123456789ABCDEF", 18); /* full width, no terminator */
    strcpy(m.property_number, "P-7");
    log_calibration_data(SLOT);
    // Line indexes follow from the count: status 0, the two phases 1 to 22, the neutral 23 to 28,
    // temperature 29 to 31, crystal 32, date 33, serial 34, password 35, property 36.
    std::vector<std::string> lines = log_.lines();
    /* status, 2 x 11 channel lines, 6 neutral lines, 3 temperature, crystal,
       date, serial, password, property */
    ASSERT_EQ(lines.size(), 1u + 22u + 6u + 3u + 1u + 1u + 1u + 1u + 1u);
    // With dynamic correction set, the phase-correction line is left out even though plain phase
    // correction is supported too.
    EXPECT_EQ(log_.count("Phase correction"), 0);
    EXPECT_EQ(log_.count(" 6: Distributor password is not set\n"), 1);
    EXPECT_EQ(lines[23], " 6: Neutral I DC estimate = 6");
    EXPECT_EQ(lines[24], " 6: Neutral DC limp estimate = 5");
    EXPECT_EQ(lines[25], " 6: Neutral AC offset = 4");
    EXPECT_EQ(lines[26], " 6: Neutral RMS current scaling factor = 11");
    EXPECT_EQ(lines[27], " 6: Neutral RMS current limp mode scaling factor = 12");
    EXPECT_EQ(lines[28], " 6: Neutral power scaling factor = 13");
    EXPECT_EQ(lines[29], " 6: Temperature at calibration = -15");
    EXPECT_EQ(lines[32], " 6: Crystal correction = -2");
    EXPECT_EQ(lines[34], " 6: Serial number 'SN0123456789ABCDEF'");
    EXPECT_EQ(lines[36], " 6: Property number 'P-7'");
}

TEST_F(Logs, PhaseTableDumpOfThreePhasesWithNeutralIs316Lines)
{
    m.valid_phases = 0x0F;
    m.phase_corr[3].frequency_phase_factor = 500;
    m.phase_corr[3].frequency_gain_factor = -1;
    m.phase_corr[3].step[7][0] = -5;
    // 200 stored in an int8_t wraps to -56, as the step-7 line shows.
    m.phase_corr[3].step[7][1] = (int8_t) 200;
    log_phase_shift_table(SLOT);
    std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), 316u);
    EXPECT_EQ(lines[0], " 6: 0 frequency phase factor = 0");
    EXPECT_EQ(lines[2], " 6: 0 phase corr[ 0] =   0,   0");
    EXPECT_EQ(lines[78], " 6: 0 phase corr[76] =   0,   0");
    EXPECT_EQ(lines[237], " 6: 3 frequency phase factor = 500");
    EXPECT_EQ(lines[238], " 6: 3 frequency gain factor = -1");
    EXPECT_EQ(lines[246], " 6: 3 phase corr[ 7] =  -5, -56");

    m.valid_phases = 0x09;
    // Changing the mask alone logs nothing; the next dump appends two channels' 158 lines to what
    // is already captured.
    EXPECT_EQ(log_.lines().size(), 316u);
    log_phase_shift_table(SLOT);
    EXPECT_EQ(log_.lines().size(), 316u + 158u);
}

TEST_F(Logs, ReadingsSetLineHalfASecondAfterMidnight)
{
    FILE *f = tmpfile();
    m.log_file = f;
    for (int ph = 0; ph < 3; ph++)
    {
        ref_meter_readings.phase[ph].voltage = 230.0 + ph;
        ref_meter_readings.phase[ph].current = 5.0;
        ref_meter_readings.phase[ph].active_power = 1150.0;
        ref_meter_readings.phase[ph].reactive_power = -0.5;
    }
    new_sample(SLOT, &m.av_readings[0].voltage, 229.5);
    new_sample(SLOT, &m.av_readings[0].voltage, 229.75); /* latest, not the mean */
    new_sample(SLOT, &m.av_readings[0].current, 4.999);
    // The seconds are a whole number of days, so the clock reads midnight; 500999 microseconds
    // print as .500, truncated rather than rounded.
    struct timeval tv = {86400 * 19000, 500999};
    EXPECT_EQ(log_readings_set_at(SLOT, &tv), 0);

    /* Written out at once, without waiting for the stream's buffer. */
    char buf[1024] = {0};
    int fd = fileno(f);
    // pread at offset 0 goes to the descriptor, so it finds only what has already left the
    // stream's buffer.
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    ASSERT_GT(n, 0);
    // Three reference phases follow "R" and three meter channels follow "U", each as voltage to 3,
    // current to 6 and both powers to 4 decimals; unsampled meter channels print zeros.
    EXPECT_STREQ(buf, "00:00:00.500, R, 230.000, 5.000000, 1150.0000, -0.5000, "
                      "231.000, 5.000000, 1150.0000, -0.5000, 232.000, 5.000000, 1150.0000, -0.5000, U, "
                      "229.750, 4.999000, 0.0000, 0.0000, 0.000, 0.000000, 0.0000, 0.0000, "
                      "0.000, 0.000000, 0.0000, 0.0000\n");
    fclose(f);

    // Without a log file both writers return -1 instead of writing.
    m.log_file = nullptr;
    EXPECT_EQ(log_readings_set_at(SLOT, &tv), -1);
    EXPECT_EQ(log_readings_set(SLOT), -1);
}
