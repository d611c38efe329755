/* The configuration reader, fed small documents through the real libxml2 path. */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/config.h"
#include "control/startup.h"
#include "generator/generator.h"
#include "meter/meter-record.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"
#include "tests/support/scratch-dir.h"

namespace
{
// Feeds small XML documents to read_configuration through a scratch directory, captures standard
// output, standard error and the run log in an outcome, and then checks the global records the
// reader filled: meter slots, generator, reference meter, test steps, calibration defaults,
// password, class and accuracy settings. The reader writes into process-wide state, so
// read_config_in resets that state before each read, and read_document gives each document its own
// scratch directory. One table pairs document bodies with check lambdas and runs them all in one
// test. Separate tests cover meter positions, file errors, files that are not regular, entity
// declarations, external DTDs, command-line options, the class test, the reference accuracy and
// the laboratory identity. Tests that change settings kept outside the reset put them back to a
// known value before they read.
struct outcome
{
    // The value read_configuration returned; the cases expect 0 when the document was taken and 2
    // when the reading ended with an error.
    int status;
    std::string out; /* standard output */
    std::string err; /* standard error */
    // The whole file the reader wrote through the global log_file, read back after the file was
    // closed.
    std::string log; /* the run log */
};

/* The names an earlier document left; the initialisers clear the pointers. */
void release_names()
{
    // free on a null pointer does nothing, so this is harmless for slots that were never filled
    // and on the very first read.
    for (emeter_t &m : emeter)
        free(m.device_name);
    free(generator.device_name);
    free(ref_meter_readings.device_name);
    free(ref_meter_readings.voltage_device_name);
    free(ref_meter_readings.current_device_name);
}

/* Reads the configuration file prepared in dir from a fresh start, as
   start-up does. */
outcome read_config_in(const scratch_dir &dir)
{
    // Must come before initialise_records: once the pointers are cleared, the strings from the
    // previous case could no longer be freed.
    release_names();
    initialise_records();
    // Runs up to and including MAX_TEST_STEPS because the pattern keeps a terminator entry after
    // the last step. With 20 steps, entry 20 must read as TEST_TYPE_NULL.
    for (int i = 0; i <= MAX_TEST_STEPS; i++)
        test_step[i] = test_step_t{};
    num_test_steps = 0;
    // Cleared so that the password cases can tell "unchanged" (0) from a value taken from the
    // document.
    emeter_password = 0;
    // A fresh log in the scratch directory, so each outcome.log holds only this read's lines.
    log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
    // Both streams are captured by gtest so the checks can compare what the reader printed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome o;
    o.status = read_configuration(dir.file("calibration-config.xml").c_str());
    // Pushes buffered printf output into the capture before it is collected; without it, lines
    // could be lost or appear in a later case.
    fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    // Closing flushes the log before it is read back. log_file is set to null so that nothing goes
    // on writing to a closed stream.
    fclose(log_file);
    log_file = nullptr;
    o.log = dir.read("cal-log.txt");
    return o;
}

// Writes the document under the file name the reader opens, in a scratch directory of its own, so
// no two reads share files.
outcome read_document(const std::string &document)
{
    scratch_dir dir;
    dir.write("calibration-config.xml", document);
    return read_config_in(dir);
}

std::string config(const std::string &body)
{
    // Wraps a body in the XML declaration and the calibration-config root element, which the
    // reader requires; a different root is refused in FileErrors.
    return "<?xml version=\"1.0\"?>\n<calibration-config>\n" + body + "\n</calibration-config>\n";
}

std::string name_of(int slot)
{
    // Returns "(none)" for an empty slot, so checks can compare strings without dereferencing a
    // null pointer.
    return emeter[slot].device_name ? emeter[slot].device_name : "(none)";
}

// One table-driven case: what labels failures through SCOPED_TRACE, body is the text inside the
// root element, and check asserts on the outcome and on the globals.
struct config_case
{
    const char *what;
    std::string body;
    std::function<void(const outcome &)> check;
};

// Builds n idle steps with durations 1 to n, so the last step's duration shows whether every step
// was stored; steps(20) ends with duration 20.
std::string steps(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "<step type=\"idle\" duration=\"" + std::to_string(i + 1) + "\"/>";
    return s;
}

// Step i gets current i+1, phase -i and gain 2i. For i = 76 that is current 77 and gain 152, the
// values the correction check reads in entry 76.
std::string correction_steps(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "<step current=\"" + std::to_string(i + 1) + "\" phase=\"" + std::to_string(-i) +
             "\" gain=\"" + std::to_string(2 * i) + "\"/>";
    return s;
}

const config_case cases[] = {
    {"meter slots chosen by position, then the lowest free slot",
     "<meter position=\"3\"><port name=\"A\" speed=\"9600\"/></meter>"
     "<meter><port name=\"B\" speed=\"2400\"/><log requests=\"on\" responses=\"ON\"/></meter>"
     "<meter position=\"2\"><port name=\"C\"/></meter>",
     [](const outcome &o) {
         // A position is one more than the slot index. Position 3 goes to slot 2, the unpositioned
         // meter takes the lowest free slot (0), and position 2 then fills slot 1.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(name_of(2), "A");
         EXPECT_EQ(emeter[2].baud_rate, 9600);
         EXPECT_EQ(name_of(0), "B");
         EXPECT_EQ(emeter[0].baud_rate, 2400);
         EXPECT_EQ(emeter[0].log_requests, 1);
         EXPECT_EQ(emeter[0].log_responses, 0); /* only the exact "on" switches on */
         EXPECT_EQ(name_of(1), "C");
         // No meter was placed from slot 3 upward, so those names stay null.
         for (int slot = 3; slot < NUM_METER_SLOTS; slot++)
             EXPECT_EQ(emeter[slot].device_name, nullptr) << slot;
         // Each meter element announces itself on standard output.
         EXPECT_NE(o.out.find("Parsing meter\n"), std::string::npos);
     }},
    {"a meter without a port name leaves its slot free for the next one",
     "<meter><port speed=\"1200\"/></meter><meter><port name=\"B\"/></meter>"
     "<meter position=\"31\"><port name=\"R\"/></meter>",
     [](const outcome &o) {
         // The nameless first meter did not claim slot 0, yet its speed of 1200 is still in slot
         // 0: B's port gives no speed, so the earlier value stays there.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(name_of(0), "B");
         EXPECT_EQ(emeter[0].baud_rate, 1200);
         EXPECT_EQ(name_of(1), "(none)");
         // Position 31 maps to slot 30, the highest slot a meter may take.
         EXPECT_EQ(name_of(30), "R");
     }},
    {"position 32 is the reference slot, not a meter's: refused",
     "<meter position=\"32\"><port name=\"R\"/></meter>",
     [](const outcome &o) {
         // Status 2 means the reading ended. The message goes to the log and to standard error,
         // and slot 31 stays empty.
         EXPECT_EQ(o.status, 2);
         EXPECT_EQ(name_of(31), "(none)");
         EXPECT_EQ(o.log, "Meter position '32' is not 1 to 31 in calibration-config.xml\n");
         EXPECT_NE(o.err.find("Meter position '32' is not 1 to 31"), std::string::npos);
     }},
    {"a position below 1 is refused",
     "<meter position=\"-1\"><port name=\"E\"/></meter>",
     [](const outcome &o) {
         EXPECT_EQ(o.status, 2);
         // The position is quoted exactly as written, sign included.
         EXPECT_EQ(o.log, "Meter position '-1' is not 1 to 31 in calibration-config.xml\n");
     }},
    {"a position given twice is refused and the first meter keeps it",
     "<meter position=\"4\"><port name=\"A\"/></meter><meter position=\"4\"><port name=\"B\"/></meter>",
     [](const outcome &o) {
         // The second meter is refused, so slot 3 still holds the first meter's name.
         EXPECT_EQ(o.status, 2);
         EXPECT_EQ(name_of(3), "A");
         EXPECT_EQ(o.log, "Meter position '4' is given to two meters in calibration-config.xml\n");
     }},
    {"a meter may not take the slot of one placed there without a position",
     "<meter><port name=\"C\"/></meter><meter position=\"1\"><port name=\"D\"/></meter>",
     [](const outcome &o) {
         // C took slot 0 without a position, which is the slot of position 1, so D's explicit
         // position 1 counts as a clash.
         EXPECT_EQ(o.status, 2);
         EXPECT_EQ(name_of(0), "C");
         EXPECT_EQ(o.log, "Meter position '1' is given to two meters in calibration-config.xml\n");
     }},
    {"a meter beyond the 31 slots is refused, not left out",
     [] {
         // Builds 32 unpositioned meters: M0 to M30 fill slots 0 to 30, and M31 finds no free
         // slot.
         std::string x;
         for (int i = 0; i < 32; i++)
             x += "<meter><port name=\"M" + std::to_string(i) + "\"/></meter>";
         return x;
     }(),
     [](const outcome &o) {
         EXPECT_EQ(o.status, 2);
         EXPECT_EQ(name_of(30), "M30");
         EXPECT_EQ(name_of(31), "(none)");
         EXPECT_EQ(o.log, "No free slot for a meter in calibration-config.xml (at most 31)\n");
     }},
    {"default scalings by phase id; an id out of range drops the rest of its element",
     "<cal-defaults><phase><voltage normal=\"100\" limp=\"101\"/><current normal=\"102\" "
     "limp=\"103\"/><power normal=\"70000\"/><!-- note --></phase>"
     "<phase id=\"neutral\"><current normal=\"300\"/></phase>"
     "<phase id=\"5\"><voltage normal=\"999\"/></phase>"
     "<phase id=\"2\"><voltage normal=\"998\"/></phase></cal-defaults>"
     "<cal-defaults><phase id=\"3\"><voltage normal=\"250\"/></phase></cal-defaults>",
     [](const outcome &o) {
         // A phase without an id fills entry 0, "neutral" fills entry 3, and a numeric id n fills
         // entry n-1. Id 5 is out of range, so the id 2 phase after it in the same cal-defaults is
         // not read. The second cal-defaults is read again from the start, so its id 3 sets entry
         // 2 to 250.
         EXPECT_EQ(o.status, 0);
         const default_scaling_t *d = cal_control.default_scaling;
         EXPECT_EQ(d[0].V_RMS, 100);
         EXPECT_EQ(d[0].V_RMS_limp, 101);
         EXPECT_EQ(d[0].I_RMS, 102);
         EXPECT_EQ(d[0].I_RMS_limp, 103);
         EXPECT_EQ(d[0].active_power, 4464); /* the low 16 bits of 70000 */
         EXPECT_EQ(d[3].I_RMS, 300);
         EXPECT_EQ(d[1].V_RMS, 0); /* after the id 5 phase: skipped */
         EXPECT_EQ(d[2].V_RMS, 250);
         // Only the fields named in the document are written; this one stays at the value
         // initialise_records left.
         EXPECT_EQ(d[0].I_DC_estimate, 0);
         // Standard output holds no line for the comment node or for the skipped phases.
         EXPECT_EQ(o.out,
                   "Parsing default calibration values\nParsing 'voltage'\nParsing 'current'\n"
                   "Parsing 'power'\nParsing 'current'\nParsing default calibration values\n"
                   "Parsing 'voltage'\n");
     }},
    {"a correction of 80 steps fills 77 entries; each correction counts from entry 0",
     "<cal-defaults><phase><correction id=\"x\">" + correction_steps(80) +
         "</correction><correction><step gain=\"-7\"/><other/><step current=\"5\"/></correction>"
         "</phase></cal-defaults>",
     [](const outcome &o) {
         // Entries 0 to 76 are filled and the last three steps find no entry. The second
         // correction starts again at entry 0: gain -7 overwrites only the gain there, so current
         // 1 and phase 0 stay from the first correction. <other/> takes no entry, and current 5
         // lands in entry 1, which keeps phase -1 and gain 2.
         EXPECT_EQ(o.status, 0);
         const phase_correction_point_t *p = cal_control.phase_correction;
         EXPECT_EQ(p[0].current, 1.0);
         EXPECT_EQ(p[0].phase, 0.0);
         EXPECT_EQ(p[0].gain, -7.0);
         EXPECT_EQ(p[1].current, 5.0);
         EXPECT_EQ(p[1].phase, -1.0); /* absent attributes keep the earlier value */
         EXPECT_EQ(p[1].gain, 2.0);
         EXPECT_EQ(p[76].current, 77.0);
         EXPECT_EQ(p[76].gain, 152.0);
     }},
    {"type keywords: exact and case-sensitive, no match gives the manual type",
     "<generator><type id=\"pts3_3c\"/><port name=\"G\" speed=\"19200\"/><log "
     "requests=\"on\"/></generator>"
     "<reference-meter><type id=\"mixed\"/><voltage-port name=\"V\" speed=\"4800\"/>"
     "<current-port name=\"I\" speed=\"-5\"/></reference-meter>"
     "<generator><type id=\"Manual\"/></generator><generator><type/></generator>",
     [](const outcome &o) {
         // The generator type comes from the last generator element; with "Manual" and with no id
         // it is the manual type. Its port name and speed stay from the first element, because the
         // later elements carry no port.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(generator.type, GENERATOR_TYPE_MANUAL);
         EXPECT_STREQ(generator.device_name, "G");
         EXPECT_EQ(generator.baud_rate, 19200);
         EXPECT_EQ(generator.log_requests, 1);
         // A mixed reference meter reads its voltage port and current port separately; the single
         // device_name stays null because no plain port was given.
         EXPECT_EQ(ref_meter_readings.type, REF_METER_TYPE_MIXED);
         EXPECT_STREQ(ref_meter_readings.voltage_device_name, "V");
         EXPECT_EQ(ref_meter_readings.voltage_baud_rate, 4800);
         EXPECT_STREQ(ref_meter_readings.current_device_name, "I");
         EXPECT_EQ(ref_meter_readings.current_baud_rate, -5);
         EXPECT_EQ(ref_meter_readings.device_name, nullptr);
         EXPECT_NE(o.out.find("Parsing generator\n"), std::string::npos);
         EXPECT_NE(o.out.find("Parsing reference meter\n"), std::string::npos);
     }},
    {"every keyword of both tables",
     "<generator><type id=\"tf9100\"/></generator>"
     "<reference-meter><type id=\"hsiang-cheng-hc3100\"/></reference-meter>",
     [](const outcome &o) {
         // One keyword from each table, to show that each maps to its own enumerator.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(generator.type, GENERATOR_TYPE_TF9100);
         EXPECT_EQ(ref_meter_readings.type, REF_METER_TYPE_HSIANG_CHENG_HC3100);
     }},
    {"num_of_phases scanned as C integer, logged only when it scans",
     "<num_of_phases value=\"0x3\"/><num_of_phases value=\"two\"/><num_of_phases/>",
     [](const outcome &o) {
         // "0x3" scans as 3. "two" and the missing value leave it at 3. The log has the line once
         // while standard output has it twice.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(generator.num_phases, 3);
         EXPECT_EQ(o.log, "Meter num_of_phases is '3'\n");
         EXPECT_EQ(o.out, "Meter num_of_phases is '3'\nMeter num_of_phases is '3'\n");
     }},
    {"step defaults, attribute overrides and the terminator",
     "<test-pattern><step type=\"current-step\" phase=\"60\" current=\"10\"/>"
     "<step voltage=\"110.5\" frequency=\"60\" duration=\"7\"/><note/>"
     "<step type=\"update-phase-correction\"/></test-pattern>",
     [](const outcome &o) {
         // The second step has no type and is stored as a current step. Its current is 5, not the
         // first step's 10, so omitted values come from defaults (230 V, 50 Hz, duration 1).
         // <note/> takes no entry, entry 3 is the cleared terminator, and the pattern prints one
         // line in all.
         EXPECT_EQ(o.status, 0);
         ASSERT_EQ(num_test_steps, 3);
         EXPECT_EQ(test_step[0].type, TEST_TYPE_CURRENT_STEP);
         EXPECT_EQ(test_step[0].voltage, 230.0);
         EXPECT_EQ(test_step[0].current, 10.0);
         EXPECT_EQ(test_step[0].phase, 60.0);
         EXPECT_EQ(test_step[0].frequency, 50.0);
         EXPECT_EQ(test_step[0].duration, 1);
         EXPECT_EQ(test_step[1].type, TEST_TYPE_CURRENT_STEP);
         EXPECT_EQ(test_step[1].voltage, 110.5);
         EXPECT_EQ(test_step[1].current, 5.0);
         EXPECT_EQ(test_step[1].frequency, 60.0);
         EXPECT_EQ(test_step[1].duration, 7);
         EXPECT_EQ(test_step[2].type, TEST_TYPE_UPDATE_PHASE_CORRECTION);
         EXPECT_EQ(test_step[3].type, TEST_TYPE_NULL);
         EXPECT_EQ(test_step[3].current, 0.0);
         EXPECT_EQ(o.out, "Parsing test pattern\n");
     }},
    {"verification steps: the default limit, a limit of their own, the results database",
     "<test-pattern><step type=\"verify\" phase=\"60\"/><step type=\"verify\" current=\"50\" limit=\"0.5\"/>"
     "</test-pattern><results database=\"postgresql://bench@db.example/results\"/>",
     [](const outcome &o) {
         // A verify step without limit gets VERIFY_DEFAULT_LIMIT, and one with a limit keeps it.
         // The results element's database attribute is stored in results_database as written.
         EXPECT_EQ(o.status, 0);
         ASSERT_EQ(num_test_steps, 2);
         EXPECT_EQ(test_step[0].type, TEST_TYPE_VERIFY);
         EXPECT_EQ(test_step[0].phase, 60.0);
         EXPECT_EQ(test_step[0].limit, VERIFY_DEFAULT_LIMIT);
         EXPECT_EQ(test_step[1].current, 50.0);
         EXPECT_EQ(test_step[1].limit, 0.5);
         EXPECT_EQ(results_database, "postgresql://bench@db.example/results");
     }},
    {"a limit that would pass or fail every meter ends the reading",
     "<test-pattern><step type=\"verify\"/><step type=\"verify\" limit=\"0\"/></test-pattern>",
     [](const outcome &o) {
         // Steps are counted from 1 in the message, and the range is above 0 up to 100, so 0 ends
         // the reading at the second step.
         EXPECT_EQ(o.status, 2);
         EXPECT_EQ(o.log, "Test step 2: limit must be above 0 and at most 100 % in calibration-config.xml\n");
     }},
    {"an empty pattern; a later pattern replaces an earlier one",
     "<test-pattern>" + steps(4) + "</test-pattern><test-pattern/>",
     [](const outcome &o) {
         // The empty second pattern leaves no steps and puts the terminator in entry 0, discarding
         // the four steps read before it.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(num_test_steps, 0);
         EXPECT_EQ(test_step[0].type, TEST_TYPE_NULL);
     }},
    {"twenty steps fill the pattern, the terminator goes in the last entry",
     "<test-pattern>" + steps(20) + "</test-pattern>",
     [](const outcome &o) {
         // The full pattern of 20 steps is taken, and its terminator occupies entry 20.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(num_test_steps, 20);
         EXPECT_EQ(test_step[19].duration, 20);
         EXPECT_EQ(test_step[20].type, TEST_TYPE_NULL);
     }},
    {"more than twenty steps are refused",
     "<test-pattern>" + steps(21) + "</test-pattern>",
     [](const outcome &o) {
         // A 21st step ends the reading instead of being dropped.
         EXPECT_EQ(o.status, 2);
         EXPECT_EQ(o.log, "Too many test steps in calibration-config.xml (at most 20)\n");
     }},
    {"an unknown step type ends the reading, named on standard error only",
     "<test-pattern><step type=\"Idle\"/></test-pattern><meter><port name=\"A\"/></meter>",
     [](const outcome &o) {
         // Matching is case-sensitive, so "Idle" is unknown. The reading stops there, and the
         // meter element after the pattern is never placed in slot 0. This error writes nothing to
         // the log.
         EXPECT_EQ(o.status, 2);
         EXPECT_EQ(o.log, "");
         EXPECT_EQ(o.err, "Unknown test step type 'Idle' in calibration-config.xml\n");
         EXPECT_EQ(emeter[0].device_name, nullptr);
     }},
    {"idle defaults and overrides",
     "<idle current=\"1.5\" phase=\"-60\"/>",
     [](const outcome &o) {
         // Idle values not given fall back to 230 V and 50 Hz; type and duration stay 0.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(idle_test.voltage, 230.0);
         EXPECT_EQ(idle_test.current, 1.5);
         EXPECT_EQ(idle_test.phase, -60.0);
         EXPECT_EQ(idle_test.frequency, 50.0);
         EXPECT_EQ(idle_test.type, 0);
         EXPECT_EQ(idle_test.duration, 0);
     }},
    {"the password is taken in the Password form and never printed",
     "<password pw=\"Password   1234ABCDef567890\"/><password pw=\"99\"/>",
     [](const outcome &o) {
         // The word Password, any number of spaces and sixteen hex digits in either case give the
         // 64-bit value. The second element, "99", has no word and leaves it unchanged. Standard
         // output confirms that a password was set without showing it.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(emeter_password, UINT64_C(0x1234abcdef567890));
         EXPECT_EQ(o.out, "Meter password is set\n");
     }},
    {"without the word Password nothing changes",
     "<password pw=\"1234\"/><password pw=\"password 12\"/><password/>",
     [](const outcome &o) {
         // The lowercase word, a bare number and a missing attribute all leave the password at 0
         // and print nothing.
         EXPECT_EQ(o.status, 0);
         EXPECT_EQ(emeter_password, 0u);
         EXPECT_EQ(o.out, "");
     }},
};

TEST(ConfigurationReader, Documents)
{
    // Every case reads from freshly reset globals through read_document; SCOPED_TRACE names the
    // case in any failure message.
    for (const config_case &c : cases)
    {
        SCOPED_TRACE(c.what);
        c.check(read_document(config(c.body)));
    }
}

/* A position is read whole: none of these is read as its leading digits. */
TEST(ConfigurationReader, PositionsThatAreNotAWholeNumberFrom1To31AreRefused)
{
    // In order: below range, exponent form, trailing letter, empty, explicit plus sign, leading
    // space, and a number too large for any integer type. Each is refused and quoted exactly as
    // written.
    for (const char *position : {"0", "1e9", "3x", "", "+2", " 5", "99999999999999999999"})
    {
        SCOPED_TRACE(position);
        outcome o = read_document(config(std::string("<meter position=\"") + position +
                                         "\"><port name=\"E\"/></meter>"));
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.log, std::string("Meter position '") + position + "' is not 1 to 31 in calibration-config.xml\n");
        // A refused position places no meter at all.
        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
            EXPECT_EQ(emeter[slot].device_name, nullptr) << slot;
    }
}

