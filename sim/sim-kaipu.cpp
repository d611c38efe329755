// The virtual KaiPu P3001C on its one line: source (0x92), error units
// (0x42 + n) and the set-up address (0xFF), binary frames with bodies of
// fixed-width ASCII digits.
//
// Replies. Every request the bench takes is acknowledged by the addressed
// unit with 01 addr 06 cs 17; the reading request's acknowledgement carries
// the 133-character reading; an error unit's read-error requests are
// answered with an error report (the command byte is the report's sequence
// digit). A request the bench does not understand (unknown command, a body
// that does not fit its command, a configure body that does not decode or
// asks for more than the source gives) or refuses on purpose changes
// nothing, is logged and is answered with 01 addr 15 cs 17 (not
// acknowledged), so that the host sees the refusal and tries again. The
// host's own acknowledgements (06, 15) are taken without an answer; frames
// with a bad checksum or for another address are not answered at all.
#include "sim/sim-kaipu.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
// Largest output the source gives per phase, as the PTS benches.
const double MAX_VOLTAGE = 480.0;
const double MAX_CURRENT = 120.0;

// The configure body's fields in order: width, divisor, and whether the
// field may be negative (the angles, written with printf's %04d).
const struct
{
    int width;
    double divisor;
    bool signed_field;
} configure_fields[] = {
    {1, 1, false},                                      // 0 mode
    {4, 10, false}, {4, 100, false}, {4, 100, false},   // 1 vnom, 2 ib, 3 freq
    {1, 1, false}, {1, 1, false},                       // 4 phase order, 5 direction
    {4, 10, true}, {4, 10, true},                       // 6 va-vb, 7 va-vc
    {4, 10, true}, {4, 10, true}, {4, 10, true},        // 8-10 current angles
    {1, 1, false},                                      // 11 waveform
    {2, 1, false}, {2, 1, false}, {2, 1, false},        // 12-14 harmonic orders
    {2, 1, false}, {2, 1, false}, {2, 1, false},        // 15-17 voltage harmonic percentages
    {2, 1, false}, {2, 1, false}, {2, 1, false},        // 18-20 current harmonic percentages
    {4, 10, true}, {4, 10, true}, {4, 10, true},        // 21-23 harmonic current angles
    {5, 100, false}, {5, 100, false}, {5, 100, false},  // 24-26 voltage, percent of vnom
    {5, 100, false}, {5, 100, false}, {5, 100, false},  // 27-29 current, percent of ib
    {7, 100, false},                                    // 30 pulses per kWh
    {2, 1, false},                                      // 31 pulses per measurement
};
const int CONFIGURE_NUMBERS = (int) (sizeof(configure_fields) / sizeof(configure_fields[0]));

// Wiring and measured quantity of each mode (2 is not a mode).
const struct
{
    int wiring;      // -1: no such mode
    int reactive;
} modes[10] = {
    {3, 0}, {3, 1}, {-1, 0}, {3, 1}, {3, 1}, {4, 0}, {4, 1}, {4, 1}, {4, 1}, {2, 0},
};

double turn(double degrees)
{
    double a = fmod(degrees, 360.0);
    return a < 0.0 ? a + 360.0 : a;
}

// A value in its field: rounded to the field's unit, held within what the
// width can show, zero-padded; a negative value's minus sign takes the
// first place.
std::string number_field(double value, double unit, int width)
{
    long top = 1;
    for (int i = 0; i < width; i++)
        top *= 10;
    long v = std::lround(value / unit);
    if (v > top - 1)
        v = top - 1;
    if (v < -(top / 10 - 1))
        v = -(top / 10 - 1);
    char text[24];
    snprintf(text, sizeof(text), "%0*ld", width, v);
    return text;
}

// An angle in 1/100 degree from 0 up to 360: one that rounds to a whole
// turn reads 0.
std::string angle_field(double degrees)
{
    long v = std::lround(turn(degrees) * 100.0);
    if (v >= 36000)
        v -= 36000;
    char text[24];
    snprintf(text, sizeof(text), "%05ld", v);
    return text;
}

