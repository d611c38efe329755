// The virtual TF9100: a single-phase source on the line "generator" (8N1 at
// the line speed) that only listens. It never sends a byte: the host cannot
// learn whether a command was taken, and the reference meter beside it is
// the only way to see what the source puts out.
//
// Frames, host to source:
//
//   0x02, 0x41, command, body, checksum, 0x17
//
// The checksum is the 8-bit sum of command and body; a sum of 0x17 is sent
// as 0xE8, so that 0x17 only ever ends a frame. Levels are four ASCII
// digits, 0 to 4096 (full scale):
//
//   set voltage  05  00 d d d d          10 bytes   level x 264 / 4096 V
//   set phase    06  d d d d              9 bytes   level x 360 / 4096 degrees
//                                                   the current lags (4096: 0)
//   set current  07  flag 00 r d d d d   12 bytes   level x range(r) / 4096 A
//
// The flag of the current frame is 0x00 or 0x05; r is the range code as an
// ASCII digit: 9 120 A, 8 60 A, 6 12 A, 5 6 A, 3 1.2 A, 2 0.6 A, 0 0.12 A.
//
// Framing and decoding are pure functions here; sim_tf9100_t is the source
// on top of the shared source model.
#ifndef SIM_TF9100_H
#define SIM_TF9100_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/sim-source.h"

enum
{
    SIM_TF9100_START = 0x02,
    SIM_TF9100_ADDRESS = 0x41,
    SIM_TF9100_END = 0x17,
    SIM_TF9100_SUM_17 = 0xE8,       // the checksum sent for a sum of 0x17
    SIM_TF9100_VOLTAGE = 0x05,
    SIM_TF9100_PHASE = 0x06,
    SIM_TF9100_CURRENT = 0x07,
    SIM_TF9100_FULL_SCALE = 4096,
    // The frames are 9 to 12 bytes; a run this long without an end is dropped.
    SIM_TF9100_FRAME_MAX = 32,
};

// The checksum byte for the bytes frame[2 .. k-1] (command and body).
uint8_t sim_tf9100_checksum(const uint8_t *frame, size_t k);

// The range in amperes of a range code (its ASCII digit), or 0 for a code
// the source does not have.
double sim_tf9100_range(uint8_t code);

// A frame decoded: which quantity of phase A it sets, and to what.
typedef struct
{
    int command;                    // SIM_TF9100_VOLTAGE, _PHASE or _CURRENT
    int level;                      // 0 to 4096
    double value;                   // V; degrees the current lags, 0 up to 360; A
    double range;                   // A, the current frame's range (0 otherwise)
} sim_tf9100_command_t;

// Decode one whole frame (0x02 to 0x17) strictly: start, address, the
// command's exact length, the checksum, the fixed bytes, digits, a level
// of at most 4096, a known range code. Returns 0, or -1.
int sim_tf9100_decode(const uint8_t *frame, size_t n, sim_tf9100_command_t *out);

// What the receiver makes of the bytes on the line.
enum
{
    SIM_TF9100_RX_FRAME,            // from 0x02 up to the first 0x17, not yet checked
    SIM_TF9100_RX_DROPPED,          // a run without an end: too long, or cut short by a pause
};

typedef struct
{
    int kind;                       // SIM_TF9100_RX_*
    sim_bytes_t bytes;
} sim_tf9100_piece_t;

// Byte-fed receiver with a bounded buffer. Bytes outside a frame are
// skipped; 0x02 opens a frame (a 0x02 inside one is a checksum, not a new
// frame), the first 0x17 ends it.
typedef struct
{
    uint8_t buf[SIM_TF9100_FRAME_MAX];
    size_t len;                     // bytes of the open frame; 0: hunting
} sim_tf9100_rx_t;

void sim_tf9100_rx(sim_tf9100_rx_t *rx, const uint8_t *p, size_t n, std::vector<sim_tf9100_piece_t> &out);
// The line fell quiet: a frame still open is cut short.
void sim_tf9100_rx_pause(sim_tf9100_rx_t *rx, std::vector<sim_tf9100_piece_t> &out);

class sim_tf9100_t : public sim_source_t
{
public:
    sim_tf9100_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    void pause(std::vector<sim_bytes_t> &requests) override;
    // Applies the frame; the answer is always empty.
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override { (void) reply; }

private:
    void take(std::vector<sim_tf9100_piece_t> &pieces, std::vector<sim_bytes_t> &requests);

    sim_tf9100_rx_t rx_ = {};
};

#endif
