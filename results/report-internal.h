/*
 * What the report's units share and no caller outside them sees: the
 * formatting every writer uses (report-format.cpp), the error plots
 * (report-plots.cpp) and a meter's certificate (report-certificate.cpp).
 * The units stand in floors: loading and the text writers use the
 * formatting alone, the certificate draws on the plots, and the run's page
 * on both.
 */
#ifndef CALBENCH_REPORT_INTERNAL_H
#define CALBENCH_REPORT_INTERNAL_H

#include "results/report.h"

/* ---- formatting (report-format.cpp) ---- */

/* A value as text, empty when it is NULL. */
std::string report_text_of(const results_value_t &v);

/* The energy test's name on the certificate, null when the point is of
   no energy test. */
const char *report_energy_test_name(const report_point_t &p);

/* A point the class test or the energy tests after it judged, with its
   verdict, on the meter's certificate. */
bool report_judged_point(const report_point_t &p);

/* The power factor of a class-test point as its class names it; from its
   angle when the store has none. */
std::string report_class_pf(const report_point_t &p);

/* A number with as many significant digits as asked (%g style). */
std::string report_significant(double v, int digits = 6);

/* A number with a fixed count of decimals. */
std::string report_fixed(double v, int decimals);

/* An error in percent with four decimals, without a minus sign on zero. */
std::string report_error_text(double v);

/* A value for the page, or a dash when there is none: text escaped, a
   whole number with its unit after it. */
std::string report_html_or_dash(const results_value_t &v);
std::string report_html_or_dash(const std::optional<long long> &v, const char *unit);

/* The reference meter's accuracy as the run states it. */
std::string report_reference_accuracy_html(const report_run_t &run);

/* A verdict or outcome word ("pass", "accepted", "verified", ...) in the
   colour of what it says. */
std::string report_class_word_html(const results_value_t &word);

/* A word and, when there is one, its reason after it. */
std::string report_word_and_reason_html(const std::string &word, const results_value_t &reason);

/* ---- the error plots (report-plots.cpp) ---- */

/* The plot of one meter: one panel per channel side by side, a shared
   logarithmic current axis and a shared linear error axis, the limits as
   dashed lines. Empty when the meter has nothing to plot. */
std::string report_meter_svg(const report_meter_t &m);

/* The class test's plot of one meter: per channel a panel, per power
   factor its points with error bars of +-U, and the class's envelope as
   dashed steps in the same colour: the limit of each point holds from its
   current up to the next point's current of the same power factor (the
   points are the lower edges of the class's bands), and the last point's
   for a short way past it. Empty when there is nothing to plot. */
std::string report_certificate_svg(const report_meter_t &m);

/* ---- the certificate (report-certificate.cpp) ---- */

/* A meter's certificate of its class test, headed by the meter's address
   (and serial number where one was entered), "incomplete" there when a
   test was not made: the class, the rule and the reference's accuracy it
   was judged with, its calibration outcome and its acceptance apart, the
   tests not made with their reasons, each point it was measured at, the
   plot of its errors within the class's envelope, and the energy tests of
   its register after them. */
void report_write_certificate(std::ostream &out, const report_run_t &run, const report_meter_t &m);

#endif
