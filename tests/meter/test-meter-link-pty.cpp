/* The meter link over pseudo-terminals against benchsim meters with line
   faults: real reads, real gaps between the pieces of a reply; and against a
   line that never stops sending. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "meter/meter-link.h"
#include "serial/serial.h"
#include "benchsim-process.h"
#include "meter-test-util.h"
#include "tests/support/paced-line.h"

namespace
{

benchsim_process *bench;
std::string link_dir;

class LinkOverPty : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/calbench-meter-link-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        link_dir = tmpl;
        bench = new benchsim_process;
        ASSERT_TRUE(bench->start(link_dir + "/run",
                                 {"-m", "4", "--no-pacing", "--latency", "1", "--fault",
                                  "meter-1:echo,preamble=4", "--fault", "meter-2:split=100", "--fault",
                                  "meter-3:corrupt=2", "--fault", "meter-4:silent"}));
    }
    static void TearDownTestSuite()
    {
        delete bench;
        bench = nullptr;
        std::filesystem::remove_all(link_dir);
    }
    void TearDown() override
    {
        if (link_.serial_port >= 0)
            serial_close(link_.serial_port);
    }

    void open(int meter)
    {
        ASSERT_EQ(meter_init(&link_, bench->meter(meter).c_str(), 9600, meter), 0);
    }
    int configuration()
    {
        const uint8_t req[2] = {86, 0};
        len_ = -1;
        return meter_exchange(&link_, req, 2, reply_, &len_);
    }

    meter_msg_t link_ = {};
    uint8_t reply_[256];
    int len_ = -1;
    captured_log log_;
};

} // namespace

TEST_F(LinkOverPty, EchoAndPreambleArePassedOver)
{
    open(1);
    meter_set_tracing(&link_, 1);
    ASSERT_EQ(configuration(), 1);
    EXPECT_EQ(reply_[0], 86);
    EXPECT_EQ(reply_[1], 0x80);
    EXPECT_GE(len_, 20);
    EXPECT_EQ(log_.count(" 1: Rx good message\n"), 2); /* the echo, then the reply */
    EXPECT_EQ(log_.count("Data  0x56 0x00\n"), 2);
    EXPECT_EQ(link_.messages, 1);
}

TEST_F(LinkOverPty, ReplyInPiecesIsAssembled)
{
    open(2);
    ASSERT_EQ(configuration(), 1);
    EXPECT_EQ(reply_[0], 86);
    EXPECT_EQ(log_.count("No valid response"), 0);
    EXPECT_EQ(log_.count(" 2: Serial open /"), 1);
    EXPECT_EQ(log_.count(" 2: Serial opened "), 1);
}

TEST_F(LinkOverPty, CorruptReplyIsDroppedAndTheRetryAnswered)
{
    open(3);
    meter_set_tracing(&link_, 1);
    ASSERT_EQ(configuration(), 1); /* first answer good */
    ASSERT_EQ(configuration(), 1); /* second corrupt, third good */
    EXPECT_EQ(log_.count(" 3: Tx message\n"), 3);
    EXPECT_EQ(log_.count(" 3: Rx good message\n"), 2);
    EXPECT_EQ(link_.messages, 2);
}

TEST_F(LinkOverPty, SilentMeterCostsTwoAttempts)
{
    open(4);
    meter_set_tracing(&link_, 1);
    EXPECT_EQ(configuration(), 0);
    EXPECT_EQ(len_, -1);
    EXPECT_EQ(log_.count(" 4: Tx message\n"), 2);
    EXPECT_EQ(log_.count(" 4: No valid response from UUT\n"), 1);
    EXPECT_EQ(link_.ptr, 0);
}

TEST(LinkOpen, MissingDeviceIsReported)
{
    captured_log log;
    meter_msg_t link;
    EXPECT_EQ(meter_init(&link, "/nonexistent/tty", 9600, 12), -1);
    EXPECT_LT(link.serial_port, 0);
    EXPECT_EQ(link.max_tries, 1);
    EXPECT_EQ(link.timeout, 500);
    /* The last line says why, in the serial layer's words. */
    EXPECT_EQ(log.text(), "12: Serial open /nonexistent/tty\n12: Serial open failed /nonexistent/tty\n"
                          "12: Serial port /nonexistent/tty: No such file or directory\n");
    const uint8_t req[2] = {86, 0};
    EXPECT_EQ(meter_exchange(&link, req, 2, nullptr, nullptr), 0);
    EXPECT_EQ(log.count("No valid response"), 0);
}

/* A port that is no meter and streams bytes without a pause: noise, a frame
   with a bad checksum and the echo of a request, over and over. Each attempt
   reads until its deadline, then the exchange gives up as it does on a
   silent meter. */
