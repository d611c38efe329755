/*
 * PTS3.3 test system: source, reference meter and error-measuring unit in
 * one, driven over one serial line with SCPI-style text commands, each one
 * line ending in a line feed; replies are text ending in one terminating
 * byte. The library owns no port: its host (the PTS3.3 source driver)
 * provides the transport and takes the readings through the functions below
 * that the library calls by name.
 */
#ifndef CALBENCH_PTS3_3_H
#define CALBENCH_PTS3_3_H

enum
{
    PTS3_3_GENERATOR_MODE_3P_3W_WATT = 0,
    PTS3_3_GENERATOR_MODE_3P_3W_STRIDE_60_VAR = 1,
    PTS3_3_GENERATOR_MODE_3P_3W_SIN_90_VAR = 2,
    PTS3_3_GENERATOR_MODE_3P_3W_VAR = 3,
    PTS3_3_GENERATOR_MODE_3P_4W_WATT = 4,
    PTS3_3_GENERATOR_MODE_3P_4W_STRIDE_90_VAR = 5,
    PTS3_3_GENERATOR_MODE_3P_4W_SIN_90_VAR = 6,
    PTS3_3_GENERATOR_MODE_3P_4W_VAR = 7,
    PTS3_3_GENERATOR_MODE_1P_2W_WATT = 8,
    PTS3_3_GENERATOR_MODE_1P_2W_VAR = 9
};

enum
{
    PTS3_3_GENERATOR_ACTIVE_PHASES_NONE = 48,
    PTS3_3_GENERATOR_ACTIVE_PHASES_A_ONLY = 49,
    PTS3_3_GENERATOR_ACTIVE_PHASES_B_ONLY = 50,
    PTS3_3_GENERATOR_ACTIVE_PHASES_AB_ONLY = 51,
    PTS3_3_GENERATOR_ACTIVE_PHASES_C_ONLY = 52,
    PTS3_3_GENERATOR_ACTIVE_PHASES_AC_ONLY = 53,
    PTS3_3_GENERATOR_ACTIVE_PHASES_BC_ONLY = 54,
    PTS3_3_GENERATOR_ACTIVE_PHASES_ALL = 63
};

enum
{
    PTS3_3_GENERATOR_WAVEFORM_SINE = 0
};

enum
{
    PTS3_3_GENERATOR_PHASE_ORDER_ABC = 0,
    PTS3_3_GENERATOR_PHASE_ORDER_CBA = 1
};

enum
{
    PTS3_3_GENERATOR_CURRENT_FORWARDS = 0,
    PTS3_3_GENERATOR_CURRENT_BACKWARDS = 1
};

/* What the host wants the source to do. */
typedef struct
{
    int meter_type;
    int phase_order;
    int current_direction;
    int pulses_per_measurement;
    int active_phases; /* bit 0 phase A, bit 1 B, bit 2 C */
    double v[3];
    double i[3];
    double freq;
    double pulses_per_kwh;
    double phase_shift_va_vb; /* degrees */
    double phase_shift_va_vc; /* degrees */
    double phase_shift[3];    /* degrees, current to voltage */
} pts3_3_parameter_set_t;

/* One set of reference readings; index 0, 1, 2 is phase A, B, C. */
typedef struct
{
    double v[3];
    double i[3];
    double phase_shift[3]; /* radians */
    double active_power[3];
    double reactive_power[3];
    double apparent_power[3];
    double phase_shift_va_vb;
    double phase_shift_va_vc;
    double total_active_power;
    double total_reactive_power;
    double total_apparent_power;
    double active_energy_error; /* percent */
} pts3_3_reference_meter_report_t;

typedef struct
{
    int sequence_no;
    double error_percentage;
} pts3_3_error_monitor_report_t;

int pts3_3_get_response(void);
int pts3_3_configure_generator(pts3_3_parameter_set_t *parms);
int pts3_3_start_generator(void);
int pts3_3_stop_generator(void);
int pts3_3_stop_generator_current(void);
int pts3_3_get_reference_meter_readings(pts3_3_reference_meter_report_t *report);
int pts3_3_decode_reference_readings_message(pts3_3_reference_meter_report_t *report);
int pts3_3_decode_error_monitor_message(pts3_3_error_monitor_report_t *report, const char *message);
void pts3_3_log_configuration(const pts3_3_parameter_set_t *parms);
void pts3_3_log_reference_readings(const pts3_3_reference_meter_report_t *report);
const char *pts3_3_meter_type_to_str(int code);
const char *pts3_3_phase_order_to_str(int code);
const char *pts3_3_current_direction_to_str(int code);
const char *pts3_3_waveform_type_to_str(int code);
const char *pts3_3_active_phases_to_str(int code);

/* Host functions, provided by the PTS3.3 source driver. */
int pts3_3_send_message(const char *text);
int pts3_3_get_response_bytes(char *buf, int max);
void pts3_3_reference_readings_callback(pts3_3_reference_meter_report_t *report);
void pts3_3_received_message_callback(const char *text, int len);
/* Non-zero when the host has a new setting waiting to be sent: a reading of
   the reference values stops between two queries to let it go out. */
int pts3_3_update_waiting(void);

#endif
