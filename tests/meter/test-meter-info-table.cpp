/* The calibration image: wire records, the read and write series, the
   stamp and identification, resetting to defaults, and table packing. */
#include <gtest/gtest.h>

#include <cstring>

#include "meter/meter-access-dlt645.h"
#include "meter/meter-info-table.h"
#include "fake-line.h"
#include "meter-test-util.h"

namespace
{

// Slot used by every test in this file. Its log lines start with " 9:".
const int SLOT = 9;

// The fixture sets up one phase plus the neutral, so valid_phases is 0x09: bit 0 for the phase,
// bit 3 for the neutral.
class InfoTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uut_slot = 0;
        meter_initialise_working_data(SLOT);
        m.meter_msg.serial_port = 5;
        m.meter_msg.max_tries = 1;
        m.meter_msg.timeout = 500;
        m.meter_msg.tag = SLOT;
        m.num_phases = 1;
        m.neutral_monitored = 1;
        m.valid_phases = 0x09;
        // serial_number, factory_number and property_number are globals shared by all slots. They
        // are emptied before and after each test so values from one test do not reach the next.
        serial_number[0] = factory_number[0] = property_number[0] = '\0';
    }
    void TearDown() override
    {
        serial_number[0] = factory_number[0] = property_number[0] = '\0';
    }
    emeter_t &m = emeter[SLOT];
    captured_log log_;
};

// The values are in info_phase_t declaration order. On the wire the two 16-bit values 4 and 5 come
// before the 32-bit -100000, so wire order differs from member order.
const info_phase_t sample_channel = {-2, -3, -100000, 4, 5, 70000, -6, 20001, 21002, 24003, 25004, 28005};

} // namespace

TEST(CalRecords, ChannelRecordWireOrderAndNeutralZeros)
{
    uint8_t out[CAL_CHANNEL_RECORD_LEN];
    // The channel record is 30 bytes: command, 0x00, then the fields little-endian. For example,
    // -100000 goes as 60 79 fe ff and 28005 as 65 6d.
    ASSERT_EQ(meter_encode_cal_channel(out, 209, &sample_channel, 0), 30);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 30),
              hex("d1 00 fe ff fd ff 04 00 05 00 60 79 fe ff 70 11 01 00 fa ff "
                  "21 4e 0a 52 c3 5d ac 61 65 6d"));
    info_phase_t back = {};
    ASSERT_EQ(meter_decode_cal_channel(&back, out, 30), 1);
    EXPECT_EQ(memcmp(&back, &sample_channel, sizeof(back)), 0);

    // With the neutral flag, offsets 2-5, 10-13 and 20-23 go as zeros. The other fields, such as 4
    // at offset 6 and 28005 at offset 28, are sent unchanged.
    ASSERT_EQ(meter_encode_cal_channel(out, 212, &sample_channel, 1), 30);
    for (int k : {2, 3, 4, 5, 10, 11, 12, 13, 20, 21, 22, 23})
        EXPECT_EQ(out[k], 0) << "offset " << k;
    EXPECT_EQ(extract_16(out + 6), 4);
    EXPECT_EQ(extract_16(out + 28), 28005);

    info_phase_t untouched = sample_channel;
    // A 4-byte reply with a refusal status returns 0 and leaves the target as it was.
    EXPECT_EQ(meter_decode_cal_channel(&untouched, hex("d6 80 00 00").data(), 4), 0);
    EXPECT_EQ(memcmp(&untouched, &sample_channel, sizeof(untouched)), 0);
}

TEST(CalRecords, ExtrasRecord)
{
    info_data_t d = {};
    d.header.calibration_status = -1;
    d.temperature_at_calibration = 250;
    d.temperature_offset = 12920;
    d.temperature_scaling = 1408;
    uint8_t out[CAL_EXTRAS_RECORD_LEN];
    // The extras record packs calibration status, temperature at calibration, offset and scaling
    // as 16-bit values. -1 becomes ff ff and 1408 becomes 80 05. Nine bytes are rejected.
    ASSERT_EQ(meter_encode_cal_extras(out, 213, &d), 10);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10), hex("d5 00 ff ff fa 00 78 32 80 05"));
    info_data_t back = {};
    EXPECT_EQ(meter_decode_cal_extras(&back, out, 10), 1);
    EXPECT_EQ(back.header.calibration_status, -1);
    EXPECT_EQ(back.temperature_offset, 12920);
    EXPECT_EQ(meter_decode_cal_extras(&back, out, 9), 0);
}