// A request as the log shows it: address and command in hex, a printable
// body as text.
std::string describe(const sim_bytes_t &f)
{
    std::string out;
    char hex[8];
    size_t body_end = f.size() >= 2 ? f.size() - 2 : f.size();
    for (size_t i = 0; i < f.size(); i++)
    {
        if (i == 3 && body_end > 3)
        {
            bool text = true;
            for (size_t k = 3; k < body_end; k++)
                text = text && f[k] >= 0x20 && f[k] < 0x7F;
            if (text)
            {
                out += " \"" + std::string(f.begin() + 3, f.begin() + (long) body_end) + "\"";
                i = body_end - 1;
                continue;
            }
        }
        snprintf(hex, sizeof(hex), "%s%02X", out.empty() ? "" : " ", f[i]);
        out += hex;
    }
    return out;
}
}

int sim_kaipu_checksum_from(uint8_t address)
{
    if (address == SIM_KAIPU_SOURCE || address == SIM_KAIPU_SETUP)
        return 0;
    if (address >= SIM_KAIPU_UNIT_0 && address < SIM_KAIPU_UNIT_0 + SIM_KAIPU_UNITS)
        return 2;
    return -1;
}

uint8_t sim_kaipu_checksum(const uint8_t *frame, size_t k)
{
    int from = k >= 2 ? sim_kaipu_checksum_from(frame[1]) : -1;
    if (from < 0)
        return 0;
    uint8_t sum = 0;
    for (size_t i = (size_t) from; i < k; i++)
        sum = (uint8_t) (sum + frame[i]);
    return sum == SIM_KAIPU_END ? 0xE8 : sum;
}

sim_bytes_t sim_kaipu_frame(uint8_t address, uint8_t command, const std::string &body)
{
    sim_bytes_t f;
    f.reserve(body.size() + 5);
    f.push_back(SIM_KAIPU_START);
    f.push_back(address);
    f.push_back(command);
    for (char c : body)
        f.push_back((uint8_t) c);
    f.push_back(sim_kaipu_checksum(f.data(), f.size()));
    f.push_back(SIM_KAIPU_END);
    return f;
}

bool sim_kaipu_frame_ok(const uint8_t *frame, size_t n)
{
    if (n < 5 || frame[0] != SIM_KAIPU_START || frame[n - 1] != SIM_KAIPU_END
        || sim_kaipu_checksum_from(frame[1]) < 0)
        return false;
    return sim_kaipu_checksum(frame, n - 2) == frame[n - 2];
}

int sim_kaipu_rx_byte(sim_kaipu_rx_t *rx, uint8_t b)
{
    if (rx->len == 0)
    {
        if (b == SIM_KAIPU_START)
            rx->buf[rx->len++] = b;
        return 0;
    }
    if (rx->len >= sizeof(rx->buf))
    {
        // Longer than any frame: a lost end byte or line noise. Drop it and
        // hunt for the next start byte (this one may be it).
        rx->len = 0;
        return sim_kaipu_rx_byte(rx, b);
    }
    rx->buf[rx->len++] = b;
    return b == SIM_KAIPU_END;
}

int sim_kaipu_parse_configure(const char *body, size_t n, sim_kaipu_configure_t *out)
{
    if (n != SIM_KAIPU_CONFIGURE_BODY)
        return -1;
    double v[CONFIGURE_NUMBERS];
    const char *p = body;
    for (int k = 0; k < CONFIGURE_NUMBERS; k++)
    {
        long raw = 0;
        if (sim_fixed_field(p, configure_fields[k].width, configure_fields[k].signed_field, &raw) != 0)
            return -1;
        v[k] = raw / configure_fields[k].divisor;
        p += configure_fields[k].width;
    }
    sim_kaipu_configure_t c = {};
    c.mode = (int) v[0];
    c.vnom = v[1];
    c.ib = v[2];
    c.freq = v[3];
    c.phase_order = (int) v[4];
    c.direction = (int) v[5];
    c.va_vb = v[6];
    c.va_vc = v[7];
    c.waveform = (int) v[11];
    for (int k = 0; k < 3; k++)
    {
        c.phase_shift[k] = v[8 + k];
        c.harmonic[k] = (int) v[12 + k];
        c.harmonic_v[k] = (int) v[15 + k];
        c.harmonic_i[k] = (int) v[18 + k];
        c.harmonic_angle[k] = v[21 + k];
        c.vnom_frac[k] = v[24 + k];
        c.ib_frac[k] = v[27 + k];
    }
    c.pulses_per_kwh = v[30];
    c.pulses_per_measurement = (int) v[31];
    c.active_phases = (unsigned char) *p;
    // Codes: every mode but 2, two phase orders and directions, four
    // waveforms; the active phases as '0' + mask, or 63 for all.
    if (modes[c.mode].wiring < 0 || c.phase_order > 1 || c.direction > 1 || c.waveform > 3
        || !((c.active_phases >= '0' && c.active_phases <= '7') || c.active_phases == 63))
        return -1;
    *out = c;
    return 0;
}

