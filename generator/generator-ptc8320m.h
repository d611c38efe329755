/*
 * PTC8320M source driver. Its line carries the source's frames, the
 * per-position error units' frames and, through the source's
 * pass-through, the HC3100 reference meter's frames.
 */
#ifndef CALBENCH_GENERATOR_PTC8320M_H
#define CALBENCH_GENERATOR_PTC8320M_H

#include "generator/generator.h"

/* Frame tags: what starts the frame being collected. */
enum
{
    MSG_TAG_GENERATOR = 1,     /* 0x01: a source-family frame */
    MSG_TAG_HSIANG_HC3100 = 2, /* 0x02: an HC3100 frame */
    MSG_TAG_END = 3            /* 0x03: end of an HC3100 frame */
};

enum { MSG_BYTES = 1024 };

/* The receive state of the line; a frame may arrive over several reads. */
typedef struct
{
    int channel;              /* printed at the head of the frame log lines */
    int in_msg;               /* 0 between frames, else the frame's tag */
    unsigned char msg[MSG_BYTES]; /* the frame so far, start and end bytes excluded */
    int msg_ptr;              /* bytes collected */
} msg_t;

/* How long one collection may last while the line keeps talking. */
enum { PTC8320M_GRAB_LIMIT_MS = 5000 };

void *generator_ptc8320m_thread(void *arg);
void generator_ptc8320m_initiate_update(void);
int generator_ptc8320m_get_settings(void);
void generator_ptc8320m_update_settings(void);
void config_generator(void);
int hsiang_hc3100_select_current_range(int range);
void send_simple_command(int address, int command);

int generator_grab_init(msg_t *m, int channel);
/* Collects what the line returns into m: waits a second for the first
   byte, then reads on until the line has been quiet for 100 ms after the
   last one. Each read ends where a frame ends. The last read's result. */
int generator_grab(msg_t *m);
/* Feeds received bytes to the frame assembler. A source-family frame ends
   at a 0x17 only when the bytes before it make a whole frame, or when the
   0x17 cannot be its checksum; an HC3100 frame ends where its length
   prefix says. A run that fills the buffer without an end is dropped with
   a log line. */
void process_incoming_bytes(msg_t *m, const unsigned char *bytes, int count);
/* Checks and logs one source-family frame (address to checksum). */
void process_generator_msg(int channel, const unsigned char *f, int n);
/* Checks one HC3100 frame (STX and ETX excluded) and queues it for the
   reference-meter thread. */
void process_hc3100_msg(int channel, const unsigned char *f, int n);

/* What the PTC8320M can put out. */
extern const generator_output_t generator_ptc8320m_output;

#endif
