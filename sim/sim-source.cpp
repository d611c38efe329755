// What every virtual bench source shares: staged settings that reach the
// bench after the busy time, the source's drift, the reference readings
// with their scatter, the bench settings and the log of requests the bench
// did not take. Nothing here knows a wire protocol.
#include "sim/sim-source.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/sim-line.h"

static const double DEG = 3.14159265358979323846 / 180.0;

// Largest bounds accepted for the scatter and the drift: a reference far
// worse than this one is no longer a reference.
static const double MAX_RELATIVE = 0.01;
static const double MAX_ANGLE_SCATTER = 1.0;

sim_source_options_t sim_source_default_options()
{
    sim_source_options_t o = {};
    o.busy_ms = 300;
    o.scatter = 0.00005;        // +-0.005 %, as a class-0.02 reference meter gives
    o.angle_scatter = 0.003;    // degrees
    o.noise = 0.00003;          // +-0.003 %, a stabilised source's slow drift
    o.noise_period = 10.0;
    o.long_line = -1.0;
    return o;
}

void sim_source_no_scatter(sim_source_options_t *o)
{
    o->scatter = 0.0;
    o->angle_scatter = 0.0;
    o->noise = 0.0;
}

bool sim_source_number(const std::string &text, double *out)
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

int sim_source_apply_setting(sim_source_options_t *o, const std::string &item, bool *handled, std::string *message)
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
    else if (key == "bare-ack" && !has_value)
        o->bare_ack = 1;
    else if (key == "short-reading" && !has_value)
        o->short_reading = 1;
    else if (key == "short-reply" && !has_value)
        o->short_reply = 1;
    else if (key == "long-reply" && !has_value)
        o->long_reply = 1;
    else if (key == "no-ack" && !has_value)
        o->no_ack = 1;
    else if (key == "bad-text" && !has_value)
        o->bad_text = 1;
    else if (key == "hc3100-long" && !has_value)
        o->hc3100_long = 1;
    else if (key == "hc3100-bad-field" && !has_value)
        o->hc3100_bad_field = 1;
    else if (key == "stale" && !has_value)
        o->stale = 1;
    else if (key == "after")
        bad = sim_line_parse_onset(value, &o->fault_after) != 0;   // as the line reads it
    else if (key == "levels")
    {
        bad = value != "mixed" && value != "none" && value != "start";
        o->levels = value == "none" ? SIM_LEVELS_NONE : value == "start" ? SIM_LEVELS_START : SIM_LEVELS_MIXED;
    }
    else if (key == "long-line")
    {
        d = 0.0;
        bad = has_value && (!sim_source_number(value, &d) || d < 0.0);
        o->long_line = d;
    }
    else if (key == "busy-time" || key == "busy")
    {
        bad = !sim_source_number(value, &d) || d < 0.0 || d > 600000.0;
        o->busy_ms = (int) d;
    }
    else if (key == "scatter")
    {
        bad = !sim_source_number(value, &d) || d < 0.0 || d > MAX_RELATIVE;
        o->scatter = d;
    }
    else if (key == "angle-scatter")
    {
        bad = !sim_source_number(value, &d) || d < 0.0 || d > MAX_ANGLE_SCATTER;
        o->angle_scatter = d;
    }
    else if (key == "noise")
    {
        bad = !sim_source_number(value, &d) || d < 0.0 || d > MAX_RELATIVE;
        o->noise = d;
    }
    else if (key == "noise-period")
    {
        bad = !sim_source_number(value, &d) || d < 0.0;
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

bool sim_setting_for_both(const std::string &item)
{
    return item.compare(0, 6, "after=") == 0 || item == "after";
}

sim_source_options_t sim_source_options_at_start(const sim_source_options_t &o)
{
    if (o.fault_after <= 0.0)
        return o;
    sim_source_options_t s = o;
    s.busy_forever = 0;
    s.garbage = 0;
    s.bare_ack = 0;
    s.short_reading = 0;
    s.short_reply = 0;
    s.long_reply = 0;
    s.no_ack = 0;
    s.bad_text = 0;
    s.hc3100_bad_field = 0;
    s.stale = 0;
    return s;
}

bool sim_fault_onset_t::reach(double now, sim_source_options_t *options)
{
    if (passed_ || (armed_.fault_after > 0.0 && (start_ < 0.0 || now - start_ < armed_.fault_after)))
        return false;
    passed_ = true;
    *options = armed_;
    return true;
}

sim_source_t::sim_source_t(const char *model, bench_state_t *bench, const sim_source_options_t &options,
                           unsigned seed)
    : options_(sim_source_options_at_start(options)), model_(model), bench_(bench), rng_(seed * 7919u + 17u),
      onset_(options)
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
    staged_.current_range = b.current_range;
}

