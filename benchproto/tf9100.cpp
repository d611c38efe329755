/* Frames of the TF9100 bench source. */
#include "benchproto/tf9100.h"

#include <cstdio>
#include <cstring>

#include "benchproto/bench-frame.h"

namespace
{
// This is the checksum setup passed to bench_frame_checksum.
const bench_frame_sum_t tf9100_sum = {2, 1};

// The zero at the end stops the range search. It has no code in range_codes.
const double ranges[] = {120.0, 60.0, 12.0, 6.0, 1.2, 0.6, 0.12, 0.0};
const int range_codes[] = {9, 8, 6, 5, 3, 2, 0};

// The layout is tag, address, command, body, checksum and end byte, so the length is body_len + 5.
// The checksum covers out[2] up to the byte before it.
int frame(uint8_t *out, int command, const uint8_t *body, int body_len)
{
    out[0] = TF9100_MSG_TAG_GENERATOR;
    out[1] = TF9100_GENERATOR_ADDRESS;
    out[2] = (uint8_t) command;
    memcpy(out + 3, body, (size_t) body_len);
    const int len = body_len + 5;
    out[len - 2] = bench_frame_checksum(out, tf9100_sum.sum_from, len - 2, &tf9100_sum);
    out[len - 1] = BENCH_FRAME_END;
    return len;
}

/* A level out of 4096 of full scale, rounded to the nearest. */
int level(double value, double full_scale)
{
    // For example, 230 V on 264 V gives 3568.48, plus 0.5, truncated to 3568.
    return (int) (value * 4096.0 / full_scale + 0.5);
}
}

double tf9100_current_range(int index)
{
    // Any index outside 0 to 6, the zero entry included, gives 0.
    return index >= 0 && index < 7 ? ranges[index] : 0.0;
}

int current_range_select(double current, int *range_code)
{
    int index = 0;
    // Above 55 A the 120 A range is used. Otherwise the loop walks down from 12 A and stops at the
    // first range the current exceeds 5.5/6 of, choosing the next larger one. For example, 10 A is
    // above 5.5 on the 6 A range, so the 12 A range is used, with code 6.
    if (!(current > 55.0))
    {
        index = 6;
        /* A current right at a threshold (1.1 A, say) stays on the smaller
           range whatever the rounding of the threshold's product. */
        for (int j = 2; ranges[j] > 0.0; j++)
            if (current > ranges[j] * 5.5 / 6.0 * (1.0 + 1e-12))
            {
                index = j - 1;
                break;
            }
    }
    *range_code = range_codes[index];
    return index;
}

int tf9100_voltage_frame(uint8_t out[TF9100_FRAME_MAX], double volts)
{
    if (!(volts >= 0.0 && volts <= TF9100_MAX_VOLTAGE))
        return 0;
    char digits[8];
    snprintf(digits, sizeof(digits), "%04d", level(volts, TF9100_MAX_VOLTAGE));
    uint8_t body[5] = {0};
    memcpy(body + 1, digits, 4);
    return frame(out, TF9100_GENERATOR_COMMAND_SET_VOLTAGE, body, 5);
}

int tf9100_phase_frame(uint8_t out[TF9100_FRAME_MAX], double degrees)
{
    const double angle = degrees < 0.0 ? degrees + 360.0 : degrees;
    if (!(angle >= 0.0 && angle <= TF9100_MAX_ANGLE))
        return 0;
    char digits[8];
    // For example, 90 degrees gives 1024, and -90 becomes 270, which gives 3072.
    snprintf(digits, sizeof(digits), "%04d", angle == 0.0 ? 4096 : level(angle, TF9100_MAX_ANGLE));
    return frame(out, TF9100_GENERATOR_COMMAND_SET_PHASE, (const uint8_t *) digits, 4);
}

int tf9100_current_frame(uint8_t out[TF9100_FRAME_MAX], double amps, int *last_range)
{
    if (!(amps >= 0.0 && amps <= TF9100_MAX_CURRENT))
        return 0;
    int code, value;
    // A near-zero current keeps the previous range code and leaves *last_range unchanged.
    if (amps < 0.0005)
    {
        code = *last_range < 0 ? 8 : *last_range;
        value = 0;
    }
    else
    {
        const int index = current_range_select(amps, &code);
        *last_range = code;
        value = level(amps, ranges[index]);
    }
    char digits[16];
    // For example, 10 A on the 12 A range gives "63413". The frame is 12 bytes, the maximum.
    snprintf(digits, sizeof(digits), "%1d%04d", code, value);
    // The first body byte is 0x05 only when a non-zero current is on the 0.12 A range.
    uint8_t body[7] = {(uint8_t) (code == 0 && value != 0 ? 0x05 : 0x00), 0};
    memcpy(body + 2, digits, 5);
    return frame(out, TF9100_GENERATOR_COMMAND_SET_CURRENT, body, 7);
}
