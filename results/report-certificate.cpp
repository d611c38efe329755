/*
 * A meter's certificate of its class test on the run's page: what it was
 * judged by, its outcome and acceptance, the tests not made, its points
 * with their verdicts and their plot, and the energy tests of its
 * register.
 */
#include "results/report-internal.h"

#include <cmath>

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
            << uncertainty_cells(p, &marked) << "<td class=\"num\">" << energy_limit_html(p) << "</td><td>" << report_class_word_html(p.verdict) << "</td></tr>\n";
    }
    if (any)
        out << "</table>\n" << (marked ? LARGE_U_NOTE : "");
}

void report_write_certificate(std::ostream &out, const report_run_t &run, const report_meter_t &m)
{
    std::vector<const report_point_t *> not_made = report_not_made(m);
    /* Points and tests the run planned but never came to (a stop, a fault,
       a meter fallen silent) have no row: its acceptance names them. */
    const std::string marker = "not made: ";
    size_t listed = m.acceptance_reason ? m.acceptance_reason->find(marker) : std::string::npos;
    bool incomplete = !not_made.empty() || listed != std::string::npos;
    out << "<div class=\"certificate\" id=\"certificate-" << m.slot + 1 << "\">\n<h3>Accuracy test certificate, meter "
        << m.slot + 1;
    if (m.address && !m.address->empty())
        out << ", address " << report_html_escape(*m.address);
    if (m.serial_number && !m.serial_number->empty())
        out << ", serial number " << report_html_escape(*m.serial_number);
    if (incomplete)
        out << " &ndash; <span class=\"fail\">incomplete</span>";
    out << "</h3>\n<table class=\"fields\">\n"
        << "<tr><th>Address</th><td>" << report_html_or_dash(m.address) << "</td></tr>\n"
        << "<tr><th>Serial number</th><td>" << report_html_or_dash(m.serial_number) << "</td></tr>\n"
        << "<tr><th>Accuracy class</th><td>" << report_html_or_dash(run.accuracy_class) << "</td></tr>\n"
        << "<tr><th>Decision rule</th><td>" << report_html_or_dash(run.decision_rule) << "</td></tr>\n"
        << "<tr><th>Reference accuracy</th><td>"
        << report_reference_accuracy_html(run)
        << "</td></tr>\n"
        << "<tr><th>Outcome</th><td>"
        << report_word_and_reason_html(report_class_word_html(m.outcome), m.outcome_reason)
        << "</td></tr>\n"
        << "<tr><th>Acceptance</th><td>"
        << report_word_and_reason_html(report_class_word_html(m.acceptance), m.acceptance_reason)
        << "</td></tr>\n</table>\n";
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
            << report_class_word_html(p.verdict) << "</td></tr>\n";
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
    out << "</div>\n";
}
