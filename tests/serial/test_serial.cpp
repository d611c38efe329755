/* The serial layer on pseudo-terminal pairs: the test holds the master side
   and plays the device. */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "serial/serial.h"
#include "serial/serial-termios.h"
#include "tests/support/scratch-dir.h"

namespace
{
using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point since)
{
    return (long) std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since)
        .count();
}

/* One pseudo-terminal: the master is the device end. */
struct pty_pair
{
    int master = -1;
    std::string slave;

    pty_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
        struct termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~pty_pair()
    {
        if (master >= 0)
            close(master);
    }
    void send(const std::string &bytes) const
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t) bytes.size());
    }
};

struct open_port
{
    int port;
    explicit open_port(const pty_pair &p) : port(serial_open(p.slave.c_str(), 9600, SERIAL_PARITY_NONE, 8)) {}
    ~open_port() { serial_close(port); }
};

TEST(SerialRead, SilenceReturnsNothingAfterTheCallersTimeout)
{
    pty_pair p;
    open_port s(p);
    ASSERT_GE(s.port, 0);
    char buf[64];
    auto start = clock_type::now();
    EXPECT_EQ(serial_read(s.port, buf, sizeof buf, 300), 0);
    EXPECT_GE(elapsed_ms(start), 290);
    EXPECT_EQ(serial_getchar(s.port, 50), -2);
}

TEST(SerialRead, BurstEndsOnSilenceAndPiecesComeInSeparateReads)
{
    pty_pair p;
    open_port s(p);
    char buf[64];

    p.send("0123456789");
    EXPECT_EQ(serial_read(s.port, buf, sizeof buf, 2000), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    /* A reply in two pieces 100 ms apart: the gap ends the first burst. */
    std::thread device([&p] {
        p.send("head");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.send("tail!");
    });
    int first = serial_read(s.port, buf, sizeof buf, 2000);
    int second = serial_read(s.port, buf + first, (int) sizeof buf - first, 2000);
    device.join();
    EXPECT_EQ(first, 4);
    EXPECT_EQ(second, 5);
    EXPECT_EQ(std::string(buf, 9), "headtail!");

    /* A full buffer ends the read too. */
    p.send("abcdef");
    EXPECT_EQ(serial_read(s.port, buf, 4, 2000), 4);
    EXPECT_EQ(serial_read(s.port, buf, sizeof buf, 2000), 2);
}

/* A read told when its message is whole ends there, without waiting out
   the quiet gap: the port is opened with a gap of 5 s, so bytes that come
   half a second after a whole line go to the next read, while bytes that come
   before the line is whole join it. */
TEST(SerialReadUntil, EndsOnTheWholeMessageAndLeavesTheRestForTheNextRead)
{
    pty_pair p;
    serial_inter_character_timeout = 5000;
    open_port s(p);
    serial_inter_character_timeout = 20;
    ASSERT_GE(s.port, 0);
    char buf[64];

    auto send_later = [&p](const std::string &bytes) {
        return std::thread([&p, bytes] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            p.send(bytes);
        });
    };
    p.send("0\r\n");
    std::thread late = send_later("more");
    EXPECT_EQ(serial_read_until(s.port, buf, sizeof buf, 10000, serial_line_complete, nullptr), 3);
    EXPECT_EQ(std::string(buf, 3), "0\r\n");
    /* That read skipped the quiet gap: a collection that reads on until
       the line is quiet waits the gap on top of its own quiet time. */
    EXPECT_EQ(serial_quiet_wait(s.port, 100), 5100);
    late.join();
    EXPECT_EQ(serial_read_until(s.port, buf, 4, 10000, serial_line_complete, nullptr), 4); /* buffer full */
    EXPECT_EQ(std::string(buf, 4), "more");
    EXPECT_EQ(serial_quiet_wait(s.port, 100), 100);

    /* A line in two pieces is one read; a line feed inside a burst does not
       end it early. */
    p.send("230.5, ");
    std::thread rest = send_later("229.5\n");
    EXPECT_EQ(serial_read_until(s.port, buf, sizeof buf, 10000, serial_line_complete, nullptr), 13);
    EXPECT_EQ(std::string(buf, 13), "230.5, 229.5\n");
    rest.join();
    p.send("a\nb");
    std::thread end = send_later("\n");
    EXPECT_EQ(serial_read_until(s.port, buf, sizeof buf, 10000, serial_line_complete, nullptr), 4);
    end.join();

    /* Silence still ends the read at the caller's time-out. */
    EXPECT_EQ(serial_read_until(s.port, buf, sizeof buf, 200, serial_line_complete, nullptr), 0);
    EXPECT_EQ(serial_quiet_wait(s.port, 100), 100);
}

