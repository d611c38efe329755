/*
 * The results store in an SQLite file. Write-ahead logging with a full sync
 * at every commit: a committed step survives a crash or a power cut, and a
 * report can read the file while a run writes it. One connection is used by
 * one thread at a time (the recorder serialises its callers).
 */
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "results/results-db.h"

/* How long a statement waits for another program (a report, a second
   calbench) that holds the file's write lock. */
#define SQLITE_BUSY_WAIT_MS 5000

namespace
{
/* A real as text that reads back as the same double. SQLite's own text
   for a real keeps 15 digits, which loses the last bits of a measured
   value; this is the shortest form that gives it back exactly. */
std::string real_text(double v)
{
    char text[40];
    for (int digits = 15; digits <= 17; digits++)
    {
        snprintf(text, sizeof(text), "%.*g", digits, v);
        if (strtod(text, nullptr) == v)
            break;
    }
    return text;
}

class sqlite_db_t : public results_db_t
{
  public:
    sqlite_db_t(sqlite3 *db, const std::string &path) : db_(db), path_(path) {}
    ~sqlite_db_t() override { sqlite3_close(db_); }

    bool exec(const std::string &sql, const std::vector<results_value_t> &params,
              std::vector<results_row_t> *rows, std::string *error) override
    {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return fail(error);
        /* SQLite takes $1, $2 ... as names and numbers them in the order
           they first appear in the statement: each is bound by the number
           in its name, so "VALUES ($2, $1)" gets the parameters as
           PostgreSQL does. The highest number must be the count given. */
        int n = sqlite3_bind_parameter_count(st);
        size_t highest = 0;
        for (int i = 1; i <= n; i++)
        {
            const char *name = sqlite3_bind_parameter_name(st, i);
            char *end = nullptr;
            long k = name && name[0] == '$' ? strtol(name + 1, &end, 10) : 0;
            if (k < 1 || *end != '\0' || (size_t) k > params.size())
            {
                *error = std::string("parameter ") + (name ? name : "?") + " is not one of $1 to $" +
                         std::to_string(params.size());
                sqlite3_finalize(st); /* frees the name */
                return false;
            }
            highest = std::max(highest, (size_t) k);
            const results_value_t &v = params[(size_t) k - 1];
            int rc = v ? sqlite3_bind_text(st, i, v->c_str(), (int) v->size(), SQLITE_TRANSIENT)
                       : sqlite3_bind_null(st, i);
            if (rc != SQLITE_OK)
            {
                sqlite3_finalize(st);
                return fail(error);
            }
        }
        if (highest != params.size())
        {
            sqlite3_finalize(st);
            *error = "statement takes " + std::to_string(highest) + " parameters, " + std::to_string(params.size()) +
                     " given";
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        {
            if (!rows)
                continue;
            results_row_t row;
            int columns = sqlite3_column_count(st);
            for (int c = 0; c < columns; c++)
            {
                /* The type first: asking for the text converts the value. */
                if (sqlite3_column_type(st, c) == SQLITE_FLOAT)
                {
                    row.emplace_back(real_text(sqlite3_column_double(st, c)));
                    continue;
                }
                const unsigned char *text = sqlite3_column_text(st, c);
                if (text)
                    row.emplace_back(std::string((const char *) text, (size_t) sqlite3_column_bytes(st, c)));
                else
                    row.emplace_back(std::nullopt);
            }
            rows->push_back(std::move(row));
        }
        if (rc != SQLITE_DONE)
        {
            std::string e = sqlite3_errmsg(db_);
            sqlite3_finalize(st);
            *error = e;
            return false;
        }
        sqlite3_finalize(st);
        return true;
    }

    const char *kind() const override { return "sqlite"; }
    const char *generated_key() const override { return "INTEGER PRIMARY KEY"; }
    std::string where() const override { return path_; }

  private:
    bool fail(std::string *error)
    {
        *error = sqlite3_errmsg(db_);
        return false;
    }

    sqlite3 *db_;
    std::string path_;
};
} // namespace

/* The URI that opens an existing file for reading only. SQLite keeps the
   latest commits of a database in write-ahead logging in FILE-wal, with its
   index in FILE-shm, beside the file the name resolves to; a connection
   that finds no FILE-wal creates both, and one that cannot write cannot
   remove them again. When both are there (calbench writes the file now, or
   stopped without closing it), the file is read through them as any
   reader does: the only way to see the commits not yet copied into it.
   When they are not, the file alone is the whole database (or another
   program's file, to be left as it is): it is opened immutable, so nothing
   is locked or created. A calbench that opens the file meanwhile writes to
   its -wal file only, until it copies a thousand pages back. false with
   the reason in error. */
static bool read_only_uri(const std::string &path, std::string *uri, std::string *error)
{
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
    {
        *error = strerror(errno);
        return false;
    }
    std::string file = resolved;
    free(resolved);
    struct stat st;
    bool logged = stat((file + "-wal").c_str(), &st) == 0 && stat((file + "-shm").c_str(), &st) == 0;
    /* In a URI, '?' and '#' would end the path and '%' start an escape. */
    *uri = "file:";
    for (char c : file)
    {
        char escaped[4];
        snprintf(escaped, sizeof(escaped), "%%%02X", (unsigned) (unsigned char) c);
        *uri += c == '%' || c == '?' || c == '#' ? std::string(escaped) : std::string(1, c);
    }
    *uri += logged ? "?mode=ro" : "?immutable=1";
    return true;
}

std::unique_ptr<results_db_t> results_open_sqlite(const std::string &path, std::string *error,
                                                  results_access_t access)
{
    std::string name = path;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (access == RESULTS_READ_ONLY)
    {
        if (!read_only_uri(path, &name, error))
            return nullptr;
        flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK)
    {
        *error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, SQLITE_BUSY_WAIT_MS);
    std::unique_ptr<results_db_t> out(new sqlite_db_t(db, path));
    /* A reader sets nothing: the journal mode is the writer's to choose
       (setting it writes the file), the others matter to writing only. */
    if (access == RESULTS_READ_ONLY)
        return out;
    /* journal_mode answers with a row; a file that is not a database fails
       here, before anything is written. */
    std::vector<results_row_t> rows;
    if (!out->exec("PRAGMA journal_mode = WAL", {}, &rows, error) ||
        !out->exec("PRAGMA synchronous = FULL", {}, nullptr, error) ||
        !out->exec("PRAGMA foreign_keys = ON", {}, nullptr, error))
    {
        *error = path + ": " + *error;
        return nullptr;
    }
    return out;
}
