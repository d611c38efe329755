/* A device end of a pseudo-terminal for driver tests: every burst of bytes
   the driver writes counts as one request (the drivers wait for an answer
   before they write again) and is answered by the test's responder, whose
   reply may come in several bursts. Every request is kept. */
#ifndef CALBENCH_TEST_PTY_PEER_H
#define CALBENCH_TEST_PTY_PEER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* A new pseudo-terminal in raw mode: its master (the device end), with the
   host's device name in *device. Aborts the test program when none can be
   had. */
int open_raw_pty(std::string *device);

class pty_peer
{
  public:
    /* The reply to one request: bursts written 50 ms apart (none: silence). */
    typedef std::function<std::vector<std::string>(const std::string &request)> responder_t;

    explicit pty_peer(responder_t responder);
    ~pty_peer();
    const std::string &device() const { return slave_; }
    std::vector<std::string> requests();
    /* Every byte received so far run together (writes may arrive in one
       read), once there are at least n of them or after timeout_ms. */
    std::string received(size_t n, int timeout_ms = 2000);
    void set_responder(responder_t responder);

  private:
    void serve();
    int master_ = -1;
    std::string slave_;
    std::mutex lock_;
    responder_t responder_;
    std::vector<std::string> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#endif
