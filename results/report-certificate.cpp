/*
 * A meter's certificate of its class test on the run's page, whole on a
 * printed page of its own: its number, the laboratory, the date, the meter
 * and its ratings, the method, the reference with its calibration, the
 * ambient temperature, what it was judged by, its outcome and acceptance,
 * the tests not made, its points with their verdicts and their plot, the
 * energy tests of its register, the coverage of U, the decision rule in
 * words and who made the test.
 */
#include "results/report-internal.h"

#include <cmath>
#include <cstdio>

#include "meter/uncertainty.h"

/* The mark of a point whose U exceeds a third of its limit, and its
   footnote below the table. */
#define LARGE_U_MARK "&#8224;"
#define LARGE_U_NOTE                                                                                                   \
    "<p class=\"note\">" LARGE_U_MARK " U exceeds a third of the limit: the verdict rests on a large "                \
    "uncertainty.</p>\n"

std::vector<const report_point_t *> report_not_made(const report_meter_t &meter)
{
    std::vector<const report_point_t *> out;
    for (const report_point_t &p : meter.points)
        if (p.reason)
            out.push_back(&p);
    return out;
}

/* An energy test's limit as its test reads it: register steps for the
   no-load test (at most) and the starting test (at least), percent for the
   register test. */
static std::string energy_limit_html(const report_point_t &p)
{
    if (!p.error_limit)
        return "&mdash;";
    std::string steps = report_significant(*p.error_limit) + (*p.error_limit == 1.0 ? " step" : " steps");
    if (p.kind == "no-load")
        return "at most " + steps;
    if (p.kind == "starting")
        return "at least " + steps;
    return "&#177;" + report_significant(*p.error_limit) + " %";
}

/* A measured point's U, marked when it exceeds a third of its limit
   (*marked set then), and its coverage factor: two cells. */
static std::string uncertainty_cells(const report_point_t &p, bool *marked)
{
    std::string u = p.uncertainty ? report_fixed(*p.uncertainty, 4) : "&mdash;";
    if (p.uncertainty && p.error_limit && uncertainty_large_for_limit(*p.uncertainty, std::fabs(*p.error_limit)))
    {
        u += "&#160;<span class=\"large-u\">" LARGE_U_MARK "</span>";
        *marked = true;
    }
    return "<td class=\"num\">" + u + "</td><td class=\"num\">" +
           (p.coverage_factor ? report_fixed(*p.coverage_factor, 2) : "&mdash;") + "</td>";
}

/* The table of a meter's energy tests, in the order they ran; nothing
   when it has none. */
static void write_energy_tests(std::ostream &out, const report_meter_t &m)
{
    bool any = false, marked = false;
    for (const report_point_t &p : m.points)
    {
        const char *test = report_energy_test_name(p);
        if (!test)
            continue;
        if (!any)
            out << "<h4>Energy tests</h4>\n<table class=\"energy\">\n<tr><th>Test</th><th>Voltage (V)</th>"
                   "<th>Current (A)</th><th>Duration (s)</th><th>Register steps</th><th>Registered energy (Wh)</th>"
                   "<th>Reference energy (Wh)</th><th>Error (%)</th><th>U (%)</th><th>k</th><th>Limit</th>"
                   "<th>Verdict</th></tr>\n";
        any = true;
        out << "<tr><td>" << test << "</td><td class=\"num\">" << report_significant(p.voltage_set)
            << "</td><td class=\"num\">" << report_significant(p.current_set) << "</td>";
        if (p.reason)
        {
            out << "<td colspan=\"8\" class=\"not-made\">not made: " << report_html_escape(*p.reason) << "</td><td>"
                << report_class_word_html(p.verdict) << "</td></tr>\n";
            continue;
        }
        out << "<td class=\"num\">"
            << (p.duration ? report_significant(*p.duration) : "&mdash;") << "</td><td class=\"num\">"
            << (p.register_steps ? std::to_string(*p.register_steps) : "&mdash;") << "</td><td class=\"num\">"
            << (p.meter_energy ? report_significant(*p.meter_energy) : "&mdash;") << "</td><td class=\"num\">"
            << (p.ref_energy ? report_significant(*p.ref_energy) : "&mdash;") << "</td><td class=\"num\">"
            << (p.power_error ? report_error_text(*p.power_error) : "&mdash;") << "</td>"
            << uncertainty_cells(p, &marked) << "<td class=\"num\">" << energy_limit_html(p) << "</td><td>"
            << report_class_word_html(p.verdict) << "</td></tr>\n";
    }
    if (any)
        out << "</table>\n" << (marked ? LARGE_U_NOTE : "");
}

/* What a certificate shows for a field the run did not record: older
   runs and benches that state nothing keep the line, so a reader sees what
   is missing rather than missing it. */
static const char not_recorded[] = "<span class=\"none\">not recorded</span>";

static std::string html_or_not_recorded(const results_value_t &v)
{
    return v && !v->empty() ? report_html_escape(*v) : not_recorded;
}

