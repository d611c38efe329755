/*
 * KaiPu P3001C protocol library. Frames start with 0x01 and end with 0x17;
 * the checksum of the source's (0x92) and the configuration (0xFF) frames
 * covers the start byte to the end of the body, that of the error units'
 * (0x42 + n) frames the command and the body; a checksum of 0x17 is sent
 * as 0xE8. Every command is sent up to three times until acknowledged, and
 * each attempt reads until the line falls silent for a read time-out. A
 * frame dropped for its checksum, its address or its size goes to the run
 * log with its bytes or its length, a few lines a minute at most.
 */
#include "benchproto/kaipu_p3001c.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "benchproto/bench-frame.h"
#include "benchproto/pts-engine.h"
#include "control/cal-control.h"
#include "control/display-codes.h"
#include "serial/serial.h"

// This bounds the reading loop of one attempt in kaipu_get_response. A bench that keeps talking
// past it has its answer cut short.
int kaipu_attempt_limit_ms = KAIPU_ATTEMPT_LIMIT_MS;
fault_log_t kaipu_faults = FAULT_LOG_INITIALISER("KaiPu P3001C");

namespace
{
const int ATTEMPTS = 3;
// This is the size of one read buffer in kaipu_get_response; a larger returned count is clipped to
// it.
const int READ_BYTES = 1024;

// This sum starts at the start byte and sends 0x17 as 0xE8. Received frames for the configuration
// address are checked with it as well.
const bench_frame_sum_t whole_frame_sum = {0, 1};  /* source and configuration frames */
// This sum starts at the command byte, skipping the start byte and the address.
const bench_frame_sum_t error_unit_sum = {2, 1};   /* error units' frames */

/* The frame being assembled, and what the current exchange has received. */
bench_frame_rx_t rx;
// kaipu_process_rx_msg sets this when a frame counts as an answer. Every kaipu_get_response clears
// it at the start.
int acked;
// This is set only when a generator reading has decoded in full. exchange clears it before every
// attempt.
int reading_delivered;
// This is set once any bytes arrive. Only a new exchange clears it, so it covers all of that
// exchange's attempts.
int heard;

// Falls back to standard output when no run log is open.
FILE *run_log(void)
{
    return log_file ? log_file : stdout;
}

/* A request that cannot be sent as it stands: logged and shown; nothing
   goes to the bench. */
void refuse(const char *what, const char *detail)
{
    char text[DISPLAY_TEXT_SIZE];
    snprintf(text, sizeof(text), "KaiPu P3001C %s not sent - %s", what, detail);
    fprintf(run_log(), "%s\n", text);
    fflush(run_log());
    post_display_message(DISPLAY_ALERT, text);
}

int is_error_unit(int address)
{
    // Error units take a run of addresses, one per meter position, starting at
    // KAIPU_ADDRESS_METER.
    return address >= KAIPU_ADDRESS_METER && address < KAIPU_ADDRESS_METER + KAIPU_METER_POSITIONS;
}

int send_frame(uint8_t address, uint8_t command, const char *body, int body_len)
{
    // When a body is too long for this buffer, bench_frame_build returns -1 and nothing is written
    // to the line.
    uint8_t frame[KAIPU_READING_BODY + 8];
    // The checksum span follows the destination address, the same way kaipu_process_rx_msg checks
    // what comes back.
    int len = bench_frame_build(frame, (int) sizeof(frame), address, command, body, body_len,
                                is_error_unit(address) ? &error_unit_sum : &whole_frame_sum);
    if (len < 0)
        return -1;
    kaipu_send_message(frame, len);
    return 0;
}

/* One command, up to three attempts. With need_reading the answer must
   also have carried a reading that was read. */
int exchange(uint8_t address, uint8_t command, const char *body, int body_len, int need_reading)
{
    heard = 0;
    for (int attempt = 0; attempt < ATTEMPTS; attempt++)
    {
        // A frame that cannot be built fails at once, with no retries, because every attempt would
        // build the same frame.
        if (send_frame(address, command, body, body_len) != 0)
            return -1;
        reading_delivered = 0;
        // For a reading request a bare acknowledgement is not enough. The attempt repeats until a
        // decoded reading arrives or the attempts run out.
        if (kaipu_get_response() == 0 && (!need_reading || reading_delivered))
            return 0;
    }
    return -1;
}

int position_ok(int n)
{
    // Positions run from 0 to KAIPU_METER_POSITIONS - 1. Any other position is refused and logged,
    // and the line is not touched.
    if (n >= 0 && n < KAIPU_METER_POSITIONS)
        return 1;
    char detail[64];
    snprintf(detail, sizeof(detail), "no error unit at meter position %d", n);
    refuse("error unit command", detail);
    return 0;
}

/* x times scale, truncated toward zero. A product that lies a rounding
   error below a whole number counts as that number, so that 49.99 Hz goes
   as 4999 and not 4998. */
long long scaled(double x, double scale)
{
    double v = x * scale;
    double whole = nearbyint(v);
    // The tolerance is one part in a million of the value, or 1e-6 below magnitude 1. Example:
    // 49.99 * 100 is 4998.999999999999 in double, which lies within about 0.005 of 4999, so 4999
    // is sent.
    if (fabs(v - whole) < 1e-6 * (fabs(v) > 1.0 ? fabs(v) : 1.0))
        v = whole;
    // The cast truncates toward zero: -1.25 * 10 is -12.5, which is not near a whole number, so
    // -12 is sent.
    return (long long) v;
}

/* Appends one decimal field of exactly width characters. A value that
   does not fit is never shifted or cut: the whole message is refused. */
bool put_field(char *body, int *at, int width, long long value, const char *name, double shown)
{
    char text[32];
    // snprintf reports the length the text would have had, so any length other than width is
    // caught. At width 4, 2300 gives 2300, while 10000 gives 5 characters and is refused. A minus
    // sign counts toward the width, so -5 becomes -005.
    int n = snprintf(text, sizeof(text), "%0*lld", width, value);
    if (n != width)
    {
        char detail[96];
        snprintf(detail, sizeof(detail), "%s %g does not fit %d digits", name, shown, width);
        refuse("message", detail);
        return false;
    }
    memcpy(body + *at, text, (size_t) width);
    *at += width;
    return true;
}

// The table is indexed by the meter type digit 0 to 9, exactly the range kaipu_configure_body
// allows.
const char *const meter_types[] = {
    "3 phase, 3 wire, Watt hour",     "3 phase, 3 wire, Stride 60 VAR", "???",
    "3 phase, 3 wire, Sin 90 VAR",    "3 phase, 3 wire, VAR",           "3 phase, 4 wire, Watt hour",
    "3 phase, 4 wire, Stride 90 VAR", "3 phase, 4 wire, Sin 90 VAR",    "3 phase, 4 wire, VAR",
    "1 phase, 2 wire, Watt hour",
};

const char *const waveforms[] = {"Pure sine wave", "Sub harmonics", "Variable harmonic content",
                                 "Chopped sine wave"};

/* Copies the body of a frame of len bytes into text, null-ended. */
void body_text(const uint8_t *frame, int len, char *text, int size)
{
    // The body lies between the three leading bytes and the checksum and end byte. A frame of
    // under 5 bytes gives an empty string, and a long body is cut to fit text.
    int n = len - 5;
    if (n < 0)
        n = 0;
    if (n > size - 1)
        n = size - 1;
    memcpy(text, frame + 3, (size_t) n);
    text[n] = '\0';
}
}

