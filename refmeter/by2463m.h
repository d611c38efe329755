/*
 * What the BY2463M source and the stand-alone BY2463M reference meter
 * share: their read requests, their semicolon-separated text reports, the
 * source's binary level frames mixed into the replies, and the readings
 * cycle that asks for voltages, currents, phase angles and power factors
 * in turn and stores them into the reference record.
 */
#ifndef CALBENCH_BY2463M_H
#define CALBENCH_BY2463M_H

enum
{
    BY2463M_VOLTAGES = 0,
    BY2463M_CURRENTS = 1,
    BY2463M_ANGLES = 2,
    BY2463M_POWER_FACTORS = 3,
    BY2463M_STEPS = 4
};

/* The binary read request of a step: 0x5E, 0xB0 + step, 0. */
void by2463m_binary_request(int step, unsigned char out[3]);

/* Reads one step's report; nine_field_angles asks for the angle form with
   the line angles first (the ASCII meter's). 1 when every conversion of
   the step's pattern succeeded: values[0..2] are phases A to C. */
int by2463m_parse(int step, int nine_field_angles, const char *text, double values[3]);

/* Level frames: 0xC7, kind, a four-digit packed-BCD value, two unused
   bytes. Takes every whole frame out of buf (len bytes) and passes each
   to take; returns the length left. A 0xC7 with fewer than five bytes
   after it stays in the text. */
enum { BY2463M_LEVEL_FRAME = 6 };
int by2463m_take_level_frames(unsigned char *buf, int len, void (*take)(int kind, int value));

/* One readings cycle over an instrument's line. */
typedef struct
{
    void (*send)(int step);                           /* writes the request of a step */
    int (*receive)(unsigned char *buf, int max);      /* one reply: bytes, 0 silent, -1 failed */
    int nine_field_angles;
    int store;                                        /* 0: read, but leave the reference record alone */
    int (*give_way)(void);                            /* null, or non-zero when the cycle is to stop before
                                                         its next step (a source's settings request waits) */
} by2463m_link_t;

/* Asks the four steps in turn, 400 ms apart. Each value goes into the
   reference record through the update family; the readings count as
   steady only when every value of the whole cycle was answered, read and
   steady, and as changing as soon as one moves. Then the match with the
   generator and the powers. A cycle that gives way before a step ends
   there: what its earlier steps stored stays, and the cycle publishes no
   judgement of steadiness and no match. */
void by2463m_cycle(const by2463m_link_t *link);

#endif
