// Run assembly: options, devices and lines, run directory files.
#include "sim/sim-run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim-by2463m.h"
#include "sim/sim-kaipu.h"
#include "sim/sim-mixed-reference.h"
#include "sim/sim-ptc8320m.h"
#include "sim/sim-pts.h"
#include "sim/sim-s6502.h"
#include "sim/sim-star.h"
#include "sim/sim-tf9100.h"
#include "sim/truth-report.h"

static std::string a_year_from_today(void);

const char *const sim_usage_text =
    "Usage: benchsim [options]\n"
    "Simulates a meter test bench on pseudo-terminals. Writes into the run directory\n"
    "one link per device (meter-1, meter-2, ..., generator with a virtual bench,\n"
    "reference with a reference meter of its own, and reference-voltage and\n"
    "reference-current with the mixed reference),\n"
    "calibration-config.xml, the control file 'control' and, at exit and on SIGUSR1,\n"
    "the truth report truth.csv.\n"
    "      --source S          bench source written into the configuration, by its\n"
    "                          generator type id: pts3_3 (default), pts3_3c,\n"
    "                          kaipu-p3001c, star-a, star-b, star-c, bj,\n"
    "                          ptc8320m, tf9100 or manual\n"
    "      --reference R       reference meter, by its type id (default: the\n"
    "                          source's own; manual with the manual source and\n"
    "                          with bj, star-6502 with a Star source,\n"
    "                          hsiang-cheng-hc3100 with ptc8320m, behind its\n"
    "                          pass-through, mixed with tf9100: three\n"
    "                          instruments on the lines reference (active power),\n"
    "                          reference-voltage and reference-current); with bj\n"
    "                          also by2463m or by2463m-x on the line reference;\n"
    "                          with tf9100 also tf9100 (no reference readings)\n"
    "  -m, --meters N          number of virtual meters (1 to 31, default 1)\n"
    "  -P, --profile LIST      meter profiles, comma-separated, the last repeats:\n"
    "                          single, three, limp, dynamic (default single;\n"
    "                          three with kaipu-p3001c)\n"
    "  -d, --dir DIR           run directory (default run)\n"
    "  -s, --seed N            seed of the hidden meter errors and noise (default 1)\n"
    "      --gain-error PCT    hidden gain errors within +-PCT percent (default 2)\n"
    "      --phase-error DEG   hidden phase errors within +-DEG degrees (default 0.3)\n"
    "      --dc-offset N       hidden DC offsets within +-N counts (default 300)\n"
    "      --no-errors         meters without hidden errors\n"
    "      --batch N           the batch of meters on the lines at start (default\n"
    "                          1); SIGUSR2 swaps in the next, 'batch = N' in the\n"
    "                          control file batch N: new meters, new hidden errors\n"
    "      --noise REL         meters' relative measurement noise, 0 to 0.1\n"
    "                          (default 0.0001)\n"
    "      --short-pattern     the configuration's test pattern checks two currents\n"
    "                          (5 A and 50 A), not three, also with a virtual bench\n"
    "      --no-scatter        exact reference readings: the virtual bench without\n"
    "                          its reference scatter, angle scatter and drift\n"
    "      --nonlinearity PCT  meters' current and power gain change per decade of\n"
    "                          current, percent (default 0: linear)\n"
    "      --class C           the meters' accuracy class, 0.2S, 0.5S, 1 or 2: the\n"
    "                          configuration names it and its pattern ends with\n"
    "                          the class test and the energy tests that the\n"
    "                          source can make (the others are left out, and\n"
    "                          benchsim says why)\n"
    "      --edition E         the edition of the class's standard, 2003 (the\n"
    "                          default) or 2020, which also knows 0.1S and 0.5:\n"
    "                          the configuration names it, and its pattern's\n"
    "                          acceptance steps follow that edition's class\n"
    "      --all-tests         with --class: every class and energy test, also\n"
    "                          those the source cannot make\n"
    "      --reference-due DATE the date YYYY-MM-DD the virtual reference's\n"
    "                          calibration is due, in the configuration (default a\n"
    "                          year after today; a past date tries a reference\n"
    "                          past due)\n"
    "      --rule R            with --class: the decision rule the configuration\n"
    "                          names, simple, guard-band or guarded (default: none\n"
    "                          named, calbench's simple rule)\n"
    "      --rating UN/IB/IMAX the meters' nominal voltage, basis current and\n"
    "                          maximum current, whole numbers (default 230/10/100;\n"
    "                          230/5/60 on a Star bench, 230/5/50 on star-c); the\n"
    "                          calibration pattern follows it\n"
    "      --voltage V         source voltage, all phases (default 230)\n"
    "      --current A         source current, all phases (default 50)\n"
    "      --angle DEG         current lag behind voltage, all phases (default 0)\n"
    "      --frequency HZ      source frequency (default 50)\n"
    "      --baud N            line speed of every device (default 9600)\n"
    "      --latency MS        extra delay before every answer (default 5)\n"
    "      --no-pacing         do not wait the line time before answering\n"
    "      --echo              echo every request before the answer\n"
    "      --preamble N        send N bytes 0xFE before every answer\n"
    "      --set DEV:SPEC      settings and faults of one device (meter-N,\n"
    "                          generator, reference, reference-voltage,\n"
    "                          reference-current, or all):\n"
    "      --fault DEV:SPEC    comma-separated items of: baud=N latency=MS echo\n"
    "                          no-pacing preamble=N silent drop=N corrupt[=N]\n"
    "                          refuse[=N] late[=MS] split[=MS] vanish=S return=S\n"
    "                          after=S (the device's faults begin S seconds\n"
    "                          after start-up; default 0; not vanish, return\n"
    "                          or long-line, which have their own times);\n"
    "                          meters also: profile=P v-error=PCT i-error=PCT\n"
    "                          p-error=PCT phase-error=DEG noise=REL\n"
    "                          nonlinearity=PCT creep no-start\n"
    "                          rating=UN/IB/IMAX no-ratings; the generator\n"
    "                          also: busy garbage stale (its own readings frozen\n"
    "                          at the faults' onset)\n"
    "                          busy-time=MS (or busy=MS) scatter=REL (0.00005)\n"
    "                          angle-scatter=DEG (0.003) noise=REL (drift,\n"
    "                          0.00003) noise-period=S (10) bare-status bare-ack\n"
    "                          short-reading no-ack bad-text\n"
    "                          levels=mixed|none|start hc3100-long\n"
    "                          hc3100-bad-field; the reference lines\n"
    "                          also: scatter=REL angle-scatter=DEG garbage\n"
    "                          stale short-reply long-reply bad-text\n"
    "                          long-line[=S]\n"
    "      --truth-currents L  currents of the truth report, comma-separated\n"
    "                          (default 0.5,5,10,50 and the pattern's currents)\n"
    "      --password HEX      meters refuse writes until sent this password\n"
    "      --config-password HEX  the configuration names this password instead\n"
    "  -h, --help              this text\n";

sim_options_t sim_default_options()
{
    sim_options_t o;
    o.dir = "run";
    o.meters = 1;
    o.profiles = {"single"};
    o.profiles_set = 0;
    o.seed = 1;
    o.limits = {2.0, 0.3, 300.0};
    o.no_errors = 0;
    o.noise = 0.0001;
    o.bench = bench_default_values();
    o.line = sim_line_default_settings();
    o.truth_currents = {0.5, 5.0, 10.0, 50.0};
    o.truth_currents_set = 0;
    o.source = SIM_SOURCE_PTS3_3;
    o.reference = "";
    o.bench_options = sim_source_default_options();
    o.nonlinearity = 0.0;
    o.password = 0;
    o.password_set = 0;
    o.config_password = 0;
    o.config_password_set = 0;
    o.short_pattern = 0;
    o.batch = 1;
    o.accuracy_class = "";
    o.edition = 2003;
    o.rating = {230, 10, 100};
    o.rating_set = 0;
    o.all_tests = 0;
    o.decision_rule = "";
    return o;
}

std::vector<std::string> sim_split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep))
        if (!item.empty())
            out.push_back(item);
    return out;
}

static int to_double(const char *text, double *out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || v != v)
        return -1;
    *out = v;
    return 0;
}

