/*
 * The meter slots: everything known about one meter under test, its reading
 * averages and snapshots, and the lock its thread and the operator interface
 * share.
 */
#ifndef CALBENCH_METER_RECORD_H
#define CALBENCH_METER_RECORD_H

#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "control/cal-control.h"
#include "meter/acceptance.h"
#include "meter/accuracy-class.h"
#include "meter/meter-info.h"
#include "meter/meter-link.h"

#define NUM_METER_SLOTS 32
/* Slots 0 to 30 take tasks; the last carries bench-wide values only. */
#define TASK_SLOTS (NUM_METER_SLOTS - 1)
#define AVERAGE_RING 10
#define MAX_TEST_CURRENTS 20

/* One averaged quantity tested with a relative band. */
typedef struct
{
    double reading;
    int max;
    int min;
    int spread;
    int invalid; /* 1 unsettled, -1 settling, 0 settled */
    int ptr;
    float tolerance;
    double samples[AVERAGE_RING];
    int last_ptr;
} averagable_reading_t;

/* One averaged quantity tested with an absolute band. */
typedef struct
{
    double reading;
    int invalid;
    int ptr;
    double tolerance;
    double samples[AVERAGE_RING];
} averagable_floating_reading_t;

/* The averages of one channel. */
typedef struct
{
    averagable_reading_t voltage;
    averagable_reading_t fundamental_voltage;
    averagable_reading_t voltage_thd;
    averagable_reading_t current;
    averagable_reading_t fundamental_current;
    averagable_reading_t current_thd;
    averagable_reading_t active_power;
    averagable_reading_t fundamental_active_power;
    averagable_reading_t reactive_power;
    averagable_reading_t fundamental_reactive_power;
    averagable_reading_t apparent_power;
    averagable_reading_t power_factor;
    averagable_floating_reading_t phase_shift;
    averagable_reading_t phase_to_phase_angle;
    averagable_reading_t frequency;
    averagable_reading_t voltage_channel_dc_estimate;
    averagable_reading_t current_channel_dc_estimate;
    int phase_reference_valid;
    int reference_valid;
} averaged_readings_t;

/* One snapshot of a meter's or the reference meter's readings. */
typedef struct
{
    double voltage;
    double fundamental_voltage;
    double current;
    double fundamental_current;
    double active_power;
    double fundamental_active_power;
    double reactive_power;
    double fundamental_reactive_power;
    double power_factor;
    double live_phase_shift;
    double frequency;
    double voltage_channel_dc_estimate;
    double current_channel_dc_estimate;
} readings_t;

typedef struct
{
    int64_t imported_active_energy;
    int64_t exported_active_energy;
    int64_t quad_1_reactive_energy;
    int64_t quad_2_reactive_energy;
    int64_t quad_3_reactive_energy;
    int64_t quad_4_reactive_energy;
    int64_t imported_va_energy;
    int64_t exported_va_energy;
} consumption_levels_t;

typedef struct
{
    int32_t sag_events;
    int32_t sag_duration;
    int32_t swell_events;
    int32_t swell_duration;
} events_t;

typedef struct
{
    int year; /* years since 2000 */
    int month;
    int day;
    int hour;
    int minute;
    int second;
} rtc_t;

/* Snapshot kinds of the readings arrays. */
enum
{
    SNAPSHOT_UNITY = 0,
    SNAPSHOT_60DEG = 1,
    SNAPSHOT_LIMP = 2
};

