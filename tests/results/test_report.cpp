/* The report over the results database: power factors and quoting, the CSV,
   the verification table, the HTML page and its plots, the list of runs, the
   program's command line and exit status, and that it only reads: files
   that are no calbench database, a database calbench is writing or left
   open, a PostgreSQL session. */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "results/report.h"
#include "tests/results/report-fixture.h"
#include "tests/support/pg-server.h"
#include "tests/support/scratch-dir.h"
#include "tests/support/text-count.h"

namespace
{
/* A CSV text split into records and fields, quotes undone. */
std::vector<std::vector<std::string>> parse_csv(const std::string &text)
{
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++)
    {
        char c = text[i];
        if (quoted)
        {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                records.back().back() += text[++i];
            else if (c == '"')
                quoted = false;
            else
                records.back().back() += c;
        }
        else if (c == '"')
            quoted = true;
        else if (c == ',')
            records.back().emplace_back();
        else if (c == '\n')
            records.emplace_back(1);
        else
            records.back().back() += c;
    }
    if (records.back().size() == 1 && records.back()[0].empty())
        records.pop_back();
    return records;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

/* The <svg> elements of a page, in order. */
std::vector<std::string> svgs(const std::string &html)
{
    std::vector<std::string> out;
    for (size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1))
    {
        size_t end = html.find("</svg>", at);
        if (end == std::string::npos)
            break;
        out.push_back(html.substr(at, end + 6 - at));
    }
    return out;
}

/* Every file of a directory, by name: its bytes and when they last
   changed, so a file rewritten with the same bytes differs too. */
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
    {
        struct stat st;
        std::string path = entry.path().string();
        if (stat(path.c_str(), &st) != 0)
            continue;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[entry.path().filename().string()] =
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " + bytes.str();
    }
    return files;
}

/* The names of a snapshot's files, to show what appeared or went. */
std::string names(const std::map<std::string, std::string> &files)
{
    std::string out;
    for (const auto &f : files)
        out += f.first + " ";
    return out;
}

