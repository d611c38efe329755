/*
 * Command set of the meters under test: request layouts, reply decoding and
 * the scaling of every value a meter reports. Values are little-endian;
 * voltages and powers come in thousandths, currents in millionths, the power
 * factor in ten-thousandths, the frequency in hundredths.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "control/display-codes.h"
#include "control/shared-access.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-averaging.h"
#include "meter/meter-record.h"
#include "meter/meter-logs.h"
#include "refmeter/ref-meter-control.h"

uint16_t extract_16(const uint8_t *p)
{
    // Little-endian: bytes 0x34, 0x12 give 0x1234.
    return (uint16_t) (p[0] | (p[1] << 8));
}

uint32_t extract_32(const uint8_t *p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) |
           ((uint32_t) p[3] << 24);
}

uint64_t extract_64(const uint8_t *p)
{
    // The low 32-bit word comes first in the buffer.
    return (uint64_t) extract_32(p) | ((uint64_t) extract_32(p + 4) << 32);
}

// Each insert helper returns the byte count it wrote, so callers can advance an offset with it.
int insert_16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
    return 2;
}

int insert_32(uint8_t *p, uint32_t v)
{
    insert_16(p, (uint16_t) v);
    insert_16(p + 2, (uint16_t) (v >> 16));
    return 4;
}

int insert_64(uint8_t *p, uint64_t v)
{
    insert_32(p, (uint32_t) v);
    insert_32(p + 4, (uint32_t) (v >> 32));
    return 8;
}

// The cast to int32_t before widening makes 0xFFFFFFFF read as -1 rather than about 4.29e9.
static double signed_32(const uint8_t *p)
{
    return (double) (int32_t) extract_32(p);
}

/* --- Request builders --------------------------------------------------- */

/* The password goes as four 16-bit words, most significant word first, each
   word low byte first. */
int meter_password_request(uint8_t *out, uint64_t password)
{
    int n = 0;
    // Every request starts with the command code followed by a zero byte; the parameters follow.
    out[n++] = HOST_CMD_SET_PASSWORD;
    out[n++] = 0;
    for (int word = 3; word >= 0; word--)
        n += insert_16(out + n, (uint16_t) (password >> (16 * word)));
    return n;
}

int meter_datetime_request(uint8_t *out, const struct tm *local)
{
    int n = 0;
    out[n++] = HOST_CMD_SET_RTC;
    out[n++] = 0;
    // The year is sent as years since 2000 in one byte; tm_mon is 0-based, so 1 is added.
    out[n++] = (uint8_t) (local->tm_year + 1900 - 2000);
    out[n++] = (uint8_t) (local->tm_mon + 1);
    out[n++] = (uint8_t) local->tm_mday;
    out[n++] = (uint8_t) local->tm_hour;
    out[n++] = (uint8_t) local->tm_min;
    out[n++] = (uint8_t) local->tm_sec;
    return n;
}

int meter_consumption_request(uint8_t *out, uint64_t level)
{
    int n = 0;
    out[n++] = HOST_CMD_SET_METER_CONSUMPTION;
    out[n++] = 0;
    // The 64-bit level follows the two header bytes, giving a 10-byte request.
    n += insert_64(out + n, level);
    return n;
}

/* --- Reply decoders ----------------------------------------------------- */

/* A reply in which the meter refuses the request carries no fields: it is
   never taken for what the request asked. */
static int refused_reply(const uint8_t *data, int len)
{
    // Needs at least the command and status bytes; a shorter reply is not taken as a refusal.
    return len >= 2 && data[1] == METER_STATUS_REFUSED;
}

