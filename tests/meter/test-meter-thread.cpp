/* The meter thread against benchsim meters on pseudo-terminals: the poll
   cycle, every task, the calibration-data hand-off, a meter that never
   answers, one that refuses everything, one with another password, one
   without an active lead, one that vanishes mid-task (and one that comes
   back) and one whose line cannot be opened;
   the time bound on a test measurement and the reference check that keeps a
   snapshot from being taken beside a bad reference.
   The thread's loop is driven pass by pass from the test. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "control/shared-access.h"
#include "generator/generator.h"
#include "control/display-codes.h"
#include "meter/meter-control.h"
#include "meter/meter-info-table.h"
#include "serial/serial.h"
#include "refmeter/ref-meter-control.h"
#include "benchsim-process.h"
#include "meter-test-util.h"

namespace
{

/* Slots of the shared benchsim run. */
const int SINGLE = 1;  /* meter-1: single phase with neutral */
const int THREE = 2;   /* meter-2: three phases */
const int LIMP = 3;    /* meter-3: limp mode */
const int DYNAMIC = 4; /* meter-4: dynamic phase correction */
const int SILENT = 5;  /* meter-5: never answers */
const int REFUSING = 6; /* meter-6: refuses every request */

std::string work_dir;
benchsim_process *bench;

std::string read_file(const std::string &name)
{
    std::ifstream f(name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int count_lines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

std::vector<std::string> alerts;

/* A thread's state at its start, with the given leads and pause. */
meter_thread_state_t thread_state(int active_leads, int pause_ms)
{
    meter_thread_state_t st = {};
    st.active_leads = active_leads;
    st.pause_ms = pause_ms;
    st.settle_limit_ms = 60000;
    return st;
}

void record_alert(const char *text)
{
    alerts.push_back(text);
}

class MeterThread : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/calbench-meter-thread-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_dir = tmpl;
        ASSERT_EQ(chdir(work_dir.c_str()), 0);
        bench = new benchsim_process;
        ASSERT_TRUE(bench->start(work_dir + "/run",
                                 {"-m", "6", "-P", "single,three,limp,dynamic,single,single",
                                  "--no-errors", "--no-pacing", "--latency", "1", "--fault",
                                  "meter-5:silent", "--fault", "meter-6:refuse"}));
    }
    static void TearDownTestSuite()
    {
        delete bench;
        bench = nullptr;
        std::filesystem::remove_all(work_dir);
    }

    void SetUp() override
    {
        bench_defaults();
    }
    void TearDown() override
    {
        for (int slot : opened_)
            close_slot(slot);
    }

    /* A steady 230 V, 50 A bench on phases A to C, as the generator was asked
       to make it and the reference reads it; no stop request. */
    void bench_defaults()
    {
        meter_alert = record_alert;
        alerts.clear();
        memset(&cal_control, 0, sizeof(cal_control));
        for (int c = 0; c < 4; c++)
            cal_control.default_scaling[c] = {24000, 25000, 0, 28000, 20000, 21000, 0};
        memset(&ref_meter_readings, 0, sizeof(ref_meter_readings));
        memset(&generator.requested_settings, 0, sizeof(generator.requested_settings));
        for (int p = 0; p < 3; p++)
        {
            generator.requested_settings.phase[p] = {1, 230.0, 50.0, 0.0};
            ref_meter_readings.phase[p].voltage = 230.0;
            ref_meter_readings.phase[p].current = 50.0;
            ref_meter_readings.phase[p].active_power = 11500.0;
        }
        emeter_password = 0;
        initial_meter_consumption_level = 0;
        generator.num_phases = 3;
    }

    /* Closes what the thread's start opened for a slot of this test. */
    void close_slot(int slot)
    {
        if (std::find(opened_.begin(), opened_.end(), slot) == opened_.end())
            return;
        if (emeter[slot].log_file)
            fclose(emeter[slot].log_file);
        if (emeter[slot].meter_msg.serial_port >= 0)
            serial_close(emeter[slot].meter_msg.serial_port);
        emeter[slot].log_file = nullptr;
        emeter[slot].meter_msg.serial_port = -1;
    }

    /* The thread's start for one benchsim meter, of the shared run unless
       another is given (again, when the slot was started before in the
       test). */
    bool start(int slot, int meter_number, benchsim_process *sim = bench)
    {
        close_slot(slot);
        meter_initialise_working_data(slot);
        names_[slot] = sim->meter(meter_number);
        emeter[slot].device_name = (char *) names_[slot].c_str();
        emeter[slot].baud_rate = 9600;
        emeter[slot].log_requests = 0;
        uut_slot = slot;
        opened_.push_back(slot);
        st_ = thread_state(0, 0);
        return meter_thread_start(slot) == 1;
    }

    /* Poll steps until a cycle completes; the steps taken, 0 first. */
    std::vector<int> cycle(int slot)
    {
        std::vector<int> steps = {st_.step};
        for (int i = 0; i < 20; i++)
        {
            meter_thread_pass(slot, &st_);
            steps.push_back(st_.step);
            if (st_.step == 0)
                break;
        }
        return steps;
    }

    /* Hands a task to the slot and runs passes until it completes. */
    int run_task(int slot, int task)
    {
        emeter[slot].task_completion = 0;
        emeter[slot].task = task;
        for (int i = 0; i < 200 && emeter[slot].task_completion == 0; i++)
            meter_thread_pass(slot, &st_);
        EXPECT_EQ(emeter[slot].task, 0);
        return emeter[slot].task_completion;
    }

    void expect_cal_status(int slot, std::vector<int> status)
    {
        EXPECT_EQ(std::vector<int>(emeter[slot].cal_status, emeter[slot].cal_status + 4), status);
    }

    void reference_steady(int steady)
    {
        ref_meter_readings.readings_steady = steady ? REF_READINGS_STEADY : REF_READINGS_CHANGING;
        for (int p = 0; p < 3; p++)
            ref_meter_readings.phase[p].readings_match_generator = steady;
    }

    /* The slot on the one error-free meter of a benchsim of its own (more
       options in extra), its thread started on task 100's leads and one
       poll cycle run. */
    void start_on_own_bench(benchsim_process &own, const char *name, std::vector<std::string> extra, int slot)
    {
        std::vector<std::string> options = {"-m", "1", "--no-errors", "--no-pacing"};
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_TRUE(own.start(work_dir + "/" + name, options));
        meter_initialise_working_data(slot);
        names_[slot] = own.meter(1);
        emeter[slot].device_name = (char *) names_[slot].c_str();
        emeter[slot].baud_rate = 9600;
        uut_slot = slot;
        opened_.push_back(slot);
        st_ = thread_state(0x01, 100);
        ASSERT_EQ(meter_thread_start(slot), 1);
        cycle(slot);
        ASSERT_EQ(emeter[slot].meter_msg.no_response, 0);
    }

    meter_thread_state_t st_;
    std::string names_[NUM_METER_SLOTS];
    std::vector<int> opened_;
    captured_log log_;
};