TEST(ConfigurationReader, FileErrors)
{
    // Both an unclosed element and an empty file produce this one message.
    const std::string no_xml = "There is no valid XML document in calibration-config.xml\n";
    const struct
    {
        const char *document;
        std::string log;
        std::string err_ends; /* the last line on standard error */
    } errors[] = {
        {"<calibration-config><meter></calibration-config>", no_xml, no_xml},
        {"", no_xml, no_xml},
        {"<?xml version=\"1.0\"?><config><meter/></config>",
         "Document of the wrong type, root node != calibration-config",
         "Document of the wrong type, root node != calibration-config\n"},
        {"<?xml version=\"1.0\"?><calibration-config>  \n  </calibration-config>", "",
         "The calibration-config element of calibration-config.xml is empty\n"},
    };
    // Only the last line of standard error is compared, because libxml2 may print its own parse
    // diagnostics before the reader's message. For the wrong root, the log line carries no
    // newline, and for an empty root, only standard error gets the message.
    for (const auto &e : errors)
    {
        SCOPED_TRACE(e.document);
        outcome o = read_document(e.document);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.log, e.log);
        // Guards the substr below: a starting position past the end of o.err would throw.
        ASSERT_GE(o.err.size(), e.err_ends.size()) << o.err;
        EXPECT_EQ(o.err.substr(o.err.size() - e.err_ends.size()), e.err_ends);
    }
}

