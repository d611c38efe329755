// The virtual PTC8320M on its one line: the source (0x92), the bench's
// configuration address (0xFF), one error unit per meter position
// (0x42 + n), and the HC3100 reference meter behind the pass-through.
//
// Replies. Every source frame the bench takes is answered at once (the
// source has no busy time): the configuration with its body back from the
// source, the settings, switch-off, pass-through and error-unit set-up
// frames with the same frame echoed, an error unit's 0x0B with its error
// report. A frame the bench does not understand (an unknown command or
// address, an error unit of a position without a meter, a body that does
// not decode) changes nothing, is logged and gets no answer; so does a
// frame that does not check. HC3100 frames reach the meter only while the
// pass-through is on; outside it they are logged and dropped.
#include "sim/sim-ptc8320m.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
const double DEG = 3.14159265358979323846 / 180.0;

// Largest output the source gives, as the other virtual sources.
const double MAX_VOLTAGE = 480.0;
const double MAX_CURRENT = 120.0;

// The meter's one set-up request, byte for byte.
const uint8_t HC3100_SETUP[] = {0x02, 0x12, 0x00, 0x80, 0x37, 0x20, 0x31, 0x2E, 0x32,
                                0x33, 0x34, 0x30, 0x30, 0x30, 0x30, 0x35, 0x24, 0x03};

// The widths of the big message's 58 calibration fields: the cycle count,
// five voltage ranges by three gains, nine current ranges by three gains,
// fifteen power-factor values.
int big_width(int k)
{
    return (k >= 1 && k <= 3) || (k >= 16 && k <= 18) ? 6 : 3;
}
const int BIG_FIELDS = 58;

// Pulse rate of the meter's high-frequency outputs, Hz per watt (var).
const double HF_PER_WATT = 10.0;

double turn(double degrees)
{
    double a = fmod(degrees, 360.0);
    return a < 0.0 ? a + 360.0 : a;
}

bool all_digits(const std::string &s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

// A source frame as the log shows it: start, address and command in hex,
// a printable body as text, checksum and end in hex.
std::string describe(const sim_bytes_t &f)
{
    if (f.size() < 5 || f[0] != SIM_PTC_START)
        return sim_hex_text(f.data(), f.size());
    bool text = true;
    for (size_t k = 3; k + 2 < f.size(); k++)
        text = text && f[k] >= 0x20 && f[k] < 0x7F;
    if (!text || f.size() == 5)
        return sim_hex_text(f.data(), f.size());
    return sim_hex_text(f.data(), 3) + " \"" + std::string(f.begin() + 3, f.end() - 2) + "\" "
           + sim_hex_text(f.data() + f.size() - 2, 2);
}

// An angle as the meter writes it: 0 up to 360, never 360 itself.
std::string angle_text(double degrees, int width)
{
    std::string t = sim_hc3100_number(turn(degrees), width);
    return strtod(t.c_str(), nullptr) >= 360.0 ? sim_hc3100_number(0.0, width) : t;
}

void emit(sim_ptc_rx_t *rx, int kind, std::vector<sim_ptc_piece_t> &out)
{
    out.push_back({kind, sim_bytes_t(rx->buf, rx->buf + rx->len)});
    rx->len = 0;
}

void rx_byte(sim_ptc_rx_t *rx, uint8_t b, std::vector<sim_ptc_piece_t> &out)
{
    if (rx->len == 0)
    {
        if (b == SIM_PTC_START || b == SIM_HC3100_STX)
            rx->buf[rx->len++] = b;
        return;
    }
    if (rx->len >= sizeof(rx->buf))
    {
        // Longer than any frame: a lost end byte or line noise. Drop it; this
        // byte may open the next frame.
        emit(rx, SIM_PTC_RX_DROPPED, out);
        rx_byte(rx, b, out);
        return;
    }
    rx->buf[rx->len++] = b;
    if (rx->buf[0] == SIM_PTC_START)
    {
        // A checksum may itself be 0x17: only a 0x17 where the frame checks
        // ends it. One that does not check ends at the lengths the host's
        // frames have, so that it does not swallow the next frame.
        if (b != SIM_PTC_END || rx->len < 5)
            return;
        if (sim_ptc_frame_ok(rx->buf, rx->len))
            emit(rx, SIM_PTC_RX_SOURCE, out);
        else if (rx->len == 5 || rx->len == 5 + SIM_PTC_SETUP_BODY || rx->len == 5 + SIM_PTC_SETTINGS_BODY)
            emit(rx, SIM_PTC_RX_BAD, out);
        return;
    }
    if (rx->len < 3)
        return;
    size_t want = (size_t) rx->buf[1] | (size_t) rx->buf[2] << 8;
    if (want < SIM_HC3100_MIN_FRAME || want > sizeof(rx->buf))
    {
        // No frame of the meter's: drop the 0x02 and hunt on after it.
        uint8_t rest[2] = {rx->buf[1], rx->buf[2]};
        rx->len = 1;
        emit(rx, SIM_PTC_RX_DROPPED, out);
        rx_byte(rx, rest[0], out);
        rx_byte(rx, rest[1], out);
        return;
    }
    if (rx->len == want)
        emit(rx, sim_hc3100_frame_ok(rx->buf, rx->len) ? SIM_PTC_RX_HC3100 : SIM_PTC_RX_BAD, out);
}
}

