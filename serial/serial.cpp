/*
 * Serial port layer on termios and poll(). Every line is raw: 8 data bits,
 * no parity, one stop bit, no flow control, DTR and RTS asserted where the
 * device has modem lines. Reads come in bursts: one call returns when the
 * buffer is full, when the caller's time-out has passed since the call, or
 * when the inter-character time-out passes after a byte with no further
 * byte; a caller that can tell a whole message may also end the burst as
 * soon as one has come. Writes have no time-out: all bytes go out or the write fails.
 */
#include "serial/serial.h"
#include "serial/serial-termios.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int serial_inter_character_timeout = 20;

namespace
{
const int INVALID_HANDLE_VALUE = -1;

struct port_entry_t
{
    int handle;
    int inter_character_timeout;
    int ended_whole;   /* the last burst read ended on a whole message */
    unsigned char serial_in_buf[SERIAL_IN_BUF_SIZE];
    int serial_in_ptr;
    int serial_in_count;
};

port_entry_t ports[SERIAL_MAX_PORTS];
int initialised = 0;

/* Why the calling thread's last serial_open failed. Each device thread opens
   its own ports, so each keeps its own reason. */
thread_local char open_failure[SERIAL_MAX_PATH + 80];

/* Returns -1, the result of a refused open, after keeping its reason. */
int refuse_open(const char *format, ...) __attribute__((format(printf, 1, 2)));
int refuse_open(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(open_failure, sizeof open_failure, format, args);
    va_end(args);
    return -1;
}

port_entry_t *open_entry(int port)
{
    if (!initialised || port < 0 || port >= SERIAL_MAX_PORTS)
        return nullptr;
    if (ports[port].handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return &ports[port];
}

struct baud_entry_t
{
    int rate;
    speed_t speed;
};

const baud_entry_t line_speeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool line_speed(int rate, speed_t *speed)
{
    for (const baud_entry_t &e : line_speeds)
    {
        if (e.rate == rate)
        {
            *speed = e.speed;
            return true;
        }
    }
    return false;
}

/* Set or clear modem-control lines. A device without modem lines (a
   pseudo-terminal, for one) refuses the request: that is not a failure. */
int modem_lines(int fd, int bits, int on)
{
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0)
        return 0;
    if (errno == ENOTTY || errno == EINVAL)
        return 0;
    return -1;
}

enum line_setup_e
{
    LINE_SET,
    LINE_NOT_SET,              /* the device keeps its own settings */
    LINE_SET_BUT_MODEM_LINES,  /* binary at the speed, DTR/RTS not raised */
};

/* Binary mode at the speed, with the parity code and data bits. */
line_setup_e set_line(int fd, speed_t speed, int parity, int data_bits)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return LINE_NOT_SET;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    serial_line_settings(&t, parity, data_bits);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return LINE_NOT_SET;
    if (modem_lines(fd, TIOCM_DTR | TIOCM_RTS, 1) != 0)
        return LINE_SET_BUT_MODEM_LINES;
    return LINE_SET;
}

/* One burst read: see the file comment. It also ends as soon as complete,
   when given, says the bytes so far make a whole message. Returns the byte
   count, 0 on silence, -1 on failure (including a line that has gone
   away). */
int burst_read(port_entry_t *p, unsigned char *buf, int len, int timeout_ms, serial_complete_t complete,
               void *ctx)
{
    p->ended_whole = 0;
    if (len <= 0)
        return 0;
    long long deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int got = 0;
    for (;;)
    {
        long long left = deadline - monotonic_ms();
        int wait;
        if (got == 0)
            wait = left > 0 ? (int) left : 0;
        else
            wait = left < p->inter_character_timeout ? (left > 0 ? (int) left : 0)
                                                     : p->inter_character_timeout;
        struct pollfd pfd = {p->handle, POLLIN, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            return got;
        if (pfd.revents & POLLIN)
        {
            ssize_t n = read(p->handle, buf + got, (size_t) (len - got));
            if (n < 0)
            {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return got > 0 ? got : -1;
            }
            if (n == 0)
                return got > 0 ? got : -1;
            got += (int) n;
            if (got >= len)
                return got;
            if (complete != nullptr && complete(buf, got, ctx))
            {
                p->ended_whole = 1;
                return got;
            }
            continue;
        }
        /* Hang-up or error with nothing readable: the device is gone. */
        return got > 0 ? got : -1;
    }
}
}

