/*
 * Helpers for tests that run calbench's worker threads: a run log the tests
 * can read while threads write it, a recorder of the display codes posted
 * with the progress values of that moment, condition waits with generous
 * limits, and fake meter threads that play the meter side of the task
 * hand-over.
 */
#ifndef CALBENCH_TESTS_THREAD_TEST_UTIL_H
#define CALBENCH_TESTS_THREAD_TEST_UTIL_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/meter-record.h"
#include "tests/support/text-count.h"

/* Waits until pred() holds, polling every 10 ms; false after the limit. */
inline bool wait_until(const std::function<bool()> &pred, double seconds = 30.0)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/* A consistent copy of the generator's requested settings. */
inline generator_settings_t requested()
{
    generator_settings_t r;
    generator_read_requested(&r);
    return r;
}

/* Points log_file at a fresh file. The stream is never closed: detached
   threads may still write to it after the test. */
class test_log
{
  public:
    explicit test_log(const std::string &path) : path_(path)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr)
            abort();
        streams().push_back(f);
        log_file = f;
    }
    std::string text() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
    bool wait_for(const std::string &s, double seconds = 30.0) const
    {
        return wait_until([&] { return contains(s); }, seconds);
    }
    size_t count(const std::string &s) const { return count_occurrences(text(), s); }

  private:
    static std::vector<FILE *> &streams()
    {
        static std::vector<FILE *> all;
        return all;
    }
    std::string path_;
};

/* One posted display code with the progress display's values when it was
   posted. */
struct display_record
{
    int code;
    int progress;
    int sub_progress;
    std::string stage;
};

/* Records every display code in posting order: the queue's wake-up hook
   drains the queue in the posting thread, right after the post. */
class display_recorder
{
  public:
    static void install()
    {
        set_display_wake(drain);
        drain();
    }
    static std::vector<display_record> records()
    {
        std::lock_guard<std::mutex> g(lock());
        return all();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(lock());
        all().clear();
    }
    static size_t count(int code)
    {
        size_t n = 0;
        for (const display_record &r : records())
            n += r.code == code;
        return n;
    }

  private:
    /* Never destroyed: detached threads may still post while the test
       program exits. */
    static std::mutex &lock()
    {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static std::vector<display_record> &all()
    {
        static std::vector<display_record> *v = new std::vector<display_record>;
        return *v;
    }
    static void drain()
    {
        std::lock_guard<std::mutex> g(lock());
        char stage[DISPLAY_TEXT_SIZE];
        for (int code = take_display_code(); code != 0; code = take_display_code())
        {
            copy_progress_stage(stage, sizeof(stage));
            all().push_back({code, shared_load(&mass_calibrate_progress), shared_load(&mass_calibrate_sub_progress),
                             stage});
        }
    }
};

/* Fake meter threads: one thread plays every configured fake slot, the way
   a meter thread serves its task. */
enum fake_meter_mode
{
    FAKE_DONE,       /* completes every task at once, with success */
    FAKE_HOLD,       /* keeps every task until released */
    FAKE_HONOUR_STOP,/* keeps every task until the operator's stop, then fails it */
    FAKE_DEAD        /* its thread has ended: never serves anything */
};

class fake_meters
{
  public:
    fake_meters() = default;
    ~fake_meters() { stop(); }

    void add(int slot, fake_meter_mode mode)
    {
        static char name[] = "fake";
        shared_store(&emeter[slot].device_name, name);
        shared_store(&emeter[slot].task, 0);
        shared_store(&emeter[slot].task_completion, 0);
        shared_store(&emeter[slot].gone, mode == FAKE_DEAD);
        slots_.push_back({slot, mode, {}, 0});
    }
    void start()
    {
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    void stop()
    {
        if (!running_)
            return;
        running_ = false;
        thread_.join();
        for (const fake_slot &s : slots_)
        {
            shared_store(&emeter[s.slot].device_name, (char *) nullptr);
            shared_store(&emeter[s.slot].gone, 0);
        }
    }
    /* Completes the tasks held by every slot, with success. */
    void release()
    {
        std::lock_guard<std::mutex> g(lock_);
        for (fake_slot &s : slots_)
            s.released = 1;
    }
    std::vector<int> tasks(int slot)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const fake_slot &s : slots_)
            if (s.slot == slot)
                return s.tasks;
        return {};
    }

  private:
    struct fake_slot
    {
        int slot;
        fake_meter_mode mode;
        std::vector<int> tasks;
        int released;
    };

    static void complete(int slot, int completion)
    {
        shared_store(&emeter[slot].task, CAL_STEP_IDLE);
        shared_store(&emeter[slot].task_completion, completion);
    }

    void loop()
    {
        std::vector<int> serving(slots_.size(), 0);
        while (running_)
        {
            {
                std::lock_guard<std::mutex> g(lock_);
                for (size_t i = 0; i < slots_.size(); i++)
                {
                    fake_slot &s = slots_[i];
                    int task = shared_load(&emeter[s.slot].task);
                    if (s.mode == FAKE_DEAD || task == 0 || shared_load(&emeter[s.slot].task_completion) != 0)
                    {
                        serving[i] = 0;
                        continue;
                    }
                    if (!serving[i])
                    {
                        s.tasks.push_back(task);
                        serving[i] = 1;
                    }
                    if (s.mode == FAKE_DONE || s.released)
                    {
                        /* As a real meter: calibrated by the last task of a
                           calibration, or by a verification it passes. */
                        if (task == CAL_STEP_CHECK_OK || task == CAL_STEP_VERIFY)
                            shared_store(&emeter[s.slot].cal_status[0], (int) CAL_STATUS_COMPLETE);
                        complete(s.slot, 1);
                    }
                    else if (s.mode == FAKE_HONOUR_STOP && shared_load(&cal_control.stop_calibration))
                        complete(s.slot, 2);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<fake_slot> slots_;
    std::mutex lock_;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

#endif
