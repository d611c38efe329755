// The display queue carries each alert, status and prompt with the text it
// was posted with, in order, however the shared buffers change afterwards.
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/display-codes.h"

namespace
{

struct Message
{
    int code;
    std::string text;
};

std::vector<Message> take_all()
{
    std::vector<Message> taken;
    char text[DISPLAY_TEXT_SIZE];
    for (int code = take_display_message(text, sizeof(text)); code != 0; code = take_display_message(text, sizeof(text)))
        taken.push_back({code, text});
    return taken;
}

class DisplayQueue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        while (take_display_code() != 0)
        {
        }
    }
};

// Three meters failing at once: each writes the buffer, then posts, as the
// device threads do. The later writes must not change the earlier messages.
TEST_F(DisplayQueue, MessagesPostedBackToBackKeepTheirOwnTextsInOrder)
{
    const struct
    {
        int code;
        char *buffer;
    } kinds[] = {
        {DISPLAY_ALERT, current_alert_prompt},
        {DISPLAY_STATUS, current_status_prompt},
        {DISPLAY_PROMPT, current_prompt},
    };
    for (const auto &k : kinds)
    {
        std::string text[4];
        for (int meter = 1; meter <= 3; meter++)
        {
            snprintf(k.buffer, DISPLAY_TEXT_SIZE, "Cannot open meter %d serial port '/dev/ttyM%d'", meter, meter);
            text[meter] = k.buffer;
            post_display_code(k.code);
            post_display_code(DISPLAY_METER); // a redraw is queued once
        }
        snprintf(k.buffer, DISPLAY_TEXT_SIZE, "written after the posts");

        const Message expected[] = {{k.code, text[1]}, {DISPLAY_METER, ""}, {k.code, text[2]}, {k.code, text[3]}};
        std::vector<Message> taken = take_all();
        ASSERT_EQ(4u, taken.size()) << k.code;
        for (int i = 0; i < 4; i++)
        {
            EXPECT_EQ(expected[i].code, taken[i].code) << i;
            EXPECT_EQ(expected[i].text, taken[i].text) << i;
        }
    }
}

TEST_F(DisplayQueue, PostedMessageBecomesTheBufferAndIsCutToItsSize)
{
    const std::string long_text(300, 'x');
    post_display_message(DISPLAY_STATUS, long_text.c_str());
    EXPECT_EQ(long_text.substr(0, DISPLAY_TEXT_SIZE - 1), current_status_prompt);
    post_display_message(DISPLAY_ALERT, "Reference meter not answering");
    EXPECT_STREQ("Reference meter not answering", current_alert_prompt);

    char small[8];
    EXPECT_EQ(DISPLAY_STATUS, take_display_message(small, sizeof(small)));
    EXPECT_STREQ("xxxxxxx", small);
    std::vector<Message> rest = take_all();
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ("Reference meter not answering", rest[0].text);
    EXPECT_EQ(0, take_display_message(small, sizeof(small)));
    EXPECT_STREQ("", small);
}

// One thread per meter raising its own alerts at the same moment: every
// message arrives whole and once, each thread's in the order it posted.
struct Poster
{
    int meter;
    int count;
};

void *post_alerts(void *arg)
{
    const Poster *p = static_cast<const Poster *>(arg);
    for (int i = 0; i < p->count; i++)
    {
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), "Meter %d alert %d", p->meter, i);
        post_display_message(DISPLAY_ALERT, text);
    }
    return nullptr;
}

TEST_F(DisplayQueue, MessagesFromThreadsPostingAtOnceArriveWholeOnceAndInOrder)
{
    const int threads = 4;
    const int per_thread = 250;
    Poster posters[threads];
    pthread_t ids[threads];
    for (int t = 0; t < threads; t++)
    {
        posters[t] = {t + 1, per_thread};
        ASSERT_EQ(0, pthread_create(&ids[t], nullptr, post_alerts, &posters[t]));
    }
    for (pthread_t id : ids)
        pthread_join(id, nullptr);

    std::vector<Message> taken = take_all();
    ASSERT_EQ((size_t) (threads * per_thread), taken.size());
    int next[threads + 1] = {};
    for (const Message &m : taken)
    {
        int meter = 0, i = -1;
        char tail = 0;
        ASSERT_EQ(2, sscanf(m.text.c_str(), "Meter %d alert %d%c", &meter, &i, &tail)) << m.text;
        ASSERT_TRUE(meter >= 1 && meter <= threads) << m.text;
        EXPECT_EQ(next[meter], i) << m.text;
        next[meter] = i + 1;
    }
    for (int t = 1; t <= threads; t++)
        EXPECT_EQ(per_thread, next[t]);
}

} // namespace
