// The virtual KaiPu P3001C: a three-phase test system that is source,
// reference meter and one error unit per meter position, all on one serial
// line (8N1 at the line speed) with binary frames:
//
//   0x01, address, command, body (fixed-width ASCII digits), checksum, 0x17
//
// Addresses: 0x92 the source (and its reference meter), 0x42 + n the error
// unit of meter position n (n = 0 to 9), 0xFF the bench's own set-up
// messages. The checksum is the 8-bit sum of the bytes from the start byte
// up to the body's end for 0x92 and 0xFF, of the command and body only for
// the error units; a sum of 0x17 is sent as 0xE8, so that 0x17 appears only
// as the end byte.
//
// The framing and the body formats are pure functions here (tested from
// hex); sim_kaipu_t is the bench on top of the shared source model.
#ifndef SIM_KAIPU_H
#define SIM_KAIPU_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim-source.h"

enum
{
    SIM_KAIPU_START = 0x01,
    SIM_KAIPU_END = 0x17,
    SIM_KAIPU_SOURCE = 0x92,
    SIM_KAIPU_SETUP = 0xFF,
    SIM_KAIPU_UNIT_0 = 0x42,        // error unit of meter position 0; 0x42 + n up to n = 9
    SIM_KAIPU_UNITS = 10,
};

// Commands, by their byte on the wire.
enum
{
    SIM_KAIPU_CONFIGURE = 2,
    SIM_KAIPU_START_OUTPUT = 3,     // source: output on; error unit: read its error
    SIM_KAIPU_STOP_OUTPUT = 4,
    SIM_KAIPU_READ_REFERENCE = 5,
    SIM_KAIPU_ACK = 6,
    SIM_KAIPU_READ_ERROR2 = 11,
    SIM_KAIPU_CURRENT_OFF = 12,
    SIM_KAIPU_0D = 13,
    SIM_KAIPU_0E = 14,
    SIM_KAIPU_RS485 = 16,
    SIM_KAIPU_NACK = 21,
};

// Frame sizes: the configure body, the reading body, and the receive buffer
// (larger than any frame of the dialogue; a longer run without an end byte
// is dropped and hunting for 0x01 resumes).
enum
{
    SIM_KAIPU_CONFIGURE_BODY = 106,
    SIM_KAIPU_READING_BODY = 133,
    SIM_KAIPU_FRAME_MAX = 256,
};

// The first byte the checksum of a frame to `address` covers: 0 for the
// source and the set-up address, 2 for the error units; -1 for an address
// the bench does not have.
int sim_kaipu_checksum_from(uint8_t address);
// The checksum byte of a frame whose bytes before the checksum are
// frame[0 .. k-1] (frame[1] is the address). 0 for an unknown address.
uint8_t sim_kaipu_checksum(const uint8_t *frame, size_t k);
// A complete frame.
sim_bytes_t sim_kaipu_frame(uint8_t address, uint8_t command, const std::string &body);
// True for a complete frame of at least 5 bytes (start, address, command,
// checksum, end) to a known address whose checksum is right.
bool sim_kaipu_frame_ok(const uint8_t *frame, size_t n);

// Byte-fed frame assembler with a bounded buffer.
typedef struct
{
    uint8_t buf[SIM_KAIPU_FRAME_MAX];
    size_t len;          // bytes of the open frame; 0: hunting for 0x01
} sim_kaipu_rx_t;

// Feed one byte. Returns 1 when it ends a frame: the frame is then
// rx->buf[0 .. rx->len-1] until the next call. Bytes outside a frame are
// skipped; a frame that outgrows the buffer is dropped.
int sim_kaipu_rx_byte(sim_kaipu_rx_t *rx, uint8_t b);

// A configure body decoded; angles in degrees, fractions in percent.
typedef struct
{
    int mode;                   // 0 to 9 without 2: wiring and what is measured
    double vnom, ib, freq;
    int phase_order;            // 0 ABC, 1 CBA
    int direction;              // 0 forwards, 1 backwards
    double va_vb, va_vc;        // voltage angles of B and C behind A
    double phase_shift[3];      // the current's lag behind its voltage, per phase
    int waveform;               // 0 sine, 1 sub-harmonics, 2 harmonics, 3 chopped
    int harmonic[3];
    int harmonic_v[3], harmonic_i[3];
    double harmonic_angle[3];
    double vnom_frac[3], ib_frac[3];
    double pulses_per_kwh;
    int pulses_per_measurement;
    int active_phases;          // the character's code: 48 + mask (bit 0 A, 1 B, 2 C), 63 all
} sim_kaipu_configure_t;

// Decode a configure body strictly by its fixed widths: every numeric field
// all digits (an angle may start with a minus sign), every code within its
// set. Returns 0, or -1.
int sim_kaipu_parse_configure(const char *body, size_t n, sim_kaipu_configure_t *out);

// The 133-character reading body of a reference reading: voltages in 1/100 V
// (5 digits), currents in 1/10000 A (7), the voltage angles of B and C and
// the current angles in 1/100 degree (5), active and reactive powers per
// phase and the totals of active, reactive and apparent power in 1/100
// (8). Each value is rounded to its unit and held within its field; a
// negative one has a minus sign in place of its first digit ("-0012345").
std::string sim_kaipu_reading_body(const sim_source_reading_t &r);

class sim_kaipu_t : public sim_source_t
{
public:
    sim_kaipu_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;

private:
    // Each returns 0 with *reply set (empty: no answer), or -1 for a
    // request the bench does not understand.
    int source_request(uint8_t command, const std::string &body, double now, sim_bytes_t *reply);
    int unit_request(int unit, uint8_t command, const std::string &body, sim_bytes_t *reply);
    int configure(const std::string &body, double now);
    sim_bytes_t junk();

    sim_kaipu_rx_t rx_ = {};
    int sequence_[SIM_KAIPU_UNITS] = {};   // the next error report's sequence digit per unit
    int rs485_[SIM_KAIPU_UNITS] = {};      // pulse input over RS-485 on (kept; no pulses arrive either way)
};

#endif