uint8_t sim_ptc_checksum(const uint8_t *frame, size_t k)
{
    uint8_t sum = 0;
    for (size_t i = 2; i < k; i++)
        sum = (uint8_t) (sum + frame[i]);
    return sum;
}

sim_bytes_t sim_ptc_frame(uint8_t address, uint8_t command, const std::string &body)
{
    sim_bytes_t f;
    f.reserve(body.size() + 5);
    f.push_back(SIM_PTC_START);
    f.push_back(address);
    f.push_back(command);
    for (char c : body)
        f.push_back((uint8_t) c);
    f.push_back(sim_ptc_checksum(f.data(), f.size()));
    f.push_back(SIM_PTC_END);
    return f;
}

bool sim_ptc_frame_ok(const uint8_t *frame, size_t n)
{
    return n >= 5 && frame[0] == SIM_PTC_START && frame[n - 1] == SIM_PTC_END
           && sim_ptc_checksum(frame, n - 2) == frame[n - 2];
}

uint8_t sim_hc3100_checksum(const uint8_t *frame, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        if (i != n - 2)
            sum = (uint8_t) (sum + frame[i]);
    return (uint8_t) ~sum;
}

sim_bytes_t sim_hc3100_frame(uint8_t command, const sim_bytes_t &data)
{
    size_t n = data.size() + SIM_HC3100_MIN_FRAME;
    sim_bytes_t f(n, 0);
    f[0] = SIM_HC3100_STX;
    f[1] = (uint8_t) (n & 0xFF);
    f[2] = (uint8_t) (n >> 8);
    f[3] = command;
    f[4] = SIM_HC3100_MARK;
    std::copy(data.begin(), data.end(), f.begin() + 5);
    f[n - 1] = SIM_HC3100_ETX;
    f[n - 2] = sim_hc3100_checksum(f.data(), n);
    return f;
}

bool sim_hc3100_frame_ok(const uint8_t *frame, size_t n)
{
    return n >= SIM_HC3100_MIN_FRAME && frame[0] == SIM_HC3100_STX
           && ((size_t) frame[1] | (size_t) frame[2] << 8) == n && frame[4] == SIM_HC3100_MARK
           && frame[n - 1] == SIM_HC3100_ETX && sim_hc3100_checksum(frame, n) == frame[n - 2];
}

void sim_ptc_rx(sim_ptc_rx_t *rx, const uint8_t *p, size_t n, std::vector<sim_ptc_piece_t> &out)
{
    for (size_t i = 0; i < n; i++)
        rx_byte(rx, p[i], out);
}

void sim_ptc_rx_pause(sim_ptc_rx_t *rx, std::vector<sim_ptc_piece_t> &out)
{
    if (rx->len > 0)
        emit(rx, SIM_PTC_RX_DROPPED, out);
}

