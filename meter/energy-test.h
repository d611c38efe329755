/*
 * The energy tests read a meter's own energy registers: the no-load test's
 * period (at most one register step may be counted with no current), the
 * starting test's time (the register must advance at the starting current
 * within it), and the register test's reference energy and error. The
 * constants come from the class tables; a register counts step_wh
 * watt-hours a step, so its meter constant k is 1000 / step_wh steps per
 * kWh.
 */
#ifndef CALBENCH_METER_ENERGY_TEST_H
#define CALBENCH_METER_ENERGY_TEST_H

#include "meter/accuracy-class.h"

/* A reference reading of the active power: its mean over the reading's
   interval, which ends at t (seconds on one clock) and began at the
   previous reading's t. */
typedef struct
{
    double t;
    double power; /* W */
} energy_reading_t;

/* The no-load test's period in seconds for a meter of `elements` measuring
   elements, nominal voltage un (V), base current `base` and maximum current
   imax (A) whose register counts step_wh Wh a step. 1 with *seconds set, 0
   when a figure is not positive. */
int energy_no_load_seconds(const accuracy_class_t *cls, double step_wh, int elements, double un, double base,
                           double imax, double *seconds);

/* The time within which the register must advance at the class's starting
   current for base current `base` (A): the class's starting time factor
   times the time one register step takes at the starting power, every
   element at un and the starting current, PF 1. 1 with *seconds set, 0 when
   a figure is not positive. */
int energy_starting_seconds(const accuracy_class_t *cls, double step_wh, int elements, double un, double base,
                            double *seconds);

/* The reference energy in Wh over [t0, t1] from n readings in time order:
   each reading's power holds over its own interval, the first one's being
   first_interval seconds long; a reading's interval that lies partly in
   [t0, t1] counts for the part inside. 1 with *wh set; 0 when the readings
   do not cover [t0, t1] whole, their times go backwards or t1 <= t0. */
int energy_reference_wh(const energy_reading_t *readings, int n, double first_interval, double t0, double t1,
                        double *wh);

/* The register test's duration in seconds: long enough that one register
   step, counted at both readings (a difference of two truncated readings),
   contributes at most a tenth of limit_pct (percent) to the expanded
   uncertainty (coverage k) at power_w, and at least min_s; at most max_s.
   1 when max_s cut it short of that, else 0; *seconds is max_s when a
   figure is not positive. */
int energy_register_seconds(double step_wh, double power_w, double limit_pct, double k, double min_s, double max_s,
                            double *seconds);

/* The register's error in percent: (registered / reference - 1) x 100. */
double energy_register_error_pct(double registered_wh, double reference_wh);

#endif