static int to_long(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

enum
{
    OPT_GAIN = 1000, OPT_PHASE, OPT_DC, OPT_NO_ERRORS, OPT_NOISE, OPT_VOLTAGE, OPT_CURRENT, OPT_ANGLE,
    OPT_FREQUENCY, OPT_BAUD, OPT_LATENCY, OPT_NO_PACING, OPT_ECHO, OPT_PREAMBLE, OPT_SET, OPT_TRUTH_CURRENTS,
    OPT_PASSWORD, OPT_CONFIG_PASSWORD, OPT_SOURCE, OPT_NONLINEARITY, OPT_NO_SCATTER, OPT_REFERENCE, OPT_SHORT_PATTERN,
    OPT_BATCH, OPT_CLASS, OPT_EDITION, OPT_RATING, OPT_ALL_TESTS, OPT_REFERENCE_DUE, OPT_RULE,
};

// What a virtual source can put out, as the source itself takes its
// settings: its current ranges (each up to `top`, in steps of `step`; the
// first range that holds a current is the one it is set on), its voltage
// steps and span, and its angles (any, to a tenth of a degree or finer,
// or only those of its power-factor codes). The class test and the energy
// tests are left out of a pattern where one of their settings is not a
// whole step within 1 %, lies beyond the span, or has no code.
typedef struct
{
    double top, step;          // A
} sim_current_range_t;

typedef struct
{
    const char *name;                  // as the log names the source
    sim_current_range_t ranges[8];     // ascending; a top of 0 ends the list
    double voltage_step;               // V; 0: no voltage setting (it holds its start voltage)
    double voltage_max;                // V
    double angle_codes[8];             // degrees of lag, 0 to 360; angle_code_count of them
    int angle_code_count;              // 0: any angle
} sim_source_output_t;

// The PTS3.3 and PTS3.3C take currents, voltages and angles as numbers
// with one decimal, on their 120 A path, up to 480 V.
static const sim_source_output_t pts3_3_output = {
    "PTS3.3", {{120.0, 0.1}, {0, 0}}, 0.1, 480.0, {}, 0,
};
static const sim_source_output_t pts3_3c_output = {
    "PTS3.3C", {{120.0, 0.1}, {0, 0}}, 0.1, 480.0, {}, 0,
};
// The KaiPu takes each phase in hundredths of a percent of its nominal
// voltage (220 V) and of a basic current of 1, 2, 5, 10, 20 or 50 A.
static const sim_source_output_t kaipu_output = {
    "KaiPu P3001C",
    {{1.0, 0.0001}, {2.0, 0.0002}, {5.0, 0.0005}, {10.0, 0.001}, {20.0, 0.002}, {120.0, 0.005}, {0, 0}},
    0.022, 480.0, {}, 0,
};
// Types A and B: levels in tenths of a percent of a current range (1 to
// 80 A) and of the 220 V range, at most 120 % of it (264 V).
static const sim_source_output_t star_output = {
    "Star",
    {{1.0, 0.001}, {1.5, 0.0015}, {2.5, 0.0025}, {3.0, 0.003}, {5.0, 0.005}, {10.0, 0.01}, {20.0, 0.02},
     {80.0, 0.08}},
    0.22, 264.0, {}, 0,
};
// Type C is set by hand, to the hundredth of an ampere and the tenth of a
// volt its prompts name, on the ranges of its own (1 to 50 A).
static const sim_source_output_t star_c_output = {
    "Star C",
    {{1.0, 0.01}, {2.5, 0.01}, {5.0, 0.01}, {10.0, 0.01}, {25.0, 0.01}, {50.0, 0.01}, {0, 0}},
    0.1, 264.0, {}, 0,
};
// The BY2463M holds its start voltage, takes the current in hundredths of
// an ampere up to 120 A and the angle as one of its power-factor codes.
static const sim_source_output_t by2463m_output = {
    "BY2463M", {{120.0, 0.01}, {0, 0}}, 0.0, 0.0, {75.5, 60.0, 36.9, 0.0, 323.1, 300.0, 284.5}, 7,
};
// The PTC8320M takes the current in whole percent of 5 A up to 10 A, of
// 50 A above (the HC3100 behind it measures up to 100 A), the voltage in
// tenths of a volt.
static const sim_source_output_t ptc8320m_output = {
    "PTC8320M", {{10.0, 0.05}, {100.0, 0.5}, {0, 0}}, 0.1, 999.9, {}, 0,
};
// The TF9100 takes levels of 4096ths: of 264 V, of a whole turn, and of a
// current range (0.12 to 120 A), a current on the smallest range it fills
// to at most 5.5/6, up to 100 A.
static const sim_source_output_t tf9100_output = {
    "TF9100",
    {{0.11, 0.12 / 4096}, {0.55, 0.6 / 4096}, {1.1, 1.2 / 4096}, {5.5, 6.0 / 4096}, {11.0, 12.0 / 4096},
     {55.0, 60.0 / 4096}, {100.0, 120.0 / 4096}, {0, 0}},
    264.0 / 4096, 264.0, {}, 0,
};

// The sources the simulator has, by the configuration's generator type id,
// with the reference meter each serves by default: a bench system is its
// own reference; the manual source goes with the manual reference; a Star
// source with the Star S6502 on a line of its own; the BY2463M source with
// the manual reference, through which calbench reads the source's own
// readings; the PTC8320M with the HC3100, which answers behind the source's
// pass-through on the same line and so has no line of its own; the TF9100
// with the mixed reference, whose three instruments each have a line. The
// meters' default profile and the phases follow the source:
// the KaiPu tests three-phase meters, the single-phase sources single-phase
// ones. `reads` marks a source with reference readings of its own (its
// reference side, or the HC3100 behind the PTC8320M, on its options):
// without a reference meter on a line of its own, that is the reference.
// `output` is what the source can put out (null: anything, the manual
// source); `rating` the meters' default rating on its bench: 230/10/100,
// and on a Star bench 230/5/60 (230/5/50 on type C), whose class-test
// points and starting currents its ranges set.
static const struct
{
    int source;
    const char *type_id;
    const char *reference;
    int phases;
    const char *profile;
    int reads;
    const sim_source_output_t *output;
    sim_rating_t rating;
} sources[] = {
    {SIM_SOURCE_MANUAL, "manual", "manual", 3, "single", 0, nullptr, {230, 10, 100}},
    {SIM_SOURCE_PTS3_3, "pts3_3", "pts3_3", 3, "single", 1, &pts3_3_output, {230, 10, 100}},
    {SIM_SOURCE_PTS3_3C, "pts3_3c", "pts3_3c", 3, "single", 1, &pts3_3c_output, {230, 10, 100}},
    {SIM_SOURCE_KAIPU_P3001C, "kaipu-p3001c", "kaipu-p3001c", 3, "three", 1, &kaipu_output, {230, 10, 100}},
    {SIM_SOURCE_STAR_A, "star-a", "star-6502", 1, "single", 0, &star_output, {230, 5, 60}},
    {SIM_SOURCE_STAR_B, "star-b", "star-6502", 1, "single", 0, &star_output, {230, 5, 60}},
    {SIM_SOURCE_STAR_C, "star-c", "star-6502", 1, "single", 0, &star_c_output, {230, 5, 50}},
    {SIM_SOURCE_BJ, "bj", "manual", 1, "single", 1, &by2463m_output, {230, 10, 100}},
    {SIM_SOURCE_PTC8320M, "ptc8320m", "hsiang-cheng-hc3100", 1, "single", 1, &ptc8320m_output, {230, 10, 100}},
    {SIM_SOURCE_TF9100, "tf9100", "mixed", 1, "single", 0, &tf9100_output, {230, 10, 100}},
};

// The reference meters on a line of their own, by type id, and the source
// each stands beside.
static const struct
{
    const char *type_id;
    int source;
    const char *name;
} line_references[] = {
    {"star-6502", SIM_SOURCE_STAR_A, "Star S6502"},
    {"star-6502", SIM_SOURCE_STAR_B, "Star S6502"},
    {"star-6502", SIM_SOURCE_STAR_C, "Star S6502"},
    {"by2463m", SIM_SOURCE_BJ, "BY2463M (ASCII requests)"},
    {"by2463m-x", SIM_SOURCE_BJ, "BY2463M (binary requests)"},
    {"mixed", SIM_SOURCE_TF9100, "mixed reference meter's active-power instrument"},
};

// The configuration's reference-meter type ids.
static const char *const reference_types[] = {
    "manual", "star-6502", "by2463m", "by2463m-x", "hsiang-cheng-hc3100", "kaipu-p3001c", "pts3_3", "pts3_3c",
    "tf9100", "mixed",
};

// The table entry of a source (the manual source's for an unknown one).
static const auto &source_entry(int source)
{
    for (const auto &s : sources)
        if (s.source == source)
            return s;
    return sources[0];
}

const char *sim_source_type_id(int source)
{
    return source_entry(source).type_id;
}

int sim_source_find(const std::string &type_id)
{
    for (const auto &s : sources)
        if (type_id == s.type_id)
            return s.source;
    return -1;
}

const char *sim_source_reference(int source)
{
    return source_entry(source).reference;
}

// The line_references entry of a source's reference meter; null when it
// has no line of its own.
static const char *line_reference_name(int source, const std::string &reference)
{
    const std::string type = reference.empty() ? sim_source_reference(source) : reference;
    for (const auto &r : line_references)
        if (r.source == source && type == r.type_id)
            return r.name;
    return nullptr;
}

bool sim_reference_line(int source, const std::string &reference)
{
    return line_reference_name(source, reference) != nullptr;
}

int sim_source_phases(int source)
{
    return source_entry(source).phases;
}

sim_rating_t sim_source_default_rating(int source)
{
    return source_entry(source).rating;
}

// A value as a log line shows it.
static std::string number_text(double v)
{
    char text[64];
    snprintf(text, sizeof(text), "%g", v);
    return text;
}

// A value is made when it is a whole number of steps (at least one) within
// 1 % of it.
static bool whole_steps(double value, double step)
{
    double n = std::round(value / step);
    return n >= 1.0 && fabs(n * step - value) <= 0.01 * value;
}

std::string sim_source_cannot(int source, double held_voltage, double volts, double amps, double degrees)
{
    const sim_source_output_t *out = source_entry(source).output;
    if (!out)
        return "";
    std::string name = std::string("the ") + out->name;
    if (out->voltage_step <= 0.0)
    {
        if (fabs(volts - held_voltage) > 0.01 * held_voltage)
            return name + " has no voltage setting (it holds " + number_text(held_voltage) + " V)";
    }
    else if (volts > out->voltage_max * (1.0 + 1e-9))
        return name + " puts out at most " + number_text(out->voltage_max) + " V";
    else if (volts > 0.0 && !whole_steps(volts, out->voltage_step))
        return name + " sets voltage in steps of " + number_text(out->voltage_step) + " V";
    if (amps > 0.0)
    {
        const sim_current_range_t *range = nullptr;
        int ranges = 0;
        for (const sim_current_range_t &r : out->ranges)
        {
            if (r.top <= 0.0)
                break;
            ranges++;
            if (!range && amps <= r.top * (1.0 + 1e-9))
                range = &r;
        }
        if (!range)
            return name + " puts out at most " + number_text(out->ranges[ranges - 1].top) + " A";
        if (!whole_steps(amps, range->step))
            return name + " sets current in steps of " + number_text(range->step) + " A"
                   + (ranges > 1 ? " up to " + number_text(range->top) + " A" : std::string());
    }
    if (out->angle_code_count > 0)
    {
        double lag = fmod(degrees, 360.0);
        lag = lag < 0.0 ? lag + 360.0 : lag;
        bool coded = false;
        std::string codes;
        for (int k = 0; k < out->angle_code_count; k++)
        {
            double d = fabs(lag - out->angle_codes[k]);
            coded = coded || std::min(d, 360.0 - d) <= 0.1;
            codes += (k == 0 ? "" : k + 1 == out->angle_code_count ? " and " : ", ")
                     + number_text(out->angle_codes[k]);
        }
        if (!coded)
            return name + " has power-factor codes for the angles " + codes + " degrees only";
    }
    return "";
}

int sim_rating_parse(const std::string &text, sim_rating_t *out, std::string *message)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '/'))
        parts.push_back(part);
    long v[3] = {0, 0, 0};
    if (parts.size() != 3 || text.back() == '/')
    {
        *message = "a rating is UN/IB/IMAX, three whole numbers (230/10/100)";
        return -1;
    }
    for (int k = 0; k < 3; k++)
        if (parts[(size_t) k].empty() || !isdigit((unsigned char) parts[(size_t) k][0])
            || to_long(parts[(size_t) k].c_str(), 1, 65535, &v[k]) != 0)
        {
            *message = "a rating is UN/IB/IMAX, three whole numbers from 1 to 65535 (230/10/100)";
            return -1;
        }
    if (v[2] < v[1])
    {
        *message = "the maximum current is below the basis current";
        return -1;
    }
    *out = {(int) v[0], (int) v[1], (int) v[2]};
    return 0;
}

