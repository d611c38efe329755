// The virtual PTC8320M: a single-phase source with one error unit per meter
// position, and the HC3100 reference meter that answers behind the source's
// pass-through, all on the one line "generator" (8N1 at the line speed).
//
// Source, configuration address and error units take binary frames with
// ASCII bodies, and answer in the same form:
//
//   0x01, address, command, body, checksum, 0x17
//
// The checksum is the 8-bit sum of command and body, sent as it comes out:
// a checksum of 0x17 is not replaced, so a 0x17 ends a frame only where the
// bytes before it check. Addresses: 0x92 the source, 0xFF the bench's
// configuration, 0x42 + n the error unit of meter position n (the meter's
// slot, 0 up to 31).
//
// While the pass-through is on (source commands 0x0E on, 0x0F off), frames
// of the HC3100 reach the meter:
//
//   0x02, length (2 bytes, little-endian, 0x02 to 0x03 inclusive), command,
//   0x37, data, checksum, 0x03
//
// the checksum being the one's complement of the 8-bit sum of every other
// byte, so that the whole frame sums to 0xFF. The meter answers in the same
// form: its set-up with the big message (its calibration tables and
// selections), a current-range selection with an empty 0x83 frame, a
// readings request with fixed-width decimal texts of one fresh reading.
//
// Framing, the settings body, the meter's number texts and its replies are
// pure functions here; sim_ptc8320m_t is the bench on top of the shared
// source model.
#ifndef SIM_PTC8320M_H
#define SIM_PTC8320M_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim-source.h"

enum
{
    SIM_PTC_START = 0x01,
    SIM_PTC_END = 0x17,
    SIM_PTC_SOURCE = 0x92,
    SIM_PTC_CONFIGURATION = 0xFF,
    SIM_PTC_UNIT_0 = 0x42,          // error unit of meter position 0; 0x42 + n
    SIM_PTC_UNITS = 32,
};

// Commands, by their byte on the wire.
enum
{
    SIM_PTC_SET = 0x02,             // settings (source), configuration (0xFF), set-up (error unit)
    SIM_PTC_OFF = 0x03,
    SIM_PTC_READ_ERROR = 0x0B,
    SIM_PTC_PASS_ON = 0x0E,
    SIM_PTC_PASS_OFF = 0x0F,
};

// Body and frame sizes. The host's frames are 5 (no body), 18 (a 13-digit
// body) or 43 bytes (the settings); the receive buffer holds more than any
// of them, and a longer run without an end is dropped.
enum
{
    SIM_PTC_SETUP_BODY = 13,
    SIM_PTC_SETTINGS_BODY = 38,
    SIM_PTC_FRAME_MAX = 64,
};

enum
{
    SIM_HC3100_STX = 0x02,
    SIM_HC3100_ETX = 0x03,
    SIM_HC3100_MARK = 0x37,         // byte 4 of every frame
    SIM_HC3100_SETUP = 0x80,
    SIM_HC3100_BIG = 0x01,          // the set-up's answer, the big message
    SIM_HC3100_RANGE = 0x30,
    SIM_HC3100_RANGE_TAKEN = 0x83,
    SIM_HC3100_READ = 0x11,         // request, and the short readings reply
    SIM_HC3100_READ_LONG = 0x10,    // the long readings reply
    SIM_HC3100_MIN_FRAME = 7,
    SIM_HC3100_BIG_LENGTH = 204,
    SIM_HC3100_SHORT_LENGTH = 160,
    SIM_HC3100_LONG_LENGTH = 202,
};

// Current ranges of the HC3100 by their code.
enum
{
    SIM_HC3100_RANGE_10A = 1,
    SIM_HC3100_RANGE_100A = 2,
    SIM_HC3100_RANGE_1A = 3,
};

// The checksum of a source frame whose bytes before the checksum are
// frame[0 .. k-1]: the 8-bit sum of frame[2 .. k-1].
uint8_t sim_ptc_checksum(const uint8_t *frame, size_t k);
// A complete source frame.
sim_bytes_t sim_ptc_frame(uint8_t address, uint8_t command, const std::string &body);
// True for a complete source frame of at least 5 bytes whose checksum is right.
bool sim_ptc_frame_ok(const uint8_t *frame, size_t n);

// The checksum byte of an HC3100 frame of n bytes (its own byte at n - 2 left out).
uint8_t sim_hc3100_checksum(const uint8_t *frame, size_t n);
// A complete HC3100 frame.
sim_bytes_t sim_hc3100_frame(uint8_t command, const sim_bytes_t &data);
// True for an HC3100 frame whose length prefix is its length, with 0x37 at
// byte 4, 0x03 at its end and a good checksum.
bool sim_hc3100_frame_ok(const uint8_t *frame, size_t n);

