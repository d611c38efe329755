/*
 * Reports over the results database: loading a run, the list of runs, the
 * CSV of a run's points, its verification table and its HTML page with one
 * inline SVG plot of power error against current per meter.
 */
#include "results/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>

/* ---- loading ---- */

static report_number_t to_number(const results_value_t &v)
{
    // A NULL or empty value gives no number. strtod must consume the whole text and give a finite
    // result, so "12abc", "inf" and "nan" give none, as does a value that overflows to infinity.
    // For example, "3.5" gives 3.5.
    if (!v || v->empty())
        return std::nullopt;
    char *end = nullptr;
    double d = strtod(v->c_str(), &end);
    if (*end != '\0' || !std::isfinite(d))
        return std::nullopt;
    return d;
}

// The value is read as a base-10 integer first. If trailing text stops the parse or strtoll
// reports a range error, it is read again as a real and rounded. For example, "3.0" stops at '.',
// reads as 3.0 and becomes 3; "2.5" becomes 3, because llround rounds halves away from zero.
static std::optional<long long> to_integer(const results_value_t &v)
{
    if (!v || v->empty())
        return std::nullopt;
    char *end = nullptr;
    // strtoll sets errno only on failure, so errno is cleared first; otherwise an old ERANGE would
    // send a good value down the fallback path.
    errno = 0;
    long long n = strtoll(v->c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
    {
        /* A store may give an integer column's value as a real ("3.0"). */
        report_number_t d = to_number(v);
        // Reals beyond 9e15 in magnitude give no integer. The bound is below 2^53, so every
        // accepted real rounds to a value that fits a long long. For example, "1e20" arrives here
        // through ERANGE and is refused.
        if (!d || std::fabs(*d) > 9e15)
            return std::nullopt;
        return (long long) std::llround(*d);
    }
    return n;
}

// A NULL column and an empty text both come out as an empty string, so callers that use this
// cannot tell them apart.
static std::string text_of(const results_value_t &v)
{
    return v ? *v : std::string();
}

// NULL, empty, unreadable and non-finite values all become 0.0. The setpoints read this way
// therefore show a missing value as zero.
static double number_or_zero(const results_value_t &v)
{
    return to_number(v).value_or(0.0);
}

// Like number_or_zero, anything unreadable becomes 0. The cast narrows the long long to int.
static int integer_or_zero(const results_value_t &v)
{
    return (int) to_integer(v).value_or(0);
}

// A file name must name an existing non-directory before SQLite sees it, so those two cases get
// their own message. The database is then opened read-only and its schema checked. Each failure
// returns null with *error set; success returns the open connection.
std::unique_ptr<results_db_t> report_open(const std::string &name, std::string *error)
{
    // For a PostgreSQL URI, the open-failure message carries the form results_redact_uri gives,
    // not the URI as typed. The stat messages use the name directly, because they apply only to
    // names that are not URIs.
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
    // Every query in this file goes through this read-only connection.
    std::unique_ptr<results_db_t> db = results_open(name, &e, RESULTS_READ_ONLY);
    if (!db)
    {
        *error = "cannot open the results database " + shown + ": " + e;
        return nullptr;
    }
    /* A file or database of another program is refused here, as it was
       found: the connection cannot write. */
    int version = 0;
    // Here the schema check serves only as a gate, and the version it fills is dropped. The
    // functions below ask for it again through schema_version.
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
    // *version is zeroed before the check, so a failing check leaves it 0. Each public query calls
    // this before building SQL, so the column lists it chooses match the connection's tables.
    return results_check_schema(db, error, version);
}

/* The columns a version-1 database lacks, or what stands for them there:
   nothing of the class test or the energy tests recorded, every point its
   step's point 0. */
static const char *class_columns(int version, const char *v2, const char *v1)
{
    // Callers pass a column list and a list of constants of the same length, so the row indexes
    // read afterwards stay the same for every version. For example, three run columns stand
    // against "NULL, NULL, NULL", which keeps r[8] to r[10] valid.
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
    // Version 3 stores all five columns, in the order callers read them: outcome, outcome reason,
    // acceptance, acceptance reason, address.
    if (version >= 3)
        return "m.outcome, m.outcome_reason, m.acceptance, m.acceptance_reason, m.address";
    // Before version 3, an outcome that is a verdict word moves to the acceptance column and
    // leaves the outcome NULL; any other outcome stays and the acceptance is NULL (a CASE without
    // ELSE). For example, an old 'accepted' reads as outcome NULL, acceptance 'accepted';
    // 'calibrated' reads as outcome 'calibrated', acceptance NULL.
    return "CASE WHEN m.outcome IN " VERDICT_WORDS " THEN NULL ELSE m.outcome END, NULL,"
           " CASE WHEN m.outcome IN " VERDICT_WORDS " THEN m.outcome END, NULL, NULL";
}

// Each run yields one line, ordered by start time and then id. Every meter count is a correlated
// subquery, so a run without meter rows still appears, with all counts 0.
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
    // Before version 3 the verdict words were stored in m.outcome, so the acceptance counts read
    // that column there.
    std::string acceptance = version >= 3 ? "m.acceptance" : "m.outcome";
    // The subquery counts run r's meters that match the extra condition. An empty condition counts
    // all of them, which gives the total in column 7.
    auto count = [](const std::string &where) {
        return " (SELECT COUNT(*) FROM meters m WHERE m.run_id = r.id" + where + ")";
    };
    // The SQL is built only from fixed text. The order of its fourteen columns fixes the row
    // indexes 0 to 13 read below.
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
    // *runs is cleared only once the query has succeeded, so a failed query leaves the caller's
    // previous list as it was.
    runs->clear();
    for (const results_row_t &row : rows)
    {
        report_run_line_t line;
        line.id = to_integer(row[0]).value_or(0);
        line.bench = text_of(row[1]);
        line.started = text_of(row[2]);
        // The end time stays optional: NULL means the run never ended, and the list shows "not
        // completed" for it.
        line.ended = row[3];
        line.source_type = text_of(row[4]);
        line.reference_type = text_of(row[5]);
        line.outcome = text_of(row[6]);
        line.meters = integer_or_zero(row[7]);
        line.calibrated = integer_or_zero(row[8]);
        line.verified = integer_or_zero(row[9]);
        line.failed = integer_or_zero(row[10]);
        // Meters that count as not calibrated are derived as the remainder, not counted. For
        // example, 10 meters with 6 calibrated, 2 verified and 1 failed leave 1 whose outcome is
        // NULL or another word. The acceptance counts below are separate and do not enter this
        // sum.
        line.not_calibrated = line.meters - line.calibrated - line.verified - line.failed;
        line.accepted = integer_or_zero(row[11]);
        line.rejected = integer_or_zero(row[12]);
        line.undecided = integer_or_zero(row[13]);
        runs->push_back(line);
    }
    return true;
}

