/*
 * Reports over the results database: the list of recorded runs, and for one
 * run its points as CSV, an HTML page with the error plots of every meter,
 * and the table of its verification points. Loading reads the database
 * only; the writers work on what was loaded and never fail.
 */
#ifndef CALBENCH_REPORT_H
#define CALBENCH_REPORT_H

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "results/results-db.h"

typedef std::optional<double> report_number_t; /* nullopt: NULL or not a number */

/* One measured point. kind is "test" (a current step before calibration),
   "verify" (a verification after it), "accuracy" (a point of the class
   test, with its label, power factor, uncertainty and verdict) or an
   energy test of the meter's own register after the class test:
   "no-load", "starting" or "register", on channel 4, with no readings but
   its duration, the register steps counted and, for the register test,
   the registered and the reference's energy; its limit is in register
   steps for the no-load test (at most) and the starting test (at least),
   in percent for the register test. A point or test that was not made has
   no figures, the verdict "undecided" and the reason it was not made. */
typedef struct
{
    int slot;
    int step;
    int point;   /* the class test's point, from 0; 0 for other kinds */
    int channel; /* 0..2 phases, 3 the neutral, 4 the meter's aggregate register */
    std::string kind;
    double voltage_set, current_set, phase_set, frequency_set;
    report_number_t meter_voltage, meter_current, meter_power;
    report_number_t ref_voltage, ref_current, ref_power, ref_reactive_power;
    report_number_t voltage_error, current_error, power_error; /* % */
    report_number_t error_limit;                                 /* % */
    std::optional<int> passed;
    results_value_t label;        /* "0.05 Ib", "Ib", "Imax" */
    results_value_t power_factor; /* "1", "0.5L", "0.8C" */
    report_number_t uncertainty;  /* expanded, % */
    report_number_t coverage_factor; /* k of the expanded uncertainty */
    results_value_t verdict;      /* "pass", "fail", "undecided", "conditional pass", "conditional fail" */
    report_number_t duration;     /* s */
    std::optional<long long> register_steps;
    report_number_t meter_energy, ref_energy; /* Wh */
    results_value_t reason;                   /* why it was not made; nullopt when it was */
} report_point_t;

/* One calibration factor updated by a step. */
typedef struct
{
    int step;
    int channel;
    std::string name;
    long long before, after;
} report_factor_t;

typedef struct
{
    int slot; /* the meter's number is slot + 1 */
    std::string port;
    results_value_t factory_number, serial_number, property_number;
    std::optional<long long> num_phases, neutral_monitored, features, measured_parameters;
    std::optional<long long> nominal_voltage, nominal_frequency, basis_current, maximum_current;
    results_value_t address;         /* 12 digits as its replies carry it; nullopt when not known */
    results_value_t outcome;         /* the calibration's; nullopt until the run ends */
    results_value_t outcome_reason;  /* why the outcome is "failed" */
    results_value_t acceptance;      /* "accepted", "rejected", "undecided"; nullopt: no class test */
    results_value_t acceptance_reason;
    std::vector<report_point_t> points;   /* by step, then channel */
    std::vector<report_factor_t> factors; /* by step, channel, name */
} report_meter_t;

typedef struct
{
    long long id;
    std::string bench, started;
    results_value_t ended; /* nullopt: the run did not end */
    std::string source_type, reference_type, pattern, outcome;
    results_value_t accuracy_class, decision_rule; /* nullopt: no class test configured */
    report_number_t reference_accuracy;            /* % at PF 1; nullopt: not stated */
    report_number_t reference_accuracy_pf05, reference_accuracy_pf08c; /* % at PF 0.5L, 0.8C; nullopt: not kept */
    results_value_t reference_accuracy_form;        /* "bound", "expanded"; nullopt: not kept */
    report_number_t reference_accuracy_k;           /* the expanded figures' k */
    /* Who, where and with what the run was made, for its certificates;
       nullopt where it was not recorded (before version 4, or not
       configured or entered). */
    results_value_t operator_name;
    report_number_t ambient_temperature; /* degrees Celsius */
    results_value_t laboratory, laboratory_address;
    results_value_t reference_serial, reference_certificate;
    results_value_t reference_calibration_due; /* YYYY-MM-DD */
    /* the class tables that judged the run, "<path> sha256:<digest>", and
       the class's edition ("2003", "2020"); nullopt: no class test, or a
       run recorded before they were */
    results_value_t class_tables, class_edition;
    std::vector<report_meter_t> meters; /* by slot */
} report_run_t;

