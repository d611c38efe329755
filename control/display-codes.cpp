/* Ordered queue of display codes, with their texts, between worker threads
   and the GUI thread. */
#include "control/display-codes.h"

#include <cstdio>
#include <pthread.h>

#include "control/cal-control.h"
#include "control/log-files.h"

namespace
{
struct display_message
{
    int code;
    char text[DISPLAY_TEXT_SIZE];
};

const int QUEUE_SIZE = 4096;
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
display_message queue[QUEUE_SIZE];
int queue_head = 0;
int queue_count = 0;
void (*wake_gui)(void) = nullptr;

/* The shared buffer whose text a code carries; null for the redraw codes.
   Redraw codes are coalesced (one queued redraw of a window is enough), so
   the queue holds at most one of each plus the alert, status and prompt
   messages, which are kept in order. When it is full the oldest entry
   gives way. */
char *text_buffer(int code)
{
    switch (code)
    {
    case DISPLAY_ALERT:
        return current_alert_prompt;
    case DISPLAY_STATUS:
        return current_status_prompt;
    case DISPLAY_PROMPT:
        return current_prompt;
    default:
        return nullptr;
    }
}

bool queued(int code)
{
    for (int i = 0; i < queue_count; i++)
        if (queue[(queue_head + i) % QUEUE_SIZE].code == code)
            return true;
    return false;
}

/* Copies at most one buffer's worth and always terminates, so a text that
   is being rewritten while it is copied can be garbled but never overrun. */
void copy_text(char *to, const char *from)
{
    size_t n = 0;
    while (n < DISPLAY_TEXT_SIZE - 1 && from[n] != '\0')
    {
        to[n] = from[n];
        n++;
    }
    to[n] = '\0';
}

/* Queues code with text (null: the code's shared buffer). */
void post(int code, const char *text)
{
    char *buffer = text_buffer(code);
    pthread_mutex_lock(&queue_lock);
    if (buffer == nullptr && queued(code))
    {
        pthread_mutex_unlock(&queue_lock);
        return;
    }
    if (queue_count == QUEUE_SIZE)
    {
        queue_head = (queue_head + 1) % QUEUE_SIZE;
        queue_count--;
    }
    display_message *m = &queue[(queue_head + queue_count) % QUEUE_SIZE];
    m->code = code;
    m->text[0] = '\0';
    if (buffer != nullptr)
    {
        if (text != nullptr)
        {
            copy_text(m->text, text);
            copy_text(buffer, m->text);
        }
        else
        {
            copy_text(m->text, buffer);
        }
    }
    queue_count++;
    void (*wake)(void) = wake_gui;
    pthread_mutex_unlock(&queue_lock);
    if (wake)
        wake();
}

}

void set_display_wake(void (*wake)(void))
{
    pthread_mutex_lock(&queue_lock);
    wake_gui = wake;
    pthread_mutex_unlock(&queue_lock);
}

void post_display_code(int code)
{
    post(code, nullptr);
}

void post_display_message(int code, const char *text)
{
    post(code, text != nullptr ? text : "");
}

void post_status_line(const char *text)
{
    run_log("%s\n", text != nullptr ? text : "");
    post_display_message(DISPLAY_STATUS, text);
}

int take_display_message(char *text, size_t size)
{
    int code = 0;
    pthread_mutex_lock(&queue_lock);
    if (queue_count > 0)
    {
        const display_message *m = &queue[queue_head];
        code = m->code;
        if (text != nullptr && size > 0)
            snprintf(text, size, "%s", m->text);
        queue_head = (queue_head + 1) % QUEUE_SIZE;
        queue_count--;
    }
    pthread_mutex_unlock(&queue_lock);
    if (code == 0 && text != nullptr && size > 0)
        text[0] = '\0';
    return code;
}

int take_display_code(void)
{
    return take_display_message(nullptr, 0);
}