/* Only a regular file is read: a FIFO would hold start-up until someone
   writes to it, a directory or a device is no configuration. A link to a
   regular file is still followed. */
TEST(ConfigurationReader, OnlyARegularFileIsRead)
{
    // The same message is expected in the log and on standard error for every kind of file.
    const std::string refused = "calibration-config.xml is not a regular file\n";
    const struct
    {
        const char *what;
        std::function<void(const scratch_dir &)> make;
    } files[] = {
        {"FIFO",
         [](const scratch_dir &d) {
             ASSERT_EQ(mkfifo(d.file("calibration-config.xml").c_str(), 0600), 0);
         }},
        {"directory",
         [](const scratch_dir &d) {
             ASSERT_EQ(mkdir(d.file("calibration-config.xml").c_str(), 0700), 0);
         }},
        {"link to a device",
         [](const scratch_dir &d) {
             // The link resolves to a character device, so following it still does not give a
             // regular file.
             ASSERT_EQ(symlink("/dev/zero", d.file("calibration-config.xml").c_str()), 0);
         }},
    };
    for (const auto &c : files)
    {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        c.make(dir);
        /* Should the reader wait for a FIFO's writer, one comes after 2 s
           and writes nothing, so the test fails instead of hanging. */
        std::atomic<bool> done{false};
        // Waits up to 200 times 10 ms, or until done is set. Opening write-only with O_NONBLOCK
        // fails at once on a FIFO nobody reads and releases a reader blocked in its open. For the
        // directory the open simply fails.
        std::thread writer([&dir, &done] {
            for (int i = 0; i < 200 && !done; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            int fd = open(dir.file("calibration-config.xml").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        });
        outcome o = read_config_in(dir);
        // Set before join so the writer stops waiting as soon as the read has returned.
        done = true;
        writer.join();
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.log, refused);
        EXPECT_EQ(o.err, refused);
    }

    // The relative link target is resolved against the link's own directory, so the reader ends up
    // at bench.xml and places meter A in slot 0.
    scratch_dir dir;
    dir.write("bench.xml", config("<meter><port name=\"A\"/></meter>"));
    ASSERT_EQ(symlink("bench.xml", dir.file("calibration-config.xml").c_str()), 0);
    outcome o = read_config_in(dir);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(name_of(0), "A");
}

/* Nested entities: each of the three levels refers to the one below ten
   times, and every meter's port name refers to the top, a thousand
   characters each were it expanded. */
std::string nested_entities(int meters)
{
    // Level 1 holds ten e0, level 2 ten e1 and level 3 ten e2, so e3 would expand to 1000 "x".
    // With 500 meters that makes 500 000 characters.
    std::string d = "<?xml version=\"1.0\"?>\n<!DOCTYPE calibration-config [\n"
                    "<!ENTITY e0 \"x\">\n";
    for (int level = 1; level <= 3; level++)
    {
        d += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; i++)
            d += "&e" + std::to_string(level - 1) + ";";
        d += "\">\n";
    }
    d += "]>\n<calibration-config>\n";
    for (int m = 1; m <= meters; m++)
        d += "<meter position=\"" + std::to_string(m % 31 + 1) + "\"><port name=\"&e3;\"/></meter>\n";
    return d + "</calibration-config>\n";
}

