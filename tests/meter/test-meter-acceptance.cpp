/* The meter thread's acceptance tasks against benchsim meters on a bench of
   their own: each energy test's verdict at its limit, a class-test point
   judged under the guarded rule, a register test whose uncertainty is its
   register step's, whose fault a measurement that never settles is, and
   the tests a meter cannot take (at another voltage than its own, without
   its ratings). The test plays the control thread (the step's settings,
   the class, the register step) and the reference meter (its readings,
   steady or not, in the shared record); the meters measure the bench the
   manual source's control file sets. */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "control/config.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/acceptance.h"
#include "meter/energy-test.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-averaging.h"
#include "meter/meter-control.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-db.h"
#include "results/results-recorder.h"
#include "serial/serial.h"
#include "benchsim-process.h"
#include "meter-test-util.h"

namespace
{

std::string work_dir;
accuracy_tables_t tables;

/* The reference meter as the test plays it: every few milliseconds fresh
   readings of the bench's voltage and current on all three phases, with a
   scatter of a millionth so that they change from pass to pass; the power
   of each phase its voltage times its current times that phase's gain (a
   reference that reads a phase low makes the meter's error there high).
   Steady and matching always, or only every other 60 ms. */
class reference_feed
{
public:
    enum mode_e
    {
        ALWAYS,
        ALTERNATING,
        NEVER
    };

    reference_feed(double volts, double amps, mode_e steady, mode_e usable, const double gain[3] = nullptr)
    {
        for (int p = 0; p < 3; p++)
            gain_[p] = gain ? gain[p] : 1.0;
        t_ = std::thread([=] {
            for (long n = 0; !done_; n++)
            {
                double s = 1.0 + (n % 2 ? 1e-6 : -1e-6);
                bool on = (n / 12) % 2 == 0; /* 12 rounds of 5 ms each way */
                for (int p = 0; p < 3; p++)
                {
                    ref_meter_phase_t *r = &ref_meter_readings.phase[p];
                    shared_store(&r->voltage, volts * s);
                    shared_store(&r->current, amps * s);
                    shared_store(&r->active_power, volts * amps * s * s * gain_[p]);
                    shared_store(&r->readings_match_generator, usable == ALWAYS || (usable == ALTERNATING && on));
                }
                shared_store(&ref_meter_readings.readings_steady,
                             steady == ALWAYS || (steady == ALTERNATING && on) ? (int) REF_READINGS_STEADY
                                                                                : (int) REF_READINGS_CHANGING);
                usleep(5000);
            }
        });
    }
    ~reference_feed()
    {
        done_ = true;
        t_.join();
    }

private:
    double gain_[3];
    std::atomic<bool> done_{false};
    std::thread t_;
};

/* Rows of the results file of the test's working directory, of its last
   run. */
std::vector<results_row_t> query(const std::string &sql)
{
    std::string error;
    std::unique_ptr<results_db_t> db = results_open(RESULTS_DEFAULT_FILE, &error);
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

double number(const results_row_t &row, size_t i)
{
    return row.at(i) ? std::stod(*row.at(i)) : NAN;
}

acceptance_tally_t tally(int slot)
{
    meter_record_lock(slot);
    acceptance_tally_t t = emeter[slot].acceptance;
    meter_record_unlock(slot);
    return t;
}

class MeterAcceptance : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/calbench-meter-acceptance-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_dir = tmpl;
        ASSERT_EQ(chdir(work_dir.c_str()), 0);
        char error[300];
        ASSERT_TRUE(accuracy_tables_load(CALBENCH_CLASS_TABLES, &tables, error, sizeof error)) << error;
        results_start("");
    }
    static void TearDownTestSuite()
    {
        results_stop();
        std::filesystem::remove_all(work_dir);
    }

