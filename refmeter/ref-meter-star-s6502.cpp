/*
 * Star S6502 reference meter, on a serial port of its own (the configured
 * speed, 8 data bits, no parity). After two set-up messages it is asked
 * for its readings once a second and answers 82 bytes: two bytes, then
 * sixteen 5-byte signed packed-decimal fields. Its currents and powers are
 * relative to the current range the Star source has selected, so they are
 * multiplied by the generator's current scaling.
 */
#include "refmeter/ref-meter-star-s6502.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "control/cal-control.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "serial/serial.h"

namespace
{
const uint8_t setup_1[] = {0x81, 0xF3, 0x7F};
const uint8_t setup_2[] = {0x80, 0xF1, 0xF0, 0xF0, 0xF0, 0x7F, 0x83, 0xF6, 0x7F, 0x82, 0xF1, 0xF0, 0xF0, 0xF0, 0x7F};
const uint8_t request[] = {0xE8, 0x00};
const int BUFFER = 500;

/* A field scaled by the current range at the moment it is decoded. */
float scaled(long long value)
{
    return (float) (value * generator_current_scaling() / 10000.0);
}

float plain(long long value)
{
    return (float) (value / 10000.0);
}
}

long long star_s6502_field(const uint8_t *f)
{
    long long v = 0;
    for (int k = 1; k <= 4; k++)
        v = v * 100 + (f[k] >> 4) * 10 + (f[k] & 0x0F);
    return (f[0] & 1) ? -v : v;
}

int star_s6502_decode(const uint8_t *reply, int len, long long fields[STAR_S6502_FIELDS])
{
    if (len != STAR_S6502_REPLY)
        return -1;
    for (int k = 0; k < STAR_S6502_FIELDS; k++)
        fields[k] = star_s6502_field(reply + 2 + 5 * k);
    return 0;
}

int ref_emeter_get(void)
{
    ref_meter_write(ref_meter_readings.port, request, (int) sizeof(request));
    uint8_t buf[BUFFER];
    int got = 0;
    while (got <= STAR_S6502_REPLY - 1)
    {
        int n = serial_read(ref_meter_readings.port, buf + got, BUFFER - got, 5000);
        if (n <= 0)
            break;
        got += n;
    }
    star_s6502_take_reply(buf, got);
    return 0;
}

void star_s6502_take_reply(const uint8_t *reply, int len)
{
    long long f[STAR_S6502_FIELDS];
    if (star_s6502_decode(reply, len, f) != 0)
    {
        /* Nothing, too little before the time-out, or too much: unanswered,
           and the log tells which. */
        if (len == 0)
            ref_meter_note_no_response();
        else
            ref_meter_note_wrong_length("Star S6502", len, STAR_S6502_REPLY);
        return;
    }
    if (ref_meter_readings.log_responses)
        run_log("%s\n", log_hex(reply, len).c_str());

    bool steady = true;
    for (int p = 0; p < 3; p++)
    {
        bool phase_steady = ref_emeter_update_voltage(p, plain(f[p])) != 0;
        phase_steady &= ref_emeter_update_current(p, scaled(f[3 + p])) != 0;
        phase_steady &= ref_emeter_update_active_power(p, scaled(f[6 + p])) != 0;
        phase_steady &= ref_emeter_update_reactive_power(p, scaled(f[10 + p])) != 0;
        steady &= phase_steady;
    }
    /* The power-factor pair belongs to phase 1 and is not judged. */
    ref_emeter_update_power_factor(0, plain(f[14]));
    ref_emeter_update_reactive_power_factor(0, plain(f[15]));
    for (int p = 0; p < 3; p++)
    {
        ref_meter_phase_t *r = &ref_meter_readings.phase[p];
        /* This thread is the record's one writer; other threads read it. */
        shared_store(&r->apparent_power, r->voltage * r->current);
        shared_store(&r->apparent_power_changing, r->current_changing || r->voltage_changing);
        shared_store(&r->phase_shift, atan2(r->reactive_power, r->active_power));
        shared_store(&r->phase_shift_changing, r->active_power_changing || r->reactive_power_changing);
    }
    ref_meter_publish_readings(steady);
}

void *reference_emeter_star_s6502_thread(void *arg)
{
    (void) arg;
    if (ref_meter_readings.device_name == nullptr)
    {
        ref_meter_alert_no_interface();
        return nullptr;
    }
    ref_meter_readings.port = ref_meter_open_port(ref_meter_readings.device_name, ref_meter_readings.baud_rate);
    if (ref_meter_readings.port < 0)
    {
        ref_meter_alert_no_interface();
        return nullptr;
    }
    usleep(500000);
    ref_meter_write(ref_meter_readings.port, setup_1, (int) sizeof(setup_1));
    usleep(500000);
    ref_meter_write(ref_meter_readings.port, setup_2, (int) sizeof(setup_2));
    usleep(500000);
    for (;;)
    {
        ref_emeter_get();
        usleep(1000000);
    }
    return nullptr;
}
