/*
 * PTC8320M source driver. The source is commanded from phase A and the
 * frequency only; whenever some voltage is asked for, every configured
 * meter position's error unit gets its set-up. The HC3100 reference meter
 * is reached through the source's pass-through: on each tick of the loop
 * one request queued by the reference-meter thread goes out and its reply
 * goes back through the reply queue. Replies of the source and the error
 * units are logged; the source answers a frame it takes with the same
 * frame, and an update's settings are in force once it has so answered
 * the settings frame (or the switch-off).
 */
#include "generator/generator-ptc8320m.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "benchproto/ptc8320m.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "meter/meter-record.h"
#include "refmeter/hc3100.h"
#include "serial/serial.h"

namespace
{
msg_t msg1;

void send_frame(const unsigned char *bytes, int length)
{
    generator_log_request(bytes, length);
    run_log("Writing %d to generator - %d\n", length, generator.port);
    generator_write(bytes, length);
}

/* The source answers a frame it takes with the same frame: the frame
   whose answer an update waits for (address to checksum, as the frame
   assembler hands a frame over), and whether it has come. */
struct
{
    unsigned char frame[PTC8320M_SETTINGS_FRAME];
    int n;
    int seen;
} awaited_echo;

/* Sends a frame whose answer acknowledges it. */
void send_acknowledged(const unsigned char *bytes, int length)
{
    memcpy(awaited_echo.frame, bytes + 1, (size_t) (length - 2));
    awaited_echo.n = length - 2;
    awaited_echo.seen = 0;
    send_frame(bytes, length);
}

void send_configuration(void)
{
    unsigned char f[PTC8320M_SETUP_FRAME];
    send_frame(f, ptc8320m_configuration_frame(f));
}

/* A 0x17 ends a source-family frame of n bytes (address to the byte
   before the 0x17) unless the frame does not check and the 0x17 is what
   its checksum would be: then it is the checksum and the end follows. */
bool generator_frame_ends(const unsigned char *f, int n)
{
    unsigned sum = 0;
    for (int k = 1; k < n - 1; k++)
        sum += f[k];
    if (n >= 2 && (sum & 0xFF) == f[n - 1])
        return true;
    if (n >= 1)
        sum += n >= 2 ? f[n - 1] : 0;
    return n < 2 || (sum & 0xFF) != 0x17;
}

/* The whole length of an HC3100 frame from its prefix, when the prefix is
   one this bench's frames can have; 0 otherwise (the frame then ends at
   its first ETX). */
int hc3100_known_length(const msg_t *m)
{
    if (m->msg_ptr < 2)
        return 0;
    const int length = m->msg[0] | m->msg[1] << 8;
    return length >= HC3100_MIN_FRAME && length <= 0xFF ? length : 0;
}

/* What one byte did to the frame assembler. */
enum
{
    RX_NOTHING,
    RX_OVERLONG_DROPPED,     /* the frame filled the buffer: dropped, this byte taken as between frames */
    RX_GENERATOR_FRAME,      /* a source-family frame ended */
    RX_HC3100_FRAME,         /* an HC3100 frame ended with its ETX */
    RX_HC3100_WITHOUT_ETX    /* an HC3100 frame reached its length without an ETX */
};

/* The frame assembler, byte by byte, with no I/O: the caller handles what
   it reports. The frame stays in m->msg (m->msg_ptr bytes, its end byte
   included) until the next frame starts. */
int assemble_byte(msg_t *m, unsigned char b)
{
    int event = RX_NOTHING;
    if (m->in_msg != 0 && m->msg_ptr >= MSG_BYTES)
    {
        m->in_msg = 0;
        m->msg_ptr = 0;
        event = RX_OVERLONG_DROPPED;
    }
    switch (m->in_msg)
    {
    case 0:
        if (b == 0x01)
            m->in_msg = MSG_TAG_GENERATOR;
        else if (b == 0x02)
            m->in_msg = MSG_TAG_HSIANG_HC3100;
        m->msg_ptr = 0;
        return event;
    case MSG_TAG_GENERATOR:
        m->msg[m->msg_ptr++] = b;
        if (b == 0x17 && generator_frame_ends(m->msg, m->msg_ptr - 1))
        {
            m->in_msg = 0;
            return RX_GENERATOR_FRAME;
        }
        if (b == 0x01)
            m->msg_ptr = 0; /* a new frame starts */
        return RX_NOTHING;
    default:
    {
        m->msg[m->msg_ptr++] = b;
        const int length = hc3100_known_length(m);
        if (length != 0 ? m->msg_ptr == length - 1 : b == MSG_TAG_END)
        {
            m->in_msg = 0;
            return b == MSG_TAG_END ? RX_HC3100_FRAME : RX_HC3100_WITHOUT_ETX;
        }
        return RX_NOTHING;
    }
    }
}

/* A read of the line watched through a copy of the assembler as it stood
   when the read began: the read ends where a frame ends with its end byte
   instead of waiting out the quiet gap after it. A frame cut short by its
   length prefix does not end the read: its bytes may run on. */
typedef struct
{
    msg_t m;
    int fed;
} read_watch_t;

int frame_read_complete(const void *buf, int got, void *ctx)
{
    read_watch_t *w = static_cast<read_watch_t *>(ctx);
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    int event = RX_NOTHING;
    for (; w->fed < got; w->fed++)
        event = assemble_byte(&w->m, bytes[w->fed]);
    return event == RX_GENERATOR_FRAME || event == RX_HC3100_FRAME;
}

int read_frames(const msg_t *m, unsigned char buf[MSG_BYTES], int timeout_ms)
{
    read_watch_t watch = {*m, 0};
    return serial_read_until(generator.port, buf, MSG_BYTES, timeout_ms, frame_read_complete, &watch);
}

void service_reference_queue(void)
{
    unsigned char request[HC3100_SLOT_BYTES];
    const int n = hc3100_take_request(request);
    if (n == 0)
        return;
    send_simple_command(PTC8320M_SOURCE, PTC8320M_PASS_THROUGH_ON);
    generator_grab(&msg1);
    send_frame(request, n);
    generator_grab(&msg1);
    send_simple_command(PTC8320M_SOURCE, PTC8320M_PASS_THROUGH_OFF);
    generator_grab(&msg1);
}

/* Ends an update: the request is in force only when the source has
   acknowledged the frame that set it. */
void record_in_force(const generator_settings_t *r, int request)
{
    if (!awaited_echo.seen)
    {
        run_log("Generator settings not acknowledged\n");
        generator_record_update(r, request, 0);
        post_display_code(DISPLAY_GENERATOR);
        return;
    }
    /* Only phase A and the frequency are commanded, so only they are in
       force. */
    generator_record_value(&generator.current_settings.phase[0].voltage, r->phase[0].voltage);
    generator_record_value(&generator.current_settings.phase[0].current, r->phase[0].current);
    generator_record_value(&generator.current_settings.phase[0].phase_shift, r->phase[0].phase_shift);
    generator_record_value(&generator.current_settings.frequency, r->frequency);
    for (int p = 0; p < 3; p++)
        shared_store(&generator.current_readings[p].frequency, (double) (long long) (r->frequency * 10.0));
    generator_finish_update(request, 1);
    post_display_code(DISPLAY_GENERATOR);
}
}

