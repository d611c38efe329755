/*
 * The error plots of the run's page as inline SVG: a meter's calibration,
 * its power errors before and after against current at PF 1 and 0.5L with
 * the verification's limits, and the class test's points with their
 * uncertainties inside the class's envelope; one panel per channel on
 * shared axes.
 */
#include "results/report-internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

/* ---- what every plot draws ---- */

static std::string svg_number(double v)
{
    return report_fixed(std::fabs(v) < 0.005 ? 0.0 : v, 2);
}

static std::string marker_svg(const char *marker, double x, double y, const char *colour)
{
    std::string sx = svg_number(x), sy = svg_number(y);
    std::string fill = std::string(" fill=\"") + colour + "\"";
    if (!strcmp(marker, "circle"))
        return "<circle cx=\"" + sx + "\" cy=\"" + sy + "\" r=\"4.5\"" + fill + "/>";
    if (!strcmp(marker, "square"))
        return "<rect x=\"" + svg_number(x - 4) + "\" y=\"" + svg_number(y - 4) + "\" width=\"8\" height=\"8\"" +
               fill + "/>";
    if (!strcmp(marker, "triangle"))
        return "<path d=\"M" + svg_number(x) + " " + svg_number(y - 5.5) + "L" + svg_number(x + 5) + " " +
               svg_number(y + 4) + "L" + svg_number(x - 5) + " " + svg_number(y + 4) + "Z\"" + fill + "/>";
    return "<path d=\"M" + svg_number(x) + " " + svg_number(y - 5.5) + "L" + svg_number(x + 5.5) + " " + sy + "L" +
           svg_number(x) + " " + svg_number(y + 5.5) + "L" + svg_number(x - 5.5) + " " + sy + "Z\"" + fill + "/>";
}

/* A step of 1, 2 or 5 times a power of ten near span / parts. */
static double nice_step(double span, int parts)
{
    double raw = span / parts;
    double decade = std::pow(10.0, std::floor(std::log10(raw)));
    double f = raw / decade;
    return (f <= 1.0 ? 1.0 : f <= 2.0 ? 2.0 : f <= 5.0 ? 5.0 : 10.0) * decade;
}

/* The axes the panels of a plot share: a logarithmic current axis over
   the currents with a margin (one current gets a decade around it), and a
   linear error axis in whole steps around the errors, zero and the
   limits. */
typedef struct
{
    double lx0, lx1;      /* log10 of the currents at the left and right */
    double y0, y1, ystep; /* the errors at the bottom and top, the grid step */
    int decimals;         /* of the error labels */
} plot_axes_t;

static plot_axes_t plot_axes(double cmin, double cmax, double ymin, double ymax)
{
    plot_axes_t a;
    a.lx0 = std::log10(cmin);
    a.lx1 = std::log10(cmax);
    if (a.lx1 - a.lx0 < 1e-9)
    {
        a.lx0 -= 0.5;
        a.lx1 += 0.5;
    }
    else
    {
        double pad = std::max(0.08 * (a.lx1 - a.lx0), 0.1);
        a.lx0 -= pad;
        a.lx1 += pad;
    }
    if (ymax - ymin < 1e-9)
    {
        ymin -= 0.1;
        ymax += 0.1;
    }
    a.ystep = nice_step((ymax - ymin) * 1.1, 5);
    a.y0 = std::floor(ymin * 1.05 / a.ystep) * a.ystep;
    a.y1 = std::ceil(ymax * 1.05 / a.ystep) * a.ystep;
    a.decimals = std::max(0, (int) -std::floor(std::log10(a.ystep) + 1e-9));
    return a;
}

/* Every plot has one panel per channel side by side under its legend. */
static const double plot_panel_height = 270, plot_ml = 58, plot_mr = 14, plot_mt = 26, plot_mb = 46;

static double plot_panel_width(size_t panels)
{
    return panels == 1 ? 560 : panels == 2 ? 470 : 330;
}

/* One panel: where it is on the plot and how values map onto it. */
typedef struct
{
    const plot_axes_t *axes;
    double ox, oy, iw, ih; /* its inner area */
} plot_panel_t;

