/*
 * Reading the results database for the report: opening it for reading
 * only, the list of runs, one run with its meters, points and factors, and
 * the runs of one meter. Older versions of the tables are read as they
 * are, what they lack standing as NULL.
 */
#include "results/report-internal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

static report_number_t to_number(const results_value_t &v)
{
    if (!v || v->empty())
        return std::nullopt;
    char *end = nullptr;
    double d = strtod(v->c_str(), &end);
    if (*end != '\0' || !std::isfinite(d))
        return std::nullopt;
    return d;
}

static std::optional<long long> to_integer(const results_value_t &v)
{
    if (!v || v->empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v->c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
    {
        /* A store may give an integer column's value as a real ("3.0"). */
        report_number_t d = to_number(v);
        if (!d || std::fabs(*d) > 9e15)
            return std::nullopt;
        return (long long) std::llround(*d);
    }
    return n;
}

static double number_or_zero(const results_value_t &v)
{
    return to_number(v).value_or(0.0);
}

static int integer_or_zero(const results_value_t &v)
{
    return (int) to_integer(v).value_or(0);
}

std::unique_ptr<results_db_t> report_open(const std::string &name, std::string *error)
{
    std::string shown = results_is_postgresql_uri(name) ? results_redact_uri(name) : name;
    if (!results_is_postgresql_uri(name))
    {
        /* A mistyped name or a directory is said so in these words,
           rather than in SQLite's "unable to open database file". */
        struct stat st;
        if (stat(name.c_str(), &st) != 0)
        {
            *error = "no results database " + name + ": " + strerror(errno);
            return nullptr;
        }
        if (S_ISDIR(st.st_mode))
        {
            *error = "no results database " + name + ": it is a directory";
            return nullptr;
        }
    }
    std::string e;
    std::unique_ptr<results_db_t> db = results_open(name, &e, RESULTS_READ_ONLY);
    if (!db)
    {
        *error = "cannot open the results database " + shown + ": " + e;
        return nullptr;
    }
    /* A file or database of another program is refused here, as it was
       found: the connection cannot write. */
    int version = 0;
    if (!results_check_schema(db.get(), &e, &version))
    {
        *error = db->where() + ": " + e;
        return nullptr;
    }
    return db;
}

/* The version of the tables the database holds (this program's or an
   older one, read as it is). */
static bool schema_version(results_db_t *db, int *version, std::string *error)
{
    *version = 0;
    return results_check_schema(db, error, version);
}

/* The columns a version-1 database lacks, or what stands for them there:
   nothing of the class test or the energy tests recorded, every point its
   step's point 0. */
static const char *class_columns(int version, const char *v2, const char *v1)
{
    return version >= 2 ? v2 : v1;
}

/* The verdicts version 2 kept in a meter's outcome column in place of its
   calibration outcome. */
#define VERDICT_WORDS "('accepted', 'rejected', 'undecided')"

/* A meter's outcome, its reason, its acceptance, the acceptance's reason
   and its address as the version read keeps them, the meter's table named
   m: before version 3 the acceptance was the outcome when that was a
   verdict, and neither reasons nor addresses were kept. */
static std::string meter_columns(int version)
{
    if (version >= 3)
        return "m.outcome, m.outcome_reason, m.acceptance, m.acceptance_reason, m.address";
    return "CASE WHEN m.outcome IN " VERDICT_WORDS " THEN NULL ELSE m.outcome END, NULL,"
           " CASE WHEN m.outcome IN " VERDICT_WORDS " THEN m.outcome END, NULL, NULL";
}

bool report_list_runs(results_db_t *db, std::vector<report_run_line_t> *runs, std::string *error)
{
    int version = 0;
    if (!schema_version(db, &version, error))
        return false;
    /* Per run, its meters by the calibration outcome recorded at the run's
       end: a meter whose verification failed counts as failed; one without
       an outcome (the run did not end) or with another (its phase not
       corrected) as not calibrated. Apart from it, by their acceptance. */
    std::string outcome = "m.outcome";
    std::string acceptance = version >= 3 ? "m.acceptance" : "m.outcome";
    auto count = [](const std::string &where) {
        return " (SELECT COUNT(*) FROM meters m WHERE m.run_id = r.id" + where + ")";
    };
    std::string sql = "SELECT r.id, r.bench, r.started, r.ended, r.source_type, r.reference_type, r.outcome," +
                      count("") + "," + count(" AND " + outcome + " = 'calibrated'") + "," +
                      count(" AND " + outcome + " = 'verified'") + "," +
                      count(" AND " + outcome + " IN ('failed', 'verification failed')") + "," +
                      count(" AND " + acceptance + " = 'accepted'") + "," +
                      count(" AND " + acceptance + " = 'rejected'") + "," +
                      count(" AND " + acceptance + " = 'undecided'") + " FROM runs r ORDER BY r.started, r.id";
    std::vector<results_row_t> rows;
    if (!db->exec(sql, {}, &rows, error))
        return false;
    runs->clear();
    for (const results_row_t &row : rows)
    {
        report_run_line_t line;
        line.id = to_integer(row[0]).value_or(0);
        line.bench = report_text_of(row[1]);
        line.started = report_text_of(row[2]);
        line.ended = row[3];
        line.source_type = report_text_of(row[4]);
        line.reference_type = report_text_of(row[5]);
        line.outcome = report_text_of(row[6]);
        line.meters = integer_or_zero(row[7]);
        line.calibrated = integer_or_zero(row[8]);
        line.verified = integer_or_zero(row[9]);
        line.failed = integer_or_zero(row[10]);
        line.not_calibrated = line.meters - line.calibrated - line.verified - line.failed;
        line.accepted = integer_or_zero(row[11]);
        line.rejected = integer_or_zero(row[12]);
        line.undecided = integer_or_zero(row[13]);
        runs->push_back(line);
    }
    return true;
}

static report_meter_t *meter_of(report_run_t *run, int slot)
{
    for (report_meter_t &m : run->meters)
        if (m.slot == slot)
            return &m;
    /* Points of a slot without a meter line: kept under a meter of their
       own rather than left out of the report. */
    report_meter_t m{};
    m.slot = slot;
    run->meters.push_back(m);
    std::sort(run->meters.begin(), run->meters.end(),
              [](const report_meter_t &a, const report_meter_t &b) { return a.slot < b.slot; });
    for (report_meter_t &found : run->meters)
        if (found.slot == slot)
            return &found;
    return nullptr;
}

bool report_load_run(results_db_t *db, long long id, report_run_t *run, std::string *error)
{
    error->clear();
    const std::vector<results_value_t> key = {std::to_string(id)};
    std::vector<results_row_t> rows;
    int version = 0;
    if (!schema_version(db, &version, error))
        return false;
    std::string run_class = class_columns(version, "accuracy_class, decision_rule, reference_accuracy",
                                          "NULL, NULL, NULL");
    run_class += version >= 4 ? ", reference_accuracy_pf05, reference_accuracy_pf08c, reference_accuracy_form,"
                                " reference_accuracy_k"
                              : ", NULL, NULL, NULL, NULL";
    std::string point_class = class_columns(version,
                                            "point, label, power_factor, uncertainty, verdict, duration,"
                                            " register_steps, meter_energy, ref_energy",
                                            "0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
    point_class += version >= 3 ? ", reason" : ", NULL";
    run_class += version >= 4 ? ", operator, ambient_temperature, laboratory, laboratory_address, reference_serial,"
                                " reference_certificate, reference_calibration_due, class_tables, class_edition"
                              : ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL";
    point_class += version >= 4 ? ", coverage_factor" : ", NULL";
    if (!db->exec("SELECT id, bench, started, ended, source_type, reference_type, pattern, outcome, " + run_class +
                      " FROM runs WHERE id = $1",
                  key, &rows, error))
        return false;
    if (rows.empty())
        return false;
    const results_row_t &r = rows[0];
    *run = report_run_t{};
    run->id = to_integer(r[0]).value_or(id);
    run->bench = report_text_of(r[1]);
    run->started = report_text_of(r[2]);
    run->ended = r[3];
    run->source_type = report_text_of(r[4]);
    run->reference_type = report_text_of(r[5]);
    run->pattern = report_text_of(r[6]);
    run->outcome = report_text_of(r[7]);
    run->accuracy_class = r[8];
    run->decision_rule = r[9];
    run->reference_accuracy = to_number(r[10]);
    run->reference_accuracy_pf05 = to_number(r[11]);
    run->reference_accuracy_pf08c = to_number(r[12]);
    run->reference_accuracy_form = r[13];
    run->reference_accuracy_k = to_number(r[14]);
    run->operator_name = r[15];
    run->ambient_temperature = to_number(r[16]);
    run->laboratory = r[17];
    run->laboratory_address = r[18];
    run->reference_serial = r[19];
    run->reference_certificate = r[20];
    run->reference_calibration_due = r[21];
    run->class_tables = r[22];
    run->class_edition = r[23];

    rows.clear();
    if (!db->exec("SELECT m.slot, m.port, m.factory_number, m.serial_number, m.property_number, m.num_phases,"
                  " m.neutral_monitored, m.features, m.measured_parameters, m.nominal_voltage, m.nominal_frequency,"
                  " m.basis_current, m.maximum_current, " +
                      meter_columns(version) + " FROM meters m WHERE m.run_id = $1 ORDER BY m.slot",
                  key, &rows, error))
        return false;
    for (const results_row_t &row : rows)
    {
        report_meter_t m{};
        m.slot = integer_or_zero(row[0]);
        m.port = report_text_of(row[1]);
        m.factory_number = row[2];
        m.serial_number = row[3];
        m.property_number = row[4];
        m.num_phases = to_integer(row[5]);
        m.neutral_monitored = to_integer(row[6]);
        m.features = to_integer(row[7]);
        m.measured_parameters = to_integer(row[8]);
        m.nominal_voltage = to_integer(row[9]);
        m.nominal_frequency = to_integer(row[10]);
        m.basis_current = to_integer(row[11]);
        m.maximum_current = to_integer(row[12]);
        m.outcome = row[13];
        m.outcome_reason = row[14];
        m.acceptance = row[15];
        m.acceptance_reason = row[16];
        m.address = row[17];
        run->meters.push_back(m);
    }

    rows.clear();
    if (!db->exec("SELECT slot, step, channel, kind, voltage_set, current_set, phase_set, frequency_set,"
                  " meter_voltage, meter_current, meter_power, ref_voltage, ref_current, ref_power,"
                  " ref_reactive_power, voltage_error, current_error, power_error, error_limit, passed, " +
                      point_class + " FROM points WHERE run_id = $1 ORDER BY slot, step, 21, channel",
                  /* 21: the point, a column or (version 1) a constant */
                  key, &rows, error))
        return false;
    for (const results_row_t &row : rows)
    {
        report_point_t p{};
        p.slot = integer_or_zero(row[0]);
        p.step = integer_or_zero(row[1]);
        p.channel = integer_or_zero(row[2]);
        p.kind = report_text_of(row[3]);
        p.voltage_set = number_or_zero(row[4]);
        p.current_set = number_or_zero(row[5]);
        p.phase_set = number_or_zero(row[6]);
        p.frequency_set = number_or_zero(row[7]);
        p.meter_voltage = to_number(row[8]);
        p.meter_current = to_number(row[9]);
        p.meter_power = to_number(row[10]);
        p.ref_voltage = to_number(row[11]);
        p.ref_current = to_number(row[12]);
        p.ref_power = to_number(row[13]);
        p.ref_reactive_power = to_number(row[14]);
        p.voltage_error = to_number(row[15]);
        p.current_error = to_number(row[16]);
        p.power_error = to_number(row[17]);
        p.error_limit = to_number(row[18]);
        std::optional<long long> passed = to_integer(row[19]);
        if (passed)
            p.passed = (int) *passed;
        p.point = integer_or_zero(row[20]);
        p.label = row[21];
        p.power_factor = row[22];
        p.uncertainty = to_number(row[23]);
        p.verdict = row[24];
        p.duration = to_number(row[25]);
        p.register_steps = to_integer(row[26]);
        p.meter_energy = to_number(row[27]);
        p.ref_energy = to_number(row[28]);
        p.reason = row[29];
        p.coverage_factor = to_number(row[30]);
        meter_of(run, p.slot)->points.push_back(p);
    }

    rows.clear();
    if (!db->exec("SELECT slot, step, channel, name, value_before, value_after FROM factors"
                  " WHERE run_id = $1 ORDER BY slot, step, channel, name",
                  key, &rows, error))
        return false;
    for (const results_row_t &row : rows)
    {
        report_factor_t f{};
        f.step = integer_or_zero(row[1]);
        f.channel = integer_or_zero(row[2]);
        f.name = report_text_of(row[3]);
        f.before = to_integer(row[4]).value_or(0);
        f.after = to_integer(row[5]).value_or(0);
        meter_of(run, integer_or_zero(row[0]))->factors.push_back(f);
    }
    /* Each channel's factors in the order the meter keeps them. */
    static const char *const order[] = {"V_rms_scale_factor", "V_rms_limp_scale_factor", "I_rms_scale_factor",
                                        "I_rms_limp_scale_factor", "P_scale_factor", "phase_correction"};
    auto rank = [](const std::string &name) {
        for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); i++)
            if (name == order[i])
                return (int) i;
        return (int) (sizeof(order) / sizeof(order[0]));
    };
    for (report_meter_t &m : run->meters)
        std::stable_sort(m.factors.begin(), m.factors.end(), [&](const report_factor_t &a, const report_factor_t &b) {
            if (a.step != b.step)
                return a.step < b.step;
            if (a.channel != b.channel)
                return a.channel < b.channel;
            return rank(a.name) < rank(b.name);
        });
    return true;
}

