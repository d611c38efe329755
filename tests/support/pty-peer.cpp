/*
 * Opens a raw pseudo-terminal and runs a thread that plays the device. The thread polls the master
 * every 20 ms, records each read as one request under the mutex, and asks the responder for the
 * reply while still holding it. It then writes the reply's bursts 50 ms apart. The destructor sets
 * the stop flag, joins the thread and only then closes the master, so serve never touches a closed
 * descriptor.
 */
#include "tests/support/pty-peer.h"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

int open_raw_pty(std::string *device)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        abort();
    *device = ptsname(master);
    struct termios t;
    tcgetattr(master, &t);
    // Raw mode turns off echo and line editing, so bytes pass through unchanged both ways.
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    return master;
}

pty_peer::pty_peer(responder_t responder) : responder_(std::move(responder))
{
    master_ = open_raw_pty(&slave_);
    thread_ = std::thread([this] { serve(); });
}

pty_peer::~pty_peer()
{
    stop_ = true;
    thread_.join();
    close(master_);
}

std::vector<std::string> pty_peer::requests()
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

std::string pty_peer::received(size_t n, int timeout_ms)
{
    std::string all;
    for (int waited = 0;; waited += 10)
    {
        all.clear();
        for (const std::string &r : requests())
            all += r;
        // With n = 3 and two 2-byte requests, all 4 bytes come back together.
        if (all.size() >= n || waited >= timeout_ms)
            return all;
        usleep(10000);
    }
}

void pty_peer::set_responder(responder_t responder)
{
    std::lock_guard<std::mutex> g(lock_);
    responder_ = std::move(responder);
}

void pty_peer::serve()
{
    while (!stop_)
    {
        struct pollfd p = {master_, POLLIN, 0};
        // The short timeout bounds how long the destructor waits for stop_ to be seen.
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        char buf[512];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            continue;
        std::string request(buf, (size_t) n);
        std::vector<std::string> reply;
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(request);
            // The responder is called under the lock, so a set_responder from the test applies
            // from the next request on, never part-way through one.
            reply = responder_(request);
        }
        for (size_t k = 0; k < reply.size(); k++)
        {
            if (k > 0)
                usleep(50000);
            if (write(master_, reply[k].data(), reply[k].size()) < 0)
                abort();
        }
    }
}
