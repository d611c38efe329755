/*
 * Reader of calibration-config.xml: meter ports, generator and reference
 * meter models and ports, default scaling values and phase-correction steps,
 * the meter password, the idle generator settings and the test pattern.
 */
#ifndef CALBENCH_CONFIG_H
#define CALBENCH_CONFIG_H

#include <libxml/tree.h>

#include <string>

#include "meter/acceptance.h"
#include "meter/accuracy-class.h"

#define CONFIG_FILE_NAME "calibration-config.xml"

/* Reads the file into the shared records, which start-up has initialised.
   Returns 0, or the exit status (2) when the configuration is unusable: the
   file is not a regular file, not well-formed XML, declares entities, has
   the wrong or an empty root, or its test pattern is unusable. The reason is
   then on standard error and, except for an empty root and an unknown step
   type, in the run log. */
int read_configuration(const char *path);

/* The configuration's keywords of a generator type, a reference-meter type
   and a test-step type ("unknown" for a number that has none). */
const char *generator_type_name(int type);
const char *ref_meter_type_name(int type);
const char *test_step_keyword(int type);

/* The results database the configuration names (<results database="..."/>):
   a postgresql:// URI or an SQLite file; empty for the default file. */
extern std::string results_database;

/* The accuracy class the meters are tested against
   (<accuracy-class name="1" edition="2003|2020" rule="simple|guard-band|guarded"/>):
   an empty name when the configuration names none; its edition
   (accuracy_edition_e, 2003 when not named). The class itself, its decision
   rule, the reference's stated accuracy and the register step, as the
   reader sets them, are with the meters' acceptance (meter/acceptance.h). */
extern std::string accuracy_class_name;
extern int accuracy_class_edition;

/* The class tables read at start-up when the configuration names a class,
   and the file they came from. A laboratory's own class-tables.xml in the
   working directory wins over the one installed with calbench. */
#define CLASS_TABLES_FILE_NAME "class-tables.xml"
extern accuracy_tables_t accuracy_tables;
extern std::string accuracy_tables_path;

/* Who tests, where and with what, as the configuration states it for the
   certificates: <laboratory name="..." address="..."/>, the attributes
   serial, certificate and calibration-due (YYYY-MM-DD) of
   <reference-meter>, and <ambient temperature="23.0"/> (degrees Celsius,
   the ambient the mass-calibration window offers for a run; NAN when
   not stated).
   Texts are outside input, at most CONFIG_TEXT_MAX bytes; empty when not
   stated. */
#define CONFIG_TEXT_MAX 200
typedef struct
{
    std::string laboratory, laboratory_address;
    std::string reference_serial, reference_certificate, reference_calibration_due;
    double ambient_temperature;
} bench_identity_t;
extern bench_identity_t bench_identity;

/* The range of an ambient temperature taken, degrees Celsius. */
#define AMBIENT_LOWEST (-20.0)
#define AMBIENT_HIGHEST 60.0

void parse_meter(xmlNodePtr node, int slot);
void parse_generator(xmlNodePtr node);
/* node is the <reference-meter> element. 0, or 2 when its stated
   accuracy or its identity is unusable. */
int parse_reference_meter(xmlNodePtr node);

#endif