// Looks up the meter of a slot, and adds an empty one when the slot has no meter row, keeping
// run->meters sorted by slot. The pointer returned is valid only until run->meters next changes,
// so callers use it at once.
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
    // push_back may reallocate and the sort moves the new meter, so its address is found again
    // after sorting instead of being taken from back().
    std::sort(run->meters.begin(), run->meters.end(),
              [](const report_meter_t &a, const report_meter_t &b) { return a.slot < b.slot; });
    for (report_meter_t &found : run->meters)
        if (found.slot == slot)
            return &found;
    return nullptr;
}

// Four queries fill *run: the run row, then its meters, its points and its factors. All of them
// are keyed by the run id, passed as text in $1. When no run has that id, the result is false with
// *error left empty. A caller can tell that from a query failure, which sets *error.
bool report_load_run(results_db_t *db, long long id, report_run_t *run, std::string *error)
{
    error->clear();
    const std::vector<results_value_t> key = {std::to_string(id)};
    std::vector<results_row_t> rows;
    int version = 0;
    if (!schema_version(db, &version, error))
        return false;
    // The three class columns stand as NULLs in a version-1 database, so r[8] to r[10] always
    // exist.
    std::string run_class = class_columns(version, "accuracy_class, decision_rule, reference_accuracy",
                                          "NULL, NULL, NULL");
    // The nine point columns after passed, plus the reason added next, make row[20] to row[29]. In
    // version 1 the point number is the constant 0 and the rest are NULL.
    std::string point_class = class_columns(version,
                                            "point, label, power_factor, uncertainty, verdict, duration,"
                                            " register_steps, meter_energy, ref_energy",
                                            "0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
    point_class += version >= 3 ? ", reason" : ", NULL";
    if (!db->exec("SELECT id, bench, started, ended, source_type, reference_type, pattern, outcome, " + run_class +
                      " FROM runs WHERE id = $1",
                  key, &rows, error))
        return false;
    // No such run. *run is left untouched, because the reset comes after this check.
    if (rows.empty())
        return false;
    const results_row_t &r = rows[0];
    *run = report_run_t{};
    // If the stored id cannot be read, the id that was asked for stands in its place.
    run->id = to_integer(r[0]).value_or(id);
    run->bench = text_of(r[1]);
    run->started = text_of(r[2]);
    run->ended = r[3];
    run->source_type = text_of(r[4]);
    run->reference_type = text_of(r[5]);
    run->pattern = text_of(r[6]);
    run->outcome = text_of(r[7]);
    run->accuracy_class = r[8];
    run->decision_rule = r[9];
    run->reference_accuracy = to_number(r[10]);

    rows.clear();
    // The thirteen fixed meter columns are row[0] to row[12]; meter_columns supplies row[13] to
    // row[17] for any version.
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
        m.port = text_of(row[1]);
        m.factory_number = row[2];
        m.serial_number = row[3];
        m.property_number = row[4];
        // The ratings and bit sets stay optional, so a NULL shows as a dash in the HTML rather
        // than as 0.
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
    // Points come ordered by slot, step, point number and channel. Ordinal 21 in ORDER BY is
    // 1-based and names the first point_class column, read below as row[20].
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
        p.kind = text_of(row[3]);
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
        // A NULL verdict leaves passed empty. This is distinct from 0, which report_meter_verdict
        // counts as a failure.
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
        // A point whose slot has no meter row creates that meter here instead of being dropped.
        // Because rows arrive ordered by slot, each meter's points keep the query's order.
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
        f.name = text_of(row[3]);
        f.before = to_integer(row[4]).value_or(0);
        f.after = to_integer(row[5]).value_or(0);
        // The factor struct holds no slot, so the slot is read from row[0] only to find the meter.
        meter_of(run, integer_or_zero(row[0]))->factors.push_back(f);
    }
    /* Each channel's factors in the order the meter keeps them. */
    static const char *const order[] = {"V_rms_scale_factor", "V_rms_limp_scale_factor", "I_rms_scale_factor",
                                        "I_rms_limp_scale_factor", "P_scale_factor", "phase_correction"};
    // A factor's rank is its index in the order list. A name not in the list ranks 6, after all
    // known names. For example, P_scale_factor ranks 4, phase_correction 5, and any other name 6.
    auto rank = [](const std::string &name) {
        for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); i++)
            if (name == order[i])
                return (int) i;
        return (int) (sizeof(order) / sizeof(order[0]));
    };
    // Factors are sorted by step, then channel, then rank. The sort is stable, so factors of equal
    // rank, such as two unknown names, keep the alphabetical order the query gave them.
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

// Collects every meter row whose key matches, across all runs, ordered by run start, run id and
// slot. A key that matches two slots of one run therefore gives two lines. Before version 3 only
// the serial number is matched.
bool report_meter_history(results_db_t *db, const std::string &key, std::vector<report_meter_run_t> *runs,
                          std::string *error)
{
    int version = 0;
    if (!schema_version(db, &version, error))
        return false;
    // $1 appears twice in the condition, but one parameter serves both places, so the key is
    // matched against the serial number or the address.
    std::string found = version >= 3 ? "(m.serial_number = $1 OR m.address = $1)" : "m.serial_number = $1";
    std::vector<results_row_t> rows;
    // Row layout: 0 to 4 are run id, bench, start, run outcome and slot; 5 to 9 come from
    // meter_columns; 10 is the run's class, NULL before version 2.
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
        r.bench = text_of(row[1]);
        r.started = text_of(row[2]);
        r.run_outcome = text_of(row[3]);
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

// Selects every point whose reason is not NULL, even an empty one. The pointers point into
// meter.points, so they are valid only while that vector is unchanged.
std::vector<const report_point_t *> report_not_made(const report_meter_t &meter)
{
    std::vector<const report_point_t *> out;
    for (const report_point_t &p : meter.points)
        if (p.reason)
            out.push_back(&p);
    return out;
}

/* ---- shared formatting ---- */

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

/* The energy test's name on the certificate, null when the point is of
   no energy test. */
static const char *energy_test_name(const report_point_t &p)
{
    // The kind must match one of the three kinds exactly; a kind that matches none has no energy
    // test name.
    for (const auto &t : energy_tests)
        if (p.kind == t.kind)
            return t.name;
    return nullptr;
}

/* A point the class test or the energy tests after it judged, with its
   verdict, on the meter's certificate. */
static bool judged_point(const report_point_t &p)
{
    // Accuracy points and the three energy test kinds carry a stored verdict. All other kinds,
    // such as test and verify, belong to the calibration and are drawn on its plot instead.
    return p.kind == "accuracy" || energy_test_name(p);
}

// Only verify points count. Any point with passed equal to 0 ends the scan as FAILED. PASSED needs
// at least one verify point, with passed equal to 1 on every one. A NULL or any other value gives
// NOT_VERIFIED. For example, 1, 1, NULL is not verified, and 1, 0, NULL is failed.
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

// Channels 0 to 2 print as 1 to 3, channel 3 as N and channel 4 as total. Any other value prints
// as its own number, so 7 gives "7" and -1 gives "-1".
std::string report_channel_name(int channel)
{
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
    // fmod keeps the sign of its argument, so both ends need folding. For example, 540 becomes 180
    // and stays there, and -200 becomes 160.
    if (a > 180.0)
        a -= 360.0;
    else if (a <= -180.0)
        a += 360.0;
    char text[32];
    snprintf(text, sizeof(text), "%.2f", std::cos(a * M_PI / 180.0));
    std::string pf = text;
    // "%.2f" always writes a decimal point, so the zero trimming stops there at the latest and
    // never empties the string.
    while (pf.back() == '0')
        pf.pop_back();
    if (pf.back() == '.')
        pf.pop_back();
    // A cosine just below zero, for example at 90.001 degrees, prints as "-0.00" and trims to
    // "-0". It is shown as 0.
    if (pf == "-0")
        pf = "0";
    // A power factor of 1 or -1 has no lag or lead, so neither letter is added.
    if (pf == "1" || pf == "-1")
        return pf;
    return pf + (a > 0 ? "L" : "C");
}

/* A number with as many significant digits as asked (%g style). */
static std::string significant(double v, int digits = 6)
{
    char text[64];
    // For example, 0.1 prints as "0.1", 1234567 as "1.23457e+06" at the default six digits, and
    // 230 as "230".
    snprintf(text, sizeof(text), "%.*g", digits, v);
    return text;
}

/* A number with a fixed count of decimals. */
static std::string fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}

