// The virtual BY2463M: a single-phase source with a reference meter of its
// own on the line "generator", and the stand-alone BY2463M reference meter
// on the line "reference" in its two variants (8N1 at the line speed).
//
// The source takes binary messages: the handshake byte 0x88 (answered with
// 0x88), a fixed 20-byte configuration, set source (5E 92 or 9C, 04, the
// power-factor code, the current in hundredths of an ampere high byte
// first, the current range code), stop (5E 91 00) and the reading requests
// 5E B0+k 00, k = 0 voltages, 1 currents, 2 angles, 3 power factors. The
// settings are not answered; a reading is answered with a text, with the
// source's 6-byte level frame of the quantity mixed into it:
//
//   C7  kind  BCD BCD  00 00     kind A0+p voltage, A3+p current, A6+p angle
//
// The stand-alone meter answers the same texts without level frames. Its
// ASCII variant takes a carriage return (set-up, silent) and the lines
// "1U", "1I", "1D", "1Y" ended by a carriage return, and gives the angles
// in a nine-field form; its binary variant takes "f" (set-up, answered
// with a short text) and the source's reading requests.
//
// Message assembly, texts and level frames are pure functions here.
#ifndef SIM_BY2463M_H
#define SIM_BY2463M_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim-source.h"

enum
{
    SIM_BY2463M_HANDSHAKE = 0x88,
    SIM_BY2463M_LEAD = 0x5E,
    SIM_BY2463M_CONFIGURE = 0x90,
    SIM_BY2463M_STOP = 0x91,
    SIM_BY2463M_SET = 0x92,
    SIM_BY2463M_SET_AFTER_STOP = 0x9C,
    SIM_BY2463M_READ_0 = 0xB0,           // 0xB0 + k reads quantity k
    SIM_BY2463M_LEVEL = 0xC7,            // first byte of a level frame
    SIM_BY2463M_LEVEL_VOLTAGE = 0xA0,    // kinds, + phase index
    SIM_BY2463M_LEVEL_CURRENT = 0xA3,
    SIM_BY2463M_LEVEL_ANGLE = 0xA6,
    SIM_BY2463M_LEVEL_LENGTH = 6,
    SIM_BY2463M_CONFIGURATION_LENGTH = 20,
    SIM_BY2463M_SET_LENGTH = 7,
    SIM_BY2463M_MESSAGE_MAX = 32,
};

// The quantities of the reading requests.
enum
{
    SIM_BY2463M_VOLTAGES,
    SIM_BY2463M_CURRENTS,
    SIM_BY2463M_ANGLES,
    SIM_BY2463M_POWER_FACTORS,
    SIM_BY2463M_QUANTITIES,
};

// The stand-alone meter's variants.
enum
{
    SIM_BY2463M_ASCII,       // reference type id "by2463m"
    SIM_BY2463M_BINARY,      // reference type id "by2463m-x"
};

// The fixed configuration message the source takes silently.
extern const uint8_t sim_by2463m_configuration[SIM_BY2463M_CONFIGURATION_LENGTH];

// Byte-fed message assembler with a bounded buffer. Binary: a message
// starting 5E is 20 bytes after 5E 90, 7 after 5E 92 or 5E 9C, else 3; any
// other first byte is a message of its own. ASCII: a message ends with a
// carriage return (or fills the buffer). Returns 1 when the byte ends a
// message, which is then rx->buf[0 .. rx->len-1] until the next call; a
// message cut short stays pending until the line pauses.
typedef struct
{
    uint8_t buf[SIM_BY2463M_MESSAGE_MAX];
    size_t len;
} sim_by2463m_rx_t;

int sim_by2463m_rx_byte(sim_by2463m_rx_t *rx, int ascii, uint8_t b);

// A set-source message decoded.
typedef struct
{
    double current;          // A
    double angle;            // degrees the current lags
    double range;            // A, the top of the current range code's span
} sim_by2463m_set_t;

// Decode a 7-byte set-source message. Returns 0, or -1 for an unknown
// power-factor or range code, or a current outside its range code's span.
int sim_by2463m_parse_set(const uint8_t *p, size_t n, sim_by2463m_set_t *out);

// The text answering reading request k: voltages, currents, angles (the
// three-field form, or with nine_angles the nine-field one), power factors.
std::string sim_by2463m_text(int k, const sim_source_reading_t &r, bool nine_angles);

// The text without its last field (name and value), a report that does
// not scan.
void sim_by2463m_drop_last_field(std::string *text);

// A level frame of the kind with the value (held within 0 to 9999).
sim_bytes_t sim_by2463m_level_frame(int kind, double value);

class sim_by2463m_t : public sim_source_t
{
public:
    sim_by2463m_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    void pause(std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;
    size_t first_burst() const override { return first_burst_; }

private:
    sim_bytes_t reading_reply(int k, double now);

    double voltage_;               // the source's own voltage setting (phase A)
    sim_by2463m_rx_t rx_ = {};
    bool changed_ = false;         // a setting changed since the last level frame
    unsigned placed_ = 0;          // level frames placed, for the mixed placement
    size_t first_burst_ = 0;
};

class sim_by2463m_meter_t : public sim_reference_meter_t
{
public:
    sim_by2463m_meter_t(int variant, bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    void pause(std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;

private:
    int variant_;
    sim_by2463m_rx_t rx_ = {};
};

#endif