/* One line of the list of runs. */
typedef struct
{
    long long id;
    std::string bench, started;
    results_value_t ended;
    std::string source_type, reference_type, outcome;
    int meters;
    /* the meters by their calibration outcome: calibrated, verified, failed
       (a failed verification included), not calibrated (the rest) */
    int calibrated, verified, failed, not_calibrated;
    /* apart from it, the meters by their acceptance (none: no class test) */
    int accepted, rejected, undecided;
} report_run_line_t;

/* One run of one meter, found by the serial number entered for it or by
   the address its replies carry. */
typedef struct
{
    long long run_id;
    std::string bench, started, run_outcome;
    int slot;
    results_value_t address;
    results_value_t meter_outcome;  /* nullopt until the run ends */
    results_value_t outcome_reason;
    results_value_t acceptance;     /* nullopt: no class test */
    results_value_t acceptance_reason;
    results_value_t accuracy_class; /* nullopt: none configured */
} report_meter_run_t;

/* A meter's verification verdict from its verification points. */
typedef enum
{
    REPORT_NOT_VERIFIED,
    REPORT_VERIFY_PASSED, /* every verification point within its limit */
    REPORT_VERIFY_FAILED, /* at least one outside */
} report_verdict_t;

/* Opens the results database a command line names (an SQLite file, which
   must exist, or a postgresql:// URI) for reading only, and checks that it
   holds this program's version of the tables or an older one: a version-1
   database is read as it is, with nothing of the class test recorded
   (every point its step's point 0); a version-2 one with the class
   verdict it kept in a meter's outcome read as its acceptance, its
   calibration outcome unknown, and no addresses. A newer version is
   refused. Nothing is
   written to it, nor to any file beside it. Null with the reason in
   error. */
std::unique_ptr<results_db_t> report_open(const std::string &name, std::string *error);

/* The recorded runs, oldest first. */
bool report_list_runs(results_db_t *db, std::vector<report_run_line_t> *runs, std::string *error);

/* Loads a run with its meters, points and factors. false with error empty
   when there is no such run, with the reason in error when reading
   failed. */
bool report_load_run(results_db_t *db, long long id, report_run_t *run, std::string *error);

/* Every run of the meter whose serial number was entered as key, or whose
   replies carried key as their address (12 digits), oldest first: one
   entry per run and slot it was recorded in. */
bool report_meter_history(results_db_t *db, const std::string &key, std::vector<report_meter_run_t> *runs,
                          std::string *error);

/* A meter's tests that were not made, each with its reason: the meter's
   certificate calls it incomplete when there is any. */
std::vector<const report_point_t *> report_not_made(const report_meter_t &meter);

report_verdict_t report_meter_verdict(const report_meter_t &meter);

/* A channel as people read it: "1", "2", "3", "N", and "total" for the
   meter's aggregate register. */
std::string report_channel_name(int channel);

/* The power factor of a phase angle in degrees: "1", "0.5L", otherwise the
   cosine to two decimals without trailing zeros, with L (current lagging)
   or C (leading). */
std::string report_power_factor(double phase_degrees);

/* A field for a CSV line, quoted when it holds a comma, a quote, CR or LF. */
std::string report_csv_field(const std::string &text);

/* Text made safe for HTML content and attribute values. */
std::string report_html_escape(const std::string &text);

void report_write_run_list(std::ostream &out, const std::vector<report_run_line_t> &runs);
void report_write_csv(std::ostream &out, const report_run_t &run);
void report_write_html(std::ostream &out, const report_run_t &run);
void report_write_verification(std::ostream &out, const report_run_t &run);
void report_write_meter_history(std::ostream &out, const std::vector<report_meter_run_t> &runs);

#endif