void send_simple_command(int address, int command)
{
    unsigned char f[PTC8320M_SHORT_FRAME];
    send_frame(f, ptc8320m_short_frame(f, address, command));
}

int generator_grab_init(msg_t *m, int channel)
{
    m->channel = channel;
    m->in_msg = 0;
    m->msg_ptr = 0;
    return 0;
}

int generator_grab(msg_t *m)
{
    unsigned char buf[MSG_BYTES];
    const long long until = monotonic_ms() + PTC8320M_GRAB_LIMIT_MS;
    /* Each read ends where a frame ends; the collection still goes on
       until the line has been quiet for 100 ms after its last byte. */
    int n = read_frames(m, buf, 1000);
    while (n > 0)
    {
        process_incoming_bytes(m, buf, n);
        if (monotonic_ms() >= until)
        {
            /* A line that never falls quiet must not hold the thread. */
            run_log("The generator line is still talking after %d ms: collection ended\n", PTC8320M_GRAB_LIMIT_MS);
            break;
        }
        n = read_frames(m, buf, serial_quiet_wait(generator.port, 100));
    }
    return n;
}

void process_incoming_bytes(msg_t *m, const unsigned char *bytes, int count)
{
    run_log("Got %d bytes: %s\n", count, log_hex(bytes, count).c_str());

    for (int k = 0; k < count; k++)
    {
        switch (assemble_byte(m, bytes[k]))
        {
        case RX_OVERLONG_DROPPED:
            run_log("%d: Message of %d bytes without an end byte dropped\n", m->channel, (int) MSG_BYTES);
            break;
        case RX_GENERATOR_FRAME:
            process_generator_msg(m->channel, m->msg, m->msg_ptr - 1);
            break;
        case RX_HC3100_FRAME:
            process_hc3100_msg(m->channel, m->msg, m->msg_ptr - 1);
            break;
        case RX_HC3100_WITHOUT_ETX:
            run_log("%d: Message 2 [%d] does not end with ETX\n", m->channel, hc3100_known_length(m));
            break;
        default:
            break;
        }
    }
}

