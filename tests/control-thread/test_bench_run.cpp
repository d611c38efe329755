/* Calibration runs end to end: calbench's real threads (meter threads, the
   manual reference and source, the control thread) against benchsim meters,
   configured from the calibration-config.xml that benchsim writes, with a
   small test pattern at the one operating point the manual source holds. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "control/config.h"
#include "meter/meter-control.h"
#include "tests/control-thread/control-thread-fixture.h"
#include "tests/meter/benchsim-process.h"

namespace
{

const int METERS = 3;

/* At 50 A, the one operating point of the manual source: a lead counts as
   active above 10 kW. */
const char small_pattern[] = "  <test-pattern>\n"
                             "    <step type=\"idle\" voltage=\"230\" current=\"50\" phase=\"0\" duration=\"1\"/>\n"
                             "    <step type=\"set-rtc\"/>\n"
                             "    <step type=\"sanity\" voltage=\"230\" current=\"50\" phase=\"0\"/>\n"
                             "    <step type=\"check-active-leads\"/>\n"
                             "    <step type=\"quick\" voltage=\"230\" current=\"50\" phase=\"0\"/>\n"
                             "    <step type=\"current-step\" voltage=\"230\" current=\"50\" phase=\"0\"/>\n"
                             "  </test-pattern>\n";
const int TASK_STEPS = 5; /* steps of the pattern that hand out a task */

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class bench_run_environment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/calbench-bench-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_dir = tmpl;
        run_dir = work_dir + "/run";
        std::vector<std::string> options = {"-m", std::to_string(METERS), "-P", "single,limp,dynamic",
                                            "--current", "50", "--latency", "1"};
        /* The manual source and reference; a benchsim that offers other
           sources has to be told. */
        std::vector<std::string> manual = options;
        manual.insert(manual.end(), {"--source", "manual"});
        if (!sim.start(run_dir, manual))
        {
            ASSERT_TRUE(sim.start(run_dir, options));
        }
        std::string config = read_file(run_dir + "/calibration-config.xml");
        ASSERT_NE(config.find("calbench -v 230 -c 50 -p 11500"), std::string::npos);
        size_t from = config.find("  <test-pattern>");
        size_t to = config.find("</test-pattern>\n");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
        config.replace(from, to + strlen("</test-pattern>\n") - from, small_pattern);
        std::ofstream(run_dir + "/calibration-config.xml") << config;

        /* As start-up does, in the run directory, without the GUI. */
        ASSERT_EQ(chdir(run_dir.c_str()), 0);
        log_file = fopen("cal-log.txt", "w");
        ASSERT_NE(log_file, nullptr);
        fprintf(log_file, "Starting\n");
        initialise_records();
        ASSERT_EQ(read_configuration(CONFIG_FILE_NAME), 0);
        const char *argv[] = {"calbench", "-v", "230", "-c", "50", "-p", "11500", nullptr};
        optind = 0;
        ASSERT_EQ(apply_options(7, const_cast<char **>(argv)), 0);
        ASSERT_EQ(num_test_steps, 6);
        ASSERT_EQ(pthread_mutex_init(&serial_write_lock, nullptr), 0);
        ASSERT_EQ(pthread_mutex_init(&port_lock, nullptr), 0);
        ASSERT_EQ(pthread_mutex_init(&cal_lock, nullptr), 0);
        display_recorder::install();

        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
            if (emeter[slot].device_name != nullptr)
            {
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                ASSERT_EQ(pthread_create(&emeter[slot].thread, &attr, meter_thread, (void *) (intptr_t) slot), 0);
                pthread_attr_destroy(&attr);
            }
        usleep(100000);
        start_detached(reference_emeter_thread);
        start_detached(generator_thread);
        start_detached(calibration_control_thread);
        ready = true;
    }
    void TearDown() override
    {
        /* The detached threads still poll their lines: the simulator goes
           first, the files stay until the process has ended. */
        sim.stop();
        ASSERT_EQ(chdir("/"), 0);
        if (!getenv("KEEP_BENCH_RUN")) std::filesystem::remove_all(work_dir);
    }
    static std::string work_dir, run_dir;
    static bool ready;
    benchsim_process sim;
};

