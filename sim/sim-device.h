// What every virtual device offers the line it sits on. The line (sim-line)
// owns the pseudo-terminal, the timing and the injected faults; the device
// model owns its protocol: it finds request frames in the received bytes,
// builds the answer to each, and knows how to damage an answer's checksum.
// One unit per device model implements this interface.
#ifndef SIM_DEVICE_H
#define SIM_DEVICE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef std::vector<uint8_t> sim_bytes_t;

class sim_device_t
{
public:
    virtual ~sim_device_t() = default;
    // Feed received bytes; each complete, valid request frame is appended
    // to `requests` (framing bytes included, preamble left out).
    virtual void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) = 0;
    // The answer to one request; `refuse` asks for the device's answer for a
    // refused command. An empty result means the device stays silent.
    // `now` is a monotonic time in seconds.
    virtual sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) = 0;
    // Spoil the checksum of an answer built by answer().
    virtual void corrupt(sim_bytes_t &reply) = 0;
    // Called once by the line when it begins serving, with the monotonic
    // time its own times count from (vanish, the onset of the faults), so
    // that the device's faults can begin at the same moment as the line's.
    virtual void begin(double now) { (void) now; }
    // Called a few times a second with the monotonic time, so that the
    // device can integrate what it measures between requests.
    virtual void tick(double now) { (void) now; }
    // Called when nothing has arrived on the line for a while (50 ms), so
    // that a device whose requests carry no end mark can end the one it
    // holds; like receive(), it appends what it ends to `requests`.
    virtual void pause(std::vector<sim_bytes_t> &requests) { (void) requests; }
    // How many bytes at the start of the answer just built go out as a
    // burst of their own, the rest following after a pause long enough for
    // the host to end its read (SIM_BURST_GAP_MS); 0: the answer is one burst.
    virtual size_t first_burst() const { return 0; }
    // What the device sends on its own, unasked, once it is due (an
    // instrument that prints its readings); empty when nothing is due.
    // Called by the line several times a second with the monotonic time,
    // while the line is up. What it returns goes out as an answer does
    // (line time, latency and the line's faults), without a request.
    virtual sim_bytes_t spontaneous(double now)
    {
        (void) now;
        return {};
    }
};

enum { SIM_BURST_GAP_MS = 100 };

// A device that keeps a log of the requests it did not take (not
// understood, refused on purpose, or not expected at all), so that a
// mismatch with the host shows. Each entry also goes to the hook when one
// is set (the run writes it to the device's log file).
class sim_logged_device_t : public sim_device_t
{
public:
    // The entries in arrival order: "why: 'request'".
    std::vector<std::string> unknown_commands() const;
    void set_unknown_hook(const std::function<void(const std::string &)> &hook);

protected:
    // Log one request the device did not take: `why` and the request as the
    // model shows it.
    void note_unknown(const std::string &request, const char *why);

private:
    mutable std::mutex lock_;        // guards unknown_ and hook_
    std::vector<std::string> unknown_;
    std::function<void(const std::string &)> hook_;
};

// Bytes as the logs show them: two hex digits each, separated by spaces.
std::string sim_hex_text(const uint8_t *p, size_t n);

#endif
