/*
 * Calibration plan and control records: the test pattern, the control record
 * through which the operator's buttons reach the control thread, the meter
 * task and calibration status codes, the phase indices and the program-wide
 * settings and display buffers shared by every thread.
 */
#ifndef CALBENCH_CAL_CONTROL_H
#define CALBENCH_CAL_CONTROL_H

#include <cstdint>
#include <cstdio>
#include <pthread.h>

/* Step types of the test pattern. */
enum
{
    TEST_TYPE_NULL = 0,
    TEST_TYPE_IDLE = 1,
    TEST_TYPE_SET_RTC = 2,
    TEST_TYPE_CALIBRATE_RTC = 3,
    TEST_TYPE_SANITY = 4,
    TEST_TYPE_CHECK_ACTIVE_LEADS = 5,
    TEST_TYPE_QUICK = 6,
    TEST_TYPE_LIMP = 7,
    TEST_TYPE_CURRENT_STEP = 8,
    TEST_TYPE_UPDATE_SCALINGS = 9,
    TEST_TYPE_UPDATE_PHASE_CORRECTION = 10,
    TEST_TYPE_VERIFY = 11,
    TEST_TYPE_CLASS_TEST = 12,
    TEST_TYPE_REGISTER = 13,
    TEST_TYPE_STARTING = 14,
    TEST_TYPE_NO_LOAD = 15
};

/* Meter task codes handed to the meter threads by the control thread. */
enum
{
    CAL_STEP_IDLE = 0,
    CAL_STEP_PREPARE_CAL_PARAMETERS = 1,
    CAL_STEP_CHECK_ACTIVE_LEADS = 2,
    CAL_STEP_PREPARE_PHASE_CORRECTION_TABLE = 3,
    CAL_STEP_UPDATE_CAL_PARAMETERS = 4,
    CAL_STEP_UPDATE_PHASE_CORRECTION = 5,
    CAL_STEP_UPDATE_ROUGH_CAL_PARAMETERS = 6,
    CAL_STEP_UPDATE_ROUGH_PHASE_CORRECTION = 7,
    CAL_STEP_UPDATE_METER_INFO = 8,
    CAL_STEP_TEST_AT_UNITY = 100,
    CAL_STEP_TEST_AT_60DEG = 200,
    CAL_STEP_TEST_LIMP_MODE = 300,
    CAL_STEP_SET_RTC = 400,
    CAL_STEP_CHECK_OK = 401,
    CAL_STEP_MANUAL_UPDATE = 402,
    CAL_STEP_VERIFY = 500,
    CAL_STEP_CLASS_POINT = 600,
    CAL_STEP_REGISTER = 601,
    CAL_STEP_STARTING = 602,
    CAL_STEP_NO_LOAD = 603
};

/* Per-channel calibration status, shown as coloured indicators. */
enum
{
    CAL_STATUS_INACTIVE = 0,
    CAL_STATUS_STEP_IN_PROGRESS = 1,
    CAL_STATUS_STEP_COMPLETE = 2,
    CAL_STATUS_COMPLETE = 3,
    CAL_STATUS_FAILED = 4
};

/* Channel indices of every per-channel array. */
enum
{
    PHASE_RED = 0,
    PHASE_YELLOW = 1,
    PHASE_BLUE = 2,
    FAKE_PHASE_NEUTRAL = 3,
    FAKE_PHASE_AGGREGATE = 4
};

/* One step of the test pattern. */
typedef struct
{
    int type;
    double voltage;   /* V RMS on every phase */
    double current;   /* A RMS on every phase */
    double phase;     /* degrees, current against voltage */
    double frequency; /* Hz */
    int duration;     /* seconds, idle steps only */
    double limit;     /* permitted error in percent, verification steps only */
} test_step_t;

/* The permitted error of a verification step that names none, percent. */
#define VERIFY_DEFAULT_LIMIT 0.2

#define MAX_TEST_STEPS 20

/* Default scaling values of one channel. */
typedef struct
{
    int16_t I_RMS;
    int16_t I_RMS_limp;
    int32_t I_DC_estimate;
    int16_t active_power;
    int16_t V_RMS;
    int16_t V_RMS_limp;
    int32_t V_DC_estimate;
} default_scaling_t;

typedef struct
{
    int phase_active;   /* non-zero when the phase's current is to be on */
    double voltage;     /* V RMS */
    double current;     /* A RMS */
    double phase_shift; /* degrees, current to voltage */
} generator_phase_settings_t;

