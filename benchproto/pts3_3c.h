/*
 * PTS3.3C test system: the variant of the PTS3.3 (source, reference meter and
 * error unit in one) with a short-mnemonic command language. Value replies
 * begin with a fixed prefix; a value the bench cannot give is sent as eight
 * minus signs. Same records, operations and host functions as the PTS3.3
 * library, with the pts3_3c_ prefix.
 */
#ifndef CALBENCH_PTS3_3C_H
#define CALBENCH_PTS3_3C_H

#include "benchproto/pts3_3.h"

enum
{
    PTS3_3C_GENERATOR_MODE_3P_3W_WATT = 0,
    PTS3_3C_GENERATOR_MODE_3P_3W_STRIDE_90_VAR = 1,
    PTS3_3C_GENERATOR_MODE_3P_3W_SIN_90_VAR = 2,
    PTS3_3C_GENERATOR_MODE_3P_3W_VAR = 3,
    PTS3_3C_GENERATOR_MODE_3P_4W_WATT = 4,
    PTS3_3C_GENERATOR_MODE_3P_4W_STRIDE_90_VAR = 5,
    PTS3_3C_GENERATOR_MODE_3P_4W_SIN_90_VAR = 6,
    PTS3_3C_GENERATOR_MODE_3P_4W_VAR = 7,
    PTS3_3C_GENERATOR_MODE_1P_2W_WATT = 8,
    PTS3_3C_GENERATOR_MODE_1P_2W_VAR = 9
};

enum
{
    PTS3_3C_GENERATOR_ACTIVE_PHASES_NONE = 48,
    PTS3_3C_GENERATOR_ACTIVE_PHASES_A_ONLY = 49,
    PTS3_3C_GENERATOR_ACTIVE_PHASES_B_ONLY = 50,
    PTS3_3C_GENERATOR_ACTIVE_PHASES_AB_ONLY = 51,
    PTS3_3C_GENERATOR_ACTIVE_PHASES_C_ONLY = 52,
    PTS3_3C_GENERATOR_ACTIVE_PHASES_AC_ONLY = 53,
    PTS3_3C_GENERATOR_ACTIVE_PHASES_BC_ONLY = 54,
    PTS3_3C_GENERATOR_ACTIVE_PHASES_ALL = 63
};

enum
{
    PTS3_3C_GENERATOR_WAVEFORM_SINE = 0
};

enum
{
    PTS3_3C_GENERATOR_PHASE_ORDER_ABC = 0,
    PTS3_3C_GENERATOR_PHASE_ORDER_CBA = 1
};

enum
{
    PTS3_3C_GENERATOR_CURRENT_FORWARDS = 0,
    PTS3_3C_GENERATOR_CURRENT_BACKWARDS = 1
};

/* The records are those of the PTS3.3: same fields, order and units. */
typedef pts3_3_parameter_set_t pts3_3c_parameter_set_t;
typedef pts3_3_reference_meter_report_t pts3_3c_reference_meter_report_t;
typedef pts3_3_error_monitor_report_t pts3_3c_error_monitor_report_t;

int pts3_3c_get_response(void);
int pts3_3c_configure_generator(pts3_3c_parameter_set_t *parms);
int pts3_3c_start_generator(void);
int pts3_3c_stop_generator(void);
int pts3_3c_stop_generator_current(void);
int pts3_3c_get_reference_meter_readings(pts3_3c_reference_meter_report_t *report);
int pts3_3c_decode_reference_readings_message(pts3_3c_reference_meter_report_t *report);
int pts3_3c_decode_error_monitor_message(pts3_3c_error_monitor_report_t *report,
                                         const char *message);
void pts3_3c_log_configuration(const pts3_3c_parameter_set_t *parms);
void pts3_3c_log_reference_readings(const pts3_3c_reference_meter_report_t *report);
const char *pts3_3c_meter_type_to_str(int code);
const char *pts3_3c_phase_order_to_str(int code);
const char *pts3_3c_current_direction_to_str(int code);
const char *pts3_3c_waveform_type_to_str(int code);
const char *pts3_3c_active_phases_to_str(int code);

/* Host functions, provided by the PTS3.3C source driver. */
int pts3_3c_send_message(const char *text);
int pts3_3c_get_response_bytes(char *buf, int max);
void pts3_3c_reference_readings_callback(pts3_3c_reference_meter_report_t *report);
void pts3_3c_received_message_callback(const char *text, int len);
/* Non-zero when the host has a new setting waiting to be sent: a reading of
   the reference values stops between two queries to let it go out. */
int pts3_3c_update_waiting(void);

#endif