/* A number exact enough to read back as the same value, short where it can
   be. */
static std::string exact_number(double v)
{
    // Fifteen significant digits are tried first, and seventeen are used when the short text does
    // not read back as the same double. Seventeen digits are enough for any double. For example,
    // 0.1 stays "0.1", but 0.1 + 0.2 needs "0.30000000000000004".
    std::string text = significant(v, 15);
    if (strtod(text.c_str(), nullptr) != v)
        text = significant(v, 17);
    return text;
}

static std::string exact_number(const report_number_t &v)
{
    // A missing value becomes an empty CSV field, not 0.
    return v ? exact_number(*v) : std::string();
}

/* An error in percent with four decimals, without a minus sign on zero. */
static std::string error_text(double v)
{
    // For example, -0.00001 prints as "-0.0000" and is shown as "0.0000"; 0.12345 prints as
    // "0.1235".
    std::string text = fixed(v, 4);
    if (text == "-0.0000")
        text = "0.0000";
    return text;
}

static bool is_unity_pf(double phase)
{
    // The test compares the printed power factor, so any phase whose cosine rounds to 1.00 counts
    // as unity, for example 0.5 degrees.
    return report_power_factor(phase) == "1";
}

static bool is_half_lagging_pf(double phase)
{
    // Counts any positive phase whose cosine rounds to 0.50 as 0.5L, roughly 59.7 to 60.3 degrees.
    return report_power_factor(phase) == "0.5L";
}

/* ---- list of runs ---- */

/* A table as aligned columns, its first row the heads: numbers to the
   right, text to the left, no padding at the end of a line. */
static void write_columns(std::ostream &out, const std::vector<std::vector<std::string>> &table,
                          const std::vector<bool> &numeric)
{
    // Every row must have at least as many cells as numeric has entries. Each column is as wide as
    // its longest cell, heads included. Numbers are padded on the left and text on the right,
    // columns are joined by two spaces, and the last column is never padded on the right.
    const size_t columns = numeric.size();
    std::vector<size_t> width(columns, 0);
    for (const auto &row : table)
        for (size_t c = 0; c < columns; c++)
            width[c] = std::max(width[c], row[c].size());
    for (const auto &row : table)
    {
        std::string line;
        for (size_t c = 0; c < columns; c++)
        {
            std::string pad(width[c] - row[c].size(), ' ');
            // Text in the last column is left unpadded so lines have no trailing spaces. A numeric
            // last column is still padded on the left to align.
            std::string cell = numeric[c] ? pad + row[c] : row[c] + (c + 1 < columns ? pad : "");
            line += (c ? "  " : "") + cell;
        }
        out << line << '\n';
    }
}

void report_write_run_list(std::ostream &out, const std::vector<report_run_line_t> &runs)
{
    // The numeric mask below has one entry for each of these fifteen heads, in the same order; a
    // column added here needs an entry there.
    std::vector<std::vector<std::string>> table = {{"run", "bench", "started", "ended", "source", "reference",
                                                    "outcome", "meters", "calibrated", "verified", "failed",
                                                    "not calibrated", "accepted", "rejected", "undecided"}};
    for (const report_run_line_t &r : runs)
        table.push_back({std::to_string(r.id), r.bench, r.started, r.ended ? *r.ended : "not completed",
                         r.source_type, r.reference_type, r.outcome, std::to_string(r.meters),
                         std::to_string(r.calibrated), std::to_string(r.verified), std::to_string(r.failed),
                         std::to_string(r.not_calibrated), std::to_string(r.accepted), std::to_string(r.rejected),
                         std::to_string(r.undecided)});
    write_columns(out, table,
                  {true, false, false, false, false, false, false, true, true, true, true, true, true, true, true});
}

void report_write_meter_history(std::ostream &out, const std::vector<report_meter_run_t> &runs)
{
    std::vector<std::vector<std::string>> table = {
        {"run", "bench", "started", "outcome", "meter", "address", "meter outcome", "class", "acceptance", "reason"}};
    for (const report_meter_run_t &r : runs)
    {
        /* Why the meter failed, then why it was not accepted. */
        std::string reason;
        // The failure reason comes before the acceptance reason, joined by "; "; NULL or empty
        // reasons are skipped. For example, 'x' and NULL give "x".
        for (const results_value_t &why : {r.outcome_reason, r.acceptance_reason})
            if (why && !why->empty())
                reason += (reason.empty() ? "" : "; ") + *why;
        // Slots count from 0 and are shown from 1. Missing texts show as "-", so the columns stay
        // aligned.
        table.push_back({std::to_string(r.run_id), r.bench, r.started, r.run_outcome, std::to_string(r.slot + 1),
                         r.address ? *r.address : "-", r.meter_outcome ? *r.meter_outcome : "-",
                         r.accuracy_class ? *r.accuracy_class : "-", r.acceptance ? *r.acceptance : "-",
                         reason.empty() ? "-" : reason});
    }
    write_columns(out, table, {true, false, false, false, true, false, false, false, false, false});
}

/* ---- CSV ---- */

