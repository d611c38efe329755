/*
 * HC3100 reference meter: its frames, the queues that carry them between
 * the reference-meter thread and the PTC8320M generator thread, the
 * decoding of its replies into the reference record, and the thread that
 * asks for readings once a second.
 */
#include "refmeter/hc3100.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

// Request queue: the reference-meter thread fills slots at ref_meter_out_step, and the generator
// thread empties them at its own position. A length of 0 marks an empty slot.
unsigned char ref_meter_out_buf[HC3100_QUEUE_SLOTS][HC3100_SLOT_BYTES];
int ref_meter_out_len[HC3100_QUEUE_SLOTS];
// Reply queue, running the other way: the generator thread fills at generator_step and the
// reference-meter thread empties at ref_meter_step.
unsigned char ref_meter_buf[HC3100_QUEUE_SLOTS][HC3100_SLOT_BYTES];
int ref_meter_len[HC3100_QUEUE_SLOTS];
int ref_meter_out_step;
int ref_meter_step;

// How long hsiang_hc3100_get_response waits for a reply before the cycle counts as unanswered.
int hc3100_reply_wait_ms = HC3100_REPLY_WAIT_MS;

namespace
{
/* The generator thread's positions: reader of the request queue, writer
   of the reply queue. */
int generator_out_step;
int generator_step;

// One lock per queue, never held together, so requests and replies do not wait on each other.
pthread_mutex_t requests_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t replies_lock = PTHREAD_MUTEX_INITIALIZER;
// Signalled when a reply is queued. It is set up once, through reply_queued_once, by whichever of
// hc3100_queue_reply and hc3100_take_reply runs first.
pthread_cond_t reply_queued;
pthread_once_t reply_queued_once = PTHREAD_ONCE_INIT;

void init_reply_queued(void)
{
    monotonic_cond_init(&reply_queued);
}

void hc_log_bytes(const unsigned char *bytes, int n)
{
    run_log("%s\n", log_hex(bytes, n).c_str());
}

typedef unsigned char slot_t[HC3100_SLOT_BYTES];

/* Queue steps, under the queue's lock: a slot is filled at the writer's
   position and emptied at the reader's, each position then moving on. */
void put_slot(slot_t *buf, int *len, int *step, const unsigned char *data, int n)
{
    // The caller has checked that n fits a slot, and whether the slot is empty is also left to the
    // caller.
    memcpy(buf[*step], data, (size_t) n);
    len[*step] = n;
    *step = (*step + 1) % HC3100_QUEUE_SLOTS;
}

int take_slot(slot_t *buf, int *len, int *step, unsigned char *out)
{
    // An empty slot returns 0 and leaves the position where it is, so the reader never passes the
    // writer.
    const int n = len[*step];
    if (n > 0)
    {
        memcpy(out, buf[*step], (size_t) n);
        len[*step] = 0;
        *step = (*step + 1) % HC3100_QUEUE_SLOTS;
    }
    return n;
}

/* One fixed-width field: leading and trailing blanks allowed, the rest
   must be one finite number. A field never reads past its own width. */
int field_number(const unsigned char *p, int width, double *out)
{
    // text holds up to 15 characters, and the widths used here are 4 to 8. With width 7, "  1.5  "
    // gives 1.5, while "1.5x", all blanks, inf and nan are refused.
    char text[16];
    memcpy(text, p, (size_t) width);
    text[width] = '\0';
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || !std::isfinite(v))
        return 0;
    while (*end == ' ')
        end++;
    if (*end != '\0')
        return 0;
    *out = v;
    return 1;
}

// Works as field_number does, for whole numbers; the long result is cast to int.
int field_integer(const unsigned char *p, int width, int *out)
{
    char text[16];
    memcpy(text, p, (size_t) width);
    text[width] = '\0';
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text)
        return 0;
    while (*end == ' ')
        end++;
    if (*end != '\0')
        return 0;
    *out = (int) v;
    return 1;
}

/* Converts count fields of the given widths laid end to end from p; 1
   when every one converts. */
