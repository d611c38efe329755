/*
 * The results tables, their version, and what both stores share.
 *
 * runs        one calibration run on one bench, with the accuracy class its
 *             meters are tested against, the edition and the class-table
 *             file (with its SHA-256) it was read from, the decision rule,
 *             the reference's stated accuracy per power factor and its form
 *             (NULL when not configured), the reference's identity and
 *             calibration, the laboratory, the operator and the ambient
 *             temperature
 * meters      each meter of a run: its slot and line, the identity the
 *             operator entered, the product information read from it, the
 *             address its replies carry (12 digits, most significant
 *             first), and once the run has ended its calibration outcome
 *             (with the reason when it is "failed") and, apart from it, its
 *             acceptance by the class test ("accepted", "rejected" or
 *             "undecided", with the reason in words; NULL when the pattern
 *             has no class test)
 * meter_steps each step a meter completed: written in the same commit as
 *             the step's points and factors, so a step is there whole or
 *             not at all
 * points      each measured point: the set values, the meter's and the
 *             reference's settled readings, the errors and, for a
 *             verification, the limit and the verdict; for a class-test
 *             point (kind "accuracy") also its label, power factor,
 *             expanded uncertainty with its coverage factor, load and
 *             verdict (a three-phase meter is judged at balanced load on
 *             its total, channel 4: its elements' rows on channels 0 to 2
 *             carry their errors and U with no verdict, NULL, since an
 *             element is not judged alone there); an energy test of the
 *             meter's own register (kind "no-load", "starting" or
 *             "register") has no readings but its duration (s), the
 *             register steps it counted, the energy they stand for and the
 *             reference's over the same interval (Wh), beside its limit,
 *             error, uncertainty and verdict; a test that was not made
 *             has no figures, the verdict "undecided" and the reason it
 *             was not made
 * factors     each calibration factor before and after an update
 *
 * Steps are numbered as the pattern lists them, from 1; the points of the
 * class test, which one step runs, from 0 in the order it runs them (0 for
 * the rows of every other step); meters by their slot, from 0 (the meter
 * numbered 1 on the bench is slot 0); channels 0 to 2 are phases A to C,
 * 3 the neutral and 4 the meter's aggregate energy register.
 *
 * Measured and set values are DOUBLE PRECISION: a double on PostgreSQL
 * (where REAL is a 4-byte float) and a real on SQLite.
 */
#include "results/results-db.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

/* The tables as this version defines them: each created as
   CREATE TABLE name (columns). A table carried forward from an older
   version is rebuilt from the same definition. */
typedef struct
{
    const char *name;
    const char *columns;
} table_t;

