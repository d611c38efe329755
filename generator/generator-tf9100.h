/*
 * TF9100 source driver: send-only, phase A. Its voltage, phase angle and
 * current each go in a short frame, only when they differ from what was
 * last commanded; the frequency is recorded without being commanded.
 */
#ifndef CALBENCH_GENERATOR_TF9100_H
#define CALBENCH_GENERATOR_TF9100_H

#include "generator/generator.h"

void *generator_tf9100_thread(void *arg);
void generator_tf9100_initiate_update(void);
int generator_tf9100_get_settings(void);
void generator_tf9100_update_settings(void);

/* What the TF9100 can put out. */
extern const generator_output_t generator_tf9100_output;

#endif