int sim_ptc_parse_settings(const std::string &body, sim_ptc_settings_t *out)
{
    static const struct
    {
        int width;
        bool signed_field;
    } fields[] = {
        {1, false},                                     // 0 the digit 4
        {4, false}, {4, false}, {4, false},             // 1 voltage, 2 ib, 3 frequency
        {1, false}, {1, false}, {1, false},             // 4-6 single digits 0
        {4, true},                                      // 7 angle, tenths of a degree
        {3, false},                                     // 8 current, percent of ib
        {15, false},                                    // 9 fifteen zeros
    };
    if (body.size() != SIM_PTC_SETTINGS_BODY)
        return -1;
    long v[10];
    const char *p = body.data();
    for (int k = 0; k < 10; k++)
    {
        if (sim_fixed_field(p, fields[k].width, fields[k].signed_field, &v[k]) != 0)
            return -1;
        p += fields[k].width;
    }
    if (v[0] != 4 || v[4] != 0 || v[5] != 0 || v[6] != 0 || v[9] != 0 || (v[2] != 500 && v[2] != 5000)
        || v[7] > 3600 || v[7] < -3600)
        return -1;
    out->voltage = v[1] / 10.0;
    out->ib = v[2] / 100.0;
    out->frequency = v[3] / 100.0;
    out->angle = v[7] / 10.0;
    out->percent = (double) v[8];
    return 0;
}

std::string sim_hc3100_number(double value, int width)
{
    char text[64];
    for (int decimals = width - 2; decimals >= 0; decimals--)
    {
        snprintf(text, sizeof(text), "%.*f", decimals, value);
        if ((int) strlen(text) > width)
            continue;
        if (text[0] == '-' && strtod(text, nullptr) == 0.0)
            return sim_hc3100_number(0.0, width);
        return std::string((size_t) width - strlen(text), ' ') + text;
    }
    // Too large for the width: held at the largest it shows.
    double top = pow(10.0, value < 0.0 ? width - 1 : width) - 1.0;
    return sim_hc3100_number(value < 0.0 ? -top : top, width);
}

sim_bytes_t sim_hc3100_big_message(int range)
{
    // Plausible calibration numbers, the same for every meter; the host
    // takes them as they come.
    std::string text;
    for (int k = 0; k < BIG_FIELDS; k++)
    {
        int w = big_width(k);
        int value = k == 0 ? 10 : w == 6 ? 10000 + 3 * k : 100 + k;
        text += sim_hc3100_number(value, w);
    }
    sim_bytes_t data(text.begin(), text.end());
    // Digital output watt-hours, one phase two wires, no sync, automatic
    // digital range, the current range selected.
    data.insert(data.end(), {0x01, 0x46, 0x00, 0x00, (uint8_t) range});
    return sim_hc3100_frame(SIM_HC3100_BIG, data);
}

sim_bytes_t sim_hc3100_readings(const sim_source_reading_t &r, double frequency, bool long_form, bool bad_field)
{
    double total_p = 0.0, total_q = 0.0, total_s = 0.0, pf[BENCH_PHASES];
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        total_p += r.active[p];
        total_q += r.reactive[p];
        total_s += r.apparent[p];
        // From the measured angle itself, so that the reactive part a host
        // derives from it does not jitter on its own at unity.
        pf[p] = r.angle_valid[p] ? cos(r.angle[p] * DEG) : 1.0;
    }
    std::vector<std::string> fields;
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        fields.push_back(sim_hc3100_number(r.voltage[p], 7));
        fields.push_back(sim_hc3100_number(r.current[p], 7));
    }
    fields.push_back(sim_hc3100_number(total_s > 0.0 ? total_p / total_s : 1.0, 7));
    fields.push_back(angle_text(r.angle[0], 7));
    fields.push_back(sim_hc3100_number(frequency, 7));
    fields.push_back(sim_hc3100_number(total_s, 7));
    fields.push_back(sim_hc3100_number(total_p, 8));
    fields.push_back(sim_hc3100_number(total_q, 8));
    for (double x : pf)
        fields.push_back(sim_hc3100_number(x, 7));
    if (long_form)
    {
        for (double a : r.voltage_angle)
            fields.push_back(angle_text(a, 7));
        for (double a : r.angle)
            fields.push_back(angle_text(a, 7));
    }
    for (double p : r.active)
        fields.push_back(sim_hc3100_number(p, 8));
    if (bad_field)
        fields[1] = std::string(fields[1].size() - 5, ' ') + "--.--";
    // The high-frequency outputs and their ratios.
    fields.push_back(sim_hc3100_number(fabs(total_p) * HF_PER_WATT, 7));
    fields.push_back(sim_hc3100_number(fabs(total_q) * HF_PER_WATT, 7));
    fields.push_back(sim_hc3100_number(1.0, 4));
    fields.push_back(sim_hc3100_number(1.0, 4));
    sim_bytes_t data;
    for (const std::string &f : fields)
        data.insert(data.end(), f.begin(), f.end());
    return sim_hc3100_frame(long_form ? SIM_HC3100_READ_LONG : SIM_HC3100_READ, data);
}