static const table_t tables[] = {
    {"calbench_schema", "version INTEGER NOT NULL"},
    {"runs",
     " id %KEY%,"
     " bench TEXT NOT NULL,"
     " started TEXT NOT NULL,"
     " ended TEXT,"
     " source_type TEXT NOT NULL,"
     " reference_type TEXT NOT NULL,"
     " pattern TEXT NOT NULL,"
     " outcome TEXT NOT NULL,"
     " accuracy_class TEXT,"
     " decision_rule TEXT,"
     " reference_accuracy DOUBLE PRECISION,"
     " reference_accuracy_pf05 DOUBLE PRECISION,"
     " reference_accuracy_pf08c DOUBLE PRECISION,"
     " reference_accuracy_form TEXT,"
     " reference_accuracy_k DOUBLE PRECISION,"
     " class_tables TEXT,"
     " class_edition TEXT,"
     " operator TEXT,"
     " ambient_temperature DOUBLE PRECISION,"
     " laboratory TEXT,"
     " laboratory_address TEXT,"
     " reference_serial TEXT,"
     " reference_certificate TEXT,"
     " reference_calibration_due TEXT"},
    {"meters",
     " run_id INTEGER NOT NULL REFERENCES runs(id),"
     " slot INTEGER NOT NULL,"
     " port TEXT NOT NULL,"
     " factory_number TEXT,"
     " serial_number TEXT,"
     " property_number TEXT,"
     " num_phases INTEGER,"
     " neutral_monitored INTEGER,"
     " features INTEGER,"
     " measured_parameters INTEGER,"
     " nominal_voltage INTEGER,"
     " nominal_frequency INTEGER,"
     " basis_current INTEGER,"
     " maximum_current INTEGER,"
     " outcome TEXT,"
     " acceptance TEXT,"
     " acceptance_reason TEXT,"
     " outcome_reason TEXT,"
     " address TEXT,"
     " PRIMARY KEY (run_id, slot)"},
    {"meter_steps",
     " run_id INTEGER NOT NULL REFERENCES runs(id),"
     " slot INTEGER NOT NULL,"
     " step INTEGER NOT NULL,"
     " point INTEGER NOT NULL DEFAULT 0,"
     " step_type TEXT NOT NULL,"
     " task INTEGER NOT NULL,"
     " completion INTEGER NOT NULL,"
     " finished TEXT NOT NULL,"
     " PRIMARY KEY (run_id, slot, step, point, task)"},
    {"points",
     " run_id INTEGER NOT NULL REFERENCES runs(id),"
     " slot INTEGER NOT NULL,"
     " step INTEGER NOT NULL,"
     " point INTEGER NOT NULL DEFAULT 0,"
     " channel INTEGER NOT NULL,"
     " kind TEXT NOT NULL,"
     " voltage_set DOUBLE PRECISION NOT NULL,"
     " current_set DOUBLE PRECISION NOT NULL,"
     " phase_set DOUBLE PRECISION NOT NULL,"
     " frequency_set DOUBLE PRECISION NOT NULL,"
     " meter_voltage DOUBLE PRECISION,"
     " meter_current DOUBLE PRECISION,"
     " meter_power DOUBLE PRECISION,"
     " ref_voltage DOUBLE PRECISION,"
     " ref_current DOUBLE PRECISION,"
     " ref_power DOUBLE PRECISION,"
     " ref_reactive_power DOUBLE PRECISION,"
     " voltage_error DOUBLE PRECISION,"
     " current_error DOUBLE PRECISION,"
     " power_error DOUBLE PRECISION,"
     " error_limit DOUBLE PRECISION,"
     " passed INTEGER,"
     " label TEXT,"
     " power_factor TEXT,"
     " uncertainty DOUBLE PRECISION,"
     " verdict TEXT,"
     " duration DOUBLE PRECISION,"
     " register_steps INTEGER,"
     " meter_energy DOUBLE PRECISION,"
     " ref_energy DOUBLE PRECISION,"
     " reason TEXT,"
     " coverage_factor DOUBLE PRECISION,"
     " load TEXT,"
     " PRIMARY KEY (run_id, slot, step, point, channel)"},
    {"factors",
     " run_id INTEGER NOT NULL REFERENCES runs(id),"
     " slot INTEGER NOT NULL,"
     " step INTEGER NOT NULL,"
     " channel INTEGER NOT NULL,"
     " name TEXT NOT NULL,"
     " value_before INTEGER NOT NULL,"
     " value_after INTEGER NOT NULL,"
     " PRIMARY KEY (run_id, slot, step, channel, name)"},
};

/* A change the tables took in place: the version that brought it, the
   table it touches and its statement. */
typedef struct
{
    int version;
    const char *table;
    const char *sql;
} change_t;

/* The per-meter history finds a meter's runs by the serial number entered
   for it or by the address its replies carry. */
static const change_t indexes[] = {
    {2, "meters", "CREATE INDEX meters_serial_number ON meters (serial_number)"},
    {3, "meters", "CREATE INDEX meters_address ON meters (address)"},
};

/* Columns added in place, by the version that added them.
   Version 2, the class test: runs gains the class, its decision rule and
   the reference's stated accuracy; meter_steps and points gain the
   class-test point in their keys (one task per point, all of one step),
   and points the point's label, power factor, uncertainty and verdict,
   and the energy tests' duration, register steps and energies.
   Version 3: meters gains its acceptance apart from its calibration
   outcome, the reasons of both and its address; points the reason a test
   was not made.
   Version 4, a certificate an assessor accepts: runs gains the reference's
   stated accuracy at PF 0.5 inductive and 0.8 capacitive, the form of its
   figures ("bound" or "expanded") and their coverage factor, the class-table
   file with its SHA-256 and the edition it was read for, the operator and
   the ambient temperature, the laboratory and the reference's serial
   number, calibration certificate and calibration due date; points the
   coverage factor of its expanded uncertainty and its load ("single" for
   one element loaded, the others at zero current; NULL at balanced load). */
