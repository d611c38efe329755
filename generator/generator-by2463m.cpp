/*
 * BY2463M source driver. The source is single-phase and takes short binary
 * messages beginning with 0x5E after an acknowledge handshake (0x88) on a
 * serial line at the configured speed, 8 data bits, no parity. It is read
 * as the bench's reference meter on the same line once a second: its
 * replies are semicolon-separated text with its own level reports (6-byte
 * binary frames) mixed in. Its readings go into the reference record only
 * when no reference meter of its own is configured.
 */
#include "generator/generator-by2463m.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "refmeter/by2463m.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

int by2463m_read_timeout_ms = BY2463M_READ_TIMEOUT_MS;

namespace
{
const unsigned char handshake = 0x88;
const unsigned char configuration[] = {0x5E, 0x90, 0x11, 0x02, 0x03, 0xE8, 0x05, 0x00, 0x00, 0x10,
                                       0x27, 0x00, 0x10, 0x27, 0x00, 0x10, 0x27, 0x00, 0x07, 0x01};
const unsigned char stop_message[] = {0x5E, 0x91, 0x00};
const int READ_BYTES = 5000;

/* 1 while the operator has been told the source does not answer. */
int silence_reported;

/* The fault lines of the source's line. */
fault_log_t faults = FAULT_LOG_INITIALISER("BY2463M source");

void bj_write(const unsigned char *bytes, int n)
{
    generator_log_request(bytes, n);
    generator_write(bytes, n);
}

void send_step(int step)
{
    unsigned char m[3];
    by2463m_binary_request(step, m);
    bj_write(m, 3);
}

/* Level frame kinds: 0xA0 + p voltage, 0xA3 + p current, 0xA6 + p angle of
   phase p. Each phase has a readings record of its own, and its value goes
   into element 0 of it. */
void take_level(int kind, int value)
{
    const int offset = kind - 0xA0;
    if (offset >= 0 && offset < 9)
    {
        const int p = offset % 3;
        generator_readings_t *r = &generator.current_readings[p];
        switch (offset / 3)
        {
        case 0:
            r->voltage_percentage = value;
            shared_store(&r->voltage[0], (double) value * generator.current_settings.voltage_range / 1000.0);
            break;
        case 1:
            r->current_percentage = value;
            shared_store(&r->current[0], (double) value * generator.current_settings.current_range / 1000.0);
            break;
        default:
            shared_store(&r->phase_shift[0], (double) value);
            fprintf(log_file, "Phase shift[%d] is %f\n", p, (double) value);
            break;
        }
    }
    post_display_code(DISPLAY_GENERATOR);
}

/* One reply: the text, once the level frames are taken out of it. A reply
   that was only level frames is followed by one more read for the text. */
int receive(unsigned char *out, int max)
{
    static unsigned char buf[READ_BYTES + 1];
    for (int reads = 0; reads < 2; reads++)
    {
        int n = serial_read(generator.port, buf, READ_BYTES, by2463m_read_timeout_ms);
        if (n <= 0)
            return n;
        fprintf(log_file, "XXX ");
        for (int k = 0; k < n; k++)
            fprintf(log_file, "%02X ", buf[k]);
        fprintf(log_file, "\n");
        fflush(log_file);
        if (n > 5)
            n = by2463m_take_level_frames(buf, n, take_level);
        if (n > 0)
        {
            if (n > max)
                n = max;
            memcpy(out, buf, (size_t) n);
            return n;
        }
    }
    return 0;
}

void log_settings(const generator_settings_t *r)
{
    fprintf(log_file, "Settings %.3f %.5f %.3f %.2f\n", r->phase[0].voltage, r->phase[0].current,
            r->phase[0].phase_shift, r->frequency);
    fflush(log_file);
}
}

int by2463m_power_factor_code(double phase_shift)
{
    /* The source's codes by the current's lag, 0 to 360 degrees: power
       factors 0.25, 0.5 and 0.8 lagging, 1, then 0.8, 0.5 and 0.25 leading
       (a leading angle of the settings, -36.87 degrees, is 323.13 here).
       Each code stands for the angles within the tolerance of its own. */
    static const struct
    {
        double degrees;
        int code;
    } codes[] = {{75.5, 0}, {60.0, 1}, {36.9, 2}, {0.0, 3}, {323.1, 5}, {300.0, 6}, {284.5, 7}};
    double lag = std::fmod(phase_shift, 360.0);
    if (lag < 0.0)
        lag += 360.0;
    for (const auto &c : codes)
    {
        double apart = std::fabs(lag - c.degrees);
        if (std::fmin(apart, 360.0 - apart) <= GENERATOR_ANGLE_TOLERANCE + 1e-9)
            return c.code;
    }
    return -1;
}


int by2463m_current_range_code(double current)
{
    return current > 10.0 ? 0x40 : current > 1.0 ? 0x20 : current > 0.2 ? 0x05 : 0x01;
}

int by2463m_voltage_range(double voltage)
{
    return voltage < 100.0 ? 57700 : voltage < 220.0 ? 100000 : voltage < 380.0 ? 220000 : 380000;
}