int serial_windows_device_path(const char *name, char *path, int size)
{
    int n;
    if (name[0] == 'c' || name[0] == 'C')
        n = snprintf(path, (size_t) size, "\\\\.\\%s", name);
    else
        n = snprintf(path, (size_t) size, "%s", name);
    return (n < 0 || n >= size) ? -1 : 0;
}

void serial_line_settings(struct termios *t, int parity, int data_bits)
{
    /* Binary: no input or output processing, no echo, no signals. */
    t->c_iflag &= ~(tcflag_t) (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                              IXOFF | IXANY | INPCK);
    t->c_oflag &= ~(tcflag_t) OPOST;
    t->c_lflag &= ~(tcflag_t) (ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~(tcflag_t) (CRTSCTS | CSTOPB);
    t->c_cflag |= CLOCAL | CREAD;

    if (parity != SERIAL_PARITY_NONE)
    {
        t->c_cflag |= PARENB;
        t->c_iflag |= INPCK;
        if (parity == SERIAL_PARITY_ODD)
            t->c_cflag |= PARODD;
        else if (parity == SERIAL_PARITY_EVEN)
            t->c_cflag &= ~(tcflag_t) PARODD;
    }
    else
    {
        t->c_cflag &= ~(tcflag_t) (PARENB | PARODD);
    }

    tcflag_t size;
    switch (data_bits)
    {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    default: size = CS8; break;
    }
    t->c_cflag = (t->c_cflag & ~(tcflag_t) CSIZE) | size;

    /* Reads wait in poll(), not in the driver. */
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
}

int serial_check_baud(int baud_rate)
{
    static const int rates[] = {50,   75,   110,  134,  150,   300,   600,   1200,
                                1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (int r : rates)
        if (r == baud_rate)
            return 1;
    return 0;
}

int serial_open(const char *name, int baud_rate, int parity, int data_bits)
{
    if (!initialised)
    {
        for (port_entry_t &p : ports)
        {
            p.handle = INVALID_HANDLE_VALUE;
            p.serial_in_buf[0] = 0;
            p.serial_in_ptr = 0;
            p.serial_in_count = 0;
        }
        initialised = 1;
    }
    open_failure[0] = '\0';
    if (name == nullptr)
        return refuse_open("Serial port: no device name");
    if (strnlen(name, SERIAL_MAX_PATH) >= SERIAL_MAX_PATH)
        return refuse_open("Serial port %.40s...: name longer than %d characters", name,
                           SERIAL_MAX_PATH - 1);

    /* A line the layer cannot set to the configured speed would keep the
       device's previous settings, often a terminal's cooked mode that eats
       or rewrites frame bytes: it is refused before the device is touched. */
    speed_t speed;
    if (!line_speed(baud_rate, &speed))
        return refuse_open("Serial port %s: unsupported speed %d", name, baud_rate);

    int port;
    for (port = 0; port < SERIAL_MAX_PORTS; port++)
        if (ports[port].handle == INVALID_HANDLE_VALUE)
            break;
    if (port == SERIAL_MAX_PORTS)
        return refuse_open("Serial port %s: all %d ports in use", name, SERIAL_MAX_PORTS);

    /* Non-blocking only while opening, so a line without carrier (or a FIFO
       without a reader) does not hold the open; reads wait in poll() and
       writes block until done. */
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse_open("Serial port %s: %s", name, strerror(errno));

    /* Only a terminal device is a serial line. A regular file or a FIFO in
       its place would take every frame, the meter password among them. */
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
    {
        close(fd);
        return refuse_open("Serial port %s: not a serial device", name);
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    {
        int e = errno;
        close(fd);
        return refuse_open("Serial port %s: %s", name, strerror(e));
    }
    /* The line must be in binary mode at the speed before anyone writes to
       it; a device that refuses the settings (one that is no terminal) is
       closed again. Modem lines the device lacks or refuses do not matter:
       the line is binary by then. */
    if (set_line(fd, speed, parity, data_bits) == LINE_NOT_SET)
    {
        int e = errno;
        close(fd);
        return refuse_open("Serial port %s: line settings not accepted (%s)", name, strerror(e));
    }

    port_entry_t *p = &ports[port];
    p->handle = fd;
    p->serial_in_ptr = 0;
    p->serial_in_count = 0;
    p->inter_character_timeout = serial_inter_character_timeout;
    p->ended_whole = 0;
    return port;
}

const char *serial_last_error(void)
{
    return open_failure;
}

int serial_configure(int port, int baud_rate, int parity, int data_bits)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr)
        return -1;
    p->serial_in_ptr = 0;

    speed_t speed;
    if (!line_speed(baud_rate, &speed) || set_line(p->handle, speed, parity, data_bits) != LINE_SET)
        return -1;
    p->inter_character_timeout = serial_inter_character_timeout;
    return port;
}

int serial_read(int port, void *buf, int len, int timeout_ms)
{
    return serial_read_until(port, buf, len, timeout_ms, nullptr, nullptr);
}

int serial_read_until(int port, void *buf, int len, int timeout_ms, serial_complete_t complete, void *ctx)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr || buf == nullptr)
        return -1;
    return burst_read(p, static_cast<unsigned char *>(buf), len, timeout_ms, complete, ctx);
}

