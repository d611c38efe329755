/*
 * The results store in an SQLite file. Write-ahead logging with a full sync
 * at every commit: a committed step survives a crash or a power cut, and a
 * report can read the file while a run writes it. One connection is used by
 * one thread at a time (the recorder serialises its callers).
 */
#include <sqlite3.h>

#include "results/results-db.h"

/* How long a statement waits for another program (a report, a second
   calbench) that holds the file's write lock. */
#define SQLITE_BUSY_WAIT_MS 5000

/* The statements are written with PostgreSQL's $N parameters. SQLite reads
   $N as a named parameter numbered by first appearance, so each becomes
   ?N, which SQLite numbers N as PostgreSQL does. Quoted text is left as it
   is. */
static std::string numbered_parameters(const std::string &sql)
{
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); i++)
    {
        char c = sql[i];
        if (quote)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '\'' || c == '"')
            quote = c;
        else if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9')
            c = '?';
        out += c;
    }
    return out;
}

namespace
{
class sqlite_db_t : public results_db_t
{
  public:
    sqlite_db_t(sqlite3 *db, const std::string &path) : db_(db), path_(path) {}
    ~sqlite_db_t() override { sqlite3_close(db_); }

    bool exec(const std::string &sql, const std::vector<results_value_t> &params,
              std::vector<results_row_t> *rows, std::string *error) override
    {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, numbered_parameters(sql).c_str(), -1, &st, nullptr) != SQLITE_OK)
            return fail(error);
        int n = sqlite3_bind_parameter_count(st);
        if (n != (int) params.size())
        {
            sqlite3_finalize(st);
            *error = "statement takes " + std::to_string(n) + " parameters, " + std::to_string(params.size()) +
                     " given";
            return false;
        }
        for (int i = 0; i < n; i++)
        {
            const results_value_t &v = params[(size_t) i];
            int rc = v ? sqlite3_bind_text(st, i + 1, v->c_str(), (int) v->size(), SQLITE_TRANSIENT)
                       : sqlite3_bind_null(st, i + 1);
            if (rc != SQLITE_OK)
            {
                sqlite3_finalize(st);
                return fail(error);
            }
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

std::unique_ptr<results_db_t> results_open_sqlite(const std::string &path, std::string *error)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK)
    {
        *error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, SQLITE_BUSY_WAIT_MS);
    std::unique_ptr<results_db_t> out(new sqlite_db_t(db, path));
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