TEST(LinkDeadline, LineThatNeverStopsSendingEndsEachAttemptAtItsDeadline)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string name = ptsname(master);
    captured_log log;
    meter_msg_t link = {};
    ASSERT_EQ(meter_init(&link, name.c_str(), 9600, 9), 0);
    meter_set_timeout(&link, 100);

    std::vector<uint8_t> junk = {0x00, 0x55, 0xFE, 0x16};
    std::vector<uint8_t> bad = reply_frame({86, 0x80, 1, 2});
    bad[bad.size() - 2] ^= 0x01;
    std::vector<uint8_t> echo = reply_frame({86, 0});
    junk.insert(junk.end(), bad.begin(), bad.end());
    junk.insert(junk.end(), echo.begin(), echo.end());

    /* Keeps the line full; gives up by itself after 20 s, so an exchange
       without a deadline ends on silence and fails the time check below
       rather than hanging the test. */
    std::atomic<bool> stop{false};
    auto began = std::chrono::steady_clock::now();
    std::thread streamer([&] {
        size_t at = 0;
        while (!stop && std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
        {
            ssize_t n = write(master, junk.data() + at, junk.size() - at);
            if (n > 0)
                at = (at + (size_t) n) % junk.size();
            else
                usleep(1000);
        }
    });

    const uint8_t req[2] = {86, 0};
    uint8_t reply[256];
    int len = -1;
    int result = meter_exchange(&link, req, 2, reply, &len);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    stop = true;
    streamer.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(link.messages, 0);
    EXPECT_EQ(log.count(" 9: No valid response from UUT\n"), 1);
    /* Two attempts, each read to its deadline of 0.1 s plus the 2 s bound. */
    double attempt = (100 + meter_reply_bound_ms(9600)) / 1000.0;
    EXPECT_GE(secs, 2 * attempt - 0.05);
    EXPECT_LE(secs, 2 * attempt + 2.0);
    std::vector<uint8_t> sent(4096);
    ssize_t n = read(master, sent.data(), sent.size());
    std::vector<uint8_t> request = hex("fe fe fe fe 68 99 99 99 99 99 99 68 23 02 56 00 e1 16");
    std::vector<uint8_t> both = request;
    both.insert(both.end(), request.begin(), request.end());
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + (n > 0 ? n : 0)), both);

    serial_close(link.serial_port);
    close(master);
}

TEST(LinkDeadline, SlowLinesGetTheTimeTheirBytesTake)
{
    /* At ten bits a byte, the echo of the longest request and the longest
       reply take over 6 s at 300 baud: a fixed 2 s would cut off every reply
       of a slow meter. */
    const int bytes = METER_LINK_REQUEST_BUF + METER_LINK_MAX_FRAME;
    for (int baud : {300, 600, 1200, 2400, 9600, 115200})
    {
        EXPECT_GE(meter_reply_bound_ms(baud), bytes * 10 * 1000 / baud) << baud;
        EXPECT_GE(meter_reply_bound_ms(baud), 2000) << baud;
    }
    EXPECT_EQ(meter_reply_bound_ms(0), 2000);
}

/* An attempt's read ends on the accepted reply, not on the quiet gap after
   it: with a gap of 5 s on the line, an echo alone keeps the read going,
   the reply ends it, and bytes the line sends half a second later are
   still there for the next read. */
TEST(LinkReadEnd, ReadEndsOnTheCheckedReply)
{
    paced_line line;
    captured_log log;
    meter_msg_t link = {};
    serial_inter_character_timeout = 5000;
    ASSERT_EQ(meter_init(&link, line.device().c_str(), 9600, 5), 0);
    serial_inter_character_timeout = 20;
    meter_set_tracing(&link, 1);

    /* The echo of the request without its preamble, then the reply, then
       bytes half a second later. */
    std::vector<uint8_t> echo = hex("68 99 99 99 99 99 99 68 23 02 56 00 e1 16");
    std::vector<uint8_t> reply = reply_frame({86, 0x80, 7});
    line.play({{0, std::string(echo.begin(), echo.end())},
               {100, std::string(reply.begin(), reply.end())},
               {500, "\xfe\xfe\xfe"}},
              true);
    const uint8_t req[2] = {86, 0};
    uint8_t data[256];
    int len = -1;
    EXPECT_EQ(meter_exchange(&link, req, 2, data, &len), 1);
    line.finish();
    EXPECT_EQ(len, 3);
    EXPECT_EQ(data[2], 7);
    EXPECT_EQ(log.count(" 5: Rx good message\n"), 2);
    char rest[3];
    EXPECT_EQ(serial_read(link.serial_port, rest, sizeof rest, 2000), 3);
    serial_close(link.serial_port);
}