int kaipu_configure_body(const kaipu_parameter_set_t *p, char body[KAIPU_CONFIGURE_BODY + 1])
{
    // The type goes out as a single digit, so only 0 to 9 can be sent.
    if (p->meter_type < 0 || p->meter_type > 9)
    {
        refuse("configuration", "unknown meter type");
        return -1;
    }
    if (p->active_phases < KAIPU_GENERATOR_ACTIVE_PHASES_NONE || p->active_phases > KAIPU_GENERATOR_ACTIVE_PHASES_ALL)
    {
        refuse("configuration", "unknown active phases");
        return -1;
    }
    const double v_pct[3] = {p->harmonic_1_v_percentage, p->harmonic_2_v_percentage, p->harmonic_3_v_percentage};
    const double i_pct[3] = {p->harmonic_1_i_percentage, p->harmonic_2_i_percentage, p->harmonic_3_i_percentage};
    const double h_angle[3] = {p->harmonic_1_i_phase_shift, p->harmonic_2_i_phase_shift, p->harmonic_3_i_phase_shift};
    const int h_order[3] = {p->harmonic_1, p->harmonic_2, p->harmonic_3};
    /* Harmonics asked for without any content are sent as a pure sine. */
    int waveform = p->waveform_type;
    bool content = false;
    // A percentage under 1 truncates to 00 in its two-digit field. Content therefore means at
    // least one harmonic that would go out as a nonzero percentage.
    for (int k = 0; k < 3; k++)
        content = content || v_pct[k] >= 1.0 || i_pct[k] >= 1.0;
    if (waveform == KAIPU_GENERATOR_WAVEFORM_HARMONICS && !content)
        waveform = KAIPU_GENERATOR_WAVEFORM_SINE;

    static const char *const phase_names[3] = {"A", "B", "C"};
    char name[48];
    int at = 0;
    // The field widths add up to 106 characters. They are the type digit, 12 for three 4-digit
    // fields, 2 single digits, 8 for the two angles, 12 for the phase angles and 1 for the
    // waveform. Then come 6 for the orders, 12 for the percentages, 12 for the harmonic angles, 30
    // for the phase percentages, 9 for the pulse figures and the active phases byte.
    body[at++] = (char) ('0' + p->meter_type);
    // Voltage goes out in tenths, current and frequency in hundredths: 230 V, 5 A and 50 Hz become
    // 2300, 0500 and 5000. The && chain stops at the first refused field.
    bool ok = put_field(body, &at, 4, scaled(p->vnom, 10), "nominal voltage", p->vnom) &&
              put_field(body, &at, 4, scaled(p->ib, 100), "basic current", p->ib) &&
              put_field(body, &at, 4, scaled(p->freq, 100), "frequency", p->freq) &&
              put_field(body, &at, 1, p->phase_order, "phase order", p->phase_order) &&
              put_field(body, &at, 1, p->current_direction, "current direction", p->current_direction) &&
              put_field(body, &at, 4, scaled(p->phase_shift_va_vb, 10), "angle VA-VB", p->phase_shift_va_vb) &&
              put_field(body, &at, 4, scaled(p->phase_shift_va_vc, 10), "angle VA-VC", p->phase_shift_va_vc);
    // Each loop also tests ok, so after one refusal no further field is formatted or refused.
    for (int k = 0; ok && k < 3; k++)
    {
        snprintf(name, sizeof(name), "phase %s angle", phase_names[k]);
        ok = put_field(body, &at, 4, scaled(p->phase_shift[k], 10), name, p->phase_shift[k]);
    }
    ok = ok && put_field(body, &at, 1, waveform, "waveform", waveform);
    for (int k = 0; ok && k < 3; k++)
        ok = put_field(body, &at, 2, h_order[k], "harmonic order", h_order[k]);
    // Percentages are truncated, not scaled: 12.7 % goes out as 12.
    for (int k = 0; ok && k < 3; k++)
        ok = put_field(body, &at, 2, (long long) v_pct[k], "harmonic percentage in voltage", v_pct[k]);
    for (int k = 0; ok && k < 3; k++)
        ok = put_field(body, &at, 2, (long long) i_pct[k], "harmonic percentage in current", i_pct[k]);
    for (int k = 0; ok && k < 3; k++)
        ok = put_field(body, &at, 4, scaled(h_angle[k], 10), "harmonic current angle", h_angle[k]);
    for (int k = 0; ok && k < 3; k++)
    {
        snprintf(name, sizeof(name), "phase %s voltage percentage", phase_names[k]);
        // Phase percentages go out in hundredths across five digits, so 100 % is 10000. Anything
        // from 1000 % up needs six digits and is refused.
        ok = put_field(body, &at, 5, scaled(p->vnom_frac[k], 100), name, p->vnom_frac[k]);
    }
    for (int k = 0; ok && k < 3; k++)
    {
        snprintf(name, sizeof(name), "phase %s current percentage", phase_names[k]);
        ok = put_field(body, &at, 5, scaled(p->ib_frac[k], 100), name, p->ib_frac[k]);
    }
    // Pulses per kWh go out in hundredths across seven digits: 1600 becomes 0160000.
    ok = ok && put_field(body, &at, 7, scaled(p->pulses_per_kwh, 100), "pulses per kWh", p->pulses_per_kwh) &&
         put_field(body, &at, 2, p->pulses_per_measurement, "pulses per measurement", p->pulses_per_measurement);
    if (!ok)
        return -1;
    // The active phases code is written as a raw byte, not a digit. The range check at the top
    // keeps it within the known codes.
    body[at++] = (char) p->active_phases;
    body[at] = '\0';
    return 0;
}

