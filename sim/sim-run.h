// One simulator run: its options, the bench state, the virtual devices with
// their lines, the run directory (device links, calibration-config.xml,
// control file, truth report).
#ifndef SIM_RUN_H
#define SIM_RUN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bench-state.h"
#include "sim/sim-line.h"
#include "sim/sim-meter.h"
#include "sim/sim-source.h"

// The bench source (and reference meter) the configuration names.
enum
{
    SIM_SOURCE_MANUAL,   // the control file is the source; calbench's manual generator and reference
    SIM_SOURCE_PTS3_3,   // the virtual PTS3.3 on the line "generator"
    SIM_SOURCE_PTS3_3C,  // the virtual PTS3.3C on the line "generator"
    SIM_SOURCE_KAIPU_P3001C, // the virtual KaiPu P3001C on the line "generator"
    SIM_SOURCE_STAR_A,   // the virtual Star sources on the line "generator", single-phase, with
    SIM_SOURCE_STAR_B,   // the virtual Star S6502 reference meter on the line "reference"
    SIM_SOURCE_STAR_C,   // (type C: set by hand through the control file, its line silent)
    SIM_SOURCE_BJ,       // the virtual BY2463M source on the line "generator", single-phase, its
                         // own readings read through it, or the stand-alone BY2463M on "reference"
    SIM_SOURCE_PTC8320M, // the virtual PTC8320M source with its error units on the line "generator",
                         // single-phase, the HC3100 reference meter behind its pass-through
    SIM_SOURCE_TF9100,   // the virtual TF9100 source (send-only) on the line "generator", single-phase,
                         // with the mixed reference's three instruments on lines of their own
};

// The configuration's type id of a source (the generator type id).
const char *sim_source_type_id(int source);
// The source of a generator type id; -1 for one the simulator does not have.
int sim_source_find(const std::string &type_id);
// The reference meter a source serves by default: a bench system its own,
// the manual source the manual reference, a Star source the Star S6502,
// the BY2463M source the manual reference (calbench reads the source's
// own readings through the source), the PTC8320M the HC3100 behind its
// pass-through (no line of its own), the TF9100 the mixed reference.
const char *sim_source_reference(int source);
// True when the reference meter (by type id; "": the source's default) is
// an instrument of its own on the line "reference" beside the source (the
// mixed reference: its power instrument there, and two lines more).
bool sim_reference_line(int source, const std::string &reference);
// The phases a source drives: 3, or 1 for a single-phase source.
int sim_source_phases(int source);

// The highest batch number of a shift.
enum { SIM_BATCH_MAX = 999999 };

// A meter's ratings: nominal voltage (V), basis current (Ib; In for the S
// classes) and maximum current (A), whole numbers as the meter reports them.
typedef struct
{
    int voltage;
    int basis;
    int maximum;
} sim_rating_t;

// Parse "UN/IB/IMAX": three whole numbers above 0 and up to 65535, IMAX not
// below IB. Returns 0, or -1 with a message.
int sim_rating_parse(const std::string &text, sim_rating_t *out, std::string *message);
// The meters' rating a source's bench gives them unless told otherwise:
// 230/10/100, and on a Star bench one whose class-test points and starting
// currents its current ranges can set.
sim_rating_t sim_source_default_rating(int source);

typedef struct
{
    std::string device;      // a line name ("meter-2") or "all"
    std::string spec;        // comma-separated settings
} sim_device_spec_t;

typedef struct
{
    std::string dir;                      // run directory
    int meters;                           // number of virtual meters
    std::vector<std::string> profiles;    // per meter in order; the last one repeats
    int profiles_set;                     // 1: given on the command line (else the source's default)
    unsigned seed;
    sim_error_limits_t limits;
    int no_errors;                        // 1: meters without hidden errors
    double noise;                         // relative measurement noise
    bench_values_t bench;                 // the manual source's start values
    sim_line_settings_t line;             // settings of every line
    std::vector<sim_device_spec_t> device_specs; // --set, applied in order after `line`
    std::vector<double> truth_currents;
    int truth_currents_set;               // 1: given on the command line (else the pattern's are added)
    int source;                           // SIM_SOURCE_*
    std::string reference;                // reference-meter type id ("": the source's own)
    sim_source_options_t bench_options;   // the virtual bench's and the reference meter's settings
                                          // before --set generator:... and --set reference:...
    double nonlinearity;                  // meters' gain change per decade of current, percent
    uint64_t password;
    int password_set;
    uint64_t config_password;             // the password the configuration names, when it differs
    int config_password_set;
    int short_pattern;                    // 1: the two-current pattern whatever the source
    int batch;                            // the batch on the lines at start (1 up)
    std::string accuracy_class;           // --class as written in the configuration ("0.2S", "0.5S",
                                          // "1", "2"; "0.1S", "0.5" in 2020); "": none, no class test
    int edition;                          // --edition: the class's edition, 2003 or 2020
    sim_rating_t rating;                  // every meter's ratings (a meter's rating= item wins)
    int rating_set;                       // 1: --rating given: the pattern follows it (else the
                                          // source's default rating, and the pattern as ever)
    int all_tests;                        // 1: the class and energy tests whether the source can
                                          // make them or not
    std::string reference_due;            // --reference-due: the date (YYYY-MM-DD) the virtual
                                          // reference's calibration is due; "": a year after today
    std::string decision_rule;            // --rule: "simple", "guard-band", "guarded"; "": not named
} sim_options_t;

