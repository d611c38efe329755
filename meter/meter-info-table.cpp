/*
 * Calibration image transfers and phase-correction tables. The meter is
 * read with the extras command and one command per channel, and written
 * after a clear command with the same records, then told to take the new
 * calibration into use. The channel record's field order on the wire
 * differs from the in-memory order.
 */
#include <cstring>
#include <ctime>

#include "control/cal-control.h"
#include "control/shared-access.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-record.h"
#include "meter/meter-info-table.h"
#include "meter/meter-dumps.h"
#include "meter/meter-logs.h"

/* Calibration transfers get more attempts than polling: a meter busy
   writing its memory may miss a request. */
#define CAL_TRANSFER_TRIES 5

// Extras record: the command byte, a zero byte, then four 16-bit words (status, temperature at
// calibration, temperature offset, temperature scaling), 2 + 4 × 2 = 10 bytes. Returns the byte
// count. The crystal correction, the calibration date and the identification fields are not part
// of this record.
int meter_encode_cal_extras(uint8_t *out, int command, const info_data_t *d)
{
    int n = 0;
    out[n++] = (uint8_t) command;
    out[n++] = 0;
    n += insert_16(out + n, (uint16_t) d->header.calibration_status);
    n += insert_16(out + n, (uint16_t) d->temperature_at_calibration);
    n += insert_16(out + n, d->temperature_offset);
    n += insert_16(out + n, d->temperature_scaling);
    return n;
}

// Mirrors the encoder: the words sit at offsets 2, 4, 6 and 8, and byte 1 is read as the meter's
// status. A short or refused reply returns 0 with d untouched, and upload_into then ends the
// transfer as failed.
int meter_decode_cal_extras(info_data_t *d, const uint8_t *data, int len)
{
    if (len < CAL_EXTRAS_RECORD_LEN || data[1] == METER_STATUS_REFUSED)
        return 0;
    d->header.calibration_status = (int16_t) extract_16(data + 2);
    d->temperature_at_calibration = (int16_t) extract_16(data + 4);
    d->temperature_offset = extract_16(data + 6);
    d->temperature_scaling = extract_16(data + 8);
    return 1;
}

/* The neutral has no voltage channel: its voltage fields go as zeros. */
int meter_encode_cal_channel(uint8_t *out, int command, const info_phase_t *p, int neutral)
{
    // Channel record: two header bytes, four 16-bit DC estimates, two 32-bit AC offsets, the
    // 16-bit phase correction and five 16-bit scaling words, 2 + 8 + 8 + 2 + 10 = 30 bytes. The
    // neutral's current and phase fields are still sent.
    int n = 0;
    out[n++] = (uint8_t) command;
    out[n++] = 0;
    n += insert_16(out + n, neutral ? 0 : (uint16_t) p->V_DC_estimate);
    n += insert_16(out + n, neutral ? 0 : (uint16_t) p->V_DC_limp_estimate);
    n += insert_16(out + n, (uint16_t) p->I_DC_estimate);
    n += insert_16(out + n, (uint16_t) p->I_DC_limp_estimate);
    n += insert_32(out + n, neutral ? 0 : (uint32_t) p->V_AC_offset);
    n += insert_32(out + n, (uint32_t) p->I_AC_offset);
    n += insert_16(out + n, (uint16_t) p->phase_correction);
    n += insert_16(out + n, neutral ? 0 : p->V_rms_scale_factor);
    n += insert_16(out + n, neutral ? 0 : p->V_rms_limp_scale_factor);
    n += insert_16(out + n, p->I_rms_scale_factor);
    n += insert_16(out + n, p->I_rms_limp_scale_factor);
    n += insert_16(out + n, p->P_scale_factor);
    return n;
}

