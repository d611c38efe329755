/*
 * A run's HTML page: the run, the batch at a glance, and per meter its
 * outcome and verification, its details and factors, the plot of its
 * calibration and, where the class test judged it, its certificate.
 */
#include "results/report-internal.h"

#include <cmath>
#include <cstdio>

// Only points of kind "verify" count. The first point with passed equal to 0 fails the meter at
// once. A point with no passed value, or any value other than 0 or 1, keeps the meter from
// passing. No verify point at all means not verified. Examples: 1, 1 and null give not verified; 1
// and 0 give failed.
report_verdict_t report_meter_verdict(const report_meter_t &meter)
{
    bool any = false, all_passed = true;
    for (const report_point_t &p : meter.points)
    {
        if (p.kind != "verify")
            continue;
        any = true;
        if (p.passed && *p.passed == 0)
            return REPORT_VERIFY_FAILED;
        if (!p.passed || *p.passed != 1)
            all_passed = false;
    }
    return any && all_passed ? REPORT_VERIFY_PASSED : REPORT_NOT_VERIFIED;
}

/* A bit set as a number with its bits in hex beside it. */
static std::string hex_or_dash(const std::optional<long long> &v)
{
    // Used for the meter's features and measured parameters. A null value shows as a dash.
    if (!v)
        return "&mdash;";
    char text[64];
    // The cast prints the same bits as unsigned: 5 gives "5 (0x5)" and -1 gives "-1
    // (0xFFFFFFFFFFFFFFFF)". Both fit easily in 64 bytes.
    snprintf(text, sizeof(text), "%lld (0x%llX)", *v, (unsigned long long) *v);
    return text;
}

// The default branch covers REPORT_NOT_VERIFIED and any other value.
static const char *verdict_html(report_verdict_t v)
{
    switch (v)
    {
    case REPORT_VERIFY_PASSED: return "<span class=\"pass\">passed</span>";
    case REPORT_VERIFY_FAILED: return "<span class=\"fail\">FAILED</span>";
    default: return "<span class=\"none\">not verified</span>";
    }
}

// The body.certificates rules apply only when report_write_html gives the body that class, that
// is, when some meter has a judged point. In print, the run's header and batch tables are then
// hidden and only each meter's div.certificate is kept.
static const char *page_style = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; color: #1d1d1f; margin: 24px auto; max-width: 1040px;
       padding: 0 16px; font-size: 14px; line-height: 1.35; }
