// The virtual TF9100 on the line "generator": set voltage, set phase and
// set current of phase A, each in force at once (the source has no busy
// time), never an answer. A frame the source does not take (a bad
// checksum, a wrong length, an unknown command or address, a level above
// full scale, an unknown range code) changes nothing and is logged; so is
// a run without an end byte.
#include "sim/sim-tf9100.h"

#include <cmath>

namespace
{
// Full-scale voltage; the phase's full scale is a whole turn.
const double VOLTAGE_SCALE = 264.0;

// A level of four ASCII digits at p; -1 when they are not digits or the
// level is above full scale.
int level_at(const uint8_t *p)
{
    int v = 0;
    for (int i = 0; i < 4; i++)
    {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v <= SIM_TF9100_FULL_SCALE ? v : -1;
}

void emit(sim_tf9100_rx_t *rx, int kind, std::vector<sim_tf9100_piece_t> &out)
{
    out.push_back({kind, sim_bytes_t(rx->buf, rx->buf + rx->len)});
    rx->len = 0;
}

void rx_byte(sim_tf9100_rx_t *rx, uint8_t b, std::vector<sim_tf9100_piece_t> &out)
{
    if (rx->len == 0)
    {
        if (b == SIM_TF9100_START)
            rx->buf[rx->len++] = b;
        return;
    }
    if (rx->len >= sizeof(rx->buf))
    {
        // Longer than any frame: its end byte is lost. Drop it; this byte
        // may open the next frame.
        emit(rx, SIM_TF9100_RX_DROPPED, out);
        rx_byte(rx, b, out);
        return;
    }
    rx->buf[rx->len++] = b;
    if (b == SIM_TF9100_END)
        emit(rx, SIM_TF9100_RX_FRAME, out);
}
}

uint8_t sim_tf9100_checksum(const uint8_t *frame, size_t k)
{
    uint8_t sum = 0;
    for (size_t i = 2; i < k; i++)
        sum = (uint8_t) (sum + frame[i]);
    return sum == SIM_TF9100_END ? (uint8_t) SIM_TF9100_SUM_17 : sum;
}

double sim_tf9100_range(uint8_t code)
{
    switch (code)
    {
    case '9': return 120.0;
    case '8': return 60.0;
    case '6': return 12.0;
    case '5': return 6.0;
    case '3': return 1.2;
    case '2': return 0.6;
    case '0': return 0.12;
    default: return 0.0;
    }
}

int sim_tf9100_decode(const uint8_t *f, size_t n, sim_tf9100_command_t *out)
{
    if (n < 5 || f[0] != SIM_TF9100_START || f[1] != SIM_TF9100_ADDRESS || f[n - 1] != SIM_TF9100_END
        || f[n - 2] != sim_tf9100_checksum(f, n - 2))
        return -1;
    sim_tf9100_command_t c = {f[2], -1, 0.0, 0.0};
    switch (c.command)
    {
    case SIM_TF9100_VOLTAGE:
        if (n != 10 || f[3] != 0x00 || (c.level = level_at(f + 4)) < 0)
            return -1;
        c.value = c.level * VOLTAGE_SCALE / SIM_TF9100_FULL_SCALE;
        break;
    case SIM_TF9100_PHASE:
        if (n != 9 || (c.level = level_at(f + 3)) < 0)
            return -1;
        // Full scale is a whole turn: 4096 is 0 degrees.
        c.value = fmod(c.level * 360.0 / SIM_TF9100_FULL_SCALE, 360.0);
        break;
    case SIM_TF9100_CURRENT:
        if (n != 12 || (f[3] != 0x00 && f[3] != 0x05) || f[4] != 0x00 || (c.range = sim_tf9100_range(f[5])) <= 0.0
            || (c.level = level_at(f + 6)) < 0)
            return -1;
        c.value = c.level * c.range / SIM_TF9100_FULL_SCALE;
        break;
    default:
        return -1;
    }
    *out = c;
    return 0;
}

void sim_tf9100_rx(sim_tf9100_rx_t *rx, const uint8_t *p, size_t n, std::vector<sim_tf9100_piece_t> &out)
{
    for (size_t i = 0; i < n; i++)
        rx_byte(rx, p[i], out);
}

void sim_tf9100_rx_pause(sim_tf9100_rx_t *rx, std::vector<sim_tf9100_piece_t> &out)
{
    if (rx->len > 0)
        emit(rx, SIM_TF9100_RX_DROPPED, out);
}

// The source powers up with its output off, at 0 V and 0 A, 50 Hz (its
// frequency is not commanded), single-phase.
sim_tf9100_t::sim_tf9100_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed)
    : sim_source_t("tf9100", bench, options, seed)
{
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        staged_.voltage[p] = staged_.current[p] = staged_.current_angle[p] = 0.0;
        staged_.current_on[p] = 1;
    }
    staged_.frequency = 50.0;
    staged_.wiring = 2;
    staged_.running = 0;
    staged_.current_range = 0.0;
    apply_now();
}

void sim_tf9100_t::take(std::vector<sim_tf9100_piece_t> &pieces, std::vector<sim_bytes_t> &requests)
{
    for (sim_tf9100_piece_t &piece : pieces)
    {
        if (piece.kind == SIM_TF9100_RX_FRAME)
            requests.push_back(std::move(piece.bytes));
        else
            note_unknown(sim_hex_text(piece.bytes.data(), piece.bytes.size()), "dropped, no end");
    }
}

void sim_tf9100_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    std::vector<sim_tf9100_piece_t> pieces;
    sim_tf9100_rx(&rx_, p, n, pieces);
    take(pieces, requests);
}

void sim_tf9100_t::pause(std::vector<sim_bytes_t> &requests)
{
    std::vector<sim_tf9100_piece_t> pieces;
    sim_tf9100_rx_pause(&rx_, pieces);
    take(pieces, requests);
}

sim_bytes_t sim_tf9100_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    (void) now;
    sim_tf9100_command_t c;
    if (refuse || sim_tf9100_decode(request.data(), request.size(), &c) != 0)
    {
        note_unknown(sim_hex_text(request.data(), request.size()), refuse ? "refused" : "not understood");
        return {};
    }
    // Each command sets its own quantity of phase A only; a voltage or a
    // current switches the output on. B and C carry nothing.
    sim_source_settings_t &s = staged_;
    for (int p = 1; p < BENCH_PHASES; p++)
        s.voltage[p] = s.current[p] = s.current_angle[p] = 0.0;
    if (c.command == SIM_TF9100_VOLTAGE)
        s.voltage[0] = c.value;
    else if (c.command == SIM_TF9100_PHASE)
        s.current_angle[0] = c.value;
    else
    {
        s.current[0] = c.value;
        s.current_range = c.value > 0.0 ? c.range : 0.0;
    }
    if (c.command != SIM_TF9100_PHASE)
        s.running = 1;
    s.wiring = 2;
    apply_now();
    return {};
}