void sim_source_t::tick(double now)
{
    apply_due(now);
    drift(now);
    reach_onset(now);
}

// From the onset on a stale reference side reports the one reading it took
// then, whatever the source puts out afterwards (its settings are still
// taken, and the meters measure the real output).
void sim_source_t::reach_onset(double now)
{
    if (onset_.reach(now, &options_) && options_.stale)
        frozen_ = sim_reference_reading(bench_->over(BENCH_REFERENCE_INTERVAL_S, now), options_,
                                        [this]() { return draw(); });
}

void sim_source_t::commit(double now)
{
    double until = now + options_.busy_ms / 1000.0;
    if (until > busy_until_)
        busy_until_ = until;
    pending_ = true;
}

bool sim_source_t::busy(double now) const
{
    return options_.busy_forever || now < busy_until_;
}

// The source settles on the new settings when the busy time ends; until
// then the bench keeps putting out the old ones. A new operating point
// starts the drift afresh from no deviation: the source settles on the new
// values exactly and wanders off them from there.
void sim_source_t::apply_due(double now)
{
    if (!pending_ || now < busy_until_)
        return;
    pending_ = false;
    const sim_source_settings_t s = staged_;
    bool moved = false;
    bench_->modify([&s, &moved](bench_values_t &b) {
        for (int p = 0; p < BENCH_PHASES; p++)
        {
            bench_phase_t &ph = b.phase[p];
            double current = s.current_on[p] ? s.current[p] : 0.0;
            moved = moved || ph.voltage != s.voltage[p] || ph.current != current
                    || ph.current_angle != s.current_angle[p] || ph.output_on != s.running
                    || b.voltage_angle[p] != s.voltage_angle[p];
            ph.voltage = s.voltage[p];
            ph.current = current;
            ph.current_angle = s.current_angle[p];
            ph.output_on = s.running;
            b.voltage_angle[p] = s.voltage_angle[p];
        }
        moved = moved || b.frequency != s.frequency;
        b.frequency = s.frequency;
        b.wiring = s.wiring;
        b.current_range = s.current_range;
    });
    if (moved)
    {
        const double none[BENCH_PHASES][2] = {};
        bench_->set_drift(now, none, true);
        drift_start_ = -1.0;
    }
}

void sim_source_t::apply_now()
{
    pending_ = true;
    apply_due(busy_until_);
}

double sim_uniform(std::mt19937 &rng)
{
    return (double) rng() / 2147483647.5 - 1.0;
}

double sim_source_t::draw()
{
    return sim_uniform(rng_);
}

// The source's own wander. Voltage and current of each phase deviate from
// their settings by up to `noise`, each moving in a straight line from one
// deviation to the next drawn one over every noise period, so that the
// output changes smoothly, as a stabilised source's does, never in steps.
// The deviation is written into the bench state: the meters measure what
// the source really puts out, and so does the reference. The angles come
// from the source's synthesis and do not wander. Brought up to date on
// every tick of the line (a few times a second) and before every reading.
void sim_source_t::drift(double now)
{
    if (options_.noise <= 0.0)
        return;
    const double period = options_.noise_period;
    bool fresh = false;
    if (drift_start_ < 0.0 || now < drift_start_)
    {
        fresh = true;
        // A new operating point (or the first update): from no deviation.
        drift_start_ = now;
        for (auto &phase : drift_to_)
            for (double &to : phase)
                to = options_.noise * draw();
        for (auto &phase : drift_from_)
            for (double &from : phase)
                from = 0.0;
    }
    else if (period <= 0.0 || now - drift_start_ >= period)
    {
        // Into the next segment; after a long gap without updates the
        // deviation at its start is a fresh one too.
        double segments = period > 0.0 ? floor((now - drift_start_) / period) : 1.0;
        drift_start_ = period > 0.0 ? drift_start_ + segments * period : now;
        for (int p = 0; p < BENCH_PHASES; p++)
            for (int k = 0; k < 2; k++)
            {
                drift_from_[p][k] = segments > 1.0 ? options_.noise * draw() : drift_to_[p][k];
                drift_to_[p][k] = options_.noise * draw();
            }
        // The turn at the segment's start goes into the history as it was,
        // so that a reading over it follows the straight lines exactly.
        if (period > 0.0 && segments == 1.0)
            bench_->set_drift(drift_start_, drift_from_, false);
    }
    double f = period > 0.0 ? (now - drift_start_) / period : 1.0;
    double d[BENCH_PHASES][2];
    for (int p = 0; p < BENCH_PHASES; p++)
        for (int k = 0; k < 2; k++)
            d[p][k] = drift_from_[p][k] + (drift_to_[p][k] - drift_from_[p][k]) * f;
    bench_->set_drift(now, d, fresh);
}

