/* The results stores, SQLite and PostgreSQL, driven through the one
   interface: the behaviour both share runs over both (an SQLite file in a
   scratch directory, a fresh database on the test server); the connection
   refusals, a server that goes away or stops answering, and the password
   kept out of what is shown are PostgreSQL's own. The test server is the
   one tests/support/pg-server.sh started in CALBENCH_PG_DIR. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "results/results-db.h"
#include "tests/results/report-fixture.h"

namespace
{
/* Generous bound for anything that must fail rather than hang. */
constexpr double hang_bound_s = 30.0;

std::string read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/* The test server's URI and password, empty when no server was started. */
struct pg_server_t
{
    std::string uri, password;
};

pg_server_t pg_server(const std::string &dir)
{
    return {read_line(dir + "/uri"), read_line(dir + "/password")};
}

const char *pg_dir()
{
    const char *dir = getenv("CALBENCH_PG_DIR");
    return dir && *dir ? dir : nullptr;
}

/* The URI with its database name replaced. */
std::string with_database(const std::string &uri, const std::string &name)
{
    size_t slash = uri.find("@/"), query = uri.find('?');
    return uri.substr(0, slash + 2) + name + uri.substr(query);
}

class scratch_t
{
  public:
    scratch_t()
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/calbench-results-XXXXXX";
        path_ = mkdtemp(&pattern[0]) ? pattern : "";
    }
    ~scratch_t()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Runs one statement that must succeed, and gives its rows. */
std::vector<results_row_t> query(results_db_t *db, const std::string &sql, const std::vector<results_value_t> &params = {})
{
    std::vector<results_row_t> rows;
    std::string error;
    EXPECT_TRUE(db->exec(sql, params, &rows, &error)) << sql << ": " << error;
    return rows;
}

const char *insert_run = "INSERT INTO runs (bench, started, source_type, reference_type, pattern, outcome) "
                         "VALUES ($1, $2, 'sim', 'sim', 'p1', 'running') RETURNING id";

/* One store of each kind, fresh for each test: an SQLite file, or a new
   database on the test server (dropped afterwards). */
class results_store : public ::testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        if (std::string(GetParam()) == "postgresql")
        {
            if (!pg_dir())
                GTEST_SKIP() << "CALBENCH_PG_DIR names no test server";
            server_ = pg_server(pg_dir());
            ASSERT_FALSE(server_.uri.empty()) << "no URI in " << pg_dir();
            std::string error;
            admin_ = results_open_postgresql(server_.uri, &error);
            ASSERT_TRUE(admin_) << error;
        }
        ASSERT_FALSE(scratch_.path().empty());
        name_ = fresh();
    }

    void TearDown() override
    {
        std::string ignored;
        for (const std::string &db : databases_)
            admin_->exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)", {}, nullptr, &ignored);
    }

    /* A new empty database: its file path or URI. */
    std::string fresh()
    {
        std::string n = "t_" + std::to_string(getpid()) + "_" + std::to_string(count_++);
        if (!admin_)
            return scratch_.path() + "/" + n + ".sqlite";
        std::string error;
        EXPECT_TRUE(admin_->exec("CREATE DATABASE " + n, {}, nullptr, &error)) << error;
        databases_.push_back(n);
        return with_database(server_.uri, n);
    }

    std::unique_ptr<results_db_t> open(const std::string &name = "")
    {
        std::string error;
        std::unique_ptr<results_db_t> db = results_open(name.empty() ? name_ : name, &error);
        EXPECT_TRUE(db) << error;
        return db;
    }

    std::unique_ptr<results_db_t> open_prepared()
    {
        std::unique_ptr<results_db_t> db = open();
        std::string error;
        if (db)
        {
            EXPECT_TRUE(results_prepare_schema(db.get(), &error)) << error;
        }
        return db;
    }

    pg_server_t server_;
    std::string name_;

  private:
    scratch_t scratch_;
    std::unique_ptr<results_db_t> admin_;
    std::vector<std::string> databases_;
    int count_ = 0;
};