int kaipu_configure_generator(const kaipu_parameter_set_t *parms)
{
    char body[KAIPU_CONFIGURE_BODY + 1];
    if (kaipu_configure_body(parms, body) != 0)
        return -1;
    // The parameters are printed only after the body has been built, so a refused set is never
    // logged as sent.
    kaipu_log_configuration(parms);
    return exchange(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_CONFIGURE, body, KAIPU_CONFIGURE_BODY, 0);
}

int kaipu_start_generator(void)
{
    return exchange(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_START_GENERATING, nullptr, 0, 0);
}

int kaipu_stop_generator(void)
{
    return exchange(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_STOP_GENERATING, nullptr, 0, 0);
}

int kaipu_stop_generator_current(void)
{
    return exchange(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_STOP_GENERATING_CURRENT, nullptr, 0, 0);
}

int kaipu_get_reference_meter_readings(void)
{
    // This is the only exchange that needs a reading back.
    return exchange(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_GET_REFERENCE_METER_READINGS, nullptr, 0, 1);
}

int kaipu_get_xxx(void)
{
    return exchange(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_0D, nullptr, 0, 0);
}

int kaipu_get_yyy(void)
{
    return exchange(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_0E, nullptr, 0, 0);
}

int kaipu_get_error_monitor_report(int n)
{
    // An invalid position is refused before anything is sent, and the call returns -1.
    return position_ok(n) ? exchange((uint8_t) (KAIPU_ADDRESS_METER + n), KAIPU_METER_READ_ERROR, nullptr, 0, 0) : -1;
}

