// The virtual BY2463M source on the line "generator" and the stand-alone
// BY2463M reference meter on the line "reference".
//
// The source is single-phase: a set-source message puts out the source's
// own voltage setting (the bench's start voltage) on phase A with the
// current and its lag, phases B and C carrying nothing; stop switches the
// output off. Both reach the bench state after the busy time and are not
// answered. The handshake is answered 0x88; the configuration is taken
// silently. A reading is a text from the bench state with the reference's
// scatter, and for voltages, currents and angles the level frame of phase A
// goes with it: at the start, the middle and the end of the text in turn,
// and as a burst of its own before the text in the first reply after a
// setting change (levels=mixed, the default); levels=start keeps it at the
// start, levels=none leaves it out.
//
// The stand-alone meter measures the bench with its own scatter and
// answers the same texts, without level frames.
//
// Faults of their own: garbage (every answer junk), bad-text (a text
// without its last field), and the source's no-ack (the handshake never
// answered). A corrupted answer has its first text byte (or the handshake
// byte) replaced by '?'; a refused request is logged and not answered.
// Anything the device does not take is logged as unexpected, in hex.
#include "sim/sim-by2463m.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

const uint8_t sim_by2463m_configuration[SIM_BY2463M_CONFIGURATION_LENGTH] = {
    0x5E, 0x90, 0x11, 0x02, 0x03, 0xE8, 0x05, 0x00, 0x00, 0x10, 0x27, 0x00, 0x10, 0x27, 0x00, 0x10, 0x27, 0x00, 0x07, 0x01,
};

namespace
{
const double DEG = 3.14159265358979323846 / 180.0;

// Power-factor codes: the current's lag in degrees.
const struct
{
    uint8_t code;
    double lag;
} pf_codes[] = {
    {0, 75.5}, {1, 60.0}, {2, 36.9}, {3, 0.0}, {5, 323.1}, {6, 300.0}, {7, 284.5},
};

// Current range codes: the span of currents each takes, hundredths of an
// ampere, above `above` up to `top`.
const struct
{
    uint8_t code;
    int above, top;
} range_codes[] = {
    {0x01, -1, 20},
    {0x05, 20, 100},
    {0x20, 100, 1000},
    {0x40, 1000, 12000},
};

// The voltage ranges the source picks from by its voltage setting: the
// voltage level frame is in tenths of a percent of the range.
double voltage_range(double volts)
{
    return volts < 100.0 ? 57.7 : volts < 220.0 ? 100.0 : volts < 380.0 ? 220.0 : 380.0;
}

// The current level frame is in tenths of a percent of 10 A.
const double CURRENT_LEVEL_BASE = 10.0;

// The request letters of the ASCII variant, by quantity.
const char ascii_letters[SIM_BY2463M_QUANTITIES] = {'U', 'I', 'D', 'Y'};

// The binary set-up byte of the stand-alone meter and its answer.
const uint8_t SETUP_BYTE = 'f';
const char SETUP_ANSWER[] = "BY2463M\r\n";

// The quantity a reading request asks for, or -1: 5E B0+k 00, or with
// ascii "1" letter CR.
int read_request(const sim_bytes_t &q, bool ascii)
{
    if (q.size() != 3)
        return -1;
    for (int k = 0; k < SIM_BY2463M_QUANTITIES; k++)
        if (ascii ? q[0] == '1' && q[1] == ascii_letters[k] && q[2] == '\r'
                  : q[0] == SIM_BY2463M_LEAD && q[1] == SIM_BY2463M_READ_0 + k && q[2] == 0x00)
            return k;
    return -1;
}

// The angle from a to b when both are there, 0 otherwise.
double between(bool there, double a, double b)
{
    return there ? sim_whole_turn(b - a) : 0.0;
}

// The magnitude of the difference of two voltages a and b at their angles.
double line_voltage(double a, double angle_a, double b, double angle_b)
{
    return sqrt(fmax(0.0, a * a + b * b - 2.0 * a * b * cos((angle_b - angle_a) * DEG)));
}

// A power factor as the meter shows it: never -0.0000.
double shown_pf(double active, double apparent)
{
    double pf = apparent > 0.0 ? active / apparent : 0.0;
    return fabs(pf) < 0.00005 ? 0.0 : pf;
}

// An answer as it goes out: a reading report without its last field with
// bad-text; with garbage 8 to 39 random bytes starting '?', with no 0x88
// and no level-frame byte in them, so that the host takes them for neither
// a handshake nor a report.
sim_bytes_t finish(std::string text, bool report, const sim_source_options_t &o,
                   const std::function<uint32_t()> &word)
{
    if (report && o.bad_text)
        sim_by2463m_drop_last_field(&text);
    sim_bytes_t out(text.begin(), text.end());
    if (o.garbage)
    {
        out.assign(8 + word() % 32, 0);
        for (uint8_t &b : out)
        {
            b = (uint8_t) word();
            if (b == SIM_BY2463M_HANDSHAKE || b == SIM_BY2463M_LEVEL)
                b = 0x00;
        }
        out[0] = '?';
    }
    return out;
}

// Every whole message among the bytes, for receive(); whatever is pending,
// for pause().
void take_messages(sim_by2463m_rx_t *rx, int ascii, const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    for (size_t i = 0; i < n; i++)
        if (sim_by2463m_rx_byte(rx, ascii, p[i]))
        {
            requests.emplace_back(rx->buf, rx->buf + rx->len);
            rx->len = 0;
        }
}

void take_pending(sim_by2463m_rx_t *rx, std::vector<sim_bytes_t> &requests)
{
    if (rx->len == 0)
        return;
    requests.emplace_back(rx->buf, rx->buf + rx->len);
    rx->len = 0;
}

// The first byte that is no level frame's becomes '?': the handshake
// answer no longer begins 0x88, a text no longer scans.
void spoil(sim_bytes_t &reply)
{
    size_t at = 0;
    while (at + SIM_BY2463M_LEVEL_LENGTH <= reply.size() && reply[at] == SIM_BY2463M_LEVEL)
        at += SIM_BY2463M_LEVEL_LENGTH;
    if (at < reply.size())
        reply[at] = '?';
}
}

