/* Start-up through the real program in a scratch directory, without a display
   (alerts then go to standard error). */
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/scratch-dir.h"

namespace
{
const char usage[] = "Usage: calbench [-c] [-d] [-l] [-n] [-p] [-3]\n"
                     "-l Enable live calibration mode (can be used with -n).\n"
                     "-N Do not check the range of the calibration scalings.\n"
                     "-n Enable neutral calibration mode (can be used with -l).\n"
                     "-t Trace the contents of the messages to and from the meter.\n"
                     "-3 3-phase meter mode (default is single phase).\n";

const char valid[] = "<?xml version=\"1.0\"?>\n<calibration-config>\n"
                     "  <password pw=\"Password 5a5a\"/>\n"
                     "  <meter position=\"1\"><port name=\"/nonexistent/meter\"/></meter>\n"
                     "  <generator><type id=\"manual\"/></generator>\n"
                     "  <test-pattern><step type=\"idle\"/></test-pattern>\n"
                     "</calibration-config>\n";

run_result run_calbench(const scratch_dir &dir, std::vector<std::string> args = {})
{
    args.insert(args.begin(), CALBENCH_BINARY);
    return run_program(dir.path(), args, {"DISPLAY="});
}

TEST(StartUp, ConfigurationErrorsEndWithTheirLogLine)
{
    const struct
    {
        const char *what;
        const char *document; /* null: no file */
        const char *log;
    } cases[] = {
        {"missing file", nullptr, "Starting\nThere is no valid XML document in calibration-config.xml\n"},
        {"malformed", "<calibration-config><meter>",
         "Starting\nThere is no valid XML document in calibration-config.xml\n"},
        {"wrong root", "<bench><meter/></bench>",
         "Starting\nDocument of the wrong type, root node != calibration-config"},
        {"empty root", "<calibration-config/>", "Starting\n"},
        {"unknown step type",
         "<calibration-config><meter><port name=\"m\"/></meter><test-pattern><step "
         "type=\"sprint\"/></test-pattern></calibration-config>",
         "Starting\n"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        if (c.document)
            dir.write("calibration-config.xml", c.document);
        /* A bad option after a broken file is never looked at. */
        run_result r = run_calbench(dir, {"-x"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(dir.read("cal-log.txt"), c.log);
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
    }
}

TEST(StartUp, UnacceptedOptionsGiveTheUsageText)
{
    scratch_dir dir;
    dir.write("calibration-config.xml", valid);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-x"}, {"-d"}, {"-t"}, {"-l", "-v"}, {"-c"}})
    {
        SCOPED_TRACE(args[0]);
        run_result r = run_calbench(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "Meter password is set\nParsing meter\nParsing generator\n"
                         "Parsing test pattern\n");
        EXPECT_EQ(dir.read("cal-log.txt"), "Starting\n");
    }
}

TEST(StartUp, FatalAlerts)
{
    scratch_dir dir;
    dir.write("calibration-config.xml",
              "<calibration-config><meter><port speed=\"9600\"/></meter></calibration-config>");
    run_result r = run_calbench(dir, {"-v", "230"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "No meter channels specified.\n");

    scratch_dir locked;
    locked.write("calibration-config.xml", valid);
    ASSERT_EQ(mkdir(locked.file("cal-log.txt").c_str(), 0755), 0);
    r = run_calbench(locked);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Cannot open the log file 'cal-log.txt'\n");
}
}
