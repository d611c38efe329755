/* Ordered queue of display codes between worker threads and the GUI thread. */
#include "gui/display-codes.h"

#include <pthread.h>

namespace
{
const int QUEUE_SIZE = 4096;
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
int queue[QUEUE_SIZE];
int queue_head = 0;
int queue_count = 0;
void (*wake_gui)(void) = nullptr;

/* Redraw codes are coalesced (one queued redraw of a window is enough), so
   the queue holds at most one of each plus the alert, status and prompt
   texts, which are kept in order. When it is full the oldest entry gives way. */
bool carries_text(int code)
{
    return code == DISPLAY_ALERT || code == DISPLAY_STATUS || code == DISPLAY_PROMPT;
}

bool queued(int code)
{
    for (int i = 0; i < queue_count; i++)
        if (queue[(queue_head + i) % QUEUE_SIZE] == code)
            return true;
    return false;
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
    pthread_mutex_lock(&queue_lock);
    if (!carries_text(code) && queued(code))
    {
        pthread_mutex_unlock(&queue_lock);
        return;
    }
    if (queue_count == QUEUE_SIZE)
    {
        queue_head = (queue_head + 1) % QUEUE_SIZE;
        queue_count--;
    }
    queue[(queue_head + queue_count) % QUEUE_SIZE] = code;
    queue_count++;
    void (*wake)(void) = wake_gui;
    pthread_mutex_unlock(&queue_lock);
    if (wake)
        wake();
}

int take_display_code(void)
{
    int code = 0;
    pthread_mutex_lock(&queue_lock);
    if (queue_count > 0)
    {
        code = queue[queue_head];
        queue_head = (queue_head + 1) % QUEUE_SIZE;
        queue_count--;
    }
    pthread_mutex_unlock(&queue_lock);
    return code;
}
