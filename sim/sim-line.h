// One virtual serial line: a pseudo-terminal whose slave end the host opens
// by a stable name (a symbolic link in the run directory), the device model
// that answers on it, and the line realism and faults applied to each answer.
// A thread per line reads requests, asks the device for answers and writes
// them after their line time, in one piece; what a device sends unasked (an
// instrument printing its readings) goes out the same way.
#ifndef SIM_LINE_H
#define SIM_LINE_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "sim/sim-device.h"

typedef struct
{
    // Line realism.
    int baud;             // line speed, for the line time of each answer
    int pacing;           // 1: wait the answer's line time before writing it
    int latency_ms;       // extra wait before every answer
    int echo;             // 1: echo each request before the answer (half-duplex line)
    int preamble;         // number of 0xFE bytes sent before each answer
    // Faults.
    int silent;           // 1: never answer
    int drop_every;       // n > 0: leave every n-th answer out
    int corrupt_every;    // n > 0: spoil the checksum of every n-th answer
    int refuse_every;     // n > 0: answer every n-th request with the refusal
    int late_ms;          // > 0: hold every answer this much longer
    int split_ms;         // > 0: send every answer in three pieces this far apart
    double vanish_after;  // > 0: close the pseudo-terminal this many seconds after start
    double return_after;  // >= 0: open a new one this many seconds after vanishing; < 0 never
    double fault_after;   // seconds after start before the faults from silent to split begin
                          // (0: from the start); vanish and return keep their own times
} sim_line_settings_t;

sim_line_settings_t sim_line_default_settings();

// Parse one "key" or "key=value" setting into s. Returns 0, or -1 with a
// message. Keys: baud, pacing, latency, echo, preamble, silent, drop,
// corrupt, refuse, late, split, vanish, return, after.
int sim_line_apply_setting(sim_line_settings_t *s, const std::string &item, std::string *message);

// The value of after=S, the faults' onset: a finite number of seconds, 0 or
// more, written plainly (no sign, no blank). Returns 0, or -1.
int sim_line_parse_onset(const std::string &text, double *out);

typedef struct
{
    std::atomic<int> requests{0};   // good request frames received
    std::atomic<int> answers{0};    // answers written (a device's own output included)
    std::atomic<int> dropped{0};    // answers left out on purpose
    std::atomic<int> opens{0};      // pseudo-terminals opened
} sim_line_counters_t;

class sim_line_t
{
public:
    // link: the path of the stable name, for example "run/meter-1".
    sim_line_t(const std::string &name, const std::string &link, sim_device_t *device,
               const sim_line_settings_t &settings);
    ~sim_line_t();
    sim_line_t(const sim_line_t &) = delete;
    sim_line_t &operator=(const sim_line_t &) = delete;

    // Create the pseudo-terminal and its link. Returns 0, or -1 with errno set.
    int open_line();
    void start();
    void stop();   // stops the thread, closes the line and removes the link

    const std::string &name() const { return name_; }
    const std::string &link() const { return link_; }
    std::string slave_path() const;
    const sim_line_settings_t &settings() const { return settings_; }
    sim_line_counters_t counters;

private:
    void serve();
    void close_line();
    void answer(const sim_bytes_t &request, double now);
    void send_spontaneous(double now);
    int unread() const;      // bytes written to the line that no host has read yet
    bool faults_on(double now) const;   // the onset of the faults has passed
    // One answer (or a device's own output) through the line's timing, and
    // through its faults when `faults`.
    void send(sim_bytes_t reply, bool faults);
    void write_all(const uint8_t *p, size_t n);
    bool wait_ms(int ms);    // false when stopping

    std::string name_;
    std::string link_;
    sim_device_t *device_;
    sim_line_settings_t settings_;
    int master_ = -1;
    int hold_ = -1;          // our own slave descriptor: keeps the line up between host opens
    std::string slave_;      // the line's device name; it changes when a vanished line returns
    mutable std::mutex slave_lock_;
    mutable std::atomic<bool> slave_valid_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    double started_ = -1.0;  // when the thread began serving: what vanish and the faults' onset count from
    int request_count_ = 0;  // requests and answers since the faults' onset
    int answer_count_ = 0;
};

double sim_monotonic_seconds();

#endif