bool report_meter_history(results_db_t *db, const std::string &key, std::vector<report_meter_run_t> *runs,
                          std::string *error)
{
    int version = 0;
    if (!schema_version(db, &version, error))
        return false;
    std::string found = version >= 3 ? "(m.serial_number = $1 OR m.address = $1)" : "m.serial_number = $1";
    std::vector<results_row_t> rows;
    if (!db->exec("SELECT r.id, r.bench, r.started, r.outcome, m.slot, " + meter_columns(version) + ", " +
                      class_columns(version, "r.accuracy_class", "NULL") +
                      " FROM meters m JOIN runs r ON r.id = m.run_id WHERE " + found +
                      " ORDER BY r.started, r.id, m.slot",
                  {key}, &rows, error))
        return false;
    runs->clear();
    for (const results_row_t &row : rows)
    {
        report_meter_run_t r{};
        r.run_id = to_integer(row[0]).value_or(0);
        r.bench = report_text_of(row[1]);
        r.started = report_text_of(row[2]);
        r.run_outcome = report_text_of(row[3]);
        r.slot = integer_or_zero(row[4]);
        r.meter_outcome = row[5];
        r.outcome_reason = row[6];
        r.acceptance = row[7];
        r.acceptance_reason = row[8];
        r.address = row[9];
        r.accuracy_class = row[10];
        runs->push_back(r);
    }
    return true;
}