// The offsets 2 to 28 mirror the encoder. Signed fields are cast back through int16_t or int32_t,
// so a word 0xFFFF decodes as -1 in V_DC_estimate but as 65535 in a scaling factor.
int meter_decode_cal_channel(info_phase_t *p, const uint8_t *data, int len)
{
    if (len < CAL_CHANNEL_RECORD_LEN || data[1] == METER_STATUS_REFUSED)
        return 0;
    p->V_DC_estimate = (int16_t) extract_16(data + 2);
    p->V_DC_limp_estimate = (int16_t) extract_16(data + 4);
    p->I_DC_estimate = (int16_t) extract_16(data + 6);
    p->I_DC_limp_estimate = (int16_t) extract_16(data + 8);
    p->V_AC_offset = (int32_t) extract_32(data + 10);
    p->I_AC_offset = (int32_t) extract_32(data + 14);
    p->phase_correction = (int16_t) extract_16(data + 18);
    p->V_rms_scale_factor = extract_16(data + 20);
    p->V_rms_limp_scale_factor = extract_16(data + 22);
    p->I_rms_scale_factor = extract_16(data + 24);
    p->I_rms_limp_scale_factor = extract_16(data + 26);
    p->P_scale_factor = extract_16(data + 28);
    return 1;
}

/* A failed transfer: the meter did not answer, or refused (then it did
   answer, and refused_command names the record it refused). */
static int transfer_failed(int slot)
{
    // Always returns 0, so every caller can end with return transfer_failed(slot).
    shared_store(&emeter[slot].meter_msg.no_response, emeter[slot].refused_command != 0 ? 0 : 1);
    return 0;
}

/* Reads the meter's image into d: extras, each channel the meter has, the
   neutral when monitored. A refused record is asked again within the
   transfer's attempts and is never taken as data. */
static int upload_into(int slot, info_data_t *d)
{
    // Writes straight into d, so a failure partway leaves d partly overwritten. The live image is
    // passed by meter_upload_calibration_data and a copy by meter_verify_calibration_data. The
    // order is extras, then phases 1 to num_phases (at most 3), then the neutral, and the first
    // failure stops the series. req[1] stays 0 throughout; only the command byte changes.
    static const int tags[3] = {HOST_CMD_GET_CALIBRATION_PHASE_1, HOST_CMD_GET_CALIBRATION_PHASE_2,
                                HOST_CMD_GET_CALIBRATION_PHASE_3};
    emeter_t *m = &emeter[slot];
    uint8_t req[2] = {HOST_CMD_GET_CALIBRATION_EXTRAS, 0};
    uint8_t reply[METER_REPLY_BUF];
    int len;

    if (!meter_request_reading(slot, req, 2, reply, &len, CAL_TRANSFER_TRIES) ||
        !meter_decode_cal_extras(d, reply, len))
        return transfer_failed(slot);
    for (int c = 0; c < m->num_phases && c < 3; c++)
    {
        req[0] = (uint8_t) tags[c];
        if (!meter_request_reading(slot, req, 2, reply, &len, CAL_TRANSFER_TRIES) ||
            !meter_decode_cal_channel(&d->phase[c], reply, len))
            return transfer_failed(slot);
    }
    if (m->neutral_monitored)
    {
        req[0] = HOST_CMD_GET_CALIBRATION_NEUTRAL;
        if (!meter_request_reading(slot, req, 2, reply, &len, CAL_TRANSFER_TRIES) ||
            !meter_decode_cal_channel(&d->phase[FAKE_PHASE_NEUTRAL], reply, len))
            return transfer_failed(slot);
    }
    return 1;
}

int meter_upload_calibration_data(int slot)
{
    emeter_t *m = &emeter[slot];
    if (!upload_into(slot, &m->info_data))
        return 0;
    // Set only after every record was read; set_calibration_data refuses to write until this flag
    // is set.
    m->info_data_read = 1;
    return 1;
}

/* Every record goes in only when the meter takes it: a record it refuses
   (without the password, for one) ends the series. */