std::string sim_kaipu_reading_body(const sim_source_reading_t &r)
{
    std::string b;
    for (double v : r.voltage)
        b += number_field(v, 0.01, 5);
    for (double i : r.current)
        b += number_field(i, 0.0001, 7);
    b += angle_field(r.voltage_angle[1]);
    b += angle_field(r.voltage_angle[2]);
    for (double a : r.angle)
        b += angle_field(a);
    double total_p = 0.0, total_q = 0.0, total_s = 0.0;
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        b += number_field(r.active[p], 0.01, 8);
        total_p += r.active[p];
    }
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        b += number_field(r.reactive[p], 0.01, 8);
        total_q += r.reactive[p];
        total_s += r.apparent[p];
    }
    b += number_field(total_p, 0.01, 8);
    b += number_field(total_q, 0.01, 8);
    b += number_field(total_s, 0.01, 8);
    return b;
}

sim_kaipu_t::sim_kaipu_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed)
    : sim_source_t("kaipu-p3001c", bench, options, seed)
{
}

void sim_kaipu_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    for (size_t i = 0; i < n; i++)
    {
        if (!sim_kaipu_rx_byte(&rx_, p[i]))
            continue;
        // A frame with a bad checksum, or for an address this bench does not
        // have, goes unanswered.
        if (sim_kaipu_frame_ok(rx_.buf, rx_.len))
            requests.emplace_back(rx_.buf, rx_.buf + rx_.len);
        rx_.len = 0;
    }
}

sim_bytes_t sim_kaipu_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    apply_due(now);
    uint8_t address = request[1];
    uint8_t command = request[2];
    // The host's own acknowledgements need no answer.
    if (command == SIM_KAIPU_ACK || command == SIM_KAIPU_NACK)
        return {};
    std::string body(request.begin() + 3, request.end() - 2);
    sim_bytes_t reply;
    int r = -1;
    if (refuse)
        note_unknown(describe(request), "refused");
    else if (address == SIM_KAIPU_SOURCE)
        r = source_request(command, body, now, &reply);
    else if (address != SIM_KAIPU_SETUP)
        r = unit_request(address - SIM_KAIPU_UNIT_0, command, body, &reply);
    if (r < 0 && !refuse)
        note_unknown(describe(request), "unknown command");
    if (r < 0)
        reply = sim_kaipu_frame(address, SIM_KAIPU_NACK, "");
    if (options_.garbage && !reply.empty())
        reply = junk();
    return reply;
}

int sim_kaipu_t::source_request(uint8_t command, const std::string &body, double now, sim_bytes_t *reply)
{
    const sim_bytes_t ack = sim_kaipu_frame(SIM_KAIPU_SOURCE, SIM_KAIPU_ACK, "");
    if (command == SIM_KAIPU_CONFIGURE)
    {
        if (configure(body, now) != 0)
            return -1;
        *reply = ack;
        return 0;
    }
    if (!body.empty())
        return -1;
    switch (command)
    {
    case SIM_KAIPU_START_OUTPUT:
        staged_.running = 1;
        commit(now);
        break;
    case SIM_KAIPU_STOP_OUTPUT:
        staged_.running = 0;
        commit(now);
        break;
    case SIM_KAIPU_CURRENT_OFF:
        for (int &on : staged_.current_on)
            on = 0;
        commit(now);
        break;
    case SIM_KAIPU_READ_REFERENCE:
        if (options_.short_reading)
        {
            // Voltages and currents only: a body the host cannot scan.
            *reply = sim_kaipu_frame(SIM_KAIPU_SOURCE, SIM_KAIPU_ACK,
                                     sim_kaipu_reading_body(reading(now)).substr(0, 3 * 5 + 3 * 7));
            return 0;
        }
        if (!options_.bare_ack)
        {
            *reply = sim_kaipu_frame(SIM_KAIPU_SOURCE, SIM_KAIPU_ACK, sim_kaipu_reading_body(reading(now)));
            return 0;
        }
        break;
    case SIM_KAIPU_0D:
    case SIM_KAIPU_0E:
        // Taken and acknowledged; nothing of them reaches the bench state.
        break;
    default:
        return -1;
    }
    *reply = ack;
    return 0;
}