int read_fields(const unsigned char *p, const int *widths, int count, double *out)
{
    // Stops at the first field that fails, leaving out filled only up to it.
    for (int k = 0; k < count; k++)
    {
        if (!field_number(p, widths[k], &out[k]))
            return 0;
        p += widths[k];
    }
    return 1;
}

/* Field widths of the readings replies' main blocks and their HF block. */
const int short_widths[18] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 7, 7, 7, 8, 8, 8};
// The short main block is ten 7s, two 8s, three 7s and three 8s, 131 characters, matching
// short_main. The long one adds six 7-wide fields before the last three: 131 + 42 = 173. The HF
// block after either takes 7 + 7 + 4 + 4 = 22.
const int long_widths[24] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8};
const int hf_widths[4] = {7, 7, 4, 4};
const int short_main = 131;
const int long_main = 173;

/* Stores one phase of a readings reply; 1 when every value was steady. A
   power factor beyond 1 in magnitude has no reactive part: none is stored
   for this reply and the phase does not count as steady. */
bool store_phase(int p, double v, double i, double power, double pf, double phi, double f)
{
    // Worked case: 230 V, 5 A and pf 0.8 give sine 0.6, reactive 690 and apparent 1150. Only the
    // reactive power and reactive power factor are skipped when |pf| > 1; the other values are
    // stored, with phi converted from degrees to radians.
    bool steady = ref_emeter_update_voltage(p, (float) v) != 0;
    steady &= ref_emeter_update_current(p, (float) i) != 0;
    steady &= ref_emeter_update_active_power(p, (float) power) != 0;
    bool pf_ok = std::fabs(pf) <= 1.0;
    double sine = pf_ok ? std::sqrt(1.0 - pf * pf) : 0.0;
    if (pf_ok)
        steady &= ref_emeter_update_reactive_power(p, (float) (v * i * sine)) != 0;
    steady &= ref_emeter_update_apparent_power(p, (float) (v * i)) != 0;
    steady &= ref_emeter_update_power_factor(p, (float) pf) != 0;
    if (pf_ok)
        steady &= ref_emeter_update_reactive_power_factor(p, (float) sine) != 0;
    steady &= ref_emeter_update_phase_shift(p, (float) (phi * M_PI / 180.0)) != 0;
    steady &= ref_emeter_update_frequency(p, (float) f) != 0;
    return steady && pf_ok;
}

/* A 0x11 (short) or 0x10 (long) readings reply, q being the queued form. */
int decode_readings(const unsigned char *q, int long_form)
{
    run_log("Reference meter readings\n");
    double f[24];
    const int count = long_form ? 24 : 18;
    const int main_chars = long_form ? long_main : short_main;
    // The main block starts at q + 4, after the two length bytes, the command and the mark.
    const int accepted = read_fields(q + 4, long_form ? long_widths : short_widths, count, f);
    // f[0..5] are voltage and current of each phase in turn, f[6] the overall power factor, f[7]
    // phi, f[8] frequency, f[9..11] totals and f[12..14] phase power factors. The long form then
    // has voltage and current angles in f[15..20], so its active powers start at 21 instead of 15.
    const double *active = long_form ? f + 21 : f + 15;
    if (accepted)
    {
        run_log("Voltages %15.5f %15.5f %15.5f\n", f[0], f[2], f[4]);
        run_log("Currents %15.5f %15.5f %15.5f\n", f[1], f[3], f[5]);
        run_log("Active   %15.5f %15.5f %15.5f\n", active[0], active[1], active[2]);
        run_log("PF       %15.5f %15.5f %15.5f\n", f[12], f[13], f[14]);
        if (long_form)
        {
            run_log("V phase  %15.5f %15.5f %15.5f\n", f[15], f[16], f[17]);
            run_log("I phase  %15.5f %15.5f %15.5f\n", f[18], f[19], f[20]);
        }
        run_log("Overall PF       %15.5f\n", f[6]);
        run_log("Phi              %15.5f\n", f[7]);
        run_log("Freq             %15.5f\n", f[8]);
        run_log("Total apparent   %15.5f\n", f[9]);
        run_log("Total active     %15.5f\n", f[10]);
        run_log("Total reactive   %15.5f\n", f[11]);
    }
    bool steady = true;
    if (accepted)
    {
        for (int p = 0; p < 3; p++)
            steady &= store_phase(p, f[2 * p], f[2 * p + 1], active[p], f[12 + p], f[7], f[8]);
        const double opf = f[6];
        steady &= ref_emeter_update_overall_power_factor((float) opf) != 0;
        // An overall power factor beyond 1 in magnitude stores no reactive factor and marks the
        // reply not steady.
        if (std::fabs(opf) <= 1.0)
            steady &= ref_emeter_update_overall_reactive_power_factor((float) std::sqrt(1.0 - opf * opf)) != 0;
        else
            steady = false;
    }
    double hf[4];
    // The HF block is read and logged even when the main block failed; it is never stored.
    if (read_fields(q + 4 + main_chars, hf_widths, 4, hf))
    {
        run_log("Active HF        %15.5f\n", hf[0]);
        run_log("Reactive HF      %15.5f\n", hf[1]);
        run_log("Active H ratio   %15.5f\n", hf[2]);
        run_log("Reactive H ratio %15.5f\n", hf[3]);
    }
    if (!accepted)
    {
        run_log("Error in reference meter report message\n");
        return 0;
    }
    // Reached only for a fully converted main block; a failed one stores nothing and publishes
    // nothing.
    ref_meter_publish_readings(steady);
    return 1;
}

