/* Framing of the 0x01 ... 0x17 bench frame family. */
#include "benchproto/bench-frame.h"

#include <cstring>

// The sum wraps modulo 256. Bytes summing to 0x117 give 0x17, which becomes 0xE8 only when
// end_stand_in is set.
uint8_t bench_frame_checksum(const uint8_t *frame, int from, int to, const bench_frame_sum_t *sum)
{
    uint8_t s = 0;
    for (int k = from; k < to; k++)
        s = (uint8_t) (s + frame[k]);
    if (sum->end_stand_in && s == BENCH_FRAME_END)
        s = BENCH_FRAME_END_STAND_IN;
    return s;
}

int bench_frame_build(uint8_t *out, int capacity, uint8_t address, uint8_t command, const char *body,
                      int body_len, const bench_frame_sum_t *sum)
{
    // The framing takes five bytes: start, address, command, checksum and end. An empty body gives
    // a 5-byte frame.
    int len = body_len + 5;
    if (body_len < 0 || len > capacity)
        return -1;
    out[0] = BENCH_FRAME_START;
    out[1] = address;
    out[2] = command;
    if (body_len > 0)
        memcpy(out + 3, body, (size_t) body_len);
    // The checksum span runs from sum_from to the end of the body. With sum_from 2 it skips the
    // start byte and the address.
    out[len - 2] = bench_frame_checksum(out, sum->sum_from, len - 2, sum);
    out[len - 1] = BENCH_FRAME_END;
    return len;
}

int bench_frame_checksum_ok(const uint8_t *frame, int len, const bench_frame_sum_t *sum)
{
    // A shorter frame cannot hold a span plus checksum and end byte, so it fails instead of being
    // summed over an empty span.
    if (len < sum->sum_from + 2)
        return 0;
    return frame[len - 2] == bench_frame_checksum(frame, sum->sum_from, len - 2, sum);
}

int bench_frame_rx_byte(bench_frame_rx_t *rx, uint8_t byte)
{
    // A start byte inside an open frame is kept as data; only the end byte closes the frame.
    if (rx->len == 0 || rx->msg[rx->len - 1] == BENCH_FRAME_END)
    {
        /* Hunting (also right after a complete frame). */
        rx->len = 0;
        if (byte == BENCH_FRAME_START)
            rx->msg[rx->len++] = byte;
        return BENCH_FRAME_RX_PENDING;
    }
    // The buffer fills after 1024 bytes with no end byte. The byte that overflows it can itself
    // open the next frame.
    if (rx->len >= BENCH_FRAME_MAX)
    {
        /* No end byte within the buffer: not a frame of this family. */
        rx->len = 0;
        rx->dropped++;
        if (byte == BENCH_FRAME_START)
            rx->msg[rx->len++] = byte;
        return BENCH_FRAME_RX_DROPPED;
    }
    rx->msg[rx->len++] = byte;
    return byte == BENCH_FRAME_END ? BENCH_FRAME_RX_FRAME : BENCH_FRAME_RX_PENDING;
}

void bench_frame_watch_start(bench_frame_watch_t *w, const bench_frame_rx_t *from)
{
    // The watch works on a copy, so feeding it a read's bytes leaves the real assembly untouched.
    w->rx = *from;
    w->fed = 0;
}

int bench_frame_watch_complete(const void *buf, int got, void *ctx)
{
    bench_frame_watch_t *w = static_cast<bench_frame_watch_t *>(ctx);
    const uint8_t *bytes = static_cast<const uint8_t *>(buf);
    int state = BENCH_FRAME_RX_PENDING;
    // fed carries over between calls, so each call feeds only the bytes added since the last one.
    for (; w->fed < got; w->fed++)
        state = bench_frame_rx_byte(&w->rx, bytes[w->fed]);
    return state == BENCH_FRAME_RX_FRAME;
}