TEST(SerialGetchar, ServesABurstFromItsBufferAndFlushDropsEverything)
{
    pty_pair p;
    open_port s(p);
    p.send("abc");
    EXPECT_EQ(serial_getchar(s.port, 1000), 'a');
    /* Bytes arriving now stay in the driver until the buffer is empty. */
    p.send("xyz");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(serial_getchar(s.port, 1000), 'b');
    EXPECT_EQ(serial_getchar(s.port, 1000), 'c');
    EXPECT_EQ(serial_getchar(s.port, 1000), 'x');

    /* Flush: the rest of the getchar buffer and the driver's queue go. */
    p.send("123");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    serial_flushinput(s.port);
    EXPECT_EQ(serial_getchar(s.port, 100), -2);
    char buf[8];
    EXPECT_EQ(serial_read(s.port, buf, sizeof buf, 100), 0);
}

TEST(SerialWrite, AllBytesOrFailure)
{
    pty_pair p;
    open_port s(p);
    EXPECT_EQ(serial_write(s.port, "", 0), 1);
    EXPECT_EQ(serial_write(s.port, "hello", 5), 1);
    EXPECT_NE(serial_putchar(s.port, '!'), 0);
    char buf[16];
    ssize_t n = 0;
    for (int i = 0; i < 100 && n < 6; i++)
    {
        ssize_t r = read(p.master, buf + n, sizeof buf - (size_t) n);
        if (r > 0)
            n += r;
    }
    EXPECT_EQ(std::string(buf, (size_t) n), "hello!");
}

TEST(SerialPorts, TableOf64WithLowestFreeReuse)
{
    pty_pair p;
    int ports[SERIAL_MAX_PORTS];
    for (int i = 0; i < SERIAL_MAX_PORTS; i++)
    {
        ports[i] = serial_open(p.slave.c_str(), 9600, SERIAL_PARITY_NONE, 8);
        ASSERT_EQ(ports[i], i);
    }
    EXPECT_EQ(serial_open(p.slave.c_str(), 9600, SERIAL_PARITY_NONE, 8), -1);
    serial_close(40);
    serial_close(7);
    EXPECT_EQ(serial_open(p.slave.c_str(), 9600, SERIAL_PARITY_NONE, 8), 7);
    EXPECT_EQ(serial_open(p.slave.c_str(), 9600, SERIAL_PARITY_NONE, 8), 40);
    for (int i = 0; i < SERIAL_MAX_PORTS; i++)
        serial_close(i);
    serial_close(3); /* a free entry is left alone */
    EXPECT_EQ(serial_handle(3), -1);
}

TEST(SerialPorts, OpenFailures)
{
    EXPECT_EQ(serial_open("/nonexistent/tty", 9600, SERIAL_PARITY_NONE, 8), -1);
    std::string long_name(SERIAL_MAX_PATH, 'x');
    EXPECT_EQ(serial_open(long_name.c_str(), 9600, SERIAL_PARITY_NONE, 8), -1);
    EXPECT_EQ(serial_open(nullptr, 9600, SERIAL_PARITY_NONE, 8), -1);
    pty_pair p;
    open_port s(p);
    EXPECT_EQ(s.port, 0); /* failures took no entry */
}

/* A port the layer cannot put in binary mode at the configured speed, or a
   name that is no serial device, is refused before a byte is written: the
   speed check comes before the open, the device check right after it. */
