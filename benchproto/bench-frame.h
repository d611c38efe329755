/*
 * The binary frame family of the bench systems whose sources and error
 * units share one line: 0x01, address, command, body, checksum, 0x17.
 * The checksum is the 8-bit sum of a span of the frame that starts at the
 * start byte or at the command, depending on the bench and the address;
 * some benches send a checksum that comes to 0x17 as 0xE8 instead, so that
 * 0x17 only ever ends a frame. Pure functions and a byte-fed assembler with
 * a bounded buffer: no I/O here.
 */
#ifndef CALBENCH_BENCH_FRAME_H
#define CALBENCH_BENCH_FRAME_H

#include <cstdint>

enum
{
    BENCH_FRAME_START = 0x01,
    BENCH_FRAME_END = 0x17,
    BENCH_FRAME_END_STAND_IN = 0xE8, /* sent for a checksum of 0x17 */
    BENCH_FRAME_MAX = 1024           /* longest frame assembled */
};

/* Where the checksum starts and whether a sum of 0x17 goes as 0xE8. */
typedef struct
{
    int sum_from;        /* 0: from the start byte; 2: from the command */
    int end_stand_in;    /* 1: a sum of 0x17 is sent as 0xE8 */
} bench_frame_sum_t;

/* The checksum byte of bytes [from, to) of a frame. */
uint8_t bench_frame_checksum(const uint8_t *frame, int from, int to, const bench_frame_sum_t *sum);

/* Builds 0x01, address, command, body, checksum, 0x17 into out. Returns the
   frame's length, or -1 when it would not fit capacity bytes. */
int bench_frame_build(uint8_t *out, int capacity, uint8_t address, uint8_t command, const char *body,
                      int body_len, const bench_frame_sum_t *sum);

/* 1 when a complete frame of len bytes (start byte to end byte) carries
   the right checksum in its last but one byte. */
int bench_frame_checksum_ok(const uint8_t *frame, int len, const bench_frame_sum_t *sum);

/* Frame assembly from received bytes. Outside a frame every byte but 0x01
   is ignored; inside one every byte is kept until 0x17 ends it. A run that
   outgrows the buffer without an end byte is dropped whole and hunting
   resumes at the next 0x01. */
typedef struct
{
    uint8_t msg[BENCH_FRAME_MAX];
    int len;             /* bytes of the open frame; 0 while hunting */
    int dropped;         /* overlong runs dropped so far */
} bench_frame_rx_t;

enum
{
    BENCH_FRAME_RX_PENDING = 0,   /* hunting or assembling */
    BENCH_FRAME_RX_FRAME = 1,     /* a frame is complete: msg, len bytes */
    BENCH_FRAME_RX_DROPPED = 2    /* an overlong run was dropped */
};

/* Feeds one byte. After BENCH_FRAME_RX_FRAME the frame stays in msg until
   the next byte is fed. */
int bench_frame_rx_byte(bench_frame_rx_t *rx, uint8_t byte);

/* Where a read of the line stands among the frames: a copy of the
   assembly as it was when the read began, fed the bytes the read has
   taken in, so that a frame begun in an earlier read is followed on. */
typedef struct
{
    bench_frame_rx_t rx;
    int fed;             /* bytes of the read fed so far */
} bench_frame_watch_t;

void bench_frame_watch_start(bench_frame_watch_t *w, const bench_frame_rx_t *from);
/* 1 when the got bytes a read has put at buf end exactly where a frame
   ends, ctx being the read's watch: the read can end there instead of
   waiting out the quiet gap (a serial read's completion check). */
int bench_frame_watch_complete(const void *buf, int got, void *ctx);

#endif