int meter_download_calibration_data(int slot)
{
    static const int tags[3] = {HOST_CMD_SET_CALIBRATION_PHASE_1, HOST_CMD_SET_CALIBRATION_PHASE_2,
                                HOST_CMD_SET_CALIBRATION_PHASE_3};
    emeter_t *m = &emeter[slot];
    // req is reused for every record, and each encoder overwrites it from byte 0;
    // CAL_CHANNEL_RECORD_LEN sizes it for the longest record sent.
    uint8_t req[CAL_CHANNEL_RECORD_LEN];

    // The clear goes first. A refusal or silence after it ends the series with only the records
    // already accepted in the meter. Taking the data into use is a separate call,
    // meter_align_with_calibration_data.
    req[0] = HOST_CMD_CLEAR_CALIBRATION_DATA;
    req[1] = 0;
    if (!meter_request_write(slot, req, 2, CAL_TRANSFER_TRIES))
        return transfer_failed(slot);
    int n = meter_encode_cal_extras(req, HOST_CMD_SET_CALIBRATION_EXTRAS, &m->info_data);
    if (!meter_request_write(slot, req, n, CAL_TRANSFER_TRIES))
        return transfer_failed(slot);
    for (int c = 0; c < m->num_phases && c < 3; c++)
    {
        n = meter_encode_cal_channel(req, tags[c], &m->info_data.phase[c], 0);
        if (!meter_request_write(slot, req, n, CAL_TRANSFER_TRIES))
            return transfer_failed(slot);
    }
    if (m->neutral_monitored)
    {
        n = meter_encode_cal_channel(req, HOST_CMD_SET_CALIBRATION_NEUTRAL,
                                     &m->info_data.phase[FAKE_PHASE_NEUTRAL], 1);
        if (!meter_request_write(slot, req, n, CAL_TRANSFER_TRIES))
            return transfer_failed(slot);
    }
    return 1;
}

int meter_verify_calibration_data(int slot)
{
    emeter_t *m = &emeter[slot];
    // The read-back goes into a copy so the image just written stays as the reference. Fields that
    // no record carries keep the copied values.
    info_data_t back = m->info_data;
    if (!upload_into(slot, &back))
        return 0;
    /* Compared as the records travel: the neutral's voltage fields go as
       zeros and the fields no command carries are not compared. */
    uint8_t sent[CAL_CHANNEL_RECORD_LEN];
    uint8_t got[CAL_CHANNEL_RECORD_LEN];
    // Both sides are re-encoded with command 0, so the bytes are compared exactly as they travel:
    // 10 bytes for the extras. If the extras differ, same is false, the channel loop does not run,
    // and the mismatch is logged after the loop.
    int n = meter_encode_cal_extras(sent, 0, &m->info_data);
    meter_encode_cal_extras(got, 0, &back);
    int same = memcmp(sent, got, (size_t) n) == 0;
    for (int c = 0; c < 4 && same; c++)
    {
        int neutral = c == FAKE_PHASE_NEUTRAL;
        // A channel is compared only if it was sent: the neutral only when monitored, and a phase
        // only below num_phases.
        if (neutral ? !m->neutral_monitored : c >= m->num_phases)
            continue;
        n = meter_encode_cal_channel(sent, 0, &m->info_data.phase[c], neutral);
        meter_encode_cal_channel(got, 0, &back.phase[c], neutral);
        if (memcmp(sent, got, (size_t) n) != 0)
        {
            meter_log("%2d: Calibration data read back differs from what was written (channel %d)\n",
                      slot, c);
            return 0;
        }
    }
    if (!same)
        meter_log("%2d: Calibration data read back differs from what was written (status and "
                  "temperature)\n",
                  slot);
    return same;
}

int meter_align_with_calibration_data(int slot)
{
    uint8_t req[2] = {HOST_CMD_ALIGN_WITH_CALIBRATION_FACTORS, 0};
    // Tells the meter to take the new calibration into use. no_response follows the same rule as
    // transfer_failed but is cleared on success, and the result is returned as is.
    int ok = meter_request_write(slot, req, 2, CAL_TRANSFER_TRIES);
    shared_store(&emeter[slot].meter_msg.no_response, (ok || emeter[slot].refused_command != 0) ? 0 : 1);
    return ok;
}

// Request of 6 bytes: command, zero, then start and end as 16-bit words. It gets a single attempt,
// unlike the calibration transfers, and any failure, a refusal included, sets no_response.
int meter_sumcheck_block(int slot, int start, int end)
{
    uint8_t req[6];
    uint8_t reply[METER_REPLY_BUF];
    int len;
    int n = 0;

    req[n++] = HOST_CMD_SUMCHECK_MEMORY;
    req[n++] = 0;
    n += insert_16(req + n, (uint16_t) start);
    n += insert_16(req + n, (uint16_t) end);
    int ok = meter_request_reading(slot, req, n, reply, &len, 1);
    shared_store(&emeter[slot].meter_msg.no_response, ok ? 0 : 1);
    return ok;
}

/* An operator's identification text: "!" clears the slot's field, any other
   text replaces it (zero padded), an empty one leaves it. */
