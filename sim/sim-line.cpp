// Virtual serial lines over pseudo-terminals. Every answer is written with
// one write() after its line time (10 bits per byte at the set speed), since
// pacing byte by byte would split frames at the host's 20 ms inter-character
// gap on loaded machines; split answers are made only on purpose, with gaps
// well above that.
#include "sim/sim-line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// Seconds a write may make no progress before the rest is given up.
const double WRITE_STALL_S = 1.0;
// Unread bytes on a line beyond which a device's own output discards them.
const int UNREAD_MAX = 256;
}

double sim_monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

sim_line_settings_t sim_line_default_settings()
{
    sim_line_settings_t s = {};
    s.baud = 9600;
    s.pacing = 1;
    s.latency_ms = 5;
    s.return_after = -1.0;
    return s;
}

static int parse_int(const std::string &text, int *out)
{
    if (text.empty())
        return -1;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 100000000)
        return -1;
    *out = (int) v;
    return 0;
}

static int parse_seconds(const std::string &text, double *out)
{
    if (text.empty())
        return -1;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0.0))
        return -1;
    *out = v;
    return 0;
}

int sim_line_parse_onset(const std::string &text, double *out)
{
    if (text.empty() || !(isdigit((unsigned char) text[0]) || text[0] == '.'))
        return -1;
    double v = 0.0;
    if (parse_seconds(text, &v) != 0 || !std::isfinite(v))
        return -1;
    *out = v;
    return 0;
}

int sim_line_apply_setting(sim_line_settings_t *s, const std::string &item, std::string *message)
{
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool has_value = eq != std::string::npos;
    int bad = 0;
    if (key == "baud")
        bad = parse_int(value, &s->baud) != 0 || s->baud < 50;
    else if (key == "pacing")
        bad = has_value ? parse_int(value, &s->pacing) : (s->pacing = 1, 0);
    else if (key == "no-pacing" && !has_value)
        s->pacing = 0;
    else if (key == "latency")
        bad = parse_int(value, &s->latency_ms);
    else if (key == "echo")
        bad = has_value ? parse_int(value, &s->echo) : (s->echo = 1, 0);
    else if (key == "preamble")
        bad = parse_int(value, &s->preamble) != 0 || s->preamble > 16;
    else if (key == "silent")
        bad = has_value ? parse_int(value, &s->silent) : (s->silent = 1, 0);
    else if (key == "drop")
        bad = parse_int(value, &s->drop_every);
    else if (key == "corrupt")
        bad = has_value ? parse_int(value, &s->corrupt_every) : (s->corrupt_every = 1, 0);
    else if (key == "refuse")
        bad = has_value ? parse_int(value, &s->refuse_every) : (s->refuse_every = 1, 0);
    else if (key == "late")
        bad = has_value ? parse_int(value, &s->late_ms) : (s->late_ms = 700, 0);
    else if (key == "split")
        bad = has_value ? parse_int(value, &s->split_ms) : (s->split_ms = 100, 0);
    else if (key == "vanish")
        bad = parse_seconds(value, &s->vanish_after) != 0 || s->vanish_after <= 0.0;
    else if (key == "return")
        bad = parse_seconds(value, &s->return_after);
    else if (key == "after")
        bad = sim_line_parse_onset(value, &s->fault_after);
    else
    {
        if (message)
            *message = "unknown line setting '" + key + "'";
        return -1;
    }
    if (bad)
    {
        if (message)
            *message = "bad value in line setting '" + item + "'";
        return -1;
    }
    return 0;
}

sim_line_t::sim_line_t(const std::string &name, const std::string &link, sim_device_t *device,
                       const sim_line_settings_t &settings)
    : name_(name), link_(link), device_(device), settings_(settings)
{
}

sim_line_t::~sim_line_t()
{
    stop();
}

std::string sim_line_t::slave_path() const
{
    std::lock_guard<std::mutex> g(slave_lock_);
    return slave_valid_ ? slave_ : std::string();
}