TEST_F(InfoTable, ReadsExtrasThenChannelThenNeutral)
{
    fake_line line;
    // The responder answers each request with the encoder's own record and sets the status byte to
    // accepted.
    line.responder = [](const std::vector<uint8_t> &req) {
        uint8_t out[CAL_CHANNEL_RECORD_LEN];
        info_data_t d = {};
        d.temperature_scaling = 1408;
        int n = req[0] == HOST_CMD_GET_CALIBRATION_EXTRAS
                    ? meter_encode_cal_extras(out, req[0], &d)
                    : meter_encode_cal_channel(out, req[0], &sample_channel, 0);
        out[1] = 0x80;
        return std::vector<uint8_t>(out, out + n);
    };
    ASSERT_EQ(meter_upload_calibration_data(SLOT), 1);
    // With one phase and a neutral, the read asks for the extras (218), channel 0 (214) and the
    // neutral (217). 215 and 216 are not requested.
    EXPECT_EQ(line.commands(), (std::vector<int>{218, 214, 217}));
    EXPECT_EQ(m.info_data.temperature_scaling, 1408);
    EXPECT_EQ(m.info_data.phase[0].P_scale_factor, 28005);
    EXPECT_EQ(m.info_data.phase[3].V_AC_offset, -100000);
    EXPECT_EQ(m.meter_msg.max_tries, 1);
}

// A 29-byte channel reply stops the read after 214. The slot is marked as not answering, and
// channel 0 keeps its earlier values.
TEST_F(InfoTable, ShortOrMissingCalibrationRepliesFailTheRead)
{
    fake_line line;
    int answer_len = 30;
    line.responder = [&](const std::vector<uint8_t> &req) {
        std::vector<uint8_t> d(req[0] == HOST_CMD_GET_CALIBRATION_EXTRAS ? 10 : answer_len, 0x11);
        d[0] = req[0];
        d[1] = 0x80;
        return d;
    };
    m.info_data.phase[0] = sample_channel;
    answer_len = 29;
    m.meter_msg.no_response = 0;
    EXPECT_EQ(meter_upload_calibration_data(SLOT), 0);
    EXPECT_EQ(line.commands(), (std::vector<int>{218, 214}));
    EXPECT_EQ(m.meter_msg.no_response, 1);
    EXPECT_EQ(m.meter_msg.max_tries, 1);
    EXPECT_EQ(memcmp(&m.info_data.phase[0], &sample_channel, sizeof(info_phase_t)), 0);

    line.responder = nullptr;
    line.writes.clear();
    EXPECT_EQ(meter_upload_calibration_data(SLOT), 0);
    // With silence, the first request fails after 6 sends and the read stops there.
    EXPECT_EQ(line.writes.size(), 6u); /* one request, five retries */
    EXPECT_EQ(m.meter_msg.max_tries, 1);
}

// The write series is 208, 213, then one record per valid channel: 209 for channel 0 and 212 for
// the neutral. The extras carry status 0 when the final flag is 1 and 0xFFFF when it is 0.
TEST_F(InfoTable, WriteSeriesStampAndIdentification)
{
    fake_line line;
    line.responder = [](const std::vector<uint8_t> &req) { return std::vector<uint8_t>{req[0], 0x80}; };
    m.info_data.phase[0] = sample_channel;
    m.info_data.phase[3] = sample_channel;
    memcpy(m.serial_number, "OLD", 4);
    memcpy(m.factory_number, "F1", 3);
    // With these globals, the slot's serial number ends up empty, its factory number stays "F1",
    // and all 16 property characters are copied.
    strcpy(serial_number, "!");
    strcpy(factory_number, "");
    strcpy(property_number, "0123456789ABCDEF");
    distributor_password[2] = 77;
    // The write goes out only when this flag shows the image was read; the next test covers the
    // unread case.
    m.info_data_read = 1;

    ASSERT_EQ(set_calibration_data(SLOT, 1), 1);
    std::vector<std::vector<uint8_t>> req = line.requests();
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(line.commands(), (std::vector<int>{208, 213, 209, 212}));
    EXPECT_EQ(req[0].size(), 2u);
    EXPECT_EQ(req[1].size(), 10u);
    EXPECT_EQ(req[2].size(), 30u);
    EXPECT_EQ(req[3].size(), 30u);
    EXPECT_EQ(extract_16(req[1].data() + 2), 0); /* final calibration */
    EXPECT_EQ(extract_16(req[3].data() + 20), 0); /* neutral: no voltage factor */
    EXPECT_EQ(extract_16(req[2].data() + 20), 20001);
    EXPECT_EQ(m.serial_number[0], 0);
    EXPECT_STREQ(m.factory_number, "F1");
    EXPECT_EQ(std::string(m.property_number, 16), "0123456789ABCDEF");
    EXPECT_EQ(m.distributor_password[2], 77);
    EXPECT_GE(m.info_data.cal_year, 24);
    EXPECT_GE(m.info_data.cal_month, 1);
    std::vector<std::string> lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], " 9: Calibration data to the meter:");
    EXPECT_EQ(lines[1], " 9: Calibration status = 0");
    EXPECT_EQ(log_.count("Property number '0123456789ABCDEF'"), 1);
    EXPECT_EQ(log_.count("Factory number 'F1'"), 1);
    EXPECT_EQ(log_.count("Serial number"), 0);

    line.writes.clear();
    ASSERT_EQ(set_calibration_data(SLOT, 0), 1);
    EXPECT_EQ(extract_16(line.requests()[1].data() + 2), 0xFFFF);
}