/* A document that declares entities is refused at the declaration, before
   any expansion; the predefined entities and character references are
   ordinary text and stay usable. */
TEST(ConfigurationReader, EntityDeclarationsAreRefused)
{
    const std::string refused = "Entity declarations are not accepted in calibration-config.xml\n";
    const struct
    {
        const char *what;
        std::string document;
    } documents[] = {
        {"nested internal entities", nested_entities(500)},
        {"a parameter entity",
         "<!DOCTYPE calibration-config [<!ENTITY % p \"<!ENTITY n 'B'>\"> %p;]>"
         "<calibration-config><meter><port name=\"&n;\"/></meter></calibration-config>"},
        {"an unparsed entity",
         "<!DOCTYPE calibration-config [<!NOTATION t SYSTEM \"t\">"
         "<!ENTITY u SYSTEM \"u.bin\" NDATA t>]>"
         "<calibration-config><meter><port name=\"A\"/></meter></calibration-config>"},
        {"an external entity",
         "<!DOCTYPE calibration-config [<!ENTITY x SYSTEM \"/etc/hostname\">]>"
         "<calibration-config><meter><port name=\"A\"/></meter></calibration-config>"},
    };
    for (const auto &c : documents)
    {
        SCOPED_TRACE(c.what);
        // The one-second bound shows that the refusal comes before any expansion work.
        auto start = std::chrono::steady_clock::now();
        outcome o = read_document(c.document);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.log, refused);
        EXPECT_EQ(o.err, refused);
        // The refusal places no meter in any slot.
        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
            EXPECT_EQ(emeter[slot].device_name, nullptr) << slot;
    }

    // A DOCTYPE holding only an element declaration is accepted. The predefined entities and the
    // hexadecimal character reference decode to "A&BC<".
    outcome o = read_document(
        "<!DOCTYPE calibration-config [<!ELEMENT calibration-config ANY>]>"
        "<calibration-config><meter><port name=\"A&amp;B&#x43;&lt;\"/></meter></calibration-config>");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(name_of(0), "A&BC<");
}

