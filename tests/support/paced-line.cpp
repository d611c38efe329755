#include "tests/support/paced-line.h"

#include "serial/serial.h"
#include "tests/support/pty-peer.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}

paced_line::paced_line()
{
    master_ = open_raw_pty(&slave_);
}

int paced_line::open_host(int gap_ms) const
{
    const int usual = serial_inter_character_timeout;
    serial_inter_character_timeout = gap_ms;
    const int port = serial_open(slave_.c_str(), 9600, SERIAL_PARITY_NONE, 8);
    serial_inter_character_timeout = usual;
    return port;
}

paced_line::~paced_line()
{
    finish();
    if (master_ >= 0)
        close(master_);
}

void paced_line::play(std::vector<piece> pieces, bool after_request, bool hang_up)
{
    finish();
    thread_ = std::thread([this, pieces, after_request, hang_up] {
        if (after_request)
            wait_for_request();
        for (const piece &p : pieces)
        {
            pause_ms(p.pause_ms);
            if (write(master_, p.bytes.data(), p.bytes.size()) != (ssize_t) p.bytes.size())
                abort();
        }
        if (!hang_up)
            return;
        wait_until_read();
        close(master_);
        master_ = -1;
    });
}

void paced_line::finish()
{
    if (thread_.joinable())
        thread_.join();
}

std::string paced_line::request()
{
    finish();
    return request_;
}

void paced_line::wait_for_request()
{
    request_.clear();
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
        return;
    /* The host's bytes go out in one write: what has come within a
       moment is the request. */
    pause_ms(20);
    char buf[512];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0)
        request_.assign(buf, (size_t) n);
}

/* Bytes written to the master reach the host's side a moment later: the
   line counts as read once, after that moment, nothing waits there. A
   hang-up before then would throw away what the host has not read. */
void paced_line::wait_until_read()
{
    int watch = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (watch < 0)
        return;
    pause_ms(100);
    for (int k = 0; k < 1000; k++)
    {
        int waiting = 0;
        if (ioctl(watch, FIONREAD, &waiting) != 0 || waiting == 0)
            break;
        pause_ms(10);
    }
    close(watch);
}
