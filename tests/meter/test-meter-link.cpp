/* The meter link: request framing, reply assembly from hex frames, and the
   exchange's retries and traces over a scripted serial line. */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "meter/meter-link.h"
#include "fake-line.h"
#include "meter-test-util.h"

namespace
{

class LinkExchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Zeroing first clears the counters and flags the tests read afterwards (messages, ptr,
        // line_failed, refused, address, trace), so each test starts with no reply seen and
        // tracing off.
        memset(&link_, 0, sizeof(link_));
        // Any non-negative port lets the exchange write; the closed-port case below sets -1 and
        // gets no write at all.
        link_.serial_port = 3;
        // One retry: the silent-meter test shows max_tries 1 yields two requests, and 5 yields
        // six.
        link_.max_tries = 1;
        // Each attempt's first wait uses this value; the fake line records it as 500.
        link_.timeout = 500;
        // The tag prefixes every log line of this link, as in " 7: No valid response from UUT".
        link_.tag = 7;
    }
    int exchange(const std::vector<uint8_t> &req)
    {
        // A failed exchange leaves the length untouched, so resetting it to -1 lets the tests
        // detect failure.
        in_len_ = -1;
        return meter_exchange(&link_, req.data(), (int) req.size(), in_, &in_len_);
    }

    // The scripted line feeds reads in the order chunk, silence and failure were queued, and
    // records writes, flushes and each read's wait.
    fake_line line_;
    meter_msg_t link_;
    uint8_t in_[256];
    int in_len_;
    captured_log log_;
};

// Command 97 (0x61); good_data is its accepted reply: the same command, status 0x80 (bit 7 set),
// then three data bytes.
const std::vector<uint8_t> readings_request = {97, 0};
const std::vector<uint8_t> good_data = {97, 0x80, 1, 2, 3};

} // namespace

TEST(LinkRequest, FramesDataBetweenWildcardHeaderAndChecksum)
{
    uint8_t out[METER_LINK_REQUEST_BUF];

    int n = meter_build_request(nullptr, 0, out);
    // The 16 bytes are four 0xFE, 0x68, six 0x99, 0x68, control 0x23, length, checksum and 0x16.
    // The checksum skips the preamble: 0x68+0x68+6*0x99+0x23+0x00 = 0x489, whose low byte is 0x89.
    EXPECT_EQ(n, 16);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n),
              hex("fe fe fe fe 68 99 99 99 99 99 99 68 23 00 89 16"));

    const uint8_t data[2] = {0x56, 0x00};
    // With data 56 00 the sum becomes 0x489+0x02+0x56 = 0x4E1, which gives checksum e1.
    n = meter_build_request(data, 2, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n),
              hex("fe fe fe fe 68 99 99 99 99 99 99 68 23 02 56 00 e1 16"));

    // One spare byte keeps the over-length call inside the array. The maximum gives 16 bytes of
    // overhead; one byte more returns -1.
    uint8_t big[METER_LINK_MAX_DATA + 1] = {0};
    EXPECT_EQ(meter_build_request(big, METER_LINK_MAX_DATA, out), METER_LINK_MAX_DATA + 16);
    EXPECT_EQ(meter_build_request(big, METER_LINK_MAX_DATA + 1, out), -1);
}

/* Each case feeds a byte stream and lists the results that are not
   "pending", in order. */