TEST(ConfigurationReader, ExternalDefinitionsAreNotLoaded)
{
    /* Were the external DTD read, the port would get its default name. */
    scratch_dir outside;
    // A default value for the name attribute, which would be applied only if this DTD were loaded.
    outside.write("bench.dtd", "<!ATTLIST port name CDATA \"from-outside\">\n");
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE calibration-config SYSTEM \"file://" +
                      outside.file("bench.dtd") +
                      "\">\n<calibration-config><meter><port speed=\"9600\"/></meter>"
                      "</calibration-config>\n";
    outcome o = read_document(doc);
    EXPECT_EQ(o.status, 0);
    // The name is still null while the speed from the document is read, so the external DTD was
    // never applied.
    EXPECT_EQ(emeter[0].device_name, nullptr);
    EXPECT_EQ(emeter[0].baud_rate, 9600);
}

TEST(CommandLine, OptionsAreAppliedAfterTheFile)
{
    // The file sets one phase, and the options are applied afterwards.
    outcome o = read_document(config("<num_of_phases value=\"1\"/>"));
    ASSERT_EQ(o.status, 0);
    const char *argv[] = {"calbench", "-v", "230.5", "-c", "1.2345", "-p", "abc", "-l",
                          "-n", "-N", "-3", nullptr};
    // With glibc, setting optind to 0 makes getopt reinitialise fully, so state left by an earlier
    // getopt use cannot skip options.
    optind = 0;
    // argc is 11: the program name and ten arguments, without the closing null pointer.
    EXPECT_EQ(apply_options(11, const_cast<char **>(argv)), 0);
    // Each phase of the reference readings gets the voltage option; the current 1.2345 comes out
    // as 1.234, and active power is 0.
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
    {
        EXPECT_EQ(ref_meter_readings.phase[ph].voltage, 230.5);
        EXPECT_EQ(ref_meter_readings.phase[ph].current, 1.234);
        EXPECT_EQ(ref_meter_readings.phase[ph].active_power, 0.0);
    }
    // After the options the phase count is 3 even though the file said 1.
    EXPECT_EQ(generator.num_phases, 3);
    EXPECT_EQ(test_scaling_limits, 0);
    // Only slot 0 and ref_slot have process_data set, and on all four channels.
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
        for (int ch = 0; ch < 4; ch++)
            EXPECT_EQ(emeter[slot].process_data[ch], slot == 0 || slot == ref_slot ? 1 : 0);
}
}