int meter_decode_product_info(int slot, const uint8_t *data, int len)
{
    emeter_t *m = &emeter[slot];
    if (refused_reply(data, len))
        return 0;
    /* Bytes the meter did not send count as zero. */
    uint8_t d[20] = {0};
    // The copy is clamped to 0..20 bytes, so a negative or oversized len cannot overrun d.
    memcpy(d, data, (size_t) (len < 0 ? 0 : len > 20 ? 20 : len));

    int phases = (len >= 3) ? d[2] : 0;
    int neutral = (len >= 4) ? d[3] : 0;
    int features;
    int measured;

    // A phase count outside 1..3, or an absent one (0), falls back to a single phase.
    m->num_phases = (phases >= 1 && phases <= 3) ? phases : 1;
    m->neutral_monitored = neutral;
    // Replies of 7 bytes or fewer take the fallback, even though a 7-byte reply would hold the
    // 16-bit field at offset 5.
    if (len <= 7)
    {
        /* Early meters report little: assume the common feature set. */
        features = d[4] | 0x0E;
        // All 16 measured-parameter bits are set, so every parameter counts as measured.
        measured = 0xFFFF;
    }
    else
    {
        features = d[4];
        measured = extract_16(d + 5);
    }
    /* The ratings are read by the control thread when it plans the
       acceptance tests. A reply without them leaves them unknown (0): a
       meter is never judged at currents it may not have. */
    if (len >= 16)
    {
        m->nominal_frequency = extract_16(d + 8);
        shared_store(&m->nominal_voltage, (int) extract_16(d + 10));
        shared_store(&m->basis_current, (int) extract_16(d + 12));
        shared_store(&m->maximum_current, (int) extract_16(d + 14));
    }
    else
    {
        // Logs the first time, or again whenever ratings had been known before (nonzero basis
        // current) and are now lost.
        if (shared_load(&m->basis_current) != 0 || !m->ratings_unread_logged)
            meter_log("%2d: Configuration reply without the meter's ratings - ratings not read\n", slot);
        m->ratings_unread_logged = 1;
        // The nominal frequency defaults to 50 when the reply lacks ratings.
        m->nominal_frequency = 50;
        shared_store(&m->nominal_voltage, 0);
        shared_store(&m->basis_current, 0);
        shared_store(&m->maximum_current, 0);
    }
    // Offsets 16..19 hold the sampling rate only in a 20-byte reply; otherwise it is 0.
    m->sampling_rate = (len >= 20) ? (int) extract_32(d + 16) : 0;

    m->limp_mode_supported = features & 0x01;
    // Set regardless of the features byte.
    m->phase_correction_supported = 1;
    /* Read by the results recorder at the end of a run. */
    shared_store(&m->dynamic_phase_correction_supported, features & 0x04);
    m->rtc_supported = features & 0x08;
    m->corrected_rtc_supported = features & 0x10;
    m->temperature_supported = features & 0x20;
    m->self_test_supported = features & 0x40;
    m->multirate_supported = features & 0x80;
    m->measured_parameters = measured;

    meter_log("%2d: phases: %d, neutral monitored: %d, features 0x%X, measured parameters 0x%X 0x%X\n",
              slot, phases, neutral, features, measured & 0xFF, (measured >> 8) & 0xFF);

    // A mask of the first num_phases bits; 3 phases give 0b111.
    m->valid_phases = (1 << m->num_phases) - 1;
    if (m->neutral_monitored)
        m->valid_phases |= 1 << FAKE_PHASE_NEUTRAL;
    // Only the first num_phases entries up to PHASE_BLUE are processed.
    for (int i = 0; i <= PHASE_BLUE; i++)
        m->process_data[i] = (i < m->num_phases) ? 1 : 0;
    m->process_data[FAKE_PHASE_NEUTRAL] = m->neutral_monitored;
    return 1;
}

int meter_decode_datetime(int slot, const uint8_t *data, int len)
{
    emeter_t *m = &emeter[slot];
    if (refused_reply(data, len))
        return 0;
    /* A reply of another length is the meter's, but carries no clock. */
    if (len != METER_DATETIME_REPLY_LEN)
        return 1;
    // Offsets 2..7 hold year, month, day, hour, minute and second, one byte each, in the layout
    // the set request uses.
    m->rtc.year = data[2];
    m->rtc.month = data[3];
    m->rtc.day = data[4];
    m->rtc.hour = data[5];
    m->rtc.minute = data[6];
    m->rtc.second = data[7];
    // The temperature is a 16-bit value in hundredths (2534 becomes 25.34), fed through the
    // temperature average with its wide absolute band.
    new_temperature_sample(slot, &m->temperature_reading, extract_16(data + 8) / 100.0);
    return 1;
}

