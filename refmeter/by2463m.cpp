/* The BY2463M reports, level frames and readings cycle. */
#include "refmeter/by2463m.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/shared-access.h"
#include "refmeter/ref-meter-control.h"

namespace
{
// Reply buffer size; by2463m_cycle allocates one byte more so a reply of the full 500 bytes can
// still be terminated as text.
const int REPLY_BYTES = 500;

void log_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into log_file and flushes after each message, so every line is in the file as soon as it
// is logged.
void log_text(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_file, fmt, ap);
    va_end(ap);
    fflush(log_file);
}

// All three phases are always updated, because &= evaluates its right side even once steady is 0.
// Angles arrive in degrees and are stored in radians, so 90 becomes about 1.5708. Every step other
// than voltages, currents and angles is taken as power factors.
int store(int step, const double v[3])
{
    int steady = 1;
    for (int p = 0; p < 3; p++)
    {
        switch (step)
        {
        case BY2463M_VOLTAGES: steady &= ref_emeter_update_voltage(p, (float) v[p]) != 0; break;
        case BY2463M_CURRENTS: steady &= ref_emeter_update_current(p, (float) v[p]) != 0; break;
        case BY2463M_ANGLES: steady &= ref_emeter_update_phase_shift(p, (float) (v[p] * M_PI / 180.0)) != 0; break;
        default: steady &= ref_emeter_update_power_factor(p, (float) v[p]) != 0; break;
        }
    }
    return steady;
}

// Works from each phase's stored voltage, current, power factor and phase shift: apparent s = V I,
// active s * pf, reactive s * sin(shift). With 230 V and 5 A, s is 1150 VA, and at pf 0.8 active
// is 920 W.
void derive_powers()
{
    for (int p = 0; p < 3; p++)
    {
        ref_meter_phase_t *r = &ref_meter_readings.phase[p];
        /* This thread is the record's one writer; other threads read it. */
        double s = r->voltage * r->current;
        int changing = r->current_changing || r->voltage_changing;
        shared_store(&r->active_power, s * r->power_factor);
        shared_store(&r->reactive_power, s * sin(r->phase_shift));
        shared_store(&r->active_power_changing, changing || r->power_factor_changing);
        shared_store(&r->reactive_power_changing, changing || r->power_factor_changing);
        shared_store(&r->apparent_power, s);
        shared_store(&r->apparent_power_changing, changing);
    }
}
}

void by2463m_binary_request(int step, unsigned char out[3])
{
    out[0] = 0x5E;
    out[1] = (unsigned char) (0xB0 + step);
    out[2] = 0x00;
}

int by2463m_parse(int step, int nine_field_angles, const char *text, double values[3])
{
    // Up to nine conversions land in f, but only f[0..2] are returned, so each pattern must put
    // the three phase values there.
    float f[9];
    int want, got;
    switch (step)
    {
    case BY2463M_VOLTAGES:
        want = 9;
        got = sscanf(text, "U1;%f;U2;%f;U3;%f;U1Dc;%f;U2Dc;%f;U3Dc;%f;U12;%f;U23;%f;U31;%f", &f[0], &f[1], &f[2], &f[3],
                     &f[4], &f[5], &f[6], &f[7], &f[8]);
        break;
    case BY2463M_CURRENTS:
        want = 6;
        got = sscanf(text, "I1;%f;I2;%f;I3;%f;I1Dc;%f;I2Dc;%f;I3Dc;%f", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
        break;
    case BY2463M_ANGLES:
        if (nine_field_angles)
        {
            want = 9;
            /* The phase angles come last. */
            got = sscanf(text, "AU12;%f;AU23;%f;AU31;%f;AI12;%f;AI23;%f;AI31;%f;A1;%f;A2;%f;A3;%f", &f[3], &f[4],
                         &f[5], &f[6], &f[7], &f[8], &f[0], &f[1], &f[2]);
        }
        else
        {
            want = 3;
            got = sscanf(text, "A1;%f;A2;%f;A3;%f", &f[0], &f[1], &f[2]);
        }
        break;
    case BY2463M_POWER_FACTORS:
        want = 4;
        got = sscanf(text, "PF1;%f;PF2;%f;PF3;%f;PF;%f", &f[0], &f[1], &f[2], &f[3]);
        break;
    default:
        return 0;
    }
    // sscanf returns EOF on empty text and stops at the first mismatch, so a partial or reordered
    // report fails here.
    if (got != want)
        return 0;
    for (int p = 0; p < 3; p++)
        values[p] = f[p];
    return 1;
}

int by2463m_take_level_frames(unsigned char *buf, int len, void (*take)(int kind, int value))
{
    int at = 0;
    while (at < len)
    {
        // A byte that is not 0xC7, or a 0xC7 with too little left for a whole frame, is stepped
        // over and stays in the buffer.
        if (buf[at] != 0xC7 || len - at < BY2463M_LEVEL_FRAME)
        {
            at++;
            continue;
        }
        const unsigned char *f = buf + at;
        // Packed BCD, high nibble first: bytes 0x12, 0x34 give 1234.
        int value = (f[2] >> 4) * 1000 + (f[2] & 0x0F) * 100 + (f[3] >> 4) * 10 + (f[3] & 0x0F);
        take(f[1], value);
        // The tail moves down over the frame and at stays put, so the byte now at at is examined
        // next and back-to-back frames are all taken.
        memmove(buf + at, buf + at + BY2463M_LEVEL_FRAME, (size_t) (len - at - BY2463M_LEVEL_FRAME));
        len -= BY2463M_LEVEL_FRAME;
    }
    return len;
}

void by2463m_cycle(const by2463m_link_t *link)
{
    // cycle_steady falls on any silent, unreadable or moving step; all_answered falls only on a
    // silent one.
    bool cycle_steady = true, all_answered = true;
    for (int step = 0; step < BY2463M_STEPS; step++)
    {
        if (link->give_way != nullptr && link->give_way())
        {
            log_text("Generator reading set aside for an update\n");
            return;
        }
        link->send(step);
        unsigned char buf[REPLY_BYTES + 1];
        int n = link->receive(buf, REPLY_BYTES);
        if (n <= 0)
        {
            if (link->store)
                ref_meter_note_no_response();
            all_answered = cycle_steady = false;
        }
        else
        {
            // receive gives at most REPLY_BYTES, so the terminator fits and the reply can be
            // logged and scanned as text.
            buf[n] = '\0';
            log_text("%s\n", (const char *) buf);
            double v[3];
            if (!by2463m_parse(step, link->nine_field_angles, (const char *) buf, v))
            {
                log_text("Error in reference meter report message\n");
                cycle_steady = false;
            }
            else if (link->store && !store(step, v))
            {
                /* A value moved: no longer steady, from now on. */
                cycle_steady = false;
                ref_meter_publish_readings(0);
            }
        }
        // The pause follows every step, the last one too.
        usleep(400000);
    }
    if (!link->store)
        return;
    /* A cycle with a step unanswered stays "no response". */
    if (all_answered)
    {
        // Powers are derived whenever every step answered. A step that answered but could not be
        // read still lets them be derived, and the readings are then published as not steady.
        derive_powers();
        ref_meter_publish_readings(cycle_steady);
    }
}
