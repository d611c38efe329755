// The virtual Star sources of types A, B and C on the line "generator".
//
// Types A and B take one message per exchange and answer each with one
// byte: 0x06 when taken; 0x0A when it arrives during the busy time after a
// command that changed the output (nothing done, the host asks again);
// 0x08 for bytes that are no message, a value out of range, or (type A) a
// range change while that output is on (nothing done, logged). The
// settings read answers the ten-byte settings reply.
//
// The source is single-phase: phase A gets level/1000 of the voltage range
// and level/1000 of the current range, the current lagging by the angle;
// phases B and C stay at nothing. Type A switches its voltage and current
// on and off with commands of their own; type B has none, a level above 0
// switches the quantity on and a level of 0 off. The current range in
// force while the current is on goes into the bench state for the
// reference meter that scales by it.
//
// Type C is set by the operator through the control file: the source
// answers nothing, and any byte calbench sends it is logged.
#include "sim/sim-star.h"

#include <cctype>

const double sim_star_voltage_ranges[SIM_STAR_VOLTAGE_RANGES] = {100.0, 220.0, 380.0};
const double sim_star_current_ranges[SIM_STAR_CURRENT_RANGES] = {1.0, 1.5, 2.5, 3.0, 5.0, 10.0, 20.0, 80.0};

namespace
{
// Largest level the source gives (120 % of its range), largest angle
// (a whole turn), and the frequencies it can synthesise.
const int MAX_LEVEL = 1200;
const int MAX_ANGLE10 = 3600;
const int MIN_FREQUENCY10 = 450;
const int MAX_FREQUENCY10 = 650;

bool a_value_command(uint8_t b)
{
    return b == SIM_STAR_A_VOLTAGE_LEVEL || b == SIM_STAR_A_CURRENT_LEVEL || b == SIM_STAR_A_ANGLE
           || b == SIM_STAR_A_FREQUENCY;
}

// Four digits from two bytes of packed BCD; -1 for a nibble above 9.
int bcd_value(const uint8_t *p)
{
    int v = 0;
    for (int i = 0; i < 4; i++)
    {
        int digit = (p[i / 2] >> (i % 2 ? 0 : 4)) & 0x0F;
        if (digit > 9)
            return -1;
        v = v * 10 + digit;
    }
    return v;
}

// A number of 0 to 9999 as two bytes of packed BCD.
void put_bcd(uint8_t *p, int v)
{
    p[0] = (uint8_t) (((v / 1000 % 10) << 4) | (v / 100 % 10));
    p[1] = (uint8_t) (((v / 10 % 10) << 4) | (v % 10));
}

// Type B digits: '0'..'9' raised by 0x20 are 'P'..'Y'. -1 when any byte
// is not one.
int raised_digits(const uint8_t *p, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; i++)
    {
        if (p[i] < 'P' || p[i] > 'Y')
            return -1;
        v = v * 10 + (p[i] - 'P');
    }
    return v;
}

// Type A's command bytes: what each asks of which quantity.
const struct
{
    uint8_t byte;
    int what, quantity, range;
} a_commands[] = {
    {SIM_STAR_A_READ, SIM_STAR_READ, 0, -1},
    {SIM_STAR_A_VOLTAGE_OFF, SIM_STAR_OFF, SIM_STAR_VOLTAGE, -1},
    {SIM_STAR_A_VOLTAGE_220, SIM_STAR_RANGE, SIM_STAR_VOLTAGE, 1},
    {SIM_STAR_A_VOLTAGE_LEVEL, SIM_STAR_LEVEL, SIM_STAR_VOLTAGE, -1},
    {SIM_STAR_A_VOLTAGE_ON, SIM_STAR_ON, SIM_STAR_VOLTAGE, -1},
    {SIM_STAR_A_CURRENT_OFF, SIM_STAR_OFF, SIM_STAR_CURRENT, -1},
    {SIM_STAR_A_CURRENT_LEVEL, SIM_STAR_LEVEL, SIM_STAR_CURRENT, -1},
    {SIM_STAR_A_CURRENT_ON, SIM_STAR_ON, SIM_STAR_CURRENT, -1},
    {SIM_STAR_A_ANGLE, SIM_STAR_ANGLE, 0, -1},
    {SIM_STAR_A_FREQUENCY, SIM_STAR_FREQUENCY, 0, -1},
};

int parse_a(const uint8_t *p, size_t n, sim_star_message_t *m)
{
    *m = {SIM_STAR_NOTHING, 0, -1, -1};
    if (n == 1 && a_value_command(p[0]))
        return 0;   // a value command without its value: taken, nothing changes
    if (n == 1 && p[0] >= SIM_STAR_A_CURRENT_RANGE_0 && p[0] < SIM_STAR_A_CURRENT_RANGE_0 + SIM_STAR_CURRENT_RANGES)
    {
        *m = {SIM_STAR_RANGE, SIM_STAR_CURRENT, p[0] - SIM_STAR_A_CURRENT_RANGE_0, -1};
        return 0;
    }
    if (n != (a_value_command(p[0]) ? 3u : 1u))
        return -1;
    for (const auto &c : a_commands)
        if (c.byte == p[0])
        {
            *m = {c.what, c.quantity, c.range, n == 3 ? bcd_value(p + 1) : -1};
            return n == 3 && m->value < 0 ? -1 : 0;
        }
    return -1;
}

