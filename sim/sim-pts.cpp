// What the virtual PTS3.3 and PTS3.3C share: line splitting, settings that
// reach the bench after the busy time, the error queue, the reference
// readings and the bench faults. Line: 8N1 at the configured speed; one
// command per line, ending in a line feed; replies end in one line feed.
#include "sim/sim-pts.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

static const double DEG = 3.14159265358979323846 / 180.0;

// Longest command line kept; a longer one is dropped whole.
enum { PTS_LINE_MAX = 256 };

sim_pts_options_t sim_pts_default_options()
{
    sim_pts_options_t o = {};
    o.busy_ms = 300;
    o.noise = 0.00002;
    o.noise_period = 5.0;
    return o;
}

bool sim_pts_number(const std::string &text, double *out)
{
    if (text.empty() || text[0] == ' ')
        return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

int sim_pts_apply_setting(sim_pts_options_t *o, const std::string &item, bool *handled, std::string *message)
{
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool has_value = eq != std::string::npos;
    double d = 0.0;
    bool bad = false;
    *handled = true;
    if (key == "busy" && !has_value)
        o->busy_forever = 1;
    else if (key == "garbage" && !has_value)
        o->garbage = 1;
    else if (key == "bare-status" && !has_value)
        o->bare_status = 1;
    else if (key == "busy-time")
    {
        bad = !sim_pts_number(value, &d) || d < 0.0 || d > 600000.0;
        o->busy_ms = (int) d;
    }
    else if (key == "noise")
    {
        bad = !sim_pts_number(value, &d) || d < 0.0 || d > 0.01;
        o->noise = d;
    }
    else if (key == "noise-period")
    {
        bad = !sim_pts_number(value, &d) || d < 0.0;
        o->noise_period = d;
    }
    else
    {
        *handled = false;
        return 0;
    }
    if (bad)
    {
        if (message)
            *message = "bad value in bench setting '" + item + "'";
        return -1;
    }
    return 0;
}

sim_pts_bench_t::sim_pts_bench_t(const char *model, bench_state_t *bench, const sim_pts_options_t &options,
                                 unsigned seed)
    : options_(options), model_(model), bench_(bench), rng_(seed * 7919u + 17u)
{
    bench_values_t b = bench->get();
    staged_ = {};
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        staged_.voltage[p] = b.phase[p].voltage;
        staged_.current[p] = b.phase[p].current;
        staged_.current_angle[p] = b.phase[p].current_angle;
        staged_.current_on[p] = 1;
        staged_.voltage_angle[p] = b.voltage_angle[p];
    }
    staged_.frequency = b.frequency;
    staged_.wiring = b.wiring;
    staged_.running = b.phase[0].output_on;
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
        note_unknown(line, "refused");
        errors_++;
        return {};
    }
    std::string reply;
    int r = handle(line, now, &reply);
    if (r < 0)
    {
        note_unknown(line, "unknown command");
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

void sim_pts_bench_t::tick(double now)
{
    apply_due(now);
}

std::vector<std::string> sim_pts_bench_t::unknown_commands() const
{
    std::lock_guard<std::mutex> g(lock_);
    return unknown_;
}

void sim_pts_bench_t::set_unknown_hook(const std::function<void(const std::string &)> &hook)
{
    std::lock_guard<std::mutex> g(lock_);
    hook_ = hook;
}

void sim_pts_bench_t::note_unknown(const std::string &line, const char *why)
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
    std::string entry = std::string(why) + ": '" + text + "'";
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard<std::mutex> g(lock_);
        unknown_.push_back(entry);
        hook = hook_;
    }
    if (hook)
        hook(entry);
}

void sim_pts_bench_t::commit(double now)
{
    double until = now + options_.busy_ms / 1000.0;
    if (until > busy_until_)
        busy_until_ = until;
    pending_ = true;
}

bool sim_pts_bench_t::busy(double now) const
{
    return options_.busy_forever || now < busy_until_;
}

std::string sim_pts_bench_t::take_error()
{
    bool error = errors_ > 0;
    if (error)
        errors_--;
    return error_reply(error);
}

// The source settles on the new settings when the busy time ends; until
// then the bench keeps putting out the old ones.
void sim_pts_bench_t::apply_due(double now)
{
    if (!pending_ || now < busy_until_)
        return;
    pending_ = false;
    next_draw_ = -1.0;
    const sim_pts_source_t s = staged_;
    bench_->modify([&s](bench_values_t &b) {
        for (int p = 0; p < BENCH_PHASES; p++)
        {
            b.phase[p].voltage = s.voltage[p];
            b.phase[p].current = s.current_on[p] ? s.current[p] : 0.0;
            b.phase[p].current_angle = s.current_angle[p];
            b.phase[p].output_on = s.running;
            b.voltage_angle[p] = s.voltage_angle[p];
        }
        b.frequency = s.frequency;
        b.wiring = s.wiring;
    });
}

std::string sim_pts_bench_t::junk()
{
    static const char set[] = "#%&*@!~^|{}<>?xqzXQZ;:_=";
    std::string out;
    int n = 4 + (int) (rng_() % 20);
    for (int i = 0; i < n; i++)
    {
        unsigned r = rng_();
        out += (r & 0x100) ? (char) (0x80 + (r & 0x7F)) : set[r % (sizeof(set) - 1)];
    }
    return out;
}

// The reference's own deviation: drawn anew for every operating point and
// then every noise period, and held in between, so that consecutive
// readings agree the way a settled reference's do.
void sim_pts_bench_t::draw_noise(double now)
{
    if (next_draw_ >= 0.0 && now < next_draw_)
        return;
    next_draw_ = now + (options_.noise_period > 0.0 ? options_.noise_period : 0.0);
    auto draw = [this]() { return ((double) rng_() / 2147483647.5 - 1.0) * options_.noise; };
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        noise_v_[p] = draw();
        noise_i_[p] = draw();
        noise_a_[p] = draw();   // radians
    }
}

sim_pts_reading_t sim_pts_bench_t::reading(double now)
{
    apply_due(now);
    draw_noise(now);
    bench_values_t b = bench_->get();
    sim_pts_reading_t r = {};
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        const bench_phase_t &ph = b.phase[p];
        double v = ph.output_on ? ph.voltage * (1.0 + noise_v_[p]) : 0.0;
        double i = ph.output_on ? ph.current * (1.0 + noise_i_[p]) : 0.0;
        double lag = ph.current_angle * DEG + noise_a_[p];
        r.voltage[p] = v;
        r.current[p] = i;
        r.active[p] = v * i * cos(lag);
        r.reactive[p] = v * i * sin(lag);
        r.apparent[p] = v * i;
        r.angle_valid[p] = i > 0.0;
        double a = r.angle_valid[p] ? fmod(lag / DEG, 360.0) : 0.0;
        if (a < 0.0)
            a += 360.0;
        if (a >= 360.0)
            a -= 360.0;
        r.angle[p] = a;
    }
    return r;
}

const double *sim_pts_values(const sim_pts_reading_t &r, int what)
{
    switch (what)
    {
    case Q_VOLT: return r.voltage;
    case Q_CURR: return r.current;
    case Q_ANGLE: return r.angle;
    case Q_ACTIVE: return r.active;
    case Q_REACTIVE: return r.reactive;
    default: return r.apparent;
    }
}
