/*
 * PTS3.3C protocol library: short mnemonics ending in a line feed (the SP
 * set-up commands go without one); value replies begin with a prefix such
 * as "SA,"; a value the bench cannot give comes as eight minus signs.
 */
#include "benchproto/pts3_3c.h"

#include "benchproto/pts-engine.h"
#include "control/cal-control.h"

namespace
{
// These are the requested current angles from the last configuration, in degrees, and the engine
// reads them through requested_phase_shift.
float generator_requested_settings_phase_shift[3];
fault_log_t faults = FAULT_LOG_INITIALISER("PTS3.3C");

// The completion reply may come with or without the "BSY=" echo. Both are compared without their
// last byte.
const char *const busy_done[] = {"BSY=0", "0", nullptr};
// The no-error status is accepted with or without the leading "SE=" echo.
const char *const no_error[] = {"SE=E00S00000", "E00S00000", nullptr};
const char *const meter_types[] = {"3 phase, 3 wire, Watt hour",    "3 phase, 3 wire, Stride 60 VAR",
                                   "3 phase, 3 wire, Sin 90 VAR",   "3 phase, 3 wire, VAR",
                                   "3 phase, 4 wire, Watt hour",    "3 phase, 4 wire, Stride 90 VAR",
                                   "3 phase, 4 wire, Sin 90 VAR",   "3 phase, 4 wire, VAR",
                                   "1 phase, 2 wire, Watt hour",    "1 phase, 2 wire, VAR",
                                   nullptr};

}

// The fields are filled by position, so their order must match pts_dialect_t. The queries must
// follow the PTS_QUERY_ order, and each reply must begin with its prefix, for example "SA," for
// the voltages.
const pts_dialect_t pts3_3c = {
    pts3_3c_send_message,
    pts3_3c_get_response_bytes,
    pts3_3c_reference_readings_callback,
    pts3_3c_update_waiting,
    "BSY\n",
    busy_done,
    "SE\n",
    no_error,
    {{"?2\n", "SA,"},
     {"?1\n", "S@,"},
     {"?9\n", "SH,"},
     {"?6\n", "SE,"},
     {"?7\n", "SF,"},
     {"?8\n", "SG,"},
     {"?10\n", "SI,"}},
    1, /* eight minus signs for a value it cannot give */
    0, /* error count line to standard output */
    1, /* no-answer line to the run log */
    46,
    meter_types,
    generator_requested_settings_phase_shift,
    &faults,
};

int pts3_3c_get_response(void)
{
    return pts_get_response(&pts3_3c);
}