// Type B: "H" alone, or command, digits, 'o' in one of four forms: one
// digit and four (7 bytes), four (6), one (3), none (2).
int parse_b(const uint8_t *p, size_t n, sim_star_message_t *m)
{
    *m = {SIM_STAR_NOTHING, 0, -1, -1};
    if (n == 1 && p[0] == 'H')
    {
        m->what = SIM_STAR_READ;
        return 0;
    }
    if (n < 2 || p[n - 1] != 'o')
        return -1;
    int one = n == 3 || n == 7 ? raised_digits(p + 1, 1) : -1;
    int four = n == 6 ? raised_digits(p + 1, 4) : n == 7 ? raised_digits(p + 2, 4) : -1;
    if ((n == 3 && one < 0) || (n == 6 && four < 0) || (n == 7 && (one < 0 || four < 0)) || n == 4 || n == 5 || n > 7)
        return -1;
    switch (p[0])
    {
    case 'B':                   // the voltage range
        *m = {SIM_STAR_RANGE, SIM_STAR_VOLTAGE, one, -1};
        return n == 3 && one < SIM_STAR_VOLTAGE_RANGES ? 0 : -1;
    case 'C':                   // sent after B; the simulated source needs nothing of them
    case 'D':
        return n == 3 ? 0 : -1;
    case 'A':                   // current range and level
        *m = {SIM_STAR_LEVEL, SIM_STAR_CURRENT, one, four};
        return n == 7 && one < SIM_STAR_CURRENT_RANGES ? 0 : -1;
    case '@':
    case 'F':
    case 'E':
        if (n == 2)
            return 0;           // without its value: taken, nothing changes
        *m = {p[0] == '@' ? SIM_STAR_LEVEL : p[0] == 'F' ? SIM_STAR_ANGLE : SIM_STAR_FREQUENCY, SIM_STAR_VOLTAGE, -1,
              four};
        return n == 6 ? 0 : -1;
    default:
        return -1;
    }
}
}

int sim_star_parse(int type, const uint8_t *p, size_t n, sim_star_message_t *out)
{
    if (type == SIM_STAR_A)
        return parse_a(p, n, out);
    if (type == SIM_STAR_B)
        return parse_b(p, n, out);
    return -1;
}

int sim_star_rx_byte(sim_star_rx_t *rx, int type, uint8_t b)
{
    if (rx->len >= sizeof(rx->buf))
        rx->len = 0;
    rx->buf[rx->len++] = b;
    if (type == SIM_STAR_A)
        return !a_value_command(rx->buf[0]) || rx->len == 3;
    return (rx->len == 1 && b == 'H') || b == 'o' || rx->len == sizeof(rx->buf);
}

sim_bytes_t sim_star_settings_reply(int type, const sim_star_settings_t &s)
{
    sim_bytes_t r(SIM_STAR_SETTINGS_LENGTH, 0);
    for (int q : {SIM_STAR_VOLTAGE, SIM_STAR_CURRENT})
        put_bcd(&r[2 * (size_t) q], s.on[q] ? s.level[q] : 0);
    put_bcd(&r[4], s.angle10);
    r[6] = (uint8_t) (s.frequency10 / 100 % 10);
    r[7] = (uint8_t) (((s.frequency10 / 10 % 10) << 4) | (s.frequency10 % 10));
    if (type == SIM_STAR_A)
    {
        if (s.on[SIM_STAR_VOLTAGE] || s.on[SIM_STAR_CURRENT])
            r[6] |= 0x80;
        r[8] = (uint8_t) ((s.range[SIM_STAR_VOLTAGE] << 4) | s.range[SIM_STAR_CURRENT]);
    }
    r[9] = SIM_STAR_SETTINGS_END;
    return r;
}

// The source powers up on its lowest ranges with both outputs off, at the
// bench's frequency; the bench then carries nothing on any phase.
sim_star_t::sim_star_t(int type, bench_state_t *bench, const sim_source_options_t &options, unsigned seed)
    : sim_source_t(type == SIM_STAR_A ? "star-a" : type == SIM_STAR_B ? "star-b" : "star-c", bench, options, seed),
      type_(type)
{
    settings_ = {};
    settings_.frequency10 = (int) (staged_.frequency * 10.0 + 0.5);
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        staged_.voltage[p] = staged_.current[p] = staged_.current_angle[p] = 0.0;
        staged_.current_on[p] = 1;
    }
    staged_.wiring = 2;
    staged_.running = 1;
    staged_.current_range = 0.0;
    apply_now();
}

