/*
 * The Hsiang Cheng HC3100 reference meter. It has no line of its own: it
 * sits behind the PTC8320M bench source, whose driver switches its line
 * into pass-through to reach it. The reference-meter thread builds the
 * requests and decodes the replies; the generator thread carries them.
 * The two threads hand them over through two five-slot queues.
 *
 * Frame, both directions: STX 0x02, the whole frame's length (STX to ETX)
 * as two bytes low first, command, 0x37, data, checksum, ETX 0x03. The
 * checksum is the one's complement of the 8-bit sum of every other byte,
 * so that the whole frame sums to 0xFF.
 */
#ifndef CALBENCH_HC3100_H
#define CALBENCH_HC3100_H

#include <pthread.h>

enum
{
    HC3100_STX = 0x02,
    HC3100_ETX = 0x03,
    HC3100_MARK = 0x37,      /* byte 4 of every frame */
    HC3100_MIN_FRAME = 7,    /* STX, length, command, 0x37, checksum, ETX */
    HSIANG_HC3100_SETUP = 0x80,
    HSIANG_HC3100_READINGS = 0x11,
    HSIANG_HC3100_LONG_READINGS = 0x10,
    HSIANG_HC3100_BIG_MESSAGE = 0x01,
    HSIANG_HC3100_MEASUREMENT = 0x83,
    HSIANG_HC3100_SELECT_CURRENT_RANGE = 0x30
};

/* Current range codes of the select-current-range command. */
enum
{
    HSIANG_HC3100_10A_RANGE = 1,
    HSIANG_HC3100_100A_RANGE = 2,
    HSIANG_HC3100_1A_RANGE = 3
};

/* Frame lengths of the readings replies and the set-up dump. */
enum
{
    HC3100_SHORT_READINGS = 160,
    HC3100_LONG_READINGS = 202,
    HC3100_BIG_MESSAGE = 204
};

/* Builds a frame with its length and checksum; its length, or -1 when it
   would not fit capacity bytes. */
int hc3100_frame_build(unsigned char *out, int capacity, int command, const unsigned char *data, int data_len);

/* The set-up frame sent once when the thread starts (18 bytes). */
int hsiang_hc3100_setup_frame(unsigned char out[18]);

/* The range that suits a current: 100 A from 12.5 A, 10 A from 1.25 A,
   otherwise 1 A. */
int hsiang_hc3100_current_range(double current);

/* --- Hand-off queues ---------------------------------------------------------

   Requests go from the reference-meter thread to the generator thread,
   replies back. Each queue holds five slots of up to 1024 bytes, taken in
   order; a slot's length is 0 while it is empty. A queued reply is the
   frame without its STX and ETX. Every slot is read and written under its
   queue's lock. */

enum
{
    HC3100_QUEUE_SLOTS = 5,
    HC3100_SLOT_BYTES = 1024
};

extern unsigned char ref_meter_out_buf[HC3100_QUEUE_SLOTS][HC3100_SLOT_BYTES];
extern int ref_meter_out_len[HC3100_QUEUE_SLOTS];
extern unsigned char ref_meter_buf[HC3100_QUEUE_SLOTS][HC3100_SLOT_BYTES];
extern int ref_meter_len[HC3100_QUEUE_SLOTS];
/* The reference-meter thread's positions: writer of the request queue,
   reader of the reply queue. */
extern int ref_meter_out_step;
extern int ref_meter_step;

/* Empties both queues and puts every position back to slot 0. */
void hc3100_queues_reset(void);

/* Reference-meter thread: queues a request; an unsent request in its slot
   is overwritten (the newest reading request is the one that matters). */
void hc3100_queue_request(const unsigned char *request, int length);
/* Generator thread: the next queued request, its length, or 0 when none. */
int hc3100_take_request(unsigned char out[HC3100_SLOT_BYTES]);
/* Generator thread: queues a checked reply; 0 when the queue is full or
   the reply too long: then it is dropped and the log says so. */
int hc3100_queue_reply(const unsigned char *reply, int length);
/* Reference-meter thread: the next reply, waiting up to wait_ms for one;
   its length, or 0 when none came. */
int hc3100_take_reply(unsigned char out[HC3100_SLOT_BYTES], int wait_ms);

/* --- Receive side ------------------------------------------------------------ */

/* The generator thread's check of what it collected between an STX and
   its ETX (n bytes, both excluded): 1 when the length prefix says n + 2
   and the frame sums to 0xFF; otherwise the frame is logged as bad under
   the link's channel number and the result is 0. A frame too short to
   hold its length, command, mark and checksum is refused before any byte
   beyond it is looked at. */
int hc3100_frame_check(int channel, const unsigned char *bytes, int n);

/* Handles one queued reply (length bytes, the frame without STX and ETX):
   readings go into the reference record, the rest to the log. 1 when it
   was a readings reply whose values were stored. */
int hc3100_handle_reply(const unsigned char *reply, int length);

/* Queues one request and handles at most one queued reply, waiting for it
   up to HC3100_REPLY_WAIT_MS: -1 when no reply came, else 0. */
int hsiang_hc3100_get_response(unsigned char *request, int length);
int hsiang_hc3100_decode_big_message(unsigned char *reply, int length);
int hsiang_hc3100_decode_measurement(unsigned char *reply, int length);

/* How long a cycle waits for the reply the generator thread carries: one
   pass of its loop (a one-second tick and three exchanges) fits. */
extern int hc3100_reply_wait_ms;
enum { HC3100_REPLY_WAIT_MS = 3000 };

/* One readings cycle of the reference-meter thread. */
int ref_meter_hsiang_cheng_hc3100_get_readings(void);
void *reference_emeter_hsiang_cheng_hc3100_thread(void *arg);

#endif