int meter_decode_readings(int slot, int phase, const uint8_t *data, int len)
{
    emeter_t *m = &emeter[slot];
    if (phase < PHASE_RED || phase > FAKE_PHASE_NEUTRAL)
        return 0;
    if (len < METER_READINGS_REPLY_LEN || refused_reply(data, len))
        return 0;
    averaged_readings_t *a = &m->av_readings[phase];

    // Four signed 32-bit fields start at offset 2; voltage and powers are in thousandths (230000
    // becomes 230.0), current in millionths (5000000 becomes 5 A).
    double voltage = signed_32(data + 2) / 1000.0;
    double current = signed_32(data + 6) / 1000000.0;
    double active = signed_32(data + 10) / 1000.0;
    double reactive = signed_32(data + 14) / 1000.0;
    // Kept apart so that the log line shows the neutral's own current rather than the one from
    // offset 6.
    double logged_current = current;

    new_sample(slot, &a->voltage, voltage);
    new_sample(slot, &a->current, current);
    new_sample(slot, &a->active_power, active);
    new_sample(slot, &a->reactive_power, reactive);
    if (phase == FAKE_PHASE_NEUTRAL)
    {
        /* The neutral's reply carries a current at the apparent-power place. */
        logged_current = signed_32(data + 18) / 1000000.0;
        // The neutral current also feeds the aggregate channel's current average.
        new_sample(slot, &m->av_readings[FAKE_PHASE_AGGREGATE].current, logged_current);
        new_sample(slot, &a->apparent_power, 0.0);
    }
    else
    {
        new_sample(slot, &a->apparent_power, signed_32(data + 18) / 1000.0);
    }
    // The cast to int16_t keeps a negative power factor signed: 0xEC78 becomes -5000, which is
    // -0.5.
    new_sample(slot, &a->power_factor, (int16_t) extract_16(data + 22) / 10000.0);
    // This reply carries no phase shift, so a zero sample is fed to keep that average moving.
    new_phase_shift_sample(slot, &a->phase_shift, 0.0);
    new_sample(slot, &a->frequency, extract_16(data + 24) / 100.0);
    // The last field ends at offset 34, which is METER_READINGS_REPLY_LEN, the length checked
    // above.
    new_sample(slot, &a->voltage_channel_dc_estimate, signed_32(data + 26));
    new_sample(slot, &a->current_channel_dc_estimate, signed_32(data + 30));

    // 1 only when the voltage, current and active-power averages are all settled (invalid 0);
    // unsettled or restarting averages leave it 0.
    a->reference_valid =
        (a->voltage.invalid == 0 && a->current.invalid == 0 && a->active_power.invalid == 0) ? 1 : 0;
    if (slot == uut_slot)
        post_display_code(DISPLAY_METER);
    if (log_individual_readings)
    {
        const ref_meter_phase_t *ref = &ref_meter_readings.phase[phase];
        // data[0] is the echoed command, so subtracting 96 gives 1 for phase 1 (code 97).
        meter_log("ZZZ phase %d, %10.3f, %10.6f, %10.3f, %10.3f, %10.3f, %10.6f, %10.3f, %10.3f\n",
                  data[0] - 96, voltage, logged_current, active, reactive,
                  shared_load(&ref->voltage), shared_load(&ref->current),
                  shared_load(&ref->active_power),
                  shared_load(&ref->reactive_power));
    }
    return 1;
}

int meter_decode_extra_readings(int slot, int phase, const uint8_t *data, int len)
{
    emeter_t *m = &emeter[slot];
    if (phase < PHASE_RED || phase > FAKE_PHASE_NEUTRAL)
        return 0;
    if (len < METER_EXTRA_READINGS_REPLY_LEN || refused_reply(data, len))
        return 0;
    averaged_readings_t *a = &m->av_readings[phase];

    double active = signed_32(data + 2) / 1000.0;
    double reactive = signed_32(data + 6) / 1000.0;
    double voltage = signed_32(data + 10) / 1000.0;
    double current = signed_32(data + 14) / 1000000.0;

    new_sample(slot, &a->fundamental_active_power, active);
    new_sample(slot, &a->fundamental_reactive_power, reactive);
    new_sample(slot, &a->fundamental_voltage, voltage);
    new_sample(slot, &a->fundamental_current, current);
    new_sample(slot, &a->voltage_thd, extract_16(data + 18) / 100.0);
    new_sample(slot, &a->current_thd, extract_16(data + 20) / 100.0);
    // The angle is a 16-bit fraction of a full turn: 16384 becomes 90 degrees.
    new_sample(slot, &a->phase_to_phase_angle, extract_16(data + 22) * 360.0 / 65536.0);
    // Event counts and durations are stored directly, without averaging; the durations are read as
    // signed.
    m->events[phase].sag_events = extract_16(data + 24);
    m->events[phase].sag_duration = (int32_t) extract_32(data + 26);
    m->events[phase].swell_events = extract_16(data + 30);
    m->events[phase].swell_duration = (int32_t) extract_32(data + 32);

    if (log_individual_readings)
    {
        const ref_meter_phase_t *ref = &ref_meter_readings.phase[phase];
        // Subtracting 104 from the echoed command gives 1 for phase 1 of the extra readings (code
        // 105).
        meter_log("ZZY phase %d, %10.3f, %10.6f, %10.3f, %10.3f, %10.3f, %10.6f, %10.3f, %10.3f\n",
                  data[0] - 104, voltage, current, active, reactive,
                  shared_load(&ref->voltage), shared_load(&ref->current),
                  shared_load(&ref->active_power),
                  shared_load(&ref->reactive_power));
    }
    return 1;
}