static std::string rating_html(const char *name, const std::optional<long long> &v, const char *unit)
{
    return std::string(name) + " " + (v ? std::to_string(*v) + unit : std::string(not_recorded));
}

/* The certificate's number, unique per run and position: "CB-", the run's
   id, "-" and the meter's position in two digits. */
static std::string certificate_number(const report_run_t &run, const report_meter_t &m)
{
    char text[48];
    snprintf(text, sizeof(text), "CB-%lld-%02d", run.id, m.slot + 1);
    return text;
}

/* The reference's calibration was due before the day the run started. */
static bool reference_past_due(const report_run_t &run)
{
    return run.reference_calibration_due && !run.reference_calibration_due->empty() &&
           *run.reference_calibration_due < run.started.substr(0, 10);
}

/* The reference meter that measured what was applied: its type, its
   identity and its calibration, and whether that was past due. */
static std::string reference_html(const report_run_t &run)
{
    std::string out = report_html_escape(run.reference_type) + ", serial number " +
                      html_or_not_recorded(run.reference_serial) + ", calibration certificate " +
                      html_or_not_recorded(run.reference_certificate) + ", calibration due " +
                      html_or_not_recorded(run.reference_calibration_due);
    if (reference_past_due(run))
        out += " &ndash; <span class=\"fail\">past due on the date of the test: the results are not traceable</span>";
    return out;
}

/* The decision rules in words, with what each means for the risk that a
   meter passed is in truth outside its limit. */
static const struct
{
    const char *name;
    const char *words;
} decision_rules[] = {
    {"simple",
     "Simple acceptance: a result passes when its error is within the limit, with no guard band. A result close "
     "to the limit may pass with a risk of up to about 50 % that the meter's error is outside it."},
    {"guard-band",
     "Binary guard band, w = U: a result passes only when |error| &le; limit &minus; U, and fails otherwise. The "
     "risk of a false pass is then at most about 2.5 %."},
    {"guarded",
     "Non-binary statements with a guard band w = U (ILAC G8:09/2019 4.2.3): pass when |error| &le; limit "
     "&minus; U; conditional pass when the error is within the limit but within U of it; conditional fail when "
     "it is outside the limit but within U of it; fail when |error| &gt; limit + U. A pass carries a risk of a "
     "false pass of at most about 2.5 %; a conditional pass or a conditional fail carries the risk its words "
     "state: the meter's error may lie on either side of the limit."},
};

static std::string rule_words_html(const results_value_t &rule)
{
    if (!rule || rule->empty())
        return not_recorded;
    for (const auto &r : decision_rules)
        if (*rule == r.name)
            return r.words;
    return report_html_escape(*rule);
}

/* The method: the class tables the limits came from, their edition, and
   the points the class test and the energy tests were made at. */
static std::string method_html(const report_run_t &run, const report_meter_t &m)
{
    int points = 0, energy = 0;
    for (const report_point_t &p : m.points)
    {
        points += p.kind == "accuracy";
        energy += report_energy_test_name(p) != nullptr;
    }
    return "class test at " + std::to_string(points) + (points == 1 ? " point" : " points") + " and " +
           std::to_string(energy) + (energy == 1 ? " energy test" : " energy tests") +
           " (below), errors against the reference meter; class tables " + html_or_not_recorded(run.class_tables) +
           ", edition " + html_or_not_recorded(run.class_edition);
}

