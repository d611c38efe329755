// Test support for the simulator tests: a host-side client on a pseudo-
// terminal, a reply splitter written independently of the simulator's own
// framing code, hex and little-endian helpers, a temporary directory.
#ifndef TEST_BENCHSIM_SUPPORT_H
#define TEST_BENCHSIM_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> bytes_t;

bytes_t hex(const char *text);

uint16_t le16(const uint8_t *p);
int16_t les16(const uint8_t *p);
int32_t les32(const uint8_t *p);
uint32_t le32(const uint8_t *p);
uint64_t le64(const uint8_t *p);

// One frame found in received bytes.
typedef struct
{
    bytes_t data;      // the data bytes
    uint8_t control;
    bool checksum_ok;  // checksum and end byte right
    size_t offset;     // where its first 0x68 was
} found_frame_t;

// Every frame in the bytes (0x68 ... 0x16 with the length byte at offset 9);
// bytes outside frames are skipped.
std::vector<found_frame_t> find_frames(const bytes_t &in);

// The host end of a line.
class test_client_t
{
public:
    ~test_client_t();
    bool open_path(const std::string &path);
    void close_fd();
    void send(const bytes_t &b);
    // Collect bytes: wait up to first_ms for the first byte, then keep reading
    // until quiet_ms pass without a byte. `bursts` receives the number of
    // groups of bytes separated by at least burst_gap_ms of silence.
    bytes_t collect(int first_ms, int quiet_ms, int *bursts = nullptr, int burst_gap_ms = 40);
    // The data of the one accepted reply (control 0x23, good checksum)
    // among the collected bytes; empty when there is none.
    bytes_t ask(const char *request_hex, int first_ms = 2000);
    int fd = -1;
    int eof_seen = 0;
};

// Field k of a Star S6502 reply as the host reads it: bit 0 of its first
// byte the sign, then eight BCD digits, most significant first.
double s6502_field(const bytes_t &reply, int k);

std::string make_temp_dir();
// A whole file's text ("" when it cannot be read).
std::string read_file(const std::string &path);
void remove_tree(const std::string &dir);


#include <memory>

#include "sim/bench-state.h"
#include "sim/sim-line.h"
#include "sim/sim-meter.h"

// One virtual meter on its own line in a temporary directory, with a client
// already attached. Hidden errors are zero unless `seed` is non-zero; noise 0.
class meter_on_line_t
{
public:
    meter_on_line_t(const char *profile, const char *line_settings, unsigned seed = 0);
    ~meter_on_line_t();
    bool ok = false;
    std::string dir;
    bench_state_t bench;
    std::unique_ptr<sim_meter_t> meter;
    std::unique_ptr<sim_line_t> line;
    test_client_t client;
};

// A request frame built by the test itself: four 0xFE, 0x68, wildcard
// address, 0x68, 0x23, length, data, checksum, 0x16.
bytes_t request_frame(const bytes_t &data);
// Ask with a data vector instead of a hex string.
bytes_t ask_data(test_client_t &c, const bytes_t &data);

#include <functional>

#include "sim/sim-run.h"
#include "sim/sim-source.h"

// Waits until the bench state meets the condition, within a generous
// limit (8 s); false when it never does.
bool wait_for_bench(bench_state_t &bench, const std::function<bool(const bench_values_t &)> &done);

// Splits comma-separated --set items between a bench's options and its
// line's settings (an item both take, such as the faults' onset, to
// both); false at the first item neither takes.
bool apply_source_settings(const std::string &items, sim_source_options_t *o, sim_line_settings_t *s);

// One virtual source on its own line in a temporary directory, with a
// client attached. The line settings and the bench settings are --set
// items; the bench state starts at the simulator's defaults, with every
// output off when output_off (as benchsim starts a virtual bench).
template <class Device> class source_on_line_t
{
public:
    typedef std::function<Device *(bench_state_t *, const sim_source_options_t &)> make_t;
    source_on_line_t(const make_t &make, const char *line_settings, const char *bench_settings, bool output_off)
    {
        dir = make_temp_dir();
        if (output_off)
            bench.modify([](bench_values_t &v) {
                for (bench_phase_t &p : v.phase)
                    p.output_on = 0;
            });
        sim_source_options_t o = sim_source_default_options();
        sim_line_settings_t s = sim_line_default_settings();
        if (!apply_source_settings(std::string(line_settings) + "," + bench_settings, &o, &s))
            return;
        device.reset(make(&bench, o));
        line.reset(new sim_line_t("generator", dir + "/generator", device.get(), s));
        if (line->open_line() != 0)
            return;
        line->start();
        ok = client.open_path(dir + "/generator");
    }
    ~source_on_line_t()
    {
        client.close_fd();
        if (line)
            line->stop();
        remove_tree(dir);
    }
    // Send; what comes back up to and including the end byte, or what came
    // (possibly nothing) when no end byte arrives.
    bytes_t ask_until(const bytes_t &request, uint8_t end, int first_ms)
    {
        client.send(request);
        bytes_t got;
        bytes_t in = client.collect(first_ms, 0);
        for (int i = 0; i < 50 && !in.empty(); i++)
        {
            got.insert(got.end(), in.begin(), in.end());
            if (got.back() == end)
                break;
            in = client.collect(250, 0);
        }
        return got;
    }
    bool wait_for(const std::function<bool(const bench_values_t &)> &done) { return wait_for_bench(bench, done); }
    bool ok = false;
    std::string dir;
    bench_state_t bench;
    std::unique_ptr<Device> device;
    std::unique_ptr<sim_line_t> line;
    test_client_t client;
};

// benchsim's options parsed from args (without the program name), from
// the defaults: sim_parse_options' result.
int parse_sim_options(std::vector<std::string> args, sim_options_t *o, std::string *message);

#endif
