/*
 * What the PTS3.3 and PTS3.3C source drivers share. Both benches are source
 * and reference meter in one, on one serial line (the configured speed,
 * 8 data bits, no parity, one stop bit): the driver commands the source
 * through the bench's protocol library and, once a second, reads the
 * bench's reference readings into the reference record.
 */
#ifndef CALBENCH_GENERATOR_PTS_H
#define CALBENCH_GENERATOR_PTS_H

#include "benchproto/pts3_3.h"
#include "control/cal-control.h"
#include "generator/generator-bench-system.h"

typedef struct
{
    int (*configure)(pts3_3_parameter_set_t *parms);
    int (*start)(void);
    int (*get_readings)(pts3_3_reference_meter_report_t *report);
    int angles_of_active_phases_only; /* an inactive phase's angle goes as 0 */
} pts_driver_t;

/* The thread body, once the model's requested meter type is set. */
void *pts_driver_thread(const bench_system_t *b);

/* The PTS operations of a bench_system_t. */
void pts_driver_log_settings(const generator_settings_t *r);
int pts_driver_apply(const pts_driver_t *d, const generator_settings_t *r);
void pts_driver_took(const generator_settings_t *r);
int pts_driver_read_reference(const pts_driver_t *d);

/* The parameter set for one request. */
void pts_driver_parameters(const pts_driver_t *d, const generator_settings_t *r, pts3_3_parameter_set_t *p);

/* The bodies of the protocol libraries' host functions. */
int pts_host_send(const char *text);
int pts_host_receive(char *buf, int max);
void pts_host_readings(pts3_3_reference_meter_report_t *report);
void pts_host_received(const char *text, int len);

#endif
