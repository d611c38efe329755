/* The run's record: what a run, its meters and their steps leave in the
   results database, and what happens when the database fails: a PostgreSQL
   server that cannot be reached gives way to the local file, a file that
   cannot be written is reported, and the run goes on either way. */
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "control/config.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "gui/display-codes.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-db.h"
#include "results/results-recorder.h"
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