std::string report_csv_field(const std::string &text)
{
    // A field is quoted only when it holds a comma, a quote, CR or LF, and quotes inside are
    // doubled. For example, a,"b" becomes "a,""b""", and plain text passes unchanged.
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
    {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Writes one CSV line per point of each meter, under a 34-column header. The meter's identity,
// address and acceptance are repeated on each of its lines, and a meter without points has no
// line.
void report_write_csv(std::ostream &out, const report_run_t &run)
{
    out << "run,meter,port,serial_number,step,kind,channel,voltage_set,current_set,phase_set,frequency_set,pf,"
           "meter_voltage,meter_current,meter_power,ref_voltage,ref_current,ref_power,ref_reactive_power,"
           "voltage_error_pct,current_error_pct,power_error_pct,limit_pct,verdict,label,uncertainty_pct,"
           "duration_s,register_steps,meter_energy_wh,ref_energy_wh,address,acceptance,acceptance_reason,reason\n";
    for (const report_meter_t &m : run.meters)
        for (const report_point_t &p : m.points)
        {
            bool verify = p.kind == "verify";
            std::string verdict;
            // A verify point gets pass when passed is 1 and FAIL for any other value, or nothing
            // when NULL. A judged point takes its stored verdict text instead. Other kinds leave
            // the field empty.
            if (verify && p.passed)
                verdict = *p.passed == 1 ? "pass" : "FAIL";
            if (judged_point(p))
                verdict = text_of(p.verdict);
            // The fields must stay in the header's order, 34 of them. Kind shows verify as "after"
            // and test as "before". The pf column is always derived from phase_set, even when a
            // stored power factor exists. Numbers use exact_number, so a missing value is an empty
            // field.
            const std::string fields[] = {
                std::to_string(run.id),
                std::to_string(m.slot + 1),
                m.port,
                text_of(m.serial_number),
                std::to_string(p.step),
                verify ? "after" : p.kind == "test" ? "before" : p.kind,
                report_channel_name(p.channel),
                exact_number(p.voltage_set),
                exact_number(p.current_set),
                exact_number(p.phase_set),
                exact_number(p.frequency_set),
                report_power_factor(p.phase_set),
                exact_number(p.meter_voltage),
                exact_number(p.meter_current),
                exact_number(p.meter_power),
                exact_number(p.ref_voltage),
                exact_number(p.ref_current),
                exact_number(p.ref_power),
                exact_number(p.ref_reactive_power),
                exact_number(p.voltage_error),
                exact_number(p.current_error),
                exact_number(p.power_error),
                exact_number(p.error_limit),
                verdict,
                text_of(p.label),
                exact_number(p.uncertainty),
                exact_number(p.duration),
                p.register_steps ? std::to_string(*p.register_steps) : std::string(),
                exact_number(p.meter_energy),
                exact_number(p.ref_energy),
                text_of(m.address),
                text_of(m.acceptance),
                text_of(m.acceptance_reason),
                text_of(p.reason),
            };
            // Every field but the first is preceded by a comma.
            bool first = true;
            for (const std::string &f : fields)
            {
                out << (first ? "" : ",") << report_csv_field(f);
                first = false;
            }
            out << '\n';
        }
}

/* ---- verification table ---- */

void report_write_verification(std::ostream &out, const report_run_t &run)
{
    char line[160];
    // The same field widths are used for the head and for each row, so columns line up as long as
    // a value fits its width.
    snprintf(line, sizeof(line), "%-5s %-7s %9s %5s %10s %7s %s\n", "meter", "channel", "current", "pf", "error%",
             "limit%", "verdict");
    out << line;
    for (const report_meter_t &m : run.meters)
        for (const report_point_t &p : m.points)
        {
            // Only verify points are listed, so each meter's rows keep the order in which its
            // points were loaded.
            if (p.kind != "verify")
                continue;
            // A verify point with no recorded verdict shows "-". Any value other than 1 shows as
            // FAIL.
            std::string verdict = p.passed ? (*p.passed == 1 ? "pass" : "FAIL") : "-";
            snprintf(line, sizeof(line), "%-5d %-7s %9s %5s %10s %7s %s\n", m.slot + 1,
                     report_channel_name(p.channel).c_str(), significant(p.current_set).c_str(),
                     report_power_factor(p.phase_set).c_str(),
                     p.power_error ? error_text(*p.power_error).c_str() : "-",
                     p.error_limit ? significant(*p.error_limit).c_str() : "-", verdict.c_str());
            out << line;
        }
}

/* ---- HTML ---- */

std::string report_html_escape(const std::string &text)
{
    // Only the five characters special to HTML text and quoted attributes are replaced. All other
    // bytes, UTF-8 included, pass through unchanged. For example, a<b & "c" becomes a&lt;b &amp;
    // &quot;c&quot;.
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

static std::string html_or_dash(const results_value_t &v)
{
    // Both NULL and empty text show as an em dash.
    return v && !v->empty() ? report_html_escape(*v) : "&mdash;";
}

static std::string html_or_dash(const std::optional<long long> &v, const char *unit)
{
    // The unit is appended as given, so 230 with " V" gives "230 V".
    return v ? std::to_string(*v) + unit : "&mdash;";
}

/* A bit set as a number with its bits in hex beside it. */
static std::string hex_or_dash(const std::optional<long long> &v)
{
    if (!v)
        return "&mdash;";
    char text[64];
    // For example, 10 gives "10 (0xA)". The hex part prints the value cast to unsigned.
    snprintf(text, sizeof(text), "%lld (0x%llX)", *v, (unsigned long long) *v);
    return text;
}

/* The four series of a meter's plot. */
typedef struct
{
    const char *label;
    // This is matched exactly against a point's kind: "test" for the points before calibration and
    // "verify" for those after it.
    const char *kind;
    bool unity; /* PF 1, else PF 0.5L */
    const char *colour;
    const char *marker; /* circle, square, triangle, diamond */
} report_series_t;

// The legend lays entries out in this order, two per line: index % 2 picks the column and index /
// 2 the line.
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
    // A point is plotted only when it has a power error and a positive, finite current, which also
    // rejects NaN. Its phase must print as "1" or "0.5L". For example, a verify point at 60
    // degrees falls in series 3; an accuracy point falls in none, because no series has its kind.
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

static std::string svg_number(double v)
{
    // Values within 0.005 of zero are written as 0.00, so no coordinate comes out as "-0.00".
    return fixed(std::fabs(v) < 0.005 ? 0.0 : v, 2);
}

// Each marker is centred on (x, y): a circle of radius 4.5, an 8 by 8 square, a triangle 10 wide
// from 5.5 above to 4 below, and otherwise a diamond reaching 5.5 each way. Any unknown marker
// name draws the diamond.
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
    // span must be above zero, or log10 has no finite result. For example, span 1.21 in 5 parts
    // gives a raw 0.242, which becomes 0.5; span 0.44 gives 0.088, which becomes 0.1.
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

// Both currents must be above zero. A single current gets half a decade on each side: for 5 A,
// about 1.58 to 15.8 A. Otherwise the current range is widened by 8 % of its span, and by at least
// 0.1 decade, at each end.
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
    // If the errors are equal, the span is widened to 0.2, so nice_step gets a span above zero.
    if (ymax - ymin < 1e-9)
    {
        ymin -= 0.1;
        ymax += 0.1;
    }
    // The error span is widened by 10 % before the step is chosen, and the ends by 5 %, then
    // rounded out to whole steps. For example, -0.3 to 0.8 gives step 0.5, bottom -0.5, top 1.0,
    // and one decimal.
    a.ystep = nice_step((ymax - ymin) * 1.1, 5);
    a.y0 = std::floor(ymin * 1.05 / a.ystep) * a.ystep;
    a.y1 = std::ceil(ymax * 1.05 / a.ystep) * a.ystep;
    // The epsilon makes a step that is an exact power of ten count as that decade even if log10
    // comes out a hair below. For example, steps of 1, 0.1 and 0.05 give 0, 1 and 2 decimals;
    // steps of 5 or 20 give 0.
    a.decimals = std::max(0, (int) -std::floor(std::log10(a.ystep) + 1e-9));
    return a;
}

/* Every plot has one panel per channel side by side under its legend. */
static const double plot_panel_height = 270, plot_ml = 58, plot_mr = 14, plot_mt = 26, plot_mb = 46;

static double plot_panel_width(size_t panels)
{
    // Panels narrow as their number grows: one is 560 wide, two are 470 each (940 in all), and
    // three or more are 330 each.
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
    // The inner area starts 58 to the right of the panel's column and 26 below the legend; it is
    // 72 narrower than the panel and 198 high. For example, index 1 of 2 under a legend of 46 has
    // ox 528, oy 72 and iw 398.
    double pw = plot_panel_width(panels);
    return {axes, (double) index * pw + plot_ml, legend_h + plot_mt, pw - plot_ml - plot_mr,
            plot_panel_height - plot_mt - plot_mb};
}

static double panel_x(const plot_panel_t &p, double current)
{
    // The left end of the current axis (lx0) maps to ox and the right end (lx1) to ox + iw, linear
    // in log10 of the current, so the current must be above zero.
    return p.ox + (std::log10(current) - p.axes->lx0) / (p.axes->lx1 - p.axes->lx0) * p.iw;
}

static double panel_y(const plot_panel_t &p, double error)
{
    // SVG y grows downward, so the top error y1 maps to oy and the bottom error y0 to oy + ih.
    return p.oy + (p.axes->y1 - error) / (p.axes->y1 - p.axes->y0) * p.ih;
}

/* The opening of a plot of `panels` panels under a legend of legend_h:
   its size, its description for screen readers and its background. */
static std::string svg_open(size_t panels, double legend_h, const std::string &label)
{
    // The plot is as wide as its panels together and as high as the legend plus one panel. The
    // width and height attributes match the viewBox, so the CSS can scale the plot to fit.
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
    // The sample line is 24 long, with its marker at the midpoint (x + 12). The label starts at x
    // + 32 with its baseline 4 lower, so it sits beside the line.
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
    // The bar is one path: a vertical stroke from error + u to error - u, then a 6-wide cap at
    // each end.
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
    // Candidate ticks run from one decade below the left end to the decade at the right end, at 1,
    // 2 and 5 in each. Only those on the axis, within 1e-9, are kept, each marked whether it is a
    // decade. For example, an axis of 1.58 to 15.8 A keeps 2, 5 and 10.
    for (int d = (int) std::floor(a.lx0) - 1; d <= (int) std::ceil(a.lx1); d++)
        for (double f : {1.0, 2.0, 5.0})
        {
            double v = f * std::pow(10.0, d), lv = std::log10(v);
            if (lv >= a.lx0 - 1e-9 && lv <= a.lx1 + 1e-9)
                xticks.push_back({v, f == 1.0});
        }
    // With at most seven ticks every tick is labelled; beyond that only the decades are, so labels
    // do not run into each other.
    bool label_all = xticks.size() <= 7;

    std::string s = "<g>\n<text x=\"" + svg_number(p.ox + p.iw / 2) + "\" y=\"" + svg_number(p.oy - 9) +
                    "\" text-anchor=\"middle\" font-weight=\"bold\">" +
                    (channel == 3 ? std::string("Neutral") : "Phase " + report_channel_name(channel)) + "</text>\n";
    s += "<rect x=\"" + svg_number(p.ox) + "\" y=\"" + svg_number(p.oy) + "\" width=\"" + svg_number(p.iw) +
         "\" height=\"" + svg_number(p.ih) + "\" fill=\"" + background + "\" stroke=\"#999999\"/>\n";
    for (const auto &t : xticks)
    {
        double x = panel_x(p, t.first);
        s += "<line x1=\"" + svg_number(x) + "\" y1=\"" + svg_number(p.oy) + "\" x2=\"" + svg_number(x) +
             "\" y2=\"" + svg_number(p.oy + p.ih + 4) + "\" stroke=\"" + (t.second ? "#cccccc" : "#e4e4e4") + "\"/>";
        if (label_all || t.second)
            s += "<text x=\"" + svg_number(x) + "\" y=\"" + svg_number(p.oy + p.ih + 17) +
                 "\" text-anchor=\"middle\">" + significant(t.first) + "</text>";
        s += "\n";
    }
    // Each grid value is computed from k, not by adding steps, so rounding does not build up. The
    // loop stops only beyond y1 plus a small tolerance, so the top line is still drawn.
    for (int k = 0;; k++)
    {
        double v = a.y0 + k * a.ystep;
        if (v > a.y1 + a.ystep * 1e-6)
            break;
        double y = panel_y(p, v);
        // A value within a millionth of a step of zero is the zero line: it is drawn darker and
        // labelled from 0.0, so the label is never "-0.0".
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

/* The plot of one meter: one panel per channel side by side, a shared
   logarithmic current axis and a shared linear error axis, the limits as
   dashed lines. Empty when the meter has nothing to plot. */
static std::string meter_svg(const report_meter_t &m)
{
    // Limits come from every verify point, plotted or not. Only limits above zero are kept, and
    // the set removes duplicates. Error bounds start at 0, so zero is always on the axis. The
    // channel set gives the panels in ascending channel order.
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
    // Limits alone do not make a plot: without any plottable point the result is empty, and the
    // caller writes a note instead.
    if (channels.empty())
        return "";
    // Each limit widens the error range to plus and minus the limit, so both dashed lines fall
    // inside the panel.
    for (double l : limits)
    {
        ymin = std::min(ymin, -l);
        ymax = std::max(ymax, l);
    }
    const plot_axes_t axes = plot_axes(cmin, cmax, ymin, ymax);

    /* The legend: before calibration on one line, after it on the next,
       the limit beside them when there is room, else below. */
    const size_t n = channels.size();
    // The limit entry fits on the first legend line only when the plot is at least 760 wide, that
    // is with two or more panels. A single panel needs a third line, which raises the legend from
    // 46 to 64.
    const bool limit_beside = plot_panel_width(n) * (double) n >= 760;
    const double legend_h = limits.empty() || limit_beside ? 46 : 64;

    std::string s = svg_open(n, legend_h, "Power error against current, meter " + std::to_string(m.slot + 1));
    // All four series are listed even when some have no points. They sit at (12, 14), (262, 14),
    // (12, 32) and (262, 32); the limit goes at (512, 14) beside them or at (12, 50) below.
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
        // Every limit is drawn at plus and minus its value on every panel, because limits are
        // collected per meter, not per channel.
        for (double l : limits)
            for (double sign : {1.0, -1.0})
                s += "<line x1=\"" + svg_number(p.ox) + "\" y1=\"" + svg_number(panel_y(p, sign * l)) + "\" x2=\"" +
                     svg_number(p.ox + p.iw) + "\" y2=\"" + svg_number(panel_y(p, sign * l)) +
                     "\" stroke=\"#555555\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>\n";

        // For each series, the channel's points are sorted by current. The stable sort keeps load
        // order for equal currents. A connecting line is drawn only with two or more points, then
        // a marker with a hover title for each point.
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
                s += "<title>" + std::string(se.label) + ": " + significant(pt->current_set) + " A, " +
                     error_text(*pt->power_error) + " %</title></g>\n";
            }
        }
        // This closes the group that panel_frame opened for this channel.
        s += "</g>\n";
    }
    s += "</svg>\n";
    return s;
}

/* The power factor of a class-test point as its class names it; from its
   angle when the store has none. */
static std::string class_pf(const report_point_t &p)
{
    // A stored power factor text is used as it is, even when it differs from what the phase would
    // give.
    return p.power_factor ? *p.power_factor : report_power_factor(p.phase_set);
}

/* The series of a certificate's plot: one per power factor of the class
   tables. */
static const struct
{
    // An accuracy point whose power factor text is none of these three is not plotted.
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
    // An accuracy point is plotted only with a power error and a positive, finite current, the
    // same conditions series_of applies to calibration points.
    if (p.kind != "accuracy" || !p.power_error || !(p.current_set > 0) || !std::isfinite(p.current_set))
        return -1;
    std::string pf = class_pf(p);
    for (size_t s = 0; s < class_series_count; s++)
        if (pf == class_series[s].pf)
            return (int) s;
    return -1;
}

/* The class test's plot of one meter: per channel a panel, per power
   factor its points with error bars of +-U, and the class's envelope as
   dashed steps in the same colour: the limit of each point holds from its
   current up to the next point's current of the same power factor (the
   points are the lower edges of the class's bands), and the last point's
   for a short way past it. Empty when there is nothing to plot. */
static std::string certificate_svg(const report_meter_t &m)
{
    // present holds each power factor found on any channel. Only those get a legend entry, 110
    // apart, and only those are drawn on each panel. The error range covers each point's error
    // plus and minus its |U| and plus and minus its |limit|, so bars and envelopes stay inside.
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
        // Magnitudes are taken, so a negative stored uncertainty or limit still widens the range
        // on both sides.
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
    // This draws a sample error bar at x 286, from y 26 to 38 with caps, beside the line that
    // explains it.
    s += "<path d=\"M" + svg_number(286) + " 26V38M283 26H289M283 38H289\" stroke=\"#555555\" stroke-width=\"1.2\"/>";
    s += "<text x=\"298\" y=\"36\">expanded uncertainty &#177;U</text>\n";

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
            // The envelope uses only points that have a limit, in current order. The path starts
            // at the first point's limit, then for each next point runs across to its current at
            // the previous limit and steps to its own. For example, 1.5 at 0.25 A and 1.0 at 0.5 A
            // give M(0.25, 1.5) H(0.5) V(1.0), ending 8 units past the last point.
            std::vector<const report_point_t *> limited;
            for (const report_point_t *pt : pts)
                if (pt->error_limit)
                    limited.push_back(pt);
            for (double sign : {1.0, -1.0})
            {
                // With no limited points neither sign has an envelope, so the loop ends at once.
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
                // The bar is drawn before the marker so the marker sits on top of it. The title
                // repeats label, current, power factor, error and ±U for hovering.
                if (pt->uncertainty)
                    s += error_bar(p, pt->current_set, *pt->power_error, std::fabs(*pt->uncertainty), colour);
                s += marker_svg(class_series[si].marker, x, y, colour);
                s += "<title>" + report_html_escape(text_of(pt->label)) + ", " + significant(pt->current_set) +
                     " A, PF " + class_series[si].pf + ": " + error_text(*pt->power_error) + " %";
                if (pt->uncertainty)
                    s += " &#177; " + fixed(std::fabs(*pt->uncertainty), 4) + " %";
                s += "</title></g>\n";
            }
        }
        s += "</g>\n";
    }
    s += "</svg>\n";
    return s;
}

