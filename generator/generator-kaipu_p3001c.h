/* KaiPu P3001C source driver: the bench's source and reference meter in one. */
#ifndef CALBENCH_GENERATOR_KAIPU_P3001C_H
#define CALBENCH_GENERATOR_KAIPU_P3001C_H

#include "benchproto/kaipu_p3001c.h"
#include "control/cal-control.h"
#include "generator/generator.h"

void *generator_kaipu_p3001c_thread(void *arg);
void generator_kaipu_p3001c_initiate_update(void);
int generator_kaipu_p3001c_get_settings(void);
void generator_kaipu_p3001c_update_settings(void);

/* The bench's configuration for one request. */
void generator_kaipu_p3001c_parameters(const generator_settings_t *r, kaipu_parameter_set_t *p);

/* What the KaiPu P3001C can put out. */
extern const generator_output_t generator_kaipu_p3001c_output;

#endif
