/*
 * Link to one meter under test. Each meter sits alone on its own line
 * (8 data bits, no parity, one stop bit, configured speed) and answers
 * requests framed as
 *   FE FE FE FE 68 <99 x 6> 68 23 L <data x L> CS 16
 * with a frame of the same shape (no preamble needed). Replies are assembled
 * byte by byte across reads and attempts; the echo of a request on a
 * half-duplex line is a good frame that is not accepted as the reply.
 */
#include <cstdio>
#include <cstring>

#include "control/shared-access.h"
#include "meter/meter-link.h"
#include "meter/meter-logs.h"
#include "serial/serial.h"

/* The password request: its eight parameter bytes never reach the log. */
#define SECRET_COMMAND 96
#define SECRET_FIRST 2
#define SECRET_LAST 9

#define FIRST_READ_WAIT_MS_DEFAULT 500
#define LATER_READ_WAIT_MS 200
#define READ_BUF_SIZE 1024

/* The bytes an attempt may have to take in before its reply is complete: the
   echo of the longest request on a half-duplex line, a preamble and the
   longest reply frame. */
#define ATTEMPT_BYTES (METER_LINK_REQUEST_BUF + 4 + METER_LINK_MAX_FRAME)
#define REPLY_BOUND_MS_MIN 2000

static int default_read(int port, void *buf, int len, int timeout_ms, serial_complete_t complete, void *ctx)
{
    return serial_read_until(port, buf, len, timeout_ms, complete, ctx);
}

static int default_write(int port, const void *buf, int len)
{
    return serial_write(port, buf, len);
}

static void default_flushinput(int port)
{
    serial_flushinput(port);
}

meter_link_io_t meter_link_io = {default_read, default_write, default_flushinput};

/* An attempt's reply, with the echo of the request before it, is at most
   ATTEMPT_BYTES bytes: under 0.2 s at 9600 baud, about 0.8 s at 2400. The
   bound is twice the time those bytes take at ten bits a byte, for the pauses
   a meter makes while sending, and never under 2 s. A line still sending past
   it is not answering as a meter does: the attempt ends there instead of
   reading for ever. */
int meter_reply_bound_ms(int baud_rate)
{
    if (baud_rate <= 0)
        return REPLY_BOUND_MS_MIN;
    long long ms = 2LL * ATTEMPT_BYTES * 10 * 1000 / baud_rate;
    return ms > REPLY_BOUND_MS_MIN ? (int) ms : REPLY_BOUND_MS_MIN;
}

int meter_init(meter_msg_t *s, const char *name, int baud_rate, int tag)
{
    memset(s, 0, sizeof(*s));
    s->tag = tag;
    s->baud_rate = baud_rate;
    s->max_tries = 1;
    s->timeout = FIRST_READ_WAIT_MS_DEFAULT;
    meter_log("%2d: Serial open %s\n", tag, name);
    s->serial_port = serial_open(name, baud_rate, SERIAL_PARITY_NONE, 8);
    if (s->serial_port < 0)
    {
        meter_log("%2d: Serial open failed %s\n", tag, name);
        meter_log("%2d: %s\n", tag, serial_last_error());
        return -1;
    }
    meter_log("%2d: Serial opened %s\n", tag, name);
    return 0;
}

void meter_close(meter_msg_t *s)
{
    if (s->serial_port >= 0)
        serial_close(s->serial_port);
    s->serial_port = -1;
    s->ptr = 0;
}

int meter_reopen(meter_msg_t *s, const char *name)
{
    meter_close(s);
    s->line_failed = 0;
    s->refused = 0;
    s->serial_port = serial_open(name, s->baud_rate, SERIAL_PARITY_NONE, 8);
    return s->serial_port < 0 ? -1 : 0;
}

void meter_set_max_tries(meter_msg_t *s, int max)
{
    s->max_tries = max;
}

void meter_set_timeout(meter_msg_t *s, int ms)
{
    s->timeout = ms;
}