TEST(LinkAssembly, FramesFromHexStreams)
{
    // reply_frame builds a frame without preamble, so the last two bytes are the checksum and
    // 0x16.
    const std::vector<uint8_t> good = reply_frame(good_data);
    std::vector<uint8_t> bad_sum = good;
    bad_sum[bad_sum.size() - 2] ^= 0x01;
    std::vector<uint8_t> bad_end = good;
    bad_end.back() = 0x17;
    std::vector<uint8_t> wrong_control = reply_frame(good_data);
    // Index 8 is the control byte after 0x68, six address bytes and 0x68. Adding 0x80 there and to
    // the checksum keeps the sum valid, so the frame is well formed but not a reply.
    wrong_control[8] = 0xA3;
    wrong_control[wrong_control.size() - 2] = (uint8_t) (wrong_control[wrong_control.size() - 2] + 0x80);
    // An echo carries status 0x00 and counts as a frame, not a reply. Frames with zero or one data
    // byte are frames too, and 66 data bytes is still a reply.
    const std::vector<uint8_t> echo = reply_frame({97, 0x00});
    const std::vector<uint8_t> one_byte = reply_frame({0x97});
    const std::vector<uint8_t> no_data = reply_frame({});
    const std::vector<uint8_t> longest = reply_frame(std::vector<uint8_t>(66, 0x80));

    auto cat = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };

    struct
    {
        const char *name;
        std::vector<uint8_t> stream;
        std::vector<int> results;
    } cases[] = {
        {"good reply", good, {METER_RX_REPLY}},
        {"preamble and noise skipped", cat({hex("fe fe fe fe 00 16 ff"), good}), {METER_RX_REPLY}},
        {"bad checksum", bad_sum, {METER_RX_BAD}},
        {"bad end byte", bad_end, {METER_RX_BAD}},
        {"bad frame then good", cat({bad_sum, good}), {METER_RX_BAD, METER_RX_REPLY}},
        {"echo is a frame, not a reply", cat({echo, good}), {METER_RX_FRAME, METER_RX_REPLY}},
        {"control code other than 0x23", wrong_control, {METER_RX_FRAME}},
        {"one data byte is no reply", one_byte, {METER_RX_FRAME}},
        {"no data bytes is no reply", no_data, {METER_RX_FRAME}},
        {"66 data bytes", longest, {METER_RX_REPLY}},
        {"back to back", cat({good, good}), {METER_RX_REPLY, METER_RX_REPLY}},
    };
    for (auto &c : cases)
    {
        // A fresh zeroed state per case; ptr back at 0 shows that every completed frame, good or
        // bad, leaves nothing for the next.
        meter_msg_t s;
        memset(&s, 0, sizeof(s));
        std::vector<int> got;
        for (uint8_t b : c.stream)
        {
            int r = meter_rx_byte(&s, b);
            if (r != METER_RX_PENDING)
                got.push_back(r);
        }
        EXPECT_EQ(got, c.results) << c.name;
        EXPECT_EQ(s.ptr, 0) << c.name;
    }
}

TEST(LinkAssembly, LengthAbove66RestartsFromThatByteAndResynchronises)
{
    /* 0x43 at the length position: assembly restarts with it as byte 0 and
       runs to the longest frame, which fails its checksum; a good frame after
       that is found again. */
    std::vector<uint8_t> stream = hex("68 99 99 99 99 99 99 68 23 43");
    meter_msg_t s;
    memset(&s, 0, sizeof(s));
    for (uint8_t b : stream)
        EXPECT_EQ(meter_rx_byte(&s, b), METER_RX_PENDING);
    EXPECT_EQ(s.ptr, 1);
    EXPECT_EQ(s.msg[0], 0x43);
    EXPECT_EQ(s.len, METER_LINK_MAX_FRAME);
    // Only the final zero completes the maximum-length frame, so exactly one BAD is expected and
    // ptr returns to 0.
    int bad = 0;
    for (int i = 0; i < METER_LINK_MAX_FRAME - 1; i++)
        bad += meter_rx_byte(&s, 0x00) == METER_RX_BAD;
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(s.ptr, 0);
    std::vector<uint8_t> good = reply_frame(good_data);
    int r = METER_RX_PENDING;
    for (uint8_t b : good)
        r = meter_rx_byte(&s, b);
    EXPECT_EQ(r, METER_RX_REPLY);
}

TEST_F(LinkExchange, SilentMeterGetsTwoRequestsAndOneNoResponseLine)
{
    // No data arrives: each of two attempts flushes, writes and waits 500 ms once, and the whole
    // exchange logs one no-response line.
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(line_.writes.size(), 2u);
    EXPECT_EQ(line_.flushes, 2);
    EXPECT_EQ(line_.waits, (std::vector<int>{500, 500}));
    EXPECT_EQ(log_.text(), " 7: No valid response from UUT\n");
    EXPECT_EQ(in_len_, -1);
    EXPECT_EQ(link_.messages, 0);
}

TEST_F(LinkExchange, RetrySettingGivesOneMoreAttempt)
{
    link_.max_tries = 5;
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(line_.writes.size(), 6u);
}

