/*
 * The meter's calibration image (information memory) and phase-correction
 * tables: the wire records of the calibration commands, the transfers that
 * read and write the image, resetting it to defaults, and packing the tables
 * into the upload table.
 */
#ifndef CALBENCH_METER_INFO_TABLE_H
#define CALBENCH_METER_INFO_TABLE_H

#include <cstdint>

#include "meter/meter-info.h"

/* Wire records: data lengths of the calibration requests and replies. */
#define CAL_EXTRAS_RECORD_LEN 10  /* command, 0, four 16-bit fields */
#define CAL_CHANNEL_RECORD_LEN 30 /* command, 0, 28 bytes of channel fields */

/* Builders: write command, 0 and the record into out; return the length. */
int meter_encode_cal_extras(uint8_t *out, int command, const info_data_t *d);
int meter_encode_cal_channel(uint8_t *out, int command, const info_phase_t *p, int neutral);

/* Decoders: take a record from reply data of len bytes; 0 when the reply is
   too short or refuses the request, and then nothing is stored. */
int meter_decode_cal_extras(info_data_t *d, const uint8_t *data, int len);
int meter_decode_cal_channel(info_phase_t *p, const uint8_t *data, int len);

int meter_upload_calibration_data(int slot);
int meter_download_calibration_data(int slot);
int meter_align_with_calibration_data(int slot);
/* Reads the meter's image again and compares it, record by record as they
   travel, with the slot's image: 1 when the meter holds what was written;
   0 when it could not be read or differs (logged). The slot's image is
   left as it is. */
int meter_verify_calibration_data(int slot);
int meter_sumcheck_block(int slot, int start, int end);

int set_calibration_data(int slot, int mode);
int get_calibration_data(int slot);
void clear_in_memory_info_table(int slot, int mask);

int set_phase_correction_table(int slot);
int get_phase_correction_table(int slot);
void clear_in_memory_phase_correction_table(int slot, int mask);
int check_phase_correction_settings(int slot, int mask);

#endif