int sim_line_t::open_line()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0)
        return -1;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof(name)) != 0)
    {
        int e = errno;
        close(m);
        errno = e;
        return -1;
    }
    // Raw mode before any byte flows: a new slave echoes and maps line ends.
    int h = open(name, O_RDWR | O_NOCTTY);
    if (h < 0)
    {
        int e = errno;
        close(m);
        errno = e;
        return -1;
    }
    struct termios t;
    if (tcgetattr(h, &t) == 0)
    {
        cfmakeraw(&t);
        speed_t sp = B9600;
        switch (settings_.baud)
        {
        case 1200: sp = B1200; break;
        case 2400: sp = B2400; break;
        case 4800: sp = B4800; break;
        case 19200: sp = B19200; break;
        case 38400: sp = B38400; break;
        case 57600: sp = B57600; break;
        case 115200: sp = B115200; break;
        default: break;
        }
        cfsetispeed(&t, sp);
        cfsetospeed(&t, sp);
        tcsetattr(h, TCSANOW, &t);
    }
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    master_ = m;
    hold_ = h;
    {
        std::lock_guard<std::mutex> g(slave_lock_);
        slave_ = name;
    }
    slave_valid_ = true;
    counters.opens++;
    // Replace the stable name atomically, so that a host never sees it missing
    // while it moves from an old line to a new one.
    std::string tmp = link_ + ".new";
    unlink(tmp.c_str());
    if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), link_.c_str()) != 0)
    {
        int e = errno;
        unlink(tmp.c_str());
        close_line();
        errno = e;
        return -1;
    }
    return 0;
}

void sim_line_t::close_line()
{
    slave_valid_ = false;
    if (master_ >= 0)
        close(master_);
    if (hold_ >= 0)
        close(hold_);
    master_ = hold_ = -1;
}

void sim_line_t::start()
{
    stopping_ = false;
    thread_ = std::thread(&sim_line_t::serve, this);
}

void sim_line_t::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    close_line();
    unlink(link_.c_str());
}

bool sim_line_t::wait_ms(int ms)
{
    double end = sim_monotonic_seconds() + ms / 1000.0;
    for (;;)
    {
        if (stopping_)
            return false;
        double left = end - sim_monotonic_seconds();
        if (left <= 0.0)
            return true;
        int step = (int) (left * 1e6);
        usleep((useconds_t) (step > 20000 ? 20000 : step));
    }
}

// Write all of it, waiting while the pseudo-terminal's queue is full; give
// up when the line stops or nothing more goes out for a while (a host that
// holds the line but never reads it): the rest is lost, as on a wire.
void sim_line_t::write_all(const uint8_t *p, size_t n)
{
    double last_progress = sim_monotonic_seconds();
    while (n > 0 && master_ >= 0 && !stopping_)
    {
        ssize_t w = write(master_, p, n);
        if (w > 0)
        {
            p += w;
            n -= (size_t) w;
            last_progress = sim_monotonic_seconds();
            continue;
        }
        if (w < 0 && errno == EAGAIN && sim_monotonic_seconds() - last_progress < WRITE_STALL_S)
        {
            struct pollfd pf = {master_, POLLOUT, 0};
            poll(&pf, 1, 50);
            continue;
        }
        return; // no reader, or the line is gone: the bytes are lost, as on a wire
    }
}

bool sim_line_t::faults_on(double now) const
{
    return settings_.fault_after <= 0.0 || (started_ >= 0.0 && now - started_ >= settings_.fault_after);
}

void sim_line_t::answer(const sim_bytes_t &request, double now)
{
    counters.requests++;
    if (settings_.echo)
        write_all(request.data(), request.size());
    bool faults = faults_on(now);
    if (faults && settings_.silent)
        return;
    // Refusals count requests; drops and damage count answers, so that a
    // device that answers only some requests (a bench's commands go
    // unanswered) loses every n-th answer, not every n-th request. Both
    // count from the faults' onset, so that a fault that begins late acts
    // as one present from the start would.
    bool refuse = faults && settings_.refuse_every > 0 && ++request_count_ % settings_.refuse_every == 0;
    send(device_->answer(request, refuse, now), faults);
}

int sim_line_t::unread() const
{
    int n = 0;
    return hold_ >= 0 && ioctl(hold_, FIONREAD, &n) == 0 ? n : 0;
}