static plot_panel_t plot_panel(const plot_axes_t *axes, size_t index, size_t panels, double legend_h)
{
    double pw = plot_panel_width(panels);
    return {axes, (double) index * pw + plot_ml, legend_h + plot_mt, pw - plot_ml - plot_mr,
            plot_panel_height - plot_mt - plot_mb};
}

static double panel_x(const plot_panel_t &p, double current)
{
    return p.ox + (std::log10(current) - p.axes->lx0) / (p.axes->lx1 - p.axes->lx0) * p.iw;
}

static double panel_y(const plot_panel_t &p, double error)
{
    return p.oy + (p.axes->y1 - error) / (p.axes->y1 - p.axes->y0) * p.ih;
}

/* The opening of a plot of `panels` panels under a legend of legend_h:
   its size, its description for screen readers and its background. */
static std::string svg_open(size_t panels, double legend_h, const std::string &label)
{
    double width = plot_panel_width(panels) * (double) panels, height = legend_h + plot_panel_height;
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"plot\" width=\"" + svg_number(width) +
           "\" height=\"" + svg_number(height) + "\" viewBox=\"0 0 " + svg_number(width) + " " +
           svg_number(height) + "\" role=\"img\" aria-label=\"" + report_html_escape(label) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
}

/* A legend entry: a line, dashed or not, with a marker on it when one is
   named, and its label (plain text) after it. */
static std::string legend_entry(double x, double y, const char *colour, const char *marker, bool dashed,
                                const std::string &label)
{
    std::string s = "<line x1=\"" + svg_number(x) + "\" y1=\"" + svg_number(y) + "\" x2=\"" + svg_number(x + 24) +
                    "\" y2=\"" + svg_number(y) + "\" stroke=\"" + colour + "\" stroke-width=\"" +
                    (dashed ? "1.2\" stroke-dasharray=\"6 4\"/>" : "1.5\"/>");
    if (marker)
        s += marker_svg(marker, x + 12, y, colour);
    return s + "<text x=\"" + svg_number(x + 32) + "\" y=\"" + svg_number(y + 4) + "\">" +
           report_html_escape(label) + "</text>\n";
}

/* An error bar of +-u around error at current, with short caps. */
static std::string error_bar(const plot_panel_t &p, double current, double error, double u, const char *colour)
{
    double x = panel_x(p, current), top = panel_y(p, error + u), bottom = panel_y(p, error - u);
    std::string s = "<path d=\"M" + svg_number(x) + " " + svg_number(top) + "V" + svg_number(bottom);
    for (double y : {top, bottom})
        s += "M" + svg_number(x - 3) + " " + svg_number(y) + "H" + svg_number(x + 3);
    return s + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.2\"/>";
}

/* A panel's frame, opening its group: the channel's name above it, its
   background, the current ticks at 1, 2 and 5 times the powers of ten
   (over a wide range only the decades labelled), the error grid with zero
   marked, and the axis titles. The caller closes the group. */