int sim_kaipu_t::unit_request(int unit, uint8_t command, const std::string &body, sim_bytes_t *reply)
{
    const uint8_t address = (uint8_t) (SIM_KAIPU_UNIT_0 + unit);
    if ((command == SIM_KAIPU_START_OUTPUT || command == SIM_KAIPU_READ_ERROR2) && body.empty())
    {
        // No meter pulses reach the virtual error units: every report is
        // +0.000 %, with the unit's sequence digit counting 0 to 9.
        int sequence = sequence_[unit];
        sequence_[unit] = (sequence + 1) % 10;
        *reply = sim_kaipu_frame(address, (uint8_t) ('0' + sequence), "+00000");
        return 0;
    }
    if (command == SIM_KAIPU_RS485 && (body == "1" || body == "0"))
    {
        rs485_[unit] = body == "1";
        *reply = sim_kaipu_frame(address, SIM_KAIPU_ACK, "");
        return 0;
    }
    return -1;
}

// A configure puts the decoded settings on the source after the busy time;
// the output stays as it is (on after a start, off after a stop). Each
// phase gets vnom × its voltage percentage and, when it is in the active
// set, ib × its current percentage; CBA takes the voltage angles the other
// way round and a backwards current is turned by half a turn. Waveform,
// harmonics and the pulse settings are taken but change nothing: the bench
// state has no harmonic content and no pulses reach the error units.
int sim_kaipu_t::configure(const std::string &body, double now)
{
    sim_kaipu_configure_t c;
    if (sim_kaipu_parse_configure(body.data(), body.size(), &c) != 0 || c.freq < 45.0 || c.freq > 65.0)
        return -1;
    int mask = c.active_phases == 63 ? 7 : c.active_phases - '0';
    sim_source_settings_t s = staged_;
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        s.voltage[p] = c.vnom * c.vnom_frac[p] / 100.0;
        s.current[p] = c.ib * c.ib_frac[p] / 100.0;
        if (s.voltage[p] > MAX_VOLTAGE || s.current[p] > MAX_CURRENT)
            return -1;
        s.current_on[p] = (mask >> p) & 1;
        s.current_angle[p] = turn(c.phase_shift[p] + (c.direction ? 180.0 : 0.0));
    }
    s.voltage_angle[0] = 0.0;
    s.voltage_angle[1] = turn(c.phase_order ? 360.0 - c.va_vb : c.va_vb);
    s.voltage_angle[2] = turn(c.phase_order ? 360.0 - c.va_vc : c.va_vc);
    s.frequency = c.freq;
    s.wiring = modes[c.mode].wiring;
    s.reactive = modes[c.mode].reactive;
    staged_ = s;
    commit(now);
    return 0;
}

void sim_kaipu_t::corrupt(sim_bytes_t &reply)
{
    // A checksum off by one (by two where one would make it the end byte):
    // the frame still ends where it did, but does not check.
    if (reply.size() < 5 || reply[0] != SIM_KAIPU_START || reply.back() != SIM_KAIPU_END)
        return;
    uint8_t &cs = reply[reply.size() - 2];
    cs = (uint8_t) (cs + 1);
    if (cs == SIM_KAIPU_END)
        cs = (uint8_t) (cs + 1);
}

// Junk that never opens a frame: no start byte in it, so a host that hunts
// for 0x01 skips it all.
sim_bytes_t sim_kaipu_t::junk()
{
    sim_bytes_t out;
    int n = 4 + (int) (random_word() % 20);
    for (int i = 0; i < n; i++)
    {
        uint8_t b = (uint8_t) random_word();
        out.push_back(b == SIM_KAIPU_START ? 0x00 : b);
    }
    return out;
}