bool well_formed_xml(const std::string &text)
{
    xmlDocPtr doc = xmlReadMemory(text.data(), (int) text.size(), "plot.svg", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool ok = doc != nullptr;
    xmlFreeDoc(doc);
    return ok;
}

TEST(ReportFormat, PowerFactorOfPhaseAngle)
{
    const struct
    {
        double phase;
        const char *pf;
    } cases[] = {{0, "1"},       {60, "0.5L"},   {-60, "0.5C"}, {300, "0.5C"}, {420, "0.5L"},
                 {59.999, "0.5L"}, {0.2, "1"}, {30, "0.87L"}, {36.87, "0.8L"}, {-25.84, "0.9C"},
                 {90, "0L"},     {180, "-1"}};
    for (const auto &c : cases)
        EXPECT_EQ(report_power_factor(c.phase), c.pf) << c.phase << " degrees";
}

TEST(ReportFormat, CsvFieldQuotedOnlyWhenNeeded)
{
    const struct
    {
        const char *text, *field;
    } cases[] = {{"S-4", "S-4"},
                 {"", ""},
                 {"SN 12,A", "\"SN 12,A\""},
                 {"say \"hi\"", "\"say \"\"hi\"\"\""},
                 {"two\nlines", "\"two\nlines\""},
                 {"cr\r", "\"cr\r\""},
                 {"semi;colon 'x'", "semi;colon 'x'"}};
    for (const auto &c : cases)
        EXPECT_EQ(report_csv_field(c.text), c.field) << c.text;
}

TEST(ReportFormat, HtmlEscapeCoversMarkupAndQuotes)
{
    EXPECT_EQ(report_html_escape("<a href=\"x\">Tom & 'Jo'</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jo&#39;&lt;/a&gt;");
}

class ReportRun : public testing::Test
{
  protected:
    scratch_dir dir;
    std::unique_ptr<results_db_t> db;
    report_run_t completed, killed;

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(make_report_fixture(dir.file("results.sqlite"), &error)) << error;
        db = report_open(dir.file("results.sqlite"), &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(report_load_run(db.get(), FIXTURE_RUN_COMPLETED, &completed, &error)) << error;
        ASSERT_TRUE(report_load_run(db.get(), FIXTURE_RUN_KILLED, &killed, &error)) << error;
    }
};

TEST_F(ReportRun, UnknownRunIsNotFoundWithoutError)
{
    report_run_t run;
    std::string error = "stale";
    EXPECT_FALSE(report_load_run(db.get(), 99, &run, &error));
    EXPECT_EQ(error, "");
}

TEST_F(ReportRun, CsvHasOneQuotedRecordPerPoint)
{
    std::ostringstream out;
    report_write_csv(out, completed);
    const std::string text = out.str();
    auto records = parse_csv(text);
    ASSERT_EQ(records.size(), 1u + FIXTURE_RUN1_POINTS);
    const std::vector<std::string> header = {
        "run", "meter", "port", "serial_number", "step", "kind", "channel", "voltage_set", "current_set",
        "phase_set", "frequency_set", "pf", "meter_voltage", "meter_current", "meter_power", "ref_voltage",
        "ref_current", "ref_power", "ref_reactive_power", "voltage_error_pct", "current_error_pct",
        "power_error_pct", "limit_pct", "verdict", "label", "uncertainty_pct", "coverage_factor", "duration_s",
        "register_steps",
        "meter_energy_wh", "ref_energy_wh", "address", "acceptance", "acceptance_reason", "reason"};
    ASSERT_EQ(records[0], header);
    auto col = [&](const char *name) { return (size_t) (std::find(header.begin(), header.end(), name) - header.begin()); };

    /* The operator's serial number survives its comma and quote. */
    EXPECT_EQ(count_occurrences(text, "\"SN 12,\"\"A\"\"\""), 24u);
    int before = 0, after = 0, failed = 0, no_error = 0;
    for (size_t i = 1; i < records.size(); i++)
    {
        const auto &r = records[i];
        ASSERT_EQ(r.size(), header.size()) << "record " << i;
        if (r[col("meter")] == "1")
        {
            EXPECT_EQ(r[col("serial_number")], FIXTURE_SERIAL);
        }
        EXPECT_EQ(r[col("address")], r[col("meter")] == "1" ? FIXTURE_ADDRESS : "");
        for (const char *none : {"acceptance", "acceptance_reason", "reason"})
            EXPECT_EQ(r[col(none)], "") << none;
        EXPECT_TRUE(r[col("pf")] == "1" || r[col("pf")] == "0.5L") << r[col("pf")];
        for (const char *energy : {"duration_s", "register_steps", "meter_energy_wh", "ref_energy_wh"})
            EXPECT_EQ(r[col(energy)], "") << energy;
        if (r[col("kind")] == "before")
        {
            before++;
            EXPECT_EQ(r[col("limit_pct")], "");
            EXPECT_EQ(r[col("verdict")], "");
        }
        else
        {
            ASSERT_EQ(r[col("kind")], "after");
            after++;
            EXPECT_EQ(r[col("limit_pct")], "1");
            EXPECT_TRUE(r[col("verdict")] == "pass" || r[col("verdict")] == "FAIL");
        }
        if (r[col("verdict")] == "FAIL")
        {
            failed++;
            EXPECT_EQ(r[col("meter")], "4");
            EXPECT_EQ(r[col("current_set")], "5");
            EXPECT_EQ(r[col("pf")], "0.5L");
            EXPECT_EQ(r[col("power_error_pct")], "1.7");
        }
        /* The point without readings: empty fields, never "nan". */
        if (r[col("power_error_pct")] == "")
        {
            no_error++;
            EXPECT_EQ(r[col("meter_power")], "");
            EXPECT_EQ(r[col("current_set")], "10");
        }
    }
    EXPECT_EQ(before, FIXTURE_RUN1_POINTS - FIXTURE_RUN1_VERIFY_POINTS);
    EXPECT_EQ(after, FIXTURE_RUN1_VERIFY_POINTS);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(no_error, 1);
    EXPECT_EQ(text.find("nan"), std::string::npos);
}

TEST_F(ReportRun, VerificationTableRowsInMeterStepChannelOrder)
{
    std::ostringstream out;
    report_write_verification(out, completed);
    auto rows = lines(out.str());
    ASSERT_EQ(rows.size(), 1u + FIXTURE_RUN1_VERIFY_POINTS);
    EXPECT_EQ(words(rows[0]),
              (std::vector<std::string>{"meter", "channel", "current", "pf", "error%", "limit%", "verdict"}));
    /* Meter 1's first step, phase by phase. */
    EXPECT_EQ(words(rows[1]), (std::vector<std::string>{"1", "1", "0.5", "1", "0.0350", "1", "pass"}));
    EXPECT_EQ(words(rows[2])[1], "2");
    EXPECT_EQ(words(rows[3])[1], "3");
    EXPECT_EQ(words(rows[4]), (std::vector<std::string>{"1", "1", "0.5", "0.5L", "-0.1650", "1", "pass"}));
    /* Meter 4: the point outside its limit, then the neutral. */
    EXPECT_EQ(words(rows[16]), (std::vector<std::string>{"4", "1", "5", "0.5L", "1.7000", "1", "FAIL"}));
    EXPECT_EQ(words(rows[17]), (std::vector<std::string>{"4", "N", "5", "1", "0.1000", "1", "pass"}));
    /* Fixed columns: every verdict starts where the header's does. */
    size_t verdict_at = rows[0].find("verdict");
    for (const std::string &row : rows)
        EXPECT_TRUE(row.compare(verdict_at, 4, "pass") == 0 || row.compare(verdict_at, 4, "FAIL") == 0 ||
                    row.compare(verdict_at, 7, "verdict") == 0)
            << row;

    std::ostringstream none;
    report_write_verification(none, killed);
    EXPECT_EQ(lines(none.str()).size(), 1u);
}

TEST_F(ReportRun, HtmlHasOnePlotPerMeterWithPoints)
{
    std::ostringstream out;
    report_write_html(out, completed);
    const std::string html = out.str();
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("</html>"), std::string::npos);

    /* Meters 1 and 4 have points, meter 7 none. */
    auto plots = svgs(html);
    ASSERT_EQ(plots.size(), 2u);
    EXPECT_EQ(count_occurrences(html, "<section"), 3u);
    EXPECT_EQ(count_occurrences(html, "No measurements"), 1u);
    EXPECT_GT(html.find("No measurements"), html.find("Meter 7"));
    for (const std::string &svg : plots)
    {
        EXPECT_TRUE(well_formed_xml(svg)) << svg;
        for (const char *colour : {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd"})
            EXPECT_GE(count_occurrences(svg, colour), 2u) << colour;
        EXPECT_GE(count_occurrences(svg, "stroke-dasharray"), 3u);
        EXPECT_NE(svg.find("current (A)"), std::string::npos);
        EXPECT_NE(svg.find("power error (%)"), std::string::npos);
        for (const char *bad : {"nan", "inf"})
        {
            EXPECT_EQ(svg.find(bad), std::string::npos) << bad;
        }
    }
    /* Three phases side by side for meter 1; meter 4's phase and neutral. */
    for (const char *panel : {"Phase 1", "Phase 2", "Phase 3"})
        EXPECT_EQ(count_occurrences(plots[0], panel), 1u) << panel;
    EXPECT_EQ(count_occurrences(plots[1], "Phase 1"), 1u);
    EXPECT_EQ(count_occurrences(plots[1], "Neutral"), 1u);

    /* Identity text as the operator typed it, escaped. */
    EXPECT_NE(html.find("&lt;b&gt;P&amp;1&lt;/b&gt; O&#39;Neil"), std::string::npos);
    EXPECT_NE(html.find("SN 12,&quot;A&quot;"), std::string::npos);
    EXPECT_NE(html.find("bench &lt;2&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>P&1"), std::string::npos);
    EXPECT_EQ(html.find("bench <2>"), std::string::npos);
    EXPECT_EQ(html.find("not completed"), std::string::npos);
}

TEST_F(ReportRun, HtmlOfKilledRunSaysNotCompleted)
{
    std::ostringstream out;
    report_write_html(out, killed);
    const std::string html = out.str();
    EXPECT_NE(html.find("<th>Ended</th><td>not completed</td>"), std::string::npos);

    /* One current, before calibration only: a plot with a sensible current
       axis and no limit lines. */
    auto plots = svgs(html);
    ASSERT_EQ(plots.size(), 1u);
    EXPECT_TRUE(well_formed_xml(plots[0]));
    EXPECT_EQ(plots[0].find("stroke-dasharray"), std::string::npos);
    for (const char *tick : {">2</text>", ">5</text>", ">10</text>"})
        EXPECT_NE(plots[0].find(tick), std::string::npos) << tick;
    EXPECT_EQ(plots[0].find("nan"), std::string::npos);
}

/* The numbers in an SVG path's data, in order, by the command before
   each (M and the first number after it: x; H: x; V: y). */
struct path_t
{
    std::vector<double> x, y;
};

path_t path_points(const std::string &d)
{
    path_t p;
    std::istringstream in(d);
    char command;
    double v;
    while (in >> command >> v)
    {
        if (command == 'M')
        {
            double y;
            in >> y;
            p.x.push_back(v);
            p.y.push_back(y);
        }
        else if (command == 'H')
            p.x.push_back(v);
        else if (command == 'V')
            p.y.push_back(v);
    }
    return p;
}

/* The value of an attribute of the first element at or after `from`. */
std::string attribute(const std::string &text, size_t from, const std::string &name)
{
    size_t at = text.find(" " + name + "=\"", from);
    if (at == std::string::npos)
        return "";
    at += name.size() + 3;
    return text.substr(at, text.find('"', at) - at);
}

/* The class-test runs: a certificate per meter the class test measured. */
class ReportCertificate : public testing::Test
{
  protected:
    scratch_dir dir;
    report_run_t run, rerun;
    std::string html;

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(make_certificate_fixture(dir.file("classes.sqlite"), &error)) << error;
        auto db = report_open(dir.file("classes.sqlite"), &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(report_load_run(db.get(), FIXTURE_CLASS_RUN, &run, &error)) << error;
        ASSERT_TRUE(report_load_run(db.get(), FIXTURE_CLASS_RERUN, &rerun, &error)) << error;
        std::ostringstream out;
        report_write_html(out, run);
        html = out.str();
    }

    /* The certificate of one meter, from its heading to the end of its
       division. */
    std::string certificate(int meter)
    {
        size_t at = html.find("<div class=\"certificate\" id=\"certificate-" + std::to_string(meter) + "\">");
        if (at == std::string::npos)
            return "";
        return html.substr(at, html.find("</div>", at) - at);
    }

    /* A certificate's table of the class given ("points", "energy"),
       empty when it has none. */
    static std::string table(const std::string &cert, const char *cls)
    {
        size_t at = cert.find("<table class=\"" + std::string(cls) + "\">");
        if (at == std::string::npos)
            return "";
        return cert.substr(at, cert.find("</table>", at) - at);
    }

    /* The run's CSV: its records, a field of a record by its column. */
    std::vector<std::vector<std::string>> csv()
    {
        std::ostringstream out;
        report_write_csv(out, run);
        return parse_csv(out.str());
    }
};

/* Meter 1 rejected, meter 3 accepted: each certificate names the class,
   the rule, the reference's accuracy, the calibration outcome and apart
   from it the acceptance with its reason, and has a row per point: its
   label, current, power factor, error, U, k, limit and verdict. Meter 1's
   U of 0.4 % at 0.2 Ib PF 0.5L exceeds a third of its 1 % limit: that row
   is marked and the mark explained below the table. */
TEST_F(ReportCertificate, TablesOfEachMetersPointsAndOutcome)
{
    for (const char *field : {"<tr><th>Reference accuracy</th><td>&#177;0.05 % of reading at PF 1, &#177;0.1 % at "
                              "PF 0.5L and 0.8C (bound, rectangular)</td></tr>",
                              "<tr><th>Accuracy class</th><td>1</td></tr>",
                              "<tr><th>Decision rule</th><td>simple</td></tr>"})
        EXPECT_EQ(count_occurrences(html, field), 4u) << field; /* the run's header and each certificate */
    EXPECT_EQ(count_occurrences(html, "<div class=\"certificate\""), 3u);
    /* The run's page names the class tables that judged it and the class's
       edition; a run recorded without them shows none. */
    EXPECT_EQ(run.class_tables, results_value_t(FIXTURE_CLASS_TABLES));
    EXPECT_EQ(run.class_edition, results_value_t("2003"));
    EXPECT_NE(html.find("<tr><th>Edition</th><td>2003</td></tr>\n<tr><th>Class tables</th><td>" FIXTURE_CLASS_TABLES
                        "</td></tr>"),
              std::string::npos);
    EXPECT_FALSE(rerun.class_tables);
    EXPECT_FALSE(rerun.class_edition);
    const struct
    {
        int meter;
        const char *acceptance;
        const char *row; /* one of its points */
    } cases[] = {
        {1, "<td><span class=\"fail\">rejected</span> &ndash; Ib PF 0.5L outside the limit</td>",
         "<tr><td>Ib</td><td>1</td><td class=\"num\">5</td><td>0.5L</td><td class=\"num\">1.3200</td>"
         "<td class=\"num\">0.0900</td><td class=\"num\">2.32</td><td class=\"num\">1</td>"
         "<td><span class=\"fail\">fail</span></td></tr>"},
        {3, "<td><span class=\"pass\">accepted</span></td>",
         "<tr><td>0.05 Ib</td><td>1</td><td class=\"num\">0.25</td><td>1</td><td class=\"num\">-0.3500</td>"
         "<td class=\"num\">0.1000</td><td class=\"num\">2.00</td><td class=\"num\">1.5</td>"
         "<td><span class=\"pass\">pass</span></td></tr>"},
    };
    for (const auto &c : cases)
    {
        std::string cert = certificate(c.meter);
        ASSERT_FALSE(cert.empty()) << "meter " << c.meter;
        EXPECT_NE(cert.find("<tr><th>Outcome</th><td><span class=\"pass\">verified</span></td>"), std::string::npos)
            << cert;
        EXPECT_NE(cert.find("<tr><th>Acceptance</th>" + std::string(c.acceptance)), std::string::npos) << cert;
        EXPECT_EQ(cert.find("incomplete"), std::string::npos);
        std::string points = table(cert, "points");
        EXPECT_NE(points.find(c.row), std::string::npos) << cert;
        EXPECT_EQ(count_occurrences(points, "<tr><td>"), 8u) << "meter " << c.meter;
        EXPECT_EQ(count_occurrences(points, "<span class=\"fail\">fail</span>"), c.meter == 1 ? 1u : 0u);
        EXPECT_EQ(count_occurrences(points, "&#8224;"), c.meter == 1 ? 1u : 0u);
        EXPECT_EQ(count_occurrences(cert, "U exceeds a third of the limit"), c.meter == 1 ? 1u : 0u);
    }
    EXPECT_NE(certificate(1).find("<td>0.2 Ib</td><td>1</td><td class=\"num\">1</td><td>0.5L</td>"
                                  "<td class=\"num\">0.4800</td><td class=\"num\">0.4000&#160;<span "
                                  "class=\"large-u\">&#8224;</span></td>"),
              std::string::npos);

    /* The second run: the guarded rule, no reference accuracy stated. */
    std::ostringstream out;
    report_write_html(out, rerun);
    EXPECT_EQ(count_occurrences(out.str(), "<tr><th>Reference accuracy</th><td>not stated</td></tr>"), 2u);
    EXPECT_EQ(count_occurrences(out.str(), "<tr><th>Decision rule</th><td>guarded</td></tr>"), 2u);
}

/* Each certificate stands alone: its number from the run and the meter's
   position, the laboratory, the test's dates, the meter and its ratings,
   the method with the class tables, the reference with its calibration
   (past due on the test's date here), the ambient, the operator, the
   coverage of U and the rule in words; all outside text escaped. A run
   that recorded none of it says "not recorded" on each line. */
TEST_F(ReportCertificate, NamesWhoWhereWhenAndWithWhat)
{
    const std::string not_recorded = "<span class=\"none\">not recorded</span>";
    const std::string coverage = "<p class=\"statement\">The expanded uncertainty U is the combined standard "
                                 "uncertainty multiplied by the coverage factor k, which for a t-distribution with "
                                 "the point's effective degrees of freedom gives a coverage probability of about "
                                 "95 %.</p>";
    std::string cert = certificate(3);
    ASSERT_FALSE(cert.empty());
    for (const std::string &text : {
             std::string("<h3>Accuracy test certificate CB-1-03, meter 3"),
             std::string("<tr><th>Certificate number</th><td>CB-1-03</td></tr>"),
             std::string("<tr><th>Laboratory</th><td>Meter lab &amp; Co, 2 Test Road, Testtown</td></tr>"),
             std::string("<tr><th>Date of the test</th><td>2026-04-01T08:00:00Z to 2026-04-01T08:40:00Z"),
             std::string("<tr><th>Serial number</th><td>CT-3</td></tr>"),
             "<tr><th>Ratings</th><td>Un " + not_recorded + ", Ib 5 A, Imax 60 A</td></tr>",
             std::string("class tables " FIXTURE_CLASS_TABLES ", edition 2003</td></tr>"),
             std::string("<tr><th>Reference meter</th><td>pts3_3, serial number REF-77, calibration certificate "
                         "CAL 2025/118, calibration due 2026-03-31 &ndash; <span class=\"fail\">past due on the "
                         "date of the test"),
             std::string("<tr><th>Ambient temperature</th><td>23.4 &deg;C</td></tr>"),
             std::string("<tr><th>Operator</th><td>Ann &lt;O&#39;Neil&gt;</td></tr>"),
             coverage,
             std::string("<p class=\"statement\">Decision rule: Simple acceptance: a result passes when its error "
                         "is within the limit, with no guard band. A result close to the limit may pass with a risk "
                         "of up to about 50 %"),
         })
        EXPECT_NE(cert.find(text), std::string::npos) << text << "\nin\n" << cert;
    EXPECT_NE(certificate(1).find("<tr><th>Certificate number</th><td>CB-1-01</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<body class=\"certificates\">"), std::string::npos);

    /* The run that recorded nothing of it: every line kept, said so. */
    std::ostringstream out;
    report_write_html(out, rerun);
    html = out.str();
    cert = certificate(2);
    ASSERT_FALSE(cert.empty());
    for (const std::string &text : {
             "<tr><th>Laboratory</th><td>" + not_recorded + "</td></tr>",
             "<tr><th>Reference meter</th><td>pts3_3, serial number " + not_recorded + ", calibration certificate " +
                 not_recorded + ", calibration due " + not_recorded + "</td></tr>",
             "class tables " + not_recorded + ", edition " + not_recorded + "</td></tr>",
             "<tr><th>Ambient temperature</th><td>" + not_recorded + "</td></tr>",
             "<tr><th>Operator</th><td>" + not_recorded + "</td></tr>",
             coverage,
             std::string("conditional pass when the error is within the limit but within U of it"),
         })
        EXPECT_NE(cert.find(text), std::string::npos) << text << "\nin\n" << cert;
    EXPECT_EQ(cert.find("past due"), std::string::npos);
}

/* A meter whose tests were not all made: its certificate, headed by its
   address, says "incomplete" there and lists each test not made with its
   reason; those rows show the reason instead of figures, the rows made
   keep theirs; its calibration outcome and acceptance say why. The CSV
   gives each reason on its row. */
/* A run stopped (or ended by a fault) before it came to some of a meter's
   tests leaves no row for them: the certificate still says "incomplete"
   and names them, from the meter's acceptance. */
TEST_F(ReportCertificate, ATestCutShortNamesWhatItDidNotComeTo)
{
    std::string error;
    auto db = report_open(dir.file("classes.sqlite"), &error);
    ASSERT_TRUE(db) << error;
    report_run_t cut;
    ASSERT_TRUE(report_load_run(db.get(), FIXTURE_CLASS_INCOMPLETE, &cut, &error)) << error;
    ASSERT_EQ(cut.meters.size(), 1u);
    report_meter_t &m = cut.meters[0];
    std::vector<report_point_t> made;
    for (const report_point_t &p : m.points)
        if (!p.reason)
            made.push_back(p);
    m.points = made;
    m.acceptance_reason = std::string("the run was stopped - 2 of 12 accuracy points made; not made: Ib PF 0.5L, "
                                      "no-load test");
    std::ostringstream out;
    report_write_html(out, cut);
    html = out.str();
    std::string cert = certificate(1);
    EXPECT_NE(cert.find("<span class=\"fail\">incomplete</span></h3>"), std::string::npos) << cert;
    EXPECT_NE(cert.find("<p class=\"incomplete\">The test is incomplete; not made: Ib PF 0.5L, no-load test.</p>"),
              std::string::npos)
        << cert;
}

TEST_F(ReportCertificate, AnIncompleteTestSaysSoAndWhatWasNotMade)
{
    std::string error;
    auto db = report_open(dir.file("classes.sqlite"), &error);
    ASSERT_TRUE(db) << error;
    report_run_t incomplete;
    ASSERT_TRUE(report_load_run(db.get(), FIXTURE_CLASS_INCOMPLETE, &incomplete, &error)) << error;
    ASSERT_EQ(incomplete.meters.size(), 1u);
    EXPECT_EQ(report_not_made(incomplete.meters[0]).size(), 3u);
    std::ostringstream out;
    report_write_html(out, incomplete);
    html = out.str();
    std::string cert = certificate(1);
    ASSERT_FALSE(cert.empty());
    EXPECT_EQ(cert.substr(0, cert.find("</h3>")).substr(cert.find("<h3>")),
              "<h3>Accuracy test certificate CB-3-01, meter 1, address " FIXTURE_CLASS_ADDRESS
              " &ndash; <span class=\"fail\">incomplete</span>");
    for (const char *text :
         {"<tr><th>Address</th><td>" FIXTURE_CLASS_ADDRESS "</td></tr>",
          "<tr><th>Outcome</th><td><span class=\"fail\">failed</span> &ndash; no reply from the meter</td></tr>",
          "<tr><th>Acceptance</th><td><span class=\"none\">undecided</span> &ndash; tests not made: Imax PF 1, "
          "starting, register</td></tr>",
          "<ul class=\"not-made\">\n<li>Point Imax PF 1, channel 1 at 60 A: no reply from the meter</li>\n"
          "<li>Starting test at 0.02 A: the generator cannot put out 0.02 A</li>\n"
          "<li>Register test at 5 A: no reply from the meter</li>\n</ul>",
          "<tr><td>Imax</td><td>1</td><td class=\"num\">60</td><td>1</td>"
          "<td colspan=\"4\" class=\"not-made\">not made: no reply from the meter</td>"
          "<td><span class=\"none\">undecided</span></td></tr>",
          "<tr><td>Starting</td><td class=\"num\">230</td><td class=\"num\">0.02</td>"
          "<td colspan=\"8\" class=\"not-made\">not made: the generator cannot put out 0.02 A</td>"
          "<td><span class=\"none\">undecided</span></td></tr>"})
        EXPECT_NE(cert.find(text), std::string::npos) << text << "\nin\n" << cert;
    EXPECT_LT(cert.find("<ul class=\"not-made\">"), cert.find("<table class=\"points\">"));
    EXPECT_EQ(count_occurrences(table(cert, "points"), "<td class=\"num\">0.1000</td>"), 3u);
    EXPECT_EQ(count_occurrences(table(cert, "energy"), "not made: "), 2u);
    EXPECT_EQ(html.find("nan"), std::string::npos);

    std::ostringstream csv_text;
    report_write_csv(csv_text, incomplete);
    auto records = parse_csv(csv_text.str());
    ASSERT_EQ(records.size(), 1u + 7u);
    const std::vector<std::string> &header = records[0];
    auto col = [&](const char *name) { return (size_t) (std::find(header.begin(), header.end(), name) - header.begin()); };
    std::vector<std::string> reasons;
    for (size_t i = 1; i < records.size(); i++)
    {
        EXPECT_EQ(records[i][col("address")], FIXTURE_CLASS_ADDRESS);
        EXPECT_EQ(records[i][col("acceptance")], "undecided");
        if (!records[i][col("reason")].empty())
        {
            reasons.push_back(records[i][col("kind")] + ": " + records[i][col("reason")]);
            EXPECT_EQ(records[i][col("power_error_pct")] + records[i][col("limit_pct")] +
                          records[i][col("duration_s")], "");
        }
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"accuracy: no reply from the meter",
                                                 "starting: the generator cannot put out 0.02 A",
                                                 "register: no reply from the meter"}));
}

/* Each certificate's plot: per power factor its points with error bars of
   +-U, and the class's envelope as steps at +-limit that change at each
   point's current: 1.5 % from 0.05 Ib, 1 % from 0.1 Ib on, at PF 1. */
TEST_F(ReportCertificate, PlotsTheErrorsWithinTheClassEnvelope)
{
    auto plots = svgs(html);
    ASSERT_EQ(plots.size(), 2u); /* the certificates' only: no calibration points */
    for (const std::string &svg : plots)
    {
        EXPECT_TRUE(well_formed_xml(svg)) << svg;
        for (const char *bad : {"nan", "inf"})
            EXPECT_EQ(svg.find(bad), std::string::npos) << bad;
        for (const char *pf : {"PF 1</text>", "PF 0.5L</text>"})
            EXPECT_NE(svg.find(pf), std::string::npos) << pf;
    }
    const std::string &svg = plots[0]; /* meter 1 */
    std::vector<path_t> envelope;
    for (size_t at = svg.find("<path d=\""); at != std::string::npos; at = svg.find("<path d=\"", at + 1))
        if (svg.compare(svg.find('>', at), 33, "><title>class limit, PF 1</title>") == 0)
            envelope.push_back(path_points(attribute(svg, at - 1, "d")));
    ASSERT_EQ(envelope.size(), 2u); /* +limit and -limit */
    std::vector<double> markers;
    for (size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1))
        markers.push_back(atof(attribute(svg, at, "cx").c_str()));
    ASSERT_EQ(markers.size(), 5u); /* the legend's and the four points at PF 1 */
    markers.erase(markers.begin());
    std::sort(markers.begin(), markers.end());
    const path_t &upper = envelope[0], &lower = envelope[1];
    for (const path_t *p : {&upper, &lower})
    {
        ASSERT_EQ(p->x.size(), 5u);
        ASSERT_EQ(p->y.size(), 4u);
        for (size_t i = 0; i < 4; i++)
            EXPECT_NEAR(p->x[i], markers[i], 0.011) << "step " << i;
        EXPECT_NEAR(p->x[4], markers[3] + 8, 0.011);
    }
    /* 1.5 % above 1 %, the same three times; the lower steps mirror the
       upper ones about zero. */
    double zero = (upper.y[0] + lower.y[0]) / 2, per_percent = (lower.y[0] - upper.y[0]) / 3.0;
    EXPECT_GT(per_percent, 0);
    for (size_t i = 0; i < 4; i++)
    {
        double limit = i == 0 ? 1.5 : 1.0;
        EXPECT_NEAR(upper.y[i], zero - limit * per_percent, 0.02) << "step " << i;
        EXPECT_NEAR(lower.y[i], zero + limit * per_percent, 0.02) << "step " << i;
    }

    /* The error bar of the 0.05 Ib point spans +-U = +-0.12 % around its
       error of 0.41 %. */
    size_t point = svg.find("<title>0.05 Ib, 0.25 A, PF 1: 0.4100 % &#177; 0.1200 %</title>");
    ASSERT_NE(point, std::string::npos);
    path_t bar = path_points(attribute(svg, svg.rfind("<g>", point), "d"));
    ASSERT_GE(bar.y.size(), 2u);
    EXPECT_NEAR(bar.x[0], markers[0], 0.011);
    EXPECT_NEAR(bar.y[0], zero - (0.41 + 0.12) * per_percent, 0.02);
    EXPECT_NEAR(bar.y[1], zero - (0.41 - 0.12) * per_percent, 0.02);
}

