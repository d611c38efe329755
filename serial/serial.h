/*
 * Serial port layer: small integer port numbers over the operating system's
 * serial devices, raw 8 data bits, no parity, one stop bit, no flow control,
 * DTR and RTS asserted. Reads come in bursts that end when the buffer is
 * full, when the caller's time-out has passed or 20 ms after the last byte.
 */
#ifndef CALBENCH_SERIAL_H
#define CALBENCH_SERIAL_H

#include <pthread.h>
#include <time.h>

enum
{
    SERIAL_PARITY_NONE = 0,
    SERIAL_PARITY_ODD = 1,
    SERIAL_PARITY_EVEN = 2
};

#define SERIAL_MAX_PORTS 64
#define SERIAL_IN_BUF_SIZE 8192
#define SERIAL_MAX_PATH 260

/* Milliseconds of silence after a byte that end a burst read. */
extern int serial_inter_character_timeout;

/* Opens a serial line in binary mode at the given speed, or returns -1
   without writing to the device: when the speed is not one the line can be
   set to (0 included), when the name is no terminal device (a regular file,
   a FIFO, a directory), when the settings do not take, when the device
   cannot be opened or when all ports are in use. */
int serial_open(const char *name, int baud_rate, int parity, int data_bits);
/* Why the calling thread's last serial_open returned -1, naming the device
   ("Serial port /dev/ttyS3: unsupported speed 14400"); empty after a
   successful open. The layer itself writes no log: callers report it. */
const char *serial_last_error(void);
int serial_configure(int port, int baud_rate, int parity, int data_bits);
int serial_check_baud(int baud_rate);
int serial_read(int port, void *buf, int len, int timeout_ms);
int serial_getchar(int port, int timeout_ms);

/* Tells a burst read whether the got bytes at the start of its buffer make
   a whole message. */
typedef int (*serial_complete_t)(const void *buf, int got, void *ctx);
/* serial_read that also ends as soon as complete(buf, got, ctx), asked each
   time bytes have come, says the message is whole, instead of waiting out
   the quiet gap after it. The bytes, the time-out and the other ends of
   the read are those of serial_read; bytes that come after a whole message
   are left for the next read. */
int serial_read_until(int port, void *buf, int len, int timeout_ms, serial_complete_t complete, void *ctx);
/* A completion check for replies that are one line: the bytes so far end
   in a line feed. */
int serial_line_complete(const void *buf, int got, void *ctx);
/* The time-out for a read that carries on a collection which ends once the
   line has been quiet for quiet_ms after a burst: quiet_ms, and the port's
   inter-character time-out on top when the port's last read ended on a
   whole message, since that read did not wait out the quiet gap after its
   last byte. The collection then ends on the same silence, and takes in
   the same bytes, as when every read waited the gap out. */
int serial_quiet_wait(int port, int quiet_ms);
int serial_write(int port, const void *buf, int len);
int serial_putchar(int port, int c);
void serial_flushinput(int port);

/* Milliseconds on the monotonic clock: what every deadline of the device
   links and waits is measured with (it never jumps with the wall clock). */
long long monotonic_ms(void);
/* A condition variable whose timed waits run on that clock, and the
   absolute time ms from now on it, for those waits. */
void monotonic_cond_init(pthread_cond_t *cond);
struct timespec monotonic_deadline(int ms);
void serial_sendbreak(int port);
int serial_set_dtr(int port, int state);
int serial_set_rts(int port, int state);
void serial_close(int port);
int serial_handle(int port);

/* The path a Windows backend would open for a device name: names beginning
   with c or C get the device-namespace prefix so that COM10 and above open.
   Returns 0, or -1 when the result would not fit in size bytes. */
int serial_windows_device_path(const char *name, char *path, int size);

#endif
