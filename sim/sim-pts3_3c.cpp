// The virtual PTS3.3C: short mnemonics, each command ending in a line feed,
// except the set-up commands "SPn,m", which come without one and run into
// each other and into the next command on the same line. Replies end in
// one line feed. "BSY" answers "BSY=0" when done ("BSY=1" while busy),
// "SE" answers "SE=E00S00000" when no error is queued; with the bench
// setting bare-status the forms are "0" and "E00S00000". Value replies are
// a prefix and three comma-separated numbers (one for the error unit); a
// value the bench cannot give is eight minus signs.
// U, I, W, PH and FRQ enter per-phase values; SET puts what was entered
// into force and switches the output on; OFF switches the output off,
// OFF3 the currents.
#include "sim/sim-pts.h"

#include <cctype>
#include <cstdio>

namespace
{
const char *const UNAVAILABLE = "--------";

// Reading queries by their number after '?'.
const struct
{
    const char *number;
    int what;
    const char *prefix;
    int decimals;
} queries[] = {
    {"2", Q_VOLT, "SA,", 4},
    {"1", Q_CURR, "S@,", 5},
    {"9", Q_ANGLE, "SH,", 4},
    {"6", Q_ACTIVE, "SE,", 3},
    {"7", Q_REACTIVE, "SF,", 3},
    {"8", Q_APPARENT, "SG,", 3},
};

bool whole(const std::string &arg, double *out)
{
    if (arg.empty())
        return false;
    for (char c : arg)
        if (c < '0' || c > '9')
            return false;
    return sim_source_number(arg, out);
}

// "k,x" with k a phase 1 to 3 and x a number within limits.
bool phase_value(const std::string &arg, double lo, double hi, int *phase, double *value)
{
    if (arg.size() < 3 || arg[0] < '1' || arg[0] > '3' || arg[1] != ',')
        return false;
    *phase = arg[0] - '1';
    return sim_source_number(arg.substr(2), value) && *value >= lo && *value <= hi;
}
}

sim_pts3_3c_t::sim_pts3_3c_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed)
    : sim_pts_bench_t("pts3_3c", bench, options, seed), entered_(staged_)
{
}

std::string sim_pts3_3c_t::error_reply(bool error) const
{
    const char *code = error ? "E01S00000" : "E00S00000";
    return options_.bare_status ? code : std::string("SE=") + code;
}

int sim_pts3_3c_t::handle(const std::string &line, double now, std::string *reply)
{
    // Leading set-up commands "SP<n>,<m>", run together without line feeds.
    size_t i = 0;
    while (line.compare(i, 2, "SP") == 0)
    {
        size_t j = i + 2;
        size_t digits = j;
        while (j < line.size() && isdigit((unsigned char) line[j]))
            j++;
        if (j == digits || j >= line.size() || line[j] != ',')
            return -1;
        digits = ++j;
        while (j < line.size() && isdigit((unsigned char) line[j]))
            j++;
        if (j == digits)
            return -1;
        i = j;
    }
    if (i == line.size())
        return 0;
    return handle_one(line.substr(i), now, reply);
}

int sim_pts3_3c_t::handle_one(const std::string &command, double now, std::string *reply)
{
    size_t split = 0;
    while (split < command.size() && (isalpha((unsigned char) command[split]) || command[split] == '?'))
        split++;
    std::string m = command.substr(0, split);
    std::string arg = command.substr(split);
    double value = 0.0;
    int phase = 0;

    if (m == "BSY" && arg.empty())
    {
        bool b = busy(now);
        *reply = options_.bare_status ? (b ? "1" : "0") : (b ? "BSY=1" : "BSY=0");
        return 1;
    }
    if (m == "SE" && arg.empty())
    {
        *reply = take_error();
        return 1;
    }
    if (m == "?")
    {
        if (arg == "10")
        {
            // No meter pulses reach the virtual error unit: no error to give.
            *reply = std::string("SI,") + UNAVAILABLE;
            return 1;
        }
        for (const auto &q : queries)
        {
            if (arg != q.number)
                continue;
            sim_source_reading_t r = reading(now);
            const double *v = sim_source_values(r, q.what);
            std::string out = q.prefix;
            for (int p = 0; p < BENCH_PHASES; p++)
            {
                char text[48];
                if (q.what == Q_ANGLE && !r.angle_valid[p])
                    snprintf(text, sizeof(text), "%s", UNAVAILABLE);
                else
                    snprintf(text, sizeof(text), "%.*f", q.decimals, v[p]);
                if (p > 0)
                    out += ',';
                out += text;
            }
            *reply = out;
            return 1;
        }
        return -1;
    }

    sim_source_settings_t &e = entered_;
    if ((m == "P" || m == "N") && (arg == "3" || arg == "4"))
    {
        e.wiring = arg == "3" ? 3 : 4;
        e.reactive = m == "N";
        return 0;
    }
    if (m == "PH" && phase_value(arg, -360.0, 360.0, &phase, &value))
    {
        e.voltage_angle[phase] = value;
        return 0;
    }
    if (m == "U" && phase_value(arg, 0.0, 480.0, &phase, &value))
    {
        e.voltage[phase] = value;
        return 0;
    }
    if (m == "I" && phase_value(arg, 0.0, 120.0, &phase, &value))
    {
        e.current[phase] = value;
        return 0;
    }
    if (m == "W" && phase_value(arg, -360.0, 360.0, &phase, &value))
    {
        e.current_angle[phase] = value;
        return 0;
    }
    if (m == "FRQ" && sim_source_number(arg, &value) && value >= 45.0 && value <= 65.0)
    {
        e.frequency = value;
        return 0;
    }
    if ((m == "TF" || m == "TU" || m == "cp") && whole(arg, &value))
        return 0;   // error unit: measuring time, pulses per measurement, meter constant
    if ((m == "MODE" && arg == "0") || (m == "AUT" && arg.empty())
        || (m == "FF" && (arg.empty() || arg == "0" || arg == "1" || arg == "2")))
    {
        // Operating mode, automatic ranges, the error unit's start, stop and
        // measurement: the bench is busy for a while, the output unchanged.
        commit(now);
        return 0;
    }
    if (m == "SET" && arg.empty())
    {
        staged_ = e;
        staged_.running = 1;
        for (int &on : staged_.current_on)
            on = 1;
        commit(now);
        return 0;
    }
    if (m == "OFF" && (arg.empty() || arg == "3"))
    {
        if (arg.empty())
            staged_.running = 0;
        else
            for (int &on : staged_.current_on)
                on = 0;
        commit(now);
        return 0;
    }
    return -1;
}