void meter_set_tracing(meter_msg_t *s, int level)
{
    s->trace = level;
}

int meter_build_request(const uint8_t *outmsg, int outmsg_len, uint8_t *out)
{
    if (outmsg_len < 0 || outmsg_len > METER_LINK_MAX_DATA)
        return -1;
    int i = 0;
    for (int k = 0; k < 4; k++)
        out[i++] = 0xFE;
    out[i++] = 0x68;
    for (int k = 0; k < 6; k++)
        out[i++] = 0x99;
    out[i++] = 0x68;
    out[i++] = 0x23;
    out[i++] = (uint8_t) outmsg_len;
    if (outmsg_len > 0)
        memcpy(out + i, outmsg, (size_t) outmsg_len);
    i += outmsg_len;
    uint8_t sum = 0;
    for (int k = 4; k < i; k++)
        sum = (uint8_t) (sum + out[k]);
    out[i++] = sum;
    out[i++] = 0x16;
    return i;
}

int meter_rx_byte(meter_msg_t *s, uint8_t byte)
{
    if (s->ptr <= 0)
    {
        s->ptr = 0;
        if (byte == 0x68)
        {
            s->msg[0] = byte;
            s->ptr = 1;
            s->len = METER_LINK_MAX_FRAME;
        }
        return METER_RX_PENDING;
    }
    if (s->ptr == 9)
    {
        if (byte <= METER_LINK_MAX_REPLY_DATA)
        {
            s->msg[9] = byte;
            s->len = byte + 12;
            s->ptr = 10;
        }
        else
        {
            /* Too long for a reply: start over from this byte, which almost
               always ends in a checksum failure and a fresh hunt. */
            s->msg[0] = byte;
            s->ptr = 1;
        }
        return METER_RX_PENDING;
    }
    if (s->ptr >= s->len || s->len > METER_LINK_MAX_FRAME)
    {
        /* Cannot happen through this function; keep the buffer safe anyway. */
        s->ptr = 0;
        return METER_RX_BAD;
    }
    s->msg[s->ptr++] = byte;
    if (s->ptr < s->len)
        return METER_RX_PENDING;

    s->ptr = 0;
    uint8_t sum = 0;
    for (int k = 0; k <= s->len - 3; k++)
        sum = (uint8_t) (sum + s->msg[k]);
    if (sum != s->msg[s->len - 2] || s->msg[s->len - 1] != 0x16)
        return METER_RX_BAD;
    /* A reply carries the command code and a status byte with bit 7 set;
       anything shorter, or with bit 7 clear (an echo), is passed over. */
    if (s->msg[8] == 0x23 && s->msg[9] >= 2 && (s->msg[11] & 0x80))
        return METER_RX_REPLY;
    return METER_RX_FRAME;
}

unsigned long long meter_address_of(const uint8_t *frame)
{
    unsigned long long address = METER_ADDRESS_KNOWN;
    for (int k = 0; k < 6; k++)
        address |= (unsigned long long) frame[1 + k] << (8 * k);
    return address;
}

int meter_address_text(unsigned long long address, char *text)
{
    text[0] = '\0';
    if (!(address & METER_ADDRESS_KNOWN))
        return 0;
    for (int k = 0; k < 6; k++)
        snprintf(text + 2 * k, 3, "%02x", (unsigned) (address >> (8 * (5 - k))) & 0xFFu);
    return 1;
}

static int is_password_frame(const uint8_t *data, int data_len)
{
    return data_len > 0 && data[0] == SECRET_COMMAND;
}

static int is_secret(const uint8_t *data, int data_len, int k)
{
    return is_password_frame(data, data_len) && k >= SECRET_FIRST && k <= SECRET_LAST;
}

/* "<" or ">" and the frame's bytes, one print. data_at is the offset of the
   first data byte within frame. */