typedef struct
{
    int number;
    double percentage_in_voltage;
    double percentage_in_current;
    double phase_shift;
} generator_harmonic_t;

typedef struct
{
    double pulses_per_kwh;
    int pulses_per_report;
} generator_error_monitor_t;

/* One complete set of source settings. */
typedef struct
{
    generator_phase_settings_t phase[3];
    double frequency;
    double phase_shift_va_vb; /* degrees */
    double phase_shift_va_vc; /* degrees */
    int meter_type;
    int phase_order;
    int current_direction;
    int waveform_type;
    generator_harmonic_t harmonic[3];
    generator_error_monitor_t error_monitor;
    int voltage_range;
    double voltage_scaling;
    int current_range;
    double current_scaling;
} generator_settings_t;

#define NUM_PHASE_CORRECTION_POINTS 77

typedef struct
{
    double current;
    double phase;
    double gain;
} phase_correction_point_t;

/* The control record: operator requests, run state and configured defaults. */
typedef struct
{
    int update_meter_info;
    int begin_calibration;
    int stop_calibration;
    int start_generator;
    int stop_generator;
    int generator_running;
    int calibration_in_progress;
    int meter_info_update_in_progress;
    /* Set when the reference meter has failed the step: by the control
       thread when it has not been steady and matching for the reference
       wait limit, by a meter whose measurement ran out of time on unusable
       reference readings. Meters still measuring give their measurements
       up without failing, the fault not being theirs, and the step ends. */
    int reference_fault;
    generator_settings_t requested_settings;
    default_scaling_t default_scaling[4];
    phase_correction_point_t phase_correction[NUM_PHASE_CORRECTION_POINTS];
} cal_control_t;

#define DISPLAY_TEXT_SIZE 133

extern cal_control_t cal_control;
/* cal_control.requested_settings, the operator's generator settings, are
   written by the GUI thread and read by the control thread: whole, under a
   lock. */
void cal_control_read_requested(generator_settings_t *out);
void cal_control_set_requested(const generator_settings_t *s);
extern test_step_t test_step[MAX_TEST_STEPS + 1];
extern int num_test_steps;
extern int current_calibration_step;
/* The point of the class test being measured, counted from 0 in the order
   the test runs them; -1 outside the class test. */
extern int current_class_point;

/* The class-test point being measured, set by the control thread before it
   hands the point out: the settings applied, the power factor of the
   point (accuracy_pf_e) and the number of points the test runs; the same
   for each current of an energy test. */
typedef struct
{
    test_step_t settings;
    int pf;
    int num_points;
} class_point_t;
extern class_point_t class_point;
extern test_step_t idle_test;

extern int test_scaling_limits;
extern double cal_high_limit;
extern double cal_low_limit;
extern float phase_correction_steps_per_second;
extern int ref_slot;
extern int use_reference_meter;
extern int log_individual_readings;
extern int last_current_range;
extern uint64_t emeter_password;
extern int uut_slot;
extern int initial_meter_consumption_level;
extern char factory_number[10 + 1];
extern char serial_number[16 + 1];
extern char property_number[16 + 1];
extern uint16_t distributor_password[4];
/* The operator's name and the ambient temperature (degrees Celsius, NAN
   when none was entered) the mass-calibration window gives the next run:
   written by the GUI thread before it asks for the run, read by the
   control thread when the run begins. */
extern char run_operator[64 + 1];
extern double run_ambient_temperature;
/* The stage text of the progress display: written by the control thread,
   shown by the GUI thread; both go through these, under one lock. */
extern char mass_calibrate_stage[DISPLAY_TEXT_SIZE];
void set_progress_stage(const char *text);
void copy_progress_stage(char *out, size_t size);
extern int mass_calibrate_progress;
extern int mass_calibrate_sub_progress;
extern char current_prompt[DISPLAY_TEXT_SIZE];
extern char current_status_prompt[DISPLAY_TEXT_SIZE];
extern char current_alert_prompt[DISPLAY_TEXT_SIZE];
extern FILE *log_file;

extern pthread_mutex_t serial_write_lock;
extern pthread_mutex_t port_lock;
extern pthread_mutex_t cal_lock;

extern pthread_t gen_thread;
extern pthread_t ref_meter_thread;
extern pthread_t cal_control_thread;

#endif
