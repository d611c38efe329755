// What the virtual PTS3.3 and PTS3.3C share: line splitting, the error
// queue and the reply faults of a text bench. Line: 8N1 at the configured
// speed; one command per line, ending in a line feed; replies end in one
// line feed.
#include "sim/sim-pts.h"

#include <cstdio>

// Longest command line kept; a longer one is dropped whole.
enum { PTS_LINE_MAX = 256 };

sim_pts_bench_t::sim_pts_bench_t(const char *model, bench_state_t *bench, const sim_source_options_t &options,
                                 unsigned seed)
    : sim_source_t(model, bench, options, seed)
{
}

void sim_pts_bench_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    for (size_t i = 0; i < n; i++)
    {
        char c = (char) p[i];
        if (c == '\n')
        {
            if (!partial_.empty() && partial_.back() == '\r')
                partial_.pop_back();
            if (!overflow_ && !partial_.empty())
                requests.emplace_back(partial_.begin(), partial_.end());
            partial_.clear();
            overflow_ = false;
        }
        else if (partial_.size() < PTS_LINE_MAX)
            partial_ += c;
        else
            overflow_ = true;
    }
}

sim_bytes_t sim_pts_bench_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    apply_due(now);
    std::string line(request.begin(), request.end());
    if (refuse)
    {
        note_line(line, "refused");
        errors_++;
        return {};
    }
    std::string reply;
    int r = handle(line, now, &reply);
    if (r < 0)
    {
        note_line(line, "unknown command");
        errors_++;
        return {};
    }
    if (r == 0)
        return {};
    if (options_.garbage)
        reply = junk();
    reply += '\n';
    return sim_bytes_t(reply.begin(), reply.end());
}

void sim_pts_bench_t::corrupt(sim_bytes_t &reply)
{
    // A damaged first character: a status is no longer "0", a value reply
    // no longer starts with its prefix or a number.
    if (reply.size() >= 2)
        reply[0] = '?';
}

// The command line as text, with the bytes that are not printable written
// as \xNN.
void sim_pts_bench_t::note_line(const std::string &line, const char *why)
{
    std::string text;
    for (char c : line)
    {
        if (c >= 0x20 && c < 0x7F)
            text += c;
        else
        {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", (unsigned) (unsigned char) c);
            text += hex;
        }
    }
    note_unknown(text, why);
}

std::string sim_pts_bench_t::take_error()
{
    bool error = errors_ > 0;
    if (error)
        errors_--;
    return error_reply(error);
}

std::string sim_pts_bench_t::junk()
{
    static const char set[] = "#%&*@!~^|{}<>?xqzXQZ;:_=";
    std::string out;
    int n = 4 + (int) (random_word() % 20);
    for (int i = 0; i < n; i++)
    {
        unsigned r = random_word();
        out += (r & 0x100) ? (char) (0x80 + (r & 0x7F)) : set[r % (sizeof(set) - 1)];
    }
    return out;
}