// What the receiver makes of the bytes on the line.
enum
{
    SIM_PTC_RX_SOURCE,          // a source frame that checks
    SIM_PTC_RX_HC3100,          // an HC3100 frame that checks
    SIM_PTC_RX_BAD,             // a frame of either kind, whole, that does not check
    SIM_PTC_RX_DROPPED,         // a run without an end: too long, a length out of bounds, or cut short
};

typedef struct
{
    int kind;                   // SIM_PTC_RX_*
    sim_bytes_t bytes;
} sim_ptc_piece_t;

// Byte-fed receiver of both frame families, with a bounded buffer. Bytes
// outside a frame are skipped. A 0x01 opens a source frame, which ends at a
// 0x17 where the bytes before it check, or, not checking, at a 0x17 that
// makes it 5, 18 or 43 bytes long. A 0x02 opens an HC3100 frame, which
// ends by its length prefix (7 up to the buffer's size; any other length
// drops the 0x02 and hunting resumes after it).
typedef struct
{
    uint8_t buf[SIM_PTC_FRAME_MAX];
    size_t len;                 // bytes of the open frame; 0: hunting
} sim_ptc_rx_t;

void sim_ptc_rx(sim_ptc_rx_t *rx, const uint8_t *p, size_t n, std::vector<sim_ptc_piece_t> &out);
// The line fell quiet: a frame still open is cut short.
void sim_ptc_rx_pause(sim_ptc_rx_t *rx, std::vector<sim_ptc_piece_t> &out);

// A settings body decoded.
typedef struct
{
    double voltage;             // V
    double ib;                  // A, the basic current (5 or 50)
    double frequency;           // Hz
    double angle;               // degrees the current lags its voltage, as written (-30, 360)
    double percent;             // current, percent of ib
} sim_ptc_settings_t;

// Decode a settings body strictly by its fixed widths ("%01d%04d%04d%04d
// %01d%01d%01d%04d%03d%015d"): every field digits (the angle may start with
// a minus sign), the fixed fields at their values (4 first, 0 in the three
// single digits, fifteen zeros at the end), ib 5 or 50 A, the angle at most
// 360 degrees either way. Returns 0, or -1.
int sim_ptc_parse_settings(const std::string &body, sim_ptc_settings_t *out);

// A value as the HC3100 writes it: right-aligned in exactly `width`
// characters with as many decimals as fit ("230.000", "0.10000" in 7), a
// value that rounds to zero without a minus sign, and one too large for
// the width held at the largest that fits.
std::string sim_hc3100_number(double value, int width);

// The big message answering the set-up, with the current range code.
sim_bytes_t sim_hc3100_big_message(int range);

// The readings reply for one reading and the measured frequency: the short
// form (command 0x11, 160 bytes) or the long one (0x10, 202 bytes). With
// bad_field the phase 1 current is unreadable text of its width.
sim_bytes_t sim_hc3100_readings(const sim_source_reading_t &r, double frequency, bool long_form, bool bad_field);

// The present energy error of the meter at a position (its slot, 0 up),
// percent; what the error unit of that position reports.
typedef std::function<double(int position)> sim_ptc_meter_error_t;

class sim_ptc8320m_t : public sim_source_t
{
public:
    // positions: the number of meter positions with an error unit (at most
    // SIM_PTC_UNITS). meter_error may be null: every unit reports 0.
    sim_ptc8320m_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed, int positions,
                   const sim_ptc_meter_error_t &meter_error = nullptr);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    void pause(std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;

    bool pass_through() const { return pass_through_; }
    int hc3100_range() const { return range_; }

private:
    void take(std::vector<sim_ptc_piece_t> &pieces, std::vector<sim_bytes_t> &requests);
    // Each returns 0 with *reply set, or -1 for a frame not understood.
    int source_request(uint8_t command, const std::string &body, sim_bytes_t *reply, const sim_bytes_t &request);
    int unit_request(int position, uint8_t command, const std::string &body, sim_bytes_t *reply,
                     const sim_bytes_t &request);
    int hc3100_request(const sim_bytes_t &frame, double now, sim_bytes_t *reply);
    sim_bytes_t junk();

    int positions_;
    sim_ptc_meter_error_t meter_error_;
    sim_ptc_rx_t rx_ = {};
    bool pass_through_ = false;
    int range_ = SIM_HC3100_RANGE_10A;
    int sequence_[SIM_PTC_UNITS] = {};   // the next error report's sequence digit per unit
};

#endif