int sim_by2463m_rx_byte(sim_by2463m_rx_t *rx, int ascii, uint8_t b)
{
    if (rx->len >= sizeof(rx->buf))
        rx->len = 0;
    rx->buf[rx->len++] = b;
    if (ascii)
        return b == '\r' || rx->len == sizeof(rx->buf);
    if (rx->buf[0] != SIM_BY2463M_LEAD)
        return 1;
    if (rx->len < 2)
        return 0;
    size_t want = rx->buf[1] == SIM_BY2463M_CONFIGURE                                        ? SIM_BY2463M_CONFIGURATION_LENGTH
                  : rx->buf[1] == SIM_BY2463M_SET || rx->buf[1] == SIM_BY2463M_SET_AFTER_STOP ? SIM_BY2463M_SET_LENGTH
                                                                                             : 3;
    return rx->len == want;
}

int sim_by2463m_parse_set(const uint8_t *p, size_t n, sim_by2463m_set_t *out)
{
    if (n != SIM_BY2463M_SET_LENGTH || p[0] != SIM_BY2463M_LEAD
        || (p[1] != SIM_BY2463M_SET && p[1] != SIM_BY2463M_SET_AFTER_STOP) || p[2] != 0x04)
        return -1;
    int centiamps = p[4] << 8 | p[5];
    out->angle = -1.0;
    for (const auto &c : pf_codes)
        if (c.code == p[3])
            out->angle = c.lag;
    out->range = -1.0;
    for (const auto &r : range_codes)
        if (r.code == p[6] && centiamps > r.above && centiamps <= r.top)
            out->range = r.top / 100.0;
    out->current = centiamps / 100.0;
    return out->angle < 0.0 || out->range < 0.0 ? -1 : 0;
}

