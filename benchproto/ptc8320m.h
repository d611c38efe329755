/*
 * Frames of the PTC8320M bench: its source and the per-position error
 * units share one line and one frame family, 0x01, address, command, body,
 * checksum, 0x17. The checksum is the 8-bit sum of the command and the
 * body, sent as computed (a checksum of 0x17 is not replaced). Pure
 * functions: no I/O here.
 */
#ifndef CALBENCH_PTC8320M_H
#define CALBENCH_PTC8320M_H

#include <cstdint>

enum
{
    PTC8320M_SOURCE = 0x92,
    PTC8320M_CONFIGURATION = 0xFF,
    PTC8320M_ERROR_UNIT_0 = 0x42, /* 0x42 + n: the error unit of meter position n */
    PTC8320M_SET = 0x02,
    PTC8320M_SWITCH_OFF = 0x03,
    PTC8320M_PASS_THROUGH_ON = 0x0E,
    PTC8320M_PASS_THROUGH_OFF = 0x0F,
    PTC8320M_ERROR_UNIT_COMMAND = 0x0B,
    PTC8320M_SETTINGS_BODY = 38,
    PTC8320M_SHORT_FRAME = 5,
    PTC8320M_SETUP_FRAME = 18,
    PTC8320M_SETTINGS_FRAME = 43
};

/* A frame of the family into out; its length, or -1 when it would not fit
   capacity bytes. */
int ptc8320m_frame(uint8_t *out, int capacity, int address, int command, const char *body, int body_len);

/* A short command: 01 address command command 17. */
int ptc8320m_short_frame(uint8_t out[PTC8320M_SHORT_FRAME], int address, int command);

/* 01 FF 02 "0000000000001" 73 17. */
int ptc8320m_configuration_frame(uint8_t out[PTC8320M_SETUP_FRAME]);

/* The set-up of the error unit of meter position n (0 to 31). */
int ptc8320m_error_unit_setup_frame(uint8_t out[PTC8320M_SETUP_FRAME], int position);

/* The 38-character settings body for phase A's voltage (V), current (A),
   phase angle (degrees) and the frequency (Hz), every value truncated
   toward zero. 0, or -1 when a value does not fit its field (1000 V or
   more, 100 Hz or more, angles of -100 degrees or less or of 1000 or more,
   a percentage of the basic current above 999): then nothing is to be
   sent. */
int ptc8320m_settings_body(double volts, double amps, double degrees, double hertz,
                           char out[PTC8320M_SETTINGS_BODY + 1]);

#endif
