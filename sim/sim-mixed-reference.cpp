// The mixed reference's instruments: each prints its phase A reading as a
// text line about once a second, with nothing asked. Their faults: the
// line's (silent, drop, corrupt, late, split, vanish), garbage (every line
// junk text that does not start with a number) and long-line (one run of
// 40 000 digits without a line end, then lines as ever).
#include "sim/sim-mixed-reference.h"

#include <cstdio>
#include <cstdlib>

namespace
{
const struct
{
    int decimals;
    const char *unit;
} forms[SIM_MIXED_INSTRUMENTS] = {
    {5, "V"},
    {6, "A"},
    {4, "W"},
};

// Junk characters: no digit, sign, point or blank, and none that starts
// "inf" or "nan", so that no junk line reads as a number.
const char JUNK[] = "ABCDEFGHJKLMOPQRSTUVWXYZ*#?=";

// The instruments' periods lie within 3 % of a second.
const double PERIOD = 1.0;
const double PERIOD_SPREAD = 0.03;

double uniform01(uint32_t word)
{
    return word / 4294967296.0;
}
}

std::string sim_mixed_text(int instrument, double value)
{
    const auto &f = forms[instrument];
    char text[64];
    snprintf(text, sizeof(text), "%.*f", f.decimals, value);
    if (text[0] == '-' && strtod(text, nullptr) == 0.0)
        snprintf(text, sizeof(text), "%.*f", f.decimals, 0.0);
    return std::string(text) + " " + f.unit + "\r\n";
}

sim_mixed_instrument_t::sim_mixed_instrument_t(int instrument, bench_state_t *bench,
                                               const sim_source_options_t &options, unsigned seed)
    : sim_reference_meter_t(bench, options, seed * 4111u + 53u + 977u * (unsigned) instrument),
      instrument_(instrument)
{
    period_ = PERIOD * (1.0 - PERIOD_SPREAD + 2.0 * PERIOD_SPREAD * uniform01(random_word()));
    phase_ = period_ * uniform01(random_word());
}

void sim_mixed_instrument_t::flush_unexpected()
{
    if (unexpected_.empty())
        return;
    note_unknown(sim_hex_text(unexpected_.data(), unexpected_.size()), "unexpected");
    unexpected_.clear();
}

void sim_mixed_instrument_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    (void) requests;
    for (size_t i = 0; i < n; i++)
    {
        unexpected_.push_back(p[i]);
        if (unexpected_.size() >= SIM_MIXED_UNEXPECTED_MAX)
            flush_unexpected();
    }
}

void sim_mixed_instrument_t::pause(std::vector<sim_bytes_t> &requests)
{
    (void) requests;
    flush_unexpected();
}

sim_bytes_t sim_mixed_instrument_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    (void) request;
    (void) refuse;
    (void) now;
    return {};
}

void sim_mixed_instrument_t::corrupt(sim_bytes_t &reply)
{
    if (!reply.empty())
        reply[0] = '?';
}

sim_bytes_t sim_mixed_instrument_t::junk()
{
    sim_bytes_t out;
    int n = 4 + (int) (random_word() % 17);
    for (int i = 0; i < n; i++)
        out.push_back((uint8_t) JUNK[random_word() % (sizeof(JUNK) - 1)]);
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

sim_bytes_t sim_mixed_instrument_t::spontaneous(double now)
{
    if (start_ < 0.0)
    {
        start_ = now;
        next_ = now + phase_;
    }
    if (options_.long_line >= 0.0 && !long_sent_ && now >= start_ + options_.long_line)
    {
        // Digits, so that a host that keeps the start of an over-long line
        // reads a number out of it.
        long_sent_ = true;
        sim_bytes_t run(SIM_MIXED_LONG_RUN);
        for (size_t i = 0; i < run.size(); i++)
            run[i] = (uint8_t) ('0' + i % 10);
        return run;
    }
    if (now < next_)
        return {};
    // On its own timer; after a stall of more than a period (the line gone
    // for a while) it starts afresh from now.
    next_ += period_;
    if (next_ <= now)
        next_ = now + period_;
    if (options_.garbage)
        return junk();
    sim_source_reading_t r = measure(now);
    double value = instrument_ == SIM_MIXED_VOLTAGE   ? r.voltage[0]
                   : instrument_ == SIM_MIXED_CURRENT ? r.current[0]
                                                      : r.active[0];
    std::string text = sim_mixed_text(instrument_, value);
    return sim_bytes_t(text.begin(), text.end());
}