void sim_star_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    if (type_ == SIM_STAR_C)
    {
        // Set by hand: calbench has nothing to send here.
        note_unknown(sim_hex_text(p, n), "unexpected");
        return;
    }
    for (size_t i = 0; i < n; i++)
    {
        if (!sim_star_rx_byte(&rx_, type_, p[i]))
            continue;
        requests.emplace_back(rx_.buf, rx_.buf + rx_.len);
        rx_.len = 0;
    }
}

// A message cut short (a value command without its value, a type B message
// without its 'o') ends when the line falls quiet.
void sim_star_t::pause(std::vector<sim_bytes_t> &requests)
{
    if (rx_.len == 0)
        return;
    requests.emplace_back(rx_.buf, rx_.buf + rx_.len);
    rx_.len = 0;
}

sim_bytes_t sim_star_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    apply_due(now);
    sim_star_message_t m;
    sim_bytes_t reply = {SIM_STAR_BAD};
    if (refuse)
        note_unknown(describe(request), "refused");
    else if (sim_star_parse(type_, request.data(), request.size(), &m) != 0)
        note_unknown(describe(request), "bad command");
    else if (busy(now))
        reply = {SIM_STAR_BUSY};
    else if (m.what == SIM_STAR_READ)
        reply = sim_star_settings_reply(type_, settings_);
    else if (execute(m, now) != 0)
        note_unknown(describe(request), "refused");
    else
        reply = {SIM_STAR_TAKEN};
    if (options_.garbage)
        reply = junk();
    return reply;
}

int sim_star_t::execute(const sim_star_message_t &m, double now)
{
    sim_star_settings_t s = settings_;
    // Type B has no on and off commands: a level switches its quantity.
    bool level_switches = type_ == SIM_STAR_B;
    switch (m.what)
    {
    case SIM_STAR_NOTHING:
        return 0;
    case SIM_STAR_RANGE:
        // Type A changes a range only with that output off.
        if (s.on[m.quantity] && !level_switches)
            return -1;
        s.range[m.quantity] = m.range;
        break;
    case SIM_STAR_LEVEL:
        if (m.value > MAX_LEVEL)
            return -1;
        s.level[m.quantity] = m.value;
        if (m.range >= 0)
            s.range[m.quantity] = m.range;
        if (level_switches)
            s.on[m.quantity] = m.value > 0;
        break;
    case SIM_STAR_ON:
    case SIM_STAR_OFF:
        s.on[m.quantity] = m.what == SIM_STAR_ON;
        break;
    case SIM_STAR_ANGLE:
        if (m.value > MAX_ANGLE10)
            return -1;
        s.angle10 = m.value;
        break;
    case SIM_STAR_FREQUENCY:
        if (m.value < MIN_FREQUENCY10 || m.value > MAX_FREQUENCY10)
            return -1;
        s.frequency10 = m.value;
        break;
    default:
        return -1;
    }
    settings_ = s;
    stage(now);
    return 0;
}

// Phase A only; the output stays on with nothing on B and C, so that the
// meters see exactly what phase A carries.
void sim_star_t::stage(double now)
{
    const sim_star_settings_t &s = settings_;
    const int V = SIM_STAR_VOLTAGE, I = SIM_STAR_CURRENT;
    double range = sim_star_current_ranges[s.range[I]];
    staged_.voltage[0] = s.on[V] ? s.level[V] / 1000.0 * sim_star_voltage_ranges[s.range[V]] : 0.0;
    staged_.current[0] = s.on[I] ? s.level[I] / 1000.0 * range : 0.0;
    staged_.current_angle[0] = s.angle10 / 10.0;
    staged_.frequency = s.frequency10 / 10.0;
    staged_.current_range = s.on[I] ? range : 0.0;
    commit(now);
}

// Type A in hex; type B as its text when it is all printable.
std::string sim_star_t::describe(const sim_bytes_t &request) const
{
    bool text = type_ == SIM_STAR_B;
    for (uint8_t b : request)
        text = text && isprint(b);
    return text ? std::string(request.begin(), request.end()) : sim_hex_text(request.data(), request.size());
}

// A one-byte answer becomes the bad-command byte (the command was taken
// all the same); the settings reply loses its end byte, so that the host
// does not accept it.
void sim_star_t::corrupt(sim_bytes_t &reply)
{
    if (reply.size() == 1)
        reply[0] = SIM_STAR_BAD;
    else if (!reply.empty())
        reply.back() = (uint8_t) ~SIM_STAR_SETTINGS_END;
}

// 2 to 9 junk bytes: never one byte alone, never ending in 0xAA, so that
// the host takes it for an answer to a command but never for settings.
sim_bytes_t sim_star_t::junk()
{
    sim_bytes_t out;
    int n = 2 + (int) (random_word() % 8);
    for (int i = 0; i < n; i++)
        out.push_back((uint8_t) random_word());
    if (out.back() == SIM_STAR_SETTINGS_END)
        out.back() = 0x00;
    return out;
}