void process_generator_msg(int channel, const unsigned char *f, int n)
{
    if (n < 2)
    {
        /* No room for an address and a checksum. */
        run_log("%d: Message 1 [%d] is too short\n", channel, n + 2);
        shared_store(&generator.no_response, 1);
        return;
    }
    unsigned sum = 0;
    for (int k = 1; k <= n - 2; k++)
        sum += f[k];
    const int s = (int) (sum & 0xFF);
    if (s != f[n - 1])
    {
        run_log("%d: Message 1 [%d] is bad %s [%02X]\n", channel, n + 2, log_hex(f, n).c_str(), s - f[n - 1]);
        shared_store(&generator.no_response, 1);
        return;
    }
    shared_store(&generator.no_response, 0);
    if (n == awaited_echo.n && memcmp(f, awaited_echo.frame, (size_t) n) == 0)
        awaited_echo.seen = 1;
    /* The frame's line is put together and written whole. */
    std::string line;
    char item[128];
    const int address = f[0];
    if (address >= 0x42 && address <= 0x51)
        snprintf(item, sizeof(item), "%d: Message 1 is: Meter %2d: ", channel, address - 0x41);
    else if (address == PTC8320M_SOURCE)
        snprintf(item, sizeof(item), "%d: Message 1 is: Meter XX: ", channel);
    else
        snprintf(item, sizeof(item), "%d: Message 1 is: Source 0x%02X: ", channel, address);
    line = item;

    /* The fields are scanned from a terminated copy: a scan never reads
       past the frame. */
    char text[MSG_BYTES + 1];
    memcpy(text, f, (size_t) n);
    text[n] = '\0';
    if (n == 9)
    {
        int digit;
        float value;
        if (sscanf(text + 1, "%1d%6f", &digit, &value) == 2)
        {
            snprintf(item, sizeof(item), "%d %7.3f%%\n", digit, value / 1000.0);
            line += item;
        }
    }
    else if (n == 41)
    {
        int tenths, ib;
        if (sscanf(text + 3, "%4d%2d", &tenths, &ib) == 2)
        {
            snprintf(item, sizeof(item), "%fV, Ib %d ", tenths / 10.0, ib);
            line += item;
        }
        int phase, zero, angle, percent;
        if (sscanf(text + 16, "%1d%1d%4d%3d", &phase, &zero, &angle, &percent) == 4)
        {
            snprintf(item, sizeof(item), "phase %d, %f degrees , %d%% of Ib ", phase, angle / 10.0, percent);
            line += item;
        }
        line += "[41] " + log_hex(f + 1, 39) + "\n";
    }
    else if (n == 16)
    {
        line += "STOP!\n";
    }
    else
    {
        line += "[" + std::to_string(n) + "] " + log_hex(f + 1, n - 2) + "\n";
    }
    run_log("%s", line.c_str());
}

void process_hc3100_msg(int channel, const unsigned char *f, int n)
{
    if (hc3100_frame_check(channel, f, n))
        hc3100_queue_reply(f, n);
}

void config_generator(void)
{
    run_log("Sending Initialisation to the generator\n");
    send_configuration();
    send_simple_command(PTC8320M_SOURCE, PTC8320M_SWITCH_OFF);
    run_log("Initialisation sent\n");
    sleep(5);
}

