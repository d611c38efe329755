/*
 * PTS3.3 protocol library: SCPI-style commands, each one line ending in a
 * line feed; a status reply is "0" and one terminating byte; value replies
 * are three numbers separated by ", ".
 */
#include "benchproto/pts3_3.h"

#include "benchproto/pts-engine.h"
#include "control/cal-control.h"

namespace
{
/* The requested current angles as last configured, degrees. */
float generator_requested_settings_phase_shift[3];
// Dropped replies are recorded here under the bench's name; the dialect's faults field points to
// it.
fault_log_t faults = FAULT_LOG_INITIALISER("PTS3.3");

// One list serves both as the completion replies and as the no-error replies, because either query
// is answered by "0" and one terminating byte.
const char *const done[] = {"0", nullptr};
// The mode texts are in mode order, 0 to 8, and end with a null as the dialect's meter_types field
// requires.
const char *const meter_types[] = {"3 phase, 3 wire, Watt hour",    "3 phase, 3 wire, Stride 60 VAR",
                                   "3 phase, 3 wire, Sin 90 VAR",   "3 phase, 3 wire, VAR",
                                   "3 phase, 4 wire, Watt hour",    "3 phase, 4 wire, Stride 90 VAR",
                                   "3 phase, 4 wire, Sin 90 VAR",   "3 phase, 4 wire, VAR",
                                   "1 phase, 2 wire, Watt hour",    nullptr};
}

// The fields are filled by position, so they must follow pts_dialect_t's declaration. The seven
// queries must follow the PTS_QUERY_ order. A null prefix means a value reply is read with no
// leading text to check.
const pts_dialect_t pts3_3 = {
    pts3_3_send_message,
    pts3_3_get_response_bytes,
    pts3_3_reference_readings_callback,
    pts3_3_update_waiting,
    "*OPC?\n",
    done,
    ":SYST:ERR?\n",
    done,
    {{":READ:VOLT:AMPL? ALL\n", nullptr},
     {":READ:CURR:AMPL? ALL\n", nullptr},
     {":READ:ANGL:PHAS? ALL\n", nullptr},
     {":READ:POW:ACT? ALL\n", nullptr},
     {":READ:POW:REAC? ALL\n", nullptr},
     {":READ:POW:APP? ALL\n", nullptr},
     {":READ:PROB:ERR?\n", nullptr}},
    0, /* no blank values */
    1, /* error count line to the run log */
    0, /* no-answer line to standard output */
    37,
    meter_types,
    generator_requested_settings_phase_shift,
    &faults,
};

int pts3_3_get_response(void)
{
    return pts_get_response(&pts3_3);
}

