/*
 * The acceptance steps of a pattern, planned for the meters on the bench:
 * every setting each step applies, at the meters' own ratings, and the
 * check of the whole plan against what the source can put out.
 */
#ifndef CALBENCH_ACCEPTANCE_PLAN_H
#define CALBENCH_ACCEPTANCE_PLAN_H

#include <cstddef>
#include <vector>

#include "control/cal-control.h"
#include "meter/accuracy-class.h"

/* An acceptance step: the pattern's step type, the meter task it hands
   out, and its name as the end line and the progress text give it. */
typedef struct
{
    int type, task;
    const char *name, *title;
} acceptance_step_t;

/* The acceptance step of a pattern step type; null for any other step. */
const acceptance_step_t *acceptance_step_of(int type);

/* Whether the meter in slot is planned for: taken when the run begins, for
   the meters on the bench whose ratings were read. A meter that reported
   none is left undecided. */
void acceptance_plan_meter(int slot, int rated);

/* One setting an acceptance step applies: the step's settings with the
   point's voltage, current and angle, its power factor, and its name in
   the progress text. */
typedef struct
{
    test_step_t settings;
    int pf;
    char label[ACCURACY_LABEL_SIZE];
} acceptance_setting_t;

/* What the class test's plan says of the batch: its lowest maximum
   current, above which no point runs, and whether its meters report
   different currents. */
typedef struct
{
    double lowest_imax;
    int mixed;
} class_batch_t;

/* Every setting the acceptance step t applies, in order, at the meters'
   own nominal voltage; for the class test, what it says of the batch goes
   into batch when that is not null. Empty when no meter is planned for. */
std::vector<acceptance_setting_t> acceptance_settings(const test_step_t *t, class_batch_t *batch);

/* The pattern's acceptance steps checked against what the source can put
   out: null when every setting of every step can be made, else the reason
   the run cannot be made, written into line. */
const char *acceptance_plan_refusal(char *line, size_t size);

#endif
