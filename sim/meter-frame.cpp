// Device-side framing of the meter line (see meter-frame.h for the layout).
#include "sim/meter-frame.h"

#include <cstring>

void meter_frame_reader_init(meter_frame_reader_t *r)
{
    memset(r, 0, sizeof(*r));
}

uint8_t meter_frame_checksum(const uint8_t *p, int n)
{
    unsigned sum = 0;
    for (int i = 0; i < n; i++)
        sum += p[i];
    return (uint8_t) sum;
}

int meter_frame_feed(meter_frame_reader_t *r, uint8_t byte)
{
    if (r->ptr == 0)
    {
        // Hunting: preamble bytes and noise are passed over.
        if (byte == METER_FRAME_START)
        {
            r->msg[0] = byte;
            r->ptr = 1;
            r->len = METER_FRAME_BUFFER;
        }
        return 0;
    }
    if ((r->ptr == 7 && byte != METER_FRAME_START) || (r->ptr == 9 && byte > METER_FRAME_MAX_REQUEST_DATA))
    {
        // No frame after all (no second start byte, or a length no request
        // has). A real frame may start inside the bytes taken so far: hunt
        // again through them and this byte. Too few bytes for a whole frame,
        // so none can complete here.
        uint8_t again[10];
        int n = r->ptr - 1;
        memcpy(again, r->msg + 1, (size_t) n);
        again[n++] = byte;
        r->bad_frames++;
        r->ptr = 0;
        for (int i = 0; i < n; i++)
            meter_frame_feed(r, again[i]);
        return 0;
    }
    if (r->ptr == 9)
        r->len = byte + METER_FRAME_OVERHEAD;
    r->msg[r->ptr++] = byte;
    if (r->ptr < r->len)
        return 0;
    int len = r->len;
    r->ptr = 0;
    if (r->msg[len - 1] != METER_FRAME_END || meter_frame_checksum(r->msg, len - 2) != r->msg[len - 2])
    {
        r->bad_frames++;
        return 0;
    }
    r->frames++;
    return len;
}

int meter_frame_build(uint8_t *out, const uint8_t address[6], uint8_t control, const uint8_t *data, int len)
{
    out[0] = METER_FRAME_START;
    memcpy(out + 1, address, 6);
    out[7] = METER_FRAME_START;
    out[8] = control;
    out[9] = (uint8_t) len;
    if (len > 0)
        memcpy(out + 10, data, (size_t) len);
    out[10 + len] = meter_frame_checksum(out, 10 + len);
    out[11 + len] = METER_FRAME_END;
    return len + METER_FRAME_OVERHEAD;
}