/* The fault lines of the replies the reference-meter thread takes. */
fault_log_t faults = FAULT_LOG_INITIALISER("HC3100");

/* A reply whose fixed-width fields cannot be where they belong: dropped,
   and the log says so. It still answered the cycle: no failure counted. */
int wrong_length(const char *what, int got, int expected)
{
    // Returns 0 like every other reply that is not stored readings, so the caller sees no
    // difference.
    fault_log_line(&faults, "%s of %d bytes, expected %d - dropped", what, got, expected);
    return 0;
}

/* The text of a set-up byte from its table, or "unknown type %d". */
typedef struct
{
    int value;
    const char *text;
} byte_text_t;

void log_choice(const char *head, int value, const byte_text_t *table, int n)
{
    for (int k = 0; k < n; k++)
        if (table[k].value == value)
        {
            run_log("%s%s\n", head, table[k].text);
            return;
        }
    run_log("%sunknown type %d\n", head, value);
}
}

int hc3100_frame_build(unsigned char *out, int capacity, int command, const unsigned char *data, int data_len)
{
    // Frame layout: STX, length low and high byte, command, mark, data, checksum, ETX. The length
    // counts all of them.
    const int len = data_len + HC3100_MIN_FRAME;
    // Gives -1 for a negative data length, or a frame longer than capacity or than the 16-bit
    // length field holds.
    if (data_len < 0 || len > capacity || len > 0xFFFF)
        return -1;
    out[0] = HC3100_STX;
    out[1] = (unsigned char) (len & 0xFF);
    out[2] = (unsigned char) (len >> 8);
    out[3] = (unsigned char) command;
    out[4] = HC3100_MARK;
    if (data_len > 0)
        memcpy(out + 5, data, (size_t) data_len);
    // The checksum byte is zeroed first so the sum covers every other byte. Its complement then
    // makes the low byte of the whole frame's sum 0xFF: other bytes summing to 0x1234 give 0xCB,
    // and 0x34 + 0xCB = 0xFF.
    out[len - 2] = 0;
    out[len - 1] = HC3100_ETX;
    unsigned sum = 0;
    for (int k = 0; k < len; k++)
        sum += out[k];
    out[len - 2] = (unsigned char) ~sum;
    return len;
}

int hsiang_hc3100_setup_frame(unsigned char out[18])
{
    /* 1.234 as a single-precision value with six decimals, then 05. */
    char data[16];
    // Formatted with width 9 and six decimals as " 1.234000", then "05", making eleven data bytes.
    snprintf(data, sizeof(data), "%9.6f%02d", (double) 1.234f, 5);
    return hc3100_frame_build(out, 18, HSIANG_HC3100_SETUP, reinterpret_cast<const unsigned char *>(data),
                              (int) strlen(data));
}

