/*
 * BY2463M reference meter on a serial port of its own (the configured
 * speed, 8 data bits, no parity), in two variants: the ASCII meter takes
 * "1" + a letter + carriage return, the byte-coded one 0x5E, 0xB0 + step,
 * 0 after a set-up of repeated "f". Both answer semicolon-separated text.
 */
#include <cstdio>
#include <unistd.h>

#include "control/cal-control.h"
#include "refmeter/by2463m.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

namespace
{
/* Attempts of the byte-coded meter's set-up before it counts as silent:
   each waits 100 ms for an answer. */
const int SETUP_ATTEMPTS = 100;

bool binary_variant()
{
    return ref_meter_readings.type == REF_METER_TYPE_BY2463M_X;
}

void send_step(int step)
{
    static const char requests[] = "UIDYPQS";
    unsigned char m[3] = {'1', (unsigned char) requests[step], '\r'};
    if (binary_variant())
        by2463m_binary_request(step, m);
    ref_meter_write(ref_meter_readings.port, m, 3);
}

int receive(unsigned char *buf, int max)
{
    int n = serial_read(ref_meter_readings.port, buf, max, 30000);
    fprintf(log_file, "we got %d\n", n);
    fflush(log_file);
    return n;
}
}

int ref_meter_by2463m_initialise(void)
{
    if (ref_meter_readings.device_name == nullptr)
        return 0;
    ref_meter_readings.port = ref_meter_open_port(ref_meter_readings.device_name, ref_meter_readings.baud_rate);
    if (ref_meter_readings.port < 0)
        return 0;
    usleep(500000);
    if (!binary_variant())
    {
        ref_meter_write(ref_meter_readings.port, "\r", 1);
    }
    else
    {
        /* "f" until the meter answers; a meter that stays silent is shown
           as not answering, and the cycles go on asking it. */
        int attempt = 0;
        for (; attempt < SETUP_ATTEMPTS; attempt++)
        {
            ref_meter_write(ref_meter_readings.port, "f", 1);
            char buf[501];
            int n = serial_read(ref_meter_readings.port, buf, 500, 100);
            if (ref_meter_readings.log_responses)
            {
                fprintf(log_file, "66 Got %d\n", n);
                if (n > 0)
                {
                    buf[n] = '\0';
                    fprintf(log_file, "%s\n", buf);
                }
                fflush(log_file);
            }
            if (n != 0)
                break;
        }
        if (attempt == SETUP_ATTEMPTS)
            ref_meter_note_no_response();
    }
    usleep(500000);
    return 1;
}

int ref_meter_by2463m_get(void)
{
    /* The ASCII meter reports its phase angles after the line angles. */
    const by2463m_link_t link = {send_step, receive, binary_variant() ? 0 : 1, 1, nullptr};
    by2463m_cycle(&link);
    return 0;
}

void *reference_emeter_by2463m_thread(void *arg)
{
    (void) arg;
    if (!ref_meter_by2463m_initialise())
    {
        ref_meter_alert_no_interface();
        return nullptr;
    }
    for (;;)
    {
        ref_meter_by2463m_get();
        usleep(1000000);
    }
    return nullptr;
}
