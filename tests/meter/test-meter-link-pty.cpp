/* The meter link over pseudo-terminals against benchsim meters with line
   faults: real reads, real gaps between the pieces of a reply. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "meter/meter-link.h"
#include "serial/serial.h"
#include "benchsim-process.h"
#include "meter-test-util.h"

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
    EXPECT_EQ(log.text(), "12: Serial open /nonexistent/tty\n12: Serial open failed /nonexistent/tty\n");
    const uint8_t req[2] = {86, 0};
    EXPECT_EQ(meter_exchange(&link, req, 2, nullptr, nullptr), 0);
    EXPECT_EQ(log.count("No valid response"), 0);
}