int kaipu_get_error_monitor_report2(int n)
{
    return position_ok(n) ? exchange((uint8_t) (KAIPU_ADDRESS_METER + n), KAIPU_METER_READ_ERROR2, nullptr, 0, 0) : -1;
}

int kaipu_enable_error_monitor_rs485(int n)
{
    // The body is a single character: 1 to enable, 0 to disable.
    return position_ok(n) ? exchange((uint8_t) (KAIPU_ADDRESS_METER + n), KAIPU_METER_RS485, "1", 1, 0) : -1;
}

int kaipu_disable_error_monitor_rs485(int n)
{
    return position_ok(n) ? exchange((uint8_t) (KAIPU_ADDRESS_METER + n), KAIPU_METER_RS485, "0", 1, 0) : -1;
}

// The frame is sent once, with no wait for a reply. With an empty body it always fits the buffer.
int kaipu_ack(void)
{
    return send_frame(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_ACK, nullptr, 0);
}

int kaipu_nack(void)
{
    return send_frame(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_NACK, nullptr, 0);
}

int kaipu_error_monitor_ack(int n, int sequence, double error)
{
    if (!position_ok(n))
        return -1;
    // The sequence number becomes the command byte, a character from '0' to '9'.
    if (sequence < 0 || sequence > 9)
    {
        refuse("error report", "sequence number outside 0 to 9");
        return -1;
    }
    char body[8];
    int at = 0;
    // The body is a sign plus five digits of the magnitude in thousandths, so -1.234 % goes out as
    // -01234. An error of 100 % or more does not fit and is refused.
    body[at++] = error >= 0.0 ? '+' : '-';
    if (!put_field(body, &at, 5, scaled(fabs(error), 1000), "error percentage", error))
        return -1;
    return send_frame((uint8_t) (KAIPU_ADDRESS_METER + n), (uint8_t) ('0' + sequence), body, at);
}