static const change_t added_columns[] = {
    {2, "runs", "ALTER TABLE runs ADD COLUMN accuracy_class TEXT"},
    {2, "runs", "ALTER TABLE runs ADD COLUMN decision_rule TEXT"},
    {2, "runs", "ALTER TABLE runs ADD COLUMN reference_accuracy DOUBLE PRECISION"},
    {3, "meters", "ALTER TABLE meters ADD COLUMN acceptance TEXT"},
    {3, "meters", "ALTER TABLE meters ADD COLUMN acceptance_reason TEXT"},
    {3, "meters", "ALTER TABLE meters ADD COLUMN outcome_reason TEXT"},
    {3, "meters", "ALTER TABLE meters ADD COLUMN address TEXT"},
    {3, "points", "ALTER TABLE points ADD COLUMN reason TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN reference_accuracy_pf05 DOUBLE PRECISION"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN reference_accuracy_pf08c DOUBLE PRECISION"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN reference_accuracy_form TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN reference_accuracy_k DOUBLE PRECISION"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN class_tables TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN class_edition TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN operator TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN ambient_temperature DOUBLE PRECISION"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN laboratory TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN laboratory_address TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN reference_serial TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN reference_certificate TEXT"},
    {4, "runs", "ALTER TABLE runs ADD COLUMN reference_calibration_due TEXT"},
    {4, "points", "ALTER TABLE points ADD COLUMN coverage_factor DOUBLE PRECISION"},
    {4, "points", "ALTER TABLE points ADD COLUMN load TEXT"},
};

/* Version 2 kept a meter's class verdict in place of its calibration
   outcome: it becomes its acceptance, and its calibration outcome, which
   was not kept, is unknown. */
static const change_t moved_rows[] = {
    {3, "meters",
     "UPDATE meters SET acceptance = outcome, outcome = NULL"
     " WHERE outcome IN ('accepted', 'rejected', 'undecided')"},
};

/* Tables whose key changed in version 2: rebuilt from this version's
   definition (so with every column added since) with the rows of the old
   one, its columns named here; the new ones take their defaults. */
static const table_t rebuilt_in_2[] = {
    {"meter_steps", "run_id, slot, step, step_type, task, completion, finished"},
    {"points", "run_id, slot, step, channel, kind, voltage_set, current_set, phase_set, frequency_set,"
               " meter_voltage, meter_current, meter_power, ref_voltage, ref_current, ref_power,"
               " ref_reactive_power, voltage_error, current_error, power_error, error_limit, passed"},
};

bool results_is_postgresql_uri(const std::string &name)
{
    return name.rfind("postgresql://", 0) == 0 || name.rfind("postgres://", 0) == 0;
}

/* Where the passwords are in a URI: after the user name in
   scheme://user:password@host..., and as password=... in the query. */
static std::vector<std::pair<size_t, size_t>> password_spans(const std::string &uri)
{
    std::vector<std::pair<size_t, size_t>> spans;
    size_t start = uri.find("://");
    if (start == std::string::npos)
        return spans;
    start += 3;
    /* The user information ends at the last '@' before the path: a
       password may itself hold '@' or ':'. */
    size_t end = uri.find('/', start);
    std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    size_t after = start;
    if (at != std::string::npos)
    {
        size_t colon = authority.find(':');
        if (colon != std::string::npos && colon < at)
            spans.push_back({start + colon + 1, at - colon - 1});
        after = start + at + 1;
    }
    size_t query = uri.find('?', after);
    if (query == std::string::npos)
        return spans;
    size_t fragment = uri.find('#', query);
    for (size_t p = query + 1; p < uri.size() && p < fragment;)
    {
        size_t next = std::min(uri.find('&', p), fragment);
        if (next == std::string::npos)
            next = uri.size();
        if (uri.compare(p, 9, "password=") == 0)
            spans.push_back({p + 9, next - p - 9});
        p = next + 1;
    }
    return spans;
}

std::string results_redact_uri(const std::string &uri)
{
    std::string out = uri;
    std::vector<std::pair<size_t, size_t>> spans = password_spans(uri);
    for (size_t i = spans.size(); i-- > 0;)
        out.replace(spans[i].first, spans[i].second, "***");
    return out;
}

