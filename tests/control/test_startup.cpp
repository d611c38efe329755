/* Start-up through the real program in a scratch directory, without a display
   (alerts then go to standard error), each run bounded by a time-out. */
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

/* A run that hangs ends after 10 s with status 124. */
run_result run_calbench(const scratch_dir &dir, std::vector<std::string> args = {})
{
    args.insert(args.begin(), {"/usr/bin/timeout", "10", CALBENCH_BINARY});
    return run_program(dir.path(), args, {"DISPLAY="});
}

/* Standard error ends with the line. */
bool ends_with(const std::string &err, const std::string &line)
{
    return err.size() >= line.size() && err.compare(err.size() - line.size(), line.size(), line) == 0;
}

/* Every configuration error ends start-up with status 2 and says what was
   wrong on standard error (after libxml2's own account of a broken file). */
TEST(StartUp, ConfigurationErrorsEndWithTheirLogLine)
{
    const std::string no_xml = "There is no valid XML document in calibration-config.xml\n";
    const struct
    {
        const char *what;
        const char *document; /* null: no file; "fifo": a FIFO of that name */
        std::string log;
        std::string err;
    } cases[] = {
        {"missing file", nullptr, "Starting\n" + no_xml, no_xml},
        {"malformed", "<calibration-config><meter>", "Starting\n" + no_xml, no_xml},
        {"wrong root", "<bench><meter/></bench>",
         "Starting\nDocument of the wrong type, root node != calibration-config",
         "Document of the wrong type, root node != calibration-config\n"},
        {"empty root", "<calibration-config/>", "Starting\n",
         "The calibration-config element of calibration-config.xml is empty\n"},
        {"unknown step type",
         "<calibration-config><meter><port name=\"m\"/></meter><test-pattern><step "
         "type=\"sprint\"/></test-pattern></calibration-config>",
         "Starting\n", "Unknown test step type 'sprint' in calibration-config.xml\n"},
        {"FIFO in place of the file", "fifo",
         "Starting\ncalibration-config.xml is not a regular file\n",
         "calibration-config.xml is not a regular file\n"},
        {"entity declarations",
         "<!DOCTYPE calibration-config [<!ENTITY m \"/dev/ttyS0\">]>"
         "<calibration-config><meter><port name=\"&m;\"/></meter></calibration-config>",
         "Starting\nEntity declarations are not accepted in calibration-config.xml\n",
         "Entity declarations are not accepted in calibration-config.xml\n"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        if (c.document && std::string(c.document) == "fifo")
            ASSERT_EQ(mkfifo(dir.file("calibration-config.xml").c_str(), 0600), 0);
        else if (c.document)
            dir.write("calibration-config.xml", c.document);
        /* A bad option after a broken file is never looked at. */
        run_result r = run_calbench(dir, {"-x"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(dir.read("cal-log.txt"), c.log);
        EXPECT_TRUE(ends_with(r.err, c.err)) << r.err;
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
    }
}

/* cal-log.txt is created afresh, never through a symbolic link planted in
   its place: the file the link points at is neither written nor created,
   and start-up fails as for any log that cannot be opened. */
TEST(StartUp, RunLogIsNotOpenedThroughALink)
{
    const char cannot_open[] = "Cannot open the log file 'cal-log.txt'\n";
    scratch_dir dir;
    dir.write("calibration-config.xml", "<calibration-config/>");
    dir.write("cal-log.txt", "the last run's log, long enough to show\n");
    run_result r = run_calbench(dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(dir.read("cal-log.txt"), "Starting\n");

    dir.write("precious.txt", "not calbench's\n");
    ASSERT_EQ(unlink(dir.file("cal-log.txt").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("precious.txt").c_str(), dir.file("cal-log.txt").c_str()), 0);
    r = run_calbench(dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, cannot_open);
    EXPECT_EQ(dir.read("precious.txt"), "not calbench's\n");

    ASSERT_EQ(unlink(dir.file("cal-log.txt").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("absent.txt").c_str(), dir.file("cal-log.txt").c_str()), 0);
    r = run_calbench(dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, cannot_open);
    EXPECT_NE(access(dir.file("absent.txt").c_str(), F_OK), 0);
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