TEST_P(results_store, schema_is_created_once_and_its_version_checked)
{
    std::unique_ptr<results_db_t> first = open_prepared();
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->kind(), GetParam());

    /* Another connection, later: finds the tables, creates nothing. */
    std::unique_ptr<results_db_t> second = open();
    ASSERT_TRUE(second);
    std::string error;
    EXPECT_TRUE(results_prepare_schema(second.get(), &error)) << error;
    EXPECT_TRUE(results_prepare_schema(second.get(), &error)) << error;
    std::vector<results_row_t> rows = query(second.get(), "SELECT version FROM calbench_schema");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::to_string(RESULTS_SCHEMA_VERSION));

    /* A database of another version is refused, saying which. */
    query(first.get(), "UPDATE calbench_schema SET version = 7");
    std::unique_ptr<results_db_t> third = open();
    ASSERT_TRUE(third);
    EXPECT_FALSE(results_prepare_schema(third.get(), &error));
    EXPECT_NE(error.find("version 7"), std::string::npos) << error;
    EXPECT_NE(error.find("version " + std::to_string(RESULTS_SCHEMA_VERSION)), std::string::npos) << error;
}

/* Connections to one database all prepare it at the same moment, as far
   as threads allow: whether each succeeded, with its reason, and the
   version each carried the tables forward from (0: none). */
struct prepared_t
{
    bool ok;
    std::string error;
    int carried_from;
};

std::vector<prepared_t> prepare_at_once(std::vector<std::unique_ptr<results_db_t>> &dbs)
{
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<prepared_t> out(dbs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < dbs.size(); i++)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            }
            out[i].ok = results_prepare_schema(dbs[i].get(), &out[i].error, &out[i].carried_from);
        });
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (auto &t : threads)
        t.join();
    return out;
}

/* Every connection succeeds, whether it created the tables, carried a
   version-1 database forward or found another had done it; one of them
   at most carried it forward, and every one can write afterwards. */
TEST_P(results_store, connections_preparing_a_database_at_once_all_succeed)
{
    const int connections = 4;
    for (bool version_1 : {false, true})
        for (int round = 0; round < 5; round++)
        {
            SCOPED_TRACE(std::string(version_1 ? "version 1" : "empty") + ", round " + std::to_string(round));
            std::string name = fresh();
            std::vector<std::unique_ptr<results_db_t>> dbs;
            for (int i = 0; i < connections; i++)
                dbs.push_back(open(name));
            for (auto &db : dbs)
                ASSERT_TRUE(db);
            std::string error;
            if (version_1)
            {
                ASSERT_TRUE(make_v1_database(dbs[0].get(), &error)) << error;
            }

            int carried = 0;
            std::vector<prepared_t> prepared = prepare_at_once(dbs);
            for (int i = 0; i < connections; i++)
            {
                EXPECT_TRUE(prepared[i].ok) << "connection " << i << ": " << prepared[i].error;
                carried += prepared[i].carried_from == 1;
            }
            EXPECT_EQ(carried, version_1 ? 1 : 0);
            std::vector<results_row_t> version = query(dbs[0].get(), "SELECT version FROM calbench_schema");
            ASSERT_EQ(version.size(), 1u);
            EXPECT_EQ(version[0][0], std::to_string(RESULTS_SCHEMA_VERSION));
            for (auto &db : dbs)
                EXPECT_EQ(query(db.get(), insert_run, {"bench", "t"}).size(), 1u);
        }
}

/* Every row of the version-1 tables, by their version-1 columns. */
std::vector<std::vector<results_row_t>> v1_rows(results_db_t *db)
{
    static const char *const selects[] = {
        "SELECT id, bench, started, ended, source_type, reference_type, pattern, outcome FROM runs ORDER BY id",
        "SELECT run_id, slot, port, factory_number, serial_number, property_number, num_phases, neutral_monitored,"
        " features, measured_parameters, nominal_voltage, nominal_frequency, basis_current, maximum_current, outcome"
        " FROM meters ORDER BY run_id, slot",
        "SELECT run_id, slot, step, step_type, task, completion, finished FROM meter_steps"
        " ORDER BY run_id, slot, step, task",
        "SELECT run_id, slot, step, channel, kind, voltage_set, current_set, phase_set, frequency_set,"
        " meter_voltage, meter_current, meter_power, ref_voltage, ref_current, ref_power, ref_reactive_power,"
        " voltage_error, current_error, power_error, error_limit, passed FROM points"
        " ORDER BY run_id, slot, step, channel",
        "SELECT run_id, slot, step, channel, name, value_before, value_after FROM factors"
        " ORDER BY run_id, slot, step, channel, name",
    };
    std::vector<std::vector<results_row_t>> rows;
    for (const char *sql : selects)
        rows.push_back(query(db, sql));
    return rows;
}