int hsiang_hc3100_current_range(double current)
{
    // The thresholds are inclusive: 12.5 A takes the 100 A constant, 5 A the 10 A one and 1 A the
    // 1 A one.
    return current >= 12.5 ? HSIANG_HC3100_100A_RANGE : current >= 1.25 ? HSIANG_HC3100_10A_RANGE : HSIANG_HC3100_1A_RANGE;
}

/* --- Queues ------------------------------------------------------------------ */

void hc3100_queues_reset(void)
{
    // Empties every slot and puts both positions of each queue back to 0, taking one queue's lock
    // at a time.
    pthread_mutex_lock(&requests_lock);
    memset(ref_meter_out_len, 0, sizeof(ref_meter_out_len));
    ref_meter_out_step = generator_out_step = 0;
    pthread_mutex_unlock(&requests_lock);
    pthread_mutex_lock(&replies_lock);
    memset(ref_meter_len, 0, sizeof(ref_meter_len));
    ref_meter_step = generator_step = 0;
    pthread_mutex_unlock(&replies_lock);
}

void hc3100_queue_request(const unsigned char *request, int length)
{
    // Lengths outside 1 to HC3100_SLOT_BYTES are dropped, and nothing tells the caller.
    if (length <= 0 || length > HC3100_SLOT_BYTES)
        return;
    pthread_mutex_lock(&requests_lock);
    put_slot(ref_meter_out_buf, ref_meter_out_len, &ref_meter_out_step, request, length);
    pthread_mutex_unlock(&requests_lock);
}

int hc3100_take_request(unsigned char out[HC3100_SLOT_BYTES])
{
    pthread_mutex_lock(&requests_lock);
    // Returns 0 when the slot at the generator's position is empty.
    const int n = take_slot(ref_meter_out_buf, ref_meter_out_len, &generator_out_step, out);
    pthread_mutex_unlock(&requests_lock);
    return n;
}

int hc3100_queue_reply(const unsigned char *reply, int length)
{
    pthread_once(&reply_queued_once, init_reply_queued);
    int queued = 0;
    pthread_mutex_lock(&replies_lock);
    // A slot still holding an unread reply is kept; the new reply is refused and logged with its
    // frame length, length + 2.
    if (length > 0 && length <= HC3100_SLOT_BYTES && ref_meter_len[generator_step] == 0)
    {
        put_slot(ref_meter_buf, ref_meter_len, &generator_step, reply, length);
        queued = 1;
        // Signalled under the lock after the slot is filled, so a woken reader finds it.
        pthread_cond_signal(&reply_queued);
    }
    pthread_mutex_unlock(&replies_lock);
    if (!queued)
    {
        run_log("Reference meter reply of %d bytes dropped: the reply queue is full\n", length + 2);
    }
    return queued;
}

int hc3100_take_reply(unsigned char out[HC3100_SLOT_BYTES], int wait_ms)
{
    pthread_once(&reply_queued_once, init_reply_queued);
    // The deadline is fixed before waiting, so repeated wakeups never stretch the total wait past
    // wait_ms.
    const struct timespec until = monotonic_deadline(wait_ms);
    pthread_mutex_lock(&replies_lock);
    // Waits again after a wakeup that found no reply. On timeout take_slot finds the slot empty
    // and returns 0.
    while (ref_meter_len[ref_meter_step] == 0)
        if (pthread_cond_timedwait(&reply_queued, &replies_lock, &until) != 0)
            break;
    const int n = take_slot(ref_meter_buf, ref_meter_len, &ref_meter_step, out);
    pthread_mutex_unlock(&replies_lock);
    return n;
}

/* --- Receive side ------------------------------------------------------------ */

