/* The calibration control thread. */
#include "control/cal-control.h"
#include "control/calibration-control.h"

void *calibration_control_thread(void *arg)
{
    (void) arg;
    fprintf(log_file, "Calibration control thread started\n");
    fflush(log_file);
    return nullptr;
}
