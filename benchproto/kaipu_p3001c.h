/*
 * KaiPu P3001C test system: a three-phase source, a reference meter and one
 * error-measuring unit per meter position, all on one serial line. Frames
 * are binary (0x01, address, command, fixed-width ASCII-digit body,
 * checksum, 0x17); the source answers every command with an
 * acknowledgement, which carries the reference readings when they were
 * asked for. The library owns no port: its host (the KaiPu P3001C source
 * driver) provides the transport and takes the readings through the
 * functions below that the library calls by name.
 */
#ifndef CALBENCH_KAIPU_P3001C_H
#define CALBENCH_KAIPU_P3001C_H

#include <cstdint>

#include "benchproto/bench-frame.h"
#include "control/log-files.h"

enum
{
    KAIPU_GENERATOR_MODE_3P_3W_WATT = 0,
    KAIPU_GENERATOR_MODE_3P_3W_STRIDE_60_VAR = 1,
    KAIPU_GENERATOR_MODE_3P_3W_SIN_90_VAR = 3,
    KAIPU_GENERATOR_MODE_3P_3W_VAR = 4,
    KAIPU_GENERATOR_MODE_3P_4W_WATT = 5,
    KAIPU_GENERATOR_MODE_3P_4W_STRIDE_90_VAR = 6,
    KAIPU_GENERATOR_MODE_3P_4W_SIN_90_VAR = 7,
    KAIPU_GENERATOR_MODE_3P_4W_VAR = 8,
    KAIPU_GENERATOR_MODE_1P_2W_WATT = 9
};

enum
{
    KAIPU_GENERATOR_ACTIVE_PHASES_NONE = 48,
    KAIPU_GENERATOR_ACTIVE_PHASES_A_ONLY = 49,
    KAIPU_GENERATOR_ACTIVE_PHASES_B_ONLY = 50,
    KAIPU_GENERATOR_ACTIVE_PHASES_AB_ONLY = 51,
    KAIPU_GENERATOR_ACTIVE_PHASES_C_ONLY = 52,
    KAIPU_GENERATOR_ACTIVE_PHASES_AC_ONLY = 53,
    KAIPU_GENERATOR_ACTIVE_PHASES_BC_ONLY = 54,
    KAIPU_GENERATOR_ACTIVE_PHASES_ALL = 63
};

enum
{
    KAIPU_GENERATOR_WAVEFORM_SINE = 0,
    KAIPU_GENERATOR_WAVEFORM_SUB_HARMONIC = 1,
    KAIPU_GENERATOR_WAVEFORM_HARMONICS = 2,
    KAIPU_GENERATOR_WAVEFORM_CHOPPED = 3
};

enum
{
    KAIPU_GENERATOR_PHASE_ORDER_ABC = 0,
    KAIPU_GENERATOR_PHASE_ORDER_CBA = 1
};

enum
{
    KAIPU_GENERATOR_CURRENT_FORWARDS = 0,
    KAIPU_GENERATOR_CURRENT_BACKWARDS = 1
};

/* Commands at the source's address. */
enum
{
    KAIPU_GENERATOR_CONFIGURE = 2,
    KAIPU_GENERATOR_START_GENERATING = 3,
    KAIPU_GENERATOR_STOP_GENERATING = 4,
    KAIPU_GENERATOR_GET_REFERENCE_METER_READINGS = 5,
    KAIPU_GENERATOR_ACK = 6,
    KAIPU_GENERATOR_STOP_GENERATING_CURRENT = 12,
    KAIPU_GENERATOR_0D = 13,
    KAIPU_GENERATOR_0E = 14,
    KAIPU_GENERATOR_NACK = 21
};

/* Commands at an error unit's address. */
enum
{
    KAIPU_METER_READ_ERROR = 3,
    KAIPU_METER_ACK = 6,
    KAIPU_METER_READ_ERROR2 = 11,
    KAIPU_METER_RS485 = 16,
    KAIPU_METER_NACK = 21
};

/* Addresses: the source, the error unit of meter position n (0 to 9) at
   KAIPU_ADDRESS_METER + n, and configuration messages. */
enum
{
    KAIPU_ADDRESS_GENERATOR = 0x92,
    KAIPU_ADDRESS_METER = 0x42,
    KAIPU_METER_POSITIONS = 10,
    KAIPU_ADDRESS_CONFIGURE = 0xFF
};

/* The source configuration. */
typedef struct
{
    int meter_type;             /* KAIPU_GENERATOR_MODE_* */
    int phase_order;
    int current_direction;
    int pulses_per_measurement;
    int active_phases;          /* KAIPU_GENERATOR_ACTIVE_PHASES_* */
    double vnom;                /* nominal voltage, volts */
    double ib;                  /* basic current, amperes */
    double freq;
    double pulses_per_kwh;
    double phase_shift_va_vb;   /* degrees */
    double phase_shift_va_vc;   /* degrees */
    double phase_shift[3];      /* degrees, current to voltage */
    double vnom_frac[3];        /* each phase's voltage in percent of vnom */
    double ib_frac[3];          /* each phase's current in percent of ib */
    int waveform_type;
    int harmonic_1, harmonic_2, harmonic_3;
    double harmonic_1_v_percentage, harmonic_2_v_percentage, harmonic_3_v_percentage;
    double harmonic_1_i_percentage, harmonic_2_i_percentage, harmonic_3_i_percentage;
    double harmonic_1_i_phase_shift, harmonic_2_i_phase_shift, harmonic_3_i_phase_shift; /* degrees */
} kaipu_parameter_set_t;

