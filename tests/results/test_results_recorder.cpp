/* The run's record: what a run, its meters and their steps leave in the
   results database, and what happens when the database fails: a PostgreSQL
   server that cannot be reached gives way to the local file, a file that
   cannot be written is reported, and the run goes on either way. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "control/config.h"
#include "control/display-codes.h"
#include "control/sha256.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/acceptance.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-db.h"
#include "results/results-recorder.h"
#include "tests/results/report-fixture.h"
#include "tests/support/pg-server.h"
#include "tests/support/scratch-dir.h"

namespace
{
std::vector<std::string> operator_messages()
{
    std::vector<std::string> out;
    char text[512];
    int code;
    while ((code = take_display_message(text, sizeof(text))) != 0)
        if (code == DISPLAY_STATUS)
            out.push_back(text);
    return out;
}

/* Rows from an SQLite file or a PostgreSQL URI. */
std::vector<results_row_t> query(const std::string &name, const std::string &sql)
{
    std::string error;
    std::unique_ptr<results_db_t> db = results_open(name, &error);
    EXPECT_TRUE(db) << error;
    std::vector<results_row_t> rows;
    if (db)
    {
        EXPECT_TRUE(db->exec(sql, {}, &rows, &error)) << error;
    }
    return rows;
}

std::string text(const results_row_t &row, size_t i)
{
    return row.at(i) ? *row.at(i) : "NULL";
}

/* A row's columns joined by spaces, NULL for a null. */
std::string joined(const results_row_t &row)
{
    std::string out;
    for (size_t i = 0; i < row.size(); i++)
        out += (i ? " " : "") + text(row, i);
    return out;
}

class ResultsRecorder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(getcwd(saved_dir_, sizeof(saved_dir_)), saved_dir_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        saved_log_ = log_file;
        log_file = tmpfile();
        operator_messages();
        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
            emeter[slot].device_name = nullptr;
        /* Two meters on the bench, in slots 0 and 2. */
        emeter[0].device_name = (char *) "/dev/meter-1";
        emeter[2].device_name = (char *) "/dev/meter-3";
        for (int slot : {0, 2})
        {
            emeter[slot].num_phases = 3;
            emeter[slot].nominal_voltage = 230;
            emeter[slot].basis_current = 5;
            emeter[slot].meter_msg.no_response = 0;
            memset(emeter[slot].cal_status, 0, sizeof(emeter[slot].cal_status));
        }
        strcpy(serial_number, "SN, \"7\"");
        memset(test_step, 0, sizeof(test_step));
        test_step[0] = {TEST_TYPE_CURRENT_STEP, 230.0, 5.0, 60.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
        test_step[1] = {TEST_TYPE_UPDATE_SCALINGS, 230.0, 50.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
        test_step[2] = {TEST_TYPE_VERIFY, 230.0, 50.0, 0.0, 50.0, 1, 0.2};
        num_test_steps = 3;
        generator.type = GENERATOR_TYPE_PTS3_3;
        ref_meter_readings.type = REF_METER_TYPE_PTS3_3;
    }

    void TearDown() override
    {
        results_stop();
        fclose(log_file);
        log_file = saved_log_;
        for (int slot : {0, 2})
            emeter[slot].device_name = nullptr;
        serial_number[0] = '\0';
        accuracy_class_name.clear();
        accuracy_class_edition = ACCURACY_EDITION_2003;
        accuracy_tables_path.clear();
        accuracy_class = nullptr;
        for (int slot : {0, 2})
        {
            meter_acceptance_reset(slot);
            emeter[slot].maximum_current = 0;
            memset(emeter[slot].cal_status, 0, sizeof(emeter[slot].cal_status));
        }
        accuracy_decision_rule = DECISION_RULE_SIMPLE;
        reference_accuracy = -1.0;
        shared_store(&current_class_point, -1);
        ASSERT_EQ(chdir(saved_dir_), 0);
    }

    /* One step of both meters: slot 0 measured and failed nothing, slot 2
       failed the step. */
    void run_step(int index)
    {
        shared_store(&current_calibration_step, index);
        readings_t meter = {}, ref = {};
        meter.voltage = 231.15;
        meter.current = 4.99;
        meter.active_power = 574.0;
        ref.voltage = 230.0;
        ref.current = 5.0;
        ref.active_power = 575.0;
        ref.reactive_power = 995.9;
        const test_step_t *t = &test_step[index];
        if (t->type == TEST_TYPE_CURRENT_STEP)
            results_add_point(0, 1, "test", t, &meter, &ref, 0.0, -1);
        if (t->type == TEST_TYPE_VERIFY)
            results_add_point(0, 1, "verify", t, &meter, &ref, t->limit, 0);
        if (t->type == TEST_TYPE_UPDATE_SCALINGS)
        {
            info_phase_t before = {}, after = {};
            before.P_scale_factor = 28000;
            after.P_scale_factor = 28049;
            after.phase_correction = -12;
            results_add_factors(0, 1, &before, &after);
        }
        results_commit_step(0, 100, 1);
        results_commit_step(2, 100, 2);
    }

    scratch_dir dir_;
    char saved_dir_[4096];
    FILE *saved_log_ = nullptr;
};
} // namespace