static void trace_raw(char lead, const uint8_t *frame, int frame_len, int data_at)
{
    char line[3 * 128 + 4];
    int n = 0;
    const uint8_t *data = frame + data_at;
    int data_len = frame[data_at - 1];

    line[n++] = lead;
    for (int k = 0; k < frame_len && n + 4 < (int) sizeof(line); k++)
    {
        int d = k - data_at;
        /* The checksum of a password frame would give away the sum of the
           password bytes: it is hidden with them. */
        if ((d >= 0 && d < data_len && is_secret(data, data_len, d)) ||
            (d == data_len && is_password_frame(data, data_len)))
            n += snprintf(line + n, sizeof(line) - n, " xx");
        else
            n += snprintf(line + n, sizeof(line) - n, " %02x", frame[k]);
    }
    line[n++] = '\n';
    line[n] = '\0';
    meter_log("%s", line);
}

/* The address, control code and data lines of a frame starting at its
   first 0x68. */
static void trace_decoded(const uint8_t *frame)
{
    const uint8_t *data = frame + 10;
    int data_len = frame[9];
    char line[6 + 5 * 256 + 2];
    int n = 0;

    meter_log("Address %02x%02x%02x%02x%02x%02x\n", frame[1], frame[2], frame[3], frame[4],
              frame[5], frame[6]);
    meter_log("Type 0x%02x\n", frame[8]);
    n += snprintf(line + n, sizeof(line) - n, "Data ");
    for (int k = 0; k < data_len; k++)
    {
        if (is_secret(data, data_len, k))
            n += snprintf(line + n, sizeof(line) - n, " xx");
        else
            n += snprintf(line + n, sizeof(line) - n, " 0x%02x", data[k]);
    }
    snprintf(line + n, sizeof(line) - n, "\n");
    meter_log("%s", line);
}

static void trace_request(meter_msg_t *s, const uint8_t *frame, int frame_len)
{
    if (s->trace >= 2)
        trace_raw('<', frame, frame_len, 14);
    if (s->trace >= 1)
    {
        meter_log("%2d: Tx message\n", s->tag);
        trace_decoded(frame + 4);
    }
}

static void trace_reply(meter_msg_t *s)
{
    if (s->trace >= 2)
        trace_raw('>', s->msg, s->len, 10);
    if (s->trace >= 1)
    {
        meter_log("%2d: Rx good message\n", s->tag);
        trace_decoded(s->msg);
        meter_log_flush();
    }
}

/* A reply echoes the command code of its request. One that echoes another
   code answers an earlier request (a meter that answered after the attempt
   had given up on it): taking it would hand this request another
   command's data. */
static int answers(const meter_msg_t *s, int command)
{
    return command < 0 || s->msg[10] == command;
}

/* What a read has taken in so far, run through a copy of the link's reply
   assembly: the read ends as soon as a reply to the request is complete and
   checked, instead of waiting out the quiet gap after it. */
typedef struct
{
    meter_msg_t assembly;
    int command;
    int fed;
} reply_watch_t;

static int reply_complete(const void *buf, int got, void *ctx)
{
    reply_watch_t *w = static_cast<reply_watch_t *>(ctx);
    const uint8_t *bytes = static_cast<const uint8_t *>(buf);
    for (; w->fed < got; w->fed++)
        if (meter_rx_byte(&w->assembly, bytes[w->fed]) == METER_RX_REPLY && answers(&w->assembly, w->command))
            return 1;
    return 0;
}

/* The exchange of meter_exchange; with retry_refusals a refused reply ends
   its attempt instead of being accepted. */
