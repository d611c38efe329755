/* The per-meter thread. */
#include "meter/meter-control.h"

void *meter_thread(void *arg)
{
    int slot = (int) (long) arg;
    fprintf(log_file, "%2d: Meter thread started\n", slot);
    fflush(log_file);
    return nullptr;
}