int meter_decode_consumption(int slot, int phase, const uint8_t *data, int len)
{
    if (phase < PHASE_RED || phase > FAKE_PHASE_NEUTRAL)
        return 0;
    if (len < METER_CONSUMPTION_REPLY_LEN || refused_reply(data, len))
        return 0;
    /* Channel 3 asks for the aggregate; the neutral has no counters. */
    consumption_levels_t *c =
        &emeter[slot].consumption[phase == FAKE_PHASE_NEUTRAL ? FAKE_PHASE_AGGREGATE : phase];
    // Eight 64-bit counters at 8-byte steps from offset 2 end at 66, which is
    // METER_CONSUMPTION_REPLY_LEN.
    c->imported_active_energy = (int64_t) extract_64(data + 2);
    c->exported_active_energy = (int64_t) extract_64(data + 10);
    c->quad_1_reactive_energy = (int64_t) extract_64(data + 18);
    c->quad_2_reactive_energy = (int64_t) extract_64(data + 26);
    c->quad_3_reactive_energy = (int64_t) extract_64(data + 34);
    c->quad_4_reactive_energy = (int64_t) extract_64(data + 42);
    c->imported_va_energy = (int64_t) extract_64(data + 50);
    c->exported_va_energy = (int64_t) extract_64(data + 58);
    // Subtracting 100 from the echoed command gives 1 for phase 1 (code 101).
    meter_log("WWW phase %d, %10" PRId64 ", %10" PRId64 ", %10" PRId64 ", %10" PRId64 ", %10" PRId64
              ", %10" PRId64 ", %10" PRId64 ", %10" PRId64 "\n",
              data[0] - 100, c->imported_active_energy, c->exported_active_energy,
              c->quad_1_reactive_energy, c->quad_2_reactive_energy, c->quad_3_reactive_energy,
              c->quad_4_reactive_energy, c->imported_va_energy, c->exported_va_energy);
    return 1;
}

int meter_decode_rtc_error(int slot, const uint8_t *data, int len)
{
    emeter_t *m = &emeter[slot];
    if (len < METER_RTC_ERROR_REPLY_LEN || refused_reply(data, len))
        return 0;
    int32_t count = (int32_t) extract_32(data + 2);
    // Only a positive count enters the RTC average, whose band allows 20 between samples.
    if (count > 0)
    {
        new_rtc_sample(slot, &m->rtc_error, (double) count);
        meter_log("RTC test count = %d [%d]\n", (int) count, m->rtc_error.invalid);
    }
    else
    {
        /* Zero or below is the meter's failure code. */
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), "RTC speed assessment failed - code %d", (int) count);
        post_status_line(text);
    }
    // A failure code is still an answer from the meter, so it returns 1.
    return 1;
}

/* --- Operations --------------------------------------------------------- */

int meter_request_reading(int slot, const uint8_t *req, int req_len, uint8_t *reply,
                          int *reply_len, int max_tries)
{
    emeter_t *m = &emeter[slot];
    meter_msg_t *link = &m->meter_msg;
    // The retry setting is changed only for a non-default count and restored to 1 afterwards.
    if (max_tries != 1)
        meter_set_max_tries(link, max_tries);
    *reply_len = 0;
    int ok = meter_exchange_retrying_refusals(link, req, req_len, reply, reply_len);
    if (max_tries != 1)
        meter_set_max_tries(link, 1);
    // Records the command only when the exchange failed and the link marked the reply as refused.
    m->refused_command = (!ok && link->refused) ? req[0] : 0;
    return ok;
}

int meter_request_write(int slot, const uint8_t *req, int req_len, int max_tries)
{
    emeter_t *m = &emeter[slot];
    meter_msg_t *link = &m->meter_msg;
    uint8_t reply[METER_REPLY_BUF];
    int reply_len = 0;
    if (max_tries != 1)
        meter_set_max_tries(link, max_tries);
    // A plain exchange, so a refusal comes back as a reply rather than being retried.
    int ok = meter_exchange(link, req, req_len, reply, &reply_len);
    if (max_tries != 1)
        meter_set_max_tries(link, 1);
    /* A refusal is an answer: sending the same write again would only be
       refused again. */
    int refused = ok && refused_reply(reply, reply_len);
    m->refused_command = refused ? req[0] : 0;
    return ok && !refused;
}