static int exchange(meter_msg_t *s, const uint8_t *outmsg, int outmsg_len, uint8_t *inmsg,
                    int *inmsg_len, int retry_refusals)
{
    uint8_t frame[METER_LINK_REQUEST_BUF];
    uint8_t buf[READ_BUF_SIZE];
    int refusals = 0;

    s->refused = 0;
    if (s->serial_port < 0)
        return 0;
    int frame_len = meter_build_request(outmsg, outmsg_len, frame);
    if (frame_len < 0)
        return 0;
    const int command = outmsg_len > 0 ? outmsg[0] : -1;

    if (s->max_tries == 0)
    {
        if (!meter_link_io.write(s->serial_port, frame, frame_len))
        {
            meter_log("%2d: Serial port write error.\n", s->tag);
            s->line_failed = 1;
        }
        return 1;
    }
    if (s->max_tries > 0)
    {
        for (int attempt = 0; attempt <= s->max_tries; attempt++)
        {
            meter_link_io.flushinput(s->serial_port);
            trace_request(s, frame, frame_len);
            if (!meter_link_io.write(s->serial_port, frame, frame_len))
            {
                meter_log("%2d: Serial port write error.\n", s->tag);
                s->line_failed = 1;
            }
            int wait = s->timeout;
            long long deadline =
                monotonic_ms() + (wait > 0 ? wait : 0) + meter_reply_bound_ms(s->baud_rate);
            int refused = 0;
            while (!refused)
            {
                /* No read goes on past the deadline; one that would start
                   there ends the attempt as silence does. */
                long long left = deadline - monotonic_ms();
                if (left <= 0)
                    break;
                if (wait > left)
                    wait = (int) left;
                reply_watch_t watch = {*s, command, 0};
                int got = meter_link_io.read(s->serial_port, buf, (int) sizeof(buf), wait, reply_complete,
                                             &watch);
                wait = LATER_READ_WAIT_MS;
                if (got < 0)
                {
                    meter_log("%2d: Serial port read error.\n", s->tag);
                    s->line_failed = 1;
                    break;
                }
                if (got == 0)
                    break;
                if (got > (int) sizeof(buf))
                    got = (int) sizeof(buf);
                for (int k = 0; k < got; k++)
                {
                    int r = meter_rx_byte(s, buf[k]);
                    if (r == METER_RX_FRAME || r == METER_RX_REPLY)
                        trace_reply(s);
                    if (r != METER_RX_REPLY)
                        continue;
                    if (!answers(s, command))
                    {
                        meter_log("%2d: Reply to command %d passed over: command %d was asked\n", s->tag,
                                  s->msg[10], command);
                        continue;
                    }
                    if (retry_refusals && s->msg[11] == METER_STATUS_REFUSED)
                    {
                        /* An answer, but not the one asked for: the rest
                           of this read is dropped and the request sent
                           again, as after a dropped reply. */
                        refused = 1;
                        refusals++;
                        break;
                    }
                    int data_len = s->msg[9];
                    if (inmsg)
                        memcpy(inmsg, s->msg + 10, (size_t) data_len);
                    if (inmsg_len)
                        *inmsg_len = data_len;
                    s->messages++;
                    s->line_failed = 0;
                    /* The meter answers with its own address, whatever
                       address the request was sent to. */
                    unsigned long long address = meter_address_of(s->msg);
                    if (address != s->address)
                        shared_store(&s->address, address);
                    return 1;
                }
            }
        }
    }
    if (refusals > 0)
    {
        meter_log("%2d: Command %d refused by the meter\n", s->tag,
                  outmsg_len > 0 ? outmsg[0] : -1);
        s->refused = 1;
        s->line_failed = 0;
    }
    else
    {
        meter_log("%2d: No valid response from UUT\n", s->tag);
    }
    s->ptr = 0;
    return 0;
}

int meter_exchange(meter_msg_t *s, const uint8_t *outmsg, int outmsg_len, uint8_t *inmsg,
                   int *inmsg_len)
{
    return exchange(s, outmsg, outmsg_len, inmsg, inmsg_len, 0);
}

int meter_exchange_retrying_refusals(meter_msg_t *s, const uint8_t *outmsg, int outmsg_len,
                                     uint8_t *inmsg, int *inmsg_len)
{
    return exchange(s, outmsg, outmsg_len, inmsg, inmsg_len, 1);
}
