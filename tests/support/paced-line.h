/* The device end of a pseudo-terminal that speaks on a schedule of its
   own: pieces of bytes, each after a pause, written from a thread of its
   own, if asked only once the host has sent something, and if asked a
   hang-up once the host has read every byte. With the host's port opened
   with a quiet gap of seconds this shows where a read ends: a read that
   waited for the gap would take the later pieces as well. The hang-up ends
   a read, or a collection, that would otherwise wait the gap out. */
#ifndef CALBENCH_TEST_PACED_LINE_H
#define CALBENCH_TEST_PACED_LINE_H

#include <string>
#include <thread>
#include <vector>

class paced_line
{
  public:
    struct piece
    {
        int pause_ms;      /* before the bytes go out */
        std::string bytes;
    };

    paced_line();
    ~paced_line();
    const std::string &device() const { return slave_; }
    /* Opens the host's end at 9600 baud with a quiet gap of gap_ms instead
       of the usual 20 ms: the port number, or -1. */
    int open_host(int gap_ms = 5000) const;

    /* Sends the pieces in order and returns at once; a later play waits
       for this one. With after_request the first pause starts when the
       host's first bytes have come (they are kept, see request). */
    void play(std::vector<piece> pieces, bool after_request = false, bool hang_up = false);
    /* Waits until the pieces are out (and the line hung up, if asked). */
    void finish();
    /* What the host sent before the last play with after_request began. */
    std::string request();

  private:
    void wait_for_request();
    void wait_until_read();
    int master_ = -1;
    std::string slave_;
    std::string request_;
    std::thread thread_;
};

#endif