namespace
{
/* Reads a configuration in dir with dir as the working directory, where a
   laboratory's own class tables are looked for first. */
outcome read_in_working_dir(const scratch_dir &dir)
{
    // The current directory is saved so it can be restored. If getcwd fails, an empty outcome is
    // returned without reading.
    char here[4096];
    if (!getcwd(here, sizeof here))
        return {};
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    outcome o = read_config_in(dir);
    // Restored so that later tests resolve their relative paths against the original directory.
    EXPECT_EQ(chdir(here), 0);
    return o;
}

// Reads the whole file in 4096-byte chunks. A file that cannot be opened gives an empty string.
std::string read_file(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "r");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}
} // namespace

/* The class test needs its class from tables that read cleanly, a rule
   calbench knows and the reference's stated accuracy; each lack ends the
   reading with the reason. */
TEST(ConfigurationReader, ClassTest)
{
    // A pattern holding one class-test step; the accuracy string states the reference at 0.02 %.
    const std::string class_step = "<test-pattern><step type=\"class-test\" voltage=\"230\"/></test-pattern>";
    const std::string accuracy = "<reference-meter><accuracy percent=\"0.02\"/></reference-meter>";
    const struct
    {
        const char *what;
        std::string body;
        bool tables; /* a copy of the class tables in the working directory */
        int status;
        const char *log; /* a line the log must hold */
    } cases[] = {
        {"class, guarded rule and accuracy", "<accuracy-class name=\"0.5s\" rule=\"guarded\"/>" + accuracy + class_step,
         true, 0, "Accuracy class 0.5S of the 2003 edition from class-tables.xml, guarded decision rule\n"},
        {"the simple rule and the 2003 edition by default", "<accuracy-class name=\"1\"/>" + accuracy + class_step,
         true, 0, "Accuracy class 1 of the 2003 edition from class-tables.xml, simple decision rule\n"},
        {"the 2020 edition", "<accuracy-class name=\"0.1s\" edition=\"2020\"/>" + accuracy + class_step, true, 0,
         "Accuracy class 0.1S of the 2020 edition from class-tables.xml, simple decision rule\n"},
        {"the laboratory's own tables, with their digest", "<accuracy-class name=\"1\"/>" + accuracy + class_step,
         true, 0, "Class tables: the laboratory's own class-tables.xml (sha256 "},
        {"an unknown edition", "<accuracy-class name=\"1\" edition=\"2012\"/>" + accuracy + class_step, true, 2,
         "Edition '2012' of the accuracy class is not 2003 or 2020 in calibration-config.xml\n"},
        {"a class the edition does not have", "<accuracy-class name=\"0.1S\"/>" + accuracy + class_step, true, 2,
         "class-tables.xml: Class 0.1S of the 2003 edition is not in the class tables"},
        {"a class test without a class", accuracy + class_step, true, 2,
         "The test pattern has a class test but calibration-config.xml names no accuracy class\n"},
        {"a class test without the reference's accuracy", "<accuracy-class name=\"1\"/>" + class_step, true, 2,
         "The class test needs the reference meter's stated accuracy"},
        {"an unknown rule", "<accuracy-class name=\"1\" rule=\"lenient\"/>" + accuracy + class_step, true, 2,
         "Decision rule 'lenient' is not simple, guard-band or guarded in calibration-config.xml\n"},
        {"the guard-band rule", "<accuracy-class name=\"2\" rule=\"guard-band\"/>" + accuracy + class_step, true, 0,
         "Accuracy class 2 of the 2003 edition from class-tables.xml, guard-band decision rule\n"},
        {"an unknown class", "<accuracy-class name=\"3\"/>" + accuracy + class_step, true, 2,
         "Unknown accuracy class '3'"},
        {"no class tables anywhere", "<accuracy-class name=\"1\"/>" + accuracy + class_step, false, 2,
         "class-tables.xml"},
        {"energy tests without the register step",
         "<accuracy-class name=\"1\"/>" + accuracy + "<test-pattern><step type=\"no-load-test\"/></test-pattern>", true,
         2, "The energy tests need the meters' register step (register-step on accuracy-class)"},
        {"a register step that is no energy",
         "<accuracy-class name=\"1\" register-step=\"0\"/>" + accuracy + class_step, true, 2,
         "Register step '0' is not a number of Wh above 0 and at most 1000 in calibration-config.xml\n"},
        {"no-load and starting tests need no reference accuracy, the register test does",
         "<accuracy-class name=\"1\" register-step=\"0.1\"/><test-pattern><step type=\"no-load-test\"/>"
         "<step type=\"starting-test\"/><step type=\"register-test\"/></test-pattern>",
         true, 2, "The class test needs the reference meter's stated accuracy"},
        {"the energy tests with their register step",
         "<accuracy-class name=\"1\" register-step=\"0.1\"/>" + accuracy +
             "<test-pattern><step type=\"register-test\"/><step type=\"no-load-test\"/></test-pattern>",
         true, 0, "Accuracy class 1 of the 2003 edition from class-tables.xml"},
    };
    // Every case gets its own working directory. When tables is set, the installed class tables
    // are copied in under the name looked for first. The class globals are reset beforehand so
    // that a value from an earlier case cannot satisfy a later one.
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        dir.write("calibration-config.xml", config(c.body));
        if (c.tables)
            dir.write("class-tables.xml", read_file(CALBENCH_CLASS_TABLES));
        accuracy_class_name.clear();
        accuracy_class_edition = ACCURACY_EDITION_2003;
        accuracy_decision_rule = DECISION_RULE_SIMPLE;
        reference_accuracy = -1.0;
        accuracy_class = nullptr;
        register_step_wh = -1.0;
        outcome o = read_in_working_dir(dir);
        EXPECT_EQ(o.status, c.status);
        // The log only has to contain the expected text. This lets a case check a prefix, such as
        // the digest line, or just the file name.
        EXPECT_NE(o.log.find(c.log), std::string::npos) << o.log;
        if (c.status == 0)
        {
            // After a successful read, the chosen class entry belongs to the configured edition
            // and the stated accuracy is the 0.02 from the accuracy element. The first step is the
            // class test, or the register test in the energy-test case.
            ASSERT_NE(accuracy_class, nullptr);
            EXPECT_EQ(accuracy_class->edition, accuracy_class_edition);
            EXPECT_EQ(reference_accuracy, 0.02);
            EXPECT_TRUE(test_step[0].type == TEST_TYPE_CLASS_TEST || test_step[0].type == TEST_TYPE_REGISTER);
        }
    }
}