int kaipu_report_reference_meter_readings(const kaipu_reference_meter_report_t *r)
{
    // Scales and widths match the twenty-field format of kaipu_decode_reference_readings_message,
    // 133 characters in all. For example, 230 V in hundredths is 23000 and 5 A in ten-thousandths
    // is 0050000.
    const struct
    {
        int width;
        double value, scale;
    } fields[] = {
        {5, r->v[0], 100},          {5, r->v[1], 100},          {5, r->v[2], 100},
        {7, r->i[0], 10000},        {7, r->i[1], 10000},        {7, r->i[2], 10000},
        {5, r->phase_shift_va_vb, 100}, {5, r->phase_shift_va_vc, 100},
        {5, r->phase_shift[0], 100}, {5, r->phase_shift[1], 100}, {5, r->phase_shift[2], 100},
        {8, r->active_power[0], 100}, {8, r->active_power[1], 100}, {8, r->active_power[2], 100},
        {8, r->reactive_power[0], 100}, {8, r->reactive_power[1], 100}, {8, r->reactive_power[2], 100},
        {8, r->total_active_power, 100}, {8, r->total_reactive_power, 100}, {8, r->total_apparent_power, 100},
    };
    char body[KAIPU_READING_BODY + 1];
    int at = 0;
    for (const auto &f : fields)
        if (!put_field(body, &at, f.width, scaled(f.value, f.scale), "reading", f.value))
            return -1;
    // The reading goes back as the body of an ACK from the generator address, the shape
    // kaipu_process_rx_msg accepts as a reading.
    return send_frame(KAIPU_ADDRESS_GENERATOR, KAIPU_GENERATOR_ACK, body, at);
}

int kaipu_get_response(void)
{
    unsigned char buf[READ_BYTES];
    acked = 0;
    // Any partial frame left by an earlier attempt is discarded, so it cannot merge with this
    // attempt's bytes.
    rx.len = 0;
    // The deadline is checked only after a read returns bytes, so a single read can run past it.
    long long deadline = monotonic_ms() + kaipu_attempt_limit_ms;
    for (;;)
    {
        // A count of zero or less ends the attempt.
        int n = kaipu_get_response_bytes(buf, READ_BYTES);
        if (n <= 0)
            break;
        heard = 1;
        // Frames are handled as they complete, so acked and reading_delivered reflect every frame
        // received so far.
        process_response_bytes(buf, n > READ_BYTES ? READ_BYTES : n);
        if (monotonic_ms() >= deadline)
        {
            fprintf(run_log(), "KaiPu P3001C does not fall silent - answer cut short\n");
            break;
        }
    }
    // A return of 1 means no acknowledgement arrived. acked is cleared on success so the next call
    // starts clean.
    if (!acked)
        return 1;
    acked = 0;
    return 0;
}

int kaipu_heard(void)
{
    return heard;
}

void process_response_bytes(const uint8_t *bytes, int count)
{
    for (int k = 0; k < count; k++)
    {
        // Each complete frame is handled before the next byte is fed, because feeding that byte
        // would reset msg.
        int state = bench_frame_rx_byte(&rx, bytes[k]);
        if (state == BENCH_FRAME_RX_FRAME)
            kaipu_process_rx_msg(rx.msg, rx.len);
        else if (state == BENCH_FRAME_RX_DROPPED)
            fault_log_line(&kaipu_faults, "frame longer than %d bytes dropped", (int) BENCH_FRAME_MAX);
    }
}

void kaipu_watch_frames(bench_frame_watch_t *watch)
{
    // The watch copies the current assembly, so a frame already begun is followed on into the next
    // read.
    bench_frame_watch_start(watch, &rx);
}

