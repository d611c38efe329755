/*
 * What the report's writers share: the names of channels, power factors
 * and energy tests, which points the class test judged, numbers as the
 * tables and pages show them, and text made safe for HTML with the words
 * of verdicts and outcomes in their colours.
 */
#include "results/report-internal.h"

#include <cmath>
#include <cstdio>

std::string report_text_of(const results_value_t &v)
{
    // A NULL value and an empty one both come back as empty text, so callers cannot tell them
    // apart.
    return v ? *v : std::string();
}

/* ---- names ---- */

/* The energy tests of the meter's own register, by their kind, with their
   name on the certificate. */
static const struct
{
    const char *kind;
    const char *name;
} energy_tests[] = {
    {"no-load", "No-load"},
    {"starting", "Starting"},
    {"register", "Register"},
};

const char *report_energy_test_name(const report_point_t &p)
{
    // A point whose kind is not in the table gets null, which also tells the callers below that it
    // is no energy test.
    for (const auto &t : energy_tests)
        if (p.kind == t.kind)
            return t.name;
    return nullptr;
}

bool report_judged_point(const report_point_t &p)
{
    // The null or non-null name converts to the bool, so only "accuracy" and the three energy
    // kinds count.
    return p.kind == "accuracy" || report_energy_test_name(p);
}

std::string report_channel_name(int channel)
{
    // Channels 0 to 2 are shown counting from 1, so 0 shows as "1"; any number outside 0 to 4 is
    // shown as it stands, e.g. 7 as "7".
    if (channel >= 0 && channel <= 2)
        return std::to_string(channel + 1);
    if (channel == 3)
        return "N";
    if (channel == 4)
        return "total";
    return std::to_string(channel);
}

std::string report_power_factor(double phase_degrees)
{
    /* The angle by which the current lags the voltage, in (-180, 180]. */
    double a = std::fmod(phase_degrees, 360.0);
    if (a > 180.0)
        a -= 360.0;
    else if (a <= -180.0)
        a += 360.0;
    char text[32];
    // The cosine is rounded to two decimals before trimming, e.g. 60 degrees gives "0.50", then
    // "0.5", then "0.5L".
    snprintf(text, sizeof(text), "%.2f", std::cos(a * M_PI / 180.0));
    std::string pf = text;
    // snprintf always writes at least one digit, so back() is never taken on an empty string;
    // "1.00" trims to "1".
    while (pf.back() == '0')
        pf.pop_back();
    if (pf.back() == '.')
        pf.pop_back();
    // An angle just past 90 degrees has a tiny negative cosine that prints as "-0.00".
    if (pf == "-0")
        pf = "0";
    // A power factor of 1 or -1 gets no letter; otherwise a positive angle is marked L, and zero
    // or a negative angle C, e.g. -90 gives "0C".
    if (pf == "1" || pf == "-1")
        return pf;
    return pf + (a > 0 ? "L" : "C");
}

std::string report_class_pf(const report_point_t &p)
{
    // A power factor stored as text wins over one derived from the set angle.
    return p.power_factor ? *p.power_factor : report_power_factor(p.phase_set);
}

/* ---- numbers ---- */

std::string report_significant(double v, int digits)
{
    char text[64];
    // %g drops trailing zeros and may switch to exponent form, e.g. 1234567 at 6 digits gives
    // "1.23457e+06".
    snprintf(text, sizeof(text), "%.*g", digits, v);
    return text;
}

std::string report_fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}

std::string report_error_text(double v)
{
    std::string text = report_fixed(v, 4);
    // Values between -0.00005 and 0 round to "-0.0000".
    if (text == "-0.0000")
        text = "0.0000";
    return text;
}

/* ---- HTML ---- */

std::string report_html_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    return out;
}

std::string report_html_or_dash(const results_value_t &v)
{
    return v && !v->empty() ? report_html_escape(*v) : "&mdash;";
}

std::string report_html_or_dash(const std::optional<long long> &v, const char *unit)
{
    return v ? std::to_string(*v) + unit : "&mdash;";
}

std::string report_reference_accuracy_html(const report_run_t &run)
{
    if (!run.reference_accuracy)
        return "not stated";
    /* Runs before the figures per power factor were kept state one bound. */
    if (!run.reference_accuracy_form || !run.reference_accuracy_pf05 || !run.reference_accuracy_pf08c)
        return "&#177;" + report_significant(*run.reference_accuracy) + " % of reading";
    // Any form other than "expanded" is written as a bound.
    bool expanded = *run.reference_accuracy_form == "expanded";
    auto figure = [&](double v) { return (expanded ? "U = " : "&#177;") + report_significant(v) + " %"; };
    std::string out = figure(*run.reference_accuracy);
    if (expanded)
        out += run.reference_accuracy_k ? " (k = " + report_significant(*run.reference_accuracy_k) + ")" : "";
    else
        out += " of reading";
    out += " at PF 1, " + figure(*run.reference_accuracy_pf05);
    // When the two figures are equal, they share one phrase.
    if (*run.reference_accuracy_pf05 == *run.reference_accuracy_pf08c)
        out += " at PF 0.5L and 0.8C";
    else
        out += " at PF 0.5L, " + figure(*run.reference_accuracy_pf08c) + " at PF 0.8C";
    return out + (expanded ? " (expanded uncertainty, normal)" : " (bound, rectangular)");
}

std::string report_class_word_html(const results_value_t &word)
{
    if (!word || word->empty())
        return "&mdash;";
    static const char *const good[] = {"pass", "accepted", "verified", "calibrated"};
    static const char *const bad[] = {"fail", "rejected", "failed", "verification failed"};
    // A word in neither list keeps the style "none"; matching is exact, so "Pass" is not coloured.
    const char *style = "none";
    for (const char *w : good)
        if (*word == w)
            style = "pass";
    for (const char *w : bad)
        if (*word == w)
            style = "fail";
    return std::string("<span class=\"") + style + "\">" + report_html_escape(*word) + "</span>";
}

std::string report_word_and_reason_html(const std::string &word, const results_value_t &reason)
{
    if (!reason || reason->empty())
        return word;
    return word + " &ndash; " + report_html_escape(*reason);
}
