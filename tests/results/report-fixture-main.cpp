/* report-fixture FILE: writes the report tests' results database, for the
   tests that run the report program from a script. */
#include <cstdio>

#include "tests/results/report-fixture.h"

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: report-fixture FILE\n");
        return 1;
    }
    std::string error;
    if (!make_report_fixture(argv[1], &error))
    {
        fprintf(stderr, "report-fixture: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
