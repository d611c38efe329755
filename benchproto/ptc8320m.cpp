/* Frames of the PTC8320M bench's source and error units. */
#include "benchproto/ptc8320m.h"

#include <cstdio>
#include <cstring>

#include "benchproto/bench-frame.h"

namespace
{
/* The sum covers the command and the body; no stand-in for 0x17. */
const bench_frame_sum_t ptc_sum = {2, 0};
}

int ptc8320m_frame(uint8_t *out, int capacity, int address, int command, const char *body, int body_len)
{
    return bench_frame_build(out, capacity, (uint8_t) address, (uint8_t) command, body, body_len, &ptc_sum);
}

int ptc8320m_short_frame(uint8_t out[PTC8320M_SHORT_FRAME], int address, int command)
{
    return ptc8320m_frame(out, PTC8320M_SHORT_FRAME, address, command, nullptr, 0);
}

int ptc8320m_configuration_frame(uint8_t out[PTC8320M_SETUP_FRAME])
{
    return ptc8320m_frame(out, PTC8320M_SETUP_FRAME, PTC8320M_CONFIGURATION, PTC8320M_SET, "0000000000001", 13);
}

int ptc8320m_error_unit_setup_frame(uint8_t out[PTC8320M_SETUP_FRAME], int position)
{
    char body[16];
    snprintf(body, sizeof(body), "%02d%05d000001", 8, 144);
    return ptc8320m_frame(out, PTC8320M_SETUP_FRAME, PTC8320M_ERROR_UNIT_0 + position, PTC8320M_SET, body, 13);
}

int ptc8320m_settings_body(double volts, double amps, double degrees, double hertz,
                           char out[PTC8320M_SETTINGS_BODY + 1])
{
    const bool large = amps > 10.0;
    const int basic = large ? 5000 : 500;
    const double percent = large ? amps * 2.0 : amps / 0.05;
    const int angle = degrees == 0.0 ? 3600 : (int) (degrees * 10.0);
    /* Each field is checked before it is converted: a value out of its
       field's range would shift every field after it. */
    if (!(volts * 10.0 < 10000.0 && volts * 10.0 > -1000.0) || !(hertz * 100.0 < 10000.0 && hertz >= 0.0) ||
        !(degrees * 10.0 > -1000.0 && degrees * 10.0 < 10000.0) || !(percent < 1000.0 && percent > -100.0))
        return -1;
    char text[64];
    const int n = snprintf(text, sizeof(text), "%01d%04d%04d%04d%01d%01d%01d%04d%03d%015d", 4, (int) (volts * 10.0),
                           basic, (int) (hertz * 100.0), 0, 0, 0, angle, (int) percent, 0);
    if (n != PTC8320M_SETTINGS_BODY)
        return -1;
    memcpy(out, text, PTC8320M_SETTINGS_BODY + 1);
    return 0;
}
