#include "tests/benchproto/scripted-bench.h"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

scripted_bench::scripted_bench(char end) : end_(end)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = ptsname(master_);
    struct termios t;
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    thread_ = std::thread([this] { serve(); });
}

scripted_bench::~scripted_bench()
{
    stop_ = true;
    thread_.join();
    close(master_);
}

void scripted_bench::answer(const std::string &line, const std::string &reply)
{
    std::lock_guard<std::mutex> g(lock_);
    replies_[line] = reply;
}

void scripted_bench::answer_once(const std::string &line, const std::string &reply)
{
    std::lock_guard<std::mutex> g(lock_);
    once_[line].push_back(reply);
}

std::string scripted_bench::sent()
{
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

void scripted_bench::clear_sent()
{
    std::lock_guard<std::mutex> g(lock_);
    sent_.clear();
}

void scripted_bench::serve()
{
    while (!stop_)
    {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        char buf[512];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            continue;
        std::string reply;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (ssize_t k = 0; k < n; k++)
            {
                sent_ += buf[k];
                if (buf[k] != end_)
                {
                    line_ += buf[k];
                    continue;
                }
                auto q = once_.find(line_);
                if (q != once_.end() && !q->second.empty())
                {
                    reply += q->second.front();
                    q->second.pop_front();
                }
                else
                {
                    auto r = replies_.find(line_);
                    if (r != replies_.end())
                        reply += r->second;
                }
                line_.clear();
            }
        }
        if (!reply.empty() && write(master_, reply.data(), reply.size()) < 0)
            abort();
    }
}
