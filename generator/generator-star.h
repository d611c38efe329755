/* Star source driver: the single-phase Star sources of types A, B and C. */
#ifndef CALBENCH_GENERATOR_STAR_H
#define CALBENCH_GENERATOR_STAR_H

#include "control/cal-control.h"
#include "generator/generator.h"

void *generator_star_thread(void *arg);
void generator_star_initiate_update(void);
/* The idle read of the source's settings, on every tick: 1 when read; 0
   when not, or when it stopped between attempts for a waiting settings
   request. */
int generator_star_get_settings(void);
void generator_star_update_settings(void);
/* The completion test: phase A and the frequency as recorded (quantised). */
int generator_star_is_set(const generator_settings_t *requested, const generator_settings_t *current);

/* One message, up to five attempts; 1 answered, 0 not. Each attempt waits
   up to star_reply_timeout_ms for the answer's first byte (tests shorten
   it). */
#define STAR_REPLY_TIMEOUT_MS 5000
extern int star_reply_timeout_ms;
int star_exchange_message(const unsigned char *bytes, int n);
int star_type2_command(char command, int value1, int value2);

/* A settings reply: ten bytes (or more), the last 0xAA. */
enum
{
    STAR_SETTINGS_REPLY = 10,
    STAR_SETTINGS_END = 0xAA
};

/* 1 when the bytes are a settings reply. */
int star_settings_reply(const unsigned char *reply, int len);
/* 1 when an answer of len bytes is whole, so that its read can end: a
   settings reply after a settings read, one byte after any other message.
   A single byte after a settings read (busy, bad command) is no settings
   reply: its read waits out the quiet gap as before. */
int star_answer_whole(const unsigned char *answer, int len, int settings_read);

/* The settings reply last received, decoded into current_readings[0]:
   1 when it is a settings reply whose ranges are in the tables, else 0
   (nothing stored). A reply too short, or not ended by 0xAA, is told in
   the run log with its length or its bytes. */
int star_decode_settings(const unsigned char *reply, int len);

/* Type A's frequency command: the lead byte before the frequency in packed
   BCD. The phase command's 0x1F is never used for the frequency. */
enum { STAR_A_FREQUENCY = 0x20 };

/* The current range chosen for ma milliamperes: its index into the range
   table of the source's type. */
int star_current_range(int ma);

/* The largest voltage and current the source takes (mV, mA). */
#define STAR_MAX_MILLIVOLTS 264000
#define STAR_MAX_MILLIAMPS 80000

/* What types A and B, and the hand-set type C, can put out. */
extern const generator_output_t generator_star_output;
extern const generator_output_t generator_star_c_output;

#endif