TEST_F(InfoTable, AnImageNeverReadIsNeverWritten)
{
    fake_line line;
    line.responder = [](const std::vector<uint8_t> &req) {
        // Reply lengths follow the command: 10 for extras (218), 30 for channel records (214 and
        // up), 2 for anything else.
        std::vector<uint8_t> reply(req[0] == 218 ? 10 : req[0] >= 214 ? 30 : 2, 0);
        reply[0] = req[0];
        reply[1] = 0x80;
        return reply;
    };
    EXPECT_EQ(set_calibration_data(SLOT, 1), 0);
    EXPECT_TRUE(line.writes.empty());
    EXPECT_EQ(log_.count(" 9: Calibration data not read from the meter - nothing written\n"), 1);

    ASSERT_EQ(meter_upload_calibration_data(SLOT), 1);
    EXPECT_EQ(set_calibration_data(SLOT, 0), 1);
    EXPECT_EQ(line.commands().back(), 212);
}

// An empty answer to 209 ends the series: 212 is never sent and the slot is marked as not
// answering.
TEST_F(InfoTable, WriteStopsAtTheFirstFailure)
{
    fake_line line;
    line.responder = [](const std::vector<uint8_t> &req) {
        return req[0] == HOST_CMD_SET_CALIBRATION_PHASE_1 ? std::vector<uint8_t>{}
                                                           : std::vector<uint8_t>{req[0], 0x80};
    };
    m.meter_msg.no_response = 0;
    EXPECT_EQ(meter_download_calibration_data(SLOT), 0);
    std::vector<int> sent = line.commands();
    EXPECT_EQ(sent.back(), 209);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 212), 0);
    EXPECT_EQ(m.meter_msg.no_response, 1);
    EXPECT_EQ(m.meter_msg.max_tries, 1);

    EXPECT_EQ(meter_align_with_calibration_data(SLOT), 1);
    EXPECT_EQ(m.meter_msg.no_response, 0);
    // Alignment sends 0x5a (90) with a 0x00 byte. The sumcheck sends 0x75, then the start and end
    // addresses as 16-bit little-endian values.
    EXPECT_EQ(line.requests().back(), hex("5a 00"));
    EXPECT_EQ(meter_sumcheck_block(SLOT, 0x1000, 0x1FFF), 1);
    EXPECT_EQ(line.requests().back(), hex("75 00 00 10 ff 1f"));
}

/* The image read back must be what was written, record by record as they
   travel: the neutral's voltage fields go as zeros, so the meter holding
   zeros there is no difference; a factor the meter did not keep, or an
   image it will not give, is. The slot's own image stays as it was. */
