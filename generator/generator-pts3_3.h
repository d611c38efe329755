/* PTS3.3 and PTS3.3C source drivers. */
#ifndef CALBENCH_GENERATOR_PTS3_3_H
#define CALBENCH_GENERATOR_PTS3_3_H

#include "generator/generator.h"

void *generator_pts3_3_thread(void *arg);
void generator_pts3_3_initiate_update(void);
int generator_pts3_3_get_settings(void);
void generator_pts3_3_update_settings(void);

void *generator_pts3_3c_thread(void *arg);
void generator_pts3_3c_initiate_update(void);
int generator_pts3_3c_get_settings(void);
void generator_pts3_3c_update_settings(void);

/* What a PTS3.3 or PTS3.3C bench can put out. */
extern const generator_output_t generator_pts_output;

#endif
