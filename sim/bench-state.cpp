// The shared bench state and its control-file syntax.
// A control line is "key = value" with an optional phase suffix ".1" to ".3"
// (for example "current.2 = 10"); without a suffix a per-phase key sets all
// three phases. Blank lines and lines starting with '#' are ignored.
#include "sim/bench-state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

// The phase voltage angles come out as 0, 120 and 240 degrees. The drift fields stay 0 from the
// zero-initialisation, and current_range 0 means no range is selected.
bench_values_t bench_default_values()
{
    bench_values_t v = {};
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        v.phase[p].voltage = 230.0;
        v.phase[p].current = 50.0;
        v.phase[p].current_angle = 0.0;
        v.phase[p].output_on = 1;
        v.voltage_angle[p] = 120.0 * p;
    }
    v.frequency = 50.0;
    v.wiring = 4;
    v.neutral_open = 0;
    v.temperature = 25.0;
    v.current_range = 0.0;
    return v;
}

// With a drift of 0.01, a 230 V setting gives 232.3 V. A phase with output_on 0 gives 0 whatever
// its setting or drift; the current works the same way.
double bench_output_voltage(const bench_phase_t &p)
{
    return p.output_on ? p.voltage * (1.0 + p.voltage_drift) : 0.0;
}

double bench_output_current(const bench_phase_t &p)
{
    return p.output_on ? p.current * (1.0 + p.current_drift) : 0.0;
}

bench_state_t::bench_state_t() : values_(bench_default_values()) {}

bench_values_t bench_state_t::get() const
{
    std::lock_guard<std::mutex> g(lock_);
    return values_;
}

// Replaces every field, the drift included, so a change made by another thread between a get and
// this set is lost; modify avoids that.
void bench_state_t::set(const bench_values_t &v)
{
    std::lock_guard<std::mutex> g(lock_);
    values_ = v;
}

void bench_state_t::modify(const std::function<void(bench_values_t &)> &change)
{
    std::lock_guard<std::mutex> g(lock_);
    change(values_);
}

// The history is a ring of DRIFT_HISTORY points starting at history_first_. Once it is full, the
// new point takes the oldest slot and history_first_ moves on: with first at 5, the point goes to
// slot 5 and first becomes 6. The drift is also written into values_, so get sees it at once.
void bench_state_t::set_drift(double now, const double drift[BENCH_PHASES][2], bool fresh)
{
    std::lock_guard<std::mutex> g(lock_);
    if (fresh)
        history_first_ = history_count_ = 0;
    if (history_count_ > 0 && now < history_[(history_first_ + history_count_ - 1) % DRIFT_HISTORY].t)
        history_first_ = history_count_ = 0;  // the clock went back: start afresh
    drift_point_t &pt = history_[(history_first_ + history_count_) % DRIFT_HISTORY];
    if (history_count_ < DRIFT_HISTORY)
        history_count_++;
    else
        history_first_ = (history_first_ + 1) % DRIFT_HISTORY;
    pt.t = now;
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        pt.d[p][0] = drift[p][0];
        pt.d[p][1] = drift[p][1];
        values_.phase[p].voltage_drift = drift[p][0];
        values_.phase[p].current_drift = drift[p][1];
    }
}

// The area under the straight line from (ta, da) to (tb, db) within
// [from, to].
static double clipped_area(double ta, double da, double tb, double db, double from, double to)
{
    // The line from (0, 0) to (2, 2) over [1, 3] is clipped to [1, 2] and gives (1 + 2) / 2 * 1 =
    // 1.5, the trapezoid under the line's values at the clipped ends.
    double a = std::max(ta, from), b = std::min(tb, to);
    if (b <= a)
        return 0.0;
    double slope = tb > ta ? (db - da) / (tb - ta) : 0.0;
    return (da + slope * (a - ta) + da + slope * (b - ta)) / 2.0 * (b - a);
}

bench_values_t bench_state_t::over(double interval, double now) const
{
    std::lock_guard<std::mutex> g(lock_);
    bench_values_t v = values_;
    if (interval <= 0.0 || history_count_ == 0)
        return v;
    // Each phase and quantity adds a flat stretch before the oldest point, the segments between
    // points and a flat stretch from the newest point to now. With interval 1 at now 10 and points
    // (9.5, 0) and (9.75, 0.01), this gives 0 + 0.00125 + 0.0025, a mean of 0.00375.
    const double from = now - interval;
    const drift_point_t &first = history_[history_first_];
    const drift_point_t &last = history_[(history_first_ + history_count_ - 1) % DRIFT_HISTORY];
    for (int p = 0; p < BENCH_PHASES; p++)
        for (int q = 0; q < 2; q++)
        {
            double area = clipped_area(from, first.d[p][q], first.t, first.d[p][q], from, now);
            for (int k = 0; k + 1 < history_count_; k++)
            {
                const drift_point_t &a = history_[(history_first_ + k) % DRIFT_HISTORY];
                const drift_point_t &b = history_[(history_first_ + k + 1) % DRIFT_HISTORY];
                area += clipped_area(a.t, a.d[p][q], b.t, b.d[p][q], from, now);
            }
            area += clipped_area(last.t, last.d[p][q], now, last.d[p][q], from, now);
            (q == 0 ? v.phase[p].voltage_drift : v.phase[p].current_drift) = area / interval;
        }
    return v;
}