/* The serial number entered for a meter is shown as text, never as
   markup, in the page and in the CSV. */
TEST_F(ReportCertificate, HostileSerialNumberIsEscaped)
{
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find(FIXTURE_CLASS_SERIAL), std::string::npos);
    EXPECT_NE(certificate(1).find("<tr><th>Serial number</th><td>&lt;script&gt;alert(&quot;SN&quot;)&lt;/script&gt;"
                                  " &amp; &#39;Co&#39;</td></tr>"),
              std::string::npos);
    auto records = csv();
    ASSERT_EQ(records.size(), 1u + 16u + 6u);
    EXPECT_EQ(records[1][3], FIXTURE_CLASS_SERIAL);
    /* Meter 1's failed point: kind, verdict, label and U. */
    const std::vector<std::string> &failed = records[7];
    EXPECT_EQ(failed[5], "accuracy");
    EXPECT_EQ(failed[21], "1.32");
    EXPECT_EQ((std::vector<std::string>(failed.begin() + 23, failed.begin() + 26)),
              (std::vector<std::string>{"fail", "Ib", "0.09"}));
}

/* A three-phase meter is judged on its total: its certificate shows each
   element's error and U with "not judged alone" in place of a verdict
   (element B's error beyond the limit is no failure), the total's row with
   its verdict, and its plot a panel of the total beside the phases'. */
