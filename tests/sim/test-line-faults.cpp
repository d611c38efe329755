// Line realism and injected faults, each seen on the wire by a host-side
// client. Time is only ever checked as a lower bound ("nothing arrived yet"),
// never as a duration.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/sim-source.h"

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

// One exchange: what came back.
int exchange(meter_on_line_t &m, int expect)
{
    m.client.send(hex(CONFIG));
    // A dropped answer is looked for well past the host's 500 ms.
    return classify(m.client.collect(expect == NONE ? 700 : 2000, 150));
}

// Four exchanges with each fault, from the first request on.
const struct
{
    const char *settings;
    int expect[4];
} nth_cases[] = {
    {"no-pacing,latency=0", {GOOD, GOOD, GOOD, GOOD}},
    {"no-pacing,latency=0,drop=2", {GOOD, NONE, GOOD, NONE}},
    {"no-pacing,latency=0,corrupt=2", {GOOD, BAD_CHECKSUM, GOOD, BAD_CHECKSUM}},
    {"no-pacing,latency=0,corrupt", {BAD_CHECKSUM, BAD_CHECKSUM, BAD_CHECKSUM, BAD_CHECKSUM}},
    {"no-pacing,latency=0,refuse=3", {GOOD, GOOD, REFUSED, GOOD}},
    {"no-pacing,latency=0,silent", {NONE, NONE, NONE, NONE}},
};

TEST(benchsim_line_faults, every_nth_answer_is_dropped_spoilt_or_refused)
{
    for (const auto &c : nth_cases)
    {
        meter_on_line_t m("single", c.settings);
        ASSERT_TRUE(m.ok) << c.settings;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(exchange(m, c.expect[i]), c.expect[i]) << c.settings << " request " << i + 1;
        EXPECT_EQ(m.line->counters.requests.load(), 4) << c.settings;
    }
}

// With after=S the same faults are absent until S seconds after the line
// started, and then act exactly as from the start: the every-n-th counts
// begin at the onset, so an answer before it does not shift them. The
// first exchange comes at once (well before the onset); the line started
// before it answered, so once the onset time has passed since that answer
// the onset has passed for the line too. Every line waits at the same time.
TEST(benchsim_line_faults, faults_begin_at_their_onset_and_count_from_there)
{
    const double onset_s = 2.0;
    std::vector<std::unique_ptr<meter_on_line_t>> lines;
    for (const auto &c : nth_cases)
    {
        std::string settings = std::string(c.settings) + ",after=2";
        lines.emplace_back(new meter_on_line_t("single", settings.c_str()));
        ASSERT_TRUE(lines.back()->ok) << settings;
        ASSERT_EQ(lines.back()->line->settings().fault_after, onset_s);
        EXPECT_EQ(exchange(*lines.back(), GOOD), GOOD) << settings << ": before the onset";
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(onset_s + 0.2));
    for (size_t k = 0; k < lines.size(); k++)
    {
        const auto &c = nth_cases[k];
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(exchange(*lines[k], c.expect[i]), c.expect[i]) << c.settings << " after the onset, request " << i + 1;
        EXPECT_EQ(lines[k]->line->counters.requests.load(), 5) << c.settings;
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

// The onset is a line setting and a bench setting at once: both read the
// same values the same way, and refuse the same ones with a message that
// names the item.
TEST(benchsim_line_faults, onset_values_are_checked_alike_by_line_and_bench)
{
    struct
    {
        const char *item;
        double seconds;   // < 0: refused
    } cases[] = {
        {"after=0", 0.0}, {"after=1.5", 1.5}, {"after=.5", 0.5}, {"after=60", 60.0},
        {"after", -1}, {"after=", -1}, {"after=-1", -1}, {"after=-0", -1}, {"after=+2", -1},
        {"after= 2", -1}, {"after=x", -1}, {"after=2s", -1}, {"after=inf", -1}, {"after=nan", -1},
        {"after=1e999", -1},
    };
    for (const auto &c : cases)
    {
        sim_line_settings_t s = sim_line_default_settings();
        sim_source_options_t o = sim_source_default_options();
        std::string line_message, bench_message;
        bool handled = false;
        int line = sim_line_apply_setting(&s, c.item, &line_message);
        int bench = sim_source_apply_setting(&o, c.item, &handled, &bench_message);
        EXPECT_TRUE(handled) << c.item;
        EXPECT_TRUE(sim_setting_for_both(c.item)) << c.item;
        if (c.seconds < 0)
        {
            EXPECT_EQ(line, -1) << c.item;
            EXPECT_EQ(bench, -1) << c.item;
            EXPECT_NE(line_message.find(c.item), std::string::npos) << line_message;
            EXPECT_NE(bench_message.find(c.item), std::string::npos) << bench_message;
        }
        else
        {
            EXPECT_EQ(line, 0) << c.item << ": " << line_message;
            EXPECT_EQ(bench, 0) << c.item << ": " << bench_message;
            EXPECT_EQ(s.fault_after, c.seconds) << c.item;
            EXPECT_EQ(o.fault_after, c.seconds) << c.item;
        }
    }
}

} // namespace