TEST_F(ResultsRecorder, RunMetersStepsPointsAndFactorsGoOnRecord)
{
    results_start("");
    EXPECT_EQ(results_where(), RESULTS_DEFAULT_FILE);
    results_run_begin();
    run_step(0);
    /* A step's records are on record as soon as it completes, before the
       run ends. */
    std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    EXPECT_EQ(query(file, "SELECT slot, step, step_type, completion FROM meter_steps ORDER BY slot").size(), 2u);
    run_step(1);
    run_step(2);
    results_run_end("completed");

    auto runs = query(file, "SELECT id, ended IS NOT NULL, outcome, source_type, reference_type, pattern FROM runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(text(runs[0], 1), "1");
    EXPECT_EQ(text(runs[0], 2), "completed");
    EXPECT_EQ(text(runs[0], 3), "pts3_3");
    EXPECT_EQ(text(runs[0], 4), "pts3_3");
    EXPECT_EQ(text(runs[0], 5), "1 current-step 230V 5A 60deg 50Hz\n2 update-scalings 230V 50A 0deg 50Hz\n"
                                "3 verify 230V 50A 0deg 50Hz limit 0.2%\n");

    auto meters = query(file, "SELECT slot, port, serial_number, num_phases, nominal_voltage, outcome FROM meters "
                              "ORDER BY slot");
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(text(meters[0], 1), "/dev/meter-1");
    EXPECT_EQ(text(meters[0], 2), "SN, \"7\"");
    EXPECT_EQ(text(meters[0], 3), "3");
    EXPECT_EQ(text(meters[0], 4), "230");
    EXPECT_EQ(text(meters[0], 5), "verification failed");
    EXPECT_EQ(text(meters[1], 0), "2");
    EXPECT_EQ(text(meters[1], 5), "not calibrated");

    auto steps = query(file, "SELECT slot, step, step_type, completion FROM meter_steps ORDER BY slot, step");
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(text(steps[0], 2), "current-step");
    EXPECT_EQ(text(steps[2], 1), "3");
    EXPECT_EQ(text(steps[2], 2), "verify");
    EXPECT_EQ(text(steps[3], 3), "2");

    auto points = query(file, "SELECT step, kind, phase_set, voltage_error, current_error, power_error, error_limit, "
                              "passed FROM points ORDER BY step");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(text(points[0], 1), "test");
    EXPECT_EQ(text(points[0], 2), "60");
    EXPECT_NEAR(atof(text(points[0], 3).c_str()), 0.5, 1e-9);
    EXPECT_NEAR(atof(text(points[0], 4).c_str()), -0.2, 1e-9);
    EXPECT_NEAR(atof(text(points[0], 5).c_str()), -100.0 / 575.0, 1e-9);
    EXPECT_EQ(text(points[0], 6), "NULL");
    EXPECT_EQ(text(points[1], 1), "verify");
    EXPECT_EQ(text(points[1], 6), "0.2");
    EXPECT_EQ(text(points[1], 7), "0");

    auto factors = query(file, "SELECT step, channel, value_before, value_after FROM factors "
                               "WHERE name IN ('P_scale_factor', 'phase_correction') ORDER BY name");
    ASSERT_EQ(factors.size(), 2u);
    EXPECT_EQ(text(factors[0], 0) + " " + text(factors[0], 2) + " " + text(factors[0], 3), "2 28000 28049");
    EXPECT_EQ(text(factors[1], 2) + " " + text(factors[1], 3), "0 -12");
    EXPECT_TRUE(operator_messages().empty());
}

/* Whatever happens to the database, the run's steps complete; the operator
   learns where the results are, and a password never shows. */
/* A run cut off (the program killed) stays running until calbench starts
   again on the same bench: then it is recorded as interrupted, ended at its
   last recorded step, or at its start when it recorded none. Another
   bench's run in the same store is left as it is. */
TEST_F(ResultsRecorder, RunsCutOffAreRecordedInterruptedAtTheNextStart)
{
    const std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    results_start("");
    results_run_begin();
    run_step(0);
    results_stop(); /* no end: as when the program is killed */
    results_start("");
    results_run_begin();
    results_stop();
    query(file, "UPDATE runs SET bench = 'other:/bench' WHERE id = 2");
    results_start("");
    auto runs = query(file, "SELECT r.id, r.outcome, r.ended = (SELECT MAX(finished) FROM meter_steps s "
                            "WHERE s.run_id = r.id), r.ended = r.started FROM runs r ORDER BY r.id");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(*runs[0][1], "interrupted");
    EXPECT_EQ(*runs[0][2], "1"); /* ended at its last step */
    EXPECT_EQ(*runs[1][1], "running");  /* another bench's */
    EXPECT_FALSE(runs[1][3]);

    /* On its own bench the run without a step ends at its start. */
    query(file, "UPDATE runs SET bench = (SELECT bench FROM runs WHERE id = 1) WHERE id = 2");
    results_stop();
    results_start("");
    runs = query(file, "SELECT outcome, ended = started FROM runs WHERE id = 2");
    EXPECT_EQ(*runs[0][0], "interrupted");
    EXPECT_EQ(*runs[0][1], "1");
}

/* A run cut off while its results went to the local file in place of a
   server that could not be reached stays running in that file until
   calbench starts again: then it is recorded there as interrupted, ended
   at its last recorded step, whether the server was never reached, went
   away in the middle of the run, or is back at the next start. */
TEST_F(ResultsRecorder, RunsCutOffOnTheLocalFileAreRecordedInterruptedThere)
{
    pg_server_t server;
    ASSERT_TRUE(server.started());
    const std::string unreachable = "postgresql://bench:s3cret@/results?host=/nonexistent&port=1";
    const struct
    {
        const char *name;
        std::string first;  /* the database named at the killed run's start */
        bool server_lost;   /* the server goes away after the run's first step */
        std::string next;   /* ... and at the next start */
        const char *kept;   /* the steps of the run in the file */
    } cases[] = {
        {"the server never reached", unreachable, false, unreachable, "1 2"},
        {"the server back at the next start", unreachable, false, server.uri, "1 2"},
        /* Last: it stops the server. */
        {"the server lost in the middle of the run", server.uri, true, server.uri, "2"},
    };
    const std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        unlink(RESULTS_DEFAULT_FILE);
        results_start(c.first);
        results_run_begin();
        run_step(0);
        if (c.server_lost)
            server.stop();
        run_step(1);
        results_stop(); /* no end: as when the program is killed */
        EXPECT_EQ(text(query(file, "SELECT outcome FROM runs").at(0), 0), "running");

        results_start(c.next);
        operator_messages();
        auto runs = query(file, "SELECT r.outcome, r.ended = (SELECT MAX(finished) FROM meter_steps s "
                                "WHERE s.run_id = r.id) FROM runs r");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(joined(runs[0]), "interrupted 1");
        auto steps = query(file, "SELECT DISTINCT step FROM meter_steps ORDER BY step");
        std::string kept;
        for (const auto &row : steps)
            kept += (kept.empty() ? "" : " ") + text(row, 0);
        EXPECT_EQ(kept, c.kept);
        results_stop();
    }
}

