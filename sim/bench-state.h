// The physical model shared by every virtual device of the simulator: what
// the source puts out on each of the three phases, the angles between the
// phase voltages, and the few bench-wide conditions a meter can sense.
// Sources write it, meters and reference instruments read it; every access
// goes through the functions below, which hold the state's lock.
#ifndef SIM_BENCH_STATE_H
#define SIM_BENCH_STATE_H

#include <functional>
#include <mutex>
#include <string>

enum { BENCH_PHASES = 3 };

// Every instrument on the bench measures over an interval that ends when it
// answers: a meter's reading, and a reference reading, is the mean of what
// the source put out over the last second before it.
#define BENCH_METER_INTERVAL_S 1.0
#define BENCH_REFERENCE_INTERVAL_S 1.0

typedef struct
{
    double voltage;        // V RMS, as set
    double current;        // A RMS, as set
    double current_angle;  // degrees the current lags its voltage (60 is PF 0.5 lagging)
    int output_on;         // 0: voltage and current of this phase are off
    double voltage_drift;  // relative deviation of the voltage really put out from its setting
    double current_drift;  // the same for the current (a virtual bench's slow wander; 0 otherwise)
} bench_phase_t;

typedef struct
{
    bench_phase_t phase[BENCH_PHASES];
    double frequency;      // Hz
    double voltage_angle[BENCH_PHASES]; // angle of each phase voltage behind phase A, degrees (0, 120, 240)
    int wiring;            // 4 three-phase four-wire, 3 three-phase three-wire, 2 single-phase (the
                           // virtual meters are all four-wire and measure the phase values whatever it says)
    int neutral_open;      // 1: the neutral lead is open, meters that can run in limp mode do so
    double temperature;    // bench temperature, degrees Celsius
    double current_range;  // A, the current range the source has selected while its current is on
                           // (0: none, or the current off); a reference meter that measures
                           // relative to the source's range (the S6502) scales by it
} bench_values_t;

// The one shared state; a copy of it is what readers work with.
class bench_state_t
{
public:
    bench_state_t();
    bench_values_t get() const;
    void set(const bench_values_t &v);
    // Change some fields under the lock, so that a concurrent control-file
    // change to other fields is not lost.
    void modify(const std::function<void(bench_values_t &)> &change);
    // The source's drift in force from `now` on (voltage [0] and current [1]
    // of each phase); it is also kept, with its time, in a short history.
    // A fresh history starts at a new operating point, where the drift
    // starts afresh from no deviation.
    void set_drift(double now, const double drift[BENCH_PHASES][2], bool fresh);
    // The state as an instrument measuring over [now - interval, now] sees
    // it: the drift is the mean of its history over that interval, between
    // two recorded points a straight line (the source's drift moves in
    // straight lines and is recorded at every change of direction), before
    // the oldest point that point's value (a new operating point starts with
    // no deviation), after the newest one the drift in force. interval <= 0:
    // the state now. The settings themselves take effect at once.
    bench_values_t over(double interval, double now) const;
    // Apply one "key = value" line of the control file or of an option.
    // Returns 0 when applied, -1 when the key or the value is not understood
    // (the message then says why).
    int apply(const std::string &line, std::string *message);
    // Apply a whole control file; returns the number of lines refused.
    int apply_file(const std::string &text, std::string *messages);

private:
    // Long enough for every point of the longest interval: the source
    // records a point at every update, a few times a second.
    enum { DRIFT_HISTORY = 256 };
    typedef struct
    {
        double t;
        double d[BENCH_PHASES][2];
    } drift_point_t;

    mutable std::mutex lock_;
    bench_values_t values_;
    drift_point_t history_[DRIFT_HISTORY];
    int history_first_ = 0;  // oldest point
    int history_count_ = 0;
};

// Default values: 230 V, 50 A, unity power factor, 50 Hz, outputs on,
// no drift.
bench_values_t bench_default_values();

// What the source really puts out on a phase: the setting with the source's
// drift, 0 with the output off. Every instrument measures these.
double bench_output_voltage(const bench_phase_t &p);
double bench_output_current(const bench_phase_t &p);

#endif
