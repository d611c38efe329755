/*
 * Answers a library's requests on the pseudo-terminal: each chunk the peer reads goes to reply_to,
 * which records it, cuts it into lines at the end byte and answers each line from the one-off
 * queue first, then from the standing table. The setters and readers share these tables, the
 * record and the partial line with reply_to under one mutex, so a test may change replies while
 * the peer runs.
 */
#include "tests/benchproto/scripted-bench.h"

scripted_bench::scripted_bench(char end)
    : end_(end), peer_(new pty_peer([this](const std::string &bytes) { return reply_to(bytes); }))
{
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

/* Every complete line among the bytes read gets its reply, all in one
   write. */
std::vector<std::string> scripted_bench::reply_to(const std::string &bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    std::string reply;
    for (char c : bytes)
    {
        sent_ += c;
        if (c != end_)
        {
            line_ += c;
            continue;
        }
        // An emptied queue falls back to the standing reply.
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
        // The line is cleared even without a reply, so an unanswered line never prefixes the next
        // one.
        line_.clear();
    }
    if (reply.empty())
        return {};
    return {reply};
}
