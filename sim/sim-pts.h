// The virtual three-phase test systems that are source and reference meter
// in one: the PTS3.3 with its SCPI-style command language and the PTS3.3C
// with its short mnemonics. Both take one ASCII command per line (ending in
// a line feed) and answer queries with ASCII text ending in one line feed.
//
// What the two share lives in sim_pts_bench_t: the line splitter, the
// source settings and how they reach the bench state after the busy time,
// the source's slow drift (written into the bench state, so that the meters
// measure it too), the completion and error bookkeeping, the reference
// readings taken from the bench state with a fresh scatter each, and the
// faults of a bench (busy for ever, garbage).
// Each model is one unit (sim-pts3_3.cpp, sim-pts3_3c.cpp) with its command
// table and reply forms.
#ifndef SIM_PTS_H
#define SIM_PTS_H

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/bench-state.h"
#include "sim/sim-device.h"

// Settings of a virtual bench that are not line settings.
typedef struct
{
    int busy_ms;          // busy time after a configuring command
    double scatter;       // bound of the fresh relative scatter of every voltage and current reading
    double angle_scatter; // bound of the fresh scatter of every angle reading, degrees
    double noise;         // bound of the source's relative drift of its output voltage and current
    double noise_period;  // seconds the drift takes from one deviation to the next (0: a new one at every update)
    int busy_forever;     // fault: the completion query never reports done
    int garbage;          // fault: every query is answered with junk
    int bare_status;      // PTS3.3C: answer "0" and "E00S00000" instead of "BSY=0" and "SE=E00S00000"
} sim_pts_options_t;

// A realistic bench: a class-0.02 reference and a source that drifts slowly.
sim_pts_options_t sim_pts_default_options();
// Turn the scatter, the angle scatter and the drift off, for exact readings.
void sim_pts_no_scatter(sim_pts_options_t *o);

// Apply one "key" or "key=value" item of a --set spec. Keys: busy (busy for
// ever), garbage, busy-time=MS, scatter=REL, angle-scatter=DEG, noise=REL,
// noise-period=S, bare-status. *handled is false when the key is not a
// bench key (it may be a line setting). Returns 0, or -1 with a message for
// a bad value.
int sim_pts_apply_setting(sim_pts_options_t *o, const std::string &item, bool *handled, std::string *message);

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
} sim_pts_source_t;

// One set of reference readings, per phase A, B, C.
typedef struct
{
    double voltage[BENCH_PHASES], current[BENCH_PHASES];
    double angle[BENCH_PHASES];          // degrees 0 up to 360, the current's lag
    int angle_valid[BENCH_PHASES];       // 0: no current, the angle cannot be measured
    double active[BENCH_PHASES], reactive[BENCH_PHASES], apparent[BENCH_PHASES];
} sim_pts_reading_t;

// The quantities a reading query asks for.
enum
{
    Q_VOLT, Q_CURR, Q_ANGLE, Q_ACTIVE, Q_REACTIVE, Q_APPARENT,
};

// The three per-phase values of one quantity of a reading.
const double *sim_pts_values(const sim_pts_reading_t &r, int what);

class sim_pts_bench_t : public sim_device_t
{
public:
    sim_pts_bench_t(const char *model, bench_state_t *bench, const sim_pts_options_t &options, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;
    void tick(double now) override;

    const char *model() const { return model_; }
    // Command lines the bench did not understand (or refused on purpose),
    // in arrival order; each is also passed to the hook when one is set.
    std::vector<std::string> unknown_commands() const;
    void set_unknown_hook(const std::function<void(const std::string &)> &hook);
    // The reference readings at `now`: what the source really puts out,
    // each value with a fresh scatter. Public for the tests.
    sim_pts_reading_t reading(double now);

protected:
    // Handle one command line (without its line feed). Returns 1 and sets
    // *reply (without terminator) for a query, 0 for a command, -1 for a
    // line the bench does not understand.
    virtual int handle(const std::string &line, double now, std::string *reply) = 0;
    // The model's error text for one queued error, and for none.
    virtual std::string error_reply(bool error) const = 0;

    // A command that changes what the source does: the bench is busy from
    // now for the busy time, and the staged settings reach the bench state
    // when it ends.
    void commit(double now);
    bool busy(double now) const;
    // Error queue: a command the bench refused adds one; the error query
    // takes one off.
    std::string take_error();
    void clear_errors() { errors_ = 0; }

    sim_pts_source_t staged_;
    sim_pts_options_t options_;

private:
    void apply_due(double now);
    void note_unknown(const std::string &line, const char *why);
    std::string junk();
    double draw();                   // uniform in -1 to 1
    void drift(double now);

    const char *model_;
    bench_state_t *bench_;
    std::mt19937 rng_;
    std::string partial_;            // bytes of the line being received
    bool overflow_ = false;          // the line being received outgrew the buffer
    double busy_until_ = 0.0;
    bool pending_ = false;           // staged settings wait for the end of the busy time
    int errors_ = 0;
    // The source's drift of voltage [0] and current [1] per phase: a straight
    // line from one deviation to the next, over the segment that started at
    // drift_start_ (-1: none started yet).
    double drift_start_ = -1.0;
    double drift_from_[BENCH_PHASES][2] = {}, drift_to_[BENCH_PHASES][2] = {};
    mutable std::mutex lock_;        // guards unknown_ and hook_
    std::vector<std::string> unknown_;
    std::function<void(const std::string &)> hook_;
};

// The PTS3.3: one voltage, current and angle for all phases; CURR1..3
// switch the phases' currents; RUN and STOP switch the output.
class sim_pts3_3_t : public sim_pts_bench_t
{
public:
    sim_pts3_3_t(bench_state_t *bench, const sim_pts_options_t &options, unsigned seed);

protected:
    int handle(const std::string &line, double now, std::string *reply) override;
    std::string error_reply(bool error) const override;
};

// The PTS3.3C: per-phase values entered by U, I, W, PH and FRQ take effect
// with SET (which also switches the output on); OFF switches the output
// off, OFF3 the currents.
class sim_pts3_3c_t : public sim_pts_bench_t
{
public:
    sim_pts3_3c_t(bench_state_t *bench, const sim_pts_options_t &options, unsigned seed);

protected:
    int handle(const std::string &line, double now, std::string *reply) override;
    std::string error_reply(bool error) const override;

private:
    int handle_one(const std::string &command, double now, std::string *reply);
    sim_pts_source_t entered_;       // values entered, in force at the next SET
};

// Strict number parsing shared by the command tables: the whole text must be
// the number.
bool sim_pts_number(const std::string &text, double *out);

#endif