TEST(ReportThreePhaseCertificate, ElementsNotJudgedAloneBesideTheTotal)
{
    report_run_t run = {};
    run.id = 1;
    run.started = "2026-04-01T08:00:00Z";
    run.outcome = "completed";
    run.accuracy_class = "1";
    run.decision_rule = "simple";
    report_meter_t m = {};
    m.num_phases = 3;
    m.outcome = "verified";
    m.acceptance = "accepted";
    const double errors[] = {0.4, 1.6, 0.7, 0.0, 0.9};
    for (int c : {0, 1, 2, 4})
    {
        report_point_t p = {};
        p.step = 1;
        p.channel = c;
        p.kind = "accuracy";
        p.voltage_set = 230.0;
        p.current_set = 5.0;
        p.frequency_set = 50.0;
        p.power_error = errors[c];
        p.uncertainty = 0.1;
        p.error_limit = 1.0;
        p.label = "Ib";
        p.power_factor = "1";
        if (c == 4)
            p.verdict = "pass";
        m.points.push_back(p);
    }
    run.meters.push_back(m);
    std::ostringstream out;
    report_write_html(out, run);
    std::string html = out.str();
    size_t at = html.find("<div class=\"certificate\" id=\"certificate-1\">");
    ASSERT_NE(at, std::string::npos);
    std::string cert = html.substr(at, html.find("</div>", at) - at);
    EXPECT_EQ(count_occurrences(cert, "<td>not judged alone</td>"), 3u);
    EXPECT_EQ(count_occurrences(cert, "<td>total</td>"), 1u);
    EXPECT_EQ(count_occurrences(cert, "<span class=\"pass\">pass</span>"), 1u);
    EXPECT_EQ(count_occurrences(cert, "fail"), 0u);
    EXPECT_EQ(count_occurrences(cert, ">Total</text>"), 1u);
}