/* One meter slot. */
typedef struct
{
    pthread_t thread;
    FILE *log_file;
    char *device_name; /* null: the slot holds no meter */
    int baud_rate;
    int prev_no_response;
    int response_failures;
    int log_requests;
    int log_responses;
    int task;
    int task_completion; /* 0 pending, 1 done, 2 failed */
    int calibrate_rtc;
    int calibrate_thermometer;
    int calibrate_phase_shift;
    int calibrate_scalings;
    char serial_number[18];
    char factory_number[12];
    uint16_t distributor_password[4];
    char property_number[18];
    int inlen;
    int outlen;
    uint8_t inbuf[32768];
    uint8_t outbuf[32768];
    meter_msg_t meter_msg;
    int calibration_in_progress;
    int num_phases;
    int neutral_monitored;
    int limp_mode_supported;
    int phase_correction_supported;
    int dynamic_phase_correction_supported;
    int rtc_supported;
    int corrected_rtc_supported;
    int temperature_supported;
    int self_test_supported;
    int multirate_supported;
    int two_current_ranges_supported;
    int measured_parameters;
    int valid_phases;
    int nominal_frequency;
    int nominal_voltage;
    int basis_current;
    int maximum_current;
    int sampling_rate;
    int process_data[5];
    averaged_readings_t av_readings[5];
    consumption_levels_t consumption[5];
    events_t events[5];
    averagable_floating_reading_t rtc_error;
    averagable_floating_reading_t temperature_reading;
    readings_t readings[4][4][MAX_TEST_CURRENTS];
    readings_t ref_readings[4][4][MAX_TEST_CURRENTS];
    int num_unity_test_currents;
    int num_60deg_test_currents;
    int room_temperature; /* tenths of a degree Celsius */
    double signal_generator_error_angle;
    double accumulated_live_power;
    double accumulated_neutral_power;
    rtc_t rtc;
    info_data_t info_data;
    float live_power_error[MAX_TEST_CURRENTS];
    float neutral_power_error[MAX_TEST_CURRENTS];
    int use_power_errors;
    int calibration_data_not_ok[4];
    phase_corr_t phase_corr[4];
    int get_calibration_data_requested;
    int set_calibration_data_requested;
    int transfer_loc;
    int transfer_limit;
    int transfer_ptr;
    int transfer_type;
    int upload;
    uint16_t upload_table[1024];
    int steps;
    int source;
    int cal_status[4];
    int prev_cal_status[4];
    int current_phase_test_step;
    int current_phase_test_angle;
    default_scaling_t default_scaling[4];
    /* Set by the meter thread, before it ends, when its serial line could not
       be opened: the slot then counts as failed and requests to it return. */
    int gone;
    /* The meter's class-test verdict in this run (meter_verdict_e), -1
       until the class test has decided it; the control thread reads it. */
    int class_verdict;
    /* What the meter's acceptance steps made in this run, under the
       record lock. */
    acceptance_tally_t acceptance;
    /* Set once the calibration image has been read from the meter: an image
       that never was (all zeros) is never written into it. */
    int info_data_read;
    /* The command of the last request the meter answered with a refusal
       (status 0xFF); 0 when its last request was taken or not answered. */
    int refused_command;
    /* 1 when the meter refused the last password sent to it, 0 when it took
       it, -1 before it has answered one. */
    int password_refused;
    /* The meter's configuration reply carried no ratings, and the log has
       said so (once, until it carries them again). */
    int ratings_unread_logged;
} emeter_t;

extern emeter_t emeter[NUM_METER_SLOTS];


void meter_initialise_working_data(int slot);
void initialise_averagable(int slot, averagable_reading_t *r, double initial, double tolerance);
void initialise_floating_averagable(int slot, averagable_floating_reading_t *r, double initial,
                                    double tolerance);

/* Tells the operator interface that the displayed meter's values changed
   (only when slot is the displayed one). */
void meter_notify(int slot);

/* The meter's readings, product information, clock and consumption are
   written by its thread and shown by the GUI thread: each side holds the
   slot's record lock while it writes or reads them. */
void meter_record_lock(int slot);
void meter_record_unlock(int slot);

/* Sets the calibration status of the channels in mask (bit c: channel c).
   Each is written whole: the control thread and the GUI read them. */
void update_cal_status(int slot, int mask, int status);

#endif