static const char *verdict_html(report_verdict_t v)
{
    // Any value other than passed or failed reads as not verified.
    switch (v)
    {
    case REPORT_VERIFY_PASSED: return "<span class=\"pass\">passed</span>";
    case REPORT_VERIFY_FAILED: return "<span class=\"fail\">FAILED</span>";
    default: return "<span class=\"none\">not verified</span>";
    }
}

static std::string reference_accuracy_html(const report_run_t &run)
{
    // For example, 0.05 reads "±0.05 % of reading"; a missing value reads "not stated".
    return run.reference_accuracy ? "&#177;" + significant(*run.reference_accuracy) + " % of reading"
                                  : std::string("not stated");
}

/* A verdict or outcome word ("pass", "accepted", "verified", ...) in the
   colour of what it says. */
static std::string class_word_html(const results_value_t &word)
{
    // Words are matched exactly and with case, so "FAIL" in capitals and "undecided" keep the
    // neutral style. Text is escaped before it is wrapped in its span.
    if (!word || word->empty())
        return "&mdash;";
    static const char *const good[] = {"pass", "accepted", "verified", "calibrated"};
    static const char *const bad[] = {"fail", "rejected", "failed", "verification failed"};
    const char *style = "none";
    for (const char *w : good)
        if (*word == w)
            style = "pass";
    for (const char *w : bad)
        if (*word == w)
            style = "fail";
    return std::string("<span class=\"") + style + "\">" + report_html_escape(*word) + "</span>";
}