void kaipu_process_rx_msg(const uint8_t *f, int len)
{
    // The callback sees every complete frame, including those dropped below.
    kaipu_received_message_callback(f, len);
    // Three bytes or fewer leave no room for both a checksum and an end byte.
    if (len <= 3)
    {
        fault_log_bytes(&kaipu_faults, "frame dropped, too short", f, len);
        return;
    }
    int address = f[1];
    int command = f[2];
    // The address is checked first because it decides which checksum span applies.
    if (address != KAIPU_ADDRESS_GENERATOR && !is_error_unit(address) && address != KAIPU_ADDRESS_CONFIGURE)
    {
        printf("Unexpected address 0x%X\n", address);
        fault_log_bytes(&kaipu_faults, "frame dropped, unknown address", f, len);
        return;
    }
    if (!bench_frame_checksum_ok(f, len, is_error_unit(address) ? &error_unit_sum : &whole_frame_sum))
    {
        fault_log_bytes(&kaipu_faults, "frame dropped, bad checksum", f, len);
        return;
    }
    if (address == KAIPU_ADDRESS_GENERATOR)
    {
        // From the generator only ACK frames are acted on; any other command is silently ignored.
        if (command != KAIPU_GENERATOR_ACK)
            return;
        printf("Got ACK\n");
        // A frame of at most 6 bytes carries at most one body byte and counts as a plain
        // acknowledgement.
        if (len <= 6)
        {
            acked = 1;
            return;
        }
        /* A reading that cannot be read is no answer: nothing of it is
           passed on, and the exchange asks again. Its fields have fixed
           widths, so one of another length would be read shifted. */
        if (len != KAIPU_READING_FRAME)
        {
            fault_log_line(&kaipu_faults, "reading of %d bytes, expected %d - not acknowledged", len,
                           (int) KAIPU_READING_FRAME);
            return;
        }
        // Decoding into a zeroed local means a failed parse passes nothing on.
        kaipu_reference_meter_report_t report = {};
        if (kaipu_decode_reference_readings_message(&report, f, len) != 0)
        {
            fprintf(run_log(), "KaiPu P3001C reading not readable - not acknowledged\n");
            return;
        }
        // acked is set only after a full decode, so a garbled reading makes exchange ask again.
        acked = 1;
        reading_delivered = 1;
        kaipu_reference_readings_callback(&report);
    }
    else if (is_error_unit(address))
    {
        switch (command)
        {
        case KAIPU_METER_READ_ERROR: printf("Got get readings A\n"); break;
        case KAIPU_METER_ACK:
            printf("Got ACK message\n");
            acked = 1;
            break;
        case KAIPU_METER_READ_ERROR2: printf("Got get readings B\n"); break;
        case KAIPU_METER_RS485: printf("Got control RS485\n"); break;
        case KAIPU_METER_NACK: printf("Got NACK message\n"); break;
        default:
            // A digit command is an error report whose sequence number is that digit. It counts as
            // an answer even when its body cannot be read.
            if (command >= '0' && command <= '9')
            {
                printf("Got error reading\n");
                if (len > 4)
                {
                    kaipu_error_monitor_report_t report;
                    // The decoded report is only printed and logged here; it is not kept.
                    kaipu_decode_error_monitor_message(&report, f, len);
                }
                acked = 1;
            }
            else
                printf("Unexpected meter message 0x%X\n", command);
            break;
        }
    }
    else if (command == 0x29)
        printf("Got configure 0x29\n");
    else
        printf("Unexpected configure message 0x%X\n", command);
}

int kaipu_decode_reference_readings_message(kaipu_reference_meter_report_t *r, const uint8_t *frame, int len)
{
    char text[KAIPU_READING_BODY + 8];
    // The sscanf field widths give the fixed layout. A body too short to fill all twenty
    // conversions fails the count check.
    body_text(frame, len, text, (int) sizeof(text));
    double x[20];
    if (sscanf(text, "%5lf%5lf%5lf%7lf%7lf%7lf%5lf%5lf%5lf%5lf%5lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf%8lf", &x[0], &x[1],
               &x[2], &x[3], &x[4], &x[5], &x[6], &x[7], &x[8], &x[9], &x[10], &x[11], &x[12], &x[13], &x[14], &x[15],
               &x[16], &x[17], &x[18], &x[19]) != 20)
        return -1;
    // Each value divides out the scale kaipu_report_reference_meter_readings multiplied in: 23000
    // becomes 230.00 V and 50000 becomes 5.0000 A.
    for (int k = 0; k < 3; k++)
    {
        r->v[k] = x[k] / 100.0;
        r->i[k] = x[3 + k] / 10000.0;
        r->phase_shift[k] = x[8 + k] / 100.0;
        r->active_power[k] = x[11 + k] / 100.0;
        r->reactive_power[k] = x[14 + k] / 100.0;
    }
    r->phase_shift_va_vb = x[6] / 100.0;
    r->phase_shift_va_vc = x[7] / 100.0;
    r->total_active_power = x[17] / 100.0;
    r->total_reactive_power = x[18] / 100.0;
    r->total_apparent_power = x[19] / 100.0;
    kaipu_log_reference_readings(r);
    return 0;
}