int hc3100_frame_check(int channel, const unsigned char *bytes, int n)
{
    // n is the queued length, two less than the frame's.
    if (n <= 0)
    {
        run_log("%d: Message 2 [%d/%d] is bad \nsumcheck is [%02X]\n", channel, n + 2, 0, 6);
        return 0;
    }
    if (n < HC3100_MIN_FRAME - 2)
    {
        run_log("%d: Message 2 [%d/%d] is bad ", channel, n + 2, bytes[0]);
        hc_log_bytes(bytes, n);
        run_log("too short for a frame\n");
        return 0;
    }
    unsigned s = 5;
    for (int k = 0; k < n; k++)
        s += bytes[k];
    // Passes when the low byte of 5 plus every byte is 0xFF and the length bytes give n + 2.
    if ((s & 0xFF) == 0xFF && (bytes[0] | bytes[1] << 8) == n + 2)
        return 1;
    run_log("%d: Message 2 [%d/%d] is bad ", channel, n + 2, bytes[0]);
    hc_log_bytes(bytes, n);
    run_log("sumcheck is [%02X]\n", (s + 1) & 0xFF);
    return 0;
}

// Logs the length only; the reply is not read and the result is always -1.
int hsiang_hc3100_decode_measurement(unsigned char *reply, int length)
{
    (void) reply;
    run_log("Length is %d\n", length);
    return -1;
}

int hsiang_hc3100_decode_big_message(unsigned char *reply, int length)
{
    // Only the queued form of a set-up dump is accepted; any other length gives -1.
    if (length != HC3100_BIG_MESSAGE - 2)
        return -1;
    run_log("Big message\n");
    /* Widths: 3, then 6 6 6, twelve of 3, 6 6 6, thirty-nine of 3. */
    int widths[58];
    int k = 0;
    widths[k++] = 3;
    for (int j = 0; j < 3; j++)
        widths[k++] = 6;
    for (int j = 0; j < 12; j++)
        widths[k++] = 3;
    for (int j = 0; j < 3; j++)
        widths[k++] = 6;
    for (int j = 0; j < 39; j++)
        widths[k++] = 3;
    int v[58];
    const unsigned char *p = reply + 4;
    // The 58 fields span 3 + 18 + 36 + 18 + 117 = 192 characters from reply + 4, ending at byte
    // 196, where the set-up bytes begin. A field that is not a whole number gives 0 before any
    // value is logged.
    for (k = 0; k < 58; k++)
    {
        if (!field_integer(p, widths[k], &v[k]))
            return 0;
        p += widths[k];
    }
    run_log("cycles = %d\n", v[0]);
    // v[1..15] are logged as five rows of three voltage gains, v[16..42] as nine rows of current
    // gains, and v[43..57] as three rows of five power-factor values.
    for (int r = 0; r < 5; r++)
        run_log("range V gain = %8d %8d %8d\n", v[1 + 3 * r], v[2 + 3 * r], v[3 + 3 * r]);
    for (int r = 0; r < 9; r++)
        run_log("range A gain = %8d %8d %8d\n", v[16 + 3 * r], v[17 + 3 * r], v[18 + 3 * r]);
    for (int r = 0; r < 3; r++)
        run_log("PF %8d %8d %8d %8d %8d\n", v[43 + 5 * r], v[44 + 5 * r], v[45 + 5 * r], v[46 + 5 * r], v[47 + 5 * r]);

    static const byte_text_t output[] = {{1, "Watt hour output"}, {2, "var hour output"}};
    static const byte_text_t wiring[] = {{0x33, "3 phase, 3 wire, watt"},       {0x34, "3 phase, 4 wire, watt"},
                                         {0x35, "3 phase, 4 wire, 60 deg var"}, {0x41, "3 phase, 3 wire, 90 deg var"},
                                         {0x42, "3 phase, 4 wire, 90 deg var"}, {0x46, "1 phase, 2 wire"}};
    static const byte_text_t sync[] = {{0, "V sync"}, {1, "A sync"}};
    static const byte_text_t digital[] = {{0, "Auto range"}, {1, "10A range"}, {2, "5A range"}, {3, "1A range"}};
    static const byte_text_t range[] = {{1, "10A"}, {2, "100A"}, {3, "1A"}};
    /* Frame offsets 197 to 201 are queue bytes 196 to 200. */
    log_choice("Digital output select ", reply[196], output, 2);
    log_choice("Phase wire select ", reply[197], wiring, 6);
    log_choice("sync select ", reply[198], sync, 2);
    log_choice("Digital range select ", reply[199], digital, 4);
    log_choice("Current range select ", reply[200], range, 3);
    // Returns 0 whether or not each byte matched its table; the values are only logged.
    return 0;
}