std::string sim_by2463m_text(int k, const sim_source_reading_t &r, bool nine_angles)
{
    char t[320];
    const double *u = r.voltage, *i = r.current, *a = r.angle, *va = r.voltage_angle;
    switch (k)
    {
    case SIM_BY2463M_VOLTAGES:
        snprintf(t, sizeof(t), "U1;%.3f;U2;%.3f;U3;%.3f;U1Dc;%.3f;U2Dc;%.3f;U3Dc;%.3f;U12;%.3f;U23;%.3f;U31;%.3f", u[0],
                 u[1], u[2], 0.0, 0.0, 0.0, line_voltage(u[0], 0.0, u[1], va[1]),
                 line_voltage(u[1], va[1], u[2], va[2]), line_voltage(u[2], va[2], u[0], 0.0));
        break;
    case SIM_BY2463M_CURRENTS:
        snprintf(t, sizeof(t), "I1;%.4f;I2;%.4f;I3;%.4f;I1Dc;%.4f;I2Dc;%.4f;I3Dc;%.4f", i[0], i[1], i[2], 0.0, 0.0,
                 0.0);
        break;
    case SIM_BY2463M_ANGLES:
        if (!nine_angles)
        {
            snprintf(t, sizeof(t), "A1;%.4f;A2;%.4f;A3;%.4f", a[0], a[1], a[2]);
            break;
        }
        {
            // Angles of U2, U3, U1 behind U1, U2, U3, and of the currents
            // likewise (a current's angle is its voltage's plus its lag).
            bool uv[3], iv[3];
            double ia[3];
            for (int p = 0; p < 3; p++)
            {
                uv[p] = u[p] > 0.0;
                iv[p] = r.angle_valid[p] != 0;
                ia[p] = va[p] + a[p];
            }
            snprintf(t, sizeof(t), "AU12;%.4f;AU23;%.4f;AU31;%.4f;AI12;%.4f;AI23;%.4f;AI31;%.4f;A1;%.4f;A2;%.4f;A3;%.4f",
                     between(uv[0] && uv[1], va[0], va[1]), between(uv[1] && uv[2], va[1], va[2]),
                     between(uv[2] && uv[0], va[2], va[0]), between(iv[0] && iv[1], ia[0], ia[1]),
                     between(iv[1] && iv[2], ia[1], ia[2]), between(iv[2] && iv[0], ia[2], ia[0]), a[0], a[1], a[2]);
        }
        break;
    default:
        snprintf(t, sizeof(t), "PF1;%.4f;PF2;%.4f;PF3;%.4f;PF;%.4f", shown_pf(r.active[0], r.apparent[0]),
                 shown_pf(r.active[1], r.apparent[1]), shown_pf(r.active[2], r.apparent[2]),
                 shown_pf(r.active[0] + r.active[1] + r.active[2], r.apparent[0] + r.apparent[1] + r.apparent[2]));
        break;
    }
    return t;
}

void sim_by2463m_drop_last_field(std::string *text)
{
    size_t value = text->rfind(';');
    size_t name = value == std::string::npos || value == 0 ? std::string::npos : text->rfind(';', value - 1);
    text->erase(name == std::string::npos ? 0 : name);
}

sim_bytes_t sim_by2463m_level_frame(int kind, double value)
{
    long v = lround(fmin(fmax(value, 0.0), 9999.0));
    return {SIM_BY2463M_LEVEL, (uint8_t) kind, (uint8_t) ((v / 1000 % 10) << 4 | (v / 100 % 10)),
            (uint8_t) ((v / 10 % 10) << 4 | (v % 10)), 0x00, 0x00};
}

// The source powers up with its output off, on phase A at the bench's
// start voltage, phases B and C at nothing, single-phase wiring.
sim_by2463m_t::sim_by2463m_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed)
    : sim_source_t("bj", bench, options, seed), voltage_(staged_.voltage[0])
{
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        staged_.voltage[p] = p == 0 ? voltage_ : 0.0;
        staged_.current[p] = staged_.current_angle[p] = 0.0;
        staged_.current_on[p] = 1;
    }
    staged_.wiring = 2;
    staged_.running = 0;
    staged_.current_range = 0.0;
    apply_now();
}

void sim_by2463m_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    take_messages(&rx_, 0, p, n, requests);
}

void sim_by2463m_t::pause(std::vector<sim_bytes_t> &requests)
{
    take_pending(&rx_, requests);
}

