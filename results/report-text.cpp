/*
 * The report as text: the list of runs and a meter's runs as aligned
 * columns, a run's points as CSV with every number exact, and its
 * verification points as a table.
 */
#include "results/report-internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

/* ---- list of runs ---- */

/* A table as aligned columns, its first row the heads: numbers to the
   right, text to the left, no padding at the end of a line. */
static void write_columns(std::ostream &out, const std::vector<std::vector<std::string>> &table,
                          const std::vector<bool> &numeric)
{
    // The column count comes from the numeric flags, and every row, heads included, is read at
    // that many cells, so each row must have at least that many.
    const size_t columns = numeric.size();
    std::vector<size_t> width(columns, 0);
    // A first pass finds each column's widest cell, so that the second pass can pad every cell to
    // it.
    for (const auto &row : table)
        for (size_t c = 0; c < columns; c++)
            width[c] = std::max(width[c], row[c].size());
    for (const auto &row : table)
    {
        std::string line;
        for (size_t c = 0; c < columns; c++)
        {
            // This can't go below zero because the width is the maximum over all rows, this one
            // included.
            std::string pad(width[c] - row[c].size(), ' ');
            // Numbers are padded on the left and text on the right, except text in the last
            // column, so lines carry no trailing spaces; with widths 3 and 5 and flags
            // {true,false}, the row {"7","ab"} becomes "  7  ab".
            std::string cell = numeric[c] ? pad + row[c] : row[c] + (c + 1 < columns ? pad : "");
            line += (c ? "  " : "") + cell;
        }
        out << line << '\n';
    }
}

void report_write_run_list(std::ostream &out, const std::vector<report_run_line_t> &runs)
{
    std::vector<std::vector<std::string>> table = {{"run", "bench", "started", "ended", "source", "reference",
                                                    "outcome", "meters", "calibrated", "verified", "failed",
                                                    "not calibrated", "accepted", "rejected", "undecided"}};
    // A run with no end time shows "not completed" in its own column instead of an empty cell.
    for (const report_run_line_t &r : runs)
        table.push_back({std::to_string(r.id), r.bench, r.started, r.ended ? *r.ended : "not completed",
                         r.source_type, r.reference_type, r.outcome, std::to_string(r.meters),
                         std::to_string(r.calibrated), std::to_string(r.verified), std::to_string(r.failed),
                         std::to_string(r.not_calibrated), std::to_string(r.accepted), std::to_string(r.rejected),
                         std::to_string(r.undecided)});
    // There is one flag per head, in the same order: the id and the seven counts are
    // right-aligned.
    write_columns(out, table,
                  {true, false, false, false, false, false, false, true, true, true, true, true, true, true, true});
}

void report_write_meter_history(std::ostream &out, const std::vector<report_meter_run_t> &runs)
{
    std::vector<std::vector<std::string>> table = {
        {"run", "bench", "started", "outcome", "meter", "address", "meter outcome", "class", "acceptance", "reason"}};
    for (const report_meter_run_t &r : runs)
    {
        /* Why the meter failed, then why it was not accepted. */
        std::string reason;
        // The outcome's reason comes first, then the acceptance's, joined by "; " and skipping
        // missing or empty ones; with "no pulse" and no acceptance reason the cell is "no pulse",
        // and with neither it is "-".
        for (const results_value_t &why : {r.outcome_reason, r.acceptance_reason})
            if (why && !why->empty())
                reason += (reason.empty() ? "" : "; ") + *why;
        // Slots are stored from zero and shown from one.
        table.push_back({std::to_string(r.run_id), r.bench, r.started, r.run_outcome, std::to_string(r.slot + 1),
                         r.address ? *r.address : "-", r.meter_outcome ? *r.meter_outcome : "-",
                         r.accuracy_class ? *r.accuracy_class : "-", r.acceptance ? *r.acceptance : "-",
                         reason.empty() ? "-" : reason});
    }
    write_columns(out, table, {true, false, false, false, true, false, false, false, false, false});
}

/* ---- CSV ---- */

