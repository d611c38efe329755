/* A scripted peer for the bench protocol libraries: it holds the device end
   of a pseudo-terminal, records every byte the library sends, and answers
   each complete line from a table of replies (a line without a reply gets
   none). Replies for one line may be queued to change from call to call.
   A line ends in a line feed, or in the end byte given for a bench that
   sends frames; the table's keys leave the end out. */
#ifndef CALBENCH_TEST_SCRIPTED_BENCH_H
#define CALBENCH_TEST_SCRIPTED_BENCH_H

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pty-peer.h"

class scripted_bench
{
  public:
    explicit scripted_bench(char end = '\n');
    const std::string &device() const { return peer_->device(); }

    /* Every later request of this line is answered with reply. */
    void answer(const std::string &line, const std::string &reply);
    /* The next requests of this line get these replies first, in order. */
    void answer_once(const std::string &line, const std::string &reply);

    std::string sent();   /* everything received so far */
    void clear_sent();

  private:
    std::vector<std::string> reply_to(const std::string &bytes);
    char end_;
    std::mutex lock_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, std::deque<std::string>> once_;
    std::string sent_;
    std::string line_;
    std::unique_ptr<pty_peer> peer_; /* last: it stops before the tables go */
};

#endif
