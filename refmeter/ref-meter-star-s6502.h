/* Star S6502 reference meter: the reply decoder and the handling of what
   one request collected, separate from the I/O. */
#ifndef CALBENCH_REF_METER_STAR_S6502_H
#define CALBENCH_REF_METER_STAR_S6502_H

#include <cstdint>

enum
{
    STAR_S6502_REPLY = 82,   /* bytes of a readings reply */
    STAR_S6502_FIELDS = 16
};

/* The signed eight-digit value of the 5-byte field at f: the sign in the
   first byte's lowest bit, then eight packed decimal digits, most
   significant first (a nibble above 9 weighs as its binary value). */
long long star_s6502_field(const uint8_t *f);

/* The sixteen field values of a reply of len bytes; 0, or -1 when len is
   not exactly STAR_S6502_REPLY (nothing stored). */
int star_s6502_decode(const uint8_t *reply, int len, long long fields[STAR_S6502_FIELDS]);

/* Takes the len bytes collected for one readings request: a reply of
   STAR_S6502_REPLY bytes goes into the reference record; anything else
   counts as unanswered, logged as "No response from the reference meter"
   when nothing came and with its length when a reply of another length
   came. */
void star_s6502_take_reply(const uint8_t *reply, int len);

#endif