    /* Class 1 with the virtual meters' 0.1 Wh register step, a reference
       stated at 0.01 %, the simple rule; a run in progress, no stop. */
    void SetUp() override
    {
        memset(&cal_control, 0, sizeof(cal_control));
        for (int c = 0; c < 4; c++)
            cal_control.default_scaling[c] = {24000, 25000, 0, 28000, 20000, 21000, 0};
        memset(&ref_meter_readings, 0, sizeof(ref_meter_readings));
        memset(&generator.requested_settings, 0, sizeof(generator.requested_settings));
        generator.num_phases = 3;
        emeter_password = 0;
        accuracy_class_name = "1";
        accuracy_class = accuracy_class_find(&tables, "1", ACCURACY_EDITION_2003, nullptr, 0);
        ASSERT_NE(accuracy_class, nullptr);
        register_step_wh = 0.1;
        reference_accuracy = 0.01;
        accuracy_decision_rule = DECISION_RULE_SIMPLE;
        memset(test_step, 0, sizeof(test_step));
        shared_store(&current_calibration_step, 0);
        shared_store(&current_class_point, -1);
        cal_control.calibration_in_progress = 1;
    }

    void TearDown() override
    {
        cal_control.calibration_in_progress = 0;
        for (int slot : opened_)
        {
            if (emeter[slot].log_file)
                fclose(emeter[slot].log_file);
            if (emeter[slot].meter_msg.serial_port >= 0)
                serial_close(emeter[slot].meter_msg.serial_port);
            emeter[slot].log_file = nullptr;
            emeter[slot].meter_msg.serial_port = -1;
            emeter[slot].device_name = nullptr;
        }
        bench_.stop();
        accuracy_class = nullptr;
        accuracy_class_name.clear();
        register_step_wh = -1.0;
        reference_accuracy = reference_accuracy_pf05 = reference_accuracy_pf08c = -1.0;
        accuracy_decision_rule = DECISION_RULE_SIMPLE;
        memset(test_step, 0, sizeof(test_step));
    }

    /* The test's own benchsim: error-free meters answering at once, the
       manual source at volts and no current, and the options given. */
    void start_bench(const char *name, double volts, std::vector<std::string> options)
    {
        std::vector<std::string> all = {"--no-errors", "--no-pacing", "--latency", "1", "--voltage",
                                        std::to_string(volts), "--current", "0"};
        all.insert(all.end(), options.begin(), options.end());
        ASSERT_TRUE(bench_.start(work_dir + "/" + name, all));
        control_ = work_dir + "/" + name + "/control";
    }

    /* The thread's start on benchsim meter `number` in slot, with the
       given leads, and a poll cycle: its configuration and ratings read. */
    void open_meter(int slot, int number, int leads)
    {
        meter_initialise_working_data(slot);
        names_[slot] = bench_.meter(number);
        emeter[slot].device_name = (char *) names_[slot].c_str();
        emeter[slot].baud_rate = 9600;
        opened_.push_back(slot);
        st_[slot] = {};
        st_[slot].active_leads = leads;
        st_[slot].pause_ms = 20;
        st_[slot].settle_limit_ms = 60000;
        ASSERT_EQ(meter_thread_start(slot), 1);
        cycle(slot);
        ASSERT_EQ(emeter[slot].meter_msg.no_response, 0);
        meter_acceptance_reset(slot);
    }

    void cycle(int slot)
    {
        for (int i = 0; i < 20; i++)
        {
            meter_thread_pass(slot, &st_[slot]);
            if (st_[slot].step == 0)
                break;
        }
    }

    /* The bench puts out volts and amps on every phase at PF 1, as the
       generator was asked to; returns once the meter in slot reads them
       within the relative tolerance (its readings span its last second, so
       the bench has held them for most of a second by then). */
    void set_bench(double volts, double amps, int slot, double tolerance = 0.002)
    {
        {
            std::ofstream f(control_, std::ios::app);
            f << "voltage = " << volts << "\ncurrent = " << amps << "\nangle = 0\n";
        }
        for (int p = 0; p < 3; p++)
            generator.requested_settings.phase[p] = {1, volts, amps, 0.0};
        averaged_readings_t *a = &emeter[slot].av_readings[0];
        bool there = false;
        for (int i = 0; i < 500 && !there; i++)
        {
            cycle(slot);
            double v = latest_sample(slot, &a->voltage), c = latest_sample(slot, &a->current);
            there = std::fabs(v - volts) <= tolerance * volts && std::fabs(c - amps) <= tolerance * amps + 1e-4;
            usleep(10000);
        }
        ASSERT_TRUE(there) << "the meter never read " << volts << " V, " << amps << " A";
    }