sim_options_t sim_default_options();

// The non-empty items of a list separated by sep ("a,,b" gives a and b).
std::vector<std::string> sim_split(const std::string &s, char sep);

// Parse the command line. Returns 0 to run, 1 when help was printed, -1 on
// an error (message set).
int sim_parse_options(int argc, char **argv, sim_options_t *o, std::string *message);

extern const char *const sim_usage_text;

typedef struct
{
    std::unique_ptr<sim_meter_t> meter;
    std::unique_ptr<sim_line_t> line;
} sim_meter_unit_t;

// What the options make of the meter at a position in a batch.
typedef struct
{
    const sim_meter_profile_t *profile;
    sim_hidden_errors_t errors;
    double noise;
    double nonlinearity;
    int register_faults;     // SIM_REGISTER_* flags
    sim_rating_t rating;
    bool ratings_reported;   // false: the short configuration reply, without ratings
} sim_meter_settings_t;

typedef struct
{
    std::unique_ptr<sim_source_t> bench;
    std::unique_ptr<sim_line_t> line;
} sim_bench_unit_t;

typedef struct
{
    std::string type;                            // its reference-meter type id
    std::unique_ptr<sim_logged_device_t> meter;
    std::unique_ptr<sim_line_t> line;
} sim_reference_unit_t;

// One step of a generated test pattern.
typedef struct
{
    const char *type;
    double voltage, current, phase;   // current < 0: the step names no current and phase, and
                                      // a voltage only above 0 (the class test's)
    int duration;                     // > 0: written as the duration attribute
} sim_pattern_step_t;

// What a test pattern is written for.
typedef struct
{
    int source;               // SIM_SOURCE_*
    int short_pattern;        // the two-current pattern (always with the manual source)
    bool limp;                // the batch has limp-mode meters: a limp step before the updates
    sim_rating_t rating;      // the meters' ratings: the class and energy tests' voltage and points
    bool scaled;              // the calibration steps follow the rating (else 230 V, 5, 10, 50 A)
    std::string accuracy_class; // "": no class test
    int edition;              // the class's edition, 2003 or 2020
    bool all_tests;           // the class and energy tests whether the source can make them or not
    double held_voltage;      // V, the voltage a source without a voltage setting holds
} sim_pattern_request_t;

// The test pattern written for a source: the two-current one for the
// manual source or when asked for, else the three-current one (at 0.5 Ib,
// Ib and 5 Ib, at most Imax, and the nominal voltage, when scaled); with
// limp set a limp step before the updates; with an accuracy class the
// class test and the energy tests at the end, each left out when the
// source cannot put out one of its settings (unless all_tests): then
// `left_out` (when given) receives one line per step saying why.
std::vector<sim_pattern_step_t> sim_run_pattern(const sim_pattern_request_t &request,
                                                std::vector<std::string> *left_out = nullptr);

// Whether a source can put out a setting: "" when it can, else why not, as
// "the PTS3.3 sets current in steps of 0.1 A". held_voltage is the voltage
// of a source that has no voltage setting. The manual source and Star type
// C are set by hand: they can put out anything the control file says, as
// far as the ranges go.
std::string sim_source_cannot(int source, double held_voltage, double volts, double amps, double degrees);

// The accuracy class as the configuration names it ("0.2S", "0.5S", "1",
// "2"; "0.1S", "0.5" in 2020) for a name given in any case of the S in an
// edition (2003, 2020); null for a class the class test does not know.
const char *sim_accuracy_class_find(const std::string &name, int edition);

// The truth report's currents: the given list, and unless the list came
// from the command line, every test current of the source's pattern too,
// and with an accuracy class the class test's currents and the class's
// starting current for the meters' profiles.
std::vector<double> sim_run_truth_currents(const sim_options_t &o);

class sim_run_t
{
public:
    explicit sim_run_t(const sim_options_t &o);
    ~sim_run_t();

