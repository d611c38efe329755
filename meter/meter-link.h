/*
 * Link to one meter under test: framed requests in the wildcard-address
 * frame (0x68, six 0x99 address bytes, 0x68, control code 0x23, length,
 * data, checksum, 0x16), byte-by-byte reply assembly, retries and tracing.
 * The line is 8 data bits, no parity, one stop bit at the configured speed.
 */
#ifndef CALBENCH_METER_LINK_H
#define CALBENCH_METER_LINK_H

#include <cstdint>

#include "serial/serial.h"

/* State of one meter link, embedded in the meter's slot record. */
typedef struct
{
    int serial_port;  /* negative when the port could not be opened */
    int max_tries;    /* 0 send only; n > 0 up to n + 1 attempts */
    int trace;        /* 0 none, 1 decoded frames, 2 also raw bytes */
    int timeout;      /* ms to wait for the first bytes of a reply */
    int tag;          /* slot number, printed on every log line */
    int ptr;          /* bytes of the frame assembled so far */
    int len;          /* total length expected for the frame */
    uint8_t msg[256]; /* assembly buffer, from 0x68 to 0x16 */
    int messages;     /* replies accepted */
    int no_response;  /* -1 unknown, 0 answering, 1 not answering */
    int baud_rate;    /* line speed; 0 when unknown */
    int line_failed;  /* a read or write on the line failed since the last reply:
                         the device may be gone and the line needs reopening */
    int refused;      /* the last exchange that retries refusals ended with the
                         meter refusing the request */
    unsigned long long address; /* the address the meter's last accepted reply
                                   carried (see meter_address_of); 0 before
                                   any. Written whole by the meter's thread,
                                   read by others through shared_load. */
} meter_msg_t;

/* A reply's six address bytes (BCD, least significant byte first, as
   they follow its first 0x68) packed into one word: the first byte in the
   lowest eight bits, with METER_ADDRESS_KNOWN set. */
#define METER_ADDRESS_KNOWN (1ULL << 48)
unsigned long long meter_address_of(const uint8_t *frame);

/* A packed address as people read it: 12 digits, most significant first,
   into text (13 bytes with its terminator). 0, with text empty, when the
   address is not known. A byte that is not BCD shows its hexadecimal
   digits. */
int meter_address_text(unsigned long long address, char *text);

/* Status byte of a reply whose request the meter refused or failed. */
#define METER_STATUS_REFUSED 0xFF

#define METER_LINK_MAX_DATA 84       /* request data bytes that fit the frame buffer */
#define METER_LINK_MAX_REPLY_DATA 66 /* reply data bytes a frame may carry */
#define METER_LINK_MAX_FRAME 78      /* longest reply frame, 66 + 12 */
#define METER_LINK_REQUEST_BUF 100

/* What one received byte did to the reply assembly. */
enum
{
    METER_RX_PENDING = 0,  /* hunting or assembling */
    METER_RX_BAD = 1,      /* a frame ended with a bad checksum or end byte */
    METER_RX_FRAME = 2,    /* a good frame that is not a reply (an echo) */
    METER_RX_REPLY = 3     /* a good frame accepted as the reply */
};

int meter_init(meter_msg_t *s, const char *name, int baud_rate, int tag);
void meter_set_max_tries(meter_msg_t *s, int max);
void meter_set_timeout(meter_msg_t *s, int ms);
void meter_set_tracing(meter_msg_t *s, int level);
/* Sends a request and waits for the reply: up to max_tries + 1 attempts, each
   ending on silence, on a failed read, or when its deadline passes without an
   accepted reply (a line that never stops sending is not a meter). A reply
   echoing another command code (a late answer to an earlier request) is
   logged and passed over. 1 with the
   reply's data bytes in inmsg, 0 when no attempt got a reply. */
int meter_exchange(meter_msg_t *s, const uint8_t *outmsg, int outmsg_len, uint8_t *inmsg,
                   int *inmsg_len);
/* As meter_exchange, for requests whose answer carries information: a reply
   with the refused status ends its attempt as a dropped reply does, so the
   request is sent again within the same max_tries + 1 attempts. When no
   attempt got a reply the meter did not refuse, the result is 0 and refused
   tells whether the meter was there and refusing. */
int meter_exchange_retrying_refusals(meter_msg_t *s, const uint8_t *outmsg, int outmsg_len,
                                     uint8_t *inmsg, int *inmsg_len);

/* Closes the link's line (serial_port becomes -1); exchanges then fail at
   once. The caller holds port_lock, as around any open. */
void meter_close(meter_msg_t *s);
/* Closes the line if it is open and opens the device name again at the
   link's speed, keeping the retry, tracing and tag settings. 0, or -1 when
   the device does not open (serial_port is then -1). The caller holds
   port_lock. */
int meter_reopen(meter_msg_t *s, const char *name);

/* How long an attempt may go on reading after its first-reply wait, in ms,
   for a line at the given speed (0 when unknown). */
int meter_reply_bound_ms(int baud_rate);

/* Builds the request frame for outmsg_len data bytes into out (at least
   METER_LINK_REQUEST_BUF bytes); returns its length, or -1 when the data
   do not fit. */
int meter_build_request(const uint8_t *outmsg, int outmsg_len, uint8_t *out);

/* Feeds one received byte to the reply assembly of s. When the result is
   METER_RX_FRAME or METER_RX_REPLY the frame is in s->msg, s->len bytes long;
   its data bytes start at s->msg + 10 and number s->msg[9]. */
int meter_rx_byte(meter_msg_t *s, uint8_t byte);

/* Serial-layer hooks, so the link can be driven without a device. The
   defaults are the serial layer's own functions; a read ends early when
   complete says a reply has come. */
typedef struct
{
    int (*read)(int port, void *buf, int len, int timeout_ms, serial_complete_t complete, void *ctx);
    int (*write)(int port, const void *buf, int len);
    void (*flushinput)(int port);
} meter_link_io_t;

extern meter_link_io_t meter_link_io;

#endif