TEST_F(InfoTable, ReadBackComparesTheRecordsAsTheyTravel)
{
    m.info_data.phase[0] = sample_channel;
    m.info_data.phase[3] = sample_channel;
    m.info_data.temperature_scaling = 1408;
    info_phase_t held = sample_channel; /* what the meter holds for channel 0 */
    int status = 0x80;
    fake_line line;
    // The extras and the neutral are answered from the slot's own image. Channel 0 is answered
    // from held, so changing held alone makes the read-back differ.
    line.responder = [&](const std::vector<uint8_t> &req) {
        uint8_t out[CAL_CHANNEL_RECORD_LEN];
        int n = req[0] == 218 ? meter_encode_cal_extras(out, 218, &m.info_data)
                : req[0] == 214 ? meter_encode_cal_channel(out, 214, &held, 0)
                                : meter_encode_cal_channel(out, 217, &m.info_data.phase[3], 1);
        out[1] = (uint8_t) status;
        return std::vector<uint8_t>(out, out + n);
    };
    info_data_t before = m.info_data;
    EXPECT_EQ(meter_verify_calibration_data(SLOT), 1);
    EXPECT_EQ(line.commands(), (std::vector<int>{218, 214, 217}));

    // One changed factor on channel 0 fails the check and names the channel in the log. The slot's
    // image stays byte for byte as before.
    held.P_scale_factor = 28006;
    EXPECT_EQ(meter_verify_calibration_data(SLOT), 0);
    EXPECT_EQ(log_.count(" 9: Calibration data read back differs from what was written (channel 0)\n"), 1);
    EXPECT_EQ(memcmp(&before, &m.info_data, sizeof(before)), 0);

    held = sample_channel;
    // A refusal of the first request (218) fails the check, and the refusal is logged.
    status = 0xFF;
    EXPECT_EQ(meter_verify_calibration_data(SLOT), 0);
    EXPECT_EQ(log_.count(" 9: Command 218 refused by the meter\n"), 1);
}

/* The distributor password the operator typed goes into no record the
   meter is sent, and neither the image dump nor the byte trace shows it. */
TEST_F(InfoTable, DistributorPasswordNeverReachesTheLog)
{
    fake_line line;
    line.responder = [](const std::vector<uint8_t> &req) { return std::vector<uint8_t>{req[0], 0x80}; };
    // Trace level 2 puts the sent bytes into the log. The "< fe fe fe fe" count below shows that
    // the byte trace is present.
    m.meter_msg.trace = 2;
    m.info_data.phase[0] = sample_channel;
    m.info_data_read = 1;
    uint16_t saved[4];
    memcpy(saved, distributor_password, sizeof(saved));
    const uint16_t typed[4] = {0xA5C3, 0xB75A, 0xE1D2, 0xF00D};
    memcpy(distributor_password, typed, sizeof(typed));

    ASSERT_EQ(set_calibration_data(SLOT, 1), 1);
    // The globals are restored straight after the write, before any check, so a failed expectation
    // cannot leave the typed values behind.
    memcpy(distributor_password, saved, sizeof(saved));
    std::string text = log_.text();
    EXPECT_EQ(log_.count(" 9: Distributor password is set\n"), 1);
    EXPECT_GT(log_.count("< fe fe fe fe"), 0);
    for (uint16_t w : typed)
    {
        char bytes[8];
        // Each typed word is checked three ways: as a low-then-high byte pair in the log text, as
        // a decimal number in the log text, and as an adjacent byte pair in any frame sent.
        snprintf(bytes, sizeof(bytes), "%02x %02x", w & 0xFF, w >> 8);
        EXPECT_EQ(text.find(bytes), std::string::npos) << bytes;
        EXPECT_EQ(text.find(std::to_string(w)), std::string::npos) << w;
        for (const std::vector<uint8_t> &sent : line.writes)
            for (size_t i = 0; i + 1 < sent.size(); i++)
                EXPECT_FALSE(sent[i] == (w & 0xFF) && sent[i + 1] == (w >> 8)) << bytes;
    }
}