TEST_F(LinkExchange, ReplyInTwoPiecesIsAssembledAcrossReads)
{
    std::vector<uint8_t> f = reply_frame(good_data);
    // Splitting after 7 bytes: both pieces are joined within one attempt. The second read waits
    // 200 ms, not the full timeout, and in_ receives only the five data bytes.
    line_.chunk(std::vector<uint8_t>(f.begin(), f.begin() + 7));
    line_.chunk(std::vector<uint8_t>(f.begin() + 7, f.end()));
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(line_.writes.size(), 1u);
    EXPECT_EQ(line_.waits, (std::vector<int>{500, 200}));
    ASSERT_EQ(in_len_, 5);
    EXPECT_EQ(std::vector<uint8_t>(in_, in_ + 5), good_data);
    EXPECT_EQ(link_.messages, 1);
    EXPECT_EQ(link_.ptr, 0);
}

TEST_F(LinkExchange, PartialFrameCarriesIntoTheNextAttempt)
{
    std::vector<uint8_t> f = reply_frame(good_data);
    line_.chunk(std::vector<uint8_t>(f.begin(), f.begin() + 4));
    // The silence ends the first attempt after four bytes. Success after a second request shows
    // those bytes were kept and the rest completed the frame.
    line_.silence();
    line_.chunk(std::vector<uint8_t>(f.begin() + 4, f.end()));
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(line_.writes.size(), 2u);
}

TEST_F(LinkExchange, EchoAndCorruptFramesArePassedOver)
{
    std::vector<uint8_t> echo = reply_frame(readings_request);
    std::vector<uint8_t> corrupt = reply_frame({97, 0x80, 9, 9, 9});
    // Index 12 is the first data byte after command and status. Flipping 0x40 without fixing the
    // checksum makes the frame BAD, while the echo before it is only a frame.
    corrupt[12] ^= 0x40;
    std::vector<uint8_t> all = echo;
    all.insert(all.end(), corrupt.begin(), corrupt.end());
    std::vector<uint8_t> good = reply_frame(good_data);
    all.insert(all.end(), good.begin(), good.end());
    line_.chunk(all);
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(std::vector<uint8_t>(in_, in_ + in_len_), good_data);
    EXPECT_EQ(link_.messages, 1);
}

/* A meter that answered an earlier request late: its reply echoes that
   request's command and must not be taken as this one's. */
TEST_F(LinkExchange, ReplyToAnotherCommandIsPassedOver)
{
    std::vector<uint8_t> all = reply_frame({98, 0x80, 7, 7, 7});
    std::vector<uint8_t> good = reply_frame(good_data);
    all.insert(all.end(), good.begin(), good.end());
    line_.chunk(all);
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(std::vector<uint8_t>(in_, in_ + in_len_), good_data);
    EXPECT_EQ(log_.count(" 7: Reply to command 98 passed over: command 97 was asked\n"), 1);

    // A lone reply to command 98 fails the exchange and leaves messages at 1.
    line_.chunk(reply_frame({98, 0x80, 7, 7, 7}));
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(log_.count("No valid response from UUT"), 1);
    EXPECT_EQ(link_.messages, 1);
}

TEST_F(LinkExchange, StatusBit7ClearIsNeverAccepted)
{
    // Neither 0x7F nor 0x00 has bit 7 set, so both attempts end without a reply.
    line_.chunk(reply_frame({97, 0x7F, 1}));
    line_.chunk(reply_frame({97, 0x00, 1}));
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(log_.count("No valid response from UUT"), 1);
    EXPECT_EQ(link_.messages, 0);
}

TEST_F(LinkExchange, NullOutputsStillCountTheReply)
{
    line_.chunk(reply_frame(good_data));
    // Null reply and length pointers are accepted; the reply is still counted.
    EXPECT_EQ(meter_exchange(&link_, readings_request.data(), 2, nullptr, nullptr), 1);
    EXPECT_EQ(link_.messages, 1);
}

TEST_F(LinkExchange, ReadAndWriteFailuresAreLoggedAndRetried)
{
    // Trace of the log: attempt 1's write fails, yet it still reads and hits the queued failure.
    // Attempt 2's write fails too, yet its read gets the reply. A failed write does not skip that
    // attempt's read.
    line_.write_ok = 0;
    line_.failure();
    line_.chunk(reply_frame(good_data));
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(log_.text(), " 7: Serial port write error.\n"
                           " 7: Serial port read error.\n"
                           " 7: Serial port write error.\n");
}