int kaipu_decode_error_monitor_message(kaipu_error_monitor_report_t *report, const uint8_t *frame, int len)
{
    // A 5-byte frame has no body. The sequence number comes from the command byte, and -1.0 marks
    // that no percentage came.
    if (len == 5)
    {
        report->sequence_no = frame[2] - '0';
        report->error_percentage = -1.0;
        printf("Error monitor %d\n", report->sequence_no);
        return 0;
    }
    if (len == 11)
    {
        char text[8];
        // Seven characters are taken from the command byte on: the sequence digit, then a
        // six-character value. For example, +01234 reads as 1234, which gives 1.234 %.
        memcpy(text, frame + 2, 7);
        text[7] = '\0';
        int value;
        if (sscanf(text, "%1d%6d", &report->sequence_no, &value) != 2)
            return -1;
        report->error_percentage = value / 1000.0;
        printf("Error monitor %d - %.3f%%\n", report->sequence_no, report->error_percentage);
        return 0;
    }
    printf("Unexpected message length\n");
    fault_log_line(&kaipu_faults, "error report of %d bytes, expected 5 or 11 - not read", len);
    return -1;
}

int kaipu_decode_configure_generator_message(kaipu_parameter_set_t *p, const uint8_t *frame, int len)
{
    printf("Generator configuration\n");
    char text[KAIPU_CONFIGURE_BODY + 8];
    body_text(frame, len, text, (int) sizeof(text));
    // Parsing goes into a zeroed copy, which reaches *p only when all 33 conversions succeed. A
    // failed parse therefore leaves the caller's set untouched.
    kaipu_parameter_set_t q = {};
    char active = 0;
    // The widths add up to the same 106 characters that kaipu_configure_body writes. The last
    // field is the raw active-phases byte, read by %c.
    if (sscanf(text,
               "%1d%4lf%4lf%4lf%1d%1d%4lf%4lf%4lf%4lf%4lf%1d%2d%2d%2d%2lf%2lf%2lf%2lf%2lf%2lf%4lf%4lf%4lf%5lf%5lf%5lf%5lf"
               "%5lf%5lf%7lf%2d%c",
               &q.meter_type, &q.vnom, &q.ib, &q.freq, &q.phase_order, &q.current_direction, &q.phase_shift_va_vb,
               &q.phase_shift_va_vc, &q.phase_shift[0], &q.phase_shift[1], &q.phase_shift[2], &q.waveform_type,
               &q.harmonic_1, &q.harmonic_2, &q.harmonic_3, &q.harmonic_1_v_percentage, &q.harmonic_2_v_percentage,
               &q.harmonic_3_v_percentage, &q.harmonic_1_i_percentage, &q.harmonic_2_i_percentage,
               &q.harmonic_3_i_percentage, &q.harmonic_1_i_phase_shift, &q.harmonic_2_i_phase_shift,
               &q.harmonic_3_i_phase_shift, &q.vnom_frac[0], &q.vnom_frac[1], &q.vnom_frac[2], &q.ib_frac[0],
               &q.ib_frac[1], &q.ib_frac[2], &q.pulses_per_kwh, &q.pulses_per_measurement, &active) != 33)
        return -1;
    // These divisions undo the scaling applied in kaipu_configure_body. Harmonic orders and
    // percentages were sent unscaled and stay as read.
    q.vnom /= 10.0;
    q.ib /= 100.0;
    q.freq /= 100.0;
    q.phase_shift_va_vb /= 10.0;
    q.phase_shift_va_vc /= 10.0;
    for (int k = 0; k < 3; k++)
    {
        q.phase_shift[k] /= 10.0;
        q.vnom_frac[k] /= 100.0;
        q.ib_frac[k] /= 100.0;
    }
    q.harmonic_1_i_phase_shift /= 10.0;
    q.harmonic_2_i_phase_shift /= 10.0;
    q.harmonic_3_i_phase_shift /= 10.0;
    q.pulses_per_kwh /= 100.0;
    q.active_phases = (unsigned char) active;
    *p = q;
    return 0;
}

