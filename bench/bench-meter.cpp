/* Speed of the meter subsystem's hot paths: assembling a reply from the line
   byte by byte, decoding a readings reply into the averages, and building a
   three-phase meter's calibration image. Run: build/bench/bench_meter. */
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "control/cal-control.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-calibration.h"
#include "meter/meter-record.h"
#include "meter/meter-link.h"

namespace
{
/* A readings reply for phase 1 as it arrives, preamble included. */
std::vector<uint8_t> readings_frame()
{
    // The data field is 34 bytes: two leading bytes, five 32-bit values at offsets 2, 6, 10, 14
    // and 18, and two 16-bit values at 22 and 24. Bytes 26 to 33 stay zero.
    uint8_t data[34] = {97, 0x80};
    int32_t fields[] = {230000, 5000000, 1150000, 0, 1150000};
    for (int f = 0; f < 5; f++)
        insert_32(data + 2 + 4 * f, (uint32_t) fields[f]);
    insert_16(data + 22, 10000);
    insert_16(data + 24, 5000);
    // Four preamble bytes and ten header bytes come before the data, so it starts at index 14.
    // That is the offset readings_decoding hands to the decoder.
    std::vector<uint8_t> frame = {0xFE, 0xFE, 0xFE, 0xFE, 0x68, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
                                  0x68, 0x23, sizeof data};
    for (uint8_t b : data)
        frame.push_back(b);
    // The checksum is the 8-bit sum from index 4, just past the preamble, through the last data
    // byte. With it and the trailing byte the frame comes to 50 bytes.
    uint8_t sum = 0;
    for (size_t i = 4; i < frame.size(); i++)
        sum = (uint8_t) (sum + frame[i]);
    frame.push_back(sum);
    frame.push_back(0x16);
    return frame;
}

void reply_assembly(benchmark::State &state)
{
    std::vector<uint8_t> frame = readings_frame();
    // One link state serves every iteration, so each pass feeds the frame on top of whatever the
    // previous pass left in it.
    meter_msg_t link = {};
    for (auto _ : state)
        for (uint8_t b : frame)
            benchmark::DoNotOptimize(meter_rx_byte(&link, b));
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) frame.size());
}
BENCHMARK(reply_assembly);

void readings_decoding(benchmark::State &state)
{
    std::vector<uint8_t> frame = readings_frame();
    // Slot 1 is set up once, outside the timed loop, and each pass decodes the same 34 data bytes.
    meter_initialise_working_data(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(meter_decode_readings(1, 0, frame.data() + 14, 34));
}
BENCHMARK(readings_decoding);

readings_t snapshot(double volts, double amps, double watts, double vars)
{
    // The result is zero-initialised, so every field the arguments do not set stays zero.
    readings_t r = {};
    r.voltage = volts;
    r.current = amps;
    r.active_power = watts;
    r.reactive_power = vars;
    return r;
}

void info_table_build(benchmark::State &state)
{
    const int slot = 2;
    meter_initialise_working_data(slot);
    emeter_t *m = &emeter[slot];
    m->num_phases = 3;
    m->nominal_frequency = 50;
    m->phase_correction_supported = 1;
    m->num_unity_test_currents = m->num_60deg_test_currents = 3;
    for (int c = 0; c < 3; c++)
    {
        m->default_scaling[c] = {10000, 10000, 0, 10000, 10000, 10000, 0};
        for (int i = 0; i < 3; i++)
        {
            double amps = 5.0 * (i + 1);
            m->ref_readings[c][0][i] = snapshot(230.0, amps, 230.0 * amps, 0.0);
            // At unity the meter under test reads 1 V high, 1 % high on current and 2 % high on
            // power.
            m->readings[c][0][i] = snapshot(231.0, amps * 1.01, 230.0 * amps * 1.02, 0.0);
            // The second set is at 60 degrees: 230 V times 5 A is 1150 VA. Cos 60 gives 575 W,
            // which is 115 per amp, and sin 60 gives about 996 var, which is 199.2 per amp.
            m->ref_readings[c][1][i] = snapshot(230.0, amps, 115.0 * amps, 199.2 * amps);
            m->readings[c][1][i] = snapshot(231.0, amps * 1.01, 116.0 * amps, 0.0);
        }
    }
    for (auto _ : state)
    {
        // Scale factors and phase correction are put back every pass, so each call starts from the
        // same values.
        for (int c = 0; c < 3; c++)
        {
            info_phase_t &p = m->info_data.phase[c];
            p.V_rms_scale_factor = p.I_rms_scale_factor = p.P_scale_factor = 10000;
            p.phase_correction = 0;
        }
        benchmark::DoNotOptimize(generate_info_table(slot, -1, 0x7));
    }
}
BENCHMARK(info_table_build);
}
