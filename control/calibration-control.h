/* The calibration control thread: turns the operator's requests into runs. */
#ifndef CALBENCH_CALIBRATION_CONTROL_H
#define CALBENCH_CALIBRATION_CONTROL_H

void *calibration_control_thread(void *arg);

#endif