/* A failed read or write may mean the device is gone: the link says so
   until a reply shows the line works. Silence alone says nothing of the
   line. */
TEST_F(LinkExchange, FailedReadsOrWritesMarkTheLineUntilAReply)
{
    line_.failure();
    line_.failure();
    EXPECT_EQ(exchange(readings_request), 0);
    // Both attempts hit read failures, so the line is marked failed; the next accepted reply
    // clears the mark.
    EXPECT_EQ(link_.line_failed, 1);
    line_.chunk(reply_frame(good_data));
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(link_.line_failed, 0);

    line_.write_ok = 0;
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(link_.line_failed, 1);
    line_.write_ok = 1;
    // With the mark cleared by hand and nothing scripted, plain silence fails the exchange but
    // leaves line_failed at 0.
    link_.line_failed = 0;
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(link_.line_failed, 0);
}

/* Only for the requests that ask for information: a refusal ends its
   attempt like a dropped reply, and when every attempt ends so the log
   tells the refusal from silence. A plain exchange accepts the refusal. */
TEST_F(LinkExchange, RefusalsRetriedWithinTheAttemptsOfAReading)
{
    // Status 0xFF marks a refusal. In the retrying variant it ends the attempt, so the second
    // request receives good_data and refused stays 0.
    std::vector<uint8_t> refused = reply_frame({97, 0xFF});
    line_.chunk(refused);
    line_.chunk(reply_frame(good_data));
    EXPECT_EQ(meter_exchange_retrying_refusals(&link_, readings_request.data(), 2, in_, &in_len_), 1);
    EXPECT_EQ(std::vector<uint8_t>(in_, in_ + in_len_), good_data);
    EXPECT_EQ(line_.writes.size(), 2u);
    EXPECT_EQ(link_.refused, 0);

    line_.writes.clear();
    line_.chunk(refused);
    line_.silence();
    // A refusal followed by silence sets refused. The log names the refusal instead of reporting
    // no response.
    EXPECT_EQ(meter_exchange_retrying_refusals(&link_, readings_request.data(), 2, in_, &in_len_), 0);
    EXPECT_EQ(line_.writes.size(), 2u);
    EXPECT_EQ(link_.refused, 1);
    EXPECT_EQ(log_.count(" 7: Command 97 refused by the meter\n"), 1);
    EXPECT_EQ(log_.count("No valid response from UUT"), 0);

    line_.chunk(refused);
    // A plain exchange takes the same refusal as its reply, since 0xFF has bit 7 set.
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(in_[1], 0xFF);
}

TEST_F(LinkExchange, SendOnlyAndClosedPortAndNegativeRetries)
{
    // Zero tries sends once without waiting and reports success.
    link_.max_tries = 0;
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(line_.writes.size(), 1u);
    EXPECT_TRUE(line_.waits.empty());

    // Negative tries sends nothing, drops the partial frame (ptr 4 back to 0) and logs no
    // response.
    link_.max_tries = -1;
    link_.ptr = 4;
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(line_.writes.size(), 1u);
    EXPECT_EQ(link_.ptr, 0);
    EXPECT_EQ(log_.count("No valid response from UUT"), 1);

    link_.max_tries = 1;
    // A closed port returns 0 with no write and no further no-response line: the count stays 1.
    link_.serial_port = -1;
    EXPECT_EQ(exchange(readings_request), 0);
    EXPECT_EQ(line_.writes.size(), 1u);
    EXPECT_EQ(log_.count("No valid response from UUT"), 1);
}

TEST_F(LinkExchange, TraceLevelsShowDecodedAndRawFrames)
{
    // Level 2 adds raw bytes: "<" for the request with its preamble, ">" for the reply. The
    // checksums check out as 0x489+2+0x61 = 0x4EC giving ec, and adding 0x80 gives 0x56C, hence
    // 6c.
    link_.trace = 2;
    line_.chunk(reply_frame({97, 0x80}));
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(log_.text(), "< fe fe fe fe 68 99 99 99 99 99 99 68 23 02 61 00 ec 16\n"
                           " 7: Tx message\n"
                           "Address 999999999999\n"
                           "Type 0x23\n"
                           "Data  0x61 0x00\n"
                           "> 68 99 99 99 99 99 99 68 23 02 61 80 6c 16\n"
                           " 7: Rx good message\n"
                           "Address 999999999999\n"
                           "Type 0x23\n"
                           "Data  0x61 0x80\n");
}