TEST_F(InfoTable, ClearingResetsTheMaskedPartsToDefaults)
{
    m.num_phases = 3;
    m.limp_mode_supported = 1;
    m.measured_parameters = 0x19;
    for (int c = 0; c < 4; c++)
    {
        m.info_data.phase[c] = sample_channel;
        m.default_scaling[c] = {(int16_t) (100 + c), (int16_t) (200 + c), 0, (int16_t) (300 + c),
                                (int16_t) (400 + c), (int16_t) (500 + c), 0};
    }
    m.info_data.temperature_offset = 1;
    m.info_data.cal_year = 24;
    // Mask 0x0A selects channels 1 and 3. Channel 0 is left alone. The calibration status becomes
    // -1 and cal_year becomes 0.
    clear_in_memory_info_table(SLOT, 0x0A);
    EXPECT_EQ(m.info_data.header.calibration_status, -1);
    EXPECT_EQ(m.info_data.cal_year, 0);
    EXPECT_EQ(m.info_data.temperature_offset, 1); /* bit 4 not set */
    EXPECT_EQ(memcmp(&m.info_data.phase[0], &sample_channel, sizeof(info_phase_t)), 0);
    const info_phase_t &p1 = m.info_data.phase[1];
    // A reset channel takes its factors from default_scaling entries 0, 1, 3, 4 and 5. Its DC
    // estimates and AC offsets become 0.
    EXPECT_EQ(p1.I_rms_scale_factor, 101);
    EXPECT_EQ(p1.I_rms_limp_scale_factor, 201);
    EXPECT_EQ(p1.P_scale_factor, 301);
    EXPECT_EQ(p1.V_rms_scale_factor, 401);
    EXPECT_EQ(p1.V_rms_limp_scale_factor, 501);
    EXPECT_EQ(p1.V_DC_estimate, 0);
    EXPECT_EQ(p1.V_DC_limp_estimate, 0);
    EXPECT_EQ(p1.V_AC_offset, 0);
    EXPECT_EQ(p1.I_AC_offset, 0);
    EXPECT_EQ(p1.phase_correction, 0);
    const info_phase_t &n = m.info_data.phase[3];
    EXPECT_EQ(n.I_rms_scale_factor, 103);
    EXPECT_EQ(n.P_scale_factor, 303);
    EXPECT_EQ(n.I_DC_estimate, 0);
    // The neutral's current and power factors are reset, but its voltage fields keep their earlier
    // values.
    EXPECT_EQ(n.V_rms_scale_factor, sample_channel.V_rms_scale_factor);
    EXPECT_EQ(n.V_AC_offset, sample_channel.V_AC_offset);

    // Bit 4 of the mask resets the temperature pair to 12920 and 1408.
    clear_in_memory_info_table(SLOT, 0x10);
    EXPECT_EQ(m.info_data.temperature_offset, 12920);
    EXPECT_EQ(m.info_data.temperature_scaling, 1408);
}

TEST_F(InfoTable, PhaseTablesPackAndUnpack)
{
    m.valid_phases = 0x07;
    for (int c = 0; c < 3; c++)
    {
        m.phase_corr[c].frequency_phase_factor = (int16_t) (500 + c);
        m.phase_corr[c].frequency_gain_factor = (int16_t) -c;
        for (int s = 0; s < 77; s++)
        {
            m.phase_corr[c].step[s][0] = (int8_t) (s - c);
            m.phase_corr[c].step[s][1] = (int8_t) (200 + c);
        }
    }
    // The packed table starts with the phase factors of channels 0 to 2 at words 0-2 and their
    // gain factors at words 3-5. Each step follows as step * 3 + 6 + channel, with step[s][1] in
    // the high byte. For example, channel 2 step 76 is word 236, holding (202 << 8) | 74. Every
    // later word up to 1023 is 0xFFFF.
    EXPECT_EQ(set_phase_correction_table(SLOT), 1);
    EXPECT_EQ(m.upload_table[0], 500);
    EXPECT_EQ(m.upload_table[2], 502);
    EXPECT_EQ(m.upload_table[4], 0xFFFF); /* -1 */
    EXPECT_EQ(m.upload_table[6], (uint16_t) ((200 << 8) | 0));
    EXPECT_EQ(m.upload_table[7], (uint16_t) ((201 << 8) | 0xFF));
    EXPECT_EQ(m.upload_table[236], (uint16_t) ((202 << 8) | 74));
    EXPECT_EQ(m.upload_table[237], 0xFFFF);
    EXPECT_EQ(m.upload_table[1023], 0xFFFF);
    EXPECT_EQ(log_.lines()[0], " 9: Phase shift table to the meter:");
    // The log has one header line, then 79 lines for each of the three channels.
    EXPECT_EQ(log_.lines().size(), 1u + 3u * 79u);

    phase_corr_t before[4];
    memcpy(before, m.phase_corr, sizeof(before));
    // The check returns 0 for the tables set above and 1 once they are cleared. Unpacking the
    // packed table then brings back all four channels byte for byte.
    EXPECT_EQ(check_phase_correction_settings(SLOT, 0x07), 0);
    clear_in_memory_phase_correction_table(SLOT, 0x07);
    EXPECT_EQ(check_phase_correction_settings(SLOT, 0x07), 1);
    EXPECT_EQ(get_phase_correction_table(SLOT), 1);
    EXPECT_EQ(memcmp(before, m.phase_corr, sizeof(before)), 0);
}
