// The virtual mixed reference meter: three separate instruments beside the
// TF9100 source, each on a line of its own (8N1 at the line speed), each
// measuring phase A of the bench with its own fresh scatter at every
// reading:
//
//   voltage instrument   line "reference-voltage"   "229.98713 V"
//   current instrument   line "reference-current"   "5.000213 A"
//   power instrument     line "reference"           "574.9876 W"   (active power,
//                                                                   negative backwards)
//
// None takes a request: each prints one reading per line, unasked, about
// once a second on a timer of its own (each instrument's period and phase
// differ, so the three are not in step), from the moment its line is up.
// A line is the number, a blank and the unit letter, ended by CR LF.
//
// The texts are pure functions here; sim_mixed_instrument_t is one
// instrument.
#ifndef SIM_MIXED_REFERENCE_H
#define SIM_MIXED_REFERENCE_H

#include <string>
#include <vector>

#include "sim/sim-source.h"

// The instruments, in the order of their lines above.
enum
{
    SIM_MIXED_VOLTAGE,
    SIM_MIXED_CURRENT,
    SIM_MIXED_POWER,
    SIM_MIXED_INSTRUMENTS,
};

enum
{
    SIM_MIXED_LONG_RUN = 40000,     // characters of the long-line fault's run
    SIM_MIXED_UNEXPECTED_MAX = 64,  // bytes from the host logged as one entry at most
};

// One printed line for a value: "229.98713 V\r\n" (5 decimals), "5.000213
// A\r\n" (6), "-574.9876 W\r\n" (4); a value that rounds to zero has no
// minus sign.
std::string sim_mixed_text(int instrument, double value);

class sim_mixed_instrument_t : public sim_reference_meter_t
{
public:
    sim_mixed_instrument_t(int instrument, bench_state_t *bench, const sim_source_options_t &options,
                           unsigned seed);

    // Bytes from the host are no requests: they are logged as unexpected.
    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    void pause(std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    // The line's first character becomes '?': it no longer starts with a number.
    void corrupt(sim_bytes_t &reply) override;
    // The next line when it is due: a fresh reading, junk with `garbage`,
    // and once the run of the long-line fault.
    sim_bytes_t spontaneous(double now) override;

    double period() const { return period_; }

private:
    sim_bytes_t junk();
    void flush_unexpected();

    int instrument_;
    double period_;                 // seconds from one line to the next
    double phase_;                  // seconds from the first call to the first line
    double start_ = -1.0;           // the first call's time (-1: not yet)
    double next_ = 0.0;             // when the next line is due
    bool long_sent_ = false;
    sim_bytes_t unexpected_;
};

#endif