int hsiang_hc3100_select_current_range(int range)
{
    send_simple_command(PTC8320M_SOURCE, PTC8320M_PASS_THROUGH_ON);
    generator_grab(&msg1);
    const unsigned char data = (unsigned char) range;
    unsigned char f[HC3100_MIN_FRAME + 1];
    send_frame(f, hc3100_frame_build(f, (int) sizeof(f), HSIANG_HC3100_SELECT_CURRENT_RANGE, &data, 1));
    generator_grab(&msg1);
    send_simple_command(PTC8320M_SOURCE, PTC8320M_PASS_THROUGH_OFF);
    generator_grab(&msg1);
    return 0;
}

void generator_ptc8320m_update_settings(void)
{
    generator_settings_t r;
    const int request = generator_take_request(&r);
    const double v = r.phase[0].voltage, i = r.phase[0].current, phi = r.phase[0].phase_shift, f = r.frequency;
    run_log("Settings %.3f %.5f %.3f %.2f\n", v, i, phi, f);

    if (r.phase[0].voltage == 0.0 && r.phase[1].voltage == 0.0 && r.phase[2].voltage == 0.0)
    {
        send_configuration();
        generator_grab(&msg1);
        unsigned char off[PTC8320M_SHORT_FRAME];
        send_acknowledged(off, ptc8320m_short_frame(off, PTC8320M_SOURCE, PTC8320M_SWITCH_OFF));
        generator_grab(&msg1);
        record_in_force(&r, request);
        return;
    }

    char body[PTC8320M_SETTINGS_BODY + 1];
    if (ptc8320m_settings_body(v, i, phi, f, body) != 0)
    {
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), "PTC8320M settings %.3f V, %.5f A, %.3f deg, %.2f Hz do not fit its settings frame",
                 v, i, phi, f);
        run_log("%s\n", text);
        post_display_message(DISPLAY_ALERT, text);
        generator_record_update(&r, request, 0);
        return;
    }

    hsiang_hc3100_select_current_range(hsiang_hc3100_current_range(i));
    send_configuration();
    generator_grab(&msg1);
    generator_set_voltage_range(230000);
    generator_set_current_range(5000);

    unsigned char frame[PTC8320M_SETTINGS_FRAME];
    send_acknowledged(frame, ptc8320m_frame(frame, (int) sizeof(frame), PTC8320M_SOURCE, PTC8320M_SET, body,
                                            PTC8320M_SETTINGS_BODY));
    generator_grab(&msg1);

    for (int n = 0; n < NUM_METER_SLOTS && n < 32; n++)
    {
        if (emeter[n].device_name == nullptr)
            continue;
        unsigned char setup[PTC8320M_SETUP_FRAME];
        send_frame(setup, ptc8320m_error_unit_setup_frame(setup, n));
        generator_grab(&msg1);
        /* Its reply is taken up by the next collection. */
        send_simple_command(PTC8320M_ERROR_UNIT_0 + n, PTC8320M_ERROR_UNIT_COMMAND);
    }
    record_in_force(&r, request);
}

void *generator_ptc8320m_thread(void *arg)
{
    (void) arg;
    run_log("Generator thread PTC8320M\n");
    if (!generator_open_command_port())
        return nullptr;
    generator_grab_init(&msg1, 0);
    sleep(1);
    shared_store(&generator.no_response, 1);
    post_display_code(DISPLAY_GENERATOR);
    config_generator();
    run_log("Generator initialised\n");
    generator_ptc8320m_update_settings();
    generator_wake_loop(generator_ptc8320m_update_settings, service_reference_queue);
    return nullptr;
}

void generator_ptc8320m_initiate_update(void)
{
    generator_post_update();
}

int generator_ptc8320m_get_settings(void)
{
    return 0;
}

namespace
{
/* The current goes in whole percent of a basic current of 5 A, of 50 A
   above 10 A. */
double ptc8320m_current_step(double amps)
{
    return amps > 10.0 ? 0.5 : 0.05;
}
}

/* The settings body's fields, truncated: tenths of a volt in four digits,
   percent of the basic current in three, tenths of a degree in four
   characters (a minus sign among them). */
const generator_output_t generator_ptc8320m_output = {
    1,
    0.0,
    {0.0, 999.9, 0.1, 1, nullptr},
    {0.0, 499.5, 0.0, 1, ptc8320m_current_step},
    {-99.9, 999.9, 0.1, 1, nullptr},
    nullptr,
    1,
};
