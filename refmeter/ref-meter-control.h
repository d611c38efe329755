/*
 * The reference-meter record: the latest readings of the bench's reference
 * instrument with a changing flag per value, the summary steadiness and link
 * state, the update family that stores a reading and judges whether it moved,
 * the test of the readings against the generator's requested settings, and
 * the thread entry that runs the configured model's driver.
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

/* Readings that have stopped moving. A real reference's last digits always
   move, with the source's drift and its own scatter: readings of a driven
   bench that have not changed at all for REF_FROZEN_MS are stale, whatever
   the instrument still answers. */
enum
{
    REF_FROZEN_MS = 10000,
    REF_FROZEN_VALUES = 16
};

typedef struct
{
    double last[REF_FROZEN_VALUES];
    long long unchanged_since_ms;
    int frozen;
} ref_meter_staleness_t;

/* Takes the latest n values (at most REF_FROZEN_VALUES) at now_ms: frozen
   from REF_FROZEN_MS after they last changed, for as long as they stay the
   same and any of them is non-zero (a bench with its outputs off reads
   zeros, truly). Returns the new frozen state. */
int ref_meter_staleness_update(ref_meter_staleness_t *s, const double *values, int n, long long now_ms);

/* Since when (monotonic ms) the configured reference's readings have not
   changed at all: a measurement whose passes all lie after it was taken
   over a frozen reference, though its freeze may be recognised only
   later. LLONG_MAX for the manual reference, whose values stay as given. */
long long ref_meter_unchanged_since_ms(void);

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
    /* Of the readings published, kept by the reference thread; frozen is
       read by the others. */
    ref_meter_staleness_t staleness;
} ref_meter_t;

extern ref_meter_t ref_meter_readings;

void reference_emeter_initialise_working_data(void);

/* Manual reference values from the command line, which passes volts x 100,
   amperes x 1000 and watts x 100; stored in volts, amperes and watts on
   phases A, B and C. */
void set_reference_voltage(int value);
void set_reference_current(int value);
void set_reference_power(int value);

/* Update family: each stores a new reading and returns 1 when it is steady
   against the previous one, 0 when it moved. A value is steady within
   0.995 to 1.005 times the previous one (edges included); powers and
   frequency are also steady within 1 W, var, VA or Hz of it. Per-phase
   members take a phase index 0 to 4; the neutral and aggregate entries (3
   and 4) of voltage, current, the powers and the phase shift are stored
   without a judgement. An index outside 0 to 4 stores nothing. */
int ref_emeter_update_voltage(int phase, float value);
int ref_emeter_update_current(int phase, float value);
int ref_emeter_update_active_power(int phase, float value);
int ref_emeter_update_reactive_power(int phase, float value);
int ref_emeter_update_apparent_power(int phase, float value);
int ref_emeter_update_phase_shift(int phase, float value);
int ref_emeter_update_power_factor(int phase, float value);
int ref_emeter_update_reactive_power_factor(int phase, float value);
int ref_emeter_update_frequency(int phase, float value);
int ref_emeter_update_phase_shift_va_vb(float value);
int ref_emeter_update_phase_shift_va_vc(float value);
int ref_emeter_update_overall_power_factor(float value);
int ref_emeter_update_overall_reactive_power_factor(float value);
/* Flags the error as changing by the relative band, but reports it steady
   also when its magnitude is below 0.01. */
int ref_emeter_update_active_energy_error(float value);

/* Sets readings_match_generator of phases A to C from the readings and the
   generator's requested settings: voltage and current within 10 %, active
   power within 10 % or 100 W of V x I x cos(phase). Phases the generator
   does not use count as matching. */
void test_if_meter_matches_generator(void);

/* The generator has been asked for new settings: the stored readings are
   tested against them at once, so that readings of the old settings cannot
   pass for the new ones before the reference has read again. The manual
   reference's values, which the operator vouches for, are not tested. */
void ref_meter_settings_requested(void);

/* Thread entry: runs the thread of the configured model in place; returns
   null at once for a model without a thread of its own. */
void *reference_emeter_thread(void *arg);

/* 1 when the reference's readings have stopped moving (the manual
   reference's typed values never count as frozen). */
int ref_meter_frozen(void);

/* What is wrong with the reference meter now, naming the instrument ("the
   reference meter does not answer", "the reference meter's voltage
   instrument does not answer", "the reference meter's readings are
   frozen", ...), or null while it answers with steady readings that match
   the generator. With a source that only listens, a reference reading
   nothing on every driven phase while the source is set names the source:
   "the generator puts out nothing (the reference meter reads 0.0 V,
   0.00 A)". */
const char *reference_fault(void);

/* 1 when the reference answers, its readings are not frozen and the
   phase's readings match the generator, steady or not. */