/* A run whose pattern holds acceptance steps only is recorded as its end
   line tells it: completed, every meter "not calibrated" whatever its
   lights showed once the tests had given their verdicts (green for an
   accepted meter, red at a lead out of class), and beside it the
   acceptance it was given. */
TEST_F(ResultsRecorder, AnAcceptanceOnlyRunIsRecordedAsItsEndLineSays)
{
    static accuracy_tables_t tables;
    char error[200];
    ASSERT_TRUE(accuracy_tables_load(CALBENCH_CLASS_TABLES, &tables, error, sizeof error)) << error;
    accuracy_class = accuracy_class_find(&tables, "1", ACCURACY_EDITION_2003, nullptr, 0);
    ASSERT_NE(accuracy_class, nullptr);
    accuracy_class_name = "1";
    test_step[0] = {TEST_TYPE_CLASS_TEST, 230.0, 0.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
    test_step[1] = {TEST_TYPE_REGISTER, 230.0, 5.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
    test_step[2] = {TEST_TYPE_STARTING, 230.0, 0.02, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
    test_step[3] = {TEST_TYPE_NO_LOAD, 264.5, 0.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
    test_step[4] = {};
    num_test_steps = 4;

    const int pass = POINT_VERDICT_PASS, fail = POINT_VERDICT_FAIL;
    struct meter_tests_t
    {
        int maximum_current;      /* 0: its ratings were not read */
        int failed_point;         /* the class point it fails, -1 none */
        int energy[ENERGY_TESTS]; /* each energy test's verdict, -1 not made */
        const char *recorded;     /* outcome, acceptance, acceptance_reason */
    };
    const struct
    {
        const char *name;
        meter_tests_t meter[2]; /* slots 0 and 2 */
        const char *end_line;
    } cases[] = {
        {"one accepted, one out of class at a point",
         {{60, -1, {pass, pass, pass}, "not calibrated accepted NULL"},
          {60, 1, {pass, pass, pass}, "not calibrated rejected failed 0.1 Ib PF 1"}},
         "Calibration complete - 0 of 2 meters calibrated; class 1: 1 accepted, 1 rejected, 0 undecided"},
        {"one whose register does not start, one whose ratings were not read",
         {{60, -1, {pass, fail, pass}, "not calibrated rejected failed starting test"},
          {0, -1, {-1, -1, -1},
           "not calibrated undecided ratings not read; not made: register test, starting test, no-load test"}},
         "Calibration complete - 0 of 2 meters calibrated; class 1: 0 accepted, 1 rejected, 1 undecided"},
    };
    results_start("");
    const std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const int slots[2] = {0, 2};
        for (int i = 0; i < 2; i++)
        {
            memset(emeter[slots[i]].cal_status, 0, sizeof(emeter[slots[i]].cal_status));
            emeter[slots[i]].maximum_current = c.meter[i].maximum_current;
            meter_acceptance_reset(slots[i]);
        }
        results_run_begin();
        /* Each meter's thread: its points, its lights showing their
           verdicts, then its energy tests. */
        for (int i = 0; i < 2; i++)
        {
            const int slot = slots[i];
            const meter_tests_t &m = c.meter[i];
            accuracy_point_t points[ACCURACY_MAX_TEST_POINTS];
            const int n = meter_class_points(slot, points);
            for (int k = 0; k < n; k++)
            {
                meter_acceptance_begin(slot);
                const bool failed = k == m.failed_point;
                for (int ch = 0; ch < 3; ch++)
                    shared_store(&emeter[slot].cal_status[ch],
                                 failed && ch == 0 ? (int) CAL_STATUS_FAILED : (int) CAL_STATUS_STEP_COMPLETE);
                char name[ACCEPTANCE_POINT_NAME_SIZE];
                acceptance_point_name(&points[k], name, sizeof name);
                meter_acceptance_point(slot, k, name, failed ? fail : pass);
            }
            for (int e = 0; e < ENERGY_TESTS; e++)
                if (m.energy[e] >= 0)
                    meter_acceptance_energy(slot, e, m.energy[e]);
        }
        /* The run's end as the control thread makes it. */
        int calibrated = 0, verdicts[3] = {};
        for (int slot : slots)
        {
            char reason[ACCEPTANCE_REASON_SIZE];
            int v = meter_acceptance_finish(slot, ACCEPTANCE_RUN_COMPLETED, nullptr, reason);
            ASSERT_TRUE(v >= 0 && v < 3);
            results_meter_acceptance(slot, v, reason);
            verdicts[v]++;
            calibrated += meter_calibration_succeeded(slot);
        }
        char end_line[200];
        snprintf(end_line, sizeof(end_line),
                 "Calibration complete - %d of 2 meters calibrated; class 1: %d accepted, %d rejected, %d undecided",
                 calibrated, verdicts[METER_VERDICT_ACCEPTED], verdicts[METER_VERDICT_REJECTED],
                 verdicts[METER_VERDICT_UNDECIDED]);
        EXPECT_EQ(std::string(end_line), c.end_line);
        results_run_end("completed");

        EXPECT_EQ(text(query(file, "SELECT outcome FROM runs ORDER BY id DESC LIMIT 1").at(0), 0), "completed");
        auto meters = query(file, "SELECT outcome, acceptance, acceptance_reason FROM meters "
                                  "WHERE run_id = (SELECT MAX(id) FROM runs) ORDER BY slot");
        ASSERT_EQ(meters.size(), 2u);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(joined(meters[i]), c.meter[i].recorded) << "slot " << slots[i];
    }
}

TEST_F(ResultsRecorder, DatabaseTroubleNeverStopsTheRun)
{
    struct
    {
        const char *name;
        const char *message;   /* the start of what the operator is told */
        bool kept_in_file;     /* the run is recorded in the local file */
    } cases[] = {
        {"postgresql://bench:s3cret@/results?host=/nonexistent&port=1",
         "Results are kept in calbench-results.sqlite - the results database failed: "
         "postgresql://bench:***@/results?host=/nonexistent&port=1",
         true},
        {"/nonexistent/results.sqlite", "Results cannot be recorded: ", false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        unlink(RESULTS_DEFAULT_FILE);
        results_start(c.name);
        std::vector<std::string> told = operator_messages();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].rfind(c.message, 0), 0u) << told[0];
        EXPECT_EQ(told[0].find("s3cret"), std::string::npos);
        results_run_begin();
        run_step(0);
        results_run_end("completed");
        EXPECT_EQ(access(RESULTS_DEFAULT_FILE, F_OK) == 0, c.kept_in_file);
        if (c.kept_in_file)
        {
            EXPECT_EQ(query(dir_.file(RESULTS_DEFAULT_FILE), "SELECT * FROM meter_steps").size(), 2u);
        }
        results_stop();
    }
}

/* A database written by another version of calbench is left as it is. */
TEST_F(ResultsRecorder, AnotherVersionsDatabaseIsNotWritten)
{
    {
        std::string error;
        auto db = results_open_sqlite(RESULTS_DEFAULT_FILE, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->exec("CREATE TABLE calbench_schema (version INTEGER NOT NULL)", {}, nullptr, &error));
        ASSERT_TRUE(db->exec("INSERT INTO calbench_schema VALUES (99)", {}, nullptr, &error));
    }
    results_start("");
    std::vector<std::string> told = operator_messages();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("version 99"), std::string::npos) << told[0];
    results_run_begin();
    run_step(0);
    results_run_end("completed");
    EXPECT_TRUE(query(dir_.file(RESULTS_DEFAULT_FILE),
                      "SELECT name FROM sqlite_master WHERE name = 'runs'").empty());
}

/* A production line's server takes the whole run; a login it refuses
   leaves the run to the local file, and a server that goes away in the
   middle of a run hands the run over to it: the run begins again there
   and the steps after the loss are kept. The operator is told each time,
   without the password. */
TEST_F(ResultsRecorder, PostgreSQLServerAndWhatHappensWhenItFails)
{
    pg_server_t server;
    ASSERT_TRUE(server.started());
    results_start(server.uri);
    EXPECT_TRUE(operator_messages().empty());
    EXPECT_EQ(results_where(), results_redact_uri(server.uri));
    results_run_begin();
    run_step(0);
    run_step(1);
    results_run_end("completed");
    auto runs = query(server.uri, "SELECT outcome FROM runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(text(runs[0], 0), "completed");
    EXPECT_EQ(query(server.uri, "SELECT * FROM meter_steps").size(), 4u);
    EXPECT_EQ(query(server.uri, "SELECT * FROM factors").size(), 6u);
    results_stop();

    std::string refused = server.uri;
    refused.replace(refused.find(server.password), server.password.size(), "wrong");
    results_start(refused);
    std::vector<std::string> told = operator_messages();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("Results are kept in " RESULTS_DEFAULT_FILE " - ", 0), 0u) << told[0];
    EXPECT_EQ(told[0].find(server.password), std::string::npos);
    EXPECT_EQ(results_where(), RESULTS_DEFAULT_FILE);
    results_stop();

    results_start(server.uri);
    results_run_begin();
    run_step(0);
    server.stop();
    run_step(1);
    run_step(2);
    results_run_end("completed");
    told = operator_messages();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("Results are kept in " RESULTS_DEFAULT_FILE " from now on - the results database "
                            "postgresql://calbench:***@",
                            0),
              0u)
        << told[0];
    EXPECT_EQ(told[0].find(server.password), std::string::npos);
    std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    auto kept = query(file, "SELECT outcome, pattern FROM runs ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(text(kept[0], 0), "completed");
    auto steps = query(file, "SELECT DISTINCT step FROM meter_steps WHERE run_id = (SELECT max(id) FROM runs) "
                             "ORDER BY step");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(text(steps[0], 0), "2");
    EXPECT_EQ(query(file, "SELECT * FROM meters WHERE run_id = (SELECT max(id) FROM runs)").size(), 2u);
}

/* The run's row names the class its meters are tested against, its
   edition, its rule and the class tables (their path and the digest of
   the file) only when the configuration names a class, and the
   reference's accuracy only when it states one: its figures at PF 1, 0.5L
   and 0.8C (the last two as at PF 1 when not stated apart), its form, and
   the k of an expanded figure. */
TEST_F(ResultsRecorder, RunRecordsTheClassItsRuleAndTheReferenceAccuracy)
{
    ASSERT_TRUE(accuracy_tables_load(CALBENCH_CLASS_TABLES, &accuracy_tables, nullptr, 0));
    accuracy_tables_path = CALBENCH_CLASS_TABLES;
    std::string bytes;
    {
        std::ifstream in(CALBENCH_CLASS_TABLES, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    char digest[SHA256_HEX_SIZE];
    sha256_hex(bytes.data(), bytes.size(), digest);
    const std::string tables = std::string(CALBENCH_CLASS_TABLES) + " sha256:" + digest;
    const struct
    {
        const char *cls;
        int edition;
        int rule;
        double reference, pf05, pf08c;
        int form;
        double k;
        std::string recorded; /* as selected below */
    } cases[] = {
        {"", ACCURACY_EDITION_2020, DECISION_RULE_GUARDED, -1.0, -1.0, -1.0, REFERENCE_FORM_BOUND, 0.0,
         "NULL NULL NULL NULL NULL NULL NULL NULL NULL"},
        {"", ACCURACY_EDITION_2003, DECISION_RULE_SIMPLE, 0.02, -1.0, -1.0, REFERENCE_FORM_BOUND, 0.0,
         "NULL NULL 0.02 0.02 0.02 bound NULL NULL NULL"},
        {"0.5S", ACCURACY_EDITION_2003, DECISION_RULE_GUARD_BAND, -1.0, -1.0, -1.0, REFERENCE_FORM_BOUND, 0.0,
         "0.5S guard-band NULL NULL NULL NULL NULL 2003 " + tables},
        {"1", ACCURACY_EDITION_2020, DECISION_RULE_SIMPLE, 0.05, 0.07, 0.06, REFERENCE_FORM_BOUND, 0.0,
         "1 simple 0.05 0.07 0.06 bound NULL 2020 " + tables},
        {"1", ACCURACY_EDITION_2003, DECISION_RULE_GUARDED, 0.04, 0.08, 0.08, REFERENCE_FORM_EXPANDED, 2.0,
         "1 guarded 0.04 0.08 0.08 expanded 2 2003 " + tables},
    };
    results_start("");
    for (const auto &c : cases)
    {
        accuracy_class_name = c.cls;
        accuracy_class_edition = c.edition;
        accuracy_decision_rule = c.rule;
        reference_accuracy = c.reference;
        reference_accuracy_pf05 = c.pf05;
        reference_accuracy_pf08c = c.pf08c;
        reference_accuracy_form = c.form;
        reference_accuracy_k = c.k;
        results_run_begin();
        results_run_end("completed");
    }
    reference_accuracy_pf05 = reference_accuracy_pf08c = -1.0;
    reference_accuracy_form = REFERENCE_FORM_BOUND;
    reference_accuracy_k = 0.0;
    auto runs = query(dir_.file(RESULTS_DEFAULT_FILE),
                      "SELECT accuracy_class, decision_rule, reference_accuracy, reference_accuracy_pf05, "
                      "reference_accuracy_pf08c, reference_accuracy_form, reference_accuracy_k, class_edition, "
                      "class_tables FROM runs ORDER BY id");
    ASSERT_EQ(runs.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < runs.size(); i++)
        EXPECT_EQ(joined(runs[i]), cases[i].recorded) << "case " << i;
}

/* Who made the run, in what ambient, where and with which reference go on
   its row as given; what was not given is NULL, not an empty text. */
TEST_F(ResultsRecorder, RunRecordsTheOperatorAmbientLaboratoryAndReference)
{
    results_start("");
    snprintf(run_operator, sizeof(run_operator), "Ann O'Neil");
    run_ambient_temperature = 22.5;
    bench_identity = bench_identity_t{"Lab", "1 Street", "REF-1", "CAL-9", "2027-01-31", 23.0};
    results_run_begin();
    results_run_end("completed");
    run_operator[0] = '\0';
    run_ambient_temperature = NAN;
    bench_identity = bench_identity_t{"", "", "", "", "", NAN};
    results_run_begin();
    results_run_end("completed");
    auto runs = query(dir_.file(RESULTS_DEFAULT_FILE),
                      "SELECT operator, ambient_temperature, laboratory, laboratory_address, reference_serial,"
                      " reference_certificate, reference_calibration_due FROM runs ORDER BY id");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(joined(runs[0]), "Ann O'Neil 22.5 Lab 1 Street REF-1 CAL-9 2027-01-31");
    EXPECT_EQ(joined(runs[1]), "NULL NULL NULL NULL NULL NULL NULL");
}

/* The class test's points go on record beside the calibration's: one step
   whose task at each point is a step row of its own, each point with its
   label, power factor, limit, uncertainty and verdict. The energy tests
   after it are a step each, one point on the meter's register (channel
   4) without readings, with its duration, register steps and energies,
   NULL where its test has none. The acceptance a meter was given is
   recorded beside its calibration outcome (a failed verification here),
   with its reason; a meter given none has none, whatever its class points
   and energy tests say; the next run begins without acceptances. */
TEST_F(ResultsRecorder, ClassTestPointsAndVerdictsGoOnRecord)
{
    test_step[3] = {TEST_TYPE_CLASS_TEST, 230.0, 0.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
    const struct
    {
        test_step_t step;
        int task;
        energy_point_t point;
        const char *recorded; /* its points row, as selected below */
    } energy[] = {
        {{TEST_TYPE_NO_LOAD, 264.5, 0.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT},
         CAL_STEP_NO_LOAD,
         {"no-load", "no-load", 1242.5, 1, 0.1, NAN, NAN, NAN, NAN, 1, POINT_VERDICT_PASS, nullptr},
         "0 5 0 4 no-load 264.5 0 0 50 NULL NULL NULL NULL 1 1 no-load 1 NULL NULL pass 1242.5 1 0.1 NULL"},
        {{TEST_TYPE_STARTING, 230.0, 0.02, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT},
         CAL_STEP_STARTING,
         {"starting", "starting", 410.0, 0, 0.0, NAN, NAN, NAN, NAN, 1, POINT_VERDICT_FAIL, nullptr},
         "0 6 0 4 starting 230 0.02 0 50 NULL NULL NULL NULL 1 0 starting 1 NULL NULL fail 410 0 0 NULL"},
        {{TEST_TYPE_REGISTER, 230.0, 5.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT},
         CAL_STEP_REGISTER,
         {"register", "Ib", 360.0, 1152, 115.2, 114.9, 0.25, 0.125, 2.25, 1.0, POINT_VERDICT_CONDITIONAL_PASS,
          nullptr},
         "0 7 0 4 register 230 5 0 50 NULL NULL NULL 0.25 1 NULL Ib 1 0.125 2.25 conditional pass 360 1152 115.2 "
         "114.9"},
    };
    const int energy_count = (int) (sizeof(energy) / sizeof(energy[0]));
    for (int k = 0; k < energy_count; k++)
        test_step[4 + k] = energy[k].step;
    num_test_steps = 4 + energy_count;
    accuracy_class_name = "1";
    results_start("");
    results_run_begin();
    run_step(2); /* meter 1 fails its verification */
    shared_store(&current_calibration_step, 3);
    const accuracy_point_t points[] = {{"0.05 Ib", 0.25, ACCURACY_PF_1, 0.0, 1.5},
                                       {"Ib", 5.0, ACCURACY_PF_0_5_INDUCTIVE, 60.0, 1.0}};
    const int verdicts[] = {POINT_VERDICT_PASS, POINT_VERDICT_CONDITIONAL_FAIL};
    for (int k = 0; k < 2; k++)
    {
        shared_store(&current_class_point, k);
        test_step_t applied = test_step[3];
        applied.current = points[k].current;
        applied.phase = points[k].phase;
        readings_t meter = {}, ref = {};
        meter.voltage = ref.voltage = 230.0;
        meter.current = ref.current = points[k].current;
        meter.active_power = 100.5;
        ref.active_power = 100.0;
        results_add_accuracy_point(0, 0, &applied, k, &points[k], &meter, &ref, 0.5 + 0.75 * k, 0.125, 2.5,
                                   verdicts[k], nullptr);
        results_add_accuracy_point(2, 0, &applied, k, &points[k], &meter, &ref, -1.75, 0.25, 2.0, POINT_VERDICT_FAIL,
                                   nullptr);
        results_commit_step(0, CAL_STEP_CLASS_POINT, 1);
        results_commit_step(2, CAL_STEP_CLASS_POINT, 1);
    }
    shared_store(&current_class_point, -1);
    /* Both meters take the same energy tests: judged, yet no verification
       for meter 3, which stays not calibrated. */
    for (int k = 0; k < energy_count; k++)
    {
        shared_store(&current_calibration_step, 4 + k);
        results_add_energy_point(0, &energy[k].step, &energy[k].point);
        results_add_energy_point(2, &energy[k].step, &energy[k].point);
        results_commit_step(0, energy[k].task, 1);
        results_commit_step(2, energy[k].task, 1);
    }
    results_meter_acceptance(0, METER_VERDICT_UNDECIDED, "Ib PF 0.5L undecided");
    results_run_end("completed");

    const std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    auto points_recorded = query(file, "SELECT slot, step, point, channel, kind, voltage_set, current_set, phase_set, "
                                       "frequency_set, power_error, error_limit, passed, label, power_factor, "
                                       "uncertainty, coverage_factor, verdict FROM points WHERE step = 4 "
                                       "ORDER BY slot, point");
    ASSERT_EQ(points_recorded.size(), 4u);
    EXPECT_EQ(joined(points_recorded[0]), "0 4 0 0 accuracy 230 0.25 0 50 0.5 1.5 1 0.05 Ib 1 0.125 2.5 pass");
    EXPECT_EQ(joined(points_recorded[1]),
              "0 4 1 0 accuracy 230 5 60 50 1.25 1 NULL Ib 0.5L 0.125 2.5 conditional fail");
    EXPECT_EQ(joined(points_recorded[2]), "2 4 0 0 accuracy 230 0.25 0 50 -1.75 1.5 0 0.05 Ib 1 0.25 2 fail");
    auto energy_recorded = query(file, "SELECT slot, step, point, channel, kind, voltage_set, current_set, "
                                       "phase_set, frequency_set, meter_power, ref_power, voltage_error, "
                                       "power_error, error_limit, passed, label, power_factor, uncertainty, "
                                       "coverage_factor, verdict, duration, register_steps, meter_energy, ref_energy "
                                       "FROM points WHERE step > 4 ORDER BY slot, step");
    ASSERT_EQ(energy_recorded.size(), 2u * energy_count);
    for (int k = 0; k < energy_count; k++)
        EXPECT_EQ(joined(energy_recorded[k]), energy[k].recorded);
    EXPECT_EQ(text(query(file, "SELECT COUNT(*) FROM points WHERE channel = 4 AND step <= 4").at(0), 0), "0");
    auto steps = query(file, "SELECT slot, step, point, step_type, task FROM meter_steps WHERE step >= 3 "
                             "ORDER BY slot, step, point");
    ASSERT_EQ(steps.size(), 2u * (3 + energy_count));
    EXPECT_EQ(joined(steps[0]), "0 3 0 verify 100");
    EXPECT_EQ(joined(steps[1]), "0 4 0 class-test 600");
    EXPECT_EQ(joined(steps[2]), "0 4 1 class-test 600");
    EXPECT_EQ(joined(steps[3]), "0 5 0 no-load-test 603");
    EXPECT_EQ(joined(steps[5]), "0 7 0 register-test 601");
    /* The acceptance beside the calibration outcome, not in its place. */
    auto meters = query(file, "SELECT slot, outcome, outcome_reason, acceptance, acceptance_reason FROM meters "
                              "ORDER BY slot");
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(joined(meters[0]), "0 verification failed NULL undecided Ib PF 0.5L undecided");
    EXPECT_EQ(joined(meters[1]), "2 not calibrated NULL NULL NULL");

    results_run_begin();
    run_step(2);
    results_run_end("completed");
    meters = query(file, "SELECT slot, outcome, acceptance FROM meters WHERE run_id = 2 ORDER BY slot");
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(joined(meters[0]), "0 verification failed NULL");
}

/* A meter's calibration outcome at the run's end, its reason, and its
   acceptance apart from it. A meter that failed after passing its
   verifications is failed with the first reason given; one whose channel
   shows failed is failed too, unless the class test's rejection is what
   shows it so; an accepted meter keeps its calibration outcome and has no
   acceptance reason. */
TEST_F(ResultsRecorder, OutcomeAndAcceptanceAreRecordedApart)
{
    const struct
    {
        const char *name;
        const char *failed[2];  /* results_meter_failed, in order; null: not called */
        bool tested;            /* acceptance tests began with the channel calibrated */
        int channel_status;     /* slot 0's channel 0 at the run's end */
        int acceptance;         /* -1: none given */
        const char *reason;
        const char *recorded;   /* outcome, outcome_reason, acceptance, acceptance_reason */
    } cases[] = {
        {"verified and accepted", {}, true, CAL_STATUS_COMPLETE, METER_VERDICT_ACCEPTED, "",
         "verified NULL accepted NULL"},
        {"fell silent after its verification",
         {"no reply from the meter", "register read failed"},
         true,
         CAL_STATUS_FAILED,
         METER_VERDICT_UNDECIDED,
         "tests not made: starting",
         "failed no reply from the meter undecided tests not made: starting"},
        {"a channel failed, no reason given", {}, false, CAL_STATUS_FAILED, -1, nullptr,
         "failed a step of the run failed NULL NULL"},
        /* The class test shows a failed lead red: the calibration's
           outcome is what the lights showed when the tests began. */
        {"rejected by the class test", {}, true, CAL_STATUS_FAILED, METER_VERDICT_REJECTED, "Ib PF 1 outside the limit",
         "verified NULL rejected Ib PF 1 outside the limit"},
    };
    results_start("");
    const std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        results_run_begin();
        meter_acceptance_reset(0);
        shared_store(&current_calibration_step, 2);
        readings_t meter = {}, ref = {};
        meter.active_power = ref.active_power = 575.0;
        results_add_point(0, 1, "verify", &test_step[2], &meter, &ref, test_step[2].limit, 1);
        results_commit_step(0, 100, 1);
        if (c.tested)
        {
            shared_store(&emeter[0].cal_status[0], (int) CAL_STATUS_COMPLETE);
            meter_acceptance_begin(0);
        }
        for (const char *why : c.failed)
            if (why)
                results_meter_failed(0, why);
        shared_store(&emeter[0].cal_status[0], c.channel_status);
        if (c.acceptance >= 0)
            results_meter_acceptance(0, c.acceptance, c.reason);
        results_run_end("completed");
        shared_store(&emeter[0].cal_status[0], CAL_STATUS_INACTIVE);
        auto meters = query(file, "SELECT outcome, outcome_reason, acceptance, acceptance_reason FROM meters "
                                  "WHERE slot = 0 ORDER BY run_id DESC LIMIT 1");
        ASSERT_EQ(meters.size(), 1u);
        EXPECT_EQ(joined(meters[0]), c.recorded);
    }
}

/* A class-test point and an energy test that were not made are on record
   as such: their settings and what they were to be, undecided, no
   figures at all, and why; a point made beside them keeps its figures. */
TEST_F(ResultsRecorder, TestsNotMadeAreRecordedWithoutFigures)
{
    test_step[3] = {TEST_TYPE_CLASS_TEST, 230.0, 0.0, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
    test_step[4] = {TEST_TYPE_STARTING, 230.0, 0.02, 0.0, 50.0, 1, VERIFY_DEFAULT_LIMIT};
    num_test_steps = 5;
    accuracy_class_name = "1";
    results_start("");
    results_run_begin();
    shared_store(&current_calibration_step, 3);
    const accuracy_point_t point = {"Imax", 60.0, ACCURACY_PF_1, 0.0, 1.0};
    test_step_t applied = test_step[3];
    applied.current = point.current;
    readings_t meter = {}, ref = {};
    meter.active_power = 100.5;
    ref.active_power = 100.0;
    shared_store(&current_class_point, 0);
    results_add_accuracy_point(0, 0, &applied, 0, &point, nullptr, nullptr, NAN, NAN, NAN, POINT_VERDICT_UNDECIDED,
                               "no reply from the meter");
    results_add_accuracy_point(2, 0, &applied, 0, &point, &meter, &ref, 0.5, 0.1, 2.0, POINT_VERDICT_PASS, nullptr);
    results_commit_step(0, CAL_STEP_CLASS_POINT, 2);
    results_commit_step(2, CAL_STEP_CLASS_POINT, 1);
    shared_store(&current_class_point, -1);
    shared_store(&current_calibration_step, 4);
    /* Figures given with the reason are not recorded. */
    const energy_point_t starting = {"starting", "starting", 12.0, 3, 0.3, 1.0, 2.0, 0.5, 2.0, 1.0,
                                     POINT_VERDICT_PASS, "the generator cannot put out 0.02 A"};
    results_add_energy_point(0, &test_step[4], &starting);
    results_commit_step(0, CAL_STEP_STARTING, 1);
    results_run_end("completed");

    auto rows = query(dir_.file(RESULTS_DEFAULT_FILE),
                      "SELECT slot, step, kind, current_set, label, power_factor, meter_power, ref_power, power_error, "
                      "error_limit, passed, uncertainty, coverage_factor, verdict, duration, register_steps, "
                      "meter_energy, ref_energy, reason FROM points ORDER BY step, slot");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(joined(rows[0]), "0 4 accuracy 60 Imax 1 NULL NULL NULL NULL NULL NULL NULL undecided NULL NULL NULL "
                               "NULL no reply from the meter");
    EXPECT_EQ(joined(rows[1]), "2 4 accuracy 60 Imax 1 100.5 100 0.5 1 1 0.1 2 pass NULL NULL NULL NULL NULL");
    EXPECT_EQ(joined(rows[2]), "0 5 starting 0.02 starting 1 NULL NULL NULL NULL NULL NULL NULL undecided NULL NULL "
                               "NULL NULL the generator cannot put out 0.02 A");
}

/* The address the meter's replies carry is on record once it has
   answered, as 12 digits, most significant first, and again when another
   meter answers on its line; a meter that never answered has none. */
TEST_F(ResultsRecorder, TheMetersAddressGoesOnRecord)
{
    /* The six bytes as a reply frame carries them after its 0x68: BCD,
       least significant first. */
    const uint8_t frame[][7] = {{0x68, 0x21, 0x43, 0x65, 0x87, 0x09, 0x12},
                                {0x68, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}};
    results_start("");
    results_run_begin();
    shared_store(&emeter[0].meter_msg.address, 0ULL);
    shared_store(&emeter[2].meter_msg.address, 0ULL);
    shared_store(&current_calibration_step, 0);
    results_commit_step(2, 100, 1);
    shared_store(&emeter[0].meter_msg.address, meter_address_of(frame[0]));
    results_commit_step(0, 100, 1);
    const std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    const char *addresses = "SELECT slot, address FROM meters ORDER BY slot";
    EXPECT_EQ(joined(query(file, addresses).at(0)), "0 120987654321");
    EXPECT_EQ(joined(query(file, addresses).at(1)), "2 NULL");
    shared_store(&emeter[0].meter_msg.address, meter_address_of(frame[1]));
    shared_store(&current_calibration_step, 1);
    results_commit_step(0, 100, 1);
    results_run_end("completed");
    EXPECT_EQ(joined(query(file, addresses).at(0)), "0 999999999999");
    shared_store(&emeter[0].meter_msg.address, 0ULL);
}

/* calbench carries a version-1 file forward when it opens it, tells the
   operator once, and records the run in it; a file it cannot carry forward
   is reported, left at version 1, and the run goes on. */
TEST_F(ResultsRecorder, AVersion1DatabaseIsCarriedForwardAndTheOperatorTold)
{
    const struct
    {
        bool blocked; /* the name a rebuilt table takes is in use */
        const char *told;
        const char *version_after;
    } cases[] = {
        {false, "The results database calbench-results.sqlite was carried forward from version 1 to 4", "4"},
        {true,
         "Results cannot be recorded: calbench-results.sqlite: cannot carry the results tables forward from "
         "version 1 to 4: ",
         "1"},
    };
    const std::string file = dir_.file(RESULTS_DEFAULT_FILE);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.told);
        unlink(RESULTS_DEFAULT_FILE);
        {
            std::string error;
            auto db = results_open_sqlite(RESULTS_DEFAULT_FILE, &error);
            ASSERT_TRUE(db) << error;
            ASSERT_TRUE(make_v1_database(db.get(), &error)) << error;
            if (c.blocked)
            {
                ASSERT_TRUE(db->exec("CREATE TABLE points_v2 (n INTEGER)", {}, nullptr, &error)) << error;
            }
        }
        results_start("");
        std::vector<std::string> told = operator_messages();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].rfind(c.told, 0), 0u) << told[0];
        results_run_begin();
        run_step(0);
        results_run_end("completed");
        results_stop();
        EXPECT_EQ(text(query(file, "SELECT version FROM calbench_schema").at(0), 0), c.version_after);
        EXPECT_EQ(text(query(file, "SELECT COUNT(*) FROM runs").at(0), 0), c.blocked ? "1" : "2");

        results_start("");
        EXPECT_EQ(operator_messages().size(), c.blocked ? 1u : 0u);
        results_stop();
    }
}
