/*
 * Frames of the TF9100 bench source: 0x02, address 0x41, command, body,
 * checksum, 0x17. The checksum is the 8-bit sum of the command and the
 * body; a sum of 0x17 goes as 0xE8, so that 0x17 only ever ends a frame.
 * The source takes phase A's voltage, phase angle and current as levels
 * out of 4096 of a full scale. Pure functions: no I/O here.
 */
#ifndef CALBENCH_TF9100_H
#define CALBENCH_TF9100_H

#include <cstdint>

/* Frame tags and addresses of the TF9100 bench (named apart from the
   PTC8320M bench's tags of the same values). */
enum
{
    TF9100_MSG_TAG_ERROR_MONITOR = 1,
    TF9100_MSG_TAG_GENERATOR = 2,
    TF9100_GENERATOR_ADDRESS = 0x41,
    TF9100_CONFIG_ADDRESS = 255,
    ERROR_MONITOR_ADDRESS_START = 66,
    ERROR_MONITOR_ADDRESS_END = 81
};

/* Commands. Only the three settings commands are sent. */
enum
{
    TF9100_GENERATOR_COMMAND_SET_CONFIGURATION = 4,
    TF9100_GENERATOR_COMMAND_SET_VOLTAGE = 5,
    TF9100_GENERATOR_COMMAND_SET_PHASE = 6,
    TF9100_GENERATOR_COMMAND_SET_CURRENT = 7,
    TF9100_GENERATOR_COMMAND_0B = 11,
    TF9100_ERROR_MONITOR_COMMAND_CONFIGURE = 2,
    TF9100_ERROR_MONITOR_COMMAND_READ_ERROR = 3,
    TF9100_ERROR_MONITOR_COMMAND_04 = 4,
    TF9100_ERROR_MONITOR_COMMAND_07 = 7,
    TF9100_ERROR_MONITOR_COMMAND_09 = 9,
    TF9100_ERROR_MONITOR_COMMAND_0A = 10,
    TF9100_ERROR_MONITOR_COMMAND_READ_ERROR2 = 11,
    TF9100_ERROR_MONITOR_COMMAND_0C = 12
};

enum { TF9100_FRAME_MAX = 12 };

/* The spans the source takes. */
#define TF9100_MAX_VOLTAGE 264.0
#define TF9100_MAX_ANGLE 360.0
#define TF9100_MAX_CURRENT 100.0

/* The current range for a current: its index in the range table (0: 120 A
   up to 6: 0.12 A); *range_code receives the code sent for it. A current
   goes on the smallest range of which it is at most 5.5/6, everything above
   55 A on the 120 A range. */
int current_range_select(double current, int *range_code);
/* The full scale (A) of the range of that index. */
double tf9100_current_range(int index);

/* Frames of the three settings commands; each returns the frame's length,
   or 0 when the value is outside the source's span (nothing to send).
   The phase angle is in degrees, -360 to 360 (a negative angle goes as
   360 more; 0 goes as 360). A current below 0.0005 A goes as level 0 on
   *last_range (8 while it is negative); any other current sets it. */
int tf9100_voltage_frame(uint8_t out[TF9100_FRAME_MAX], double volts);
int tf9100_phase_frame(uint8_t out[TF9100_FRAME_MAX], double degrees);
int tf9100_current_frame(uint8_t out[TF9100_FRAME_MAX], double amps, int *last_range);

#endif
