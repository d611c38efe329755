/* The manual source: set by the operator by hand, never commanded. */
#ifndef CALBENCH_GENERATOR_MANUAL_H
#define CALBENCH_GENERATOR_MANUAL_H

#include "generator/generator.h"

void *generator_manual_thread(void *arg);
void generator_manual_initiate_update(void);
int generator_manual_get_settings(void);
void generator_manual_update_settings(void);

/* What a source set by hand can put out. */
extern const generator_output_t generator_manual_output;

#endif