static void take_identification(char *field, size_t field_size, const char *global,
                                size_t global_size)
{
    // Examples: "" leaves the field; "!" zeroes it; "ABC" into an 8-byte field gives A, B, C and
    // five zero bytes. Longer text is cut to the field's size with no terminator, which
    // log_calibration_data handles with %.*s.
    if (global[0] == '\0')
        return;
    memset(field, 0, field_size);
    if (global[0] == '!')
        return;
    // strnlen is bounded by the global's size, so an unterminated global is read no further than
    // its array.
    size_t n = strnlen(global, global_size);
    memcpy(field, global, n < field_size ? n : field_size);
}

int set_calibration_data(int slot, int mode)
{
    emeter_t *m = &emeter[slot];
    info_data_t *d = &m->info_data;
    struct tm local;
    time_t now = time(nullptr);

    // Writing needs an image read from the meter first; otherwise whatever info_data happens to
    // hold would be sent.
    if (!m->info_data_read)
    {
        meter_log("%2d: Calibration data not read from the meter - nothing written\n", slot);
        return 0;
    }
    // A nonzero mode stores status 0, and zero mode stores -1, the same value
    // clear_in_memory_info_table sets.
    d->header.calibration_status = mode ? 0 : (int16_t) -1;
    localtime_r(&now, &local);
    // The date is taken in local time, unlike the UTC stamps of the readings log. The year is
    // stored as years since 2000, and tm_mon 0 to 11 becomes month 1 to 12.
    d->cal_year = (int8_t) (local.tm_year + 1900 - 2000);
    d->cal_month = (int8_t) (local.tm_mon + 1);
    d->cal_day = (int8_t) local.tm_mday;
    d->cal_hour = (int8_t) local.tm_hour;
    d->cal_minute = (int8_t) local.tm_min;
    d->cal_second = (int8_t) local.tm_sec;

    take_identification(m->serial_number, sizeof(m->serial_number), serial_number,
                        sizeof(serial_number));
    take_identification(m->factory_number, sizeof(m->factory_number), factory_number,
                        sizeof(factory_number));
    take_identification(m->property_number, sizeof(m->property_number), property_number,
                        sizeof(property_number));
    // The password is copied whole every time, with none of the empty or "!" handling of the
    // identification fields.
    memcpy(m->distributor_password, distributor_password, sizeof(m->distributor_password));

    // Logged before the download, so the log shows the intended image even when the meter then
    // refuses or stays silent.
    meter_log("%2d: Calibration data to the meter:\n", slot);
    log_calibration_data(slot);
    return meter_download_calibration_data(slot);
}

int get_calibration_data(int slot)
{
    if (!meter_upload_calibration_data(slot))
        return 0;
    // transfer_ptr is reset only after a complete read; a failed read leaves it as it was.
    emeter[slot].transfer_ptr = 0;
    meter_log("%2d: Calibration data from the meter:\n", slot);
    log_calibration_data(slot);
    return 1;
}

// Mask bit c (0 to 3) selects channel c and bit 0x10 the temperature and crystal fields; mask
// 0x11, for example, resets channel 0 and the temperature. Offsets and estimates go to zero, and
// scaling factors go to the channel's default_scaling only under the measured_parameters bits. The
// status and date are reset whatever the mask.
void clear_in_memory_info_table(int slot, int mask)
{
    emeter_t *m = &emeter[slot];
    info_data_t *d = &m->info_data;
    int limp = m->limp_mode_supported;
    int mp = m->measured_parameters;

    d->header.calibration_status = (int16_t) -1;
    for (int c = 0; c < 4; c++)
    {
        if (!(mask & (1 << c)))
            continue;
        info_phase_t *p = &d->phase[c];
        const default_scaling_t *def = &m->default_scaling[c];
        if (mp & 0x10)
        {
            p->I_rms_scale_factor = (uint16_t) def->I_RMS;
            if (limp)
                p->I_rms_limp_scale_factor = (uint16_t) def->I_RMS_limp;
        }
        p->I_AC_offset = 0;
        if (mp & 0x01)
            p->P_scale_factor = (uint16_t) def->active_power;
        p->I_DC_estimate = 0;
        p->I_DC_limp_estimate = 0;
        p->phase_correction = 0;
        // The neutral stops here; its voltage fields are left alone and go as zeros on the wire
        // anyway.
        if (c == FAKE_PHASE_NEUTRAL)
            continue;
        if (mp & 0x08)
        {
            p->V_rms_scale_factor = (uint16_t) def->V_RMS;
            if (limp)
                p->V_rms_limp_scale_factor = (uint16_t) def->V_RMS_limp;
        }
        p->V_DC_estimate = 0;
        p->V_AC_offset = 0;
        if (limp)
            p->V_DC_limp_estimate = 0;
    }
    if (mask & 0x10)
    {
        d->temperature_at_calibration = 0;
        // Fixed defaults for the temperature offset and scaling, applied only when bit 0x10 is in
        // the mask.
        d->temperature_offset = 12920;
        d->temperature_scaling = 1408;
        d->crystal_base_correction = 0;
    }
    d->cal_year = 0;
    d->cal_month = 0;
    d->cal_day = 0;
    d->cal_hour = 0;
    d->cal_minute = 0;
    d->cal_second = 0;
}