/* The reference's stated accuracy is read whole: percentages above 0 and
   at most 10 at PF 1 and, each as at PF 1 when absent, at PF 0.5L and
   0.8C; a bound by default, or an expanded uncertainty with its k (1 to
   10), which only that form takes. Anything amiss ends the reading with
   the attribute named and leaves the accuracy unstated. */
TEST(ConfigurationReader, ReferenceAccuracy)
{
    const struct
    {
        const char *attributes;
        // A negative percent marks a refused case; the other fields then go unchecked.
        double percent, pf05, pf08c; /* percent negative: refused */
        int form;
        double k;
        const char *refusal;
    } cases[] = {
        {"percent=\"0.05\"", 0.05, 0.05, 0.05, REFERENCE_FORM_BOUND, 0, nullptr},
        {"percent=\"10\" form=\"bound\"", 10.0, 10.0, 10.0, REFERENCE_FORM_BOUND, 0, nullptr},
        {"percent=\"0.02\" pf05=\"0.03\" pf08c=\"0.04\"", 0.02, 0.03, 0.04, REFERENCE_FORM_BOUND, 0, nullptr},
        {"percent=\"0.02\" pf08c=\"0.03\" form=\"expanded\" k=\"2\"", 0.02, 0.02, 0.03, REFERENCE_FORM_EXPANDED, 2.0,
         nullptr},
        {"percent=\"0\"", -1, 0, 0, 0, 0, "Reference meter accuracy percent '0' is not a percentage above 0 and at most 10"},
        {"percent=\"-0.1\"", -1, 0, 0, 0, 0, "is not a percentage above 0 and at most 10"},
        {"percent=\"10.5\"", -1, 0, 0, 0, 0, "is not a percentage above 0 and at most 10"},
        {"percent=\"0.05%\"", -1, 0, 0, 0, 0, "is not a percentage above 0 and at most 10"},
        {"percent=\"\"", -1, 0, 0, 0, 0, "is not a percentage above 0 and at most 10"},
        {"percent=\"nan\"", -1, 0, 0, 0, 0, "is not a percentage above 0 and at most 10"},
        {"percent=\"0.02\" pf05=\"0\"", -1, 0, 0, 0, 0, "accuracy pf05 '0' is not a percentage"},
        {"percent=\"0.02\" pf08c=\"11\"", -1, 0, 0, 0, 0, "accuracy pf08c '11' is not a percentage"},
        {"percent=\"0.02\" form=\"normal\"", -1, 0, 0, 0, 0, "accuracy form 'normal' is not bound or expanded"},
        {"percent=\"0.02\" form=\"expanded\"", -1, 0, 0, 0, 0, "form=\"expanded\" needs its coverage factor k"},
        {"percent=\"0.02\" k=\"2\"", -1, 0, 0, 0, 0, "accuracy k is stated only with form=\"expanded\""},
        {"percent=\"0.02\" form=\"bound\" k=\"2\"", -1, 0, 0, 0, 0, "accuracy k is stated only with"},
        {"percent=\"0.02\" form=\"expanded\" k=\"0.5\"", -1, 0, 0, 0, 0,
         "accuracy k '0.5' is not a coverage factor of at least 1 and at most 10"},
        {"percent=\"0.02\" form=\"expanded\" k=\"two\"", -1, 0, 0, 0, 0, "accuracy k 'two' is not a coverage factor"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.attributes);
        // Every accuracy field is set to "unstated" first, so a refused case can show that the
        // accuracy stayed unstated.
        reference_accuracy = reference_accuracy_pf05 = reference_accuracy_pf08c = -1.0;
        reference_accuracy_form = REFERENCE_FORM_BOUND;
        reference_accuracy_k = 0.0;
        outcome o = read_document(
            config(std::string("<reference-meter><accuracy ") + c.attributes + "/></reference-meter>"));
        // A positive expected percent selects the accepted branch; pf05 and pf08c fall back to the
        // PF 1 value when they are absent.
        if (c.percent > 0)
        {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(reference_accuracy, c.percent);
            EXPECT_EQ(reference_accuracy_pf05, c.pf05);
            EXPECT_EQ(reference_accuracy_pf08c, c.pf08c);
            EXPECT_EQ(reference_accuracy_form, c.form);
            EXPECT_EQ(reference_accuracy_k, c.k);
        }
        else
        {
            EXPECT_EQ(o.status, 2);
            EXPECT_NE(o.log.find(c.refusal), std::string::npos) << o.log;
            EXPECT_LT(reference_accuracy, 0.0);
        }
    }
    // Left unstated afterwards, so later tests do not inherit an accuracy from the last case.
    reference_accuracy = reference_accuracy_pf05 = reference_accuracy_pf08c = -1.0;
    reference_accuracy_form = REFERENCE_FORM_BOUND;
    reference_accuracy_k = 0.0;
}