/* One set of reference readings; index 0, 1, 2 is phase A, B, C. */
typedef struct
{
    double v[3];
    double i[3];
    double phase_shift[3];      /* degrees */
    double active_power[3];
    double reactive_power[3];
    double apparent_power[3];   /* not carried by a reading: left as it was */
    double phase_shift_va_vb;   /* degrees */
    double phase_shift_va_vc;   /* degrees */
    double total_active_power;
    double total_reactive_power;
    double total_apparent_power;
} kaipu_reference_meter_report_t;

typedef struct
{
    int sequence_no;
    double error_percentage;
} kaipu_error_monitor_report_t;

/* Exchanges: 0 when acknowledged, -1 when not after three attempts, and
   -1 at once, with nothing sent, when a value does not fit its field. */
int kaipu_configure_generator(const kaipu_parameter_set_t *parms);
int kaipu_start_generator(void);
int kaipu_stop_generator(void);
int kaipu_stop_generator_current(void);
/* 0 only when a reading arrived, was read and reached the host's callback. */
int kaipu_get_reference_meter_readings(void);
int kaipu_get_xxx(void);
int kaipu_get_yyy(void);
int kaipu_get_error_monitor_report(int n);
int kaipu_get_error_monitor_report2(int n);
int kaipu_enable_error_monitor_rs485(int n);
int kaipu_disable_error_monitor_rs485(int n);

/* Sent without waiting for an answer; 0, or -1 when nothing was sent. */
int kaipu_ack(void);
int kaipu_nack(void);
int kaipu_error_monitor_ack(int n, int sequence, double error);
int kaipu_report_reference_meter_readings(const kaipu_reference_meter_report_t *report);

/* Reads until a read brings nothing; 0 when an acknowledgement came, 1 not. */
int kaipu_get_response(void);
/* 1 when the bench sent anything at all during the last exchange, read or
   not: an exchange that failed on what came is told apart from silence. */
int kaipu_heard(void);
/* Frame assembly and handling of received bytes. */
void process_response_bytes(const uint8_t *bytes, int count);
/* Starts watching a read of the bench's answer from where the frame
   assembly stands: with bench_frame_watch_complete the read ends where a
   frame ends. */
void kaipu_watch_frames(bench_frame_watch_t *watch);
void kaipu_process_rx_msg(const uint8_t *frame, int len);

/* Decoders of frames of len bytes (start byte to end byte). */
int kaipu_decode_reference_readings_message(kaipu_reference_meter_report_t *report, const uint8_t *frame, int len);
int kaipu_decode_error_monitor_message(kaipu_error_monitor_report_t *report, const uint8_t *frame, int len);
int kaipu_decode_configure_generator_message(kaipu_parameter_set_t *parms, const uint8_t *frame, int len);

/* The configure body of parms into body (106 characters and a null);
   0, or -1 with the refusal logged and shown when a value does not fit. */
enum
{
    KAIPU_CONFIGURE_BODY = 106,
    KAIPU_READING_BODY = 133,
    KAIPU_READING_FRAME = KAIPU_READING_BODY + 5 /* start, address, command, body, checksum, end */
};
int kaipu_configure_body(const kaipu_parameter_set_t *parms, char body[KAIPU_CONFIGURE_BODY + 1]);

void kaipu_log_configuration(const kaipu_parameter_set_t *parms);
void kaipu_log_reference_readings(const kaipu_reference_meter_report_t *report);
const char *kaipu_meter_type_to_str(int code);
const char *kaipu_phase_order_to_str(int code);
const char *kaipu_current_direction_to_str(int code);
const char *kaipu_waveform_type_to_str(int code);
const char *kaipu_active_phases_to_str(int code);

/* The fault lines of the bench's line: frames dropped for a bad checksum,
   an unknown address, too few bytes or no end byte within the buffer, and
   readings and error reports of the wrong length. */
extern fault_log_t kaipu_faults;

/* How long one attempt may keep reading before it is cut short: a bench
   that never falls silent must not hold the driver. Tests shorten it. */
#define KAIPU_ATTEMPT_LIMIT_MS 10000
extern int kaipu_attempt_limit_ms;

/* Host functions, provided by the KaiPu P3001C source driver. */
int kaipu_send_message(const unsigned char *bytes, int n);
int kaipu_get_response_bytes(unsigned char *buffer, int max);
void kaipu_reference_readings_callback(kaipu_reference_meter_report_t *report);
void kaipu_received_message_callback(const unsigned char *frame, int len);

#endif
