/*
 * The acceptance tests the control thread hands a meter thread: a point of
 * the class test at the settings in force, and the energy tests of the
 * meter's register. Each adds what it made, or why it was not made, to the
 * meter's acceptance tally and the results.
 */
#ifndef CALBENCH_ACCEPTANCE_TASKS_H
#define CALBENCH_ACCEPTANCE_TASKS_H

#include "meter/meter-task.h"

void task_class_point(int slot, meter_thread_state_t *st);
void task_no_load(int slot, meter_thread_state_t *st);
void task_starting(int slot, meter_thread_state_t *st);
void task_register(int slot, meter_thread_state_t *st);

#endif
