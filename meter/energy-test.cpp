/*
 * Energy-test arithmetic (see energy-test.h).
 */
#include "meter/energy-test.h"

#include <algorithm>
#include <cmath>

// Turns the register step into the meter constant in steps per kWh (1000 / step_wh; a 0.1 Wh step
// gives 10000) for the class table's no-load minutes, then converts minutes to seconds.
int energy_no_load_seconds(const accuracy_class_t *cls, double step_wh, int elements, double un, double base,
                           double imax, double *seconds)
{
    double minutes;
    // The negated test also rejects NaN, and short-circuiting means a zero step is never divided
    // by.
    if (!(step_wh > 0.0) ||
        !accuracy_class_no_load_minutes(cls, 1000.0 / step_wh, elements, un, base, imax, &minutes))
        return 0;
    *seconds = 60.0 * minutes;
    return 1;
}

int energy_starting_seconds(const accuracy_class_t *cls, double step_wh, int elements, double un, double base,
                            double *seconds)
{
    // Example: 3 elements at 230 V and a starting current of 0.02 A give 13.8 W.
    double power = elements * un * accuracy_class_starting_current(cls, base);
    if (!(step_wh > 0.0 && elements > 0 && power > 0.0))
        return 0;
    *seconds = cls->starting_time * step_wh * 3600.0 / power;
    return 1;
}

int energy_reference_wh(const energy_reading_t *readings, int n, double first_interval, double t0, double t1,
                        double *wh)
{
    if (n < 1 || !(t1 > t0) || !(first_interval > 0.0))
        return 0;
    // The first reading's interval starts first_interval seconds before its time stamp.
    double begin = readings[0].t - first_interval;
    if (begin > t0 || readings[n - 1].t < t1)
        return 0;
    double ws = 0.0;
    for (int i = 0; i < n; i++)
    {
        double end = readings[i].t;
        if (end < begin)
            return 0;
        // Overlap of this interval with [t0, t1]; interval [9, 10] with t0 = 9.5 contributes 0.5 s
        // of its power.
        double inside = std::min(end, t1) - std::max(begin, t0);
        if (inside > 0.0)
            ws += readings[i].power * inside;
        // The next reading's interval starts where this one ended.
        begin = end;
    }
    *wh = ws / 3600.0;
    return 1;
}

double energy_register_error_pct(double registered_wh, double reference_wh)
{
    return (registered_wh / reference_wh - 1.0) * 100.0;
}

int energy_register_seconds(double step_wh, double power_w, double limit_pct, double k, double min_s, double max_s,
                            double *seconds)
{
    *seconds = max_s;
    if (!(step_wh > 0.0) || !(power_w > 0.0) || !(limit_pct > 0.0) || !(k > 0.0))
        return 0;
    /* k sqrt(2) (100 step / E) / (2 sqrt(3)) <= limit / 10, E in Wh. */
    double energy_wh = k * std::sqrt(2.0) * 100.0 * step_wh * 10.0 / (2.0 * std::sqrt(3.0) * limit_pct);
    double needed = std::max(3600.0 * energy_wh / power_w, min_s);
    *seconds = std::min(needed, max_s);
    // 1 only when the needed time was clamped to max_s.
    return needed > max_s;
}
