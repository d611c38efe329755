// The meter line's frame, seen from the meter's side: the reader that picks
// request frames out of the incoming bytes and the builder of reply frames.
// Frame: 0x68, six address bytes, 0x68, control code, data length L, L data
// bytes, checksum (sum modulo 256 from the first 0x68 through the last data
// byte), 0x16. Requests may be preceded by any number of 0xFE bytes.
// Pure code: no I/O, fed byte by byte.
#ifndef SIM_METER_FRAME_H
#define SIM_METER_FRAME_H

#include <cstdint>

enum
{
    METER_FRAME_START = 0x68,
    METER_FRAME_END = 0x16,
    METER_FRAME_CONTROL = 0x23,     // the only control code meters answer
    METER_FRAME_OVERHEAD = 12,      // frame bytes besides the data
    METER_FRAME_MAX_REQUEST_DATA = 200,
    METER_FRAME_MAX_REPLY_DATA = 66, // longest reply data the host accepts
    METER_FRAME_BUFFER = 256,
};

typedef struct
{
    int ptr;                          // bytes of the frame assembled so far, 0 while hunting
    int len;                          // total length of the frame being assembled
    uint8_t msg[METER_FRAME_BUFFER];  // the frame from its first 0x68
    int frames;                       // good frames found
    int bad_frames;                   // frames dropped for checksum, end byte or layout
} meter_frame_reader_t;

void meter_frame_reader_init(meter_frame_reader_t *r);

// Feed one byte. Returns the length of a good frame, which is then in
// r->msg, when this byte completed one; otherwise 0.
int meter_frame_feed(meter_frame_reader_t *r, uint8_t byte);

// Build a frame with the given address, control code and data into out,
// which must hold len + METER_FRAME_OVERHEAD bytes. Returns the frame length.
int meter_frame_build(uint8_t *out, const uint8_t address[6], uint8_t control, const uint8_t *data, int len);

uint8_t meter_frame_checksum(const uint8_t *p, int n);

#endif
