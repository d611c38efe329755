// The virtual PTS3.3: SCPI-style commands, one per line ending in a line
// feed; replies end in one line feed. Completion query "*OPC?" answers "0"
// when done and "1" while busy; the error query answers "0" when no error
// is queued. Value replies are three numbers separated by a comma and a
// space (phases A, B, C), or one number for the error unit.
// The source takes one voltage, current and current angle for all phases;
// CURR1 to CURR3 switch each phase's current, ROT sets the voltage angles.
#include "sim/sim-pts.h"

#include <cstdio>

namespace
{
const struct
{
    const char *text;
    int what;
    int decimals;
} queries[] = {
    {":READ:VOLT:AMPL? ALL", Q_VOLT, 4},
    {":READ:CURR:AMPL? ALL", Q_CURR, 5},
    {":READ:ANGL:PHAS? ALL", Q_ANGLE, 4},
    {":READ:POW:ACT? ALL", Q_ACTIVE, 3},
    {":READ:POW:REAC? ALL", Q_REACTIVE, 3},
    {":READ:POW:APP? ALL", Q_APPARENT, 3},
};

enum
{
    C_COND, C_ERR_MEAS, C_MEAS, C_ROT, C_CURR1, C_CURR2, C_CURR3, C_VOLT, C_CURR, C_PHAS, C_FREQ,
    C_ERR_TIM, C_ERR_COND, C_ERR_PULS, C_ERR_CONS, C_ERR_START, C_ERR_STOP, C_PATH, C_COUP, C_RUN, C_STOP,
};

// Argument kinds: none, a number within limits, a whole number within
// limits, a fixed word.
enum { ARG_NONE, ARG_NUMBER, ARG_WHOLE, ARG_WORD };

const struct
{
    const char *header;
    int command;
    int arg;
    double lo, hi;
    const char *word;     // ARG_WORD: the words accepted, separated by '|'
} commands[] = {
    {":SOUR:COND", C_COND, ARG_WHOLE, 2, 4, nullptr},
    {":CONF:PROB:ERR:MEAS", C_ERR_MEAS, ARG_WORD, 0, 0, "P|Q"},
    {":CONF:PROB:MEAS", C_MEAS, ARG_WORD, 0, 0, "P|Q"},
    {":SOUR:OPER:ROT", C_ROT, ARG_WHOLE, 0, 1, nullptr},
    {":SOUR:OPER:CURR1", C_CURR1, ARG_WHOLE, 0, 1, nullptr},
    {":SOUR:OPER:CURR2", C_CURR2, ARG_WHOLE, 0, 1, nullptr},
    {":SOUR:OPER:CURR3", C_CURR3, ARG_WHOLE, 0, 1, nullptr},
    {":SOUR:PLE:VOLT", C_VOLT, ARG_NUMBER, 0, 480, nullptr},
    {":SOUR:PLE:CURR", C_CURR, ARG_NUMBER, 0, 120, nullptr},
    {":SOUR:PLE:PHAS", C_PHAS, ARG_NUMBER, -360, 360, nullptr},
    {":SOUR:PLE:FREQ", C_FREQ, ARG_NUMBER, 45, 65, nullptr},
    {":CONF:PROB:ERR:TIM", C_ERR_TIM, ARG_WHOLE, 1, 3600, nullptr},
    {":CONF:PROB:ERR:COND", C_ERR_COND, ARG_WORD, 0, 0, "PULS"},
    {":CONF:PROB:ERR:PULS", C_ERR_PULS, ARG_WHOLE, 0, 1000000, nullptr},
    {":CONF:PROB:ERR:CONS", C_ERR_CONS, ARG_WHOLE, 0, 100000000, nullptr},
    {":CONF:PROB:ERR:START", C_ERR_START, ARG_NONE, 0, 0, nullptr},
    {":CONF:PROB:ERR:STOP", C_ERR_STOP, ARG_NONE, 0, 0, nullptr},
    {":SYSTEM:PATH", C_PATH, ARG_WORD, 0, 0, "120A"},
    {":INP:CURR:COUP", C_COUP, ARG_WORD, 0, 0, "120A"},
    {":SOUR:OPER:RUN", C_RUN, ARG_NONE, 0, 0, nullptr},
    {":SOUR:OPER:STOP", C_STOP, ARG_NONE, 0, 0, nullptr},
};

bool word_in(const std::string &arg, const char *words)
{
    std::string list = std::string("|") + words + "|";
    return !arg.empty() && arg.find('|') == std::string::npos && list.find("|" + arg + "|") != std::string::npos;
}

bool whole(const std::string &arg, double *out)
{
    if (arg.empty())
        return false;
    for (char c : arg)
        if (c < '0' || c > '9')
            return false;
    return sim_source_number(arg, out);
}
}