// The source powers up with its output off on every phase, single-phase.
sim_ptc8320m_t::sim_ptc8320m_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed,
                               int positions, const sim_ptc_meter_error_t &meter_error)
    : sim_source_t("ptc8320m", bench, options, seed),
      positions_(positions < 0 ? 0 : positions > SIM_PTC_UNITS ? SIM_PTC_UNITS : positions),
      meter_error_(meter_error)
{
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        staged_.voltage[p] = staged_.current[p] = staged_.current_angle[p] = 0.0;
        staged_.current_on[p] = 1;
    }
    staged_.wiring = 2;
    staged_.running = 0;
    staged_.current_range = 0.0;
    apply_now();
}

void sim_ptc8320m_t::take(std::vector<sim_ptc_piece_t> &pieces, std::vector<sim_bytes_t> &requests)
{
    for (sim_ptc_piece_t &piece : pieces)
    {
        if (piece.kind == SIM_PTC_RX_SOURCE || piece.kind == SIM_PTC_RX_HC3100)
            requests.push_back(std::move(piece.bytes));
        else
            note_unknown(describe(piece.bytes), piece.kind == SIM_PTC_RX_BAD ? "bad checksum" : "dropped, no end");
    }
}

void sim_ptc8320m_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    std::vector<sim_ptc_piece_t> pieces;
    sim_ptc_rx(&rx_, p, n, pieces);
    take(pieces, requests);
}

void sim_ptc8320m_t::pause(std::vector<sim_bytes_t> &requests)
{
    std::vector<sim_ptc_piece_t> pieces;
    sim_ptc_rx_pause(&rx_, pieces);
    take(pieces, requests);
}

sim_bytes_t sim_ptc8320m_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    if (refuse)
    {
        note_unknown(describe(request), "refused");
        return {};
    }
    sim_bytes_t reply;
    if (request[0] == SIM_HC3100_STX)
    {
        if (!pass_through_)
        {
            note_unknown(sim_hex_text(request.data(), request.size()), "not understood (pass-through off)");
            return {};
        }
        if (hc3100_request(request, now, &reply) != 0)
        {
            note_unknown(sim_hex_text(request.data(), request.size()), "not understood by the HC3100");
            return {};
        }
    }
    else
    {
        uint8_t address = request[1];
        uint8_t command = request[2];
        std::string body(request.begin() + 3, request.end() - 2);
        int r = -1;
        if (address == SIM_PTC_CONFIGURATION)
        {
            // The bench's configuration: taken, its body answered from the source.
            if (command == SIM_PTC_SET && body.size() == SIM_PTC_SETUP_BODY && all_digits(body))
            {
                reply = sim_ptc_frame(SIM_PTC_SOURCE, SIM_PTC_SET, body);
                r = 0;
            }
        }
        else if (address == SIM_PTC_SOURCE)
            r = source_request(command, body, &reply, request);
        else if (address >= SIM_PTC_UNIT_0 && address < SIM_PTC_UNIT_0 + SIM_PTC_UNITS)
            r = unit_request(address - SIM_PTC_UNIT_0, command, body, &reply, request);
        if (r != 0)
        {
            note_unknown(describe(request), "not understood");
            return {};
        }
    }
    if (options_.garbage)
        reply = junk();
    return reply;
}