    /* The control thread's step of the given type at volts and amps, PF 1:
       the only step of the pattern, in progress. */
    void plan(int type, double volts, double amps)
    {
        test_step[0] = {type, volts, amps, 0.0, 50.0, 0, 0.0};
        test_step[1].type = TEST_TYPE_NULL;
        num_test_steps = 1;
        class_point.settings = test_step[0];
        class_point.pf = ACCURACY_PF_1;
        class_point.num_points = 2; /* the test goes on after this point */
        shared_store(&current_calibration_step, 0);
    }

    /* Hands the task to the slot and runs passes until it completes. */
    int run_task(int slot, int task)
    {
        emeter[slot].task_completion = 0;
        emeter[slot].task = task;
        for (int i = 0; i < 400 && emeter[slot].task_completion == 0; i++)
            meter_thread_pass(slot, &st_[slot]);
        EXPECT_EQ(emeter[slot].task, 0);
        return emeter[slot].task_completion;
    }

    /* The task for every slot at once, each on a thread of its own as the
       meters' threads run; the completions in slot order. */
    std::vector<int> run_tasks(const std::vector<int> &slots, int task)
    {
        std::vector<int> done(slots.size());
        std::vector<std::thread> threads;
        for (size_t k = 0; k < slots.size(); k++)
            threads.emplace_back([&, k] { done[k] = run_task(slots[k], task); });
        for (std::thread &t : threads)
            t.join();
        return done;
    }

    benchsim_process bench_;
    std::string control_;
    meter_thread_state_t st_[NUM_METER_SLOTS];
    std::string names_[NUM_METER_SLOTS];
    std::vector<int> opened_;
    captured_log log_;
};

} // namespace

/* The no-load test at 1.15 Un and no current: a meter that does not creep
   counts nothing; one creeping 20 W (a 0.1 Wh step every 18 s) over a
   period of exactly one step's time counts one, and passes; over two
   steps' time it counts two, one too many. The period follows from the
   meter's maximum current: 18 s at 200 V and 1000 A, 36 s at 500 A. */