static std::string percent_decoded(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
    {
        unsigned byte;
        if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char) text[i + 1]) &&
            isxdigit((unsigned char) text[i + 2]) && sscanf(text.c_str() + i + 1, "%2x", &byte) == 1)
        {
            out += (char) byte;
            i += 2;
        }
        else
            out += text[i];
    }
    return out;
}

std::string results_redact_text(const std::string &text, const std::string &uri)
{
    std::string out = text;
    for (const auto &span : password_spans(uri))
    {
        std::string raw = uri.substr(span.first, span.second);
        for (const std::string &secret : {raw, percent_decoded(raw)})
        {
            if (secret.empty())
                continue;
            for (size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + 3))
                out.replace(p, secret.size(), "***");
        }
    }
    return out;
}

std::unique_ptr<results_db_t> results_open(const std::string &name, std::string *error, results_access_t access)
{
    if (results_is_postgresql_uri(name))
        return results_open_postgresql(name, error, access);
    return results_open_sqlite(name, error, access);
}

static bool has_schema_table(results_db_t *db, bool *has, std::string *error)
{
    std::vector<results_row_t> rows;
    const char *sql = std::string(db->kind()) == "sqlite"
                          ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'calbench_schema'"
                          : "SELECT table_name FROM information_schema.tables "
                            "WHERE table_name = 'calbench_schema' AND table_schema = current_schema()";
    if (!db->exec(sql, {}, &rows, error))
        return false;
    *has = !rows.empty();
    return true;
}

static const table_t *table_named(const char *name)
{
    for (const table_t &t : tables)
        if (!strcmp(t.name, name))
            return &t;
    return nullptr;
}

/* The statement that creates table t under the name given. */
static std::string create_statement(results_db_t *db, const table_t &t, const std::string &name)
{
    std::string sql = "CREATE TABLE " + name + " (" + t.columns + ")";
    size_t k = sql.find("%KEY%");
    if (k != std::string::npos)
        sql.replace(k, 5, db->generated_key());
    return sql;
}

static bool read_version(results_db_t *db, int *version, std::string *error)
{
    std::vector<results_row_t> rows;
    if (!db->exec("SELECT version FROM calbench_schema", {}, &rows, error))
    {
        *error = "no calbench results tables: " + *error;
        return false;
    }
    const char *text = rows.size() == 1 && rows[0].size() == 1 && rows[0][0] ? rows[0][0]->c_str() : "";
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX)
    {
        *error = "the results database has no version";
        return false;
    }
    *version = (int) v;
    return true;
}

static bool rebuilt_from(int version, const char *table)
{
    if (version >= 2)
        return false;
    for (const table_t &r : rebuilt_in_2)
        if (!strcmp(r.name, table))
            return true;
    return false;
}

/* Tables of an older version made this version's: the columns and
   indexes every later version added, a table rebuilt when its key changed
   since, rows moved where a later version keeps them. Inside the
   caller's transaction. */
static bool carry_forward_from(results_db_t *db, int version, std::string *error)
{
    for (const change_t &c : added_columns)
        if (c.version > version && !rebuilt_from(version, c.table) && !db->exec(c.sql, {}, nullptr, error))
            return false;
    if (version < 2)
        for (const table_t &r : rebuilt_in_2)
        {
            std::string name = r.name, rebuilt = name + "_v2", columns = r.columns;
            if (!db->exec(create_statement(db, *table_named(r.name), rebuilt), {}, nullptr, error) ||
                !db->exec("INSERT INTO " + rebuilt + " (" + columns + ") SELECT " + columns + " FROM " + name, {},
                          nullptr, error) ||
                !db->exec("DROP TABLE " + name, {}, nullptr, error) ||
                !db->exec("ALTER TABLE " + rebuilt + " RENAME TO " + name, {}, nullptr, error))
                return false;
        }
    for (const change_t &c : moved_rows)
        if (c.version > version && !db->exec(c.sql, {}, nullptr, error))
            return false;
    for (const change_t &c : indexes)
        if (c.version > version && !db->exec(c.sql, {}, nullptr, error))
            return false;
    return true;
}

