/*
 * The meter's information-memory image (calibration status, per-channel DC
 * estimates, AC offsets, static phase correction and scaling factors) and its
 * phase-correction tables, as held by the system for each slot.
 */
#ifndef CALBENCH_METER_INFO_H
#define CALBENCH_METER_INFO_H

#include <cstdint>

typedef struct
{
    int16_t calibration_status; /* 0xFFFF not finally calibrated, 0 final */
} info_header_t;

typedef struct
{
    int16_t V_DC_estimate;
    int16_t V_DC_limp_estimate;
    int32_t V_AC_offset;
    int16_t I_DC_estimate;
    int16_t I_DC_limp_estimate;
    int32_t I_AC_offset;
    int16_t phase_correction; /* steps of 1 / phase_correction_steps_per_second s */
    uint16_t V_rms_scale_factor;
    uint16_t V_rms_limp_scale_factor;
    uint16_t I_rms_scale_factor;
    uint16_t I_rms_limp_scale_factor;
    uint16_t P_scale_factor;
} info_phase_t;

typedef struct
{
    info_header_t header;
    info_phase_t phase[4];
    int16_t average_VeREF_range;
    int16_t temperature_at_calibration; /* tenths of a degree */
    uint16_t temperature_offset;
    uint16_t temperature_scaling;
    int32_t crystal_base_correction;
    int8_t cal_year; /* years since 2000 */
    int8_t cal_month;
    int8_t cal_day;
    int8_t cal_hour;
    int8_t cal_minute;
    int8_t cal_second;
} info_data_t;

#define PHASE_CORR_TABLE_ENTRIES 1024
#define PHASE_CORR_USED_ENTRIES 77

typedef struct
{
    int16_t frequency_phase_factor;
    int16_t frequency_gain_factor;
    int8_t step[PHASE_CORR_TABLE_ENTRIES][2]; /* [entry][0 phase byte, 1 gain byte] */
} phase_corr_t;

#endif