// Every command goes out without waiting for a reply. Only the closing pts_wait_configured waits,
// for up to three completions and without sending anything again, so the result is 0 or -1. The
// function also changes parms->active_phases for the three-wire modes.
int pts3_3_configure_generator(pts3_3_parameter_set_t *parms)
{
    printf("Sending Initialisation to the generator\n");
    pts3_3_send_message("*CLS\n");
    pts3_3_send_message("*CLS\n");
    // A meter type outside 0 to 9 leaves out the wiring and measured-quantity commands but sends
    // everything else.
    if (parms->meter_type >= 0 && parms->meter_type <= 9)
    {
        int mode = parms->meter_type;
        if (mode <= 3)
            parms->active_phases &= 0x5; /* three-wire: phases A and C only */
        // For example, modes 0 to 3 send COND 3, modes 4 to 7 send COND 4, and 8 and 9 send COND
        // 2.
        pts3_3_send_message(mode <= 3 ? ":SOUR:COND 3\n" : mode <= 7 ? ":SOUR:COND 4\n"
                                                                      : ":SOUR:COND 2\n");
        // The Watt-hour modes 0, 4 and 8 measure P, and every other mode measures Q.
        bool active = mode == 0 || mode == 4 || mode == 8;
        pts3_3_send_message(active ? ":CONF:PROB:ERR:MEAS P\n" : ":CONF:PROB:ERR:MEAS Q\n");
        pts3_3_send_message(active ? ":CONF:PROB:MEAS P\n" : ":CONF:PROB:MEAS Q\n");
    }
    pts_send(&pts3_3, ":SOUR:OPER:ROT %1d\n", parms->phase_order);
    // Bit k of the mask, after any three-wire masking, switches phase k+1. For example, 5 sends
    // CURR1 1, CURR2 0 and CURR3 1.
    for (int k = 0; k < 3; k++)
        pts_send(&pts3_3, ":SOUR:OPER:CURR%d %d\n", k + 1, (parms->active_phases >> k) & 1);
    /* The bench takes phase C's values as those of every phase. */
    pts_send(&pts3_3, ":SOUR:PLE:VOLT %.1f\n", parms->v[2]);
    pts_send(&pts3_3, ":SOUR:PLE:CURR %.1f\n", parms->i[2]);
    pts_send(&pts3_3, ":SOUR:PLE:PHAS %.1f\n", parms->phase_shift[2]);
    // All three requested angles are kept, although only phase C's was sent. The engine reads them
    // through requested_phase_shift when it unwraps the measured angles.
    for (int k = 0; k < 3; k++)
        generator_requested_settings_phase_shift[k] = (float) parms->phase_shift[k];
    pts_send(&pts3_3, ":SOUR:PLE:FREQ %.1f\n", parms->freq);
    pts3_3_send_message(":CONF:PROB:ERR:TIM 10\n");
    pts3_3_send_message(":CONF:PROB:ERR:COND PULS\n");
    pts_send(&pts3_3, ":CONF:PROB:ERR:PULS %d\n", parms->pulses_per_measurement);
    // The int cast truncates, so 1600.9 pulses per kWh go out as 1600.
    pts_send(&pts3_3, ":CONF:PROB:ERR:CONS %d\n", (int) parms->pulses_per_kwh);
    pts3_3_send_message(":CONF:PROB:ERR:START\n");
    pts3_3_send_message(":SYSTEM:PATH 120A\n");
    pts3_3_send_message(":INP:CURR:COUP 120A\n");
    printf("Initialisation sent\n");
    return pts_wait_configured(&pts3_3);
}

// pts_run sends both commands, then waits for completion, and tries the whole list up to three
// times.
int pts3_3_start_generator(void)
{
    static const char *const commands[] = {":CONF:PROB:ERR:START\n", ":SOUR:OPER:RUN\n", nullptr};
    return pts_run(&pts3_3, commands);
}

int pts3_3_stop_generator(void)
{
    static const char *const commands[] = {":CONF:PROB:ERR:STOP\n", ":SOUR:OPER:STOP\n", nullptr};
    return pts_run(&pts3_3, commands);
}

// The three current outputs are switched off and nothing else is sent.
int pts3_3_stop_generator_current(void)
{
    static const char *const commands[] = {":SOUR:OPER:CURR1 0\n", ":SOUR:OPER:CURR2 0\n",
                                           ":SOUR:OPER:CURR3 0\n", nullptr};
    return pts_run(&pts3_3, commands);
}

int pts3_3_get_reference_meter_readings(pts3_3_reference_meter_report_t *report)
{
    return pts_get_reference_meter_readings(&pts3_3, report);
}

// The only decoding is computing the totals from the per-phase values already in the report. The
// result is always 0.
int pts3_3_decode_reference_readings_message(pts3_3_reference_meter_report_t *report)
{
    pts_totals(report);
    return 0;
}

// Nothing is decoded and the report is left untouched; the result is always 0.
int pts3_3_decode_error_monitor_message(pts3_3_error_monitor_report_t *report, const char *message)
{
    (void) report, (void) message;
    return 0;
}

void pts3_3_log_configuration(const pts3_3_parameter_set_t *parms)
{
    pts_log_configuration(&pts3_3, parms);
}

void pts3_3_log_reference_readings(const pts3_3_reference_meter_report_t *report)
{
    pts_log_reference_readings(&pts3_3, report);
}

const char *pts3_3_meter_type_to_str(int code)
{
    return pts_meter_type_to_str(&pts3_3, code);
}

const char *pts3_3_phase_order_to_str(int code)
{
    return pts_phase_order_to_str(code);
}

const char *pts3_3_current_direction_to_str(int code)
{
    return pts_current_direction_to_str(code);
}

const char *pts3_3_waveform_type_to_str(int code)
{
    return pts_waveform_type_to_str(code);
}

const char *pts3_3_active_phases_to_str(int code)
{
    return pts_active_phases_to_str(code);
}