int sim_parse_options(int argc, char **argv, sim_options_t *o, std::string *message)
{
    static const struct option longs[] = {
        {"meters", required_argument, nullptr, 'm'},
        {"profile", required_argument, nullptr, 'P'},
        {"dir", required_argument, nullptr, 'd'},
        {"seed", required_argument, nullptr, 's'},
        {"gain-error", required_argument, nullptr, OPT_GAIN},
        {"phase-error", required_argument, nullptr, OPT_PHASE},
        {"dc-offset", required_argument, nullptr, OPT_DC},
        {"no-errors", no_argument, nullptr, OPT_NO_ERRORS},
        {"noise", required_argument, nullptr, OPT_NOISE},
        {"voltage", required_argument, nullptr, OPT_VOLTAGE},
        {"current", required_argument, nullptr, OPT_CURRENT},
        {"angle", required_argument, nullptr, OPT_ANGLE},
        {"frequency", required_argument, nullptr, OPT_FREQUENCY},
        {"baud", required_argument, nullptr, OPT_BAUD},
        {"latency", required_argument, nullptr, OPT_LATENCY},
        {"no-pacing", no_argument, nullptr, OPT_NO_PACING},
        {"echo", no_argument, nullptr, OPT_ECHO},
        {"preamble", required_argument, nullptr, OPT_PREAMBLE},
        {"set", required_argument, nullptr, OPT_SET},
        {"fault", required_argument, nullptr, OPT_SET},
        {"truth-currents", required_argument, nullptr, OPT_TRUTH_CURRENTS},
        {"password", required_argument, nullptr, OPT_PASSWORD},
        {"config-password", required_argument, nullptr, OPT_CONFIG_PASSWORD},
        {"source", required_argument, nullptr, OPT_SOURCE},
        {"reference", required_argument, nullptr, OPT_REFERENCE},
        {"nonlinearity", required_argument, nullptr, OPT_NONLINEARITY},
        {"no-scatter", no_argument, nullptr, OPT_NO_SCATTER},
        {"short-pattern", no_argument, nullptr, OPT_SHORT_PATTERN},
        {"batch", required_argument, nullptr, OPT_BATCH},
        {"class", required_argument, nullptr, OPT_CLASS},
        {"edition", required_argument, nullptr, OPT_EDITION},
        {"rating", required_argument, nullptr, OPT_RATING},
        {"all-tests", no_argument, nullptr, OPT_ALL_TESTS},
        {"reference-due", required_argument, nullptr, OPT_REFERENCE_DUE},
        {"rule", required_argument, nullptr, OPT_RULE},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 0;
    bool class_given = false;
    int c;
    while ((c = getopt_long(argc, argv, ":m:P:d:s:h", longs, nullptr)) != -1)
    {
        const char *arg = optarg;
        long l = 0;
        double d = 0.0;
        bool bad = false;
        switch (c)
        {
        case 'm':
            bad = to_long(arg, 1, 31, &l) != 0;
            o->meters = (int) l;
            break;
        case 'P':
            o->profiles = sim_split(arg, ',');
            o->profiles_set = 1;
            bad = o->profiles.empty();
            for (const std::string &p : o->profiles)
                if (!sim_meter_find_profile(p))
                    bad = true;
            break;
        case 'd':
            o->dir = arg;
            bad = o->dir.empty();
            break;
        case 's':
            bad = to_long(arg, 0, LONG_MAX, &l) != 0;
            o->seed = (unsigned) l;
            break;
        case OPT_GAIN:
            bad = to_double(arg, &d) != 0 || d < 0.0 || d > 15.0;
            o->limits.gain_percent = d;
            break;
        case OPT_PHASE:
            bad = to_double(arg, &d) != 0 || d < 0.0 || d > 5.0;
            o->limits.phase_degrees = d;
            break;
        case OPT_DC:
            bad = to_double(arg, &d) != 0 || d < 0.0 || d > 30000.0;
            o->limits.dc_counts = d;
            break;
        case OPT_NO_ERRORS:
            o->no_errors = 1;
            break;
        case OPT_BATCH:
            bad = to_long(arg, 1, SIM_BATCH_MAX, &l) != 0;
            o->batch = (int) l;
            break;
        case OPT_NOISE:
            bad = to_double(arg, &d) != 0 || d < 0.0 || d > SIM_METER_NOISE_MAX;
            o->noise = d;
            break;
        case OPT_SHORT_PATTERN:
            o->short_pattern = 1;
            break;
        case OPT_NO_SCATTER:
            // Later --set generator:... items still apply on top.
            sim_source_no_scatter(&o->bench_options);
            break;
        case OPT_VOLTAGE:
        case OPT_CURRENT:
            bad = to_double(arg, &d) != 0 || d < 0.0;
            for (int p = 0; p < BENCH_PHASES; p++)
                (c == OPT_VOLTAGE ? o->bench.phase[p].voltage : o->bench.phase[p].current) = d;
            break;
        case OPT_ANGLE:
            bad = to_double(arg, &d) != 0;
            for (int p = 0; p < BENCH_PHASES; p++)
                o->bench.phase[p].current_angle = d;
            break;
        case OPT_FREQUENCY:
            bad = to_double(arg, &d) != 0 || d <= 0.0;
            o->bench.frequency = d;
            break;
        case OPT_BAUD:
            bad = to_long(arg, 50, 4000000, &l) != 0;
            o->line.baud = (int) l;
            break;
        case OPT_LATENCY:
            bad = to_long(arg, 0, 60000, &l) != 0;
            o->line.latency_ms = (int) l;
            break;
        case OPT_NO_PACING:
            o->line.pacing = 0;
            break;
        case OPT_ECHO:
            o->line.echo = 1;
            break;
        case OPT_PREAMBLE:
            bad = to_long(arg, 0, 16, &l) != 0;
            o->line.preamble = (int) l;
            break;
        case OPT_SET:
        {
            const char *colon = strchr(arg, ':');
            bad = !colon || colon == arg;
            if (!bad)
                o->device_specs.push_back({std::string(arg, (size_t) (colon - arg)), std::string(colon + 1)});
            break;
        }
        case OPT_TRUTH_CURRENTS:
        {
            o->truth_currents.clear();
            for (const std::string &item : sim_split(arg, ','))
            {
                if (to_double(item.c_str(), &d) != 0 || d < 0.0)
                    bad = true;
                o->truth_currents.push_back(d);
            }
            bad = bad || o->truth_currents.empty();
            o->truth_currents_set = 1;
            break;
        }
        case OPT_SOURCE:
            o->source = sim_source_find(arg);
            bad = o->source < 0;
            break;
        case OPT_REFERENCE:
            o->reference = arg;
            bad = std::find_if(std::begin(reference_types), std::end(reference_types),
                               [arg](const char *t) { return strcmp(t, arg) == 0; })
                  == std::end(reference_types);
            break;
        case OPT_CLASS:
            // Checked once the edition is known, whatever the order.
            o->accuracy_class = arg;
            class_given = true;
            break;
        case OPT_EDITION:
            if (strcmp(arg, "2003") != 0 && strcmp(arg, "2020") != 0)
            {
                *message = std::string("bad value '") + arg + "' for option --edition: the edition is 2003 or 2020";
                return -1;
            }
            o->edition = atoi(arg);
            break;
        case OPT_REFERENCE_DUE:
            if (!sim_is_date(arg))
            {
                *message = std::string("bad value '") + arg + "' for option --reference-due: a date YYYY-MM-DD";
                return -1;
            }
            o->reference_due = arg;
            break;
        case OPT_RATING:
        {
            std::string why;
            if (sim_rating_parse(arg, &o->rating, &why) != 0)
            {
                *message = std::string("bad value '") + arg + "' for option --rating: " + why;
                return -1;
            }
            o->rating_set = 1;
            break;
        }
        case OPT_ALL_TESTS:
            o->all_tests = 1;
            break;
        case OPT_RULE:
            if (strcmp(arg, "simple") != 0 && strcmp(arg, "guard-band") != 0 && strcmp(arg, "guarded") != 0)
            {
                *message = std::string("bad value '") + arg + "' for option --rule: the rule is one of simple, "
                           "guard-band and guarded";
                return -1;
            }
            o->decision_rule = arg;
            break;
        case OPT_NONLINEARITY:
            bad = to_double(arg, &d) != 0 || fabs(d) > SIM_METER_NONLINEARITY_MAX;
            o->nonlinearity = d;
            break;
        case OPT_PASSWORD:
        case OPT_CONFIG_PASSWORD:
        {
            char *end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(arg, &end, 16);
            bad = end == arg || *end != '\0' || errno != 0;
            if (c == OPT_PASSWORD)
                o->password = v, o->password_set = 1;
            else
                o->config_password = v, o->config_password_set = 1;
            break;
        }
        case 'h':
            return 1;
        case ':':
            *message = std::string("option ") + argv[optind - 1] + " needs a value";
            return -1;
        default:
            *message = std::string("unknown option ") + argv[optind - 1];
            return -1;
        }
        if (bad)
        {
            *message = std::string("bad value '") + (arg ? arg : "") + "' for option " + argv[optind - 1];
            return -1;
        }
    }
    if (optind < argc)
    {
        *message = std::string("unexpected argument '") + argv[optind] + "'";
        return -1;
    }
    if (class_given)
    {
        const char *name = sim_accuracy_class_find(o->accuracy_class, o->edition);
        if (!name)
        {
            *message = std::string("bad value '") + o->accuracy_class + "' for option --class: the class is one of " +
                       (o->edition == 2020 ? "0.1S, 0.2S, 0.5S, 0.5, 1 and 2 in the 2020 edition" : "0.2S, 0.5S, 1 and 2");
            return -1;
        }
        o->accuracy_class = name;
    }
    // A source serves its own reference here (a bench its own reference
    // side, the manual source the manual reference readings), or one that
    // stands beside it on a line of its own. A source may also be named as
    // its own reference by its type id: with the TF9100, which measures
    // nothing, that is a run without reference readings.
    const char *own = sim_source_reference(o->source);
    if (o->reference.empty())
        o->reference = own;
    else if (o->reference != own && o->reference != sim_source_type_id(o->source)
             && !sim_reference_line(o->source, o->reference))
    {
        // A reference that one source alone serves (a bench's own reference
        // side, the HC3100 behind the PTC8320M's pass-through, the mixed
        // reference and the TF9100's own type beside the TF9100): name it.
        const char *only = nullptr;
        int serving = 0;
        for (const auto &s : sources)
            if (o->reference == s.reference || o->reference == s.type_id)
                only = s.type_id, serving++;
        *message = "the " + std::string(sim_source_type_id(o->source)) + " source cannot serve the reference "
                   + o->reference + " in this simulator (it serves " + own + ")";
        if (serving == 1)
            *message += "; " + o->reference + " goes with --source " + only;
        return -1;
    }
    // The source's kind of meters, rated for its bench, unless told
    // otherwise.
    if (!o->profiles_set)
        o->profiles = {source_entry(o->source).profile};
    if (!o->rating_set)
        o->rating = source_entry(o->source).rating;
    // A virtual bench powers up with its output off; calbench switches it on.
    if (o->source != SIM_SOURCE_MANUAL)
        for (int p = 0; p < BENCH_PHASES; p++)
            o->bench.phase[p].output_on = 0;
    return 0;
}

// The manual source holds one operating point, so its pattern tests at two
// currents (the short pattern, which whole-run tests on a virtual bench use
// too); a virtual bench follows calbench, so its pattern tests at three:
// index 0 (5 A) gives the voltage, index 1 (10 A) the static phase
// correction, the last (50 A) the current, and the power factor comes from
// the index with the smallest phase-corrected gain. The active-lead check
// changes nothing at the source, so the sanity step before it leaves 50 A
// applied (a lead counts as active above a tenth of its rated power). The virtual bench's
// pattern ends by verifying every meter at the lowest and the highest test
// current, at power factor 1 and 0.5 lagging.
static const sim_pattern_step_t manual_pattern[] = {
    {"set-rtc", 0, -1, 0, 0},
    {"sanity", 230, 50, 0, 0},
    {"check-active-leads", 0, -1, 0, 0},
    {"current-step", 230, 5, 0, 0},
    {"current-step", 230, 5, 60, 0},
    {"current-step", 230, 50, 0, 0},
    {"current-step", 230, 50, 60, 0},
    {"update-scalings", 230, 50, 0, 0},
    {"update-phase-correction", 230, 50, 0, 0},
    {nullptr, 0, 0, 0, 0},
};

static const sim_pattern_step_t bench_pattern[] = {
    {"set-rtc", 0, -1, 0, 0},
    {"sanity", 230, 50, 0, 0},
    {"check-active-leads", 0, -1, 0, 0},
    {"current-step", 230, 5, 0, 0},
    {"current-step", 230, 5, 60, 0},
    {"current-step", 230, 10, 0, 0},
    {"current-step", 230, 10, 60, 0},
    {"current-step", 230, 50, 0, 0},
    {"current-step", 230, 50, 60, 0},
    {"update-scalings", 230, 50, 0, 0},
    {"update-phase-correction", 230, 50, 0, 0},
    {"idle", 230, 5, 0, 2},
    {"verify", 230, 5, 0, 0},
    {"verify", 230, 5, 60, 0},
    {"verify", 230, 50, 0, 0},
    {"verify", 230, 50, 60, 0},
    {nullptr, 0, 0, 0, 0},
};

// The limp step: calbench sets phase A's current first, waits, then the
// step's low voltage, under which a limp-mode meter loses its neutral and
// measures in limp mode (the other meters take no part in it).
static const sim_pattern_step_t limp_step = {"limp", 100, 5, 0, 0};

// The class test: one step at the nominal voltage that measures every
// meter at the load points of the configured accuracy class (below), after
// the calibration and the verification; then the energy tests of the
// meters' registers at that nominal voltage: the register test at the
// basis current, the starting test at the class's starting current, the
// no-load test at the class's no-load voltage (1.15 times the nominal
// voltage in the 2003 edition, 1.1 times in the 2020 one) without current.
enum { TEST_CLASS, TEST_REGISTER, TEST_STARTING, TEST_NO_LOAD };
static const char *const class_test_types[] = {"class-test", "register-test", "starting-test", "no-load-test"};

// The power factors of the class test's points by their angle of lag:
// 1, 0.5 inductive (the current lagging by 60 degrees), 0.8 capacitive (the
// current leading by 36.87 degrees).
enum { PF_1 = 1, PF_05L = 2, PF_08C = 4, PF_ALL = 7 };
static const struct
{
    int flag;
    const char *name;
    double angle;
} power_factors[] = {
    {PF_1, "1", 0.0},
    {PF_05L, "0.5L", 60.0},
    {PF_08C, "0.8C", -36.86989764584402},
};

// The accuracy classes the class test knows, with their load points in
// multiples of the meters' basis current (Ib; In for the S classes), each
// at its power factors: the lower edge of each error band, Ib (or In) and
// the maximum current; in the 2020 edition Imin, Itr, Iref (the meters'
// Ib or In) and Imax, Itr being 0.1 Ib direct-connected and 0.05 In for
// the S classes. Each has its starting current, at which the starting test
// wants the energy registers moving, and its no-load voltage. The device
// side keeps
// this table of its own, so that the truth report lists every current the
// class test measures at, and a pattern leaves out a test its source
// cannot make.
static const double IMAX_POINT = 0.0;   // the point at the maximum current
static const struct
{
    const char *name;
    struct
    {
        double multiple;     // of Ib (In); IMAX_POINT: the maximum current
        int pfs;             // PF_* flags; 0 ends the list
    } points[7];
    double starting;         // multiple of the same rating
    double no_load_voltage;  // multiple of the nominal voltage
    int edition;             // 2003 or 2020
} accuracy_classes[] = {
    {"0.2S",
     {{0.01, PF_1}, {0.02, PF_05L | PF_08C}, {0.05, PF_1}, {0.1, PF_05L | PF_08C}, {1.0, PF_ALL},
      {IMAX_POINT, PF_ALL}, {0, 0}},
     0.001, 1.15, 2003},
    {"0.5S",
     {{0.01, PF_1}, {0.02, PF_05L | PF_08C}, {0.05, PF_1}, {0.1, PF_05L | PF_08C}, {1.0, PF_ALL},
      {IMAX_POINT, PF_ALL}, {0, 0}},
     0.001, 1.15, 2003},
    {"1", {{0.05, PF_1}, {0.1, PF_ALL}, {0.2, PF_05L | PF_08C}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.004,
     1.15, 2003},
    {"2", {{0.05, PF_1}, {0.1, PF_ALL}, {0.2, PF_05L | PF_08C}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.005,
     1.15, 2003},
    {"0.1S", {{0.01, PF_1}, {0.05, PF_ALL}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.001, 1.1, 2020},
    {"0.2S", {{0.01, PF_1}, {0.05, PF_ALL}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.001, 1.1, 2020},
    {"0.5S", {{0.01, PF_1}, {0.05, PF_ALL}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.001, 1.1, 2020},
    {"0.5", {{0.05, PF_1}, {0.1, PF_ALL}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.004, 1.1, 2020},
    {"1", {{0.05, PF_1}, {0.1, PF_ALL}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.004, 1.1, 2020},
    {"2", {{0.05, PF_1}, {0.1, PF_ALL}, {1.0, PF_ALL}, {IMAX_POINT, PF_ALL}, {0, 0}}, 0.005, 1.1, 2020},
};

const char *sim_accuracy_class_find(const std::string &name, int edition)
{
    for (const auto &c : accuracy_classes)
        if (strcasecmp(name.c_str(), c.name) == 0 && c.edition == edition)
            return c.name;
    return nullptr;
}

// Why the source cannot make one class or energy test for meters of this
// rating ("" when it can): the first of its settings that it cannot put
// out, and what that setting is.
static std::string test_left_out(int test, const sim_pattern_request_t &r, const char *class_name)
{
    const sim_rating_t &rating = r.rating;
    for (const auto &c : accuracy_classes)
    {
        if (strcmp(c.name, class_name) != 0 || c.edition != r.edition)
            continue;
        std::string why;
        char what[160];
        double un = rating.voltage;
        switch (test)
        {
        case TEST_CLASS:
            for (const auto *p = c.points; p->pfs; p++)
                for (const auto &pf : power_factors)
                {
                    if (!(p->pfs & pf.flag))
                        continue;
                    double amps = p->multiple == IMAX_POINT ? rating.maximum : p->multiple * rating.basis;
                    why = sim_source_cannot(r.source, r.held_voltage, un, amps, pf.angle);
                    if (why.empty())
                        continue;
                    if (p->multiple == IMAX_POINT)
                        snprintf(what, sizeof(what), "the point Imax at PF %s is %.3f A at %.2f degrees", pf.name,
                                 amps, pf.angle);
                    else
                        snprintf(what, sizeof(what), "the point %g Ib at PF %s is %.3f A at %.2f degrees",
                                 p->multiple, pf.name, amps, pf.angle);
                    return why + ", " + what;
                }
            return "";
        case TEST_REGISTER:
            why = sim_source_cannot(r.source, r.held_voltage, un, rating.basis, 0.0);
            snprintf(what, sizeof(what), "the register test is at %g V and %.3f A", un, (double) rating.basis);
            break;
        case TEST_STARTING:
            why = sim_source_cannot(r.source, r.held_voltage, un, c.starting * rating.basis, 0.0);
            snprintf(what, sizeof(what), "the starting current is %.3f A at %g V", c.starting * rating.basis, un);
            break;
        default:
            why = sim_source_cannot(r.source, r.held_voltage, c.no_load_voltage * un, 0.0, 0.0);
            snprintf(what, sizeof(what), "the no-load voltage is %g V", c.no_load_voltage * un);
            break;
        }
        return why.empty() ? why : why + ", " + what;
    }
    return "";
}

// A calibration step of the pattern for meters of another rating: its
// currents in proportion to the basis current (5, 10 and 50 A are 0.5 Ib,
// Ib and 5 Ib for the 10 A basis), at most the maximum current, its
// voltages in proportion to the nominal voltage. The sanity step's 5 Ib
// leaves each connected lead well above the share of its rated power the
// active-lead check asks of it.
static sim_pattern_step_t scaled_step(sim_pattern_step_t s, const sim_rating_t &rating)
{
    s.voltage *= rating.voltage / 230.0;
    if (s.current > 0.0)
        s.current = std::min(s.current * rating.basis / 10.0, (double) rating.maximum);
    return s;
}

std::vector<sim_pattern_step_t> sim_run_pattern(const sim_pattern_request_t &r, std::vector<std::string> *left_out)
{
    std::vector<sim_pattern_step_t> steps;
    for (const sim_pattern_step_t *s = r.source == SIM_SOURCE_MANUAL || r.short_pattern ? manual_pattern : bench_pattern;
         s->type; s++)
    {
        if (r.limp && strcmp(s->type, "update-scalings") == 0)
            steps.push_back(r.scaled ? scaled_step(limp_step, r.rating) : limp_step);
        steps.push_back(r.scaled ? scaled_step(*s, r.rating) : *s);
    }
    const char *class_name = sim_accuracy_class_find(r.accuracy_class, r.edition);
    if (!class_name)
        return steps;
    for (int test = TEST_CLASS; test <= TEST_NO_LOAD; test++)
    {
        std::string why = r.all_tests ? "" : test_left_out(test, r, class_name);
        if (!why.empty())
        {
            if (left_out)
                left_out->push_back(std::string(class_test_types[test]) + " left out: " + why);
            continue;
        }
        steps.push_back({class_test_types[test], (double) r.rating.voltage, -1, 0, 0});
    }
    return steps;
}

// Adds a current to a list unless the list has it (as the product of
// another multiple of the same rating may give it).
static void add_current(std::vector<double> *list, double amps)
{
    for (double a : *list)
        if (fabs(a - amps) <= 1e-9 * amps)
            return;
    list->push_back(amps);
}

std::vector<double> sim_run_truth_currents(const sim_options_t &o)
{
    std::vector<double> out = o.truth_currents;
    if (o.truth_currents_set)
        return out;
    sim_pattern_request_t request = {};
    request.source = o.source;
    request.short_pattern = o.short_pattern;
    request.rating = o.rating;
    request.scaled = o.rating_set != 0;
    for (const sim_pattern_step_t &s : sim_run_pattern(request))
        if (s.current > 0.0)
            add_current(&out, s.current);
    // The class test's points and starting current for every rating a
    // meter may have: the run's and those of the meters' own rating= items.
    std::vector<sim_rating_t> ratings = {o.rating};
    for (const sim_device_spec_t &spec : o.device_specs)
        for (const std::string &item : sim_split(spec.spec, ','))
        {
            sim_rating_t rating;
            std::string why;
            if (item.compare(0, 7, "rating=") == 0 && sim_rating_parse(item.substr(7), &rating, &why) == 0)
                ratings.push_back(rating);
        }
    for (const auto &c : accuracy_classes)
        if (o.accuracy_class == c.name && o.edition == c.edition)
            for (const sim_rating_t &rating : ratings)
            {
                for (const auto *p = c.points; p->pfs; p++)
                    add_current(&out, p->multiple == IMAX_POINT ? rating.maximum : p->multiple * rating.basis);
                add_current(&out, c.starting * rating.basis);
            }
    std::sort(out.begin(), out.end());
    return out;
}

sim_run_t::sim_run_t(const sim_options_t &o) : options_(o)
{
    bench_.set(o.bench);
}

sim_run_t::~sim_run_t()
{
    stop();
}

std::string sim_run_t::path(const std::string &name) const
{
    return options_.dir + "/" + name;
}

std::string sim_run_t::calbench_command() const
{
    // A virtual bench is calbench's reference meter too: no readings to give.
    if (options_.source != SIM_SOURCE_MANUAL)
        return "calbench";
    bench_values_t b = options_.bench;
    const bench_phase_t &a = b.phase[0];
    double power = a.voltage * a.current * cos(a.current_angle * M_PI / 180.0);
    char text[160];
    snprintf(text, sizeof(text), "calbench -v %g -c %g -p %g", a.voltage, a.current, std::round(power * 100) / 100);
    return text;
}

static int apply_meter_setting(sim_meter_settings_t *m, const std::string &item, bool *handled, std::string *message)
{
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    *handled = true;
    if (key == "profile")
    {
        const sim_meter_profile_t *p = sim_meter_find_profile(value);
        if (!p)
        {
            *message = "unknown meter profile '" + value + "'";
            return -1;
        }
        m->profile = p;
        return 0;
    }
    if (key == "rating")
    {
        std::string why;
        if (sim_rating_parse(value, &m->rating, &why) != 0)
        {
            *message = "bad value in '" + item + "': " + why;
            return -1;
        }
        return 0;
    }
    if (key == "no-ratings")
    {
        if (eq != std::string::npos)
        {
            *message = "bad value in '" + item + "': no-ratings takes none";
            return -1;
        }
        m->ratings_reported = false;
        return 0;
    }
    // The registers' faults, present from the start (not subject to after=).
    if (key == "creep" || key == "no-start")
    {
        if (eq != std::string::npos)
        {
            *message = "bad value in '" + item + "': " + key + " takes none";
            return -1;
        }
        m->register_faults |= key == "creep" ? SIM_REGISTER_CREEP : SIM_REGISTER_NO_START;
        return 0;
    }
    double d = 0.0;
    if (key == "noise")
    {
        // This meter's own measurement noise, in place of --noise.
        if (to_double(value.c_str(), &d) != 0 || d < 0.0 || d > SIM_METER_NOISE_MAX)
        {
            *message = "bad value in '" + item + "'";
            return -1;
        }
        m->noise = d;
        return 0;
    }
    if (key == "nonlinearity")
    {
        // This meter's own gain change per decade of current, in place of
        // --nonlinearity.
        if (to_double(value.c_str(), &d) != 0 || fabs(d) > SIM_METER_NONLINEARITY_MAX)
        {
            *message = "bad value in '" + item + "'";
            return -1;
        }
        m->nonlinearity = d;
        return 0;
    }
    if (key != "v-error" && key != "i-error" && key != "p-error" && key != "phase-error")
    {
        *handled = false;
        return 0;
    }
    if (to_double(value.c_str(), &d) != 0)
    {
        *message = "bad value in '" + item + "'";
        return -1;
    }
    for (int c = 0; c < SIM_METER_CHANNELS; c++)
    {
        sim_hidden_channel_t &h = m->errors.channel[c];
        if (key == "v-error")
            h.v_gain = h.v_limp_gain = d / 100.0;
        else if (key == "i-error")
            h.i_gain = h.i_limp_gain = d / 100.0;
        else if (key == "p-error")
            h.p_gain = d / 100.0;
        else
            h.phase_error = d * M_PI / 180.0;
    }
    return 0;
}

// Meter-only and bench-only keys, so that an "all" spec can carry both.
// "noise" is both a meter's measurement noise and the bench's drift; under
// "all" it is the bench's (--noise gives every meter its noise).
static bool is_meter_key(const std::string &item)
{
    std::string key = item.substr(0, item.find('='));
    return key == "profile" || key == "v-error" || key == "i-error" || key == "p-error" || key == "phase-error"
           || key == "nonlinearity" || key == "creep" || key == "no-start" || key == "rating"
           || key == "no-ratings";
}

static bool is_bench_key(const std::string &item)
{
    sim_source_options_t scratch = sim_source_default_options();
    bool handled = false;
    sim_source_apply_setting(&scratch, item, &handled, nullptr);
    return handled;
}

static std::string absolute_dir(const std::string &dir)
{
    char *real = realpath(dir.c_str(), nullptr);
    if (!real)
        return dir;
    std::string out = real;
    free(real);
    return out;
}

int sim_run_t::create(std::string *message)
{
    if (mkdir(options_.dir.c_str(), 0777) != 0 && errno != EEXIST)
    {
        *message = "cannot create run directory " + options_.dir + ": " + strerror(errno);
        return -1;
    }
    options_.dir = absolute_dir(options_.dir);
    batch_ = control_batch_ = options_.batch;
    for (int i = 0; i < options_.meters; i++)
    {
        int number = i + 1;
        std::string name = "meter-" + std::to_string(number);
        sim_meter_settings_t settings;
        sim_line_settings_t line;
        if (meter_settings(number, batch_, &settings, &line, message) != 0)
            return -1;
        sim_meter_unit_t unit;
        unit.meter.reset(
            new sim_meter_t(number, settings.profile, settings.errors, &bench_, settings.noise, options_.seed));
        if (batch_ > 1)
            unit.meter->replace(batch_, settings.errors, options_.seed);
        unit.meter->set_nonlinearity(settings.nonlinearity);
        unit.meter->set_register_faults(settings.register_faults);
        unit.meter->set_ratings(settings.rating.voltage, settings.rating.basis, settings.rating.maximum);
        unit.meter->set_ratings_reported(settings.ratings_reported);
        if (options_.password_set)
            unit.meter->set_password(options_.password, true);
        unit.line.reset(new sim_line_t(name, path(name), unit.meter.get(), line));
        if (unit.line->open_line() != 0)
        {
            *message = "cannot create the pseudo-terminal of " + name + ": " + strerror(errno);
            return -1;
        }
        meters_.push_back(std::move(unit));
    }
    if (options_.source != SIM_SOURCE_MANUAL && create_generator(message) != 0)
        return -1;
    if (sim_reference_line(options_.source, options_.reference) && create_reference(message) != 0)
        return -1;
    for (const sim_device_spec_t &spec : options_.device_specs)
    {
        bool known = spec.device == "all" || (generator_.line && spec.device == generator_.line->name())
                     || (reference_.line && spec.device == reference_.line->name());
        for (const sim_reference_unit_t &u : extra_references_)
            known = known || u.line->name() == spec.device;
        for (const sim_meter_unit_t &u : meters_)
            known = known || u.line->name() == spec.device;
        if (!known)
        {
            *message = "--set names no device of this run: " + spec.device;
            return -1;
        }
    }
    write_control_file();
    return write_config(message);
}

int sim_run_t::meter_settings(int number, int batch, sim_meter_settings_t *meter, sim_line_settings_t *line,
                              std::string *message) const
{
    std::string name = "meter-" + std::to_string(number);
    size_t pi = (size_t) number - 1 < options_.profiles.size() ? (size_t) number - 1 : options_.profiles.size() - 1;
    meter->profile = sim_meter_find_profile(options_.profiles[pi]);
    meter->errors = {};
    if (!options_.no_errors)
        meter->errors = sim_meter_draw_batch_errors(options_.seed, batch, number, options_.limits);
    meter->noise = options_.noise;
    meter->nonlinearity = options_.nonlinearity;
    meter->register_faults = 0;
    meter->rating = options_.rating;
    meter->ratings_reported = true;
    *line = options_.line;
    for (const sim_device_spec_t &spec : options_.device_specs)
    {
        if (spec.device != name && spec.device != "all")
            continue;
        for (const std::string &item : sim_split(spec.spec, ','))
        {
            if (spec.device == "all" && is_bench_key(item) && !sim_setting_for_both(item))
                continue;
            bool handled = false;
            if (apply_meter_setting(meter, item, &handled, message) != 0)
            {
                *message = name + ": " + *message;
                return -1;
            }
            if (!handled && sim_line_apply_setting(line, item, message) != 0)
            {
                *message = name + ": " + *message;
                return -1;
            }
        }
    }
    return 0;
}

int sim_run_t::swap_batch(int batch, std::string *message)
{
    std::string scratch;
    if (!message)
        message = &scratch;
    if (batch < 1 || batch > SIM_BATCH_MAX)
    {
        *message = "no batch " + std::to_string(batch);
        return -1;
    }
    for (size_t i = 0; i < meters_.size(); i++)
    {
        sim_meter_settings_t settings;
        sim_line_settings_t line;
        if (meter_settings((int) i + 1, batch, &settings, &line, message) != 0)
            return -1;
        meters_[i].meter->replace(batch, settings.errors, options_.seed);
    }
    batch_ = batch;
    return 0;
}

// The settings of the bench instrument on the line `name`: the run's line
// settings and bench settings, then the items of --set all: (but the
// meters' own) and of --set name:, in order. Returns 0, or -1 with a
// message.
int sim_run_t::device_settings(const std::string &name, sim_source_options_t *bench_options,
                               sim_line_settings_t *line, std::string *message) const
{
    *bench_options = options_.bench_options;
    *line = options_.line;
    for (const sim_device_spec_t &spec : options_.device_specs)
    {
        if (spec.device != name && spec.device != "all")
            continue;
        for (const std::string &item : sim_split(spec.spec, ','))
        {
            if (spec.device == "all" && is_meter_key(item))
                continue;
            // An item both take (the faults' onset) reaches the line too.
            bool handled = false;
            if (sim_source_apply_setting(bench_options, item, &handled, message) != 0
                || ((!handled || sim_setting_for_both(item)) && sim_line_apply_setting(line, item, message) != 0))
            {
                *message = name + ": " + *message;
                return -1;
            }
        }
    }
    return 0;
}

// Put an instrument on its line; what it did not take goes to standard
// error and to <name>.log in the run directory, so that a mismatch with the
// host shows.
static int open_instrument(const std::string &name, const std::string &link, const std::string &log,
                           sim_logged_device_t *device, const sim_line_settings_t &settings,
                           std::unique_ptr<sim_line_t> *line, std::string *message)
{
    unlink(log.c_str());
    device->set_unknown_hook([name, log](const std::string &entry) {
        fprintf(stderr, "benchsim: %s: %s\n", name.c_str(), entry.c_str());
        FILE *f = fopen(log.c_str(), "a");
        if (f)
        {
            fprintf(f, "%s\n", entry.c_str());
            fclose(f);
        }
    });
    line->reset(new sim_line_t(name, link, device, settings));
    if ((*line)->open_line() != 0)
    {
        *message = "cannot create the pseudo-terminal of " + name + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

// A meter's present active-energy error on phase A, percent: what it
// measures, without its noise, against what the source really puts out;
// 0 while there is (next to) no active power to measure.
static double meter_energy_error(sim_meter_t &meter, const bench_values_t &b)
{
    const bench_phase_t &a = b.phase[0];
    double apparent = bench_output_voltage(a) * bench_output_current(a);
    double active = apparent * cos(a.current_angle * M_PI / 180.0);
    if (apparent <= 0.0 || fabs(active) < 0.01 * apparent)
        return 0.0;
    return (meter.measure(0, b, false).active_power / active - 1.0) * 100.0;
}

// The virtual bench source on the line "generator".
int sim_run_t::create_generator(std::string *message)
{
    const std::string name = "generator";
    sim_source_options_t bench_options;
    sim_line_settings_t line;
    if (device_settings(name, &bench_options, &line, message) != 0)
        return -1;
    switch (options_.source)
    {
    case SIM_SOURCE_PTS3_3C:
        generator_.bench.reset(new sim_pts3_3c_t(&bench_, bench_options, options_.seed));
        break;
    case SIM_SOURCE_KAIPU_P3001C:
        generator_.bench.reset(new sim_kaipu_t(&bench_, bench_options, options_.seed));
        break;
    case SIM_SOURCE_STAR_A:
    case SIM_SOURCE_STAR_B:
    case SIM_SOURCE_STAR_C:
        generator_.bench.reset(new sim_star_t(SIM_STAR_A + options_.source - SIM_SOURCE_STAR_A, &bench_,
                                              bench_options, options_.seed));
        break;
    case SIM_SOURCE_BJ:
        generator_.bench.reset(new sim_by2463m_t(&bench_, bench_options, options_.seed));
        break;
    case SIM_SOURCE_PTC8320M:
        // One error unit per meter, at the meter's slot in the configuration
        // (position - 1), reporting that meter's present energy error.
        generator_.bench.reset(new sim_ptc8320m_t(&bench_, bench_options, options_.seed, (int) meters_.size(),
                                                  [this](int slot) {
                                                      return meter_energy_error(*meters_[(size_t) slot].meter,
                                                                                bench_.get());
                                                  }));
        break;
    case SIM_SOURCE_TF9100:
        generator_.bench.reset(new sim_tf9100_t(&bench_, bench_options, options_.seed));
        break;
    default:
        generator_.bench.reset(new sim_pts3_3_t(&bench_, bench_options, options_.seed));
        break;
    }
    return open_instrument(name, path(name), path(name + ".log"), generator_.bench.get(), line, &generator_.line,
                           message);
}

// The reference meter of its own on the line "reference": the Star S6502,
// the stand-alone BY2463M in one of its variants, or the mixed reference's
// active-power instrument, with its voltage and current instruments on
// the lines "reference-voltage" and "reference-current". Each line takes
// its own --set items.
int sim_run_t::create_reference(std::string *message)
{
    const std::string name = "reference";
    sim_source_options_t options;
    sim_line_settings_t line;
    if (device_settings(name, &options, &line, message) != 0)
        return -1;
    reference_.type = options_.reference;
    if (options_.reference == "by2463m" || options_.reference == "by2463m-x")
        reference_.meter.reset(new sim_by2463m_meter_t(
            options_.reference == "by2463m" ? SIM_BY2463M_ASCII : SIM_BY2463M_BINARY, &bench_, options, options_.seed));
    else if (options_.reference == "mixed")
        reference_.meter.reset(new sim_mixed_instrument_t(SIM_MIXED_POWER, &bench_, options, options_.seed));
    else
        reference_.meter.reset(new sim_s6502_t(&bench_, options, options_.seed));
    if (open_instrument(name, path(name), path(name + ".log"), reference_.meter.get(), line, &reference_.line,
                        message)
        != 0)
        return -1;
    if (options_.reference != "mixed")
        return 0;
    static const struct
    {
        const char *name;
        int instrument;
    } others[] = {
        {"reference-voltage", SIM_MIXED_VOLTAGE},
        {"reference-current", SIM_MIXED_CURRENT},
    };
    for (const auto &other : others)
    {
        if (device_settings(other.name, &options, &line, message) != 0)
            return -1;
        sim_reference_unit_t unit;
        unit.type = options_.reference;
        unit.meter.reset(new sim_mixed_instrument_t(other.instrument, &bench_, options, options_.seed));
        if (open_instrument(other.name, path(other.name), path(std::string(other.name) + ".log"), unit.meter.get(),
                            line, &unit.line, message)
            != 0)
            return -1;
        extra_references_.push_back(std::move(unit));
    }
    return 0;
}

void sim_run_t::start()
{
    if (started_)
        return;
    for (sim_meter_unit_t &u : meters_)
        u.line->start();
    if (generator_.line)
        generator_.line->start();
    if (reference_.line)
        reference_.line->start();
    for (sim_reference_unit_t &u : extra_references_)
        u.line->start();
    started_ = true;
}

void sim_run_t::stop()
{
    for (sim_meter_unit_t &u : meters_)
        if (u.line)
            u.line->stop();
    if (generator_.line)
        generator_.line->stop();
    if (reference_.line)
        reference_.line->stop();
    for (sim_reference_unit_t &u : extra_references_)
        if (u.line)
            u.line->stop();
    started_ = false;
}

int sim_run_t::write_truth()
{
    std::vector<sim_truth_meter_t> list;
    for (sim_meter_unit_t &u : meters_)
        list.push_back({u.meter.get(), u.line->name()});
    return sim_write_truth_report(path("truth.csv"), list, sim_run_truth_currents(options_));
}

void sim_run_t::write_control_file()
{
    bench_values_t b = bench_.get();
    FILE *f = fopen(path("control").c_str(), "w");
    if (!f)
        return;
    fprintf(f,
            "# benchsim control file: the manual source's output. Edit and save;\n"
            "# benchsim applies changes within a second. 'key = value', where a\n"
            "# suffix .1 .2 .3 picks one phase (voltage.2 = 220).\n"
            "# Keys: voltage current angle on voltage-angle.2 voltage-angle.3\n"
            "#       frequency wiring neutral-open temperature current-range\n"
            "# and batch: a new number N puts the meters of batch N on the lines.\n"
            "# With a virtual bench as source, its next setting overrides the\n"
            "# source keys; neutral-open and temperature stay yours.\n");
    if (options_.source == SIM_SOURCE_STAR_C)
        fprintf(f,
                "# The Star source of type C is set by hand, here: at each of calbench's\n"
                "# prompts add the matching lines, save, then press Continue:\n"
                "#   Set the generator voltage to 230.0V.      voltage.1 = 230\n"
                "#   Turn the generator voltage off.           voltage.1 = 0\n"
                "#   Set current to 5.00A (100.0%% of 5.0A).    current.1 = 5 and current-range = 5\n"
                "#   Turn the generator current off.           current.1 = 0 and current-range = 0\n"
                "#   Set the generator phase to 60.0deg.       angle.1 = 60\n"
                "#   Set the generator freq. to 50.0Hz.        frequency = 50\n");
    for (int p = 0; p < BENCH_PHASES; p++)
        fprintf(f, "voltage.%d = %g\ncurrent.%d = %g\nangle.%d = %g\non.%d = %d\n", p + 1, b.phase[p].voltage, p + 1,
                b.phase[p].current, p + 1, b.phase[p].current_angle, p + 1, b.phase[p].output_on);
    fprintf(f,
            "voltage-angle.2 = %g\nvoltage-angle.3 = %g\nfrequency = %g\nwiring = %d\nneutral-open = %d\n"
            "temperature = %g\ncurrent-range = %g\n",
            b.voltage_angle[1], b.voltage_angle[2], b.frequency, b.wiring, b.neutral_open, b.temperature,
            b.current_range);
    fprintf(f, "batch = %d\n", batch_);
    fclose(f);
    struct stat st;
    if (stat(path("control").c_str(), &st) == 0)
        control_stamp_ = (long long) st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec + st.st_size;
}

std::string sim_run_t::poll_control_file()
{
    struct stat st;
    if (stat(path("control").c_str(), &st) != 0)
        return "";
    long long stamp = (long long) st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec + st.st_size;
    if (stamp == control_stamp_)
        return "";
    control_stamp_ = stamp;
    FILE *f = fopen(path("control").c_str(), "r");
    if (!f)
        return "";
    std::string text;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    // The batch is the simulator's, not the bench state's: its lines are
    // taken out here, the last one wins.
    std::string messages, rest, line;
    std::istringstream in(text);
    int batch = 0;
    while (std::getline(in, line))
    {
        size_t a = line.find_first_not_of(" \t");
        size_t eq = line.find('=');
        std::string key = a == std::string::npos || eq == std::string::npos || eq < a ? "" : line.substr(a, eq - a);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != "batch")
        {
            rest += line + "\n";
            continue;
        }
        std::string value = line.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        long number = 0;
        if (to_long(value.c_str(), 1, SIM_BATCH_MAX, &number) != 0)
            messages += "bad batch number in '" + line + "'\n";
        else
            batch = (int) number;
    }
    bench_.apply_file(rest, &messages);
    if (batch != 0 && batch != control_batch_ && batch != batch_)
        swap_batch(batch, nullptr);
    control_batch_ = batch;
    return messages;
}

int sim_run_t::write_config(std::string *message)
{
    std::vector<std::string> ports;
    for (sim_meter_unit_t &u : meters_)
        ports.push_back(u.line->link());
    sim_config_source_t source;
    source.source = options_.source;
    source.reference = options_.reference;
    source.baud = source.reference_baud = source.reference_voltage_baud = source.reference_current_baud =
        options_.line.baud;
    source.short_pattern = options_.short_pattern;
    source.limp = false;
    for (sim_meter_unit_t &u : meters_)
        source.limp = source.limp || (u.meter->profile()->features & SIM_FEATURE_LIMP);
    if (generator_.line)
    {
        source.port = generator_.line->link();
        source.baud = generator_.line->settings().baud;
    }
    if (reference_.line)
    {
        source.reference_port = reference_.line->link();
        source.reference_baud = reference_.line->settings().baud;
    }
    for (sim_reference_unit_t &u : extra_references_)
    {
        bool voltage = u.line->name() == "reference-voltage";
        (voltage ? source.reference_voltage_port : source.reference_current_port) = u.line->link();
        (voltage ? source.reference_voltage_baud : source.reference_current_baud) = u.line->settings().baud;
    }
    // The reference in use states the accuracy of its active-power
    // readings from its own scatter settings: a reference meter on a line
    // of its own (the mixed reference's active-power instrument), else the
    // source's reference side (the HC3100 behind the PTC8320M too). The
    // manual reference and the TF9100 alone read nothing of the bench's.
    source.accuracy_class = options_.accuracy_class;
    source.edition = options_.edition;
    source.rating = options_.rating;
    source.scaled = options_.rating_set != 0;
    source.all_tests = options_.all_tests != 0;
    // A source without a voltage setting holds the bench's start voltage.
    source.held_voltage = options_.bench.phase[0].voltage;
    source.reference_accuracy = source.reference_accuracy_pf05 = source.reference_accuracy_pf08c = -1.0;
    source.reference_due = options_.reference_due.empty() ? a_year_from_today() : options_.reference_due;
    source.decision_rule = options_.decision_rule;
    const char *reading = reference_.line ? "reference" : source_entry(options_.source).reads ? "generator" : nullptr;
    if (reading)
    {
        sim_source_options_t reference_options;
        sim_line_settings_t line;
        if (device_settings(reading, &reference_options, &line, message) != 0)
            return -1;
        source.reference_accuracy = sim_reference_power_error_bound(reference_options, power_factors[0].angle);
        source.reference_accuracy_pf05 = sim_reference_power_error_bound(reference_options, power_factors[1].angle);
        source.reference_accuracy_pf08c = sim_reference_power_error_bound(reference_options, power_factors[2].angle);
    }
    // The configuration names the meters' password, or on request another
    // one (to try a bench whose configuration does not match its meters).
    uint64_t config_password = options_.config_password_set ? options_.config_password : options_.password;
    left_out_.clear();
    std::string text =
        sim_run_config_text(ports, options_.line.baud, options_.bench, config_password,
                            options_.password_set || options_.config_password_set, calbench_command(), source,
                            &left_out_);
    for (const std::string &line : left_out_)
        fprintf(stderr, "benchsim: %s\n", line.c_str());
    std::string file = path("calibration-config.xml");
    std::string tmp = file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0
        || rename(tmp.c_str(), file.c_str()) != 0)
    {
        *message = "cannot write " + file + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

bool sim_is_date(const std::string &text)
{
    int year, month, day;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isdigit((unsigned char) text[i]))
            return false;
    if (sscanf(text.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3 || month < 1 || month > 12 || day < 1)
        return false;
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] && !(month == 2 && day == 29 && !leap);
}

// The virtual reference's calibration is due a year after today unless
// asked otherwise: a run today is within its calibration.
static std::string a_year_from_today(void)
{
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    t.tm_year += 1;
    t.tm_isdst = -1;
    timegm(&t); // 29 February on to 1 March
    char text[16];
    strftime(text, sizeof(text), "%Y-%m-%d", &t);
    return text;
}

// A reference's accuracy, percent, as the configuration states it: rounded
// up to two significant digits, since a stated bound must not be smaller
// than the true one, and no smaller than 0.001 for exact readings (a
// reference is never stated perfect).
static std::string accuracy_text(double percent)
{
    double a = std::max(percent, 0.001);
    double unit = pow(10.0, floor(log10(a)) - 1.0);
    // The allowance keeps a bound of exactly two digits from rising a step
    // through the last binary digit of its computation (0.57, computed as
    // 0.5700000000000001, stays 0.57).
    a = ceil(a / unit - 1e-9) * unit;
    char text[32];
    snprintf(text, sizeof(text), "%.2g", a);
    return text;
}

std::string sim_run_config_text(const std::vector<std::string> &ports, int baud, const bench_values_t &idle,
                                uint64_t password, int password_set, const std::string &calbench_command,
                                const sim_config_source_t &source, std::vector<std::string> *left_out)
{
    std::string x;
    char line[512];
    const char *type = sim_source_type_id(source.source);
    std::string reference = source.reference.empty() ? sim_source_reference(source.source) : source.reference;
    x += "<?xml version=\"1.0\"?>\n";
    if (source.source == SIM_SOURCE_MANUAL)
        x += "<!-- Written by benchsim. Start calbench in this directory with the\n"
             "     manual reference readings of the simulated source:\n"
             "       " + calbench_command + "\n"
             "     The source follows the file 'control' here, not calbench. -->\n";
    else if (source.source == SIM_SOURCE_STAR_C)
        x += "<!-- Written by benchsim. Start calbench in this directory:\n"
             "       " + calbench_command + "\n"
             "     The Star source of type C is set by hand: answer each of calbench's\n"
             "     prompts by setting the source in the file 'control' here (phase A:\n"
             "     voltage.1, current.1 with current-range, the range the prompt names,\n"
             "     angle.1, frequency; see the comment in that file), save it, then\n"
             "     press Continue. The virtual Star S6502 on the line 'reference' is\n"
             "     the reference meter. -->\n";
    else if (source.source == SIM_SOURCE_TF9100)
        x += "<!-- Written by benchsim. Start calbench in this directory:\n"
             "       " + calbench_command + "\n"
             "     The virtual TF9100 source follows calbench on phase A (a single-phase\n"
             "     bench) and never answers. "
             + (reference == "mixed"
                    ? std::string("The mixed reference meter's instruments print\n"
                                  "     their readings on the lines 'reference-voltage' (voltage),\n"
                                  "     'reference-current' (current) and 'reference' (active power). -->\n")
                    : std::string("With the reference meter tf9100 nothing\n"
                                  "     measures: this run has no reference readings. -->\n"));
    else if (sim_reference_line(source.source, reference))
        x += "<!-- Written by benchsim. Start calbench in this directory:\n"
             "       " + calbench_command + "\n"
             "     The virtual " + std::string(type) + " source follows calbench on phase A (a single-phase\n"
             "     bench); the virtual " + line_reference_name(source.source, reference)
             + "\n     on the line 'reference' is the reference meter. -->\n";
    else if (source.source == SIM_SOURCE_PTC8320M)
        x += "<!-- Written by benchsim. Start calbench in this directory:\n"
             "       " + calbench_command + "\n"
             "     The virtual PTC8320M source follows calbench on phase A (a single-phase\n"
             "     bench), with an error unit per meter: the meter at position p has the\n"
             "     unit at address 0x42 + p - 1. The virtual HC3100 reference meter answers\n"
             "     behind the source's pass-through on the line 'generator': it has no\n"
             "     port of its own. -->\n";
    else if (source.source == SIM_SOURCE_BJ)
        x += "<!-- Written by benchsim. Start calbench in this directory:\n"
             "       " + calbench_command + "\n"
             "     The virtual BY2463M source follows calbench on phase A (a single-phase\n"
             "     bench); calbench reads the source's own reference readings through it. -->\n";
    else
        x += "<!-- Written by benchsim. Start calbench in this directory:\n"
             "       " + calbench_command + "\n"
             "     The virtual " + std::string(type) + " bench is source and reference meter.\n"
             "     It switches on the current of each phase that calbench marks active. -->\n";
    x += "<calibration-config>\n";
    if (password_set)
    {
        snprintf(line, sizeof(line), "  <password pw=\"Password %llx\"/>\n", (unsigned long long) password);
        x += line;
    }
    // The defaults are the virtual meters' factory factors.
    x += "  <cal-defaults>\n";
    for (int p = 1; p <= 3; p++)
    {
        snprintf(line, sizeof(line),
                 "    <phase id=\"%d\">\n"
                 "      <voltage normal=\"%d\" limp=\"%d\"/>\n"
                 "      <current normal=\"%d\" limp=\"%d\"/>\n"
                 "      <power normal=\"%d\"/>\n",
                 p, SIM_FACTORY_V_RMS, SIM_FACTORY_V_RMS_LIMP, SIM_FACTORY_I_RMS, SIM_FACTORY_I_RMS_LIMP,
                 SIM_FACTORY_ACTIVE_POWER);
        x += line;
        if (p == 1)
        {
            // Phase-correction points for meters with dynamic phase correction:
            // target phase 0 and gain 1 from 1 A to 100 A.
            x += "      <correction id=\"1\">\n";
            for (int amps : {1, 2, 3, 4, 5, 10, 15, 20, 25, 30, 40, 50, 60, 80, 100})
            {
                snprintf(line, sizeof(line), "        <step current=\"%d\" phase=\"0\" gain=\"1\"/>\n", amps);
                x += line;
            }
            x += "      </correction>\n";
        }
        x += "    </phase>\n";
    }
    snprintf(line, sizeof(line),
             "    <phase id=\"neutral\">\n"
             "      <current normal=\"%d\" limp=\"%d\"/>\n"
             "      <power normal=\"%d\"/>\n"
             "    </phase>\n",
             SIM_FACTORY_I_RMS, SIM_FACTORY_I_RMS_LIMP, SIM_FACTORY_ACTIVE_POWER);
    x += line;
    x += "  </cal-defaults>\n";
    for (size_t i = 0; i < ports.size(); i++)
    {
        snprintf(line, sizeof(line), "  <meter position=\"%zu\">\n    <port name=\"%s\" speed=\"%d\"/>\n  </meter>\n",
                 i + 1, ports[i].c_str(), baud);
        x += line;
    }
    if (source.source == SIM_SOURCE_MANUAL)
        x += "  <generator>\n    <type id=\"manual\"/>\n  </generator>\n";
    else
    {
        snprintf(line, sizeof(line),
                 "  <generator>\n    <type id=\"%s\"/>\n    <port name=\"%s\" speed=\"%d\"/>\n  </generator>\n", type,
                 source.port.c_str(), source.baud);
        x += line;
    }
    // A made-up laboratory and the virtual reference's made-up identity,
    // for the certificates.
    x += "  <laboratory name=\"Bench laboratory\" address=\"1 Test Street, Testtown\"/>\n";
    x += "  <ambient temperature=\"23.0\"/>\n";
    x += "  <reference-meter serial=\"SIM-REF-0001\" certificate=\"SIM-CAL-0001\"";
    if (!source.reference_due.empty())
        x += " calibration-due=\"" + source.reference_due + "\"";
    x += ">\n    <type id=\"" + reference + "\"/>\n";
    // The mixed reference's port is its active-power instrument's; its
    // voltage and current instruments have ports of their own.
    const struct
    {
        const char *element;
        const std::string &port;
        int baud;
    } reference_ports[] = {
        {"port", source.reference_port, source.reference_baud},
        {"voltage-port", source.reference_voltage_port, source.reference_voltage_baud},
        {"current-port", source.reference_current_port, source.reference_current_baud},
    };
    for (const auto &p : reference_ports)
        if (!p.port.empty())
        {
            snprintf(line, sizeof(line), "    <%s name=\"%s\" speed=\"%d\"/>\n", p.element, p.port.c_str(), p.baud);
            x += line;
        }
    if (source.reference_accuracy >= 0.0)
        x += "    <accuracy percent=\"" + accuracy_text(source.reference_accuracy) + "\" pf05=\"" +
             accuracy_text(source.reference_accuracy_pf05) + "\" pf08c=\"" +
             accuracy_text(source.reference_accuracy_pf08c) + "\" form=\"bound\"/>\n";
    x += "  </reference-meter>\n";
    // Every phase of the bench is in use (one with a single-phase source);
    // single-phase meters sit on phase A.
    if (source.source != SIM_SOURCE_MANUAL)
        x += "  <num_of_phases value=\"" + std::to_string(sim_source_phases(source.source)) + "\"/>\n";
    snprintf(line, sizeof(line), "  <idle voltage=\"%g\" current=\"%g\" phase=\"%g\" frequency=\"%g\"/>\n",
             idle.phase[0].voltage, idle.phase[0].current, idle.phase[0].current_angle, idle.frequency);
    x += line;
    if (!source.accuracy_class.empty())
    {
        // The virtual meters' registers count 0.1 Wh a step.
        // The 2003 edition is the configuration's default.
        x += "  <accuracy-class name=\"" + source.accuracy_class + "\"" +
             (source.edition == 2020 ? " edition=\"2020\"" : "") +
             (source.decision_rule.empty() ? "" : " rule=\"" + source.decision_rule + "\"") +
             " register-step=\"0.1\"/>\n";
    }
    x += "  <test-pattern>\n";
    sim_pattern_request_t request;
    request.source = source.source;
    request.short_pattern = source.short_pattern;
    request.limp = source.limp;
    request.rating = source.rating;
    request.scaled = source.scaled;
    request.accuracy_class = source.accuracy_class;
    request.edition = source.edition;
    request.all_tests = source.all_tests;
    request.held_voltage = source.held_voltage;
    for (const sim_pattern_step_t &st : sim_run_pattern(request, left_out))
    {
        std::string step = std::string("    <step type=\"") + st.type + "\"";
        if (st.current >= 0.0)
        {
            snprintf(line, sizeof(line), " voltage=\"%g\" current=\"%g\" phase=\"%g\"", st.voltage, st.current,
                     st.phase);
            step += line;
        }
        else if (st.voltage > 0.0)
        {
            snprintf(line, sizeof(line), " voltage=\"%g\"", st.voltage);
            step += line;
        }
        if (st.duration > 0)
            step += " duration=\"" + std::to_string(st.duration) + "\"";
        x += step + "/>\n";
    }
    x += "  </test-pattern>\n";
    x += "</calibration-config>\n";
    return x;
}