/* An energy test's limit as its test reads it: register steps for the
   no-load test (at most) and the starting test (at least), percent for the
   register test. */
static std::string energy_limit_html(const report_point_t &p)
{
    // The word "step" is singular only for a limit of exactly 1. Any kind other than no-load and
    // starting is read as a percent. For example, no-load with 1 reads "at most 1 step", starting
    // with 3 reads "at least 3 steps", and register with 1 reads "±1 %".
    if (!p.error_limit)
        return "&mdash;";
    std::string steps = significant(*p.error_limit) + (*p.error_limit == 1.0 ? " step" : " steps");
    if (p.kind == "no-load")
        return "at most " + steps;
    if (p.kind == "starting")
        return "at least " + steps;
    return "&#177;" + significant(*p.error_limit) + " %";
}

/* The table of a meter's energy tests, in the order they ran; nothing
   when it has none. */
static void write_energy_tests(std::ostream &out, const report_meter_t &m)
{
    // The table head is written at the first energy point and the table is closed only if it was
    // opened, so a meter without energy tests writes nothing. Rows follow the points' load order.
    bool any = false;
    for (const report_point_t &p : m.points)
    {
        const char *test = energy_test_name(p);
        if (!test)
            continue;
        if (!any)
            out << "<h4>Energy tests</h4>\n<table class=\"energy\">\n<tr><th>Test</th><th>Voltage (V)</th>"
                   "<th>Current (A)</th><th>Duration (s)</th><th>Register steps</th><th>Registered energy (Wh)</th>"
                   "<th>Reference energy (Wh)</th><th>Error (%)</th><th>U (%)</th><th>Limit</th>"
                   "<th>Verdict</th></tr>\n";
        any = true;
        out << "<tr><td>" << test << "</td><td class=\"num\">" << significant(p.voltage_set)
            << "</td><td class=\"num\">" << significant(p.current_set) << "</td>";
        // For a test not made, the seven measurement cells merge into one cell with the reason;
        // the stored verdict still takes the last cell.
        if (p.reason)
        {
            out << "<td colspan=\"7\" class=\"not-made\">not made: " << report_html_escape(*p.reason) << "</td><td>"
                << class_word_html(p.verdict) << "</td></tr>\n";
            continue;
        }
        out << "<td class=\"num\">"
            << (p.duration ? significant(*p.duration) : "&mdash;") << "</td><td class=\"num\">"
            << (p.register_steps ? std::to_string(*p.register_steps) : "&mdash;") << "</td><td class=\"num\">"
            << (p.meter_energy ? significant(*p.meter_energy) : "&mdash;") << "</td><td class=\"num\">"
            << (p.ref_energy ? significant(*p.ref_energy) : "&mdash;") << "</td><td class=\"num\">"
            << (p.power_error ? error_text(*p.power_error) : "&mdash;") << "</td><td class=\"num\">"
            << (p.uncertainty ? fixed(*p.uncertainty, 4) : "&mdash;") << "</td><td class=\"num\">"
            << energy_limit_html(p) << "</td><td>" << class_word_html(p.verdict) << "</td></tr>\n";
    }
    if (any)
        out << "</table>\n";
}

