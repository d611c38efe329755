/* A small results database for the report tests: two runs, meters with and
   without points, identity text that needs quoting and escaping. */
#ifndef CALBENCH_TEST_REPORT_FIXTURE_H
#define CALBENCH_TEST_REPORT_FIXTURE_H

#include <string>

/* What the fixture holds, for the tests to check against. */
#define FIXTURE_SERIAL "SN 12,\"A\""           /* meter 1: needs CSV quoting */
#define FIXTURE_PROPERTY "<b>P&1</b> O'Neil" /* meter 1: needs HTML escaping */
#define FIXTURE_BENCH "bench <2>"
#define FIXTURE_RUN_COMPLETED 1 /* meters 1 (three-phase, verified), 4 (failed verification), 7 (no points) */
#define FIXTURE_RUN_KILLED 2    /* ended NULL, one meter with test points at one current */
#define FIXTURE_RUN1_POINTS 34
#define FIXTURE_RUN1_VERIFY_POINTS 17

/* Writes the fixture into a new SQLite file; false with the reason in
   error. */
bool make_report_fixture(const std::string &path, std::string *error);

#endif
