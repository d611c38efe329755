/*
 * The results database: where every calibration run, its meters, their
 * measured points, the factors written and the verification verdicts are
 * kept. One interface over two stores: an SQLite file on the bench PC, or a
 * PostgreSQL server shared by the benches of a production line. The same
 * statements run on both: parameters are written $1, $2, ... in the order
 * they are given and travel as text; result columns come back as text.
 */
#ifndef CALBENCH_RESULTS_DB_H
#define CALBENCH_RESULTS_DB_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

/* The version of the tables this program writes and reads. */
#define RESULTS_SCHEMA_VERSION 4

/* The oldest version it still reads as it is, and carries forward to its
   own when it opens a database to write. */
#define RESULTS_SCHEMA_OLDEST 1

/* The file the results go to when the configuration names no database. */
#define RESULTS_DEFAULT_FILE "calbench-results.sqlite"

typedef std::optional<std::string> results_value_t; /* nullopt: SQL NULL */
typedef std::vector<results_value_t> results_row_t;

class results_db_t
{
  public:
    virtual ~results_db_t() = default;
    /* Runs one statement with its parameters; the rows it returns go into
       rows when that is not null. false with the reason in error. */
    virtual bool exec(const std::string &sql, const std::vector<results_value_t> &params,
                      std::vector<results_row_t> *rows, std::string *error) = 0;
    /* "sqlite" or "postgresql". */
    virtual const char *kind() const = 0;
    /* The column definition of a key the store generates. */
    virtual const char *generated_key() const = 0;
    /* Where the results go, fit to show and log: no password in it. */
    virtual std::string where() const = 0;
};

/* How a store is opened: to record runs in it, or only to read them. */
typedef enum
{
    RESULTS_READ_WRITE,
    RESULTS_READ_ONLY,
} results_access_t;

/* Opens an SQLite results file. To write, the file is created when missing
   and kept in write-ahead logging, and every commit reaches the disk before
   it returns, so a power cut loses no committed step. To read, the file
   must exist and nothing is written to it or created beside it; a file
   that calbench is writing (or left open when it stopped) is read with its
   latest commits. Null with the reason in error. */
std::unique_ptr<results_db_t> results_open_sqlite(const std::string &path, std::string *error,
                                                  results_access_t access = RESULTS_READ_WRITE);

/* Connects to a PostgreSQL server named by a postgresql:// URI, with bounded
   waits: a server that is down or does not answer fails the connection
   within seconds. To read, every transaction of the session is read-only,
   so the server refuses any statement that would write. Null with the
   reason in error (without the password). */
std::unique_ptr<results_db_t> results_open_postgresql(const std::string &uri, std::string *error,
                                                      results_access_t access = RESULTS_READ_WRITE);

/* true when the text names a PostgreSQL server (postgresql:// or
   postgres://) rather than an SQLite file. */
bool results_is_postgresql_uri(const std::string &name);

/* The URI with its password, if it has one, replaced by "***": the one
   after the user name and one given as password= in the query. */
std::string results_redact_uri(const std::string &uri);

/* A message about the URI (the server library's own may quote it, or the
   password alone) with the URI's password, wherever it appears in it,
   replaced by "***". */
std::string results_redact_text(const std::string &text, const std::string &uri);

/* Opens the database a configuration or command line names: a PostgreSQL
   URI or an SQLite file path. */
std::unique_ptr<results_db_t> results_open(const std::string &name, std::string *error,
                                           results_access_t access = RESULTS_READ_WRITE);

/* Creates the tables when the database has none, carries tables of an
   older version forward to this program's (in one transaction: all of it
   or nothing), or checks that it holds this program's version of them. A
   database of a newer version is refused and left as it is. When the
   tables were carried forward, *carried_from (when given) is the version
   they had, else 0. false with the reason in error. */
bool results_prepare_schema(results_db_t *db, std::string *error, int *carried_from = nullptr);

/* Only checks, writing nothing, that the database holds this program's
   version of the tables. With version given, tables of an older version
   from RESULTS_SCHEMA_OLDEST on are taken too (to be read as they are),
   and *version is the version found. false with the reason in error. */
bool results_check_schema(results_db_t *db, std::string *error, int *version = nullptr);

/* The time now as the database keeps it: UTC, ISO 8601, to the second. */
std::string results_timestamp(void);

/* A number as a parameter, exact enough to give back the same double; a
   value that is not a number (a reading divided by zero) is stored as
   NULL. */
results_value_t results_number(double v);

#endif