void kaipu_log_configuration(const kaipu_parameter_set_t *p)
{
    printf("Meter type %s.\n", kaipu_meter_type_to_str(p->meter_type));
    printf("Phase order %s.  ", kaipu_phase_order_to_str(p->phase_order));
    printf("Current direction %s.\n", kaipu_current_direction_to_str(p->current_direction));
    printf("Waveform type %s\n", kaipu_waveform_type_to_str(p->waveform_type));
    printf("Pulses per kWh %10.2f\n", p->pulses_per_kwh);
    printf("Pulses per measurement %d\n", p->pulses_per_measurement);
    printf("Active phases %s\n", kaipu_active_phases_to_str(p->active_phases));
    printf("Nominal voltage %5.1fV\n", p->vnom);
    printf("Basis current %5.2fA\n", p->ib);
    printf("Frequency %5.2fHz\n", p->freq);
    printf("Voltage     A %6.2f%%  B %6.2f%%  C %6.2f%%\n", p->vnom_frac[0], p->vnom_frac[1], p->vnom_frac[2]);
    // Actual values are the nominal value times the percentage: 230 V at 50 % prints as 115.00 V.
    printf("Voltage     A %6.2fV  B %6.2fV  C %6.2fV\n", p->vnom * p->vnom_frac[0] / 100.0,
           p->vnom * p->vnom_frac[1] / 100.0, p->vnom * p->vnom_frac[2] / 100.0);
    printf("Current     A %6.2f%%  B %6.2f%%  C %6.2f%%\n", p->ib_frac[0], p->ib_frac[1], p->ib_frac[2]);
    printf("Current     A %6.2fA  B %6.2fA  C %6.2fA\n", p->ib * p->ib_frac[0] / 100.0, p->ib * p->ib_frac[1] / 100.0,
           p->ib * p->ib_frac[2] / 100.0);
    printf("Phase shift A %6.2f   B %6.2f   C %6.2f      AB %6.2f  AC %6.2f\n", p->phase_shift[0], p->phase_shift[1],
           p->phase_shift[2], p->phase_shift_va_vb, p->phase_shift_va_vc);
    printf("Harmonic %d %5.1f%% in V, %5.1f%% in I, %5.1f degrees\n", p->harmonic_1, p->harmonic_1_v_percentage,
           p->harmonic_1_i_percentage, p->harmonic_1_i_phase_shift);
    printf("Harmonic %d %5.1f%% in V, %5.1f%% in I, %5.1f degrees\n", p->harmonic_2, p->harmonic_2_v_percentage,
           p->harmonic_2_i_percentage, p->harmonic_2_i_phase_shift);
    printf("Harmonic %d %5.1f%% in V, %5.1f%% in I, %5.1f degrees\n", p->harmonic_3, p->harmonic_3_v_percentage,
           p->harmonic_3_i_percentage, p->harmonic_3_i_phase_shift);
}

void kaipu_log_reference_readings(const kaipu_reference_meter_report_t *r)
{
    // The fields are copied into a pts3_3_reference_meter_report_t so pts_log_reading_lines can
    // print them.
    pts3_3_reference_meter_report_t lines = {};
    for (int k = 0; k < 3; k++)
    {
        lines.v[k] = r->v[k];
        lines.i[k] = r->i[k];
        lines.phase_shift[k] = r->phase_shift[k];
        lines.active_power[k] = r->active_power[k];
        lines.reactive_power[k] = r->reactive_power[k];
    }
    lines.phase_shift_va_vb = r->phase_shift_va_vb;
    lines.phase_shift_va_vc = r->phase_shift_va_vc;
    lines.total_active_power = r->total_active_power;
    lines.total_reactive_power = r->total_reactive_power;
    lines.total_apparent_power = r->total_apparent_power;
    pts_log_reading_lines(&lines, 46);
}

const char *kaipu_meter_type_to_str(int code)
{
    return code >= 0 && code < (int) (sizeof(meter_types) / sizeof(meter_types[0])) ? meter_types[code] : "???";
}

const char *kaipu_phase_order_to_str(int code)
{
    // Phase order, current direction and active phases use the pts_ text functions.
    return pts_phase_order_to_str(code);
}

const char *kaipu_current_direction_to_str(int code)
{
    return pts_current_direction_to_str(code);
}

const char *kaipu_waveform_type_to_str(int code)
{
    return code >= 0 && code < (int) (sizeof(waveforms) / sizeof(waveforms[0])) ? waveforms[code] : "???";
}

const char *kaipu_active_phases_to_str(int code)
{
    return pts_active_phases_to_str(code);
}
