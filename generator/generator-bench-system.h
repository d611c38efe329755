/*
 * What the drivers of the bench systems that are source and reference
 * meter in one (PTS3.3, PTS3.3C, KaiPu P3001C) share: the thread that
 * stops the bench at start, applies each request and reads the bench's
 * reference readings once a second, and the update that sends one request
 * and records whether the bench took it. Each model fills one
 * bench_system_t with its protocol's operations.
 */
#ifndef CALBENCH_GENERATOR_BENCH_SYSTEM_H
#define CALBENCH_GENERATOR_BENCH_SYSTEM_H

#include "control/cal-control.h"

/* What read_reference returns when it stopped for a new setting waiting
   to go out: neither a reading nor a failure. */
#define BENCH_READING_SET_ASIDE 2
/* ... and when the bench answered, but nothing it sent gave a reading: a
   failure, but not silence. */
#define BENCH_READING_UNREADABLE 3

typedef struct
{
    const char *start_line;                              /* first line of the thread in the run log */
    int (*stop)(void);                                   /* 0 when the bench took it */
    void (*log_settings)(const generator_settings_t *r); /* the run log's line for a request */
    int (*apply)(const generator_settings_t *r);         /* configure and start; 0 when the bench took both */
    void (*took)(const generator_settings_t *r);         /* the driver's own record of a request taken */
    int (*read_reference)(void);                         /* 0 when a reading reached the reference record,
                                                            BENCH_READING_SET_ASIDE when it stopped for an update,
                                                            BENCH_READING_UNREADABLE when what came gave none */
} bench_system_t;

void *bench_system_thread(const bench_system_t *b);
void bench_system_update_settings(const bench_system_t *b);

/* Stores one phase's reference values (phase shift in radians) through the
   reference record's update family; 1 when every value that counts was
   steady. The reactive power factor counts only with reactive_pf_counts. */
int bench_system_reference_phase(int phase, double v, double i, double active, double reactive,
                                 double phase_shift, int reactive_pf_counts);

#endif