// What a device sends on its own goes out as an answer does. Output that
// nobody reads piles up in the pseudo-terminal (the link stays open on our
// side). Beyond UNREAD_MAX bytes a host that reads gets the stall time to
// catch up (after a long burst); otherwise what is unread is discarded
// first, as a port that no host reads loses what arrives, so that a host
// opening the line later does not start on minutes-old output.
void sim_line_t::send_spontaneous(double now)
{
    sim_bytes_t out = device_->spontaneous(now);
    bool faults = faults_on(now);
    if (out.empty() || (faults && settings_.silent))
        return;
    if (unread() > UNREAD_MAX)
    {
        double until = sim_monotonic_seconds() + WRITE_STALL_S;
        while (unread() > UNREAD_MAX && sim_monotonic_seconds() < until)
            if (!wait_ms(20))
                return;
        if (unread() > UNREAD_MAX)
            tcflush(hold_, TCIFLUSH);
    }
    send(std::move(out), faults);
}

void sim_line_t::send(sim_bytes_t reply, bool faults)
{
    if (reply.empty())
        return;
    if (faults)
    {
        int n = ++answer_count_;
        if (settings_.drop_every > 0 && n % settings_.drop_every == 0)
        {
            counters.dropped++;
            return;
        }
        if (settings_.corrupt_every > 0 && n % settings_.corrupt_every == 0)
            device_->corrupt(reply);
    }
    reply.insert(reply.begin(), (size_t) settings_.preamble, 0xFE);
    int delay_ms = settings_.latency_ms + (faults ? settings_.late_ms : 0);
    if (settings_.pacing && settings_.baud > 0)
        delay_ms += (int) (reply.size() * 10 * 1000 / (size_t) settings_.baud);
    if (delay_ms > 0 && !wait_ms(delay_ms))
        return;
    // Where the answer breaks, and the pause after each piece: the device's
    // own bursts, and the thirds of the split fault.
    std::vector<std::pair<size_t, int>> breaks;
    size_t first = device_->first_burst();
    if (first > 0 && first < reply.size() - (size_t) settings_.preamble)
        breaks.push_back({(size_t) settings_.preamble + first, SIM_BURST_GAP_MS});
    if (faults && settings_.split_ms > 0 && reply.size() >= 3)
        for (size_t k = 1; k <= 2; k++)
            breaks.push_back({reply.size() / 3 * k, settings_.split_ms});
    std::sort(breaks.begin(), breaks.end());
    size_t from = 0;
    for (const auto &b : breaks)
    {
        if (b.first <= from)
            continue;
        write_all(reply.data() + from, b.first - from);
        from = b.first;
        if (!wait_ms(b.second))
            return;
    }
    write_all(reply.data() + from, reply.size() - from);
    counters.answers++;
}

void sim_line_t::serve()
{
    started_ = sim_monotonic_seconds();
    device_->begin(started_);
    double vanished_at = -1.0;
    bool vanish_pending = settings_.vanish_after > 0.0;
    std::vector<sim_bytes_t> requests;
    uint8_t buf[512];
    while (!stopping_)
    {
        double now = sim_monotonic_seconds();
        device_->tick(now);
        if (vanish_pending && now - started_ >= settings_.vanish_after)
        {
            // The device goes away: the host's descriptor reads end-of-file
            // and its writes fail, and the name no longer opens.
            vanish_pending = false;
            close_line();
            unlink(link_.c_str());
            vanished_at = now;
        }
        if (master_ < 0)
        {
            if (vanished_at >= 0.0 && settings_.return_after >= 0.0 && now - vanished_at >= settings_.return_after)
            {
                vanished_at = -1.0;
                if (open_line() != 0)
                    fprintf(stderr, "benchsim: %s: cannot open a new line: %s\n", name_.c_str(), strerror(errno));
            }
            if (!wait_ms(20))
                break;
            continue;
        }
        send_spontaneous(now);
        struct pollfd pf = {master_, POLLIN, 0};
        int r = poll(&pf, 1, 50);
        if (r == 0)
        {
            // A quiet line: a request without an end mark ends here.
            requests.clear();
            device_->pause(requests);
            for (const sim_bytes_t &q : requests)
                answer(q, sim_monotonic_seconds());
        }
        if (r <= 0)
            continue;
        ssize_t got = read(master_, buf, sizeof(buf));
        if (got <= 0)
        {
            // No host on the line at the moment: nothing to read.
            wait_ms(20);
            continue;
        }
        requests.clear();
        device_->receive(buf, (size_t) got, requests);
        for (const sim_bytes_t &q : requests)
            answer(q, sim_monotonic_seconds());
    }
}