static std::string trim(const std::string &s)
{
    // Empty or whitespace-only input gives an empty string, which apply takes as a blank line;
    // '\r' from CRLF lines is stripped here too.
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

static int parse_number(const std::string &text, double *out)
{
    if (text.empty())
        return -1;
    char *end = nullptr;
    // errno is cleared so that only this call's range error counts, and 1e999 is refused. Trailing
    // characters such as '10V' are refused, and d != d refuses NaN.
    errno = 0;
    double d = strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || d != d)
        return -1;
    *out = d;
    return 0;
}

int bench_state_t::apply(const std::string &raw, std::string *message)
{
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#')
        return 0;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
    {
        if (message)
            *message = "no '=' in control line '" + line + "'";
        return -1;
    }
    std::string key = trim(line.substr(0, eq));
    std::string text = trim(line.substr(eq + 1));
    int first = 0;
    int last = BENCH_PHASES - 1;
    // The key is split at its first dot: 'current.2' selects phase index 1 only, while
    // 'current.2.3' has a three-character suffix and is refused.
    size_t dot = key.find('.');
    if (dot != std::string::npos)
    {
        std::string suffix = key.substr(dot + 1);
        key = key.substr(0, dot);
        if (suffix.size() != 1 || suffix[0] < '1' || suffix[0] > '3')
        {
            if (message)
                *message = "phase suffix must be .1, .2 or .3 in '" + line + "'";
            return -1;
        }
        first = last = suffix[0] - '1';
    }
    double value = 0.0;
    if (parse_number(text, &value) != 0)
    {
        if (message)
            *message = "value is not a number in '" + line + "'";
        return -1;
    }
    // Parsing happens before the lock is taken. The change is made on a copy and stored only when
    // accepted, so a refused line leaves the state as it was.
    std::lock_guard<std::mutex> g(lock_);
    bench_values_t v = values_;
    // Voltage, current and current-range refuse negatives, frequency must be above 0, and wiring
    // takes only 2, 3 or 4, so the int cast is exact. voltage-angle needs a .2 or .3 suffix, which
    // leaves phase 1 as the reference, and bench-wide keys refuse any suffix.
    if (key == "voltage" && value >= 0.0)
        for (int p = first; p <= last; p++)
            v.phase[p].voltage = value;
    else if (key == "current" && value >= 0.0)
        for (int p = first; p <= last; p++)
            v.phase[p].current = value;
    else if (key == "angle")
        for (int p = first; p <= last; p++)
            v.phase[p].current_angle = value;
    else if (key == "on")
        for (int p = first; p <= last; p++)
            v.phase[p].output_on = value != 0.0;
    else if (key == "voltage-angle" && dot != std::string::npos && first > 0)
        v.voltage_angle[first] = value;
    else if (key == "frequency" && dot == std::string::npos && value > 0.0)
        v.frequency = value;
    else if (key == "wiring" && dot == std::string::npos && (value == 2.0 || value == 3.0 || value == 4.0))
        v.wiring = (int) value;
    else if (key == "neutral-open" && dot == std::string::npos)
        v.neutral_open = value != 0.0;
    else if (key == "temperature" && dot == std::string::npos)
        v.temperature = value;
    else if (key == "current-range" && dot == std::string::npos && value >= 0.0)
        v.current_range = value;
    else
    {
        if (message)
            *message = "unknown key or value out of range in '" + line + "'";
        return -1;
    }
    values_ = v;
    return 0;
}

int bench_state_t::apply_file(const std::string &text, std::string *messages)
{
    std::istringstream in(text);
    std::string line;
    int refused = 0;
    // A refused line is counted and its message appended with a newline, and later lines are still
    // applied. A result of 0 means every line was blank, a comment or accepted.
    while (std::getline(in, line))
    {
        std::string m;
        if (apply(line, &m) != 0)
        {
            refused++;
            if (messages)
                *messages += m + "\n";
        }
    }
    return refused;
}