/* The indexes the meter history uses, as the store lists them. */
std::string index_query(const std::string &kind)
{
    return kind == "sqlite"
               ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('meters_serial_number', "
                 "'meters_address')"
               : "SELECT indexname FROM pg_indexes WHERE indexname IN ('meters_serial_number', 'meters_address')";
}

std::string version_of(results_db_t *db)
{
    std::vector<results_row_t> rows = query(db, "SELECT version FROM calbench_schema");
    return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "none";
}

/* A version-1 database is carried forward once: every row as it was, the
   new columns (the class test's and the energy tests', the acceptance,
   the reasons and the address) empty and every step and point its step's
   point 0, the new keys in force (one step's task at two class-test
   points), the indexes for the meter history there, the run ids going on;
   opened again, nothing more happens. */
TEST_P(results_store, a_version_1_database_is_carried_forward_with_its_rows)
{
    std::unique_ptr<results_db_t> db = open();
    ASSERT_TRUE(db);
    std::string error;
    ASSERT_TRUE(make_v1_database(db.get(), &error)) << error;
    auto before = v1_rows(db.get());
    ASSERT_EQ(before[3].size(), 10u);

    int carried_from = -1;
    ASSERT_TRUE(results_prepare_schema(db.get(), &error, &carried_from)) << error;
    EXPECT_EQ(carried_from, 1);
    EXPECT_EQ(version_of(db.get()), "4");
    EXPECT_TRUE(v1_rows(db.get()) == before);
    EXPECT_EQ(query(db.get(), "SELECT DISTINCT acceptance, acceptance_reason, outcome_reason, address FROM meters"),
              (std::vector<results_row_t>{{std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(query(db.get(), "SELECT DISTINCT reason FROM points"), std::vector<results_row_t>{{std::nullopt}});
    const results_row_t none = {std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(query(db.get(), "SELECT DISTINCT accuracy_class, decision_rule, reference_accuracy FROM runs"),
              std::vector<results_row_t>{none});
    EXPECT_EQ(query(db.get(), "SELECT DISTINCT point FROM meter_steps"), std::vector<results_row_t>{{"0"}});
    EXPECT_EQ(query(db.get(), "SELECT DISTINCT point, label, power_factor, uncertainty, verdict, duration, "
                              "register_steps, meter_energy, ref_energy FROM points"),
              (std::vector<results_row_t>{{"0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt}}));

    const std::string step = "INSERT INTO meter_steps (run_id, slot, step, point, step_type, task, completion, "
                             "finished) VALUES (1, 0, 1, $1, 'class-test', 100, 1, 't')";
    query(db.get(), step, {"1"});
    EXPECT_FALSE(db->exec(step, {"1"}, nullptr, &error)) << "a step's task recorded twice at one point";
    query(db.get(), "INSERT INTO points (run_id, slot, step, point, channel, kind, voltage_set, current_set, "
                    "phase_set, frequency_set, label) VALUES (1, 0, 1, 1, 0, 'accuracy', 230, 5, 0, 50, 'Ib')");
    query(db.get(), "INSERT INTO points (run_id, slot, step, channel, kind, voltage_set, current_set, phase_set, "
                    "frequency_set, duration, register_steps, meter_energy, ref_energy) "
                    "VALUES (1, 0, 4, 4, 'register', 230, 5, 0, 50, 360.5, 1152, 115.2, 114.9)");
    EXPECT_EQ(query(db.get(), "SELECT duration, register_steps, meter_energy, ref_energy FROM points WHERE step = 4"),
              (std::vector<results_row_t>{{"360.5", "1152", "115.2", "114.9"}}));
    EXPECT_EQ(query(db.get(), index_query(GetParam())).size(), 2u);
    std::vector<results_row_t> run = query(db.get(), insert_run, {"bench", "t"});
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0][0], std::string("2"));

    auto carried = v1_rows(db.get());
    std::unique_ptr<results_db_t> again = open();
    ASSERT_TRUE(again);
    ASSERT_TRUE(results_prepare_schema(again.get(), &error, &carried_from)) << error;
    EXPECT_EQ(carried_from, 0);
    EXPECT_TRUE(v1_rows(again.get()) == carried);
}

/* A version-2 database is carried forward once: every row as it was,
   except that a class verdict version 2 kept as a meter's outcome becomes
   its acceptance and its calibration outcome unknown, while a meter's
   calibration outcome stays; the new columns empty, the address index
   there; a meter can then be found by its address. */
TEST_P(results_store, a_version_2_database_is_carried_forward_with_its_verdicts_as_acceptance)
{
    std::unique_ptr<results_db_t> db = open();
    ASSERT_TRUE(db);
    std::string error;
    ASSERT_TRUE(make_v2_database(db.get(), &error)) << error;
    const char *points = "SELECT slot, step, point, channel, kind, current_set, power_error, label, verdict, "
                         "register_steps FROM points ORDER BY slot, step, point, channel";
    auto points_before = query(db.get(), points);
    ASSERT_EQ(points_before.size(), 2u);

    int carried_from = -1;
    ASSERT_TRUE(results_prepare_schema(db.get(), &error, &carried_from)) << error;
    EXPECT_EQ(carried_from, 2);
    EXPECT_EQ(version_of(db.get()), "4");
    EXPECT_EQ(query(db.get(), "SELECT slot, serial_number, outcome, acceptance, acceptance_reason, outcome_reason, "
                              "address FROM meters ORDER BY slot"),
              (std::vector<results_row_t>{
                  {"0", FIXTURE_V2_SERIAL, std::nullopt, "rejected", std::nullopt, std::nullopt, std::nullopt},
                  {"1", "V2-0002", "verified", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_TRUE(query(db.get(), points) == points_before);
    EXPECT_EQ(query(db.get(), "SELECT DISTINCT reason FROM points"), std::vector<results_row_t>{{std::nullopt}});
    EXPECT_EQ(query(db.get(), index_query(GetParam())).size(), 2u);
    query(db.get(), "UPDATE meters SET address = '000000000007' WHERE slot = 1");
    EXPECT_EQ(query(db.get(), "SELECT slot FROM meters WHERE address = $1", {"000000000007"}),
              std::vector<results_row_t>{{"1"}});

    std::unique_ptr<results_db_t> again = open();
    ASSERT_TRUE(again);
    ASSERT_TRUE(results_prepare_schema(again.get(), &error, &carried_from)) << error;
    EXPECT_EQ(carried_from, 0);
}

/* Carrying forward that fails half way (the name a rebuilt table takes
   is in use) leaves the database as it was: version 1, no column added,
   every row in its old table; the reason names both versions. */
TEST_P(results_store, a_failed_carrying_forward_leaves_the_database_as_it_was)
{
    std::unique_ptr<results_db_t> db = open();
    ASSERT_TRUE(db);
    std::string error;
    ASSERT_TRUE(make_v1_database(db.get(), &error)) << error;
    query(db.get(), "CREATE TABLE points_v2 (n INTEGER)");
    auto before = v1_rows(db.get());

    int carried_from = -1;
    EXPECT_FALSE(results_prepare_schema(db.get(), &error, &carried_from));
    EXPECT_NE(error.find("cannot carry the results tables forward from version 1 to 4: "), std::string::npos)
        << error;
    EXPECT_EQ(carried_from, 0);
    EXPECT_EQ(version_of(db.get()), "1");
    EXPECT_TRUE(v1_rows(db.get()) == before);
    for (const char *sql : {"SELECT accuracy_class FROM runs", "SELECT point FROM meter_steps",
                            "SELECT address FROM meters"})
    {
        EXPECT_FALSE(db->exec(sql, {}, nullptr, &error)) << sql;
    }
}

TEST_P(results_store, parameters_travel_as_given)
{
    std::unique_ptr<results_db_t> db = open();
    ASSERT_TRUE(db);
    query(db.get(), "CREATE TABLE notes (n INTEGER, a TEXT, b TEXT)");
    const results_value_t values[] = {
        std::nullopt,
        std::string(),
        std::string("O'Brien said \"no\"; -- not a comment"),
        std::string("Z\xc3\xa4hler \xe2\x9a\xa1 \xe9\x9b\xbb\xe8\xa1\xa8 \xf0\x9f\x94\x8c"),
        std::string("back\\slash\nnew line\ttab $1 ?"),
    };
    int n = 0;
    for (const results_value_t &v : values)
    {
        /* Numbered parameters, given out of order and one used twice. */
        query(db.get(), "INSERT INTO notes (b, n, a) VALUES ($2, $1, $2)", {std::to_string(n), v});
        std::vector<results_row_t> rows = query(db.get(), "SELECT a, b FROM notes WHERE n = $1", {std::to_string(n)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], v) << "value " << n;
        EXPECT_EQ(rows[0][1], v) << "value " << n;
        n++;
    }
    /* Statements and parameters that do not match are refused. */
    std::string error;
    EXPECT_FALSE(db->exec("SELECT a FROM notes WHERE n = $1", {"0", "1"}, nullptr, &error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(db->exec("SELECT a FROM notes WHERE n = $1 AND a = $2", {"0"}, nullptr, &error));
    EXPECT_FALSE(error.empty());
}

TEST_P(results_store, numbers_come_back_as_the_same_double)
{
    std::unique_ptr<results_db_t> db = open_prepared();
    ASSERT_TRUE(db);
    std::vector<results_row_t> run = query(db.get(), insert_run, {"bench", results_timestamp()});
    ASSERT_EQ(run.size(), 1u);
    const double values[] = {0.1,       0.1 + 0.2,       1.0 / 3.0,       230.0,     -0.0,      -49.99999999999999,
                             123456789.12345678, 1e-300, 2.2250738585072014e-308, 1.7976931348623157e308,
                             0.0007071067811865476, 6.02214076e23};
    int channel = 0;
    for (double v : values)
    {
        /* A measured reading and a set value, both real columns. */
        query(db.get(),
              "INSERT INTO points (run_id, slot, step, channel, kind, voltage_set, current_set, phase_set, "
              "frequency_set, meter_power) VALUES ($1, 1, 1, $2, 'cal', $3, 5, 60, 50, $3)",
              {run[0][0], std::to_string(channel), results_number(v)});
        std::vector<results_row_t> rows = query(
            db.get(), "SELECT voltage_set, meter_power FROM points WHERE run_id = $1 AND channel = $2",
            {run[0][0], std::to_string(channel)});
        ASSERT_EQ(rows.size(), 1u);
        for (const results_value_t &text : rows[0])
        {
            ASSERT_TRUE(text);
            double back = strtod(text->c_str(), nullptr);
            /* Equal as doubles: SQLite keeps no sign on a zero. */
            EXPECT_EQ(back, v) << "stored " << *results_number(v) << ", read " << *text;
        }
        channel++;
    }
    /* A reading that is no number is kept as NULL. */
    for (double v : {NAN, INFINITY, -INFINITY})
    {
        EXPECT_FALSE(results_number(v));
        query(db.get(),
              "INSERT INTO points (run_id, slot, step, channel, kind, voltage_set, current_set, phase_set, "
              "frequency_set, power_error) VALUES ($1, 1, 1, $2, 'cal', 230, 5, 60, 50, $3)",
              {run[0][0], std::to_string(channel), results_number(v)});
        std::vector<results_row_t> rows = query(db.get(), "SELECT power_error FROM points WHERE channel = $1",
                                                {std::to_string(channel)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FALSE(rows[0][0]);
        channel++;
    }
}

TEST_P(results_store, inserts_give_generated_keys)
{
    std::unique_ptr<results_db_t> db = open_prepared();
    ASSERT_TRUE(db);
    std::vector<long long> keys;
    for (const char *bench : {"A", "B", "C"})
    {
        std::vector<results_row_t> rows = query(db.get(), insert_run, {bench, results_timestamp()});
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 1u);
        ASSERT_TRUE(rows[0][0]);
        keys.push_back(atoll(rows[0][0]->c_str()));
        std::vector<results_row_t> back = query(db.get(), "SELECT bench FROM runs WHERE id = $1", {rows[0][0]});
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0][0], std::string(bench));
    }
    EXPECT_GT(keys[0], 0);
    EXPECT_LT(keys[0], keys[1]);
    EXPECT_LT(keys[1], keys[2]);
}

TEST_P(results_store, a_failing_statement_leaves_the_connection_usable)
{
    std::unique_ptr<results_db_t> db = open_prepared();
    ASSERT_TRUE(db);
    std::vector<results_row_t> run = query(db.get(), insert_run, {"bench", "t"});
    ASSERT_EQ(run.size(), 1u);
    const std::string meter = "INSERT INTO meters (run_id, slot, port) VALUES ($1, 1, 'ttyS0')";
    query(db.get(), meter, {run[0][0]});
    struct
    {
        const char *what, *sql;
        std::vector<results_value_t> params;
        const char *said;
    } cases[] = {
        {"unknown table", "SELECT * FROM no_such_table", {}, "no_such_table"},
        {"syntax", "SELEKT 1", {}, "SELEKT"},
        {"duplicate key", meter.c_str(), {run[0][0]}, ""},
        {"null in a not-null column", "INSERT INTO runs (bench) VALUES ($1)", {std::nullopt}, ""},
        {"unknown run", "INSERT INTO meters (run_id, slot, port) VALUES ($1, 2, 'ttyS1')", {"999999"}, ""},
    };
    for (const auto &c : cases)
    {
        std::string error;
        std::vector<results_row_t> rows;
        EXPECT_FALSE(db->exec(c.sql, c.params, &rows, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.what << ": " << error;
        /* The next statement runs as if nothing happened. */
        rows = query(db.get(), "SELECT COUNT(*) FROM meters");
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0][0], std::string("1")) << c.what;
    }
}

TEST_P(results_store, rollback_discards_and_commit_keeps)
{
    std::unique_ptr<results_db_t> db = open_prepared();
    std::unique_ptr<results_db_t> other = open();
    ASSERT_TRUE(db && other);
    query(db.get(), "BEGIN");
    query(db.get(), insert_run, {"discarded", "t"});
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM runs")[0][0], std::string("1"));
    query(db.get(), "ROLLBACK");
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM runs")[0][0], std::string("0"));

    query(db.get(), "BEGIN");
    query(db.get(), insert_run, {"kept", "t"});
    EXPECT_EQ(query(other.get(), "SELECT COUNT(*) FROM runs")[0][0], std::string("0"));
    query(db.get(), "COMMIT");
    std::vector<results_row_t> rows = query(other.get(), "SELECT bench FROM runs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::string("kept"));
}

/* A connection opened to read sees what was committed, and any statement
   that would write is refused, inside a transaction too; the database
   stays as the writer left it. An SQLite file that is not there is not
   created. */
TEST_P(results_store, a_read_only_connection_reads_and_writes_nothing)
{
    std::unique_ptr<results_db_t> writer = open_prepared();
    ASSERT_TRUE(writer);
    query(writer.get(), insert_run, {"kept", "t"});
    std::string error;
    std::unique_ptr<results_db_t> reader = results_open(name_, &error, RESULTS_READ_ONLY);
    ASSERT_TRUE(reader) << error;
    std::vector<results_row_t> rows = query(reader.get(), "SELECT bench FROM runs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::string("kept"));

    const char *writes[] = {"INSERT INTO runs (bench, started, source_type, reference_type, pattern, outcome)"
                            " VALUES ('added', 't', 'sim', 'sim', 'p1', 'running')",
                            "UPDATE calbench_schema SET version = 7", "DELETE FROM runs",
                            "CREATE TABLE notes (n INTEGER)", "DROP TABLE factors"};
    for (const char *sql : writes)
    {
        error.clear();
        EXPECT_FALSE(reader->exec(sql, {}, nullptr, &error)) << sql;
        EXPECT_FALSE(error.empty()) << sql;
    }
    query(reader.get(), "BEGIN");
    EXPECT_FALSE(reader->exec(writes[0], {}, nullptr, &error));
    query(reader.get(), "ROLLBACK");

    auto value = [&](const char *sql) {
        std::vector<results_row_t> r = query(writer.get(), sql);
        return r.size() == 1 && r[0].size() == 1 && r[0][0] ? *r[0][0] : "none";
    };
    EXPECT_EQ(value("SELECT COUNT(*) FROM runs"), "1");
    EXPECT_EQ(value("SELECT version FROM calbench_schema"), std::to_string(RESULTS_SCHEMA_VERSION));
    EXPECT_EQ(value("SELECT COUNT(*) FROM factors"), "0");

    if (std::string(GetParam()) == "sqlite")
    {
        std::string missing = name_ + ".missing";
        EXPECT_FALSE(results_open(missing, &error, RESULTS_READ_ONLY));
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

INSTANTIATE_TEST_SUITE_P(both, results_store, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

/* A TCP port on the loopback that takes connections but never answers
   them (or, with the queue full, never even completes them). */
class silent_listener_t
{
  public:
    explicit silent_listener_t(bool fill_queue)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (sockaddr *) &a, len) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, (sockaddr *) &a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        /* With a queue of none, the kernel still keeps one connection;
           later ones get no answer to their opening at all. */
        for (int i = 0; fill_queue && i < 2; i++)
        {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, (sockaddr *) &a, sizeof a);
            fillers_.push_back(c);
        }
        if (fill_queue)
            usleep(200 * 1000);
    }
    ~silent_listener_t()
    {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1, port_ = 0;
    std::vector<int> fillers_;
};

class results_postgresql : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!pg_dir())
            GTEST_SKIP() << "CALBENCH_PG_DIR names no test server";
        server_ = pg_server(pg_dir());
        ASSERT_FALSE(server_.password.empty());
    }
    pg_server_t server_;
};

TEST_F(results_postgresql, refusals_fail_in_bounded_time_without_the_password)
{
    scratch_t empty; /* a socket directory with no server in it */
    silent_listener_t silent(false), blackhole(true);
    ASSERT_NE(silent.port(), 0);
    ASSERT_NE(blackhole.port(), 0);
    const std::string &pw = server_.password;
    std::string uri = server_.uri;
    std::string query_part = uri.substr(uri.find('?'));
    std::string wrong = "Wr0ng-s3cret";
    struct
    {
        const char *what;
        std::string uri, secret, said;
    } cases[] = {
        {"wrong password", "postgresql://calbench:" + wrong + "@/calbench" + query_part, wrong,
         "password authentication failed"},
        {"wrong password in the query", "postgresql:///calbench" + query_part + "&user=calbench&password=" + wrong,
         wrong, "password authentication failed"},
        {"unknown database", with_database(uri, "no_such_database"), pw, "no_such_database"},
        {"no server on the socket", "postgresql://calbench:" + pw + "@/calbench?host=" + empty.path() + "&port=55432",
         pw, empty.path()},
        {"no server on the port", "postgresql://calbench:" + pw + "@127.0.0.1:1/calbench", pw, "127.0.0.1"},
        {"a server that never answers", "postgres://calbench:" + pw + "@127.0.0.1:" + std::to_string(silent.port()) + "/x",
         pw, "timeout"},
        {"a host that never answers", "postgresql://calbench:" + pw + "@127.0.0.1:" + std::to_string(blackhole.port()) + "/x",
         pw, "timeout"},
        {"a password libpq cannot decode", "postgresql://calbench:" + wrong + "%zz@/calbench" + query_part, wrong, ""},
        {"an unclosed address", "postgresql://calbench:" + wrong + "@[::1/calbench", wrong, ""},
    };
    for (const auto &c : cases)
    {
        std::string error;
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<results_db_t> db = results_open(c.uri, &error);
        double took = seconds_since(t0);
        EXPECT_FALSE(db) << c.what;
        EXPECT_LT(took, hang_bound_s) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(error.find(c.secret), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F(results_postgresql, where_names_the_server_without_the_password)
{
    std::string error;
    std::unique_ptr<results_db_t> db = results_open(server_.uri, &error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(db->where().find(server_.password), std::string::npos) << db->where();
    EXPECT_EQ(db->where(), results_redact_uri(server_.uri));
    EXPECT_NE(db->where().find("/calbench?host="), std::string::npos) << db->where();
}

/* Its own server, since it stops it: a connection whose server stops
   answering, then goes away, fails its statements instead of hanging. */
TEST(results_postgresql_server, a_stalled_or_stopped_server_fails_statements_in_bounded_time)
{
    scratch_t dir;
    std::string script = CALBENCH_PG_SERVER_SCRIPT;
    std::string start = "bash " + script + " start " + dir.path() + " >/dev/null";
    ASSERT_EQ(system(start.c_str()), 0);
    pg_server_t server = pg_server(dir.path());
    std::string error;
    std::unique_ptr<results_db_t> frozen = results_open(server.uri, &error);
    ASSERT_TRUE(frozen) << error;
    std::unique_ptr<results_db_t> db = results_open(server.uri, &error);
    ASSERT_TRUE(db) << error;

    /* The server process behind one connection stops (as a host that
       hangs would): the statement fails once the stall wait is over. */
    std::vector<results_row_t> rows = query(frozen.get(), "SELECT pg_backend_pid()");
    ASSERT_EQ(rows.size(), 1u);
    pid_t backend = (pid_t) atoi(rows[0][0]->c_str());
    ASSERT_EQ(kill(backend, SIGSTOP), 0);
    auto t0 = std::chrono::steady_clock::now();
    std::future<bool> stalled = std::async(std::launch::async, [&] {
        std::string e;
        bool ok = frozen->exec("SELECT 1", {}, nullptr, &e);
        EXPECT_EQ(e.find(server.password), std::string::npos) << e;
        return ok;
    });
    bool in_time = stalled.wait_for(std::chrono::duration<double>(hang_bound_s)) == std::future_status::ready;
    kill(backend, SIGCONT); /* lets a statement that hung end, whatever happened */
    EXPECT_TRUE(in_time) << "a statement to a stopped server process still waits after " << hang_bound_s << " s";
    EXPECT_FALSE(stalled.get());
    EXPECT_LT(seconds_since(t0), hang_bound_s + 1);

    /* The whole server stops at once. */
    EXPECT_EQ(query(db.get(), "SELECT 1").size(), 1u);
    std::string stop = "bash " + script + " stop " + dir.path() + " immediate";
    ASSERT_EQ(system(stop.c_str()), 0);
    for (int i = 0; i < 2; i++)
    {
        t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(db->exec("SELECT 1", {}, nullptr, &error));
        EXPECT_LT(seconds_since(t0), hang_bound_s);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find(server.password), std::string::npos) << error;
    }
}

TEST(results_redact_uri, the_password_and_nothing_else_is_hidden)
{
    struct
    {
        const char *uri, *shown;
    } cases[] = {
        {"postgresql://line:s3cret@db.example:5432/results", "postgresql://line:***@db.example:5432/results"},
        {"postgres://line:s3cret@db.example/results", "postgres://line:***@db.example/results"},
        {"postgresql://line@db.example/results", "postgresql://line@db.example/results"},
        {"postgresql://db.example/results", "postgresql://db.example/results"},
        {"postgresql://line:p@ss@db.example/results", "postgresql://line:***@db.example/results"},
        {"postgresql://line:p:a@s:s@db.example/results", "postgresql://line:***@db.example/results"},
        {"postgresql://line:@db.example/results", "postgresql://line:***@db.example/results"},
        {"postgresql://line:s3cret@/results?host=/run/pg&port=5433",
         "postgresql://line:***@/results?host=/run/pg&port=5433"},
        {"postgresql://line:s3cret@?host=/run/pg", "postgresql://line:***@?host=/run/pg"},
        {"postgresql:///results?host=/run/pg&user=line&password=s3cret&port=5433",
         "postgresql:///results?host=/run/pg&user=line&password=***&port=5433"},
        {"postgresql://line:s3cret@[::1]:5432/results", "postgresql://line:***@[::1]:5432/results"},
        {"postgresql://db.example/results?application_name=a:b@c", "postgresql://db.example/results?application_name=a:b@c"},
        {"calbench-results.sqlite", "calbench-results.sqlite"},
        {"/var/lib/calbench/line:2@hall.sqlite", "/var/lib/calbench/line:2@hall.sqlite"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(results_redact_uri(c.uri), c.shown) << c.uri;
}
} // namespace