static std::string panel_frame(const plot_panel_t &p, int channel, const char *background)
{
    const plot_axes_t &a = *p.axes;
    std::vector<std::pair<double, bool>> xticks;
    for (int d = (int) std::floor(a.lx0) - 1; d <= (int) std::ceil(a.lx1); d++)
        for (double f : {1.0, 2.0, 5.0})
        {
            double v = f * std::pow(10.0, d), lv = std::log10(v);
            if (lv >= a.lx0 - 1e-9 && lv <= a.lx1 + 1e-9)
                xticks.push_back({v, f == 1.0});
        }
    bool label_all = xticks.size() <= 7;

    std::string s = "<g>\n<text x=\"" + svg_number(p.ox + p.iw / 2) + "\" y=\"" + svg_number(p.oy - 9) +
                    "\" text-anchor=\"middle\" font-weight=\"bold\">" +
                    (channel == 3   ? std::string("Neutral")
                     : channel == 4 ? std::string("Total")
                                    : "Phase " + report_channel_name(channel)) + "</text>\n";
    s += "<rect x=\"" + svg_number(p.ox) + "\" y=\"" + svg_number(p.oy) + "\" width=\"" + svg_number(p.iw) +
         "\" height=\"" + svg_number(p.ih) + "\" fill=\"" + background + "\" stroke=\"#999999\"/>\n";
    for (const auto &t : xticks)
    {
        double x = panel_x(p, t.first);
        s += "<line x1=\"" + svg_number(x) + "\" y1=\"" + svg_number(p.oy) + "\" x2=\"" + svg_number(x) +
             "\" y2=\"" + svg_number(p.oy + p.ih + 4) + "\" stroke=\"" + (t.second ? "#cccccc" : "#e4e4e4") + "\"/>";
        if (label_all || t.second)
            s += "<text x=\"" + svg_number(x) + "\" y=\"" + svg_number(p.oy + p.ih + 17) +
                 "\" text-anchor=\"middle\">" + report_significant(t.first) + "</text>";
        s += "\n";
    }
    for (int k = 0;; k++)
    {
        double v = a.y0 + k * a.ystep;
        if (v > a.y1 + a.ystep * 1e-6)
            break;
        double y = panel_y(p, v);
        bool zero = std::fabs(v) < a.ystep * 1e-6;
        char label[32];
        snprintf(label, sizeof(label), "%.*f", a.decimals, zero ? 0.0 : v);
        s += "<line x1=\"" + svg_number(p.ox - 4) + "\" y1=\"" + svg_number(y) + "\" x2=\"" +
             svg_number(p.ox + p.iw) + "\" y2=\"" + svg_number(y) + "\" stroke=\"" + (zero ? "#888888" : "#e0e0e0") +
             "\"/>";
        s += "<text x=\"" + svg_number(p.ox - 7) + "\" y=\"" + svg_number(y + 4) + "\" text-anchor=\"end\">" +
             label + "</text>\n";
    }
    s += "<text x=\"" + svg_number(p.ox + p.iw / 2) + "\" y=\"" + svg_number(p.oy + p.ih + 36) +
         "\" text-anchor=\"middle\">current (A)</text>\n";
    s += "<text transform=\"translate(" + svg_number(p.ox - 44) + " " + svg_number(p.oy + p.ih / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">power error (%)</text>\n";
    return s;
}
/* ---- a meter's calibration ---- */

static bool is_unity_pf(double phase)
{
    return report_power_factor(phase) == "1";
}

static bool is_half_lagging_pf(double phase)
{
    return report_power_factor(phase) == "0.5L";
}

/* The four series of a meter's plot. */
typedef struct
{
    const char *label;
    const char *kind;
    bool unity; /* PF 1, else PF 0.5L */
    const char *colour;
    const char *marker; /* circle, square, triangle, diamond */
} report_series_t;

static const report_series_t series_list[] = {
    {"before calibration, PF 1", "test", true, "#1f77b4", "circle"},
    {"before calibration, PF 0.5L", "test", false, "#ff7f0e", "square"},
    {"after calibration, PF 1", "verify", true, "#2ca02c", "triangle"},
    {"after calibration, PF 0.5L", "verify", false, "#9467bd", "diamond"},
};
static const size_t series_count = sizeof(series_list) / sizeof(series_list[0]);

/* The series a point belongs to, or -1 when it is not plotted (another
   power factor, no error, a current the logarithmic axis cannot show). */
static int series_of(const report_point_t &p)
{
    if (!p.power_error || !(p.current_set > 0) || !std::isfinite(p.current_set))
        return -1;
    bool unity = is_unity_pf(p.phase_set);
    if (!unity && !is_half_lagging_pf(p.phase_set))
        return -1;
    for (size_t s = 0; s < series_count; s++)
        if (p.kind == series_list[s].kind && unity == series_list[s].unity)
            return (int) s;
    return -1;
}

std::string report_meter_svg(const report_meter_t &m)
{
    std::set<int> channels;
    double cmin = INFINITY, cmax = -INFINITY, ymin = 0.0, ymax = 0.0;
    std::set<double> limits;
    for (const report_point_t &p : m.points)
    {
        if (p.kind == "verify" && p.error_limit && *p.error_limit > 0)
            limits.insert(*p.error_limit);
        if (series_of(p) < 0)
            continue;
        channels.insert(p.channel);
        cmin = std::min(cmin, p.current_set);
        cmax = std::max(cmax, p.current_set);
        ymin = std::min(ymin, *p.power_error);
        ymax = std::max(ymax, *p.power_error);
    }
    if (channels.empty())
        return "";
    for (double l : limits)
    {
        ymin = std::min(ymin, -l);
        ymax = std::max(ymax, l);
    }
    const plot_axes_t axes = plot_axes(cmin, cmax, ymin, ymax);

    /* The legend: before calibration on one line, after it on the next,
       the limit beside them when there is room, else below. */
    const size_t n = channels.size();
    const bool limit_beside = plot_panel_width(n) * (double) n >= 760;
    const double legend_h = limits.empty() || limit_beside ? 46 : 64;

    std::string s = svg_open(n, legend_h, "Power error against current, meter " + std::to_string(m.slot + 1));
    for (size_t i = 0; i < series_count; i++)
        s += legend_entry(12 + (double) (i % 2) * 250, 14 + (double) (i / 2) * 18, series_list[i].colour,
                          series_list[i].marker, false, series_list[i].label);
    if (!limits.empty())
        s += legend_entry(limit_beside ? 512 : 12, limit_beside ? 14 : 50, "#555555", nullptr, true, "error limit");

    size_t panel = 0;
    for (int channel : channels)
    {
        const plot_panel_t p = plot_panel(&axes, panel++, n, legend_h);
        s += panel_frame(p, channel, "#f7f8fa");
        for (double l : limits)
            for (double sign : {1.0, -1.0})
                s += "<line x1=\"" + svg_number(p.ox) + "\" y1=\"" + svg_number(panel_y(p, sign * l)) + "\" x2=\"" +
                     svg_number(p.ox + p.iw) + "\" y2=\"" + svg_number(panel_y(p, sign * l)) +
                     "\" stroke=\"#555555\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>\n";

        for (size_t si = 0; si < series_count; si++)
        {
            std::vector<const report_point_t *> pts;
            for (const report_point_t &pt : m.points)
                if (pt.channel == channel && series_of(pt) == (int) si)
                    pts.push_back(&pt);
            if (pts.empty())
                continue;
            std::stable_sort(pts.begin(), pts.end(), [](const report_point_t *a, const report_point_t *b) {
                return a->current_set < b->current_set;
            });
            const report_series_t &se = series_list[si];
            if (pts.size() > 1)
            {
                s += "<polyline fill=\"none\" stroke=\"";
                s += se.colour;
                s += "\" stroke-width=\"1.5\" points=\"";
                for (const report_point_t *pt : pts)
                    s += svg_number(panel_x(p, pt->current_set)) + "," + svg_number(panel_y(p, *pt->power_error)) +
                         " ";
                s += "\"/>\n";
            }
            for (const report_point_t *pt : pts)
            {
                s += "<g>" + marker_svg(se.marker, panel_x(p, pt->current_set), panel_y(p, *pt->power_error),
                                        se.colour);
                s += "<title>" + std::string(se.label) + ": " + report_significant(pt->current_set) + " A, " +
                     report_error_text(*pt->power_error) + " %</title></g>\n";
            }
        }
        s += "</g>\n";
    }
    s += "</svg>\n";
    return s;
}

/* ---- the class test ---- */

/* The series of a certificate's plot: one per power factor of the class
   tables. */
static const struct
{
    const char *pf;
    const char *colour;
    const char *marker;
} class_series[] = {
    {"1", "#1f77b4", "circle"},
    {"0.5L", "#ff7f0e", "square"},
    {"0.8C", "#9467bd", "diamond"},
};
static const size_t class_series_count = sizeof(class_series) / sizeof(class_series[0]);

static int class_series_of(const report_point_t &p)
{
    if (p.kind != "accuracy" || !p.power_error || !(p.current_set > 0) || !std::isfinite(p.current_set))
        return -1;
    std::string pf = report_class_pf(p);
    for (size_t s = 0; s < class_series_count; s++)
        if (pf == class_series[s].pf)
            return (int) s;
    return -1;
}

std::string report_certificate_svg(const report_meter_t &m)
{
    std::set<int> channels;
    std::set<size_t> present;
    double cmin = INFINITY, cmax = -INFINITY, ymin = 0.0, ymax = 0.0;
    for (const report_point_t &p : m.points)
    {
        int si = class_series_of(p);
        if (si < 0)
            continue;
        channels.insert(p.channel);
        present.insert((size_t) si);
        cmin = std::min(cmin, p.current_set);
        cmax = std::max(cmax, p.current_set);
        double u = p.uncertainty ? std::fabs(*p.uncertainty) : 0.0, l = p.error_limit ? std::fabs(*p.error_limit) : 0.0;
        ymin = std::min({ymin, *p.power_error - u, -l});
        ymax = std::max({ymax, *p.power_error + u, l});
    }
    if (channels.empty())
        return "";
    const plot_axes_t axes = plot_axes(cmin, cmax, ymin, ymax);
    const size_t n = channels.size();
    const double legend_h = 46;

    std::string s = svg_open(n, legend_h, "Power error against current with the class limits, meter " +
                                              std::to_string(m.slot + 1));
    double lx = 12;
    for (size_t si : present)
    {
        s += legend_entry(lx, 14, class_series[si].colour, class_series[si].marker, true,
                          std::string("PF ") + class_series[si].pf);
        lx += 110;
    }
    s += legend_entry(12, 32, "#555555", nullptr, true, "class limit (dashed, in the colour of its PF)");
    /* The error bar's sign clear of the limit's words before it. */
    s += "<path d=\"M" + svg_number(346) + " 26V38M343 26H349M343 38H349\" stroke=\"#555555\" stroke-width=\"1.2\"/>";
    s += "<text x=\"358\" y=\"36\">expanded uncertainty &#177;U</text>\n";

    size_t panel = 0;
    for (int channel : channels)
    {
        const plot_panel_t p = plot_panel(&axes, panel++, n, legend_h);
        s += panel_frame(p, channel, "#f4f8f2");
        for (size_t si : present)
        {
            std::vector<const report_point_t *> pts;
            for (const report_point_t &pt : m.points)
                if (pt.channel == channel && class_series_of(pt) == (int) si)
                    pts.push_back(&pt);
            std::stable_sort(pts.begin(), pts.end(), [](const report_point_t *a, const report_point_t *b) {
                return a->current_set < b->current_set;
            });
            const char *colour = class_series[si].colour;
            std::vector<const report_point_t *> limited;
            for (const report_point_t *pt : pts)
                if (pt->error_limit)
                    limited.push_back(pt);
            for (double sign : {1.0, -1.0})
            {
                if (limited.empty())
                    break;
                std::string d;
                for (size_t i = 0; i < limited.size(); i++)
                {
                    double x = panel_x(p, limited[i]->current_set), y = panel_y(p, sign * *limited[i]->error_limit);
                    d += i == 0 ? "M" + svg_number(x) + " " + svg_number(y) : "H" + svg_number(x) + "V" + svg_number(y);
                }
                d += "H" + svg_number(panel_x(p, limited.back()->current_set) + 8);
                s += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + colour +
                     "\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"><title>class limit, PF " +
                     class_series[si].pf + "</title></path>\n";
            }
            for (const report_point_t *pt : pts)
            {
                double x = panel_x(p, pt->current_set), y = panel_y(p, *pt->power_error);
                s += "<g>";
                if (pt->uncertainty)
                    s += error_bar(p, pt->current_set, *pt->power_error, std::fabs(*pt->uncertainty), colour);
                s += marker_svg(class_series[si].marker, x, y, colour);
                s += "<title>" + report_html_escape(report_text_of(pt->label)) + ", " +
                     report_significant(pt->current_set) + " A, PF " + class_series[si].pf + ": " +
                     report_error_text(*pt->power_error) + " %";
                if (pt->uncertainty)
                    s += " &#177; " + report_fixed(std::fabs(*pt->uncertainty), 4) + " %";
                s += "</title></g>\n";
            }
        }
        s += "</g>\n";
    }
    s += "</svg>\n";
    return s;
}
