/* A serial line for the meter link without a device: reads are served from
   a script (chunks, silence, failures) and, when a responder is set, every
   request written queues the responder's reply frames. */
#ifndef CALBENCH_TESTS_METER_FAKE_LINE_H
#define CALBENCH_TESTS_METER_FAKE_LINE_H

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "meter/meter-link.h"
#include "meter-test-util.h"

class fake_line
{
public:
    /* Request data bytes in, reply data bytes out; an empty reply is
       silence. */
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> responder;

    std::deque<std::vector<uint8_t>> reads;
    std::deque<int> results; /* 1 use the chunk, 0 silence, -1 failed read */
    std::vector<std::vector<uint8_t>> writes;
    std::vector<int> waits;
    int flushes = 0;
    int write_ok = 1;

    fake_line()
    {
        saved_ = meter_link_io;
        current_ = this;
        meter_link_io = {read, write, flush};
    }
    ~fake_line()
    {
        meter_link_io = saved_;
        current_ = nullptr;
    }

    void chunk(const std::vector<uint8_t> &b)
    {
        reads.push_back(b);
        results.push_back(1);
    }
    void silence()
    {
        reads.push_back({});
        results.push_back(0);
    }
    void failure()
    {
        reads.push_back({});
        results.push_back(-1);
    }

    /* The data bytes of every request written, in order. */
    std::vector<std::vector<uint8_t>> requests() const
    {
        std::vector<std::vector<uint8_t>> out;
        for (auto &w : writes)
            if (w.size() >= 16)
                out.emplace_back(w.begin() + 14, w.end() - 2);
        return out;
    }
    std::vector<int> commands() const
    {
        std::vector<int> out;
        for (auto &r : requests())
            out.push_back(r.empty() ? -1 : r[0]);
        return out;
    }

private:
    /* One scripted chunk a read: each is a burst of its own. */
    static int read(int, void *buf, int len, int timeout_ms, serial_complete_t, void *)
    {
        fake_line *l = current_;
        l->waits.push_back(timeout_ms);
        if (l->reads.empty())
            return 0;
        std::vector<uint8_t> b = l->reads.front();
        int r = l->results.front();
        l->reads.pop_front();
        l->results.pop_front();
        if (r <= 0)
            return r;
        int n = (int) b.size() < len ? (int) b.size() : len;
        memcpy(buf, b.data(), (size_t) n);
        return n;
    }
    static int write(int, const void *buf, int len)
    {
        fake_line *l = current_;
        const uint8_t *p = (const uint8_t *) buf;
        l->writes.emplace_back(p, p + len);
        if (l->responder && len >= 16)
        {
            std::vector<uint8_t> reply = l->responder(std::vector<uint8_t>(p + 14, p + len - 2));
            if (!reply.empty())
                l->chunk(reply_frame(reply));
        }
        return l->write_ok;
    }
    static void flush(int)
    {
        current_->flushes++;
    }

    meter_link_io_t saved_;
    static inline fake_line *current_ = nullptr;
};

#endif