/* After its accuracy table, a certificate has a table of the meter's
   energy tests when it ran them: each test's settings, duration, register
   steps, energies, error, U, its limit in its own terms and its verdict.
   Meter 1 fails the no-load test, meter 5 the starting test; meter 5 has
   no accuracy points and gets a certificate all the same, without an
   accuracy table or plot; meter 3 ran no energy test. */
TEST_F(ReportCertificate, EnergyTestsTableAfterTheAccuracyTable)
{
    const struct
    {
        int meter;
        bool accuracy;           /* an accuracy table before it */
        const char *rows[3];     /* its energy tests' rows, in order; none: no table */
    } cases[] = {
        {1, true,
         {"<tr><td>No-load</td><td class=\"num\">264.5</td><td class=\"num\">0</td><td class=\"num\">1242</td>"
          "<td class=\"num\">2</td><td class=\"num\">0.2</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">at most 1 step</td>"
          "<td><span class=\"fail\">fail</span></td></tr>",
          "<tr><td>Starting</td><td class=\"num\">230</td><td class=\"num\">0.02</td><td class=\"num\">410</td>"
          "<td class=\"num\">1</td><td class=\"num\">0.1</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">at least 1 step</td>"
          "<td><span class=\"pass\">pass</span></td></tr>",
          "<tr><td>Register</td><td class=\"num\">230</td><td class=\"num\">5</td><td class=\"num\">360</td>"
          "<td class=\"num\">1152</td><td class=\"num\">115.2</td><td class=\"num\">114.9</td>"
          "<td class=\"num\">0.2611</td><td class=\"num\">0.0800</td><td class=\"num\">2.32</td>"
          "<td class=\"num\">&#177;1 %</td>"
          "<td><span class=\"pass\">pass</span></td></tr>"}},
        {5, false,
         {"<tr><td>No-load</td><td class=\"num\">264.5</td><td class=\"num\">0</td><td class=\"num\">1242</td>"
          "<td class=\"num\">0</td><td class=\"num\">0</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">at most 1 step</td>"
          "<td><span class=\"pass\">pass</span></td></tr>",
          "<tr><td>Starting</td><td class=\"num\">230</td><td class=\"num\">0.02</td><td class=\"num\">410</td>"
          "<td class=\"num\">0</td><td class=\"num\">0</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td><td class=\"num\">&mdash;</td>"
          "<td class=\"num\">at least 1 step</td>"
          "<td><span class=\"fail\">fail</span></td></tr>",
          "<tr><td>Register</td><td class=\"num\">230</td><td class=\"num\">5</td><td class=\"num\">360</td>"
          "<td class=\"num\">1149</td><td class=\"num\">114.9</td><td class=\"num\">115.3</td>"
          "<td class=\"num\">-0.3469</td><td class=\"num\">0.0900</td><td class=\"num\">2.00</td>"
          "<td class=\"num\">&#177;1 %</td>"
          "<td><span class=\"pass\">pass</span></td></tr>"}},
        {3, true, {}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE("meter " + std::to_string(c.meter));
        std::string cert = certificate(c.meter);
        ASSERT_FALSE(cert.empty());
        std::string energy = table(cert, "energy");
        EXPECT_EQ(!table(cert, "points").empty(), c.accuracy);
        EXPECT_EQ(cert.find("<svg") != std::string::npos, c.accuracy);
        if (!c.rows[0])
        {
            EXPECT_EQ(cert.find("Energy tests"), std::string::npos);
            EXPECT_EQ(energy, "");
            continue;
        }
        ASSERT_NE(energy, "");
        if (c.accuracy)
        {
            EXPECT_LT(cert.find("<table class=\"points\">"), cert.find("<table class=\"energy\">"));
        }
        size_t at = 0;
        for (const char *row : c.rows)
        {
            size_t found = energy.find(row, at);
            EXPECT_NE(found, std::string::npos) << row << "\nin\n" << energy;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(count_occurrences(energy, "<tr><td>"), 3u);
        EXPECT_EQ(count_occurrences(energy, "<span class=\"fail\">fail</span>"), 1u);
    }
}

/* The CSV gives each energy test on the meter's total register with its
   verdict, duration, register steps and energies; the energies empty where
   its test has none. */
TEST_F(ReportCertificate, CsvCarriesTheEnergyTests)
{
    auto records = csv();
    ASSERT_FALSE(records.empty());
    const std::vector<std::string> &header = records[0];
    ASSERT_EQ(std::vector<std::string>(header.end() - 8, header.end() - 4),
              (std::vector<std::string>{"duration_s", "register_steps", "meter_energy_wh", "ref_energy_wh"}));
    auto col = [&](const char *name) { return (size_t) (std::find(header.begin(), header.end(), name) - header.begin()); };
    std::vector<std::string> energy;
    for (size_t i = 1; i < records.size(); i++)
    {
        const auto &r = records[i];
        ASSERT_EQ(r.size(), header.size());
        if (r[col("kind")] == "accuracy")
        {
            EXPECT_EQ(r[col("duration_s")] + r[col("register_steps")], "");
            continue;
        }
        EXPECT_EQ(r[col("channel")], "total");
        std::string line;
        for (const char *field : {"meter", "step", "kind", "voltage_set", "current_set", "power_error_pct",
                                  "limit_pct", "verdict", "label", "uncertainty_pct", "duration_s",
                                  "register_steps", "meter_energy_wh", "ref_energy_wh"})
            line += (line.empty() ? "" : " ") + (r[col(field)].empty() ? "-" : r[col(field)]);
        energy.push_back(line);
    }
    EXPECT_EQ(energy, (std::vector<std::string>{
                          "1 2 no-load 264.5 0 - 1 fail no-load - 1242 2 0.2 -",
                          "1 3 starting 230 0.02 - 1 pass starting - 410 1 0.1 -",
                          "1 4 register 230 5 0.2611 1 pass Ib 0.08 360 1152 115.2 114.9",
                          "5 2 no-load 264.5 0 - 1 pass no-load - 1242 0 0 -",
                          "5 3 starting 230 0.02 - 1 fail starting - 410 0 0 -",
                          "5 4 register 230 5 -0.3469 1 pass Ib 0.09 360 1149 114.9 115.3",
                      }));
}

/* The list counts each run's meters by their outcome: a failed
   verification is a failed meter, a run that did not end has its meters
   not calibrated. */
TEST_F(ReportRun, RunListCountsTheMetersByOutcome)
{
    std::vector<report_run_line_t> runs;
    std::string error;
    ASSERT_TRUE(report_list_runs(db.get(), &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, FIXTURE_RUN_COMPLETED);
    EXPECT_EQ(runs[0].meters, 3);
    EXPECT_EQ(runs[0].calibrated, 0);
    EXPECT_EQ(runs[0].verified, 1);
    EXPECT_EQ(runs[0].failed, 2);
    EXPECT_EQ(runs[0].not_calibrated, 0);
    EXPECT_EQ(runs[1].id, FIXTURE_RUN_KILLED);
    EXPECT_FALSE(runs[1].ended);
    EXPECT_EQ(runs[1].calibrated + runs[1].verified + runs[1].failed, 0);
    EXPECT_EQ(runs[1].not_calibrated, runs[1].meters);

    std::ostringstream out;
    report_write_run_list(out, runs);
    auto rows = lines(out.str());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[2].find("not completed"), std::string::npos);
    EXPECT_EQ(rows[1].find("not completed"), std::string::npos);
}

/* The program itself, run in a scratch directory. */
class ReportProgram : public testing::Test
{
  protected:
    scratch_dir dir;

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(make_report_fixture(dir.file("calbench-results.sqlite"), &error)) << error;
    }

    run_result report(std::vector<std::string> args)
    {
        args.insert(args.begin(), CALBENCH_REPORT_BINARY);
        return run_program(dir.path(), args);
    }

    bool exists(const std::string &name)
    {
        struct stat st;
        return stat(dir.file(name).c_str(), &st) == 0;
    }
};

TEST_F(ReportProgram, BadUsageExitsOne)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--csv", "x.csv"}, {"--verification"}, {"1", "2"}, {"abc"}, {"-5"}, {"1", "--html"},
        {"--database"}, {"--meter"}, {"1", "--meter", "S-4"}, {"--meter", "S-4", "--csv", "x.csv"}};
    for (const auto &args : cases)
    {
        run_result r = report(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("usage: calbench-report"), std::string::npos) << args[0];
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists("x.csv"));
    run_result help = report({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: calbench-report"), std::string::npos);
}

TEST_F(ReportProgram, DatabaseOrRunProblemsExitTwo)
{
    run_result missing = report({"--database", "nothing-here.sqlite", "1"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no results database nothing-here.sqlite"), std::string::npos) << missing.err;
    EXPECT_FALSE(exists("nothing-here.sqlite"));
    EXPECT_FALSE(exists("calbench-run-1.csv"));

    run_result unknown = report({"99"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no run 99"), std::string::npos) << unknown.err;
    EXPECT_FALSE(exists("calbench-run-99.html"));

    dir.write("notes.txt", "not a database at all, but long enough to look like a header....\n");
    run_result garbage = report({"--database", "notes.txt"});
    EXPECT_EQ(garbage.status, 2);
    EXPECT_NE(garbage.err.find("notes.txt"), std::string::npos) << garbage.err;

    {
        std::string error;
        auto db = results_open_sqlite(dir.file("calbench-results.sqlite"), &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->exec("UPDATE calbench_schema SET version = 99", {}, nullptr, &error)) << error;
    }
    run_result other = report({});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("version 99"), std::string::npos) << other.err;
}

TEST_F(ReportProgram, WritesWhatIsAsked)
{
    /* Nothing named: both files under their default names. */
    run_result both = report({"1"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out, "wrote calbench-run-1.csv\nwrote calbench-run-1.html\n");
    EXPECT_EQ(parse_csv(dir.read("calbench-run-1.csv")).size(), 1u + FIXTURE_RUN1_POINTS);
    EXPECT_EQ(svgs(dir.read("calbench-run-1.html")).size(), 2u);

    /* Only the table: nothing else written, the table alone on stdout. */
    run_result table = report({"2", "--verification"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(lines(table.out).size(), 1u);
    EXPECT_FALSE(exists("calbench-run-2.csv"));
    EXPECT_FALSE(exists("calbench-run-2.html"));

    run_result page = report({"--database", "calbench-results.sqlite", "2", "--html", "killed.html"});
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_NE(dir.read("killed.html").find("not completed"), std::string::npos);
    EXPECT_FALSE(exists("calbench-run-2.csv"));

    run_result unwritable = report({"1", "--csv", "no-such-dir/x.csv"});
    EXPECT_EQ(unwritable.status, 3);
    EXPECT_NE(unwritable.err.find("no-such-dir/x.csv"), std::string::npos);

    run_result list = report({});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(lines(list.out).size(), 3u);
}

/* --meter lists every run of one meter by the serial number entered for
   it, oldest first; a serial number with no run is said so. */
TEST_F(ReportProgram, MeterHistoryAcrossRuns)
{
    std::string error;
    ASSERT_TRUE(make_certificate_fixture(dir.file("classes.sqlite"), &error)) << error;
    run_result history = report({"--database", "classes.sqlite", "--meter", FIXTURE_CLASS_SERIAL});
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_EQ(history.out,
              "run  bench         started               outcome    meter  address       meter outcome  class  acceptance  "
              "reason\n"
              "  1  lab:/bench-2  2026-04-01T08:00:00Z  completed      1  000000000001  verified       1      rejected    "
              "Ib PF 0.5L outside the limit\n"
              "  2  lab:/bench-2  2026-04-02T08:00:00Z  completed      2  000000000001  verified       1      accepted    "
              "-\n");

    /* By its address: the meter entered as CT-3 in the first run, and
       without a serial number in the third, where it failed. */
    history = report({"--database", "classes.sqlite", "--meter", FIXTURE_CLASS_ADDRESS});
    EXPECT_EQ(history.status, 0) << history.err;
    auto rows = lines(history.out);
    ASSERT_EQ(rows.size(), 3u) << history.out;
    EXPECT_EQ(words(rows[1]), (std::vector<std::string>{"1", "lab:/bench-2", "2026-04-01T08:00:00Z", "completed", "3",
                                                        FIXTURE_CLASS_ADDRESS, "verified", "1", "accepted", "-"}));
    EXPECT_EQ(rows[2].substr(rows[2].find(FIXTURE_CLASS_ADDRESS)),
              FIXTURE_CLASS_ADDRESS "  failed         1      undecided   no reply from the meter; tests not made: "
                                    "Imax PF 1, starting, register");

    for (const char *key : {"NOPE-1", "CT", "00000000000", "3"})
    {
        run_result none = report({"--database", "classes.sqlite", "--meter", key});
        EXPECT_EQ(none.status, 2) << key;
        EXPECT_EQ(none.out, "");
        EXPECT_NE(none.err.find(std::string("no run of a meter with serial number or address ") + key),
                  std::string::npos)
            << none.err;
    }
}

/* Each run lists its meters by calibration outcome and, apart from it, by
   acceptance. */
TEST_F(ReportProgram, RunListCountsCalibrationAndAcceptanceApart)
{
    std::string error;
    ASSERT_TRUE(make_certificate_fixture(dir.file("classes.sqlite"), &error)) << error;
    auto db = report_open(dir.file("classes.sqlite"), &error);
    ASSERT_TRUE(db) << error;
    std::vector<report_run_line_t> runs;
    ASSERT_TRUE(report_list_runs(db.get(), &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 3u);
    auto counts = [](const report_run_line_t &r) {
        return std::vector<int>{r.meters,   r.calibrated, r.verified,  r.failed,
                                r.not_calibrated, r.accepted, r.rejected, r.undecided};
    };
    EXPECT_EQ(counts(runs[0]), (std::vector<int>{3, 0, 2, 0, 1, 1, 2, 0}));
    EXPECT_EQ(counts(runs[1]), (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(counts(runs[2]), (std::vector<int>{1, 0, 0, 1, 0, 0, 0, 1}));

    run_result list = report({"--database", "classes.sqlite"});
    EXPECT_EQ(list.status, 0) << list.err;
    auto rows = lines(list.out);
    ASSERT_EQ(rows.size(), 4u);
    auto header = words(rows[0]);
    ASSERT_GE(header.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(header.end() - 3, header.end()),
              (std::vector<std::string>{"accepted", "rejected", "undecided"}));
    auto first = words(rows[1]);
    EXPECT_EQ(std::vector<std::string>(first.end() - 3, first.end()), (std::vector<std::string>{"1", "2", "0"}));
}

/* A database of version 1 is read as it is, and left as it is: its runs
   listed, its page with nothing of a class test, its meters' history. */
TEST_F(ReportProgram, ReadsAVersion1DatabaseAsItIs)
{
    {
        std::string error;
        auto db = results_open_sqlite(dir.file("v1.sqlite"), &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(make_v1_database(db.get(), &error)) << error;
    }
    const std::string database = snapshot(dir.path())["v1.sqlite"];
    run_result list = report({"--database", "v1.sqlite"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(lines(list.out).size(), 2u);

    run_result page = report({"--database", "v1.sqlite", "1", "--html", "v1.html", "--csv", "v1.csv"});
    EXPECT_EQ(page.status, 0) << page.err;
    const std::string html = dir.read("v1.html");
    EXPECT_NE(html.find("<tr><th>Reference accuracy</th><td>not stated</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr><th>Accuracy class</th><td>none</td></tr>"), std::string::npos);
    EXPECT_EQ(html.find("<div class=\"certificate\""), std::string::npos);
    EXPECT_EQ(svgs(html).size(), 1u);
    EXPECT_EQ(parse_csv(dir.read("v1.csv")).size(), 1u + 10u);

    run_result history = report({"--database", "v1.sqlite", "--meter", FIXTURE_V1_SERIAL});
    EXPECT_EQ(history.status, 0) << history.err;
    ASSERT_EQ(lines(history.out).size(), 2u);
    EXPECT_EQ(words(lines(history.out)[1]),
              (std::vector<std::string>{"1", "old:/bench", "2025-11-03T07:00:00Z", "completed", "1", "-", "verified",
                                        "-", "-", "-"}));
    EXPECT_TRUE(snapshot(dir.path())["v1.sqlite"] == database) << "the database changed";
}

/* A database of version 2 is read as it is, and left as it is: the class
   verdict it kept as a meter's outcome is read as the meter's acceptance,
   its calibration outcome unknown; a meter's calibration outcome stays. */
TEST_F(ReportProgram, ReadsAVersion2DatabaseAsItIs)
{
    {
        std::string error;
        auto db = results_open_sqlite(dir.file("v2.sqlite"), &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(make_v2_database(db.get(), &error)) << error;
    }
    const std::string database = snapshot(dir.path())["v2.sqlite"];
    run_result history = report({"--database", "v2.sqlite", "--meter", FIXTURE_V2_SERIAL});
    EXPECT_EQ(history.status, 0) << history.err;
    ASSERT_EQ(lines(history.out).size(), 2u);
    EXPECT_EQ(words(lines(history.out)[1]),
              (std::vector<std::string>{"1", "old:/bench", "2026-01-05T07:00:00Z", "completed", "1", "-", "-", "1",
                                        "rejected", "-"}));
    run_result page = report({"--database", "v2.sqlite", "1", "--html", "v2.html", "--csv", "v2.csv"});
    EXPECT_EQ(page.status, 0) << page.err;
    const std::string html = dir.read("v2.html");
    EXPECT_NE(html.find("<tr><th>Acceptance</th><td><span class=\"fail\">rejected</span></td>"), std::string::npos);
    EXPECT_NE(html.find("<tr><th>Outcome</th><td>&mdash;</td>"), std::string::npos);
    EXPECT_EQ(html.find(">incomplete<"), std::string::npos);
    /* Who and where were not kept before version 4. */
    EXPECT_NE(html.find("<tr><th>Operator</th><td><span class=\"none\">not recorded</span></td></tr>"),
              std::string::npos);
    auto list = lines(report({"--database", "v2.sqlite"}).out);
    ASSERT_EQ(list.size(), 2u);
    auto counts = words(list[1]);
    /* meters, calibrated, verified, failed, not calibrated, accepted, rejected, undecided */
    EXPECT_EQ(std::vector<std::string>(counts.end() - 8, counts.end()),
              (std::vector<std::string>{"2", "0", "1", "0", "1", "0", "1", "0"}));
    EXPECT_TRUE(snapshot(dir.path())["v2.sqlite"] == database) << "the database changed";
}

/* A file that is not a calbench database is refused and left exactly as
   it was: no journal mode switched, no page written, no -wal or -shm file
   beside it, an empty file still empty. */
TEST_F(ReportProgram, ForeignFilesAreRefusedAndLeftAsTheyWere)
{
    dir.write("notes.txt", "not a database at all, but long enough to look like a header....\n");
    dir.write("empty.sqlite", "");
    /* Other programs' databases, in either journal mode; one has a table
       named like calbench's. */
    const struct
    {
        const char *name, *journal_mode, *table;
    } databases[] = {{"contacts.sqlite", "DELETE", "contacts"}, {"ledger.sqlite", "WAL", "runs"}};
    for (const auto &d : databases)
    {
        std::string error;
        auto db = results_open_sqlite(dir.file(d.name), &error);
        ASSERT_TRUE(db) << error;
        for (std::string sql : {std::string("PRAGMA journal_mode = ") + d.journal_mode,
                                std::string("CREATE TABLE ") + d.table + " (id INTEGER PRIMARY KEY, name TEXT)",
                                std::string("INSERT INTO ") + d.table + " (name) VALUES ('Ann')"})
            ASSERT_TRUE(db->exec(sql, {}, nullptr, &error)) << sql << ": " << error;
    }
    for (const char *name : {"notes.txt", "empty.sqlite", "contacts.sqlite", "ledger.sqlite"})
    {
        auto before = snapshot(dir.path());
        run_result r = report({"--database", name});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_NE(r.err.find(std::string(name) + ": no calbench results tables"), std::string::npos) << r.err;
        auto after = snapshot(dir.path());
        EXPECT_EQ(names(after), names(before)) << name;
        EXPECT_TRUE(after == before) << name << ": a file changed";
    }
}

/* calbench's SQLite store in a process of its own, as calbench holds it
   during a run (in the test's process, the test's own reads of the file
   would drop the store's locks: POSIX locks belong to the process, and
   any close of the file releases them). Each statement sent is run there. */
class store_writer_t
{
  public:
    explicit store_writer_t(const std::string &path)
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0)
        {
            ::close(to[1]);
            ::close(from[0]);
            serve(path, fdopen(to[0], "r"), from[1]);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = fdopen(from[0], "r");
    }
    ~store_writer_t() { end("close"); }

    /* Runs a statement; false when it failed. */
    bool exec(const std::string &sql) { return send(sql) == "ok"; }
    /* calbench ends and closes the database. */
    void close() { end("close"); }
    /* calbench dies with the database open. */
    void die() { end("die"); }

  private:
    [[noreturn]] static void serve(const std::string &path, FILE *in, int out)
    {
        std::string error;
        auto db = results_open_sqlite(path, &error);
        char line[4096];
        while (fgets(line, sizeof line, in))
        {
            std::string sql(line, strcspn(line, "\n"));
            if (sql == "die")
                _exit(0);
            if (sql == "close")
                break;
            const char *reply = db && db->exec(sql, {}, nullptr, &error) ? "ok\n" : "failed\n";
            if (write(out, reply, strlen(reply)) < 0)
                break;
        }
        db.reset();
        _exit(0);
    }

    std::string send(const std::string &line)
    {
        char reply[64] = "";
        if (pid_ <= 0 || write(to_, (line + "\n").c_str(), line.size() + 1) < 0 || !fgets(reply, sizeof reply, from_))
            return "";
        return std::string(reply, strcspn(reply, "\n"));
    }

    void end(const char *how)
    {
        if (pid_ <= 0)
            return;
        if (write(to_, how, strlen(how)) < 0 || write(to_, "\n", 1) < 0)
            kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        ::close(to_);
        fclose(from_);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
};

/* The report reads calbench's database while calbench has it open and
   writes it (the latest commits are in its -wal file), and after calbench
   stopped, whether it closed the database or died with it open; it never
   changes the database or leaves files beside it. */
TEST_F(ReportProgram, ReadsTheDatabaseWhileCalbenchWritesItAndAfter)
{
    auto insert_run = [](int id) {
        return "INSERT INTO runs (id, bench, started, source_type, reference_type, pattern, outcome) VALUES (" +
               std::to_string(id) + ", 'bench 3', '2026-03-04T08:00:00Z', 'pts3_3', 'pts3_3', 'standard', 'running')";
    };
    auto listed = [&](size_t runs) {
        run_result r = report({});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out).size(), 1 + runs) << r.out;
    };
    const std::vector<std::string> database = {"calbench-results.sqlite", "calbench-results.sqlite-wal"};

    /* A step being written holds the write lock: the report reads what was
       committed before it, from the -wal file, and changes neither file. */
    store_writer_t writer(dir.file("calbench-results.sqlite"));
    ASSERT_TRUE(writer.exec(insert_run(3)));
    ASSERT_TRUE(writer.exec("BEGIN"));
    ASSERT_TRUE(writer.exec(insert_run(4)));
    auto before = snapshot(dir.path());
    ASSERT_EQ(before.count("calbench-results.sqlite-wal"), 1u) << names(before);
    listed(3);
    auto after = snapshot(dir.path());
    EXPECT_EQ(names(after), names(before));
    for (const std::string &name : database)
        EXPECT_TRUE(after[name] == before[name]) << name << " changed";
    ASSERT_TRUE(writer.exec("COMMIT"));
    listed(4);

    /* calbench closed the database: the file alone is read. */
    writer.close();
    before = snapshot(dir.path());
    ASSERT_EQ(before.count("calbench-results.sqlite-wal"), 0u) << names(before);
    listed(4);
    after = snapshot(dir.path());
    EXPECT_EQ(names(after), names(before));
    EXPECT_TRUE(after == before) << "a file changed";

    /* calbench died with the database open: its last run is in the -wal
       file only, and is read from there. */
    store_writer_t dying(dir.file("calbench-results.sqlite"));
    ASSERT_TRUE(dying.exec(insert_run(5)));
    dying.die();
    before = snapshot(dir.path());
    ASSERT_EQ(before.count("calbench-results.sqlite-wal"), 1u) << names(before);
    listed(5);
    after = snapshot(dir.path());
    EXPECT_EQ(names(after), names(before));
    for (const std::string &name : database)
        EXPECT_TRUE(after[name] == before[name]) << name << " changed";
}

/* Any name reaches its file: one with characters a URI gives a meaning
   to, and a link to the database calbench writes, whose -wal file is
   beside the database, not beside the link. */
TEST_F(ReportProgram, ReadsTheDatabaseUnderAnyName)
{
    std::string error;
    ASSERT_TRUE(make_report_fixture(dir.file("50% #1?.sqlite"), &error)) << error;
    ASSERT_EQ(symlink("calbench-results.sqlite", dir.file("today.sqlite").c_str()), 0);
    store_writer_t writer(dir.file("calbench-results.sqlite"));
    ASSERT_TRUE(writer.exec("INSERT INTO runs (id, bench, started, source_type, reference_type, pattern, outcome)"
                            " VALUES (3, 'bench 3', '2026-03-04T08:00:00Z', 'pts3_3', 'pts3_3', 'standard',"
                            " 'running')"));
    const struct
    {
        const char *name;
        size_t runs;
    } cases[] = {{"50% #1?.sqlite", 2}, {"today.sqlite", 3}};
    for (const auto &c : cases)
    {
        auto before = snapshot(dir.path());
        run_result r = report({"--database", c.name});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(lines(r.out).size(), 1 + c.runs) << c.name << ": " << r.out;
        EXPECT_EQ(names(snapshot(dir.path())), names(before)) << c.name;
    }
}

/* On a PostgreSQL server every statement of the report runs in a
   read-only transaction: the server refuses anything that would write. */
TEST(ReportPostgreSQL, ReadsInAReadOnlySession)
{
    pg_server_t server;
    ASSERT_TRUE(server.started());
    std::string error;
    {
        auto writer = results_open(server.uri, &error);
        ASSERT_TRUE(writer) << error;
        ASSERT_TRUE(results_prepare_schema(writer.get(), &error)) << error;
    }
    scratch_dir dir;
    run_result list = run_program(dir.path(), {CALBENCH_REPORT_BINARY, "--database", server.uri});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("no runs recorded in"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(server.password), std::string::npos);

    auto db = report_open(server.uri, &error);
    ASSERT_TRUE(db) << error;
    std::vector<results_row_t> rows;
    ASSERT_TRUE(db->exec("SHOW transaction_read_only", {}, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::string("on"));
    EXPECT_FALSE(db->exec("INSERT INTO calbench_schema (version) VALUES (2)", {}, nullptr, &error));
    EXPECT_NE(error.find("read-only transaction"), std::string::npos) << error;
}
} // namespace
