/*
 * The command set spoken to a meter under test over its link: command codes,
 * little-endian field helpers, the request builders and reply decoders (pure,
 * over a data buffer and its length) and the operations that do one exchange
 * each and store what the meter reports in its slot.
 *
 * Request data: [command, 0x00, parameters...]. Reply data: [command echoed,
 * status (bit 7 set; 0xFF refused), fields...].
 */
#ifndef CALBENCH_METER_ACCESS_DLT645_H
#define CALBENCH_METER_ACCESS_DLT645_H

#include <cstdint>
#include <ctime>

#include "meter/meter-link.h" /* METER_STATUS_REFUSED */

typedef enum
{
    HOST_CMD_GET_METER_CONFIGURATION = 86,
    HOST_CMD_SET_METER_CONSUMPTION = 87,
    HOST_CMD_SET_RTC = 88,
    HOST_CMD_GET_RTC = 89,
    HOST_CMD_ALIGN_WITH_CALIBRATION_FACTORS = 90,
    HOST_CMD_SET_PASSWORD = 96,
    HOST_CMD_GET_READINGS_PHASE_1 = 97,
    HOST_CMD_GET_READINGS_PHASE_2 = 98,
    HOST_CMD_GET_READINGS_PHASE_3 = 99,
    HOST_CMD_GET_READINGS_NEUTRAL = 100,
    HOST_CMD_GET_CONSUMPTION_PHASE_1 = 101,
    HOST_CMD_GET_CONSUMPTION_PHASE_2 = 102,
    HOST_CMD_GET_CONSUMPTION_PHASE_3 = 103,
    HOST_CMD_GET_CONSUMPTION_AGGREGATE = 104,
    HOST_CMD_GET_EXTRA_READINGS_PHASE_1 = 105,
    HOST_CMD_GET_EXTRA_READINGS_PHASE_2 = 106,
    HOST_CMD_GET_EXTRA_READINGS_PHASE_3 = 107,
    HOST_CMD_GET_EXTRA_READINGS_NEUTRAL = 108,
    HOST_CMD_GET_READINGS_AGGREGATE = 109,
    HOST_CMD_GET_EXTRA_READINGS_AGGREGATE = 110,
    HOST_CMD_SUMCHECK_MEMORY = 117,
    HOST_CMD_GET_RAW_ACTIVE_POWER_PHASE_1 = 145,
    HOST_CMD_GET_RAW_ACTIVE_POWER_PHASE_2 = 146,
    HOST_CMD_GET_RAW_ACTIVE_POWER_PHASE_3 = 147,
    HOST_CMD_GET_RAW_REACTIVE_POWER_PHASE_1 = 149,
    HOST_CMD_GET_RAW_REACTIVE_POWER_PHASE_2 = 150,
    HOST_CMD_GET_RAW_REACTIVE_POWER_PHASE_3 = 151,
    HOST_CMD_GET_RAW_ACTIVE_POWER_NEUTRAL = 153,
    HOST_CMD_GET_RAW_REACTIVE_POWER_NEUTRAL = 157,
    HOST_CMD_CHECK_RTC_ERROR = 160,
    HOST_CMD_RTC_CORRECTION = 161,
    HOST_CMD_MULTIRATE_SET_PARAMETERS = 192,
    HOST_CMD_MULTIRATE_GET_PARAMETERS = 193,
    HOST_CMD_MULTIRATE_CLEAR_USAGE = 194,
    HOST_CMD_MULTIRATE_GET_USAGE = 195,
    HOST_CMD_CLEAR_CALIBRATION_DATA = 208,
    HOST_CMD_SET_CALIBRATION_PHASE_1 = 209,
    HOST_CMD_SET_CALIBRATION_PHASE_2 = 210,
    HOST_CMD_SET_CALIBRATION_PHASE_3 = 211,
    HOST_CMD_SET_CALIBRATION_NEUTRAL = 212,
    HOST_CMD_SET_CALIBRATION_EXTRAS = 213,
    HOST_CMD_GET_CALIBRATION_PHASE_1 = 214,
    HOST_CMD_GET_CALIBRATION_PHASE_2 = 215,
    HOST_CMD_GET_CALIBRATION_PHASE_3 = 216,
    HOST_CMD_GET_CALIBRATION_NEUTRAL = 217,
    HOST_CMD_GET_CALIBRATION_EXTRAS = 218
} host_commands_e;

/* Reply data lengths the decoders need (command, status and fields). */
#define METER_READINGS_REPLY_LEN 34
#define METER_EXTRA_READINGS_REPLY_LEN 36
#define METER_CONSUMPTION_REPLY_LEN 66
#define METER_DATETIME_REPLY_LEN 10
#define METER_RTC_ERROR_REPLY_LEN 6

/* Size of a reply buffer: every reply the link accepts fits. */
#define METER_REPLY_BUF 256

uint16_t extract_16(const uint8_t *p);
uint32_t extract_32(const uint8_t *p);
uint64_t extract_64(const uint8_t *p);
int insert_16(uint8_t *p, uint16_t v);
int insert_32(uint8_t *p, uint32_t v);
int insert_64(uint8_t *p, uint64_t v);

/* Request builders: fill out (at least 16 bytes), return the data length. */
int meter_password_request(uint8_t *out, uint64_t password);
int meter_datetime_request(uint8_t *out, const struct tm *local);
int meter_consumption_request(uint8_t *out, uint64_t level);

/* Reply decoders: store what a reply of len data bytes carries into the
   slot. They give 0 for a reply in which the meter refuses the request
   (and the readings decoders also for one too short for their fields),
   which then leaves the slot untouched. */
int meter_decode_product_info(int slot, const uint8_t *data, int len);
int meter_decode_datetime(int slot, const uint8_t *data, int len);
int meter_decode_readings(int slot, int phase, const uint8_t *data, int len);
int meter_decode_extra_readings(int slot, int phase, const uint8_t *data, int len);
int meter_decode_consumption(int slot, int phase, const uint8_t *data, int len);
int meter_decode_rtc_error(int slot, const uint8_t *data, int len);

/* One request on the slot's link with max_tries as its retry setting (set
   back to 1 afterwards); neither touches no_response. Both leave in the
   slot's refused_command the command when the meter refused it, else 0.
   A reading: a refusal is asked again like a dropped reply; 1 with an
   answer the meter did not refuse in reply. A write: sent once more only
   when no reply came; 1 when the meter took it. */
int meter_request_reading(int slot, const uint8_t *req, int req_len, uint8_t *reply,
                          int *reply_len, int max_tries);
int meter_request_write(int slot, const uint8_t *req, int req_len, int max_tries);

/* Operations: one exchange each on the slot's link; 1 success, 0 failure.
   Each sets the link's no_response to 1 when the meter did not answer and
   to 0 when it did; a refused reading counts as no answer, a refused write
   as an answer. A write succeeds only when the meter took it (status not
   0xFF); meter_set_password also records in password_refused whether the
   meter took the password. */
int meter_get_product_info(int slot);
int meter_get_datetime(int slot);
int meter_set_datetime(int slot);
int meter_set_consumption(int slot, uint64_t level);
int meter_set_password(int slot, uint64_t password);
int meter_get_readings(int slot, int phase, int max_tries);
int meter_get_extra_readings(int slot, int phase, int max_tries);
int meter_get_consumption(int slot, int phase, int max_tries);
int meter_assess_rtc_error(int slot);

#endif