int serial_line_complete(const void *buf, int got, void *)
{
    return got > 0 && static_cast<const unsigned char *>(buf)[got - 1] == '\n';
}

int serial_quiet_wait(int port, int quiet_ms)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr || !p->ended_whole)
        return quiet_ms;
    return quiet_ms + p->inter_character_timeout;
}

int serial_getchar(int port, int timeout_ms)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr)
        return -1;
    if (p->serial_in_count > 0)
    {
        p->serial_in_count--;
        return p->serial_in_buf[p->serial_in_ptr++];
    }
    int n = burst_read(p, p->serial_in_buf, SERIAL_IN_BUF_SIZE, timeout_ms, nullptr, nullptr);
    if (n < 0)
    {
        p->serial_in_count = -1;
        return -1;
    }
    if (n == 0)
    {
        p->serial_in_count = 0;
        return -2;
    }
    p->serial_in_count = n - 1;
    p->serial_in_ptr = 1;
    return p->serial_in_buf[0];
}

int serial_write(int port, const void *buf, int len)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr || len < 0 || (buf == nullptr && len > 0))
        return 0;
    const unsigned char *b = static_cast<const unsigned char *>(buf);
    int done = 0;
    while (done < len)
    {
        ssize_t n = write(p->handle, b + done, (size_t) (len - done));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return 0;
        }
        done += (int) n;
    }
    return 1;
}

int serial_putchar(int port, int c)
{
    unsigned char b = (unsigned char) c;
    return serial_write(port, &b, 1);
}

void serial_flushinput(int port)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr)
        return;
    tcflush(p->handle, TCIFLUSH);
    p->serial_in_count = 0;
}

void serial_sendbreak(int port)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr)
        return;
    if (ioctl(p->handle, TIOCSBRK) != 0)
        return;
    usleep(500000);
    ioctl(p->handle, TIOCCBRK);
}

static int set_modem_line(int port, int bit, int state)
{
    port_entry_t *p = open_entry(port);
    struct termios t;
    if (p == nullptr || tcgetattr(p->handle, &t) != 0)
        return -1;
    return modem_lines(p->handle, bit, state);
}

int serial_set_dtr(int port, int state)
{
    return set_modem_line(port, TIOCM_DTR, state);
}

int serial_set_rts(int port, int state)
{
    return set_modem_line(port, TIOCM_RTS, state);
}

void serial_close(int port)
{
    port_entry_t *p = open_entry(port);
    if (p == nullptr)
        return;
    close(p->handle);
    p->handle = INVALID_HANDLE_VALUE;
    p->serial_in_count = 0;
    p->serial_in_ptr = 0;
}

int serial_handle(int port)
{
    if (!initialised || port < 0 || port >= SERIAL_MAX_PORTS)
        return INVALID_HANDLE_VALUE;
    return ports[port].handle;
}

long long monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void monotonic_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

struct timespec monotonic_deadline(int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long) (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L)
    {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}