int hc3100_handle_reply(const unsigned char *reply, int length)
{
    // The queued form starts at the length bytes. reply[1] is the high length byte and must be 0,
    // so frames stay under 256 bytes; reply[2] is the command and reply[3] the mark.
    if (length < HC3100_MIN_FRAME - 2 || reply[1] != 0 || reply[3] != HC3100_MARK)
    {
        run_log("Ref meter message [%d] is ", length + 2);
        hc_log_bytes(reply, length);
        return 0;
    }
    unsigned char q[HC3100_SLOT_BYTES];
    memcpy(q, reply, (size_t) length);
    const int frame_length = length + 2;
    // Returns 1 only when a readings reply decodes and publishes. Set-up dumps, measurements,
    // wrong lengths and unknown commands give 0.
    switch (reply[2])
    {
    case HSIANG_HC3100_LONG_READINGS:
        if (frame_length != HC3100_LONG_READINGS)
            return wrong_length("readings reply", frame_length, HC3100_LONG_READINGS);
        return decode_readings(q, 1);
    case HSIANG_HC3100_READINGS:
        if (frame_length != HC3100_SHORT_READINGS)
            return wrong_length("readings reply", frame_length, HC3100_SHORT_READINGS);
        return decode_readings(q, 0);
    case HSIANG_HC3100_BIG_MESSAGE:
        if (frame_length != HC3100_BIG_MESSAGE)
            return wrong_length("set-up dump", frame_length, HC3100_BIG_MESSAGE);
        hsiang_hc3100_decode_big_message(q, length);
        return 0;
    case HSIANG_HC3100_MEASUREMENT:
        hsiang_hc3100_decode_measurement(q, length);
        return 0;
    default:
        return 0;
    }
}

int hsiang_hc3100_get_response(unsigned char *request, int length)
{
    hc3100_queue_request(request, length);
    unsigned char reply[HC3100_SLOT_BYTES];
    const int n = hc3100_take_reply(reply, hc3100_reply_wait_ms);
    // Returns -1 only when no reply came in time. Any reply, even one that fails to decode, counts
    // as answered.
    if (n == 0)
        return -1;
    hc3100_handle_reply(reply, n);
    return 0;
}

/* --- Thread ------------------------------------------------------------------ */

int ref_meter_hsiang_cheng_hc3100_get_readings(void)
{
    unsigned char request[HC3100_MIN_FRAME];
    // A readings request carries no data, so the frame is HC3100_MIN_FRAME bytes.
    hc3100_frame_build(request, (int) sizeof(request), HSIANG_HC3100_READINGS, nullptr, 0);
    if (hsiang_hc3100_get_response(request, (int) sizeof(request)) != 0)
    {
        /* No reply came: counted, and told once several cycles in a row
           went unanswered. */
        __atomic_store_n(&ref_meter_readings.readings_steady, (int) REF_READINGS_NO_RESPONSE, __ATOMIC_RELEASE);
        const int failures = __atomic_add_fetch(&ref_meter_readings.response_failures, 1, __ATOMIC_ACQ_REL);
        // Each time the incremented no_response is above 4, the failure is logged and
        // DISPLAY_REFERENCE is posted.
        if (__atomic_add_fetch(&ref_meter_readings.no_response, 1, __ATOMIC_ACQ_REL) > 4)
        {
            run_log("No response from the reference meter - total failures = %d\n", failures);
            post_display_code(DISPLAY_REFERENCE);
        }
    }
    return 0;
}

void *reference_emeter_hsiang_cheng_hc3100_thread(void *arg)
{
    (void) arg;
    unsigned char setup[18];
    // The set-up frame goes out once before the first readings request. Its reply, or the lack of
    // one, does not stop the loop.
    hsiang_hc3100_get_response(setup, hsiang_hc3100_setup_frame(setup));
    for (;;)
    {
        ref_meter_hsiang_cheng_hc3100_get_readings();
        // One readings request a second, plus however long the reply takes to arrive.
        usleep(1000000);
    }
    return nullptr;
}