/* A word and, when there is one, its reason after it. */
static std::string word_and_reason_html(const std::string &word, const results_value_t &reason)
{
    // The word goes out unescaped because callers pass HTML, such as class_word_html's span; only
    // the reason is escaped.
    if (!reason || reason->empty())
        return word;
    return word + " &ndash; " + report_html_escape(*reason);
}

/* A meter's certificate of its class test, headed by the meter's address
   (and serial number where one was entered), "incomplete" there when a
   test was not made: the class, the rule and the reference's accuracy it
   was judged with, its calibration outcome and its acceptance apart, the
   tests not made with their reasons, each point it was measured at, the
   plot of its errors within the class's envelope, and the energy tests of
   its register after them. */
static void write_certificate(std::ostream &out, const report_run_t &run, const report_meter_t &m)
{
    // A certificate is incomplete when any point has a reason, or when the acceptance reason
    // contains "not made: ". Not-made points are listed one by one. When there are none, the text
    // after the marker is shown instead: an acceptance reason ending "not made: starting test"
    // shows "starting test."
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
        << "<tr><th>Address</th><td>" << html_or_dash(m.address) << "</td></tr>\n"
        << "<tr><th>Serial number</th><td>" << html_or_dash(m.serial_number) << "</td></tr>\n"
        << "<tr><th>Accuracy class</th><td>" << html_or_dash(run.accuracy_class) << "</td></tr>\n"
        << "<tr><th>Decision rule</th><td>" << html_or_dash(run.decision_rule) << "</td></tr>\n"
        << "<tr><th>Reference accuracy</th><td>"
        << reference_accuracy_html(run)
        << "</td></tr>\n"
        << "<tr><th>Outcome</th><td>" << word_and_reason_html(class_word_html(m.outcome), m.outcome_reason)
        << "</td></tr>\n"
        << "<tr><th>Acceptance</th><td>" << word_and_reason_html(class_word_html(m.acceptance), m.acceptance_reason)
        << "</td></tr>\n</table>\n";
    if (!not_made.empty())
    {
        // The sentence counts the points with a reason, in singular or plural, before they are
        // listed.
        out << "<p class=\"incomplete\">The test is incomplete: " << not_made.size()
            << (not_made.size() == 1 ? " test was" : " tests were") << " not made.</p>\n<ul class=\"not-made\">\n";
        for (const report_point_t *p : not_made)
        {
            const char *test = energy_test_name(*p);
            out << "<li>";
            if (test)
                out << test << " test";
            else
                out << "Point " << html_or_dash(p->label) << " PF " << report_html_escape(class_pf(*p))
                    << ", channel " << report_channel_name(p->channel);
            out << " at " << significant(p->current_set) << " A: " << report_html_escape(*p->reason) << "</li>\n";
        }
        out << "</ul>\n";
    }
    else if (incomplete)
        out << "<p class=\"incomplete\">The test is incomplete; not made: "
            << report_html_escape(m.acceptance_reason->substr(listed + marker.size())) << ".</p>\n";
    // Only accuracy points get a row. A not-made row merges the error, U and limit cells. The plot
    // follows only when the table was written, and it can still be empty if no accuracy point has
    // an error, a positive current and one of the three power factors.
    bool accuracy = false;
    for (const report_point_t &p : m.points)
    {
        if (p.kind != "accuracy")
            continue;
        if (!accuracy)
            out << "<table class=\"points\">\n<tr><th>Point</th><th>Channel</th><th>Current (A)</th><th>PF</th>"
                   "<th>Error (%)</th><th>U (%)</th><th>Limit (&#177;%)</th><th>Verdict</th></tr>\n";
        accuracy = true;
        out << "<tr><td>" << html_or_dash(p.label) << "</td><td>" << report_channel_name(p.channel)
            << "</td><td class=\"num\">" << significant(p.current_set) << "</td><td>"
            << report_html_escape(class_pf(p)) << "</td>";
        if (p.reason)
        {
            out << "<td colspan=\"3\" class=\"not-made\">not made: " << report_html_escape(*p.reason) << "</td><td>"
                << class_word_html(p.verdict) << "</td></tr>\n";
            continue;
        }
        out << "<td class=\"num\">"
            << (p.power_error ? error_text(*p.power_error) : "&mdash;") << "</td><td class=\"num\">"
            << (p.uncertainty ? fixed(*p.uncertainty, 4) : "&mdash;") << "</td><td class=\"num\">"
            << (p.error_limit ? significant(*p.error_limit) : "&mdash;") << "</td><td>"
            << class_word_html(p.verdict) << "</td></tr>\n";
    }
    if (accuracy)
    {
        out << "</table>\n";
        std::string svg = certificate_svg(m);
        if (svg.empty())
            out << "<p class=\"note\">No power errors of the class test to plot.</p>\n";
        else
            out << svg;
    }
    else
        out << "<p class=\"note\">No accuracy points measured.</p>\n";
    // Energy tests come after the accuracy table and its plot, and write nothing when the meter
    // has none.
    write_energy_tests(out, m);
    out << "</div>\n";
}

// In print, each certificate begins on a new page, and meter sections and plots are kept whole
// where the printer allows.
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
table.fields th { background: none; font-weight: normal; color: #555; border: none; padding-left: 0; }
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
@media print {
  body { margin: 0; max-width: none; font-size: 11pt; }
  section.meter { break-inside: avoid; }
  svg.plot { break-inside: avoid; }
  div.certificate { break-before: page; }
}
)";