/* Who tests, where and with what: kept as written when well formed; a
   date that is no calendar date, an ambient no room has and a text longer
   than a certificate takes end the reading with the reason. */
TEST(ConfigurationReader, LaboratoryReferenceIdentityAndAmbient)
{
    // The serial number uses predefined entities and must come back decoded. calibration-due is
    // kept as written.
    const std::string reference = "<reference-meter serial=\"R&amp;1 &lt;x&gt;\" certificate=\"CAL-7\" "
                                  "calibration-due=\"2024-02-29\"><type id=\"mixed\"/></reference-meter>";
    // Empty strings and a NaN temperature, so each field can be seen to be set by this document.
    bench_identity = bench_identity_t{"", "", "", "", "", NAN};
    outcome o = read_document(config("<laboratory name=\"Lab\" address=\"1 Street, Town\"/>" + reference +
                                     "<ambient temperature=\"23.5\"/>"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(bench_identity.laboratory, "Lab");
    EXPECT_EQ(bench_identity.laboratory_address, "1 Street, Town");
    EXPECT_EQ(bench_identity.reference_serial, "R&1 <x>");
    EXPECT_EQ(bench_identity.reference_certificate, "CAL-7");
    EXPECT_EQ(bench_identity.reference_calibration_due, "2024-02-29");
    EXPECT_EQ(bench_identity.ambient_temperature, 23.5);
    // Attributes on the reference-meter element do not stop its child elements from being read.
    EXPECT_EQ(ref_meter_readings.type, REF_METER_TYPE_MIXED); /* the children are read as before */

    // A text of exactly CONFIG_TEXT_MAX characters is taken; one character more is refused.
    const std::string longest(CONFIG_TEXT_MAX, 'x');
    const struct
    {
        std::string body;
        const char *reason; /* nullptr: taken */
    } cases[] = {
        {"<laboratory name=\"" + longest + "\"/>", nullptr},
        {"<laboratory name=\"" + longest + "y\"/>", "The laboratory's name is longer than 200 characters"},
        {"<laboratory address=\"" + longest + "y\"/>", "The laboratory's address is longer than 200 characters"},
        {"<reference-meter serial=\"" + longest + "y\"/>", "The reference meter's serial number is longer"},
        {"<reference-meter certificate=\"" + longest + "y\"/>", "The reference meter's certificate is longer"},
        {"<reference-meter calibration-due=\"2023-02-29\"/>", "calibration-due '2023-02-29' is not a date YYYY-MM-DD"},
        {"<reference-meter calibration-due=\"2025-04-31\"/>", "is not a date YYYY-MM-DD"},
        {"<reference-meter calibration-due=\"2025-13-01\"/>", "is not a date YYYY-MM-DD"},
        {"<reference-meter calibration-due=\"2025-1-31\"/>", "is not a date YYYY-MM-DD"},
        {"<reference-meter calibration-due=\"31.01.2025\"/>", "is not a date YYYY-MM-DD"},
        {"<reference-meter calibration-due=\"2025-01-31 \"/>", "is not a date YYYY-MM-DD"},
        {"<reference-meter calibration-due=\"\"/>", "is not a date YYYY-MM-DD"},
        {"<ambient temperature=\"-20\"/>", nullptr},
        {"<ambient temperature=\"60.1\"/>", "Ambient temperature '60.1' is not a number of degrees from -20 to 60"},
        {"<ambient temperature=\"23 C\"/>", "is not a number of degrees"},
        {"<ambient temperature=\"nan\"/>", "is not a number of degrees"},
    };
    // The refused due values cover an impossible day, month 13, a one-digit month, day-first
    // order, a trailing space and an empty value.
    for (const auto &c : cases)
    {
        // Truncated to 60 characters so that the traces of the long bodies stay readable.
        SCOPED_TRACE(c.body.substr(0, 60));
        o = read_document(config(c.body));
        // A null reason marks an accepted body, such as a maximum-length name or the lowest
        // temperature, -20.
        if (!c.reason)
        {
            EXPECT_EQ(o.status, 0) << o.err;
            continue;
        }
        EXPECT_EQ(o.status, 2);
        // A temperature above 60, one with a unit and NaN are each refused, and the log states the
        // reason.
        EXPECT_NE(o.log.find(c.reason), std::string::npos) << o.log;
    }
}