TEST_F(MeterAcceptance, NoLoadVerdictsAtTheirLimit)
{
    const struct
    {
        const char *items;
        long long steps;
        const char *verdict;
    } cases[] = {
        {"rating=200/50/1000", 0, "pass"},
        {"rating=200/50/1000,creep", 1, "pass"},
        {"rating=200/50/500,creep", 2, "fail"},
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::string> options = {"-m", std::to_string(n)};
    for (int k = 0; k < n; k++)
        options.insert(options.end(), {"--set", "meter-" + std::to_string(k + 1) + ":" + cases[k].items});
    start_bench("no-load", 200.0, options);
    std::vector<int> slots;
    for (int k = 0; k < n; k++)
    {
        open_meter(k + 1, k + 1, 0x01);
        slots.push_back(k + 1);
    }
    if (HasFatalFailure())
        return;
    set_bench(230.0, 0.0, 1);
    plan(TEST_TYPE_NO_LOAD, 230.0, 0.0);
    results_run_begin();
    EXPECT_EQ(run_tasks(slots, CAL_STEP_NO_LOAD), std::vector<int>(n, 1));
    results_run_end("completed");

    auto rows = query("SELECT slot, register_steps, verdict, error_limit, reason FROM points WHERE run_id = "
                      "(SELECT max(id) FROM runs) AND kind = 'no-load' ORDER BY slot");
    ASSERT_EQ(rows.size(), (size_t) n);
    for (int k = 0; k < n; k++)
    {
        SCOPED_TRACE(cases[k].items);
        int slot = k + 1;
        EXPECT_EQ(text(rows[k], 1), std::to_string(cases[k].steps));
        EXPECT_EQ(text(rows[k], 2), cases[k].verdict);
        EXPECT_EQ(text(rows[k], 3), "1"); /* steps allowed */
        EXPECT_EQ(text(rows[k], 4), "NULL");
        acceptance_tally_t t = tally(slot);
        bool passed = std::string(cases[k].verdict) == "pass";
        EXPECT_EQ(t.energy_made[ENERGY_TEST_NO_LOAD], 1);
        EXPECT_EQ(t.energy_passed[ENERGY_TEST_NO_LOAD], passed ? 1 : 0);
        EXPECT_EQ(t.energy_failed[ENERGY_TEST_NO_LOAD], passed ? 0 : 1);
        EXPECT_EQ(meter_acceptance_so_far(slot), passed ? -1 : (int) METER_VERDICT_REJECTED);
        EXPECT_EQ(std::string(t.failed), passed ? "" : "no-load test");
        EXPECT_EQ(emeter[slot].cal_status[0], passed ? CAL_STATUS_STEP_COMPLETE : CAL_STATUS_FAILED);
    }
}

/* The starting test at class 1's starting current, 0.004 Ib = 0.2 A for a
   50 A meter at 200 V: a step takes 9 s, the limit is 1.2 times that. A
   meter counting its 40 W steps in time; one whose starting threshold lies
   above the current (no-start) never counts; one reading 42.86 % low
   counts its first step 15.75 s after the current came on, about a second
   after the limit: the test ends at its limit without it, and the step
   comes just after. */
TEST_F(MeterAcceptance, StartingVerdictsAtTheirLimit)
{
    const struct
    {
        const char *items;
        long long steps;
        const char *verdict;
        bool step_just_after;
    } cases[] = {
        {"rating=200/50/1000", 1, "pass", false},
        {"rating=200/50/1000,no-start", 0, "fail", false},
        {"rating=200/50/1000,p-error=-42.857", 0, "fail", true},
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::string> options = {"-m", std::to_string(n)};
    for (int k = 0; k < n; k++)
        options.insert(options.end(), {"--set", "meter-" + std::to_string(k + 1) + ":" + cases[k].items});
    start_bench("starting", 200.0, options);
    std::vector<int> slots;
    for (int k = 0; k < n; k++)
    {
        open_meter(k + 1, k + 1, 0x01);
        slots.push_back(k + 1);
    }
    if (HasFatalFailure())
        return;
    double limit_s;
    ASSERT_EQ(energy_starting_seconds(accuracy_class, 0.1, 1, 200.0, 50.0, &limit_s), 1);
    ASSERT_NEAR(limit_s, 10.8, 1e-9);
    /* Until now no current: nothing counted, nothing carried. */
    set_bench(200.0, 0.2, 1);
    plan(TEST_TYPE_STARTING, 200.0, 0.2);
    results_run_begin();
    EXPECT_EQ(run_tasks(slots, CAL_STEP_STARTING), std::vector<int>(n, 1));
    long long registers[n];
    for (int k = 0; k < n; k++)
    {
        ASSERT_EQ(meter_get_consumption(k + 1, 3, 3), 1);
        registers[k] = emeter[k + 1].consumption[4].imported_active_energy;
    }
    results_run_end("completed");

    auto rows = query("SELECT slot, register_steps, verdict, error_limit FROM points WHERE run_id = "
                      "(SELECT max(id) FROM runs) AND kind = 'starting' ORDER BY slot");
    ASSERT_EQ(rows.size(), (size_t) n);
    for (int k = 0; k < n; k++)
    {
        SCOPED_TRACE(cases[k].items);
        int slot = k + 1;
        EXPECT_EQ(text(rows[k], 1), std::to_string(cases[k].steps));
        EXPECT_EQ(text(rows[k], 2), cases[k].verdict);
        EXPECT_EQ(text(rows[k], 3), "1"); /* steps required */
        bool passed = std::string(cases[k].verdict) == "pass";
        acceptance_tally_t t = tally(slot);
        EXPECT_EQ(t.energy_made[ENERGY_TEST_STARTING], 1);
        EXPECT_EQ(t.energy_passed[ENERGY_TEST_STARTING], passed ? 1 : 0);
        EXPECT_EQ(t.energy_failed[ENERGY_TEST_STARTING], passed ? 0 : 1);
        EXPECT_EQ(meter_acceptance_so_far(slot), passed ? -1 : (int) METER_VERDICT_REJECTED);
        /* The slow meter's step does come, just after the limit; the one
           that does not start never counts. */
        if (cases[k].step_just_after)
        {
            long long now = registers[k];
            for (int i = 0; i < 100 && now == registers[k] && meter_get_consumption(slot, 3, 3); i++)
            {
                now = emeter[slot].consumption[4].imported_active_energy;
                usleep(100000);
            }
            EXPECT_EQ(now, registers[k] + 1);
        }
        else if (!passed)
        {
            EXPECT_EQ(registers[k], 0);
        }
    }
}

/* A three-phase meter's class-test point at Ib PF 1 under the guarded
   rule, with the reference stated at 0.3 % at PF 1 (U about 0.35 %, k about
   2: the passes scatter little) and far worse at PF 0.5L, which this point
   does not use: the reference reads phase A 1.95 % low and phase C 0.9 %
   low, so element A alone would be out of the 1 % limit. The meter is
   judged on its total: the elements' powers summed against the
   reference's, (1.95 + 0 + 0.9) / 3 = 0.95 %, within the limit but within
   U of it: a conditional pass. The meter is not rejected and no lead shows
   red; the elements go on record with their errors, U and k and no
   verdict, the total on channel 4 with the sums. U exceeds a third of the
   limit: said once, for the total the meter is judged on. */
TEST_F(MeterAcceptance, ThreePhaseClassPointJudgedOnItsTotalUnderTheGuardedRule)
{
    start_bench("guarded", 200.0, {"-m", "1", "-P", "three", "--rating", "200/50/1000"});
    open_meter(1, 1, 0x07);
    if (HasFatalFailure())
        return;
    accuracy_decision_rule = DECISION_RULE_GUARDED;
    reference_accuracy = 0.3;
    reference_accuracy_pf05 = 5.0;
    set_bench(200.0, 50.0, 1);
    plan(TEST_TYPE_CLASS_TEST, 200.0, 50.0);
    shared_store(&current_class_point, 0);
    const double gain[3] = {1.0 / 1.0195, 1.0, 1.0 / 1.009};
    reference_feed feed(200.0, 50.0, reference_feed::ALWAYS, reference_feed::ALWAYS, gain);
    results_run_begin();
    EXPECT_EQ(run_task(1, CAL_STEP_CLASS_POINT), 1);
    results_run_end("completed");

    acceptance_tally_t t = tally(1);
    EXPECT_EQ(t.points_passed, 0);
    EXPECT_EQ(t.points_conditional, 1);
    EXPECT_EQ(t.points_undecided + t.points_failed, 0);
    EXPECT_STREQ(t.conditional_pass, "Ib PF 1");
    EXPECT_EQ(meter_acceptance_so_far(1), -1);
    EXPECT_STREQ(t.not_made, "");
    EXPECT_EQ(emeter[1].class_verdict, -1);
    EXPECT_EQ(st_[1].class_failed, 0);
    auto rows = query("SELECT channel, label, power_factor, power_error, uncertainty, error_limit, verdict, "
                      "meter_power, ref_power, coverage_factor FROM points WHERE run_id = (SELECT max(id) FROM runs) "
                      "AND kind = 'accuracy' ORDER BY channel");
    ASSERT_EQ(rows.size(), 4u);
    const double errors[] = {1.95, 0.0, 0.9, 0.95};
    double meter_sum = 0.0, ref_sum = 0.0;
    for (int r = 0; r < 4; r++)
    {
        SCOPED_TRACE(r);
        EXPECT_EQ(text(rows[r], 0), r < 3 ? std::to_string(r) : "4");
        EXPECT_EQ(text(rows[r], 1), "Ib");
        EXPECT_EQ(text(rows[r], 2), "1");
        EXPECT_NEAR(number(rows[r], 3), errors[r], 0.03);
        EXPECT_NEAR(number(rows[r], 4), 0.3464, 0.02); /* 2 x 0.3 / sqrt(3), its own scatter small */
        EXPECT_EQ(number(rows[r], 5), 1.0);
        EXPECT_EQ(text(rows[r], 6), r < 3 ? "NULL" : "conditional pass");
        EXPECT_GE(number(rows[r], 9), 2.0);
        EXPECT_LT(number(rows[r], 9), 2.1);
        if (r < 3)
        {
            EXPECT_EQ(emeter[1].cal_status[r], CAL_STATUS_STEP_COMPLETE);
            meter_sum += number(rows[r], 7);
            ref_sum += number(rows[r], 8);
        }
    }
    EXPECT_NEAR(number(rows[3], 7), meter_sum, 1e-6 * meter_sum);
    EXPECT_NEAR(number(rows[3], 8), ref_sum, 1e-6 * ref_sum);
    EXPECT_EQ(log_.count("limit 1.00% - not judged alone\n"), 3);
    EXPECT_EQ(log_.count(": Class test total at Ib (50.000A) PF 1: error "), 1);
    EXPECT_EQ(log_.count("limit 1.00% - conditional pass\n"), 1);
    EXPECT_EQ(log_.count(" 1: Class test point Ib PF 1: U 0.3"), 1);
    EXPECT_EQ(log_.count("exceeds a third of its limit 1.00% - the decision rests on a large uncertainty\n"), 1);
}

/* A class point whose passes all came after the reference's readings last
   changed was taken over a frozen reference, though the freeze is told
   only seconds later: it is discarded, nothing goes on record and the step
   ends on the reference's fault. One whose reference moved during it
   stands. */
TEST_F(MeterAcceptance, PointOverAReferenceFrozenBeforeItIsDiscarded)
{
    start_bench("frozen", 200.0, {"-m", "1", "-P", "three", "--rating", "200/50/1000"});
    open_meter(1, 1, 0x07);
    if (HasFatalFailure())
        return;
    set_bench(200.0, 50.0, 1);
    plan(TEST_TYPE_CLASS_TEST, 200.0, 50.0);
    shared_store(&current_class_point, 0);
    reference_feed feed(200.0, 50.0, reference_feed::ALWAYS, reference_feed::ALWAYS);
    ref_meter_readings.type = REF_METER_TYPE_KAIPU_P3001C;
    const struct
    {
        const char *name;
        long long unchanged_since_ms; /* relative to the point's start */
        int completion;
        size_t rows;
    } cases[] = {
        {"frozen before the first pass", -1000, 2, 0u},
        {"moved during the point", 600000, 1, 4u}, /* three elements and the total */
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        shared_store(&cal_control.reference_fault, 0);
        meter_acceptance_reset(1);
        shared_store(&ref_meter_readings.staleness.unchanged_since_ms, monotonic_ms() + c.unchanged_since_ms);
        results_run_begin();
        EXPECT_EQ(run_task(1, CAL_STEP_CLASS_POINT), c.completion);
        results_run_end("completed");
        auto rows = query("SELECT channel FROM points WHERE run_id = (SELECT max(id) FROM runs) AND kind = "
                          "'accuracy'");
        EXPECT_EQ(rows.size(), c.rows);
        EXPECT_EQ(shared_load(&cal_control.reference_fault), c.completion == 2 ? 1 : 0);
        acceptance_tally_t t = tally(1);
        EXPECT_EQ(t.points_passed + t.points_undecided + t.points_failed, c.completion == 2 ? 0 : 1);
    }
    EXPECT_EQ(log_.count("The reference meter's readings did not change over the point's passes - point "
                         "discarded\n"),
              1);
    ref_meter_readings.type = REF_METER_TYPE_MANUAL;
    shared_store(&ref_meter_readings.staleness.unchanged_since_ms, 0LL);
    shared_store(&cal_control.reference_fault, 0);
}

/* The register test at Ib of a 200 V, 25 A meter: 5 kW, at which the
   60 s it lasts at least are enough for the step's share of U to stay
   within a tenth of the limit. Beside a reference stated at 0.01 % and
   hardly scattering, U is almost all the register step's: one 0.1 Wh step
   at both readings over some 83 Wh. The register counts what the meter
   measures, so the error is within a step and the test passes. */
TEST_F(MeterAcceptance, RegisterTestWhoseUncertaintyIsItsStep)
{
    start_bench("register", 200.0, {"-m", "1", "--rating", "200/25/1000"});
    open_meter(1, 1, 0x01);
    if (HasFatalFailure())
        return;
    set_bench(200.0, 25.0, 1);
    plan(TEST_TYPE_REGISTER, 200.0, 25.0);
    st_[1].pause_ms = 100;
    reference_feed feed(200.0, 25.0, reference_feed::ALWAYS, reference_feed::ALWAYS);
    results_run_begin();
    EXPECT_EQ(run_task(1, CAL_STEP_REGISTER), 1);
    results_run_end("completed");

    auto rows = query("SELECT label, duration, register_steps, meter_energy, ref_energy, power_error, uncertainty, "
                      "error_limit, verdict FROM points WHERE run_id = (SELECT max(id) FROM runs) AND kind = "
                      "'register'");
    ASSERT_EQ(rows.size(), 1u);
    const results_row_t &r = rows[0];
    EXPECT_EQ(text(r, 0), "Ib");
    double duration = number(r, 1), steps = number(r, 2), meter_wh = number(r, 3), ref_wh = number(r, 4);
    EXPECT_NEAR(ref_wh, 5000.0 * duration / 3600.0, 0.01);
    EXPECT_NEAR(meter_wh, 0.1 * steps, 1e-9);
    EXPECT_LE(std::fabs(meter_wh - ref_wh), 0.2);
    EXPECT_NEAR(number(r, 5), (meter_wh / ref_wh - 1.0) * 100.0, 1e-6);
    /* U = 2 sqrt(u_step^2 + u_ref^2): the step over the energy, counted
       twice, taken as rectangular over half of it; the reference's 0.01 %
       as rectangular. */
    double u_step = std::sqrt(2.0) * 100.0 * 0.1 / ref_wh / (2.0 * std::sqrt(3.0));
    double u_ref = 0.01 / std::sqrt(3.0);
    double u = number(r, 6);
    EXPECT_NEAR(u, 2.0 * std::sqrt(u_step * u_step + u_ref * u_ref), 0.001);
    EXPECT_GT(2.0 * u_step / u, 0.98) << "U is not the step's";
    EXPECT_LE(2.0 * u_step, 0.1 * 1.0 + 1e-9) << "the step takes more than a tenth of the limit";
    EXPECT_EQ(number(r, 7), 1.0);
    EXPECT_EQ(text(r, 8), "pass");
    EXPECT_EQ(log_.count("Register test counts for"), 0);
    acceptance_tally_t t = tally(1);
    EXPECT_EQ(t.energy_made[ENERGY_TEST_REGISTER], 1);
    EXPECT_EQ(t.energy_passed[ENERGY_TEST_REGISTER], 1);
}

/* A meter whose readings never settle (5 % noise) at a class-test point:
   beside a reference usable at every pass and steady at some of them, the
   fault is the meter's own, and it fails with its reason in the tally;
   beside a reference never steady, or not usable at every pass, the
   reference failed the step and the meter is not failed. */
TEST_F(MeterAcceptance, MeterThatNeverSettlesFailsOnlyBesideASoundReference)
{
    start_bench("attribution", 200.0, {"-m", "1", "--rating", "200/50/1000", "--set", "meter-1:noise=0.05"});
    open_meter(1, 1, 0x01);
    if (HasFatalFailure())
        return;
    set_bench(200.0, 50.0, 1, 0.2); /* its readings scatter by 5 % */
    plan(TEST_TYPE_CLASS_TEST, 200.0, 50.0);
    shared_store(&current_class_point, 0);
    const struct
    {
        const char *name;
        reference_feed::mode_e steady, usable;
        bool meter_failed;
    } cases[] = {
        {"usable at every pass, steady at some", reference_feed::ALTERNATING, reference_feed::ALWAYS, true},
        {"never steady", reference_feed::NEVER, reference_feed::ALWAYS, false},
        {"usable at some passes only", reference_feed::ALWAYS, reference_feed::ALTERNATING, false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        captured_log log;
        meter_acceptance_reset(1);
        update_cal_status(1, 0x0F, CAL_STATUS_INACTIVE);
        st_[1].failed = 0;
        st_[1].settle_limit_ms = 1500;
        shared_store(&cal_control.reference_fault, 0);
        {
            reference_feed feed(200.0, 50.0, c.steady, c.usable);
            EXPECT_EQ(run_task(1, CAL_STEP_CLASS_POINT), 2);
        }
        acceptance_tally_t t = tally(1);
        EXPECT_EQ(st_[1].failed, c.meter_failed ? 1 : 0);
        EXPECT_STREQ(t.meter_failed, c.meter_failed ? "readings not settled within 1.5 s at the class test" : "");
        EXPECT_EQ(t.points_passed + t.points_failed + t.points_undecided, 0);
        EXPECT_EQ(emeter[1].cal_status[0], c.meter_failed ? CAL_STATUS_FAILED : CAL_STATUS_INACTIVE);
        EXPECT_EQ(shared_load(&cal_control.reference_fault), c.meter_failed ? 0 : 1);
        EXPECT_EQ(log.count(" 1: Readings not settled within 1.5 s at class test step 0 - meter failed (no snapshot "
                            "of leads 0x1)\n"),
                  c.meter_failed ? 1 : 0);
        EXPECT_EQ(log.count(" 1: No snapshot at class test step 0 - the reference meter gave no steady, matching "
                            "readings; meter not failed\n"),
                  c.meter_failed ? 0 : 1);
    }
}

/* Tests a meter cannot take: a no-load test at the meter's nominal voltage
   instead of 1.15 times it is on record not made, with why, and leaves the
   meter undecided on it; a meter that did not report its ratings takes no
   energy test at all, adds nothing to its tally and is undecided because
   its ratings were not read. */
TEST_F(MeterAcceptance, TestsNotMadeLeaveTheMeterUndecided)
{
    start_bench("not-made", 230.0,
                {"-m", "2", "--rating", "230/50/1000", "--set", "meter-2:no-ratings"});
    open_meter(1, 1, 0x01);
    open_meter(2, 2, 0x01);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(emeter[1].nominal_voltage, 230);
    ASSERT_EQ(emeter[2].basis_current, 0);
    set_bench(230.0, 0.0, 1);
    plan(TEST_TYPE_NO_LOAD, 230.0, 0.0); /* 1.15 Un would be 264.5 V */
    results_run_begin();
    EXPECT_EQ(run_tasks({1, 2}, CAL_STEP_NO_LOAD), (std::vector<int>{1, 1}));

    const char *why = "no-load test not made - applied at 230.0 V, the meter's is 264.5 V";
    acceptance_tally_t made = tally(1);
    EXPECT_STREQ(made.not_made, why);
    EXPECT_EQ(made.energy_made[ENERGY_TEST_NO_LOAD], 0);
    EXPECT_EQ(log_.count(std::string(" 1: ") + why + "\n"), 1);
    acceptance_tally_t unrated = tally(2);
    EXPECT_EQ(unrated.calibration_taken, 0);
    EXPECT_STREQ(unrated.not_made, "");
    EXPECT_EQ(unrated.energy_made[ENERGY_TEST_NO_LOAD], 0);

    /* The run's end as the control thread makes it: each meter decided,
       then recorded with its reason. */
    for (int slot : {1, 2})
    {
        char said[ACCEPTANCE_REASON_SIZE];
        EXPECT_EQ(meter_acceptance_finish(slot, ACCEPTANCE_RUN_COMPLETED, nullptr, said), METER_VERDICT_UNDECIDED);
        results_meter_acceptance(slot, METER_VERDICT_UNDECIDED, said);
    }
    /* The reasons end with what the plan held that was not made. */
    const std::string reason = std::string(why) + "; not made: no-load test";
    EXPECT_EQ(log_.count(" 1: Class 1 acceptance: undecided - " + reason + "\n"), 1);
    EXPECT_EQ(log_.count(" 2: Class 1 acceptance: undecided - ratings not read; not made: no-load test\n"), 1);
    results_run_end("completed");

    auto rows = query("SELECT slot, kind, verdict, duration, register_steps, reason FROM points WHERE run_id = "
                      "(SELECT max(id) FROM runs) ORDER BY slot");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0], 0), "1");
    EXPECT_EQ(text(rows[0], 1), "no-load");
    EXPECT_EQ(text(rows[0], 2), "undecided");
    EXPECT_EQ(text(rows[0], 3), "NULL");
    EXPECT_EQ(text(rows[0], 4), "NULL");
    EXPECT_EQ(text(rows[0], 5), why);
    auto meters = query("SELECT slot, acceptance, acceptance_reason FROM meters WHERE run_id = "
                        "(SELECT max(id) FROM runs) ORDER BY slot");
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(text(meters[0], 1), "undecided");
    EXPECT_EQ(text(meters[0], 2), reason);
    EXPECT_EQ(text(meters[1], 2), "ratings not read; not made: no-load test");
}