    // Create the run directory, the devices and their lines, the control
    // file and calibration-config.xml. Returns 0, or -1 with a message.
    int create(std::string *message);
    void start();
    void stop();
    int write_truth();                      // to <dir>/truth.csv
    // Re-read the control file when it changed; returns the refused lines'
    // messages. A `batch = N` whose N differs from the value the file gave
    // at its last read swaps in batch N (unless it is on the lines).
    std::string poll_control_file();

    // A production shift: every meter on the bench is replaced by the
    // meter of batch `batch` (1 up) at the same position, on the same line
    // (see sim_meter_t::replace); the --set items of the meters apply to
    // every batch. The source and the reference meter stay. Returns 0, or
    // -1 with a message (a batch below 1).
    int swap_batch(int batch, std::string *message);
    int next_batch() { return swap_batch(batch_ + 1, nullptr); }
    int batch() const { return batch_; }

    bench_state_t &bench() { return bench_; }
    std::vector<sim_meter_unit_t> &meters() { return meters_; }
    sim_bench_unit_t &generator() { return generator_; }   // bench is null with the manual source
    sim_reference_unit_t &reference() { return reference_; } // meter is null unless on its own line
    // The mixed reference's voltage and current instruments, on the lines
    // "reference-voltage" and "reference-current" (none with any other).
    std::vector<sim_reference_unit_t> &extra_references() { return extra_references_; }
    std::string path(const std::string &name) const;
    std::string calbench_command() const;
    // The class and energy tests left out of the written pattern, one line
    // each saying why (also on standard error).
    const std::vector<std::string> &left_out() const { return left_out_; }

private:
    int write_config(std::string *message);
    // The meter settings and line settings of the meter at position
    // `number` in batch `batch`: the options, then --set all: and --set
    // meter-N: in order. Returns 0, or -1 with a message.
    int meter_settings(int number, int batch, sim_meter_settings_t *meter, sim_line_settings_t *line,
                       std::string *message) const;
    int device_settings(const std::string &name, sim_source_options_t *bench_options, sim_line_settings_t *line,
                        std::string *message) const;
    int create_generator(std::string *message);
    int create_reference(std::string *message);
    void write_control_file();

    sim_options_t options_;
    bench_state_t bench_;
    std::vector<sim_meter_unit_t> meters_;
    sim_bench_unit_t generator_;
    sim_reference_unit_t reference_;
    std::vector<sim_reference_unit_t> extra_references_;
    long long control_stamp_ = -1;
    int batch_ = 1;
    int control_batch_ = 0;   // the control file's batch at its last read (0: none)
    bool started_ = false;
    std::vector<std::string> left_out_;
};

// What the configuration says about the source.
typedef struct
{
    int source;                // SIM_SOURCE_*
    std::string reference;     // reference-meter type id
    std::string port;          // the bench's line (not with the manual source)
    int baud;
    std::string reference_port; // the reference meter's own line, when it has one
    int reference_baud;
    std::string reference_voltage_port; // the mixed reference's voltage and current instruments' lines
    int reference_voltage_baud;
    std::string reference_current_port;
    int reference_current_baud;
    int short_pattern;         // the two-current test pattern
    bool limp;                 // the batch has limp-mode meters: the pattern tests limp mode
    std::string accuracy_class; // the class the class test judges the meters by ("": no class test)
    int edition;               // its edition, 2003 or 2020
    sim_rating_t rating;       // the meters' rating the pattern is written for
    bool scaled;               // the calibration steps follow the rating
    bool all_tests;            // every class and energy test, whatever the source can make
    double held_voltage;       // V, what a source without a voltage setting holds
    double reference_accuracy; // percent of reading, the bound of one reference reading's active-
                               // power error at PF 1 (< 0: no virtual reference reads)
    double reference_accuracy_pf05;  // ... at PF 0.5 ind
    double reference_accuracy_pf08c; // ... at PF 0.8 cap
    std::string reference_due;       // YYYY-MM-DD, the virtual reference's calibration due date
    std::string decision_rule;       // the class test's decision rule ("": the configuration names none)
} sim_config_source_t;

// A calendar date written YYYY-MM-DD.
bool sim_is_date(const std::string &text);

// The calibration-config.xml text for a run's meters. `ports` are the
// device names the host opens, in meter order. `left_out` (when given)
// receives a line for each class or energy test the source cannot make.
std::string sim_run_config_text(const std::vector<std::string> &ports, int baud, const bench_values_t &idle,
                                uint64_t password, int password_set, const std::string &calbench_command,
                                const sim_config_source_t &source, std::vector<std::string> *left_out = nullptr);

#endif
