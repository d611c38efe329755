/*
 * Accuracy classes of active-energy meters, read from the class-table file
 * (class-tables.xml, installed with calbench), in the standards' 2003 or
 * 2020 editions: per class its error-limit bands in multiples of the basic
 * current Ib or the nominal current In (2003), or between Imin, Itr, Iref
 * and Imax (2020, Iref being the meter's Ib or In and Itr, Imin fixed
 * fractions of it), up to the maximum current Imax, at PF 1, 0.5 inductive
 * and 0.8 capacitive; the load points of its accuracy test; its starting
 * current and its no-load test's constant. The file is outside input: it is read whole and
 * checked before anything of it is used, and every fault is reported as
 * text naming the file, the line and the figure.
 */
#ifndef CALBENCH_METER_ACCURACY_CLASS_H
#define CALBENCH_METER_ACCURACY_CLASS_H

#include <cstddef>

#include "control/sha256.h"

#define ACCURACY_MAX_CLASSES 24
#define ACCURACY_MAX_BANDS 8
#define ACCURACY_MAX_POINTS 16
/* A class's test points once expanded: every point at each of its power
   factors. */
#define ACCURACY_MAX_TEST_POINTS (ACCURACY_MAX_POINTS * ACCURACY_PF_COUNT)
#define ACCURACY_NAME_SIZE 24
#define ACCURACY_SOURCE_SIZE 96
#define ACCURACY_LABEL_SIZE 24

/* The power factors the class tables name, as the file writes them: "1",
   "0.5L", "0.8C". */
typedef enum
{
    ACCURACY_PF_1 = 0,
    ACCURACY_PF_0_5_INDUCTIVE,
    ACCURACY_PF_0_8_CAPACITIVE,
    ACCURACY_PF_COUNT
} accuracy_pf_e;

/* The current a class's bands are stated in. */
typedef enum
{
    ACCURACY_BASE_IB = 0, /* basic current, direct-connected meters */
    ACCURACY_BASE_IN,     /* nominal current, transformer-operated meters */
    ACCURACY_BASE_IREF    /* reference current (the meter's Ib or In), with Itr and Imin */
} accuracy_base_e;

/* The edition of the standards a class is written to: "2003" or "2020". */
typedef enum
{
    ACCURACY_EDITION_2003 = 0,
    ACCURACY_EDITION_2020,
    ACCURACY_EDITION_COUNT
} accuracy_edition_e;

/* The current a point is named by: the class's base current (Ib, In or
   Iref), or Itr or Imin of a class stated in Iref. */
typedef enum
{
    ACCURACY_UNIT_BASE = 0,
    ACCURACY_UNIT_ITR,
    ACCURACY_UNIT_IMIN
} accuracy_unit_e;

/* Where a figure comes from: the standard and its table or clause, and
   whether a laboratory has checked it against the text. */
typedef struct
{
    char text[ACCURACY_SOURCE_SIZE];
    int confirmed;
} accuracy_source_t;

/* An error limit for currents from `from` times the base current
   (inclusive) up to `to` times it (exclusive), or up to Imax (inclusive)
   when to_imax is set, at the power factors in pf_mask (bit per
   accuracy_pf_e). */
typedef struct
{
    double from;
    double to;
    int to_imax;
    int pf_mask;
    double limit; /* percent */
    accuracy_source_t source;
} accuracy_band_t;

/* A load point as the file states it: a multiple of the base current, or
   Imax; at the power factors in pf_mask. Its label is factor times the
   current named by unit ("0.05 Ib", "Itr", "0.5 Itr"). */
typedef struct
{
    double multiple;
    int at_imax;
    int pf_mask;
    int unit;      /* accuracy_unit_e */
    double factor; /* multiple = factor x the unit's multiple of the base */
} accuracy_point_def_t;