/* Carries tables of an older version forward to this program's in one
   transaction: all of it, with the new version, or nothing. Another
   program may be doing the same at that moment (two benches starting on
   one server): the transaction first writes the version row as it is,
   which waits for any other transaction that writes it (the first to get
   there carries the tables forward), then reads the version again. One
   that fails all the same finds the tables carried forward when it looks
   again. *carried is set when this call carried them. */
static bool carry_forward(results_db_t *db, int version, bool *carried, std::string *error)
{
    *carried = false;
    std::string e;
    int now = 0;
    bool ok = db->exec("BEGIN", {}, nullptr, &e) &&
              db->exec("UPDATE calbench_schema SET version = version", {}, nullptr, &e) &&
              read_version(db, &now, &e);
    if (ok && now >= RESULTS_SCHEMA_OLDEST && now < RESULTS_SCHEMA_VERSION)
        ok = carry_forward_from(db, now, &e) &&
             db->exec("UPDATE calbench_schema SET version = $1", {std::to_string(RESULTS_SCHEMA_VERSION)}, nullptr,
                      &e);
    if (ok)
        ok = db->exec("COMMIT", {}, nullptr, &e);
    if (!ok)
    {
        std::string ignored;
        db->exec("ROLLBACK", {}, nullptr, &ignored);
        if (!read_version(db, &now, &ignored) || now != RESULTS_SCHEMA_VERSION)
        {
            *error = "cannot carry the results tables forward from version " + std::to_string(version) + " to " +
                     std::to_string(RESULTS_SCHEMA_VERSION) + ": " + e;
            return false;
        }
    }
    *carried = ok && now >= RESULTS_SCHEMA_OLDEST && now < RESULTS_SCHEMA_VERSION;
    return true;
}

bool results_prepare_schema(results_db_t *db, std::string *error, int *carried_from)
{
    if (carried_from)
        *carried_from = 0;
    bool has = false;
    if (!has_schema_table(db, &has, error))
        return false;
    if (!has)
    {
        /* Tables and version in one commit: a database is either empty or
           complete. Two benches creating it at once: the second one's
           commit fails, and it finds the tables when it looks again. */
        std::string e;
        bool ok = db->exec("BEGIN", {}, nullptr, &e);
        for (const table_t &t : tables)
            ok = ok && db->exec(create_statement(db, t, t.name), {}, nullptr, &e);
        for (const change_t &c : indexes)
            ok = ok && db->exec(c.sql, {}, nullptr, &e);
        if (ok)
            ok = db->exec("INSERT INTO calbench_schema (version) VALUES ($1)",
                          {std::to_string(RESULTS_SCHEMA_VERSION)}, nullptr, &e);
        if (ok)
            ok = db->exec("COMMIT", {}, nullptr, &e);
        if (!ok)
        {
            std::string ignored;
            db->exec("ROLLBACK", {}, nullptr, &ignored);
            if (!has_schema_table(db, &has, error) || !has)
            {
                *error = "cannot create the results tables: " + e;
                return false;
            }
        }
    }
    int version = 0;
    if (!results_check_schema(db, error, &version))
        return false;
    if (version == RESULTS_SCHEMA_VERSION)
        return true;
    bool carried = false;
    if (!carry_forward(db, version, &carried, error) || !results_check_schema(db, error))
        return false;
    if (carried && carried_from)
        *carried_from = version;
    return true;
}

bool results_check_schema(results_db_t *db, std::string *error, int *version)
{
    int found = 0;
    if (!read_version(db, &found, error))
        return false;
    std::string holds = "the results database holds tables of version " + std::to_string(found);
    std::string ours = "version " + std::to_string(RESULTS_SCHEMA_VERSION);
    if (found > RESULTS_SCHEMA_VERSION)
    {
        *error = holds + ", newer than this program's " + ours + ": it is left as it is";
        return false;
    }
    if (found != RESULTS_SCHEMA_VERSION && (!version || found < RESULTS_SCHEMA_OLDEST))
    {
        *error = holds + ", this program uses " + ours;
        return false;
    }
    if (version)
        *version = found;
    return true;
}

std::string results_timestamp(void)
{
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

results_value_t results_number(double v)
{
    if (!std::isfinite(v))
        return std::nullopt;
    char text[40];
    snprintf(text, sizeof(text), "%.17g", v);
    return text;
}
