// What every virtual bench source shares, whatever its wire protocol: the
// settings it is told to put out and how they reach the bench state after
// the busy time, the source's slow drift (written into the bench state, so
// that the meters measure it too), the reference readings taken from the
// bench state with a fresh scatter each, the bench settings of --set
// generator:..., and the log of what the bench did not understand.
// Each bench model derives from sim_source_t and adds its framing, its
// command table and its reply forms (sim-pts.h, sim-kaipu.h).
#ifndef SIM_SOURCE_H
#define SIM_SOURCE_H

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/bench-state.h"
#include "sim/sim-device.h"

// Settings of a virtual bench that are not line settings. Each model uses
// the ones that apply to it.
typedef struct
{
    int busy_ms;          // busy time after a configuring command
    double scatter;       // bound of the fresh relative scatter of every voltage and current reading
    double angle_scatter; // bound of the fresh scatter of every angle reading, degrees
    double noise;         // bound of the source's relative drift of its output voltage and current
    double noise_period;  // seconds the drift takes from one deviation to the next (0: a new one at every update)
    int busy_forever;     // fault: the completion query never reports done
    int garbage;          // fault: every answer is junk
    int bare_status;      // PTS3.3C: answer "0" and "E00S00000" instead of "BSY=0" and "SE=E00S00000"
    int bare_ack;         // fault, KaiPu: the reading request is answered with an acknowledgement without a reading
    int short_reading;    // fault, KaiPu: the reading carries too few fields to scan
    int short_reply;      // fault, S6502: the reading reply is one byte short (81 bytes)
    int long_reply;       // fault, S6502: the reading reply is one byte long (83 bytes)
    int no_ack;           // fault, BY2463M source: the handshake is never answered
    int bad_text;         // fault, BY2463M: every text reply lacks its last field
    int levels;           // BY2463M source: where its level frames go (SIM_LEVELS_*)
    int hc3100_long;      // PTC8320M: the HC3100 answers readings in its long form (202 bytes, not 160)
    int hc3100_bad_field; // fault, PTC8320M: one field of every HC3100 readings reply is unreadable
    double long_line;     // fault, mixed reference: seconds after start-up of one run of 40 000
                          // characters without a line end (< 0: none)
    int stale;            // fault, a source's own reference side: every reading is the one taken
                          // at the faults' onset
    double fault_after;   // seconds after start-up before the faults above begin (0: from the
                          // start); long_line keeps its own time
} sim_source_options_t;

// Where the BY2463M source puts the level frame of a reading reply.
enum
{
    SIM_LEVELS_MIXED,     // start, middle, end in turn; alone before the text after a setting change
    SIM_LEVELS_NONE,      // no level frames
    SIM_LEVELS_START,     // always at the start of the text, in the same burst
};

// A realistic bench: a class-0.02 reference and a source that drifts slowly.
sim_source_options_t sim_source_default_options();
// Turn the scatter, the angle scatter and the drift off, for exact readings.
void sim_source_no_scatter(sim_source_options_t *o);

// Apply one "key" or "key=value" item of a --set spec. Keys: busy (busy for
// ever), busy=MS and busy-time=MS (the busy time), garbage, scatter=REL,
// angle-scatter=DEG, noise=REL, noise-period=S, bare-status, bare-ack,
// short-reading, short-reply, long-reply, no-ack, bad-text,
// levels=mixed|none|start, hc3100-long, hc3100-bad-field, long-line[=S]
// (S 0 without a value), stale, after=S. *handled is false
// when the key is not a bench key (it may be a line setting). Returns 0, or
// -1 with a message for a bad value.
// after=S is a line setting as well (the onset of the line's faults): a
// device with both hands it to both (sim_setting_for_both).
int sim_source_apply_setting(sim_source_options_t *o, const std::string &item, bool *handled, std::string *message);

// True for an item that both the bench settings and the line settings take.
bool sim_setting_for_both(const std::string &item);

// The options a device starts on: as given when their faults begin at
// start-up, else with every fault but long_line cleared until the onset.
sim_source_options_t sim_source_options_at_start(const sim_source_options_t &o);

// When a device's bench faults begin: fault_after seconds after its line
// began serving (begin()); at the first check without a fault_after. A
// device that never begins never reaches a later onset.
class sim_fault_onset_t
{
public:
    explicit sim_fault_onset_t(const sim_source_options_t &o) : armed_(o) {}
    void begin(double now) { start_ = now; }
    // At the first call at or after the onset: puts the faults into
    // *options and returns true. False at every other call.
    bool reach(double now, sim_source_options_t *options);

private:
    sim_source_options_t armed_;     // the options with their faults
    double start_ = -1.0;            // when the line began serving (-1: not yet)
    bool passed_ = false;
};

// Strict number parsing: the whole text must be the number.
bool sim_source_number(const std::string &text, double *out);

// One fixed-width field of a bench frame's body: 0, or -1 when it is not
// all digits (after a leading minus sign, where signed_field allows one).
int sim_fixed_field(const char *p, int width, bool signed_field, long *out);

