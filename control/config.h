/*
 * Reader of calibration-config.xml: meter ports, generator and reference
 * meter models and ports, default scaling values and phase-correction steps,
 * the meter password, the idle generator settings and the test pattern.
 */
#ifndef CALBENCH_CONFIG_H
#define CALBENCH_CONFIG_H

#include <libxml/tree.h>

#define CONFIG_FILE_NAME "calibration-config.xml"

/* Reads the file into the shared records, which start-up has initialised.
   Returns 0, or the exit status (2) when the configuration is unusable; the
   reason, where there is one, is in the run log. */
int read_configuration(const char *path);

void parse_meter(xmlNodePtr node, int slot);
void parse_generator(xmlNodePtr node);
void parse_reference_meter(xmlNodePtr node);

#endif