// Writes the page from the head: the run's fields, then a batch summary, then one section per
// meter with its fields, its factors, its calibration plot and its certificate. Every stored text
// is escaped; the run title is built only from the numeric id.
void report_write_html(std::ostream &out, const report_run_t &run)
{
    std::string run_name = "Calibration run " + std::to_string(run.id);
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>" << run_name << " &ndash; " << report_html_escape(run.bench) << "</title>\n"
        << "<style>" << page_style << "</style>\n</head>\n<body>\n";

    out << "<h1>" << run_name << "</h1>\n<table class=\"fields\">\n"
        << "<tr><th>Bench</th><td>" << report_html_escape(run.bench) << "</td></tr>\n"
        << "<tr><th>Started</th><td>" << report_html_escape(run.started) << "</td></tr>\n"
        << "<tr><th>Ended</th><td>" << (run.ended ? report_html_escape(*run.ended) : "not completed")
        << "</td></tr>\n"
        << "<tr><th>Source</th><td>" << report_html_escape(run.source_type) << "</td></tr>\n"
        << "<tr><th>Reference</th><td>" << report_html_escape(run.reference_type) << "</td></tr>\n"
        << "<tr><th>Reference accuracy</th><td>"
        << reference_accuracy_html(run)
        << "</td></tr>\n"
        << "<tr><th>Accuracy class</th><td>"
        << (run.accuracy_class ? report_html_escape(*run.accuracy_class) : std::string("none")) << "</td></tr>\n"
        << "<tr><th>Decision rule</th><td>" << html_or_dash(run.decision_rule) << "</td></tr>\n"
        << "<tr><th>Pattern</th><td class=\"pattern\">" << report_html_escape(run.pattern) << "</td></tr>\n"
        << "<tr><th>Outcome</th><td>" << report_html_escape(run.outcome) << "</td></tr>\n</table>\n";

    /* The batch at a glance. */
    int passed = 0, failed = 0, unverified = 0;
    // The worst point is the verify point with the largest |power error| over all meters. The
    // comparison is strict, so on a tie the first one found stays. Points without an error are
    // ignored, and with none the cell shows a dash.
    const report_meter_t *worst_meter = nullptr;
    const report_point_t *worst = nullptr;
    for (const report_meter_t &m : run.meters)
    {
        report_verdict_t v = report_meter_verdict(m);
        // Each comparison adds 1 when true and 0 when false, so each meter counts in exactly one
        // of the three totals.
        passed += v == REPORT_VERIFY_PASSED;
        failed += v == REPORT_VERIFY_FAILED;
        unverified += v == REPORT_NOT_VERIFIED;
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
    if (worst)
        out << error_text(std::fabs(*worst->power_error)) << " % (meter " << worst_meter->slot + 1 << ", channel "
            << report_channel_name(worst->channel) << ", " << significant(worst->current_set)
            << " A, PF " << report_power_factor(worst->phase_set) << ")";
    else
        out << "&mdash;";
    out << "</td></tr>\n</table>\n";

    for (const report_meter_t &m : run.meters)
    {
        int verify_points = 0, outside = 0;
        for (const report_point_t &p : m.points)
            if (p.kind == "verify")
            {
                verify_points++;
                // Only passed equal to 0 counts as outside. A NULL verdict counts toward the point
                // total but not here.
                outside += p.passed && *p.passed == 0;
            }
        report_verdict_t v = report_meter_verdict(m);
        out << "<section class=\"meter\" id=\"meter-" << m.slot + 1 << "\">\n<h2>Meter " << m.slot + 1 << "</h2>\n"
            << "<p class=\"verdict\">Outcome: <b>"
            << word_and_reason_html(m.outcome ? report_html_escape(*m.outcome) : std::string("none recorded"),
                                    m.outcome_reason)
            << "</b>"
            << " &middot; Verification: " << verdict_html(v);
        // For example, a meter with 12 verify points and 2 at 0 reads "(2 of 12 points outside the
        // limit)".
        if (v == REPORT_VERIFY_FAILED)
            out << " (" << outside << " of " << verify_points << " points outside the limit)";
        else if (v == REPORT_VERIFY_PASSED)
            out << " (" << verify_points << " points)";
        // The acceptance is shown only when it is not NULL; an empty text still shows, as a dash.
        if (m.acceptance)
            out << " &middot; Acceptance: " << word_and_reason_html(class_word_html(m.acceptance), m.acceptance_reason);
        // Neutral monitored reads yes for any nonzero value, no for 0, and a dash for NULL; the
        // ratings carry their units, and the bit sets are shown in hex.
        out << "</p>\n<div class=\"columns\">\n<table class=\"fields\">\n"
            << "<tr><th>Port</th><td>" << html_or_dash(m.port) << "</td></tr>\n"
            << "<tr><th>Address</th><td>" << html_or_dash(m.address) << "</td></tr>\n"
            << "<tr><th>Factory number</th><td>" << html_or_dash(m.factory_number) << "</td></tr>\n"
            << "<tr><th>Serial number</th><td>" << html_or_dash(m.serial_number) << "</td></tr>\n"
            << "<tr><th>Property number</th><td>" << html_or_dash(m.property_number) << "</td></tr>\n"
            << "<tr><th>Phases</th><td>" << html_or_dash(m.num_phases, "") << "</td></tr>\n"
            << "<tr><th>Neutral monitored</th><td>"
            << (m.neutral_monitored ? (*m.neutral_monitored ? "yes" : "no") : "&mdash;") << "</td></tr>\n"
            << "<tr><th>Nominal voltage</th><td>" << html_or_dash(m.nominal_voltage, " V") << "</td></tr>\n"
            << "<tr><th>Nominal frequency</th><td>" << html_or_dash(m.nominal_frequency, " Hz") << "</td></tr>\n"
            << "<tr><th>Basis current</th><td>" << html_or_dash(m.basis_current, " A") << "</td></tr>\n"
            << "<tr><th>Maximum current</th><td>" << html_or_dash(m.maximum_current, " A") << "</td></tr>\n"
            << "<tr><th>Features</th><td>" << hex_or_dash(m.features) << "</td></tr>\n"
            << "<tr><th>Measured parameters</th><td>" << hex_or_dash(m.measured_parameters) << "</td></tr>\n"
            << "</table>\n";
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
        // Any point that is not judged, such as test or verify, marks calibration data. A meter
        // can have both kinds, and then it gets both the calibration plot and the certificate.
        for (const report_point_t &p : m.points)
        {
            if (judged_point(p))
                class_test = true;
            else
                calibration = true;
        }
        // A meter without points gets only this note; neither flag is set, so it has no plot and
        // no certificate.
        if (m.points.empty())
            out << "<p class=\"note\">No measurements.</p>\n";
        else if (calibration)
        {
            std::string svg = meter_svg(m);
            if (svg.empty())
                out << "<p class=\"note\">No power errors at PF 1 or 0.5L to plot.</p>\n";
            else
                out << svg;
        }
        if (class_test)
            write_certificate(out, run, m);
        out << "</section>\n";
    }
    out << "</body>\n</html>\n";
}
