// The virtual Star sources: single-phase sources on the line "generator"
// (8N1 at the line speed) that drive phase A of the bench only (phases B
// and C stay at nothing). Three types:
//
//   type A  binary messages: one command byte, some followed by a value of
//           four decimal digits in two bytes of packed BCD (thousands and
//           hundreds in the first byte, high nibble first);
//   type B  character messages: a command character, decimal digits each
//           raised by 0x20 ('0'..'9' sent as 'P'..'Y'), then 'o'; the
//           settings read is the single byte 'H';
//   type C  set by hand by the operator (the control file): the line never
//           answers, and whatever arrives on it is logged as unexpected.
//
// Types A and B answer every message with one byte: 0x06 taken, 0x0A busy
// (nothing done), 0x08 bad command (nothing done); the settings read with
// ten bytes ending in 0xAA.
//
// The decoding and the reply forms are pure functions here (tested from
// hex); sim_star_t is the source on top of the shared source model.
#ifndef SIM_STAR_H
#define SIM_STAR_H

#include <cstddef>
#include <cstdint>

#include "sim/sim-source.h"

enum
{
    SIM_STAR_A,
    SIM_STAR_B,
    SIM_STAR_C,
};

// One-byte answers, the settings reply's end byte and length, and the
// receive buffer (longer than any message; a type B message that outgrows
// it without its 'o' is bad).
enum
{
    SIM_STAR_TAKEN = 0x06,
    SIM_STAR_BAD = 0x08,
    SIM_STAR_BUSY = 0x0A,
    SIM_STAR_SETTINGS_END = 0xAA,
    SIM_STAR_SETTINGS_LENGTH = 10,
    SIM_STAR_MESSAGE_MAX = 8,
};

// Type A command bytes. The four value commands are followed by two bytes
// of BCD; sent alone they carry no value.
enum
{
    SIM_STAR_A_VOLTAGE_LEVEL = 0x00,
    SIM_STAR_A_VOLTAGE_ON = 0x05,
    SIM_STAR_A_VOLTAGE_OFF = 0x06,
    SIM_STAR_A_VOLTAGE_220 = 0x08,
    SIM_STAR_A_CURRENT_LEVEL = 0x10,
    SIM_STAR_A_CURRENT_ON = 0x15,
    SIM_STAR_A_CURRENT_OFF = 0x16,
    SIM_STAR_A_CURRENT_RANGE_0 = 0x17,   // 0x17 + k selects current range k, k = 0 to 7
    SIM_STAR_A_ANGLE = 0x1F,
    SIM_STAR_A_FREQUENCY = 0x20,
    SIM_STAR_A_READ = 0x28,
};

enum
{
    SIM_STAR_VOLTAGE_RANGES = 3,
    SIM_STAR_CURRENT_RANGES = 8,
};

// The ranges, by index: volts (100, 220, 380) and amperes (1 to 80).
extern const double sim_star_voltage_ranges[SIM_STAR_VOLTAGE_RANGES];
extern const double sim_star_current_ranges[SIM_STAR_CURRENT_RANGES];

// What a message asks for, whatever its type's form. Range, level, on and
// off are asked of one of the two quantities.
enum
{
    SIM_STAR_READ,
    SIM_STAR_NOTHING,          // taken, changes nothing (a value command without its value; B's C and D)
    SIM_STAR_RANGE,
    SIM_STAR_LEVEL,            // with a range too: type B's current
    SIM_STAR_ON,
    SIM_STAR_OFF,
    SIM_STAR_ANGLE,
    SIM_STAR_FREQUENCY,
};

// The two quantities, as indexes of the settings' arrays.
enum
{
    SIM_STAR_VOLTAGE,
    SIM_STAR_CURRENT,
};

typedef struct
{
    int what;                  // SIM_STAR_READ ...
    int quantity;              // SIM_STAR_VOLTAGE or SIM_STAR_CURRENT
    int range;                 // range index, -1 for none
    int value;                 // the message's four-digit value, -1 for none
} sim_star_message_t;

// Decode one whole message of type A or B. Returns 0, or -1 for bytes that
// are no message of the type (unknown command, a form the command does not
// take, a digit that is not one).
int sim_star_parse(int type, const uint8_t *p, size_t n, sim_star_message_t *out);

// Byte-fed message assembler with a bounded buffer.
typedef struct
{
    uint8_t buf[SIM_STAR_MESSAGE_MAX];
    size_t len;
} sim_star_rx_t;

// Feed one byte. Returns 1 when it ends a message (type A: a command byte,
// or a value command's third byte; type B: 'H' alone, an 'o', or a full
// buffer): the message is then rx->buf[0 .. rx->len-1] until the next call.
// A message cut short stays pending until the line pauses.
int sim_star_rx_byte(sim_star_rx_t *rx, int type, uint8_t b);

// The source's own settings, as its settings reply reports them.
typedef struct
{
    // Per quantity, voltage then current:
    int range[2];                       // range index
    int level[2];                       // tenths of a percent of the range
    int on[2];
    int angle10;                        // tenths of a degree the current lags its voltage
    int frequency10;                    // tenths of a hertz
} sim_star_settings_t;

// The ten-byte settings reply: the voltage and current levels in force (0
// for a quantity that is off) and the angle as four BCD digits each, the
// frequency's hundreds digit in the low nibble of byte 6 and its tens and
// units in byte 7; type A adds the output-on bit (bit 7 of byte 6) and the
// range indexes (byte 8: voltage high nibble, current low nibble); 0xAA.
sim_bytes_t sim_star_settings_reply(int type, const sim_star_settings_t &s);

class sim_star_t : public sim_source_t
{
public:
    sim_star_t(int type, bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    void pause(std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;

private:
    // Carry out one message; 0 taken, -1 refused (a value out of range, a
    // range change with that output on).
    int execute(const sim_star_message_t &m, double now);
    // What the settings put out, staged for the end of the busy time.
    void stage(double now);
    std::string describe(const sim_bytes_t &request) const;
    sim_bytes_t junk();

    int type_;
    sim_star_settings_t settings_;
    sim_star_rx_t rx_ = {};
};

#endif