std::string bench_run_environment::work_dir;
std::string bench_run_environment::run_dir;
bool bench_run_environment::ready = false;

const ::testing::Environment *const bench = ::testing::AddGlobalTestEnvironment(new bench_run_environment);

/* cal-log.txt from the moment the object was made. */
class run_log
{
  public:
    run_log() : mark_(text_all().size()) {}
    std::string text() const { return text_all().substr(mark_); }
    size_t count(const std::string &s) const { return count_occurrences(text(), s); }
    bool wait_for(const std::string &s, double seconds = 300.0) const
    {
        return wait_until([&] { return count(s) > 0; }, seconds);
    }

  private:
    static std::string text_all() { return read_file(bench_run_environment::run_dir + "/cal-log.txt"); }
    size_t mark_;
};

std::vector<int> configured_slots()
{
    std::vector<int> slots;
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
        if (emeter[slot].device_name != nullptr)
            slots.push_back(slot);
    return slots;
}

class BenchRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bench_run_environment::ready) << "the bench could not be set up";
        ASSERT_TRUE(wait_until(control_idle));
        ASSERT_EQ(configured_slots(), (std::vector<int>{0, 1, 2}));
        /* The meters are up and answering before a run begins. */
        ASSERT_TRUE(wait_until(
            [] {
                for (int slot : configured_slots())
                    if (shared_load(&emeter[slot].meter_msg.no_response) != 0)
                        return false;
                return true;
            },
            60.0));
        display_recorder::clear();
    }
};

TEST_F(BenchRun, SmallPatternCompletesForEveryMeter)
{
    run_log log;
    press(&cal_control.begin_calibration);
    /* The pattern measures and writes nothing: every meter does every task,
       and the run says it calibrated none. */
    ASSERT_TRUE(log.wait_for("Calibration failed - no meter calibrated\n")) << log.text();

    EXPECT_EQ(log.count("Calibration started\n"), 1u);
    EXPECT_EQ(log.count("Calibration stopped\n"), 0u);
    /* Each task ended with every meter done and the reference steady. */
    EXPECT_EQ(log.count("0 in progress, 3, 1, 1, 1\n"), (size_t) TASK_STEPS) << log.text();
    for (int slot : configured_slots())
    {
        SCOPED_TRACE(slot);
        EXPECT_EQ(emeter[slot].task, CAL_STEP_IDLE);
        EXPECT_EQ(emeter[slot].task_completion, 1);
        EXPECT_EQ(emeter[slot].gone, 0);
        for (int c = 0; c < 4; c++)
            EXPECT_NE(emeter[slot].cal_status[c], CAL_STATUS_FAILED) << "channel " << c;
    }
    std::vector<display_record> shown = progress_records();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().code, DISPLAY_RUN_ENDED);
    EXPECT_EQ(mass_calibrate_progress, 100);
    EXPECT_STREQ(mass_calibrate_stage, "Calibration failed - no meter calibrated");
    EXPECT_EQ(requested().phase[0].voltage, 0.0);
}

TEST_F(BenchRun, StopMidRunEndsIt)
{
    run_log log;
    press(&cal_control.begin_calibration);
    /* During the clock-setting step, the first that hands out a task. */
    ASSERT_TRUE(log.wait_for(" in progress, "));
    press(&cal_control.stop_calibration);
    ASSERT_TRUE(log.wait_for("Calibration stopped\n")) << log.text();
    EXPECT_EQ(log.count("Calibration complete") + log.count("Calibration failed"), 0u);
    EXPECT_EQ(shared_load(&cal_control.calibration_in_progress), 0);
    EXPECT_EQ(shared_load(&cal_control.stop_calibration), 0);
    EXPECT_EQ(progress_records().back().code, DISPLAY_RUN_ENDED);
    EXPECT_LT(current_calibration_step, num_test_steps);
    EXPECT_EQ(requested().phase[0].voltage, 0.0);
    /* No meter is left holding a task. */
    for (int slot : configured_slots())
        EXPECT_TRUE(wait_until([slot] { return shared_load(&emeter[slot].task_completion) != 0; })) << slot;
}

} // namespace