// What the source is told to put out.
typedef struct
{
    double voltage[BENCH_PHASES];
    double current[BENCH_PHASES];
    double current_angle[BENCH_PHASES];  // degrees the current lags its voltage
    int current_on[BENCH_PHASES];
    double voltage_angle[BENCH_PHASES];  // degrees behind phase A
    double frequency;
    int wiring;                          // 4, 3 or 2 (bench_values_t)
    int reactive;                        // 1: measuring reactive energy and power
    int running;                         // 1: output on
    double current_range;                // A, the current range selected (bench_values_t)
} sim_source_settings_t;

// One set of reference readings, per phase A, B, C.
typedef struct
{
    double voltage[BENCH_PHASES], current[BENCH_PHASES];
    double angle[BENCH_PHASES];          // degrees 0 up to 360, the current's lag
    int angle_valid[BENCH_PHASES];       // 0: no current, the angle cannot be measured
    double active[BENCH_PHASES], reactive[BENCH_PHASES], apparent[BENCH_PHASES];
    double voltage_angle[BENCH_PHASES];  // degrees 0 up to 360 each voltage is behind phase A's (0 without voltage)
    double frequency;                    // Hz (0 without any voltage)
} sim_source_reading_t;

// The quantities a reading query asks for.
enum
{
    Q_VOLT, Q_CURR, Q_ANGLE, Q_ACTIVE, Q_REACTIVE, Q_APPARENT,
};

// The three per-phase values of one quantity of a reading.
const double *sim_source_values(const sim_source_reading_t &r, int what);

// An angle in degrees as the references report it: from 0 up to 360, to
// 0.0001 degrees (never 360.0000).
double sim_whole_turn(double degrees);

// One reading of what the bench puts out (bench_output_voltage/current:
// drift included) as a class-0.02 reference meter gives it: every voltage,
// current and angle with a fresh scatter within the options' `scatter` and
// `angle_scatter`, each drawn by `draw` (uniform in -1 to 1); the powers
// follow from those three. Shared by the sources' own reference side and
// by the reference meters that drive nothing.
sim_source_reading_t sim_reference_reading(const bench_values_t &b, const sim_source_options_t &o,
                                           const std::function<double()> &draw);

// The bound of one active-power reading's error, percent of reading, of a
// reference whose readings carry the options' scatter, at a current lagging
// its voltage by lag degrees: the voltage's and the current's relative
// scatter add up, and the angle's scatter moves the power by tan(phi)
// times itself in radians. 0 for exact readings.
double sim_reference_power_error_bound(const sim_source_options_t &o, double lag);

// Uniform in -1 to 1, from a generator of the devices' own.
double sim_uniform(std::mt19937 &rng);

// A reference meter on a line of its own: it drives nothing and measures
// what the bench puts out, with its own fresh scatter at every reading.
class sim_reference_meter_t : public sim_logged_device_t
{
public:
    void begin(double now) override { onset_.begin(now); }
    void tick(double now) override;

protected:
    sim_reference_meter_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed);
    // One reading of the bench state over the interval ending at `now`; `b`
    // receives the state it was taken from. With the stale fault, from its
    // onset on, the reading taken then, whatever the bench does.
    sim_source_reading_t measure(double now, bench_values_t *b = nullptr);
    uint32_t random_word() { return rng_(); }

    sim_source_options_t options_;   // the faults in it from their onset on

private:
    // Brings the faults in at their onset; a stale reference takes the
    // reading it will repeat.
    void reach_onset(double now);

    sim_fault_onset_t onset_;
    bench_state_t *bench_;
    std::mt19937 rng_;
    sim_source_reading_t frozen_ = {}; // stale: the reading taken at the onset
};

class sim_source_t : public sim_logged_device_t
{
public:
    sim_source_t(const char *model, bench_state_t *bench, const sim_source_options_t &options, unsigned seed);

    void begin(double now) override { onset_.begin(now); }
    void tick(double now) override;

    // The configuration's type id of the bench ("pts3_3", "kaipu-p3001c").
    const char *model() const { return model_; }
    // The reference readings at `now`: what the source really puts out,
    // each value with a fresh scatter; with the stale fault, the reading
    // taken at the faults' onset. Public for the tests.
    sim_source_reading_t reading(double now);

protected:
    // A command that changes what the source does: the bench is busy from
    // now for the busy time, and the staged settings reach the bench state
    // when it ends.
    void commit(double now);
    bool busy(double now) const;
    // Put staged settings whose busy time has passed into force.
    void apply_due(double now);
    // Put the staged settings into force at once (a source's power-up state,
    // or every setting of a source without a busy time).
    void apply_now();
    uint32_t random_word() { return rng_(); }

    sim_source_settings_t staged_;
    sim_source_options_t options_;   // the faults in it from their onset on

private:
    double draw();                   // uniform in -1 to 1
    void drift(double now);
    // Bring the faults in at their onset; a stale reference side takes the
    // reading it keeps from then on.
    void reach_onset(double now);

    const char *model_;
    bench_state_t *bench_;
    std::mt19937 rng_;
    double busy_until_ = 0.0;
    bool pending_ = false;           // staged settings wait for the end of the busy time
    // The source's drift of voltage [0] and current [1] per phase: a straight
    // line from one deviation to the next, over the segment that started at
    // drift_start_ (-1: none started yet).
    double drift_start_ = -1.0;
    double drift_from_[BENCH_PHASES][2] = {}, drift_to_[BENCH_PHASES][2] = {};
    sim_fault_onset_t onset_;
    sim_source_reading_t frozen_ = {}; // stale: the reading taken at the onset
};

#endif