sim_pts3_3_t::sim_pts3_3_t(bench_state_t *bench, const sim_source_options_t &options, unsigned seed)
    : sim_pts_bench_t("pts3_3", bench, options, seed)
{
}

std::string sim_pts3_3_t::error_reply(bool error) const
{
    return error ? "-113,\"Undefined header\"" : "0";
}

int sim_pts3_3_t::handle(const std::string &line, double now, std::string *reply)
{
    if (line == "*OPC?")
    {
        *reply = busy(now) ? "1" : "0";
        return 1;
    }
    if (line == ":SYST:ERR?")
    {
        *reply = take_error();
        return 1;
    }
    if (line == "*CLS")
    {
        clear_errors();
        return 0;
    }
    for (const auto &q : queries)
    {
        if (line != q.text)
            continue;
        sim_source_reading_t r = reading(now);
        const double *v = sim_source_values(r, q.what);
        char text[160];
        snprintf(text, sizeof(text), "%.*f, %.*f, %.*f", q.decimals, v[0], q.decimals, v[1], q.decimals, v[2]);
        *reply = text;
        return 1;
    }
    if (line == ":READ:PROB:ERR?")
    {
        // No meter pulses reach the virtual error unit: it has no error to report.
        *reply = "0.0000";
        return 1;
    }

    size_t space = line.find(' ');
    std::string header = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    for (const auto &c : commands)
    {
        if (header != c.header)
            continue;
        double value = 0.0;
        bool ok = c.arg == ARG_NONE     ? arg.empty() && space == std::string::npos
                  : c.arg == ARG_WORD   ? word_in(arg, c.word)
                  : c.arg == ARG_WHOLE  ? whole(arg, &value) && value >= c.lo && value <= c.hi
                                        : sim_source_number(arg, &value) && value >= c.lo && value <= c.hi;
        if (!ok)
            return -1;
        sim_source_settings_t &s = staged_;
        switch (c.command)
        {
        case C_COND:
            if (value == 2.0 || value == 3.0 || value == 4.0)
                s.wiring = (int) value;
            else
                return -1;
            break;
        case C_ERR_MEAS:
        case C_MEAS:
            s.reactive = arg == "Q";
            break;
        case C_ROT:
            s.voltage_angle[0] = 0.0;
            s.voltage_angle[1] = value == 0.0 ? 120.0 : 240.0;
            s.voltage_angle[2] = value == 0.0 ? 240.0 : 120.0;
            break;
        case C_CURR1:
        case C_CURR2:
        case C_CURR3:
            s.current_on[c.command - C_CURR1] = value != 0.0;
            break;
        case C_VOLT:
            for (double &v : s.voltage)
                v = value;
            break;
        case C_CURR:
            for (double &v : s.current)
                v = value;
            break;
        case C_PHAS:
            for (double &v : s.current_angle)
                v = value;
            break;
        case C_FREQ:
            s.frequency = value;
            break;
        case C_RUN:
            s.running = 1;
            break;
        case C_STOP:
            s.running = 0;
            break;
        default:
            // The error unit's settings and the current path: accepted and
            // kept busy like any other setting; nothing of them reaches the
            // bench state.
            break;
        }
        commit(now);
        return 0;
    }
    return -1;
}
