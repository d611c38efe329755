/*
 * The results tables, their version, and what both stores share.
 *
 * runs        one calibration run on one bench
 * meters      each meter of a run: its slot and line, the identity the
 *             operator entered, the product information read from it, and
 *             its outcome once the run has ended
 * meter_steps each step a meter completed: written in the same commit as
 *             the step's points and factors, so a step is there whole or
 *             not at all
 * points      each measured point: the set values, the meter's and the
 *             reference's settled readings, the errors and, for a
 *             verification, the limit and the verdict
 * factors     each calibration factor before and after an update
 *
 * Steps are numbered as the pattern lists them, from 1; meters by their
 * slot, from 0 (the meter numbered 1 on the bench is slot 0); channels 0
 * to 2 are phases A to C and 3 the neutral.
 *
 * Measured and set values are DOUBLE PRECISION: a double on PostgreSQL
 * (where REAL is a 4-byte float) and a real on SQLite.
 */
#include "results/results-db.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>

static const char *const schema[] = {
    "CREATE TABLE calbench_schema (version INTEGER NOT NULL)",
    "CREATE TABLE runs ("
    " id %KEY%,"
    " bench TEXT NOT NULL,"
    " started TEXT NOT NULL,"
    " ended TEXT,"
    " source_type TEXT NOT NULL,"
    " reference_type TEXT NOT NULL,"
    " pattern TEXT NOT NULL,"
    " outcome TEXT NOT NULL)",
    "CREATE TABLE meters ("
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
    " PRIMARY KEY (run_id, slot))",
    "CREATE TABLE meter_steps ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " step_type TEXT NOT NULL,"
    " task INTEGER NOT NULL,"
    " completion INTEGER NOT NULL,"
    " finished TEXT NOT NULL,"
    " PRIMARY KEY (run_id, slot, step, task))",
    "CREATE TABLE points ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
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
    " PRIMARY KEY (run_id, slot, step, channel))",
    "CREATE TABLE factors ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " channel INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " value_before INTEGER NOT NULL,"
    " value_after INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, slot, step, channel, name))",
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

bool results_prepare_schema(results_db_t *db, std::string *error)
{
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
        for (size_t i = 0; ok && i < sizeof(schema) / sizeof(schema[0]); i++)
        {
            std::string sql = schema[i];
            size_t k = sql.find("%KEY%");
            if (k != std::string::npos)
                sql.replace(k, 5, db->generated_key());
            ok = db->exec(sql, {}, nullptr, &e);
        }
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
    return results_check_schema(db, error);
}

bool results_check_schema(results_db_t *db, std::string *error)
{
    std::vector<results_row_t> rows;
    if (!db->exec("SELECT version FROM calbench_schema", {}, &rows, error))
    {
        *error = "no calbench results tables: " + *error;
        return false;
    }
    if (rows.size() != 1 || !rows[0][0])
    {
        *error = "the results database has no version";
        return false;
    }
    int version = atoi(rows[0][0]->c_str());
    if (version != RESULTS_SCHEMA_VERSION)
    {
        *error = "the results database holds tables of version " + std::to_string(version) +
                 ", this program uses version " + std::to_string(RESULTS_SCHEMA_VERSION);
        return false;
    }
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