TEST_F(LinkExchange, TraceLevelOneShowsTheEchoButNoRawBytes)
{
    // Level 1 decodes the echo as a good Rx message too, so the request's data line appears twice.
    link_.trace = 1;
    line_.chunk(reply_frame(readings_request));
    line_.chunk(reply_frame(good_data));
    EXPECT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(log_.count(" 7: Rx good message\n"), 2);
    EXPECT_EQ(log_.count("Data  0x61 0x00\n"), 2); /* the request and its echo */
    EXPECT_EQ(log_.count("< "), 0);
    EXPECT_EQ(log_.count("> "), 0);
}

TEST_F(LinkExchange, PasswordBytesNeverReachTheTrace)
{
    link_.trace = 2;
    // Command 96 carries eight bytes after its first two; the trace shows these as xx in both the
    // decoded and raw lines.
    std::vector<uint8_t> req = {96, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::vector<uint8_t> echo_and_reply = reply_frame(req);
    std::vector<uint8_t> reply = reply_frame({96, 0x80});
    echo_and_reply.insert(echo_and_reply.end(), reply.begin(), reply.end());
    line_.chunk(echo_and_reply);
    EXPECT_EQ(exchange(req), 1);
    std::string text = log_.text();
    EXPECT_EQ(log_.count("Data  0x60 0x00 xx xx xx xx xx xx xx xx\n"), 2);
    /* The checksum would give away the sum of the password bytes. */
    EXPECT_EQ(log_.count(" 23 0a 60 00 xx xx xx xx xx xx xx xx xx 16\n"), 2);
    // Each secret byte is checked in both forms, as a spaced raw byte and as 0x-prefixed decoded
    // text.
    for (const char *secret : {"11", "22", "33", "44", "55", "66", "77", "88"})
    {
        EXPECT_EQ(text.find(std::string(" ") + secret + " "), std::string::npos) << secret;
        EXPECT_EQ(text.find(std::string("0x") + secret), std::string::npos) << secret;
    }
}

/* The link keeps the address of the meter's last accepted reply, as the
   frame carries it (BCD, least significant byte first), and gives it as
   12 digits, most significant first. A reply passed over (to another
   command) leaves it as it was; before any reply it is not known. */
TEST_F(LinkExchange, AcceptedRepliesGiveTheMetersAddress)
{
    // Writes the six address bytes at offsets 1 to 6. It then recomputes the checksum as the byte
    // sum of everything before the last two bytes, so the frame stays valid.
    auto from = [](const std::vector<uint8_t> &data, const uint8_t (&address)[6]) {
        std::vector<uint8_t> f = reply_frame(data);
        memcpy(&f[1], address, 6);
        uint8_t sum = 0;
        for (size_t k = 0; k + 2 < f.size(); k++)
            sum = (uint8_t) (sum + f[k]);
        f[f.size() - 2] = sum;
        return f;
    };
    // Starting from "stale" shows that an unknown address overwrites the text with an empty string
    // and returns 0.
    char text[13] = "stale";
    EXPECT_EQ(meter_address_text(link_.address, text), 0);
    EXPECT_STREQ(text, "");

    // BCD, low byte first: 21 43 65 87 09 12 read back from the end gives "120987654321".
    const uint8_t own[6] = {0x21, 0x43, 0x65, 0x87, 0x09, 0x12};
    const uint8_t other[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    line_.chunk(from(good_data, own));
    ASSERT_EQ(exchange(readings_request), 1);
    EXPECT_EQ(meter_address_text(link_.address, text), 1);
    EXPECT_STREQ(text, "120987654321");

    // A reply to command 98 is passed over, so its address 01 00 00 00 00 00 is not taken.
    line_.chunk(from({98, 0x80, 7}, other));
    EXPECT_EQ(exchange(readings_request), 0);
    meter_address_text(link_.address, text);
    EXPECT_STREQ(text, "120987654321");

    // Once an accepted reply carries that address, the text becomes "000000000001".
    line_.chunk(from(good_data, other));
    ASSERT_EQ(exchange(readings_request), 1);
    meter_address_text(link_.address, text);
    EXPECT_STREQ(text, "000000000001");
}