int by2463m_set_source_message(const generator_settings_t *r, double last_voltage, unsigned char out[7])
{
    /* The current goes in hundredths of an ampere; a product a rounding
       error below a whole number counts as that number. */
    double hundredths = r->phase[0].current * 100.0;
    long long value = (long long) (hundredths + 1e-6);
    if (!(hundredths >= 0.0) || value > 0xFFFF)
        return 0;
    /* Without current no angle goes out: any code will do. */
    int pf = by2463m_power_factor_code(r->phase[0].phase_shift);
    if (pf < 0 && value > 0)
        return 0;
    out[0] = 0x5E;
    out[1] = last_voltage == 0.0 ? 0x9C : 0x92;
    out[2] = 0x04;
    out[3] = (unsigned char) (pf < 0 ? 3 : pf);
    out[4] = (unsigned char) (value >> 8);
    out[5] = (unsigned char) (value & 0xFF);
    out[6] = (unsigned char) by2463m_current_range_code(r->phase[0].current);
    return 7;
}

namespace
{
/* How a handshake ended. */
enum
{
    ACK_NONE = 0,      /* no acknowledgement in every attempt */
    ACK_ANSWERED = 1,
    ACK_SET_ASIDE = 2  /* stopped between attempts for a waiting settings request */
};

/* The handshake, up to BY2463M_ACK_ATTEMPTS attempts of 500 ms; with
   give_way it stops before an attempt once a settings request waits. */
int acknowledge(bool give_way)
{
    unsigned char buf[101];
    for (int attempt = 0; attempt < BY2463M_ACK_ATTEMPTS; attempt++)
    {
        if (give_way && generator_update_waiting())
        {
            run_log("Generator reading set aside for an update\n");
            return ACK_SET_ASIDE;
        }
        bj_write(&handshake, 1);
        int n = serial_read(generator.port, buf, 100, 500);
        bool answered = n >= 1 && buf[0] == handshake;
        if (n >= 1 && !answered)
            fault_log_bytes(&faults, "handshake answer dropped, not 88", buf, n);
        generator_note_exchange(answered);
        if (answered)
        {
            silence_reported = 0;
            return ACK_ANSWERED;
        }
    }
    /* Told once; the thread goes on serving updates and asks again. */
    if (!silence_reported)
        post_display_message(DISPLAY_ALERT, "The generator does not answer the handshake");
    silence_reported = 1;
    return ACK_NONE;
}
}

int test_ack(void)
{
    return acknowledge(false);
}

void generator_bj_conf(void)
{
    run_log("Sending Initialisation to the generator\n");
    bj_write(configuration, (int) sizeof(configuration));
    run_log("Initialisation sent\n");
    sleep(5);
}

void generator_by2463m_update_settings(void)
{
    generator_settings_t r;
    int request = generator_take_request(&r);
    if (!test_ack())
    {
        generator_record_update(&r, request, 0);
        return;
    }
    log_settings(&r);
    if (r.phase[0].voltage == 0.0 && r.phase[1].voltage == 0.0 && r.phase[2].voltage == 0.0)
    {
        bj_write(stop_message, (int) sizeof(stop_message));
    }
    else
    {
        unsigned char m[7];
        if (by2463m_set_source_message(&r, generator.current_settings.phase[0].voltage, m) == 0)
        {
            /* Refused whole: the source never puts out another angle or
               current than the one asked for. */
            char text[DISPLAY_TEXT_SIZE];
            if (by2463m_power_factor_code(r.phase[0].phase_shift) < 0)
                snprintf(text, sizeof(text), "BY2463M has no power-factor code for %.2f degrees",
                         r.phase[0].phase_shift);
            else
                snprintf(text, sizeof(text), "BY2463M current %.3f A does not fit the source's message",
                         r.phase[0].current);
            fprintf(log_file, "%s\n", text);
            fflush(log_file);
            post_display_message(DISPLAY_ALERT, text);
            generator_record_update(&r, request, 0);
            return;
        }
        generator_set_voltage_range(by2463m_voltage_range(r.phase[0].voltage));
        generator_set_current_range(10000);
        bj_write(m, 7);
    }
    for (int p = 0; p < 3; p++)
        shared_store(&generator.current_readings[p].frequency, (double) (long long) (r.frequency * 10.0));
    generator_record_update(&r, request, 1);
    post_display_code(DISPLAY_GENERATOR);
}

int get_ref_meter_values(void)
{
    /* The source is the reference only when no meter of its own is
       configured: two instruments never write one record. The reading
       stops before its next step for a waiting settings request. */
    const by2463m_link_t link = {send_step, receive, 0, ref_meter_readings.type == REF_METER_TYPE_MANUAL,
                                 generator_update_waiting};
    by2463m_cycle(&link);
    return 0;
}

/* The reading of every tick: it gives way to a settings request that
   comes meanwhile, between handshake attempts and between its steps. */
int generator_by2463m_get_settings(void)
{
    if (acknowledge(true) == ACK_ANSWERED)
        get_ref_meter_values();
    return 0;
}

void *generator_by2463m_thread(void *arg)
{
    (void) arg;
    if (!generator_open_command_port())
        return nullptr;
    sleep(1);
    shared_store(&generator.no_response, 1);
    post_display_code(DISPLAY_GENERATOR);
    test_ack();
    generator_bj_conf();
    run_log("Generator initialised\n");
    generator_by2463m_update_settings();
    generator_wake_loop(generator_by2463m_update_settings);
    return nullptr;
}

void generator_by2463m_initiate_update(void)
{
    generator_post_update();
}

/* Hundredths of an ampere in two bytes, truncated; no voltage in its
   messages (it puts out its own, the bench's 230 V); an angle only as one
   of its power-factor codes. */
const generator_output_t generator_by2463m_output = {
    0,
    230.0,
    {0.0, 0.0, 0.0, 0, nullptr},
    {0.0, 655.35, 0.01, 1, nullptr},
    {0.0, 0.0, 0.0, 0, nullptr},
    by2463m_power_factor_code,
    1,
};
