/* Small results databases for the results tests: the report's two runs,
   meters with and without points, identity text that needs quoting and
   escaping; two class-test runs; a database of version 1. */
#ifndef CALBENCH_TEST_REPORT_FIXTURE_H
#define CALBENCH_TEST_REPORT_FIXTURE_H

#include <string>

/* What the fixture holds, for the tests to check against. */
#define FIXTURE_SERIAL "SN 12,\"A\""           /* meter 1: needs CSV quoting */
#define FIXTURE_PROPERTY "<b>P&1</b> O'Neil" /* meter 1: needs HTML escaping */
#define FIXTURE_BENCH "bench <2>"
#define FIXTURE_ADDRESS "000000000001" /* meter 1's */
#define FIXTURE_RUN_COMPLETED 1 /* meters 1 (three-phase, verified), 4 (failed verification), 7 (no points) */
#define FIXTURE_RUN_KILLED 2    /* ended NULL, one meter with test points at one current */
#define FIXTURE_RUN1_POINTS 34
#define FIXTURE_RUN1_VERIFY_POINTS 17

/* Writes the fixture into a new SQLite file; false with the reason in
   error. */
bool make_report_fixture(const std::string &path, std::string *error);

/* Two class-test runs on one bench: in the first, meter 1 (a serial number
   that needs HTML escaping) rejected and meter 3 accepted, then the energy
   tests (no-load, starting, register) of meter 1, which fails the no-load
   test, and of meter 5, which has no accuracy points, fails the starting
   test and is rejected; in the second, started a day later, the first
   run's meter 1 again, as meter 2, accepted; in the third, the first
   run's meter 3 (its address alone known) again, as meter 1, failed and
   undecided: one accuracy point and two energy tests not made, each with
   its reason. Single-phase meters of class 1, Ib 5 A, Imax 60 A; every
   meter's calibration outcome recorded apart from its acceptance. */
#define FIXTURE_CLASS_SERIAL "<script>alert(\"SN\")</script> & 'Co'"
#define FIXTURE_CLASS_RUN 1   /* simple rule, reference accuracy 0.05 % (0.1 % at PF 0.5L, 0.8C), who and where below */
#define FIXTURE_CLASS_RERUN 2 /* guarded rule, no reference accuracy stated, nothing of who or where */
/* The first class run's operator, laboratory and class tables; its ambient
   is 23.4 degrees, its reference REF-77 with certificate "CAL 2025/118",
   due on 2026-03-31, the day before the run. */
#define FIXTURE_OPERATOR "Ann <O'Neil>"
#define FIXTURE_LABORATORY "Meter lab & Co"
#define FIXTURE_LABORATORY_ADDRESS "2 Test Road, Testtown"
#define FIXTURE_CLASS_INCOMPLETE 3 /* simple rule, reference accuracy 0.05 % */
#define FIXTURE_CLASS_ADDRESS "000000000003" /* meter 3 of the first run, meter 1 of the third */
/* the first run's class tables, its class of the 2003 edition */
#define FIXTURE_CLASS_TABLES "class-tables.xml sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
bool make_certificate_fixture(const std::string &path, std::string *error);

class results_db_t;

/* The tables as calbench version 1 wrote them, holding one run: two meters
   (serial number FIXTURE_V1_SERIAL), steps, test and verification points
   and factors. Written into an empty database. */
#define FIXTURE_V1_SERIAL "V1-0001"
bool make_v1_database(results_db_t *db, std::string *error);

/* The tables as calbench version 2 wrote them, holding one class-test run:
   meter 1 (FIXTURE_V2_SERIAL), whose class verdict "rejected" was kept
   as its outcome, with a class-test point and an energy test; meter 2
   "verified", given no verdict. Written into an empty database. */
#define FIXTURE_V2_SERIAL "V2-0001"
bool make_v2_database(results_db_t *db, std::string *error);

#endif
