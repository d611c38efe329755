// The virtual Star S6502: a three-phase reference meter on a line of its
// own ("reference", 8N1 at the line speed) beside a Star source. It drives
// nothing; it measures what the bench puts out, with a fresh scatter at
// every reading.
//
// It takes three fixed messages: two set-up messages (taken silently) and
// the readings request E8 00, answered with 82 bytes: E8 00 (the request
// repeated), then sixteen 5-byte fields, each a sign byte (bit 0 set:
// negative) and eight packed BCD digits, most significant first:
//
//   0-2   voltages of phases 1-3              V × 10000
//   3-5   currents                            A / scaling × 10000
//   6-8   active powers                       W / scaling × 10000
//   9     not used (0)
//   10-12 reactive powers                     var / scaling × 10000
//   13    not used (0)
//   14    power factor of phase 1             × 10000
//   15    reactive power factor of phase 1    × 10000
//
// where scaling is the Star source's selected current range in amperes / 5
// (the bench state's current_range); with no range (current off) the
// currents and powers are sent as 0. Anything else on the line is logged
// as unexpected and not answered.
#ifndef SIM_S6502_H
#define SIM_S6502_H

#include <cstddef>
#include <cstdint>

#include "sim/sim-source.h"

enum
{
    SIM_S6502_REPLY_LENGTH = 82,
    SIM_S6502_FIELDS = 16,
    SIM_S6502_FIELD_LENGTH = 5,
};

// The messages the meter takes, by index.
enum
{
    SIM_S6502_SETUP_1,
    SIM_S6502_SETUP_2,
    SIM_S6502_REQUEST,
    SIM_S6502_MESSAGES,
};

// The message at index k and its length.
const uint8_t *sim_s6502_message(int k, size_t *n);

// One field: the sign byte and the eight BCD digits of |value| rounded to
// a whole number (held at 99999999).
void sim_s6502_field(uint8_t *out, double value);

// The 82-byte reply to a readings request for one reading and the current
// range in amperes (0: none).
sim_bytes_t sim_s6502_reply(const sim_source_reading_t &r, double current_range);

class sim_s6502_t : public sim_reference_meter_t
{
public:
    sim_s6502_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    void pause(std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;

private:
    void flush_unexpected();

    sim_bytes_t pending_;           // the start of a message the meter takes
    sim_bytes_t unexpected_;        // bytes of no message, logged as one entry
};

#endif
