/*
 * A meter's acceptance in a run: what its acceptance steps (class-test
 * points, register, starting and no-load tests) made of it. The meter
 * thread adds each point and test as it is made, or the reason it was not;
 * the control thread decides the meter when the run ends, however it ends.
 *
 * A meter is accepted only when the run went through its last acceptance
 * step, at least one accuracy point was measured and every planned point
 * and energy test was made and passed; rejected as soon as a point or test
 * it made failed (nothing later undoes it); undecided otherwise, with the
 * reason in words.
 */
#ifndef CALBENCH_METER_ACCEPTANCE_H
#define CALBENCH_METER_ACCEPTANCE_H

#include <cstddef>

#include "meter/accuracy-class.h"

/* What the meters are judged by, as the configuration states it: the
   accuracy class (null when none is named; it points into the class tables
   read at start-up), the decision rule (decision_rule_e, <accuracy-class
   rule="simple|guard-band|guarded"/>), the reference meter's stated
   accuracy in percent of reading at PF 1, 0.5 ind and 0.8 cap, and how it
   is stated (<reference-meter><accuracy percent="0.02" pf05="0.03"
   pf08c="0.03" form="bound|expanded" k="2"/></reference-meter>; negative
   when none is stated, the two others negative when as at PF 1; k 0 for a
   bound) and the energy one step of the meters' registers counts, in Wh
   (<accuracy-class register-step="0.1"/>; negative when not stated). */
extern const accuracy_class_t *accuracy_class;
extern int accuracy_decision_rule;
extern double reference_accuracy;
extern double reference_accuracy_pf05;
extern double reference_accuracy_pf08c;
extern int reference_accuracy_form;
extern double reference_accuracy_k;
extern double register_step_wh;

/* The reference's stated figure at a power factor (accuracy_pf_e), and
   its standard uncertainty there (NAN when none is stated). */
double reference_accuracy_at(int pf);
double reference_standard_uncertainty(int pf);

/* The energy tests, in the order the meter thread indexes them. */
enum
{
    ENERGY_TEST_REGISTER = 0,
    ENERGY_TEST_STARTING,
    ENERGY_TEST_NO_LOAD,
    ENERGY_TESTS
};

#define ACCEPTANCE_TEXT_SIZE 400

/* What one meter's acceptance steps made in this run. */
typedef struct
{
    int points_passed;            /* accuracy points made and passed (every lead) */
    int points_failed;            /* ... failed on a lead */
    int points_undecided;         /* ... measured, but no uncertainty could be stated on a lead */
    int points_conditional;       /* ... a conditional pass or fail on a lead (guarded rule) */
    int energy_made[ENERGY_TESTS];   /* energy tests made, by kind */
    int energy_passed[ENERGY_TESTS]; /* ... and passed */
    int energy_failed[ENERGY_TESTS]; /* ... and failed */
    int energy_undecided[ENERGY_TESTS];
    int energy_conditional[ENERGY_TESTS];
    unsigned char point_made[ACCURACY_MAX_TEST_POINTS]; /* times each of the meter's own points was made */
    char failed[ACCEPTANCE_TEXT_SIZE];   /* the failed points and tests, ", " between */
    char conditional_pass[ACCEPTANCE_TEXT_SIZE]; /* the points and tests passed conditionally */
    char conditional_fail[ACCEPTANCE_TEXT_SIZE]; /* ... failed conditionally */
    int large_uncertainty_told; /* a point's U above a third of its limit is logged once a run */
    char not_made[ACCEPTANCE_TEXT_SIZE]; /* the first point or test not made, and why */
    char meter_failed[ACCEPTANCE_TEXT_SIZE]; /* why the meter failed in the run; empty when it did not */
    /* The meter's lights as its calibration left them, taken at its first
       acceptance task: the acceptance steps turn them to their own verdict,
       the calibration outcome is what they showed before. */
    int calibration_taken;
    int calibration_status[4];
} acceptance_tally_t;

/* "0.05 Ib PF 1": a point as verdicts and reasons name it. */
#define ACCEPTANCE_POINT_NAME_SIZE (ACCURACY_LABEL_SIZE + 16)

/* What the run planned for one meter, from its pattern and the meter's
   ratings: its own accuracy points (their names), run by each class-test
   step, and the number of steps of each energy test. ratings_known 0 when
   the meter reported no ratings (it has no points then). */
typedef struct
{
    int class_steps;
    int num_points;
    char point_names[ACCURACY_MAX_TEST_POINTS][ACCEPTANCE_POINT_NAME_SIZE];
    int energy[ENERGY_TESTS];
    int ratings_known;
} acceptance_plan_t;