std::string report_csv_field(const std::string &text)
{
    // Only a comma, quote, CR or LF forces quoting; otherwise the text goes out unchanged.
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
    {
        // Inside quotes a quote is doubled, so a"b is written as "a""b".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

/* A number exact enough to read back as the same value, short where it can
   be. */
static std::string exact_number(double v)
{
    // The 15-digit form is tried first for shortness, and it is kept only if strtod reads it back
    // to exactly v, as 0.1 does.
    std::string text = report_significant(v, 15);
    if (strtod(text.c_str(), nullptr) != v)
        text = report_significant(v, 17);
    return text;
}

static std::string exact_number(const report_number_t &v)
{
    // A missing number becomes an empty field rather than a zero.
    return v ? exact_number(*v) : std::string();
}

void report_write_csv(std::ostream &out, const report_run_t &run)
{
    // The heads match the fields array below one for one and in order, so a new column needs both
    // a head and a field in the same place.
    out << "run,meter,port,serial_number,step,kind,channel,voltage_set,current_set,phase_set,frequency_set,pf,"
           "meter_voltage,meter_current,meter_power,ref_voltage,ref_current,ref_power,ref_reactive_power,"
           "voltage_error_pct,current_error_pct,power_error_pct,limit_pct,verdict,label,uncertainty_pct,coverage_factor,"
           "duration_s,register_steps,meter_energy_wh,ref_energy_wh,address,acceptance,acceptance_reason,reason\n";
    for (const report_meter_t &m : run.meters)
        for (const report_point_t &p : m.points)
        {
            // A verify point with a pass flag gets "pass" for 1 and "FAIL" for any other value; a
            // point that report_judged_point accepts then takes its own verdict text instead; all
            // others leave the cell empty.
            bool verify = p.kind == "verify";
            std::string verdict;
            if (verify && p.passed)
                verdict = *p.passed == 1 ? "pass" : "FAIL";
            if (report_judged_point(p))
                verdict = report_text_of(p.verdict);
            // The kind is renamed for readers: "verify" becomes "after", "test" becomes "before",
            // and any other kind, such as "accuracy", stays as stored.
            const std::string fields[] = {
                std::to_string(run.id),
                std::to_string(m.slot + 1),
                m.port,
                report_text_of(m.serial_number),
                std::to_string(p.step),
                verify ? "after" : p.kind == "test" ? "before" : p.kind,
                report_channel_name(p.channel),
                exact_number(p.voltage_set),
                exact_number(p.current_set),
                exact_number(p.phase_set),
                exact_number(p.frequency_set),
                report_power_factor(p.phase_set),
                exact_number(p.meter_voltage),
                exact_number(p.meter_current),
                exact_number(p.meter_power),
                exact_number(p.ref_voltage),
                exact_number(p.ref_current),
                exact_number(p.ref_power),
                exact_number(p.ref_reactive_power),
                exact_number(p.voltage_error),
                exact_number(p.current_error),
                exact_number(p.power_error),
                exact_number(p.error_limit),
                verdict,
                report_text_of(p.label),
                exact_number(p.uncertainty),
                exact_number(p.coverage_factor),
                exact_number(p.duration),
                p.register_steps ? std::to_string(*p.register_steps) : std::string(),
                exact_number(p.meter_energy),
                exact_number(p.ref_energy),
                report_text_of(m.address),
                report_text_of(m.acceptance),
                report_text_of(m.acceptance_reason),
                report_text_of(p.reason),
            };
            // Commas go between fields only, so no line ends with one.
            bool first = true;
            for (const std::string &f : fields)
            {
                out << (first ? "" : ",") << report_csv_field(f);
                first = false;
            }
            out << '\n';
        }
}

/* ---- verification table ---- */

void report_write_verification(std::ostream &out, const report_run_t &run)
{
    char line[160];
    // The heads use the same widths as the rows below, so the columns line up.
    snprintf(line, sizeof(line), "%-5s %-7s %9s %5s %10s %7s %s\n", "meter", "channel", "current", "pf", "error%",
             "limit%", "verdict");
    out << line;
    for (const report_meter_t &m : run.meters)
        for (const report_point_t &p : m.points)
        {
            // Only verification points are listed; the other kinds of point appear in the CSV
            // instead.
            if (p.kind != "verify")
                continue;
            // A missing pass flag shows "-", 1 shows "pass", and any other value shows "FAIL".
            std::string verdict = p.passed ? (*p.passed == 1 ? "pass" : "FAIL") : "-";
            // A missing error or limit prints "-" in its column rather than a number.
            snprintf(line, sizeof(line), "%-5d %-7s %9s %5s %10s %7s %s\n", m.slot + 1,
                     report_channel_name(p.channel).c_str(), report_significant(p.current_set).c_str(),
                     report_power_factor(p.phase_set).c_str(),
                     p.power_error ? report_error_text(*p.power_error).c_str() : "-",
                     p.error_limit ? report_significant(*p.error_limit).c_str() : "-", verdict.c_str());
            out << line;
        }
}