int ref_meter_phase_matching(int phase);
/* 1 when, besides, the reference reads steady values: the only time its
   values may be taken as the truth. */
int ref_meter_phase_ready(int phase);
/* The same for phases A, B and C together. */
int ref_meter_ready(void);

/* 0 when the configured reference can never give steady readings: a model
   whose thread fills nothing, or whose thread has ended. A run that waits
   for it would wait for ever. */
int reference_can_give_readings(void);
/* Why a run cannot use the configured reference (the operator's status
   text), or null when it can. */
const char *reference_refusal(void);

/* --- Shared driver steps --------------------------------------------------

   What every reference-meter driver does the same way: opening its port,
   telling the operator it could not start, writing requests, and keeping
   the summary after each exchange. */

/* Opens a reference meter's port under port_lock. The port number, or -1
   when it cannot be opened: then the failure has been logged and the alert
   "Cannot open reference meter serial port '%s'" posted. */
int ref_meter_open_port(const char *name, int baud_rate);

/* Posts the alert "Cannot initialise reference meter interface.". */
void ref_meter_alert_no_interface(void);

/* Writes a request under serial_write_lock, which keeps it from mixing
   with writes of other drivers on the bench's shared hardware, after the
   line "Ref meter: Sending %d" when the configuration logs requests. 1 when
   every byte was accepted. */
int ref_meter_write(int port, const void *data, int len);

/* After a decoded reply whose values have been stored: the readings are
   tested against the generator's requested settings
   (test_if_meter_matches_generator), then marked answering, steady (3) when
   every judged value was steady, else changing (1); code 82. The
   stored voltages, currents, powers, angles and frequency also go to the
   staleness test: the first publication that finds them frozen logs
   "Reference meter readings frozen - no value has changed for %d s", the
   first that finds them moving again "Reference meter readings moving
   again". */
void ref_meter_publish_readings(int all_steady);

/* An exchange that got no usable answer: the stored values stay as they
   were but are no longer steady (4), no_response 1, one more failure
   counted and logged, code 82. */
void ref_meter_note_no_response(void);

/* The same for an exchange whose reply came but had the wrong length: the
   log line names the model, the reply's length and the length expected
   ("%s reply of %d bytes, expected %d - total failures = %d") instead of
   saying the meter did not answer. */
void ref_meter_note_wrong_length(const char *model, int got, int expected);

/* The same for an exchange that got answers of which none gave a reading
   (each told on its own line before): "Reference meter answered without a
   readable reading - total failures = %d". */
void ref_meter_note_unreadable(void);

/* A reference of several instruments, each on a port of its own, states
   its own state: why a run cannot be made with it (null: nothing against
   it), the instrument at fault by name (null: none), whether one of them
   reads frozen values, and since when the readings have not changed. */
typedef struct
{
    const char *(*refusal)(void);
    const char *(*fault)(void);
    int (*frozen)(void);
    long long (*unchanged_since_ms)(void);
} ref_meter_instruments_t;

/* The table of reference threads by model: the one place where a model's
   thread registers. gives_readings is 0 for a model whose thread never
   fills the readings. power_resolution_w is the step its readings carry
   active power in (W), 0 where they carry it as a floating-point number:
   the class test counts it in each error's uncertainty. instruments is
   null for a reference of one instrument, whose state the readings'
   summary holds. */
typedef struct
{
    int type;
    const char *model;
    void *(*thread)(void *arg);
    int gives_readings;
    double power_resolution_w;
    const ref_meter_instruments_t *instruments;
} ref_meter_driver_t;

/* The configured reference's power resolution (W), 0 when finer than any
   other term. */
double ref_meter_power_resolution(void);

/* The entry of a model, or null for a model outside the table. */
const ref_meter_driver_t *reference_emeter_driver(int type);

/* Sets the meter's summary as a steady, matching reference that answers;
   for a reference whose values the operator vouches for. */
void *reference_emeter_manual_thread(void *arg);

/* Bench systems whose generator driver fills the readings: their reference
   threads only idle. The PTS3.3, PTS3.3C and KaiPu P3001C readings come
   from the very instrument that makes the test quantities: they start out
   as matching the generator, and each reading is tested against its
   settings as any reference's is. */
void *reference_emeter_pts3_3_thread(void *arg);
void *reference_emeter_pts3_3c_thread(void *arg);
void *reference_emeter_kaipu_p3001c_thread(void *arg);
void *reference_emeter_tf9100_thread(void *arg);

/* The Star S6502 on its own port; its currents and powers are relative to
   the current range the Star source has selected. */
void *reference_emeter_star_s6502_thread(void *arg);
int ref_emeter_get(void);

/* The BY2463M reference meter on its own port, both variants. */
void *reference_emeter_by2463m_thread(void *arg);
int ref_meter_by2463m_initialise(void);
int ref_meter_by2463m_get(void);


#endif
