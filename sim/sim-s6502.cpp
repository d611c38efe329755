// The virtual Star S6502 reference meter on the line "reference".
//
// Receiving: bytes are matched against the three messages the meter takes;
// a byte that starts none of them (in its place) is unexpected, and a run
// of such bytes is logged as one entry when a message starts or the line
// falls quiet, as is a message cut short. The set-up messages are taken
// without an answer; each readings request is answered with a fresh
// reading. Faults of its own: short-reply (81 bytes), long-reply (83),
// garbage (82 bytes of junk); corrupt puts a nibble above 9 into the first
// voltage field (the reply has no checksum to spoil); a refused request is
// logged and not answered.
#include "sim/sim-s6502.h"

#include <cmath>
#include <cstring>

namespace
{
const uint8_t SETUP_1[] = {0x81, 0xF3, 0x7F};
const uint8_t SETUP_2[] = {0x80, 0xF1, 0xF0, 0xF0, 0xF0, 0x7F, 0x83, 0xF6, 0x7F, 0x82, 0xF1, 0xF0, 0xF0, 0xF0, 0x7F};
const uint8_t REQUEST[] = {0xE8, 0x00};

const struct
{
    const uint8_t *bytes;
    size_t length;
} messages[SIM_S6502_MESSAGES] = {
    {SETUP_1, sizeof(SETUP_1)},
    {SETUP_2, sizeof(SETUP_2)},
    {REQUEST, sizeof(REQUEST)},
};

const double MAX_FIELD = 99999999.0;

// -1: the bytes start no message; k: they are message k whole; SIM_S6502_MESSAGES:
// they start one.
int match(const sim_bytes_t &b)
{
    bool starts = false;
    for (int k = 0; k < SIM_S6502_MESSAGES; k++)
    {
        if (b.size() > messages[k].length || memcmp(b.data(), messages[k].bytes, b.size()) != 0)
            continue;
        if (b.size() == messages[k].length)
            return k;
        starts = true;
    }
    return starts ? SIM_S6502_MESSAGES : -1;
}
}

const uint8_t *sim_s6502_message(int k, size_t *n)
{
    *n = messages[k].length;
    return messages[k].bytes;
}

void sim_s6502_field(uint8_t *out, double value)
{
    double a = std::round(fabs(value));
    long v = (long) (a > MAX_FIELD ? MAX_FIELD : a);
    out[0] = value < 0.0 && v > 0 ? 0x01 : 0x00;
    for (int i = 4; i >= 1; i--)
    {
        out[i] = (uint8_t) ((v / 10 % 10) << 4 | (v % 10));
        v /= 100;
    }
}

sim_bytes_t sim_s6502_reply(const sim_source_reading_t &r, double current_range)
{
    // Currents and powers are measured relative to the source's range: a
    // 5 A range reads them as they are.
    double per_scaling = current_range > 0.0 ? 5.0 / current_range : 0.0;
    double fields[SIM_S6502_FIELDS] = {};
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        fields[p] = r.voltage[p] * 10000.0;
        fields[3 + p] = r.current[p] * per_scaling * 10000.0;
        fields[6 + p] = r.active[p] * per_scaling * 10000.0;
        fields[10 + p] = r.reactive[p] * per_scaling * 10000.0;
    }
    if (r.apparent[0] > 0.0)
    {
        fields[14] = r.active[0] / r.apparent[0] * 10000.0;
        fields[15] = r.reactive[0] / r.apparent[0] * 10000.0;
    }
    sim_bytes_t out(SIM_S6502_REPLY_LENGTH, 0);
    out[0] = REQUEST[0];
    out[1] = REQUEST[1];
    for (int k = 0; k < SIM_S6502_FIELDS; k++)
        sim_s6502_field(&out[2 + (size_t) k * SIM_S6502_FIELD_LENGTH], fields[k]);
    return out;
}

sim_s6502_t::sim_s6502_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed)
    : sim_reference_meter_t(bench, options, seed * 6151u + 29u)
{
}

void sim_s6502_t::flush_unexpected()
{
    if (unexpected_.empty())
        return;
    note_unknown(sim_hex_text(unexpected_.data(), unexpected_.size()), "unexpected");
    unexpected_.clear();
}

void sim_s6502_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    for (size_t i = 0; i < n; i++)
    {
        pending_.push_back(p[i]);
        // Bytes that start no message go to the unexpected run one by one,
        // until what is left starts one (or nothing is left).
        int k;
        while ((k = match(pending_)) < 0)
        {
            unexpected_.push_back(pending_.front());
            pending_.erase(pending_.begin());
            if (pending_.empty())
                break;
        }
        if (pending_.empty())
            continue;
        flush_unexpected();
        if (k < SIM_S6502_MESSAGES)
        {
            requests.push_back(pending_);
            pending_.clear();
        }
    }
}

void sim_s6502_t::pause(std::vector<sim_bytes_t> &requests)
{
    (void) requests;
    unexpected_.insert(unexpected_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    flush_unexpected();
}

sim_bytes_t sim_s6502_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    if (refuse)
    {
        note_unknown(sim_hex_text(request.data(), request.size()), "refused");
        return {};
    }
    if (match(request) != SIM_S6502_REQUEST)
        return {};   // a set-up message: taken without an answer
    bench_values_t b;
    sim_source_reading_t r = measure(now, &b);
    sim_bytes_t reply = sim_s6502_reply(r, b.current_range);
    if (options_.garbage)
        for (uint8_t &x : reply)
            x = (uint8_t) random_word();
    if (options_.short_reply)
        reply.pop_back();
    if (options_.long_reply)
        reply.push_back(0x00);
    return reply;
}

void sim_s6502_t::corrupt(sim_bytes_t &reply)
{
    if (reply.size() > 3)
        reply[3] |= 0xF0;
}