/* The point's name: "0.05 Ib PF 1". */
void acceptance_point_name(const accuracy_point_t *p, char *text, size_t size);

/* How the run ended, for the meter's undecided reason. */
enum
{
    ACCEPTANCE_RUN_COMPLETED = 0, /* the pattern ran to its end */
    ACCEPTANCE_RUN_STOPPED,       /* the operator stopped it */
    ACCEPTANCE_RUN_FAILED         /* a fault of the source or the reference ended it */
};

/* "register test", "starting test", "no-load test". */
const char *acceptance_energy_test_name(int which);

/* Adds "item" to a ", "-separated list held in text (size bytes), cut
   short rather than overrun. */
void acceptance_list_add(char *text, size_t size, const char *item);

/* The meter's verdict (meter_verdict_e) from what was planned and made,
   with the reason in words in reason (empty when accepted); an undecided
   meter's reason ends with what was not made ("; not made: Imax PF 1,
   no-load test") when a planned point or test was not. run_end is
   how the run ended (ACCEPTANCE_RUN_*), run_why the end line's reason for a
   failed run. */
int acceptance_decide(const acceptance_plan_t *plan, const acceptance_tally_t *tally, int run_end,
                      const char *run_why, char *reason, size_t size);

/* The verdict so far, while the run goes on: rejected once a point or
   test failed, else -1 (not decided yet). */
int acceptance_rejected_so_far(const acceptance_tally_t *tally);

/* --- The meter's tally in its record -----------------------------------

   Written by the meter's own thread while it makes its acceptance tests,
   read by the control thread when the run ends; each call takes the
   slot's record lock. */

/* A run begins: nothing made, nothing failed. */
void meter_acceptance_reset(int slot);

/* The meter thread begins an acceptance task: the calibration lights are
   taken, once a run. */
void meter_acceptance_begin(int slot);

/* The meter's own accuracy point k made (its index among the meter's
   points of its class), with its name ("0.05 Ib PF 1") and verdict
   (point_verdict_e, the worst of its leads, point_verdict_worse). */
void meter_acceptance_point(int slot, int k, const char *name, int verdict);

/* An energy test made (ENERGY_TEST_*), with its verdict. */
void meter_acceptance_energy(int slot, int which, int verdict);

/* A point whose U exceeds a third of its limit: 1 the first time in the
   run, for the one log line that says so. */
int meter_acceptance_large_uncertainty(int slot);

/* A point or test of the meter's not made, and why: the first one is kept
   as the undecided reason. */
void meter_acceptance_not_made(int slot, const char *what);

/* The meter failed or fell silent: why, the first reason kept. */
void meter_acceptance_failed(int slot, const char *why);

/* The verdict so far (meter_verdict_e), -1 while none is certain. */
int meter_acceptance_so_far(int slot);

/* 1 when the pattern has an acceptance step (a class test or an energy
   test). */
int pattern_has_acceptance(void);

/* 1 when the meter reported its ratings (nominal voltage, basic and
   maximum current): without them no acceptance test of its can be planned. */
int meter_ratings_known(int slot);

/* The points of the configured class for the currents the meter reported
   (its basic or nominal current and its maximum current), as the class test
   runs them; 0 when no class is configured or the meter has reported no
   currents. */
int meter_class_points(int slot, accuracy_point_t points[ACCURACY_MAX_TEST_POINTS]);


/* What the pattern plans for the meter, from its reported ratings. */
void meter_acceptance_plan(int slot, acceptance_plan_t *plan);

/* The run has ended (ACCEPTANCE_RUN_*, with the end line's reason for a
   failed run): the meter's acceptance is decided, published, logged and
   shown on its lights, its reason in words written into reason (empty for
   an accepted meter) for the caller to record. The verdict
   (meter_verdict_e); -1 when the pattern has no acceptance step. */
#define ACCEPTANCE_REASON_SIZE (3 * ACCEPTANCE_TEXT_SIZE)
int meter_acceptance_finish(int slot, int run_end, const char *run_why, char reason[ACCEPTANCE_REASON_SIZE]);

/* What a calibrated, verified or accepted channel shows. A meter with
   dynamic phase correction corrects its phase error with a table that no
   command carries to it: whatever its scaling factors, its phase error
   stays as it was, so it never shows calibrated (green), only its steps
   complete. */
int meter_calibrated_status(int slot);

/* The meter's calibration lights: as its calibration left them when its
   acceptance tests began, else as they are. */
void meter_calibration_lights(int slot, int status[4]);

/* A meter its calibration calibrated or verified: a channel shows it and
   none shows a failure, and it did not fail later in the run. */
int meter_calibration_succeeded(int slot);

#endif