TEST(SerialPorts, UnsupportedSpeedIsRefusedAndTheLineLeftAlone)
{
    pty_pair p;
    /* The line as a terminal leaves it: cooked, echoing, at 4800 baud. */
    struct termios before;
    ASSERT_EQ(tcgetattr(p.master, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_oflag |= OPOST | ONLCR;
    cfsetospeed(&before, B4800);
    cfsetispeed(&before, B4800);
    ASSERT_EQ(tcsetattr(p.master, TCSANOW, &before), 0);
    for (int rate : {14400, 0, -9600})
    {
        SCOPED_TRACE(rate);
        EXPECT_EQ(serial_open(p.slave.c_str(), rate, SERIAL_PARITY_NONE, 8), -1);
        EXPECT_EQ(serial_last_error(),
                  "Serial port " + p.slave + ": unsupported speed " + std::to_string(rate));
    }
    struct termios after;
    ASSERT_EQ(tcgetattr(p.master, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(cfgetospeed(&after), (speed_t) B4800);

    open_port s(p); /* the refusals took no entry */
    EXPECT_EQ(s.port, 0);
    EXPECT_STREQ(serial_last_error(), "");
}

TEST(SerialPorts, NameThatIsNoSerialDeviceIsRefused)
{
    scratch_dir dir;
    dir.write("meter-port", "");
    ASSERT_EQ(mkfifo(dir.file("fifo-port").c_str(), 0600), 0);
    /* The test holds the FIFO's read end, as a process stealing frames would. */
    int reader = open(dir.file("fifo-port").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    const struct
    {
        std::string name;
        const char *reason;
    } cases[] = {
        {dir.file("meter-port"), "not a serial device"},
        {dir.file("fifo-port"), "not a serial device"},
        {dir.path(), "Is a directory"},
        {"/dev/null", "line settings not accepted (Inappropriate ioctl for device)"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        int port = serial_open(c.name.c_str(), 9600, SERIAL_PARITY_NONE, 8);
        EXPECT_EQ(port, -1);
        EXPECT_EQ(serial_last_error(), "Serial port " + c.name + ": " + c.reason);
        EXPECT_EQ(serial_write(port, "password", 8), 0);
    }
    EXPECT_EQ(dir.read("meter-port"), "");
    char buf[8];
    EXPECT_EQ(read(reader, buf, sizeof buf), 0);
    close(reader);

    pty_pair p;
    open_port s(p);
    EXPECT_EQ(s.port, 0);
}

TEST(SerialConfigure, LineSettings)
{
    pty_pair p;
    open_port s(p);
    int fd = serial_handle(s.port);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t) CS8);
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(cfgetospeed(&t), (speed_t) B9600);

    ASSERT_EQ(serial_configure(s.port, 19200, SERIAL_PARITY_NONE, 8), s.port);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t) B19200);

    /* Parity code 3: checking on, the odd/even field as the device had it.
       (A pseudo-terminal drops parity, so this is checked on the settings.) */
    const struct
    {
        int parity;
        tcflag_t before;
        tcflag_t after;
    } parities[] = {
        {SERIAL_PARITY_NONE, PARENB | PARODD, 0},
        {SERIAL_PARITY_ODD, 0, PARENB | PARODD},
        {SERIAL_PARITY_EVEN, PARODD, PARENB},
        {3, PARODD, PARENB | PARODD},
        {3, 0, PARENB},
    };
    for (const auto &c : parities)
    {
        struct termios u = {};
        u.c_cflag = c.before | CSTOPB | CRTSCTS;
        serial_line_settings(&u, c.parity, 8);
        EXPECT_EQ(u.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), c.after) << c.parity;
        EXPECT_EQ((u.c_iflag & INPCK) != 0, c.parity != SERIAL_PARITY_NONE);
    }

    /* A rate the line cannot take fails; the port stays open. */
    EXPECT_EQ(serial_configure(s.port, 12345, SERIAL_PARITY_NONE, 8), -1);
    EXPECT_EQ(serial_write(s.port, "x", 1), 1);
    EXPECT_EQ(serial_set_dtr(s.port, 1), 0);
    EXPECT_EQ(serial_set_rts(s.port, 0), 0);
}

TEST(SerialRead, VanishedDeviceIsAFailure)
{
    pty_pair p;
    open_port s(p);
    close(p.master);
    p.master = -1;
    char buf[8];
    EXPECT_EQ(serial_read(s.port, buf, sizeof buf, 200), -1);
    EXPECT_EQ(serial_getchar(s.port, 200), -1);
}

TEST(SerialNames, BaudTableAndWindowsDevicePath)
{
    for (int rate : {50, 75, 110, 134, 150, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
                     57600, 115200})
        EXPECT_EQ(serial_check_baud(rate), 1) << rate;
    for (int rate : {0, 200, 230400, -9600, 9601})
        EXPECT_EQ(serial_check_baud(rate), 0) << rate;

    const struct
    {
        const char *name;
        const char *path;
    } paths[] = {
        {"COM10", "\\\\.\\COM10"},
        {"com3", "\\\\.\\com3"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
    };
    char path[SERIAL_MAX_PATH];
    for (const auto &p : paths)
    {
        ASSERT_EQ(serial_windows_device_path(p.name, path, sizeof path), 0);
        EXPECT_STREQ(path, p.path);
    }
    std::string long_name(SERIAL_MAX_PATH - 4, 'C');
    EXPECT_EQ(serial_windows_device_path(long_name.c_str(), path, sizeof path), -1);
}
}