/* Requests a stop of the run after ms unless it goes out of scope first, so
   a task that should end by itself cannot hold a test for ever. */
class stop_after
{
public:
    explicit stop_after(int ms)
        : t_([this, ms] {
              std::unique_lock<std::mutex> lock(m_);
              if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; }))
                  __atomic_store_n(&cal_control.stop_calibration, 1, __ATOMIC_RELEASE);
          })
    {
    }
    ~stop_after()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_one();
        t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

} // namespace

TEST_F(MeterThread, PollCycleOfASinglePhaseMeterWithNeutral)
{
    ASSERT_TRUE(start(SINGLE, 1));
    EXPECT_EQ(log_.lines()[0], " 1: Meter thread started - " + names_[SINGLE] + " at 9600 baud");
    EXPECT_EQ(log_.count(" 1: Set tracing 0\n"), 1);
    EXPECT_EQ(emeter[SINGLE].default_scaling[3].active_power, 28000);
    EXPECT_EQ(emeter[SINGLE].default_scaling[0].V_RMS_limp, 21000);

    EXPECT_EQ(cycle(SINGLE), (std::vector<int>{0, 1, 2, 3, 6, 7, 10, 11, 14, 0}));
    emeter_t &m = emeter[SINGLE];
    EXPECT_EQ(m.meter_msg.no_response, 0);
    EXPECT_EQ(m.num_phases, 1);
    EXPECT_EQ(m.valid_phases, 0x09);
    EXPECT_EQ(log_.count("ZZZ phase 1,"), 1);
    EXPECT_EQ(log_.count("ZZZ phase 4,"), 1);
    EXPECT_EQ(log_.count("ZZY phase 1,"), 1);
    EXPECT_EQ(log_.count("ZZY phase 4,"), 1);
    EXPECT_EQ(log_.count("WWW phase 1,"), 1);
    EXPECT_EQ(log_.count("WWW phase 4,"), 1);
    /* One readings-set line after the readings, one after the extra readings. */
    EXPECT_EQ(count_lines(read_file("meter-log-1.txt")), 2);

    /* The averages settle within a dozen cycles. */
    int cycles = 1;
    while (m.av_readings[0].voltage.invalid != 0 && cycles < 30)
    {
        cycle(SINGLE);
        cycles++;
    }
    EXPECT_LE(cycles, 12);
    EXPECT_EQ(m.av_readings[0].reference_valid, 1);
    EXPECT_NEAR(m.av_readings[0].voltage.reading, 230.0, 0.5);
    EXPECT_NEAR(m.av_readings[0].current.reading, 50.0, 0.1);
    EXPECT_EQ(count_lines(read_file("meter-log-1.txt")), 2 * cycles);
}

TEST_F(MeterThread, PollCycleOfAThreePhaseMeter)
{
    ASSERT_TRUE(start(THREE, 2));
    EXPECT_EQ(cycle(THREE), (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 0}));
    EXPECT_EQ(emeter[THREE].valid_phases, 0x07);
    EXPECT_EQ(log_.count("ZZZ phase 3,"), 1);
    EXPECT_EQ(log_.count("ZZZ phase 4,"), 0);
    EXPECT_EQ(log_.count("WWW phase"), 4);
}

/* A task or request handed to a thread resting after its poll cycle is
   taken up at once: the wake-up ends a pause of 30 s. */