typedef struct
{
    char name[ACCURACY_NAME_SIZE];
    int edition; /* accuracy_edition_e */
    int base;    /* accuracy_base_e */
    double itr;  /* Itr and Imin as multiples of Iref; 0 unless base is Iref */
    double imin;
    accuracy_source_t currents_source; /* of itr and imin */
    accuracy_band_t band[ACCURACY_MAX_BANDS];
    int num_bands;
    accuracy_point_def_t point[ACCURACY_MAX_POINTS];
    int num_points;
    double starting_multiple; /* of the base current, at PF 1 */
    double starting_time;     /* the register advances within this many times one
                                 register step's time at the starting power */
    accuracy_source_t starting_source;
    double no_load_voltage;  /* multiple of the nominal voltage */
    double no_load_constant; /* minutes = constant / (k m Un I), I being Imax, */
    int no_load_per_ist;     /* or the starting current when this is set */
    accuracy_source_t no_load_source;
} accuracy_class_t;

typedef struct
{
    accuracy_class_t cls[ACCURACY_MAX_CLASSES];
    int num_classes;
    char sha256[SHA256_HEX_SIZE]; /* of the file's bytes as read */
} accuracy_tables_t;

/* A test point for one meter: its current in amperes, its power factor and
   the generator angle of it (degrees the current lags its voltage: 60 at
   0.5L, -36.87 at 0.8C), its error limit, and its label ("0.05 Ib", "Ib",
   "Itr", "Iref", "Imax"). */
typedef struct
{
    char label[ACCURACY_LABEL_SIZE];
    double current;
    int pf;
    double phase;
    double limit;
} accuracy_point_t;

/* Reads the class-table file at path into tables. 1 when read; 0 when the
   file is missing, unreadable, not well-formed or holds a figure out of
   range or a point outside its class's bands, with the reason in error
   (always terminated, cut to error_size). tables is then emptied. The file
   is read once: tables->sha256 is the digest of the very bytes parsed. */
int accuracy_tables_load(const char *path, accuracy_tables_t *tables, char *error, size_t error_size);

/* The class named name ("0.2S", "0.5s", "1", "1-transformer"; letters in any
   case) in the edition (accuracy_edition_e), or null with the reason in
   error (which may be null). */
const accuracy_class_t *accuracy_class_find(const accuracy_tables_t *tables, const char *name, int edition,
                                            char *error, size_t error_size);

/* "2003", "2020"; "?" for anything else. */
const char *accuracy_edition_name(int edition);

/* The edition written as text ("2003", "2020"), or -1. */
int accuracy_edition_parse(const char *text);

/* The name of the current a class's bands are stated in: "Ib", "In",
   "Iref". */
const char *accuracy_class_base_name(const accuracy_class_t *cls);

/* The test points of a class for a meter of base current `base` (Ib or In,
   amperes) and maximum current imax, ordered by power factor (1, 0.5L,
   0.8C) and, within one, as the file lists them. A point above imax is left
   out, and one that falls on another of the same power factor (Imax = Ib)
   is taken once. The number of points written, at most max_points; 0 when
   base or imax is not a positive current or imax is below base. */
int accuracy_class_points(const accuracy_class_t *cls, double base, double imax,
                          accuracy_point_t *points, int max_points);

/* The error limit in percent at current amperes and power factor pf for a
   meter of base current `base` and maximum current imax. 1 with *limit set,
   0 when no band of that power factor holds the current. */
int accuracy_class_limit(const accuracy_class_t *cls, double base, double imax, double current,
                         int pf, double *limit);

/* 1 when two currents (A) of the class test's plans are the same point:
   equal to a part in 10^9, as the products of different multiples of the
   same rating may differ in their last bits. */
int accuracy_same_current(double a, double b);

/* The starting current in amperes of a meter of base current `base`. */
double accuracy_class_starting_current(const accuracy_class_t *cls, double base);

/* The minimum no-load test period in minutes for meter constant k (register
   steps per kWh), m measuring elements, nominal voltage un (volts), base
   current `base` and maximum current imax (amperes): the class's constant
   over k m Un and Imax, or the starting current where the class says so.
   1 with *minutes set, 0 when any of them is not positive. */
int accuracy_class_no_load_minutes(const accuracy_class_t *cls, double k, int m, double un, double base,
                                   double imax, double *minutes);

/* "1", "0.5L", "0.8C"; "?" for anything else. */
const char *accuracy_pf_name(int pf);

/* Degrees the current lags its voltage at a power factor of the tables. */
double accuracy_pf_phase(int pf);

#endif