/* Packed order: every present channel's frequency phase factor, then every
   present channel's frequency gain factor, then per entry one word per
   present channel (phase byte low, gain byte high). */
int set_phase_correction_table(int slot)
{
    emeter_t *m = &emeter[slot];
    int n = 0;

    // Every entry starts as 0xFFFF, so words past the packed data keep that value. With
    // valid_phases 0x07, the packed data uses 3 + 3 + 3 × PHASE_CORR_USED_ENTRIES words.
    for (int k = 0; k < PHASE_CORR_TABLE_ENTRIES; k++)
        m->upload_table[k] = 0xFFFF;
    for (int c = 0; c < 4; c++)
        if (m->valid_phases & (1 << c))
            m->upload_table[n++] = (uint16_t) m->phase_corr[c].frequency_phase_factor;
    for (int c = 0; c < 4; c++)
        if (m->valid_phases & (1 << c))
            m->upload_table[n++] = (uint16_t) m->phase_corr[c].frequency_gain_factor;
    for (int s = 0; s < PHASE_CORR_USED_ENTRIES; s++)
        for (int c = 0; c < 4; c++)
            if (m->valid_phases & (1 << c))
                m->upload_table[n++] = (uint16_t) ((uint8_t) m->phase_corr[c].step[s][0] |
                                                   ((uint8_t) m->phase_corr[c].step[s][1] << 8));
    meter_log("%2d: Phase shift table to the meter:\n", slot);
    log_phase_shift_table(slot);
    return 1;
}

// Inverse of set_phase_correction_table; the table must have been packed under the same
// valid_phases, or the words land in the wrong channels. Always returns 1.
int get_phase_correction_table(int slot)
{
    emeter_t *m = &emeter[slot];
    int n = 0;

    for (int c = 0; c < 4; c++)
        if (m->valid_phases & (1 << c))
            m->phase_corr[c].frequency_phase_factor = (int16_t) m->upload_table[n++];
    for (int c = 0; c < 4; c++)
        if (m->valid_phases & (1 << c))
            m->phase_corr[c].frequency_gain_factor = (int16_t) m->upload_table[n++];
    for (int s = 0; s < PHASE_CORR_USED_ENTRIES; s++)
        for (int c = 0; c < 4; c++)
            if (m->valid_phases & (1 << c))
            {
                uint16_t w = m->upload_table[n++];
                // The int8_t casts restore the signs: 0x03FE unpacks as phase -2 and gain 3.
                m->phase_corr[c].step[s][0] = (int8_t) (w & 0xFF);
                m->phase_corr[c].step[s][1] = (int8_t) (w >> 8);
            }
    return 1;
}

void clear_in_memory_phase_correction_table(int slot, int mask)
{
    // Zeroes each selected channel's whole phase_corr_t, the frequency factors included.
    for (int c = 0; c < 4; c++)
        if (mask & (1 << c))
            memset(&emeter[slot].phase_corr[c], 0, sizeof(phase_corr_t));
}

// Returns 0 at the first nonzero phase or gain step in any selected channel, and 1 otherwise,
// including for mask 0. The frequency factors are not checked.
int check_phase_correction_settings(int slot, int mask)
{
    for (int c = 0; c < 4; c++)
    {
        if (!(mask & (1 << c)))
            continue;
        for (int s = 0; s < PHASE_CORR_USED_ENTRIES; s++)
            if (emeter[slot].phase_corr[c].step[s][0] || emeter[slot].phase_corr[c].step[s][1])
                return 0;
    }
    return 1;
}