int sim_ptc8320m_t::source_request(uint8_t command, const std::string &body, sim_bytes_t *reply,
                                   const sim_bytes_t &request)
{
    sim_source_settings_t s = staged_;
    if (command == SIM_PTC_SET)
    {
        // Phase A at the voltage, ib x percent lagging by the angle, at the
        // frequency; B and C carry nothing; the output on.
        sim_ptc_settings_t d;
        if (sim_ptc_parse_settings(body, &d) != 0)
            return -1;
        double current = d.ib * d.percent / 100.0;
        if (d.voltage > MAX_VOLTAGE || current > MAX_CURRENT || d.frequency < 45.0 || d.frequency > 65.0)
            return -1;
        for (int p = 0; p < BENCH_PHASES; p++)
        {
            s.voltage[p] = p == 0 ? d.voltage : 0.0;
            s.current[p] = p == 0 ? current : 0.0;
            s.current_angle[p] = p == 0 ? turn(d.angle) : 0.0;
            s.current_on[p] = 1;
        }
        s.frequency = d.frequency;
        s.running = 1;
    }
    else if (!body.empty())
        return -1;
    else if (command == SIM_PTC_OFF)
    {
        for (int p = 0; p < BENCH_PHASES; p++)
            s.voltage[p] = s.current[p] = 0.0;
        s.running = 0;
    }
    else if (command == SIM_PTC_PASS_ON || command == SIM_PTC_PASS_OFF)
        pass_through_ = command == SIM_PTC_PASS_ON;
    else
        return -1;
    // No busy time: what the source is told is on the bench at once.
    s.wiring = 2;
    staged_ = s;
    apply_now();
    *reply = request;
    return 0;
}

int sim_ptc8320m_t::unit_request(int position, uint8_t command, const std::string &body, sim_bytes_t *reply,
                                 const sim_bytes_t &request)
{
    if (position >= positions_)
        return -1;
    const uint8_t address = (uint8_t) (SIM_PTC_UNIT_0 + position);
    if (command == SIM_PTC_SET && body.size() == SIM_PTC_SETUP_BODY && all_digits(body))
    {
        // The unit's set-up (meter constant and pulse count) is taken as it
        // is: no meter pulses reach the virtual units.
        *reply = request;
        return 0;
    }
    if (command == SIM_PTC_READ_ERROR && body.empty())
    {
        // The meter's present energy error in thousandths of a percent, with
        // the unit's sequence digit counting 0 to 9.
        double error = meter_error_ ? meter_error_(position) : 0.0;
        long v = std::isfinite(error) ? lround(error * 1000.0) : 0;
        v = v > 99999 ? 99999 : v < -99999 ? -99999 : v;
        char text[16];
        snprintf(text, sizeof(text), "%c%05ld", v < 0 ? '-' : '+', v < 0 ? -v : v);
        int sequence = sequence_[position];
        sequence_[position] = (sequence + 1) % 10;
        *reply = sim_ptc_frame(address, (uint8_t) ('0' + sequence), text);
        return 0;
    }
    return -1;
}

int sim_ptc8320m_t::hc3100_request(const sim_bytes_t &frame, double now, sim_bytes_t *reply)
{
    uint8_t command = frame[3];
    if (command == SIM_HC3100_SETUP && frame.size() == sizeof(HC3100_SETUP)
        && memcmp(frame.data(), HC3100_SETUP, sizeof(HC3100_SETUP)) == 0)
    {
        *reply = sim_hc3100_big_message(range_);
        return 0;
    }
    if (command == SIM_HC3100_RANGE && frame.size() == 8 && frame[5] >= SIM_HC3100_RANGE_10A
        && frame[5] <= SIM_HC3100_RANGE_1A)
    {
        range_ = frame[5];
        *reply = sim_hc3100_frame(SIM_HC3100_RANGE_TAKEN, {});
        return 0;
    }
    if (command == SIM_HC3100_READ && frame.size() == SIM_HC3100_MIN_FRAME)
    {
        // One fresh reading (its frequency 0 without any voltage).
        sim_source_reading_t r = reading(now);
        *reply = sim_hc3100_readings(r, r.frequency, options_.hc3100_long != 0, options_.hc3100_bad_field != 0);
        return 0;
    }
    return -1;
}

void sim_ptc8320m_t::corrupt(sim_bytes_t &reply)
{
    // A checksum one off: the frame keeps its length and its end, but does
    // not check.
    if (reply.size() >= 5 && (reply[0] == SIM_PTC_START || reply[0] == SIM_HC3100_STX))
        reply[reply.size() - 2] = (uint8_t) (reply[reply.size() - 2] + 1);
}

// Junk that never opens a frame of either kind.
sim_bytes_t sim_ptc8320m_t::junk()
{
    sim_bytes_t out;
    int n = 4 + (int) (random_word() % 20);
    for (int i = 0; i < n; i++)
    {
        uint8_t b = (uint8_t) random_word();
        out.push_back(b == SIM_PTC_START || b == SIM_HC3100_STX ? 0x00 : b);
    }
    return out;
}