/* The slot's no_response after an operation: the meter answered unless the
   exchange failed; a refused reading counts as no answer. */
static void answered(int slot, int yes)
{
    shared_store(&emeter[slot].meter_msg.no_response, yes ? 0 : 1);
}

/* A request without parameters whose reply the decoder stores: 1 when both
   went through. A reply the decoder cannot take counts as no answer. */
static int information_request(int slot, int command, int (*decode)(int slot, const uint8_t *data, int len))
{
    // A command byte and the zero byte with no parameters.
    uint8_t req[2] = {(uint8_t) command, 0};
    uint8_t reply[METER_REPLY_BUF];
    int len;
    int ok = meter_request_reading(slot, req, 2, reply, &len, 1);
    if (ok)
    {
        // The decoder runs under the slot's record lock, so the fields it stores change together
        // for readers taking the same lock.
        meter_record_lock(slot);
        ok = decode(slot, reply, len);
        meter_record_unlock(slot);
    }
    // A reply the decoder rejected sets no_response just as a failed exchange does.
    answered(slot, ok);
    return ok;
}

/* A write: 1 when the meter took it. A meter that refuses it has answered. */
static int write_request(int slot, const uint8_t *req, int req_len)
{
    int ok = meter_request_write(slot, req, req_len, 1);
    // A refused write counts as an answer, since refused_command is nonzero then.
    answered(slot, ok || emeter[slot].refused_command != 0);
    return ok;
}

int meter_get_product_info(int slot)
{
    return information_request(slot, HOST_CMD_GET_METER_CONFIGURATION, meter_decode_product_info);
}

int meter_get_datetime(int slot)
{
    return information_request(slot, HOST_CMD_GET_RTC, meter_decode_datetime);
}

int meter_set_datetime(int slot)
{
    uint8_t req[16];
    struct tm local;
    time_t now = time(nullptr);
    // The meter is set to the host's local time.
    localtime_r(&now, &local);
    return write_request(slot, req, meter_datetime_request(req, &local));
}

int meter_set_consumption(int slot, uint64_t level)
{
    uint8_t req[16];
    meter_log("%2d: Setting consumption to %" PRIu64 "\n", slot, level);
    return write_request(slot, req, meter_consumption_request(req, level));
}

int meter_set_password(int slot, uint64_t password)
{
    uint8_t req[16];
    int ok = write_request(slot, req, meter_password_request(req, password));
    // A failure without a refusal of this command, such as no answer, leaves password_refused as
    // it was.
    if (ok)
        emeter[slot].password_refused = 0;
    else if (emeter[slot].refused_command == HOST_CMD_SET_PASSWORD)
        emeter[slot].password_refused = 1;
    return ok;
}

/* Readings, extra readings and consumption: an answer that refuses the
   command is asked again like a dropped one; one too short for its fields
   counts as no answer. */
typedef int (*decoder_t)(int slot, int phase, const uint8_t *data, int len);

static int channel_request(int slot, int phase, int max_tries, int first_code, decoder_t decode)
{
    uint8_t reply[METER_REPLY_BUF];
    int len;
    if (phase < PHASE_RED || phase > FAKE_PHASE_NEUTRAL)
        return 0;
    // The command code is the channel's offset from the phase-1 code, so the channel indices must
    // follow the order of the command codes.
    uint8_t req[2] = {(uint8_t) (first_code + phase), 0};
    int ok = meter_request_reading(slot, req, 2, reply, &len, max_tries);
    if (ok)
    {
        meter_record_lock(slot);
        ok = decode(slot, phase, reply, len);
        meter_record_unlock(slot);
    }
    answered(slot, ok);
    return ok;
}

int meter_get_readings(int slot, int phase, int max_tries)
{
    return channel_request(slot, phase, max_tries, HOST_CMD_GET_READINGS_PHASE_1,
                           meter_decode_readings);
}

int meter_get_extra_readings(int slot, int phase, int max_tries)
{
    return channel_request(slot, phase, max_tries, HOST_CMD_GET_EXTRA_READINGS_PHASE_1,
                           meter_decode_extra_readings);
}

int meter_get_consumption(int slot, int phase, int max_tries)
{
    return channel_request(slot, phase, max_tries, HOST_CMD_GET_CONSUMPTION_PHASE_1,
                           meter_decode_consumption);
}

int meter_assess_rtc_error(int slot)
{
    return information_request(slot, HOST_CMD_CHECK_RTC_ERROR, meter_decode_rtc_error);
}