// An angle in degrees as the benches report it: from 0 up to 360, to
// 0.0001 degrees, so that an angle just short of a whole turn reads 0.0000,
// never 360.0000.
double sim_whole_turn(double degrees)
{
    double a = fmod(degrees, 360.0);
    if (a < 0.0)
        a += 360.0;
    a = std::round(a * 10000.0) / 10000.0;
    if (a >= 360.0)
        a -= 360.0;
    return a;
}

// One reading as a class-0.02 reference meter gives it: what the source
// really puts out (drift included), with a fresh scatter on every voltage,
// current and angle; the powers follow from those three.
sim_source_reading_t sim_reference_reading(const bench_values_t &b, const sim_source_options_t &o,
                                           const std::function<double()> &draw)
{
    sim_source_reading_t r = {};
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        const bench_phase_t &ph = b.phase[p];
        double v = bench_output_voltage(ph) * (1.0 + o.scatter * draw());
        double i = bench_output_current(ph) * (1.0 + o.scatter * draw());
        double lag = (ph.current_angle + o.angle_scatter * draw()) * DEG;
        r.voltage[p] = v;
        r.current[p] = i;
        r.angle_valid[p] = i > 0.0;
        if (v * i > 0.0)
        {
            // (Without voltage or current every power stays a plain zero,
            // never -0.000.)
            r.active[p] = v * i * cos(lag);
            r.reactive[p] = v * i * sin(lag);
            r.apparent[p] = v * i;
        }
        r.angle[p] = r.angle_valid[p] ? sim_whole_turn(lag / DEG) : 0.0;
    }
    // The angles between the phase voltages, measured like the others;
    // without both voltages there is nothing to measure.
    for (int p = 1; p < BENCH_PHASES; p++)
        if (r.voltage[0] > 0.0 && r.voltage[p] > 0.0)
            r.voltage_angle[p] = sim_whole_turn(b.voltage_angle[p] + o.angle_scatter * draw());
    // Without any voltage there is no frequency to measure.
    if (r.voltage[0] > 0.0 || r.voltage[1] > 0.0 || r.voltage[2] > 0.0)
        r.frequency = b.frequency;
    return r;
}

double sim_reference_power_error_bound(const sim_source_options_t &o, double lag)
{
    return 100.0 * (2.0 * o.scatter + fabs(tan(lag * DEG)) * o.angle_scatter * DEG);
}

// The source's own reference side: the staged settings, the drift and the
// faults brought up to date first.
sim_source_reading_t sim_source_t::reading(double now)
{
    apply_due(now);
    drift(now);
    reach_onset(now);
    if (options_.stale)
        return frozen_;
    return sim_reference_reading(bench_->over(BENCH_REFERENCE_INTERVAL_S, now), options_,
                                 [this]() { return draw(); });
}

const double *sim_source_values(const sim_source_reading_t &r, int what)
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

sim_reference_meter_t::sim_reference_meter_t(bench_state_t *bench, const sim_source_options_t &options,
                                             unsigned seed)
    : options_(sim_source_options_at_start(options)), onset_(options), bench_(bench), rng_(seed)
{
}

void sim_reference_meter_t::tick(double now)
{
    reach_onset(now);
}

void sim_reference_meter_t::reach_onset(double now)
{
    if (onset_.reach(now, &options_) && options_.stale)
        frozen_ = sim_reference_reading(bench_->over(BENCH_REFERENCE_INTERVAL_S, now), options_,
                                        [this]() { return sim_uniform(rng_); });
}

sim_source_reading_t sim_reference_meter_t::measure(double now, bench_values_t *b)
{
    reach_onset(now);
    bench_values_t seen = bench_->over(BENCH_REFERENCE_INTERVAL_S, now);
    if (b)
        *b = seen;
    if (options_.stale)
        return frozen_;
    return sim_reference_reading(seen, options_, [this]() { return sim_uniform(rng_); });
}

int sim_fixed_field(const char *p, int width, bool signed_field, long *out)
{
    int i = 0;
    bool negative = false;
    if (signed_field && p[0] == '-' && width > 1)
    {
        negative = true;
        i = 1;
    }
    long v = 0;
    for (; i < width; i++)
    {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    *out = negative ? -v : v;
    return 0;
}