h1 { font-size: 22px; margin: 0 0 12px; }
h2 { font-size: 17px; margin: 0 0 6px; }
h3 { font-size: 15px; margin: 14px 0 4px; }
h4 { font-size: 14px; margin: 10px 0 4px; }
table { border-collapse: collapse; margin: 4px 0 10px; }
th, td { border: 1px solid #c8c8cc; padding: 2px 8px; text-align: left; vertical-align: top; }
th { background: #eef0f3; font-weight: 600; }
table.fields th { background: none; font-weight: normal; color: #555; border: none; padding-left: 0;
                 white-space: nowrap; }
table.fields td { border: none; }
td.pattern { white-space: pre-line; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
section.meter { border-top: 2px solid #3c4650; margin-top: 22px; padding-top: 10px; }
.columns { display: flex; flex-wrap: wrap; gap: 8px 40px; align-items: flex-start; }
.verdict { margin: 2px 0 8px; }
.pass { color: #17692d; font-weight: bold; }
.fail { color: #b3261e; font-weight: bold; }
.none { color: #666; }
.note { color: #555; font-style: italic; }
.incomplete { color: #b3261e; margin: 4px 0; }
td.not-made { color: #b3261e; font-style: italic; }
svg.plot { display: block; max-width: 100%; height: auto; margin: 6px 0; }
p.statement { margin: 6px 0; max-width: 60em; }
@media print {
  body { margin: 0; max-width: none; font-size: 11pt; }
  section.meter { break-inside: avoid; }
  svg.plot { break-inside: avoid; }
  div.certificate { break-before: page; }
  /* A page with certificates prints one meter's certificate a page and
     nothing of the run around them: each certificate states the run. */
  body.certificates { font-size: 7pt; line-height: 1.1; }
  body.certificates th, body.certificates td { padding: 0 4px; }
  body.certificates table { margin: 2px 0 4px; }
  body.certificates > h1, body.certificates > h2, body.certificates > table,
  body.certificates section.meter > :not(.certificate) { display: none; }
  body.certificates section.meter { border: none; margin: 0; padding: 0; }
  body.certificates div.certificate { break-after: page; break-inside: avoid; }
  body.certificates svg.plot { max-height: 3.2cm; width: auto; margin: 2px 0; }
  @page { size: A4; margin: 8mm; }
  body.certificates h3 { margin: 0 0 2px; font-size: 11pt; }
  body.certificates h4 { margin: 3px 0 1px; font-size: 8pt; }
  body.certificates p { margin: 2px 0; }
}
)";

/* A meter with a point the class test or its energy tests judged has a
   certificate on the page. */
static bool any_certificate(const report_run_t &run)
{
    // Stops at the first point that report_judged_point accepts. One such point in any meter is
    // enough to switch the whole page to certificate printing.
    for (const report_meter_t &m : run.meters)
        for (const report_point_t &p : m.points)
            if (report_judged_point(p))
                return true;
    return false;
}

void report_write_html(std::ostream &out, const report_run_t &run)
{
    // Built from the numeric id alone, so it is written without escaping. Every text taken from
    // the database goes through report_html_escape or the html helpers.
    std::string run_name = "Calibration run " + std::to_string(run.id);
    // The body's class is decided here, before any meter is written, because the style depends on
    // it for the whole page.
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>" << run_name << " &ndash; " << report_html_escape(run.bench) << "</title>\n"
        << "<style>" << page_style << "</style>\n</head>\n<body" << (any_certificate(run) ? " class=\"certificates\"" : "")
        << ">\n";

    // A null end time means the run did not finish, and the page says so instead of showing a
    // dash.
    out << "<h1>" << run_name << "</h1>\n<table class=\"fields\">\n"
        << "<tr><th>Bench</th><td>" << report_html_escape(run.bench) << "</td></tr>\n"
        << "<tr><th>Started</th><td>" << report_html_escape(run.started) << "</td></tr>\n"
        << "<tr><th>Ended</th><td>" << (run.ended ? report_html_escape(*run.ended) : "not completed")
        << "</td></tr>\n"
        << "<tr><th>Source</th><td>" << report_html_escape(run.source_type) << "</td></tr>\n"
        << "<tr><th>Reference</th><td>" << report_html_escape(run.reference_type) << "</td></tr>\n"
        << "<tr><th>Reference accuracy</th><td>"
        << report_reference_accuracy_html(run)
        << "</td></tr>\n"
        << "<tr><th>Accuracy class</th><td>"
        << (run.accuracy_class ? report_html_escape(*run.accuracy_class) : std::string("none")) << "</td></tr>\n"
        << "<tr><th>Edition</th><td>" << report_html_or_dash(run.class_edition) << "</td></tr>\n"
        << "<tr><th>Class tables</th><td>" << report_html_or_dash(run.class_tables) << "</td></tr>\n"
        << "<tr><th>Decision rule</th><td>" << report_html_or_dash(run.decision_rule) << "</td></tr>\n"
        << "<tr><th>Pattern</th><td class=\"pattern\">" << report_html_escape(run.pattern) << "</td></tr>\n"
        << "<tr><th>Outcome</th><td>" << report_html_escape(run.outcome) << "</td></tr>\n</table>\n";

    /* The batch at a glance. */
    int passed = 0, failed = 0, unverified = 0;
    // The pointers point into run, which is const and is not changed while the page is written, so
    // they stay valid to the end of the batch table.
    const report_meter_t *worst_meter = nullptr;
    const report_point_t *worst = nullptr;
    for (const report_meter_t &m : run.meters)
    {
        report_verdict_t v = report_meter_verdict(m);
        passed += v == REPORT_VERIFY_PASSED;
        failed += v == REPORT_VERIFY_FAILED;
        unverified += v == REPORT_NOT_VERIFIED;
        // The worst point is the verify point with the largest absolute power error. Points
        // without a power error are skipped, and with the strict comparison the first of two equal
        // points is kept. Example: errors -0.4 and 0.3 pick -0.4, which is shown as 0.4 %.
        for (const report_point_t &p : m.points)
            if (p.kind == "verify" && p.power_error &&
                (!worst || std::fabs(*p.power_error) > std::fabs(*worst->power_error)))
            {
                worst = &p;
                worst_meter = &m;
            }
    }
    out << "<h2>Batch</h2>\n<table>\n<tr><th>Meters</th><th>Passed verification</th><th>Failed verification</th>"
           "<th>Not verified</th><th>Worst |power error| after calibration</th></tr>\n<tr><td class=\"num\">"
        << run.meters.size() << "</td><td class=\"num\">" << passed << "</td><td class=\"num\">" << failed
        << "</td><td class=\"num\">" << unverified << "</td><td>";
    // Slots count from 0 in the database, and the page numbers meters from 1. The section id
    // meter-N uses the same numbering.
    if (worst)
        out << report_error_text(std::fabs(*worst->power_error)) << " % (meter " << worst_meter->slot + 1
            << ", channel " << report_channel_name(worst->channel) << ", " << report_significant(worst->current_set)
            << " A, PF " << report_power_factor(worst->phase_set) << ")";
    else
        out << "&mdash;";
    out << "</td></tr>\n</table>\n";

    for (const report_meter_t &m : run.meters)
    {
        // Only an explicit passed value of 0 counts as outside the limit. Points with no value are
        // counted in verify_points but not here.
        int verify_points = 0, outside = 0;
        for (const report_point_t &p : m.points)
            if (p.kind == "verify")
            {
                verify_points++;
                outside += p.passed && *p.passed == 0;
            }
        report_verdict_t v = report_meter_verdict(m);
        out << "<section class=\"meter\" id=\"meter-" << m.slot + 1 << "\">\n<h2>Meter " << m.slot + 1 << "</h2>\n"
            << "<p class=\"verdict\">Outcome: <b>"
            << report_word_and_reason_html(m.outcome ? report_html_escape(*m.outcome) : std::string("none recorded"),
                                    m.outcome_reason)
            << "</b>"
            << " &middot; Verification: " << verdict_html(v);
        // Example: ten verify points with two failing print "(2 of 10 points outside the limit)".
        // Not verified adds no count.
        if (v == REPORT_VERIFY_FAILED)
            out << " (" << outside << " of " << verify_points << " points outside the limit)";
        else if (v == REPORT_VERIFY_PASSED)
            out << " (" << verify_points << " points)";
        // Acceptance is shown only when recorded. From a database older than version 3 it is
        // loaded only where the meter's outcome column held a verdict word.
        if (m.acceptance)
            out << " &middot; Acceptance: "
                << report_word_and_reason_html(report_class_word_html(m.acceptance), m.acceptance_reason);
        out << "</p>\n<div class=\"columns\">\n<table class=\"fields\">\n"
            << "<tr><th>Port</th><td>" << report_html_or_dash(m.port) << "</td></tr>\n"
            << "<tr><th>Address</th><td>" << report_html_or_dash(m.address) << "</td></tr>\n"
            << "<tr><th>Factory number</th><td>" << report_html_or_dash(m.factory_number) << "</td></tr>\n"
            << "<tr><th>Serial number</th><td>" << report_html_or_dash(m.serial_number) << "</td></tr>\n"
            << "<tr><th>Property number</th><td>" << report_html_or_dash(m.property_number) << "</td></tr>\n"
            << "<tr><th>Phases</th><td>" << report_html_or_dash(m.num_phases, "") << "</td></tr>\n"
            << "<tr><th>Neutral monitored</th><td>"
            << (m.neutral_monitored ? (*m.neutral_monitored ? "yes" : "no") : "&mdash;") << "</td></tr>\n"
            << "<tr><th>Nominal voltage</th><td>" << report_html_or_dash(m.nominal_voltage, " V") << "</td></tr>\n"
            << "<tr><th>Nominal frequency</th><td>" << report_html_or_dash(m.nominal_frequency, " Hz") << "</td></tr>\n"
            << "<tr><th>Basis current</th><td>" << report_html_or_dash(m.basis_current, " A") << "</td></tr>\n"
            << "<tr><th>Maximum current</th><td>" << report_html_or_dash(m.maximum_current, " A") << "</td></tr>\n"
            << "<tr><th>Features</th><td>" << hex_or_dash(m.features) << "</td></tr>\n"
            << "<tr><th>Measured parameters</th><td>" << hex_or_dash(m.measured_parameters) << "</td></tr>\n"
            << "</table>\n";
        // The factors arrive already sorted at load, by step, then channel, then the fixed order
        // of factor names, so they are written as they come.
        if (!m.factors.empty())
        {
            out << "<table>\n<tr><th>Step</th><th>Channel</th><th>Factor</th><th>Before</th><th>After</th></tr>\n";
            for (const report_factor_t &f : m.factors)
                out << "<tr><td class=\"num\">" << f.step << "</td><td>" << report_channel_name(f.channel)
                    << "</td><td>" << report_html_escape(f.name) << "</td><td class=\"num\">" << f.before
                    << "</td><td class=\"num\">" << f.after << "</td></tr>\n";
            out << "</table>\n";
        }
        else
            out << "<p class=\"note\">No factors written.</p>\n";
        out << "</div>\n";
        /* The calibration's plot for its points, the certificate for the
           class test's and the energy tests'. */
        bool calibration = false, class_test = false;
        // Each point is either judged, which calls for a certificate, or taken as a calibration
        // point, which calls for the plot. A meter with both kinds gets both, with the plot first.
        for (const report_point_t &p : m.points)
        {
            if (report_judged_point(p))
                class_test = true;
            else
                calibration = true;
        }
        // An empty string from report_meter_svg is taken to mean the meter had points but none the
        // plot can show.
        if (m.points.empty())
            out << "<p class=\"note\">No measurements.</p>\n";
        else if (calibration)
        {
            std::string svg = report_meter_svg(m);
            if (svg.empty())
                out << "<p class=\"note\">No power errors at PF 1 or 0.5L to plot.</p>\n";
            else
                out << svg;
        }
        // The certificate is written inside the meter's section. The print style keeps
        // .certificate visible while it hides the section's other children.
        if (class_test)
            report_write_certificate(out, run, m);
        out << "</section>\n";
    }
    out << "</body>\n</html>\n";
}
