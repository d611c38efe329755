/*
 * The results store on a PostgreSQL server, for production lines whose
 * benches keep their results in one place. Every wait is bounded: the
 * connection gives up after RESULTS_PG_CONNECT_S seconds, and a server that
 * stops answering in the middle of a statement fails it after
 * RESULTS_PG_STALL_MS, so a run never hangs on its database. The stall
 * wait is kept twice: by the kernel for data the server does not take
 * (TCP), and here for an answer that does not come (a server process that
 * hangs, or one reached through its Unix socket, where the kernel's bounds
 * do not apply). A connection whose server stopped answering is closed:
 * its later statements fail at once.
 */
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "results/results-db.h"

#define RESULTS_PG_CONNECT_S "5"
#define RESULTS_PG_STALL_MS 10000

namespace
{
class pg_db_t : public results_db_t
{
  public:
    pg_db_t(PGconn *conn, const std::string &where) : conn_(conn), where_(where) {}
    ~pg_db_t() override { PQfinish(conn_); }

    bool exec(const std::string &sql, const std::vector<results_value_t> &params,
              std::vector<results_row_t> *rows, std::string *error) override
    {
        if (!conn_)
        {
            *error = closed_;
            return false;
        }
        std::vector<const char *> values;
        for (const results_value_t &v : params)
            values.push_back(v ? v->c_str() : nullptr);
        if (!PQsendQueryParams(conn_, sql.c_str(), (int) values.size(), nullptr,
                               values.empty() ? nullptr : values.data(), nullptr, nullptr, 0))
        {
            *error = message(nullptr);
            return false;
        }
        /* One statement gives one result; an error one is kept over any
           other, as the blocking call would. */
        PGresult *r = nullptr;
        for (;;)
        {
            if (!wait_for_answer(error))
            {
                PQclear(r);
                return false;
            }
            PGresult *next = PQgetResult(conn_);
            if (!next)
                break;
            if (r && PQresultStatus(r) == PGRES_FATAL_ERROR)
                PQclear(next);
            else
            {
                PQclear(r);
                r = next;
            }
        }
        ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        {
            *error = message(r);
            PQclear(r);
            return false;
        }
        if (rows && status == PGRES_TUPLES_OK)
        {
            int n = PQntuples(r), columns = PQnfields(r);
            for (int i = 0; i < n; i++)
            {
                results_row_t row;
                for (int c = 0; c < columns; c++)
                {
                    if (PQgetisnull(r, i, c))
                        row.emplace_back(std::nullopt);
                    else
                        row.emplace_back(std::string(PQgetvalue(r, i, c), (size_t) PQgetlength(r, i, c)));
                }
                rows->push_back(std::move(row));
            }
        }
        PQclear(r);
        return true;
    }

    const char *kind() const override { return "postgresql"; }
    const char *generated_key() const override { return "BIGSERIAL PRIMARY KEY"; }
    std::string where() const override { return where_; }

  private:
    /* Reads until a result is complete, giving up when the server sends
       nothing for RESULTS_PG_STALL_MS: the connection is then closed. */
    bool wait_for_answer(std::string *error)
    {
        auto last = std::chrono::steady_clock::now();
        while (PQisBusy(conn_))
        {
            int left = RESULTS_PG_STALL_MS - (int) std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - last)
                                      .count();
            struct pollfd p = {PQsocket(conn_), POLLIN, 0};
            int ready = left > 0 ? poll(&p, 1, left) : 0;
            if (ready == 0)
            {
                closed_ = "no answer from the server for " + std::to_string(RESULTS_PG_STALL_MS / 1000) +
                          " s; the connection is closed";
                PQfinish(conn_);
                conn_ = nullptr;
                *error = closed_;
                return false;
            }
            if (ready < 0 && errno != EINTR)
            {
                *error = std::string("waiting for the server: ") + strerror(errno);
                return false;
            }
            if (ready > 0)
            {
                if (!PQconsumeInput(conn_))
                {
                    *error = message(nullptr);
                    return false;
                }
                last = std::chrono::steady_clock::now();
            }
        }
        return true;
    }

    std::string message(PGresult *r)
    {
        const char *m = r ? PQresultErrorMessage(r) : nullptr;
        std::string text = (m && *m) ? m : PQerrorMessage(conn_);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text.empty() ? "no answer from the server" : text;
    }

    PGconn *conn_;
    std::string where_;
    std::string closed_; /* why conn_ was closed */
};
} // namespace

std::unique_ptr<results_db_t> results_open_postgresql(const std::string &uri, std::string *error,
                                                      results_access_t access)
{
    /* The URI gives the server, the database and the login; the bounds are
       added as keywords after it, which libpq takes over the URI's own
       values of the same settings, so a URI cannot lift them. */
    std::string stall = std::to_string(RESULTS_PG_STALL_MS);
    const char *keys[] = {"dbname", "connect_timeout", "tcp_user_timeout", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "application_name", nullptr};
    const char *values[] = {uri.c_str(), RESULTS_PG_CONNECT_S, stall.c_str(), "1", "5", "2", "3",
                            "calbench", nullptr};
    std::string where = results_redact_uri(uri);
    PGconn *conn = PQconnectdbParams(keys, values, 1);
    if (!conn)
    {
        *error = where + ": out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK)
    {
        std::string text = PQerrorMessage(conn);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        PQfinish(conn);
        /* libpq quotes a URI it cannot parse, or the password alone. */
        *error = where + ": " + (text.empty() ? "cannot connect" : results_redact_text(text, uri));
        return nullptr;
    }
    std::unique_ptr<results_db_t> db(new pg_db_t(conn, where));
    /* To read, every transaction of the session is read-only, the one of a
       statement alone and one begun with BEGIN alike: the server refuses
       whatever would write. Set as the session's default rather than as an
       option of the connection, which would replace the options the URI
       may give (a search path). */
    std::string e;
    if (access == RESULTS_READ_ONLY &&
        !db->exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, nullptr, &e))
    {
        *error = where + ": " + results_redact_text(e, uri);
        return nullptr;
    }
    return db;
}
