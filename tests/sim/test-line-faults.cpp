// Line realism and injected faults, each seen on the wire by a host-side
// client. Time is only ever checked as a lower bound ("nothing arrived yet"),
// never as a duration.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "test-benchsim-support.h"

namespace {

const char *const CONFIG = "FE FE FE FE 68 99 99 99 99 99 99 68 23 02 56 00 E1 16";

// What one exchange looked like.
enum { GOOD, NONE, BAD_CHECKSUM, REFUSED };

int classify(const bytes_t &in)
{
    std::vector<found_frame_t> frames = find_frames(in);
    for (const found_frame_t &f : frames)
    {
        if (f.data.size() < 2 || !(f.data[1] & 0x80))
            continue; // an echoed request
        if (!f.checksum_ok)
            return BAD_CHECKSUM;
        return f.data[1] == 0xFF ? REFUSED : GOOD;
    }
    return NONE;
}

TEST(benchsim_line_faults, every_nth_answer_is_dropped_spoilt_or_refused)
{
    struct
    {
        const char *settings;
        int expect[4];
    } cases[] = {
        {"no-pacing,latency=0", {GOOD, GOOD, GOOD, GOOD}},
        {"no-pacing,latency=0,drop=2", {GOOD, NONE, GOOD, NONE}},
        {"no-pacing,latency=0,corrupt=2", {GOOD, BAD_CHECKSUM, GOOD, BAD_CHECKSUM}},
        {"no-pacing,latency=0,corrupt", {BAD_CHECKSUM, BAD_CHECKSUM, BAD_CHECKSUM, BAD_CHECKSUM}},
        {"no-pacing,latency=0,refuse=3", {GOOD, GOOD, REFUSED, GOOD}},
        {"no-pacing,latency=0,silent", {NONE, NONE, NONE, NONE}},
    };
    for (const auto &c : cases)
    {
        meter_on_line_t m("single", c.settings);
        ASSERT_TRUE(m.ok) << c.settings;
        for (int i = 0; i < 4; i++)
        {
            m.client.send(hex(CONFIG));
            // A dropped answer is looked for well past the host's 500 ms.
            bytes_t in = m.client.collect(c.expect[i] == NONE ? 700 : 2000, 150);
            EXPECT_EQ(classify(in), c.expect[i]) << c.settings << " request " << i + 1;
        }
        EXPECT_EQ(m.line->counters.requests.load(), 4) << c.settings;
    }
}

TEST(benchsim_line_faults, echo_comes_before_the_answer_and_preamble_bytes_lead_it)
{
    meter_on_line_t m("single", "no-pacing,latency=0,echo,preamble=3");
    ASSERT_TRUE(m.ok);
    m.client.send(hex(CONFIG));
    bytes_t in = m.client.collect(2000, 150);
    std::vector<found_frame_t> frames = find_frames(in);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, hex("56 00")); // the request itself, status bit clear
    EXPECT_TRUE(frames[0].checksum_ok);
    EXPECT_EQ(frames[1].data.size(), 20u);
    EXPECT_EQ(frames[1].data[1], 0x80);
    ASSERT_GE(frames[1].offset, 3u);
    EXPECT_EQ(bytes_t(in.begin() + (long) frames[1].offset - 3, in.begin() + (long) frames[1].offset),
              hex("FE FE FE"));
}

TEST(benchsim_line_faults, answers_wait_their_line_time_latency_or_lateness)
{
    struct
    {
        const char *settings;
        int silent_ms; // nothing may arrive before this
    } cases[] = {
        {"baud=1200,latency=0", 150},           // 32 bytes at 1200 baud: 267 ms
        {"no-pacing,latency=400", 250},
        {"no-pacing,latency=0,late", 450},      // later than the host's 500 ms
    };
    for (const auto &c : cases)
    {
        meter_on_line_t m("single", c.settings);
        ASSERT_TRUE(m.ok);
        m.client.send(hex(CONFIG));
        EXPECT_TRUE(m.client.collect(c.silent_ms, 0).empty()) << c.settings;
        bytes_t in = m.client.collect(3000, 150);
        EXPECT_EQ(classify(in), GOOD) << c.settings;
    }
}

TEST(benchsim_line_faults, split_answers_arrive_in_pieces)
{
    meter_on_line_t m("single", "no-pacing,latency=0,split");
    ASSERT_TRUE(m.ok);
    m.client.send(hex(CONFIG));
    int bursts = 0;
    bytes_t in = m.client.collect(2000, 400, &bursts, 60);
    // Three pieces 100 ms apart; a loaded machine may run two together.
    EXPECT_GE(bursts, 2);
    EXPECT_EQ(classify(in), GOOD);
    // Without the fault the whole answer comes in one piece.
    meter_on_line_t whole("single", "no-pacing,latency=0");
    ASSERT_TRUE(whole.ok);
    whole.client.send(hex(CONFIG));
    whole.client.collect(2000, 400, &bursts, 60);
    EXPECT_EQ(bursts, 1);
}

TEST(benchsim_line_faults, device_vanishes_and_comes_back_under_its_name)
{
    meter_on_line_t m("single", "no-pacing,latency=0,vanish=0.3,return=0.5");
    ASSERT_TRUE(m.ok);
    std::string first = m.line->slave_path();
    // The host's open line ends: it reads end-of-file or an error.
    for (int i = 0; i < 100 && !m.client.eof_seen; i++)
        m.client.collect(50, 0);
    EXPECT_TRUE(m.client.eof_seen);
    // Then a new line appears under the same name and answers.
    std::string link = m.dir + "/meter-1";
    bool back = false;
    for (int i = 0; i < 200 && !back; i++)
    {
        back = m.line->slave_path() != "" && access(link.c_str(), F_OK) == 0;
        if (!back)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(m.line->counters.opens.load(), 2);
    ASSERT_TRUE(m.client.open_path(link));
    EXPECT_EQ(m.client.ask(CONFIG).size(), 20u);
}

TEST(benchsim_line_faults, settings_are_checked)
{
    sim_line_settings_t s = sim_line_default_settings();
    std::string message;
    for (const char *bad : {"drop", "drop=x", "vanish=0", "baud=10", "wobble", "preamble=99"})
        EXPECT_EQ(sim_line_apply_setting(&s, bad, &message), -1) << bad;
    EXPECT_EQ(sim_line_apply_setting(&s, "late=900", &message), 0);
    EXPECT_EQ(s.late_ms, 900);
    EXPECT_EQ(sim_line_apply_setting(&s, "split", &message), 0);
    EXPECT_EQ(s.split_ms, 100);
}

} // namespace
