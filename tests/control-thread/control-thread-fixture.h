/*
 * Runs calbench's control thread with the manual source and reference
 * (their real threads) for a test program, and offers the steps a test
 * takes on it: set a pattern, press the operator's buttons, look at the
 * log written since the test began and at the progress display codes.
 */
#ifndef CALBENCH_TESTS_CONTROL_THREAD_FIXTURE_H
#define CALBENCH_TESTS_CONTROL_THREAD_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <pthread.h>
#include <string>
#include <vector>

#include "control/cal-control.h"
#include "control/calibration-control.h"
#include "control/startup.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "tests/control-thread/thread-test-util.h"
#include "tests/support/scratch-dir.h"

inline void start_detached(void *(*body)(void *))
{
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, body, nullptr) != 0)
        abort();
    pthread_attr_destroy(&attr);
}

/* The run log in a scratch directory that lives as long as the program
   (removed at exit; the threads' stream stays open until then). */
inline test_log &bench_log()
{
    static scratch_dir dir;
    static test_log log(dir.file("cal-log.txt"));
    return log;
}

/* The records as start-up leaves them with the manual reference and idle
   settings of 230 V, 5 A, 0 degrees, 50 Hz. */

inline void prepare_bench_records(int generator_type)
{
    bench_log();
    initialise_records();
    idle_test = {0, 230.0, 5.0, 0.0, 50.0, 0, VERIFY_DEFAULT_LIMIT};
    generator.type = generator_type;
    ref_meter_readings.type = REF_METER_TYPE_MANUAL;
    display_recorder::install();
}

inline void set_pattern(std::initializer_list<test_step_t> steps)
{
    int n = 0;
    for (const test_step_t &s : steps)
        test_step[n++] = s;
    test_step[n] = test_step_t{};
    num_test_steps = n;
}

inline test_step_t step(int type, double current = 5.0, double phase = 0.0, int duration = 0)
{
    return test_step_t{type, 230.0, current, phase, 50.0, duration, VERIFY_DEFAULT_LIMIT};
}

inline void press(int *request)
{
    shared_store(request, 1);
}

/* The log written since the fixture began. */
class log_since
{
  public:
    log_since() : mark_(bench_log().text().size()) {}
    std::string text() const { return bench_log().text().substr(mark_); }
    size_t count(const std::string &s) const { return count_occurrences(text(), s); }
    bool contains(const std::string &s) const { return count(s) > 0; }
    bool wait_for(const std::string &s, size_t times = 1, double seconds = 60.0) const
    {
        return wait_until([&] { return count(s) >= times; }, seconds);
    }
    /* Each text occurs, in this order. */
    bool in_order(std::initializer_list<std::string> texts) const
    {
        std::string t = text();
        size_t at = 0;
        for (const std::string &s : texts)
        {
            at = t.find(s, at);
            if (at == std::string::npos)
                return false;
            at += s.size();
        }
        return true;
    }

  private:
    size_t mark_;
};

/* The progress and end-of-run codes posted so far, in order. */
inline std::vector<display_record> progress_records()
{
    std::vector<display_record> out;
    for (const display_record &r : display_recorder::records())
        if (r.code == DISPLAY_PROGRESS || r.code == DISPLAY_RUN_ENDED)
            out.push_back(r);
    return out;
}

inline bool control_idle()
{
    return !shared_load(&cal_control.calibration_in_progress) && !shared_load(&cal_control.meter_info_update_in_progress) &&
           !shared_load(&cal_control.begin_calibration) && !shared_load(&cal_control.update_meter_info) &&
           !shared_load(&cal_control.start_generator) && !shared_load(&cal_control.stop_generator);
}

#endif