int pts3_3c_configure_generator(pts3_3c_parameter_set_t *parms)
{
    // The ten set-up commands go out as written, and the SP ones have no line feed. The loop below
    // walks the whole array, so the array needs no null end.
    static const char *const setup[] = {"MODE0\n", "AUT\n",  "SP0,0",  "SP1,1",  "SP2,1",
                                        "SP3,1",   "SP6,1",  "SP9,1",  "SP10,1", "SP13,1"};
    printf("Sending Initialisation to the generator\n");
    for (const char *c : setup)
        pts3_3c_send_message(c);
    if (parms->meter_type >= 0 && parms->meter_type <= 9)
    {
        // Each row, indexed by meter type, holds the phases the wiring can carry, the connection
        // command and the measurement command. For example, mode 8 keeps only phase C (0x4).
        static const struct
        {
            int mask;
            const char *connection;
            const char *measure;
        } modes[10] = {
            {0x5, "P3\n", "FF1\n"}, {0x5, "N3\n", "FF2\n"}, {0x5, "N3\n", "FF2\n"},
            {0x5, "N3\n", "FF2\n"}, {0x7, "P4\n", "FF1\n"}, {0x7, "N4\n", "FF2\n"},
            {0x7, "N4\n", "FF2\n"}, {0x7, "N4\n", "FF2\n"}, {0x4, "P3\n", "FF1\n"},
            {0x4, "P3\n", "FF2\n"},
        };
        // The masking happens before the current loop, so a phase the wiring cannot carry gets
        // current 0. For example, active_phases 7 in mode 0 becomes 5.
        parms->active_phases &= modes[parms->meter_type].mask;
        pts3_3c_send_message(modes[parms->meter_type].connection);
        pts3_3c_send_message(modes[parms->meter_type].measure);
    }
    pts3_3c_send_message("PH1,0\n");
    // ABC order sends 0, 120 and 240, and CBA sends 0, 240 and 120.
    pts3_3c_send_message(parms->phase_order == 0 ? "PH2,120\n" : "PH2,240\n");
    pts3_3c_send_message(parms->phase_order == 0 ? "PH3,240\n" : "PH3,120\n");
    for (int k = 0; k < 3; k++)
    {
        // An active phase gets its own current with one decimal, and an inactive one gets 0. For
        // example, mask 5 with 5 A sends I1,5.0, I2,0 and I3,5.0.
        if ((parms->active_phases >> k) & 1)
            pts_send(&pts3_3c, "I%d,%.1f\n", k + 1, parms->i[k]);
        else
            pts_send(&pts3_3c, "I%d,%d\n", k + 1, 0);
    }
    for (int k = 0; k < 3; k++)
        pts_send(&pts3_3c, "U%d,%.1f\n", k + 1, parms->v[k]);
    for (int k = 0; k < 3; k++)
    {
        pts_send(&pts3_3c, "W%d,%.1f\n", k + 1, parms->phase_shift[k]);
        generator_requested_settings_phase_shift[k] = (float) parms->phase_shift[k];
    }
    // PH1 to PH3 go out a second time here, after the currents, voltages and angles, with 0 and
    // the host's two voltage angles.
    pts_send(&pts3_3c, "PH1,%.1f\n", 0.0);
    pts_send(&pts3_3c, "PH2,%.1f\n", parms->phase_shift_va_vb);
    pts_send(&pts3_3c, "PH3,%.1f\n", parms->phase_shift_va_vc);
    pts_send(&pts3_3c, "FRQ%.1f\n", parms->freq);
    pts3_3c_send_message("TF5\n");
    pts_send(&pts3_3c, "TU%d\n", parms->pulses_per_measurement);
    // The int cast truncates the constant; 1000.7 goes out as 1000.
    pts_send(&pts3_3c, "cp%d\n", (int) parms->pulses_per_kwh);
    // SET comes after every setting. pts_wait_configured then waits for completion without sending
    // again.
    pts3_3c_send_message("SET\n");
    printf("Initialisation sent\n");
    return pts_wait_configured(&pts3_3c);
}

int pts3_3c_start_generator(void)
{
    // The three commands are sent as one list, and the whole list is retried up to three times.
    static const char *const commands[] = {"MODE0\n", "FF\n", "SET\n", nullptr};
    return pts_run(&pts3_3c, commands);
}

int pts3_3c_stop_generator(void)
{
    static const char *const commands[] = {"FF0\n", "OFF\n", nullptr};
    return pts_run(&pts3_3c, commands);
}

int pts3_3c_stop_generator_current(void)
{
    // One command switches the currents off; no voltage command is sent.
    static const char *const commands[] = {"OFF3\n", nullptr};
    return pts_run(&pts3_3c, commands);
}

int pts3_3c_get_reference_meter_readings(pts3_3c_reference_meter_report_t *report)
{
    return pts_get_reference_meter_readings(&pts3_3c, report);
}

// This only computes the totals from the per-phase values in the report, and the result is always
// 0.
int pts3_3c_decode_reference_readings_message(pts3_3c_reference_meter_report_t *report)
{
    pts_totals(report);
    return 0;
}

// Nothing is decoded and the report is left as it was; the result is always 0.
int pts3_3c_decode_error_monitor_message(pts3_3c_error_monitor_report_t *report,
                                         const char *message)
{
    (void) report, (void) message;
    return 0;
}

void pts3_3c_log_configuration(const pts3_3c_parameter_set_t *parms)
{
    pts_log_configuration(&pts3_3c, parms);
}

void pts3_3c_log_reference_readings(const pts3_3c_reference_meter_report_t *report)
{
    pts_log_reference_readings(&pts3_3c, report);
}

const char *pts3_3c_meter_type_to_str(int code)
{
    return pts_meter_type_to_str(&pts3_3c, code);
}

const char *pts3_3c_phase_order_to_str(int code)
{
    return pts_phase_order_to_str(code);
}

const char *pts3_3c_current_direction_to_str(int code)
{
    return pts_current_direction_to_str(code);
}

const char *pts3_3c_waveform_type_to_str(int code)
{
    return pts_waveform_type_to_str(code);
}

const char *pts3_3c_active_phases_to_str(int code)
{
    return pts_active_phases_to_str(code);
}