void report_write_certificate(std::ostream &out, const report_run_t &run, const report_meter_t &m)
{
    std::vector<const report_point_t *> not_made = report_not_made(m);
    /* Points and tests the run planned but never came to (a stop, a fault,
       a meter fallen silent) have no row: its acceptance names them. */
    const std::string marker = "not made: ";
    size_t listed = m.acceptance_reason ? m.acceptance_reason->find(marker) : std::string::npos;
    bool incomplete = !not_made.empty() || listed != std::string::npos;
    std::string number = certificate_number(run, m);
    out << "<div class=\"certificate\" id=\"certificate-" << m.slot + 1 << "\">\n<h3>Accuracy test certificate "
        << number << ", meter " << m.slot + 1;
    if (m.address && !m.address->empty())
        out << ", address " << report_html_escape(*m.address);
    if (m.serial_number && !m.serial_number->empty())
        out << ", serial number " << report_html_escape(*m.serial_number);
    if (incomplete)
        out << " &ndash; <span class=\"fail\">incomplete</span>";
    std::string laboratory = html_or_not_recorded(run.laboratory);
    if (run.laboratory_address && !run.laboratory_address->empty())
        laboratory += ", " + report_html_escape(*run.laboratory_address);
    out << "</h3>\n<table class=\"fields\">\n"
        << "<tr><th>Certificate number</th><td>" << number << "</td></tr>\n"
        << "<tr><th>Laboratory</th><td>" << laboratory << "</td></tr>\n"
        << "<tr><th>Date of the test</th><td>" << report_html_escape(run.started) << " to "
        << (run.ended ? report_html_escape(*run.ended) : std::string("not completed")) << " (run " << run.id
        << ", bench " << report_html_escape(run.bench) << ")</td></tr>\n"
        << "<tr><th>Meter position</th><td>" << m.slot + 1 << "</td></tr>\n"
        << "<tr><th>Address</th><td>" << html_or_not_recorded(m.address) << "</td></tr>\n"
        << "<tr><th>Serial number</th><td>" << html_or_not_recorded(m.serial_number) << "</td></tr>\n"
        << "<tr><th>Ratings</th><td>" << rating_html("Un", m.nominal_voltage, " V") << ", "
        << rating_html("Ib", m.basis_current, " A") << ", " << rating_html("Imax", m.maximum_current, " A")
        << "</td></tr>\n"
        << "<tr><th>Accuracy class</th><td>" << html_or_not_recorded(run.accuracy_class) << "</td></tr>\n"
        << "<tr><th>Method</th><td>" << method_html(run, m) << "</td></tr>\n"
        << "<tr><th>Reference meter</th><td>" << reference_html(run) << "</td></tr>\n"
        << "<tr><th>Reference accuracy</th><td>"
        << report_reference_accuracy_html(run)
        << "</td></tr>\n"
        << "<tr><th>Ambient temperature</th><td>"
        << (run.ambient_temperature ? report_fixed(*run.ambient_temperature, 1) + " &deg;C" : not_recorded)
        << "</td></tr>\n"
        << "<tr><th>Decision rule</th><td>" << html_or_not_recorded(run.decision_rule) << "</td></tr>\n"
        << "<tr><th>Outcome</th><td>"
        << report_word_and_reason_html(report_class_word_html(m.outcome), m.outcome_reason)
        << "</td></tr>\n"
        << "<tr><th>Acceptance</th><td>"
        << report_word_and_reason_html(report_class_word_html(m.acceptance), m.acceptance_reason)
        << "</td></tr>\n"
        << "<tr><th>Operator</th><td>" << html_or_not_recorded(run.operator_name) << "</td></tr>\n</table>\n";
    if (!not_made.empty())
    {
        out << "<p class=\"incomplete\">The test is incomplete: " << not_made.size()
            << (not_made.size() == 1 ? " test was" : " tests were") << " not made.</p>\n<ul class=\"not-made\">\n";
        for (const report_point_t *p : not_made)
        {
            const char *test = report_energy_test_name(*p);
            out << "<li>";
            if (test)
                out << test << " test";
            else
                out << "Point " << report_html_or_dash(p->label) << " PF " << report_html_escape(report_class_pf(*p))
                    << ", channel " << report_channel_name(p->channel);
            out << " at " << report_significant(p->current_set) << " A: " << report_html_escape(*p->reason)
                << "</li>\n";
        }
        out << "</ul>\n";
    }
    else if (incomplete)
        out << "<p class=\"incomplete\">The test is incomplete; not made: "
            << report_html_escape(m.acceptance_reason->substr(listed + marker.size())) << ".</p>\n";
    bool accuracy = false, marked = false;
    for (const report_point_t &p : m.points)
    {
        if (p.kind != "accuracy")
            continue;
        if (!accuracy)
            out << "<table class=\"points\">\n<tr><th>Point</th><th>Channel</th><th>Current (A)</th><th>PF</th>"
                   "<th>Error (%)</th><th>U (%)</th><th>k</th><th>Limit (&#177;%)</th><th>Verdict</th></tr>\n";
        accuracy = true;
        out << "<tr><td>" << report_html_or_dash(p.label) << "</td><td>" << report_channel_name(p.channel)
            << "</td><td class=\"num\">" << report_significant(p.current_set) << "</td><td>"
            << report_html_escape(report_class_pf(p)) << "</td>";
        if (p.reason)
        {
            out << "<td colspan=\"4\" class=\"not-made\">not made: " << report_html_escape(*p.reason) << "</td><td>"
                << report_class_word_html(p.verdict) << "</td></tr>\n";
            continue;
        }
        out << "<td class=\"num\">"
            << (p.power_error ? report_error_text(*p.power_error) : "&mdash;") << "</td>"
            << uncertainty_cells(p, &marked) << "<td class=\"num\">"
            << (p.error_limit ? report_significant(*p.error_limit) : "&mdash;") << "</td><td>"
            << (p.verdict ? report_class_word_html(p.verdict) : "not judged alone") << "</td></tr>\n";
    }
    if (accuracy)
    {
        out << "</table>\n" << (marked ? LARGE_U_NOTE : "");
        std::string svg = report_certificate_svg(m);
        if (svg.empty())
            out << "<p class=\"note\">No power errors of the class test to plot.</p>\n";
        else
            out << svg;
    }
    else
        out << "<p class=\"note\">No accuracy points measured.</p>\n";
    write_energy_tests(out, m);
    out << "<p class=\"statement\">The expanded uncertainty U is the combined standard uncertainty multiplied by the "
           "coverage factor k, which for a t-distribution with the point's effective degrees of freedom gives a "
           "coverage probability of about 95 %.</p>\n"
        << "<p class=\"statement\">Decision rule: " << rule_words_html(run.decision_rule) << "</p>\n</div>\n";
}