sim_bytes_t sim_by2463m_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    apply_due(now);
    first_burst_ = 0;
    std::string shown = sim_hex_text(request.data(), request.size());
    if (refuse)
    {
        note_unknown(shown, "refused");
        return {};
    }
    if (request.size() == 1 && request[0] == SIM_BY2463M_HANDSHAKE)
    {
        if (options_.no_ack)
            return {};
        return finish(std::string(1, (char) SIM_BY2463M_HANDSHAKE), false, options_,
                      [this]() { return random_word(); });
    }
    if (request.size() == SIM_BY2463M_CONFIGURATION_LENGTH
        && memcmp(request.data(), sim_by2463m_configuration, request.size()) == 0)
        return {};
    int k = read_request(request, false);
    if (k >= 0)
        return reading_reply(k, now);
    sim_by2463m_set_t set;
    if (request == sim_bytes_t{SIM_BY2463M_LEAD, SIM_BY2463M_STOP, 0x00})
    {
        staged_.running = 0;
        staged_.current_range = 0.0;
    }
    else if (sim_by2463m_parse_set(request.data(), request.size(), &set) == 0)
    {
        staged_.voltage[0] = voltage_;
        staged_.current[0] = set.current;
        staged_.current_angle[0] = set.angle;
        staged_.current_range = set.current > 0.0 ? set.range : 0.0;
        staged_.running = 1;
    }
    else
    {
        note_unknown(shown, "unexpected");
        return {};
    }
    changed_ = true;
    commit(now);
    return {};
}

sim_bytes_t sim_by2463m_t::reading_reply(int k, double now)
{
    sim_source_reading_t r = reading(now);
    sim_bytes_t text = finish(sim_by2463m_text(k, r, false), true, options_, [this]() { return random_word(); });
    if (options_.levels == SIM_LEVELS_NONE || options_.garbage || k == SIM_BY2463M_POWER_FACTORS)
        return text;
    sim_bytes_t frame = k == SIM_BY2463M_VOLTAGES
                            ? sim_by2463m_level_frame(SIM_BY2463M_LEVEL_VOLTAGE, r.voltage[0] / voltage_range(voltage_) * 1000.0)
                        : k == SIM_BY2463M_CURRENTS
                            ? sim_by2463m_level_frame(SIM_BY2463M_LEVEL_CURRENT, r.current[0] / CURRENT_LEVEL_BASE * 1000.0)
                            : sim_by2463m_level_frame(SIM_BY2463M_LEVEL_ANGLE, r.angle[0] * 10.0);
    size_t at = 0;
    if (options_.levels == SIM_LEVELS_MIXED && changed_)
        first_burst_ = frame.size();
    else if (options_.levels == SIM_LEVELS_MIXED)
        at = placed_++ % 3 * text.size() / 2;
    changed_ = false;
    text.insert(text.begin() + (long) at, frame.begin(), frame.end());
    return text;
}

void sim_by2463m_t::corrupt(sim_bytes_t &reply)
{
    spoil(reply);
}

sim_by2463m_meter_t::sim_by2463m_meter_t(int variant, bench_state_t *bench, const sim_source_options_t &options,
                                         unsigned seed)
    : sim_reference_meter_t(bench, options, seed * 4099u + 41u), variant_(variant)
{
}

void sim_by2463m_meter_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    take_messages(&rx_, variant_ == SIM_BY2463M_ASCII, p, n, requests);
}

void sim_by2463m_meter_t::pause(std::vector<sim_bytes_t> &requests)
{
    take_pending(&rx_, requests);
}

sim_bytes_t sim_by2463m_meter_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    std::string shown = sim_hex_text(request.data(), request.size());
    bool ascii = variant_ == SIM_BY2463M_ASCII;
    auto word = [this]() { return random_word(); };
    if (refuse)
    {
        note_unknown(shown, "refused");
        return {};
    }
    if (ascii && request == sim_bytes_t{'\r'})
        return {};
    if (!ascii && request == sim_bytes_t{SETUP_BYTE})
        return finish(SETUP_ANSWER, false, options_, word);
    int k = read_request(request, ascii);
    if (k < 0)
    {
        note_unknown(shown, "unexpected");
        return {};
    }
    return finish(sim_by2463m_text(k, measure(now), ascii), true, options_, word);
}

void sim_by2463m_meter_t::corrupt(sim_bytes_t &reply)
{
    spoil(reply);
}
