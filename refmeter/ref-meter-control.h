/*
 * The reference-meter record: the latest readings of the bench's reference
 * instrument with a changing flag per value, the summary steadiness and link
 * state, and the thread entry that runs the configured model's driver.
 */
#ifndef CALBENCH_REF_METER_CONTROL_H
#define CALBENCH_REF_METER_CONTROL_H

#include <pthread.h>

enum
{
    REF_METER_TYPE_MANUAL = 0,
    REF_METER_TYPE_STAR_6502 = 1,
    REF_METER_TYPE_BY2463M = 2,
    REF_METER_TYPE_BY2463M_X = 3,
    REF_METER_TYPE_HSIANG_CHENG_HC3100 = 4,
    REF_METER_TYPE_KAIPU_P3001C = 5,
    REF_METER_TYPE_PTS3_3 = 6,
    REF_METER_TYPE_PTS3_3C = 7,
    REF_METER_TYPE_TF9100 = 8,
    REF_METER_TYPE_MIXED = 9
};

/* Steadiness codes of readings_steady (2 is never produced). */
enum
{
    REF_READINGS_NONE = 0,
    REF_READINGS_CHANGING = 1,
    REF_READINGS_STEADY = 3,
    REF_READINGS_NO_RESPONSE = 4
};

typedef struct
{
    double voltage;
    int voltage_changing;
    double fundamental_voltage;
    int fundamental_voltage_changing;
    double current;
    int current_changing;
    double fundamental_current;
    int fundamental_current_changing;
    double active_power;
    int active_power_changing;
    double fundamental_active_power;
    int fundamental_active_power_changing;
    double reactive_power;
    int reactive_power_changing;
    double fundamental_reactive_power;
    int fundamental_reactive_power_changing;
    double apparent_power;
    int apparent_power_changing;
    double power_factor;
    int power_factor_changing;
    double reactive_power_factor;
    int reactive_power_factor_changing;
    double frequency;
    int frequency_changing;
    double phase_shift; /* radians, current relative to voltage */
    int phase_shift_changing;
    int readings_match_generator;
} ref_meter_phase_t;

typedef struct
{
    pthread_t thread;
    int type;
    char *device_name;
    int port;
    int baud_rate;
    char *voltage_device_name;
    int voltage_port;
    int voltage_baud_rate;
    char *current_device_name;
    int current_port;
    int current_baud_rate;
    int log_requests;
    int log_responses;
    int prev_no_response;
    int no_response;
    int response_failures;
    int prev_readings_steady;
    int readings_steady;
    ref_meter_phase_t phase[5];
    double phase_shift_va_vb; /* radians */
    int phase_shift_va_vb_changing;
    double phase_shift_va_vc; /* radians */
    int phase_shift_va_vc_changing;
    double overall_power_factor;
    int overall_power_factor_changing;
    double overall_reactive_power_factor;
    int overall_reactive_power_factor_changing;
    double ref_active_energy_error;
    int ref_active_energy_error_changing;
} ref_meter_t;

extern ref_meter_t ref_meter_readings;

void reference_emeter_initialise_working_data(void);
void set_reference_voltage(int value);
void set_reference_current(int value);
void set_reference_power(int value);
void *reference_emeter_thread(void *arg);

#endif