TEST_F(MeterThread, WakeUpEndsThePauseAfterAPollCycle)
{
    ASSERT_TRUE(start(SINGLE, 1));
    st_.pause_ms = 30000;
    std::atomic<bool> done{false};
    std::thread waker([&done] {
        while (!done)
        {
            meter_threads_wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto began = std::chrono::steady_clock::now();
    std::vector<int> steps = cycle(SINGLE);
    done = true;
    waker.join();
    EXPECT_EQ(steps.back(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

TEST_F(MeterThread, SilentMeterRestartsFromThePasswordAndFailsItsTasks)
{
    ASSERT_TRUE(start(SILENT, 5));
    EXPECT_EQ(cycle(SILENT), (std::vector<int>{0, 0}));
    EXPECT_EQ(emeter[SILENT].meter_msg.no_response, 1);
    EXPECT_EQ(log_.count(" 5: No valid response from UUT\n"), 1);

    st_.active_leads = 0x01;
    EXPECT_EQ(run_task(SILENT, 401), 2);
    EXPECT_EQ(emeter[SILENT].cal_status[0], 4);
    EXPECT_EQ(emeter[SILENT].cal_status[1], 0);
    /* Failed once: later tasks are refused at once. */
    emeter[SILENT].num_unity_test_currents = 3;
    EXPECT_EQ(run_task(SILENT, 5), 2);
    EXPECT_EQ(emeter[SILENT].num_unity_test_currents, 3);
    EXPECT_EQ(run_task(SILENT, 400), 2);
    EXPECT_EQ(emeter[SILENT].num_unity_test_currents, 0);
    EXPECT_EQ(log_.count("No valid response from UUT"), 2);
}

TEST_F(MeterThread, SanityCheckKeepsOrReplacesTheInfoMemory)
{
    ASSERT_TRUE(start(SINGLE, 1));
    cycle(SINGLE);
    EXPECT_EQ(run_task(SINGLE, 1), 1);
    EXPECT_EQ(log_.count(" 1: Calibration data from the meter:\n"), 1);
    EXPECT_EQ(log_.count(" 1: Info memory OK\n"), 1);
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(emeter[SINGLE].cal_status[c], 0);

    /* Defaults far from the meter's factors: the neutral's power factor is
       out of range, so the image is reset to the defaults and written. */
    emeter[SINGLE].default_scaling[3].active_power = 14000;
    EXPECT_EQ(run_task(SINGLE, 1), 1);
    EXPECT_EQ(log_.count(" 1: Replacing info memory\n"), 1);
    EXPECT_EQ(log_.count(" 1: Calibration data to the meter:\n"), 1);
    EXPECT_EQ(emeter[SINGLE].calibration_data_not_ok[3], 1);
    EXPECT_EQ(emeter[SINGLE].calibration_data_not_ok[0], 0);
    EXPECT_EQ(emeter[SINGLE].info_data.phase[3].P_scale_factor, 14000);
    EXPECT_EQ(emeter[SINGLE].info_data.temperature_scaling, 1408);

    /* Read back: the meter stored what it was sent. */
    EXPECT_EQ(run_task(SINGLE, 1), 1);
    EXPECT_EQ(log_.count(" 1: Neutral power scaling factor = 14000\n"), 2);
    EXPECT_EQ(log_.count(" 1: Info memory OK\n"), 2);
}

TEST_F(MeterThread, ActiveLeadsAndUnityTest)
{
    ASSERT_TRUE(start(SINGLE, 1));
    cycle(SINGLE);
    /* A single-phase meter reads zeros on the channels it does not have:
       only the lead carrying 11.5 kW is active. */
    EXPECT_EQ(run_task(SINGLE, 2), 1);
    EXPECT_EQ(st_.active_leads & 0x07, 0x01);
    EXPECT_EQ(emeter[SINGLE].cal_status[0], 2);
    EXPECT_EQ(emeter[SINGLE].cal_status[1], 0);

    st_.active_leads = 0x01;
    reference_steady(1);
    EXPECT_EQ(run_task(SINGLE, 101), 1);
    emeter_t &m = emeter[SINGLE];
    EXPECT_EQ(m.cal_status[0], 2);
    EXPECT_EQ(m.num_unity_test_currents, 1);
    EXPECT_EQ(m.current_phase_test_step, 1);
    EXPECT_NEAR(m.readings[0][0][0].voltage, 230.0, 0.5);
    EXPECT_NEAR(m.readings[0][0][0].active_power, 11500.0, 20.0);
    EXPECT_EQ(m.ref_readings[0][0][0].voltage, 230.0);
    EXPECT_EQ(m.ref_readings[0][0][0].active_power, 11500.0);
    EXPECT_EQ(log_.count(" 1: Invalidating readings\n"), 1);
    EXPECT_EQ(log_.count("ok 1 ok_leads 1 active_leads 1\n"), 1);
    EXPECT_GE(log_.count("ok 1 ok_leads 0 active_leads 1\n"), 9);

    EXPECT_EQ(run_task(SINGLE, 205), 1);
    EXPECT_EQ(m.num_60deg_test_currents, 1);
    EXPECT_EQ(m.current_phase_test_step, 5);
}

/* Verification measures the power error of each active lead at the step
   being run and judges it against the step's limit; it writes nothing into
   the meter. A failed verification is no failed task, and a lead that
   failed once stays red at the run's later points. */
TEST_F(MeterThread, VerificationJudgesEachLeadAgainstTheLimit)
{
    ASSERT_TRUE(start(SINGLE, 1));
    cycle(SINGLE);
    st_.active_leads = 0x01;
    reference_steady(1);
    info_data_t image = emeter[SINGLE].info_data;
    test_step[0] = {TEST_TYPE_VERIFY, 230.0, 50.0, 0.0, 50.0, 1, 0.2};
    test_step[1] = {};
    shared_store(&current_calibration_step, 0);
    shared_store(&cal_control.calibration_in_progress, 1);

    struct
    {
        double ref_power; /* the reference's reading; the meter reads 11500 W */
        int status;       /* phase A's light afterwards */
    } points[] = {
        {11500.0, CAL_STATUS_COMPLETE},
        {11615.0, CAL_STATUS_FAILED}, /* the meter reads 1 % low */
        {11500.0, CAL_STATUS_FAILED},
    };
    for (const auto &p : points)
    {
        ref_meter_readings.phase[0].active_power = p.ref_power;
        EXPECT_EQ(run_task(SINGLE, CAL_STEP_VERIFY), 1);
        expect_cal_status(SINGLE, {p.status, 0, 0, 0});
    }
    EXPECT_EQ(log_.count("limit 0.200% - passed\n"), 2);
    EXPECT_EQ(log_.count("limit 0.200% - FAILED\n"), 1);
    EXPECT_EQ(memcmp(&image, &emeter[SINGLE].info_data, sizeof(image)), 0);
    EXPECT_EQ(emeter[SINGLE].num_unity_test_currents, 0);
    shared_store(&cal_control.calibration_in_progress, 0);
}

/* In a batch that mixes meters, each meter's test reads its own channels,
   not those of the meter shown in the windows: a single-phase meter's
   neutral is measured while a three-phase meter is displayed. */
TEST_F(MeterThread, TestReadsTheMetersOwnChannelsInAMixedBatch)
{
    ASSERT_TRUE(start(THREE, 2));
    cycle(THREE);
    ASSERT_TRUE(start(SINGLE, 1));
    cycle(SINGLE);
    uut_slot = THREE;
    ASSERT_EQ(emeter[THREE].process_data[FAKE_PHASE_NEUTRAL], 0);
    ASSERT_EQ(emeter[SINGLE].process_data[FAKE_PHASE_NEUTRAL], 1);

    st_.active_leads = 0x09;
    reference_steady(1);
    EXPECT_EQ(run_task(SINGLE, 101), 1);
    EXPECT_EQ(emeter[SINGLE].cal_status[FAKE_PHASE_NEUTRAL], CAL_STATUS_STEP_COMPLETE);
    EXPECT_NEAR(emeter[SINGLE].readings[FAKE_PHASE_NEUTRAL][0][0].current, 50.0, 0.5);
    EXPECT_EQ(log_.count("ok 1 ok_leads 9 active_leads 9\n"), 1);
}

TEST_F(MeterThread, TestWaitsForTheReferenceUntilTheRunIsStopped)
{
    ASSERT_TRUE(start(SINGLE, 1));
    cycle(SINGLE);
    st_.active_leads = 0x01;
    st_.pause_ms = 50;
    reference_steady(0);
    {
        stop_after stop(1500);
        EXPECT_EQ(run_task(SINGLE, 100), 2);
    }
    EXPECT_GE(log_.count("ok 1 ok_leads 0 active_leads 1\n"), 3);
    EXPECT_EQ(log_.count("ok_leads 1"), 0);
    EXPECT_EQ(log_.count("Readings not settled"), 0);
    /* A stop ends the step unfinished without failing the meter. */
    EXPECT_EQ(log_.count(" 1: Measurement stopped by the operator\n"), 1);
    EXPECT_EQ(emeter[SINGLE].cal_status[0], CAL_STATUS_INACTIVE);
    EXPECT_EQ(st_.failed, 0);
    EXPECT_EQ(emeter[SINGLE].num_unity_test_currents, 1);

    /* The limp-mode measurement honours the stop request as well. */
    ASSERT_TRUE(start(LIMP, 3));
    cycle(LIMP);
    st_.active_leads = 0x01;
    EXPECT_EQ(run_task(LIMP, 300), 2);
    EXPECT_EQ(emeter[LIMP].cal_status[0], CAL_STATUS_INACTIVE);
    EXPECT_EQ(st_.failed, 0);
}

TEST_F(MeterThread, LimpModeSnapshotsEveryActiveLead)
{
    ASSERT_TRUE(start(LIMP, 3));
    cycle(LIMP);
    ASSERT_NE(emeter[LIMP].limp_mode_supported, 0);
    st_.active_leads = 0x09; /* the live lead and the neutral */
    reference_steady(1);
    EXPECT_EQ(run_task(LIMP, 300), 1);
    emeter_t &m = emeter[LIMP];
    EXPECT_EQ(m.cal_status[0], 2);
    EXPECT_EQ(m.cal_status[3], 2);
    EXPECT_NEAR(m.readings[0][2][0].voltage, 230.0, 0.5);
    EXPECT_GT(m.readings[3][2][0].current, 0.0);
    EXPECT_EQ(m.ref_readings[3][2][0].voltage, 230.0);

    /* A meter without limp mode passes at once. */
    ASSERT_TRUE(start(SINGLE, 1));
    cycle(SINGLE);
    st_.active_leads = 0x01;
    EXPECT_EQ(run_task(SINGLE, 300), 1);
    EXPECT_EQ(emeter[SINGLE].cal_status[0], 2);
}

TEST_F(MeterThread, ClockConsumptionInfoUpdateAndTableTasks)
{
    ASSERT_TRUE(start(DYNAMIC, 4));
    cycle(DYNAMIC);
    emeter_t &m = emeter[DYNAMIC];
    st_.active_leads = 0x09;
    m.num_unity_test_currents = 2;
    EXPECT_EQ(run_task(DYNAMIC, 400), 1);
    EXPECT_EQ(m.cal_status[0], 2);
    EXPECT_EQ(m.cal_status[3], 2);
    EXPECT_EQ(m.num_unity_test_currents, 0);

    /* The consumption goes in, but without a final image written in this
       run the meter is not shown calibrated. */
    initial_meter_consumption_level = 4321;
    EXPECT_EQ(run_task(DYNAMIC, 401), 1);
    EXPECT_EQ(m.cal_status[0], 2);
    EXPECT_EQ(m.cal_status[3], 2);
    EXPECT_EQ(log_.count(" 4: Setting consumption to 4321\n"), 1);
    EXPECT_EQ(log_.count(" 4: No final calibration data written in this run - not shown calibrated\n"), 1);

    EXPECT_EQ(run_task(DYNAMIC, 8), 1);
    EXPECT_EQ(m.cal_status[0], 0);
    EXPECT_EQ(log_.count(" 4: Updating info memory\n"), 1);
    EXPECT_EQ(m.info_data.header.calibration_status, -1);

    /* Empty tables pass the check and nothing is stored. */
    EXPECT_EQ(run_task(DYNAMIC, 3), 1);
    EXPECT_EQ(log_.count(" 4: phase correction table OK\n"), 1);
    EXPECT_EQ(log_.count("Phase shift table to the meter"), 0);
    m.phase_corr[3].step[10][1] = 5;
    m.phase_corr[0].frequency_phase_factor = 500;
    set_phase_correction_table(DYNAMIC);
    m.phase_corr[3].step[10][1] = 0;
    EXPECT_EQ(run_task(DYNAMIC, 3), 1);
    EXPECT_EQ(log_.count(" 4: Replacing phase correction table\n"), 1);
    EXPECT_EQ(m.phase_corr[0].frequency_phase_factor, 0);
    EXPECT_EQ(m.upload_table[0], 0);

    /* Codes that are not tasks of the meter thread stay in place. */
    m.task_completion = 0;
    m.task = 402;
    meter_thread_pass(DYNAMIC, &st_);
    EXPECT_EQ(m.task, 402);
    EXPECT_EQ(m.task_completion, 0);
    m.task = 0;
}

TEST_F(MeterThread, PhaseCorrectionUpdateWithoutDynamicCorrection)
{
    ASSERT_TRUE(start(SINGLE, 1));
    cycle(SINGLE);
    st_.active_leads = 0x01;
    emeter[SINGLE].num_unity_test_currents = 3;
    emeter[SINGLE].num_60deg_test_currents = 3;
    EXPECT_EQ(run_task(SINGLE, 5), 1);
    EXPECT_EQ(log_.count(" 1: Update phase correction\n"), 1);
    EXPECT_EQ(emeter[SINGLE].num_unity_test_currents, 0);
    EXPECT_EQ(emeter[SINGLE].num_60deg_test_currents, 0);
    EXPECT_EQ(emeter[SINGLE].cal_status[0], 0);
}

TEST_F(MeterThread, CalibrationDataRequestsAreServedBetweenPollSteps)
{
    ASSERT_TRUE(start(SINGLE, 1));
    std::atomic<int> served{0};
    std::thread gui([&] {
        request_get_calibration_data(SINGLE);
        served = 1;
        request_set_calibration_data(SINGLE);
        served = 2;
    });
    for (int i = 0; i < 400 && served < 2; i++)
    {
        meter_thread_pass(SINGLE, &st_);
        usleep(10000);
    }
    gui.join();
    EXPECT_EQ(served, 2);
    EXPECT_EQ(emeter[SINGLE].get_calibration_data_requested, 0);
    EXPECT_EQ(emeter[SINGLE].set_calibration_data_requested, 0);
    EXPECT_EQ(log_.count(" 1: Calibration data from the meter:\n"), 1);
    EXPECT_EQ(log_.count(" 1: Calibration data to the meter:\n"), 1);
}

TEST_F(MeterThread, LineThatCannotBeOpenedMarksTheSlotGone)
{
    const int slot = 7;
    meter_initialise_working_data(slot);
    emeter[slot].device_name = (char *) "/nonexistent/meter-line";
    emeter[slot].baud_rate = 2400;
    opened_.push_back(slot);
    EXPECT_EQ(meter_thread(reinterpret_cast<void *>((intptr_t) slot)), nullptr);
    EXPECT_EQ(emeter[slot].gone, 1);
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(emeter[slot].cal_status[c], 4);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Cannot open e-meter serial port '/nonexistent/meter-line'");
    EXPECT_EQ(log_.count(" 7: Serial open failed /nonexistent/meter-line\n"), 1);
    EXPECT_EQ(log_.count(" 7: Failed to init - /nonexistent/meter-line at 2400 baud\n"), 1);
    EXPECT_EQ(request_get_calibration_data(slot), 0);
    EXPECT_EQ(emeter[slot].get_calibration_data_requested, 0);
}

TEST_F(MeterThread, MeterThatVanishesMidTaskFailsIt)
{
    benchsim_process own;
    const int slot = 8;
    start_on_own_bench(own, "vanishing", {}, slot);
    if (HasFatalFailure())
        return;

    reference_steady(0);
    std::thread killer([&] {
        usleep(800000);
        own.stop();
    });
    EXPECT_EQ(run_task(slot, 100), 2);
    killer.join();
    EXPECT_EQ(emeter[slot].cal_status[0], 4);
    EXPECT_EQ(emeter[slot].meter_msg.no_response, 1);
    EXPECT_GE(log_.count(" 8: No valid response from UUT\n"), 1);
}

/* A measurement that runs out of time while the reference is not steady
   ends at the settle limit, unfinished: the fault is not the meter's, so it
   is not failed, nothing is stored and its channels show no result. When
   the control thread ends the step on the reference's fault first, the
   measurement ends then, the same way. */
TEST_F(MeterThread, MeasurementWithoutASteadyReferenceEndsUnfailedAtTheSettleLimit)
{
    struct measurement
    {
        int slot;
        int meter;
        int leads;
        int task;
        int settle_limit_ms;
        int fault_after_ms; /* when the control thread ends the step, -1 never */
        const char *line;
    };
    const measurement cases[] = {
        {SINGLE, 1, 0x01, 100, 400, -1,
         " 1: No snapshot at unity test step 0 - the reference meter gave no steady, matching readings; "
         "meter not failed\n"},
        {SINGLE, 1, 0x01, 203, 400, -1,
         " 1: No snapshot at 60 degree test step 3 - the reference meter gave no steady, matching readings; "
         "meter not failed\n"},
        {LIMP, 3, 0x09, 300, 400, -1,
         " 3: No snapshot at limp-mode test step 0 - the reference meter gave no steady, matching readings; "
         "meter not failed\n"},
        {SINGLE, 1, 0x01, 100, 60000, 300,
         " 1: No snapshot at unity test step 0 - the reference meter gave no steady, matching readings; "
         "meter not failed\n"},
    };
    for (const measurement &t : cases)
    {
        SCOPED_TRACE(t.task);
        captured_log log;
        ASSERT_TRUE(start(t.slot, t.meter));
        cycle(t.slot);
        st_.active_leads = t.leads;
        st_.pause_ms = 20;
        st_.settle_limit_ms = t.settle_limit_ms;
        reference_steady(0);
        shared_store(&cal_control.reference_fault, 0);
        emeter_t &m = emeter[t.slot];
        auto began = std::chrono::steady_clock::now();
        {
            stop_after guard(10000);
            std::thread control([&] {
                if (t.fault_after_ms < 0)
                    return;
                usleep(t.fault_after_ms * 1000);
                shared_store(&cal_control.reference_fault, 1);
            });
            EXPECT_EQ(run_task(t.slot, t.task), 2);
            control.join();
        }
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(cal_control.stop_calibration, 0) << "ended by the stop request, not the limit";
        /* The task reads its limit on a clock of whole milliseconds: it may
           end a fraction of one before this clock's count. */
        EXPECT_GE(secs, (t.fault_after_ms < 0 ? t.settle_limit_ms : t.fault_after_ms) / 1000.0 - 0.002);
        EXPECT_EQ(log.count(t.line), 1);
        EXPECT_EQ(log.count("meter failed"), 0);
        EXPECT_EQ(st_.failed, 0);
        for (int c = 0; c < 4; c++)
            EXPECT_EQ(m.cal_status[c], 0) << c;
        /* The measurement still uses up its place, as a stopped one does. */
        EXPECT_EQ(m.num_unity_test_currents, t.task == 100 ? 1 : 0);
        EXPECT_EQ(m.num_60deg_test_currents, t.task == 203 ? 1 : 0);
    }
}

/* A meter whose own readings never settle while the reference is sound
   fails at the settle limit: that fault is its own. */
TEST_F(MeterThread, MeterThatNeverSettlesBesideASoundReferenceFails)
{
    benchsim_process own;
    const int slot = 8;
    start_on_own_bench(own, "noisy", {"--set", "meter-1:noise=0.05"}, slot);
    if (HasFatalFailure())
        return;
    st_.pause_ms = 20;
    st_.settle_limit_ms = 1500;
    reference_steady(1);
    {
        stop_after guard(20000);
        EXPECT_EQ(run_task(slot, 100), 2);
    }
    EXPECT_EQ(log_.count(" 8: Readings not settled within 1.5 s at unity test step 0 - meter failed (no snapshot "
                         "of leads 0x1)\n"),
              1);
    EXPECT_EQ(log_.count("the reference meter gave no"), 0);
    EXPECT_EQ(emeter[slot].cal_status[0], 4);
}

TEST_F(MeterThread, NoSnapshotBesideAnImplausibleOrSilentReference)
{
    struct reference_fault
    {
        const char *name;
        void (*apply)();
        int bad_lines; /* whether the reference check logs its refusal */
    };
    const reference_fault faults[] = {
        {"reference current far from the requested one",
         [] { generator.requested_settings.phase[0].current = 5.0; }, 1},
        {"reference not answering", [] { ref_meter_readings.no_response = 1; }, 0},
        {"reference readings frozen",
         [] {
             ref_meter_readings.type = REF_METER_TYPE_PTS3_3;
             ref_meter_readings.staleness.frozen = 1;
         },
         0},
    };
    struct measurement
    {
        int slot;
        int meter;
        int leads;
        int task;
        int kind;
    };
    const measurement kinds[] = {
        {SINGLE, 1, 0x01, 101, SNAPSHOT_UNITY},
        {LIMP, 3, 0x09, 300, SNAPSHOT_LIMP},
    };
    for (const reference_fault &f : faults)
        for (const measurement &t : kinds)
        {
            SCOPED_TRACE(std::string(f.name) + ", task " + std::to_string(t.task));
            bench_defaults();
            captured_log log;
            ASSERT_TRUE(start(t.slot, t.meter));
            cycle(t.slot);
            emeter_t &m = emeter[t.slot];
            st_.active_leads = t.leads;
            st_.pause_ms = 20;
            st_.settle_limit_ms = 1000;
            m.num_unity_test_currents = 0;
            m.num_60deg_test_currents = 0;
            for (int c = 0; c < 4; c++)
            {
                m.readings[c][t.kind][0] = {};
                m.ref_readings[c][t.kind][0] = {};
                m.readings[c][t.kind][0].voltage = -1.0;
                m.ref_readings[c][t.kind][0].voltage = -1.0;
            }
            reference_steady(1);
            f.apply();
            {
                stop_after guard(10000);
                EXPECT_EQ(run_task(t.slot, t.task), 2);
            }
            /* The meter's own readings settled: only the reference held the
               snapshot back. */
            EXPECT_EQ(m.av_readings[0].reference_valid, 1);
            EXPECT_EQ(log.count("ok_leads 1"), 0);
            EXPECT_EQ(log.count("the reference meter gave no steady, matching readings; meter not failed"), 1);
            EXPECT_EQ(log.count("meter failed"), 0);
            EXPECT_EQ(log.count("Reference current bad - 50.00000A != 5.00000A\n") > 0,
                      f.bad_lines == 1);
            for (int c = 0; c < 4; c++)
            {
                EXPECT_EQ(m.cal_status[c], 0) << c;
                /* Nothing of a refused snapshot is stored, not even the
                   reference voltage read before the current was found bad. */
                EXPECT_EQ(m.readings[c][t.kind][0].voltage, -1.0) << c;
                EXPECT_EQ(m.ref_readings[c][t.kind][0].voltage, -1.0) << c;
                EXPECT_EQ(m.ref_readings[c][t.kind][0].current, 0.0) << c;
            }
            EXPECT_EQ(m.num_unity_test_currents, t.kind == SNAPSHOT_UNITY ? 1 : 0);
            EXPECT_EQ(m.num_60deg_test_currents, 0);
        }
}

/* A meter is shown calibrated only at the end of a run in which its final
   image went in and was read back: the next run, a clock setting without a
   sanity check or an update of the scaling factors, does not show it
   calibrated again. */
TEST_F(MeterThread, CalibratedOnlyByAFinalImageOfTheSameRun)
{
    ASSERT_TRUE(start(SINGLE, 1));
    st_.pause_ms = 20;
    cycle(SINGLE);
    reference_steady(1);
    cal_control.calibration_in_progress = 1;
    for (int task : {1, 2, 101, 4, 401})
        EXPECT_EQ(run_task(SINGLE, task), 1) << task;
    expect_cal_status(SINGLE, {3, 0, 0, 3});
    EXPECT_EQ(log_.count(" 1: Calibration data read back differs"), 0);

    cal_control.calibration_in_progress = 0;
    meter_thread_pass(SINGLE, &st_);
    cal_control.calibration_in_progress = 1;
    for (int task : {400, 2, 401})
        EXPECT_EQ(run_task(SINGLE, task), 1) << task;
    expect_cal_status(SINGLE, {2, 0, 0, 2});
    EXPECT_EQ(log_.count(" 1: No final calibration data written in this run - not shown calibrated\n"), 1);
    cal_control.calibration_in_progress = 0;
}

/* A meter with dynamic phase correction gets its scaling factors, and its
   phase table built from the test currents of the run, but no command
   carries the table to it: its phase error stays, so it never shows
   calibrated and the log says why. With one test current there is no table
   to build, and nothing fails for it. */
TEST_F(MeterThread, DynamicPhaseMeterGetsItsTableBuiltButIsNeverShownCalibrated)
{
    ASSERT_TRUE(start(DYNAMIC, 4));
    st_.pause_ms = 20;
    cycle(DYNAMIC);
    reference_steady(1);
    cal_control.calibration_in_progress = 1;
    emeter_t &m = emeter[DYNAMIC];
    int built = 0, none = 0, runs = 0; /* the log lines so far */
    for (int currents : {2, 1})
    {
        SCOPED_TRACE(currents);
        (currents >= 2 ? built : none)++;
        runs++;
        for (int task : {1, 2})
            ASSERT_EQ(run_task(DYNAMIC, task), 1) << task;
        ASSERT_EQ(st_.active_leads, 0x09);
        /* Snapshots beside a reference that reads what the meter reads. */
        for (int c : {0, 3})
            for (int i = 0; i < currents; i++)
            {
                double amps = i == 0 ? 5.0 : 50.0;
                readings_t unity = {}, sixty = {};
                unity.voltage = sixty.voltage = 230.0;
                unity.current = sixty.current = amps;
                unity.active_power = 230.0 * amps;
                sixty.active_power = 230.0 * amps * 0.5;
                m.readings[c][SNAPSHOT_UNITY][i] = m.ref_readings[c][SNAPSHOT_UNITY][i] = unity;
                m.readings[c][SNAPSHOT_60DEG][i] = m.ref_readings[c][SNAPSHOT_60DEG][i] = sixty;
                m.ref_readings[c][SNAPSHOT_60DEG][i].reactive_power = 230.0 * amps * std::sqrt(3.0) / 2.0;
            }
        m.num_unity_test_currents = m.num_60deg_test_currents = currents;
        EXPECT_EQ(run_task(DYNAMIC, 4), 1);
        EXPECT_EQ(m.num_unity_test_currents, currents); /* kept for the table */
        EXPECT_EQ(run_task(DYNAMIC, 5), 1);
        EXPECT_EQ(m.num_unity_test_currents, 0);
        EXPECT_EQ(log_.count(" 4: Phase correction table built, not written - no command carries it to the meter\n"),
                  built);
        EXPECT_EQ(log_.count(" 4: No test currents to build the phase table from\n"), none);
        EXPECT_EQ(run_task(DYNAMIC, 401), 1);
        expect_cal_status(DYNAMIC, {2, 0, 0, 2});
        EXPECT_EQ(log_.count(" 4: Scaling factors written, phase error not corrected - no command carries the "
                             "phase correction table to the meter\n"),
                  runs);
    }
    cal_control.calibration_in_progress = 0;
}

/* A meter that refuses everything is there but gives nothing: its refused
   configuration is not taken for one, its readings are asked again and
   still refused, and it fails the active-lead check on the phases the bench
   is configured for (it never said which it has). */
TEST_F(MeterThread, MeterRefusingEveryRequestIsNeverDecodedAndFails)
{
    ASSERT_TRUE(start(REFUSING, 6));
    EXPECT_EQ(cycle(REFUSING), (std::vector<int>{0, 1, 0}));
    cycle(REFUSING);
    emeter_t &m = emeter[REFUSING];
    EXPECT_EQ(log_.count(" 6: Password not accepted\n"), 1);
    EXPECT_EQ(log_.count(" 6: Command 86 refused by the meter\n"), 2);
    EXPECT_EQ(log_.count("phases:"), 0);
    EXPECT_EQ(m.num_phases, 0);
    EXPECT_EQ(m.valid_phases, 0);
    EXPECT_EQ(m.meter_msg.no_response, 1);

    EXPECT_EQ(run_task(REFUSING, 2), 2);
    EXPECT_EQ(log_.count(" 6: Command 97 refused by the meter\n"), 1);
    EXPECT_EQ(log_.count(" 6: Active lead check failed - meter failed\n"), 1);
    expect_cal_status(REFUSING, {4, 4, 4, 0});
}

/* A meter that never answered fails the first task of the run and ends it
   failed on every channel it would have; the run's later tasks leave it
   alone at once. */
TEST_F(MeterThread, MeterSilentFromTheStartEndsTheRunFailed)
{
    ASSERT_TRUE(start(SILENT, 5));
    cal_control.calibration_in_progress = 1;
    reference_steady(1);
    for (int task : {400, 1, 2, 101, 4, 5, 401})
        EXPECT_EQ(run_task(SILENT, task), 2) << task;
    expect_cal_status(SILENT, {4, 4, 4, 0});
    EXPECT_EQ(log_.count(" 5: Clock setting failed - meter failed\n"), 1);
    EXPECT_EQ(log_.count("No valid response from UUT"), 1);
    EXPECT_EQ(log_.count("Calibration data to the meter"), 0);
}

/* With the meters' own password different from the configured one every
   write is refused: each write task fails with the refusal and its cause
   logged, and the meter's factors are what they were. With the right
   password the same meter takes the writes. */
TEST_F(MeterThread, WrongPasswordFailsEveryWriteAndChangesNoFactor)
{
    benchsim_process own;
    ASSERT_TRUE(own.start(work_dir + "/locked", {"-m", "1", "--no-errors", "--no-pacing", "--latency",
                                                 "1", "--password", "1234abcd"}));
    const int slot = 9;
    ASSERT_TRUE(start(slot, 1, &own));
    std::string truth_before = own.truth();
    ASSERT_NE(truth_before, "");
    emeter_password = 0x1111;
    while (take_display_code())
        ;
    cycle(slot);
    cycle(slot);
    /* Said when the refusals begin, not at every cycle; readings go on. */
    EXPECT_EQ(log_.count(" 9: Password not accepted\n"), 1);
    EXPECT_EQ(emeter[slot].meter_msg.no_response, 0);
    EXPECT_EQ(emeter[slot].num_phases, 1);
    std::vector<std::string> status_texts;
    char text[DISPLAY_TEXT_SIZE];
    while (int code = take_display_message(text, sizeof(text)))
        if (code == DISPLAY_STATUS)
            status_texts.push_back(text);
    EXPECT_EQ(status_texts,
              (std::vector<std::string>{"Meter 10: password not accepted - writes to the meter will be refused"}));

    reference_steady(1);
    struct write_task
    {
        int task;
        const char *refused;
        const char *failed;
        std::function<void()> prepare;
    };
    const write_task writes[] = {
        {400, "Clock write", "Clock setting", [] {}},
        {401, "Consumption write", "Consumption setting", [] {}},
        {8, "Calibration data write", "Calibration data write", [] {}},
        /* Defaults far from the meter's factors: the image is to be replaced. */
        {1, "Calibration data write", "Calibration data write",
         [&] { emeter[slot].default_scaling[3].active_power = 14000; }},
        /* A measurement needs no password: the snapshot to calibrate from. */
        {4, "Calibration data write", "Calibration data write",
         [&] { EXPECT_EQ(run_task(slot, 101), 1); }},
    };
    for (const write_task &w : writes)
    {
        SCOPED_TRACE(w.task);
        meter_thread_pass(slot, &st_); /* no run in progress: the meter takes part again */
        update_cal_status(slot, 0x0F, CAL_STATUS_INACTIVE);
        st_.active_leads = 0x09;
        w.prepare();
        captured_log log;
        EXPECT_EQ(run_task(slot, w.task), 2);
        expect_cal_status(slot, {4, 0, 0, 4});
        EXPECT_EQ(log.count(" 9: Password not accepted\n"), 1);
        EXPECT_EQ(log.count(std::string(" 9: ") + w.refused + " refused - password not accepted\n"), 1);
        EXPECT_EQ(log.count(std::string(" 9: ") + w.failed + " failed - meter failed\n"), 1);
        EXPECT_EQ(emeter[slot].task_completion, 2);
    }
    EXPECT_EQ(own.truth(), truth_before) << "a factor changed";

    emeter_password = 0x1234abcd;
    meter_thread_pass(slot, &st_);
    EXPECT_EQ(run_task(slot, 400), 1);
    expect_cal_status(slot, {2, 0, 0, 2});
}

/* Leads below the active-lead threshold: the meter fails at the check, the
   log says why, and nothing is written into it. Measurements and updates
   handed to a meter without an active lead fail the same way instead of
   passing untouched, the limp-mode test among them. */
TEST_F(MeterThread, EmptyLeadMaskFailsTheMeterAndWritesNothing)
{
    benchsim_process own; /* 5 A: 1150 W a lead */
    ASSERT_TRUE(own.start(work_dir + "/low-current", {"-m", "1", "-P", "limp", "--no-errors",
                                                      "--no-pacing", "--latency", "1", "--current",
                                                      "5"}));
    const int slot = 10;
    ASSERT_TRUE(start(slot, 1, &own));
    std::string truth_before = own.truth();
    ASSERT_NE(truth_before, "");
    cycle(slot);
    reference_steady(1);

    EXPECT_EQ(run_task(slot, 2), 2);
    EXPECT_EQ(st_.active_leads, 0);
    EXPECT_EQ(log_.count("10: No active lead found - meter failed\n"), 1);
    expect_cal_status(slot, {4, 0, 0, 4});
    EXPECT_EQ(run_task(slot, 4), 2);

    for (int task : {300, 101, 4, 401})
    {
        SCOPED_TRACE(task);
        meter_thread_pass(slot, &st_); /* no run in progress: the meter takes part again */
        update_cal_status(slot, 0x0F, CAL_STATUS_INACTIVE);
        captured_log log;
        EXPECT_EQ(run_task(slot, task), 2);
        EXPECT_EQ(log.count("10: No active lead found - meter failed\n"), 1);
        expect_cal_status(slot, {4, 0, 0, 4});
    }
    EXPECT_EQ(log_.count("Calibration data to the meter"), 0);
    EXPECT_EQ(log_.count("Setting consumption"), 0);
    EXPECT_EQ(own.truth(), truth_before);
}

/* A meter whose line goes away during a run fails for the rest of that run,
   even once it answers again on its reopened line; from the next run on it
   calibrates as any other. */
TEST_F(MeterThread, MeterWhoseLineVanishesAndReturnsRejoinsFromTheNextRun)
{
    benchsim_process own;
    ASSERT_TRUE(own.start(work_dir + "/returning", {"-m", "1", "--no-errors", "--no-pacing",
                                                    "--latency", "1", "--set",
                                                    "meter-1:vanish=4,return=2"}));
    const int slot = 11;
    ASSERT_TRUE(start(slot, 1, &own));
    const std::string &name = names_[slot];
    st_.pause_ms = 50;
    cycle(slot);

    /* The first run: the line goes away during a measurement. */
    cal_control.calibration_in_progress = 1;
    reference_steady(1);
    EXPECT_EQ(run_task(slot, 1), 1);
    EXPECT_EQ(run_task(slot, 2), 1);
    EXPECT_EQ(st_.active_leads, 0x09);
    reference_steady(0);
    EXPECT_EQ(run_task(slot, 100), 2);
    expect_cal_status(slot, {4, 0, 0, 4});

    /* Closed, reopened on its back-off once the device is back, answering:
       but still out of this run. */
    for (int i = 0; i < 1000 && log_.count("11: Meter answering again") == 0; i++)
        meter_thread_pass(slot, &st_);
    EXPECT_EQ(log_.count("11: Line failed - " + name + " closed, reopening in 1 s\n"), 1);
    EXPECT_EQ(log_.count("11: Line reopen failed - " + name + ", next try in 2 s\n"), 1);
    EXPECT_EQ(log_.count("11: Line reopened - " + name + "\n"), 1);
    EXPECT_EQ(log_.count("11: Meter answering again - it takes part from the next run\n"), 1);
    EXPECT_EQ(emeter[slot].meter_msg.no_response, 0);
    reference_steady(1);
    /* No later task of the run reaches it: nothing measured, nothing
       written into it, its counters and clock and consumption left alone. */
    size_t writes = log_.count("11: Calibration data to the meter:\n");
    for (int task : {101, 201, 300, 4, 5, 400, 401, 500})
        EXPECT_EQ(run_task(slot, task), 2) << task;
    expect_cal_status(slot, {4, 0, 0, 4});
    EXPECT_EQ(log_.count("11: Calibration data to the meter:\n"), writes);
    EXPECT_EQ(log_.count("11: Setting consumption"), 0u);
    EXPECT_EQ(emeter[slot].info_data.header.calibration_status, -1);

    /* The run ends; in the next one the meter is calibrated. */
    cal_control.calibration_in_progress = 0;
    meter_thread_pass(slot, &st_);
    cal_control.calibration_in_progress = 1;
    for (int task : {400, 1, 2, 101, 4, 401})
        EXPECT_EQ(run_task(slot, task), 1) << task;
    expect_cal_status(slot, {3, 0, 0, 3});
    EXPECT_EQ(emeter[slot].info_data.header.calibration_status, 0);
    cal_control.calibration_in_progress = 0;
}
