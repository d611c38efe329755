/* The class tables: the shipped file's classes expanded into their test
   points and limits, the limit at any current, starting currents and
   no-load periods; the loader's answer to files that are missing, not
   well-formed or hold a figure it must not use. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meter/accuracy-class.h"
#include "tests/support/scratch-dir.h"

namespace
{

/* The shipped tables, read once for the tests that ask questions of them. */
const accuracy_tables_t &shipped()
{
    // Statics keep one loaded copy for the whole test program; a load failure is reported once and
    // the empty tables are then used as they stand.
    static accuracy_tables_t tables;
    static bool loaded = false;
    if (!loaded)
    {
        char error[300];
        if (!accuracy_tables_load(CALBENCH_CLASS_TABLES, &tables, error, sizeof error))
            ADD_FAILURE() << error;
        loaded = true;
    }
    return tables;
}

// Returns null when the class is missing and records the test failure with the lookup's message,
// so callers need only guard the pointer.
const accuracy_class_t *shipped_class(const char *name, int edition = ACCURACY_EDITION_2003)
{
    char error[400] = "";
    const accuracy_class_t *cls = accuracy_class_find(&shipped(), name, edition, error, sizeof error);
    EXPECT_NE(cls, nullptr) << error;
    return cls;
}

/* A point as one line: "0.8C 0.1 Ib 0.5 A 1.5 %". */
std::string line(const char *pf, const char *label, double current, double limit)
{
    char figures[40];
    // %g prints 0.25 as "0.25" and 60 as "60", so expected and expanded lines compare as text, not
    // as doubles.
    snprintf(figures, sizeof figures, " %g A %g %%", current, limit);
    return std::string(pf) + " " + label + figures;
}

// Expands a class for one meter into its points as text lines in the library's order; a class that
// is not found yields an empty list, and that mismatch fails the comparison.
std::vector<std::string> expand(const char *name, double base, double imax, int edition = ACCURACY_EDITION_2003)
{
    std::vector<std::string> out;
    const accuracy_class_t *cls = shipped_class(name, edition);
    if (cls == nullptr)
        return out;
    accuracy_point_t points[ACCURACY_MAX_TEST_POINTS];
    int n = accuracy_class_points(cls, base, imax, points, ACCURACY_MAX_TEST_POINTS);
    for (int i = 0; i < n; i++)
        out.push_back(line(accuracy_pf_name(points[i].pf), points[i].label, points[i].current, points[i].limit));
    return out;
}

/* Each class's points at one power factor: label, current, limit. The
   inductive and capacitive points share the table's rows. */
struct row
{
    const char *label;
    // The current in amperes for the meter of the case, such as 0.25 A for 0.05 Ib with Ib 5 A.
    double current;
    // The permitted error in percent at that point.
    double limit;
};

// Builds the expected lines in the order the expansion is checked against: all PF 1 rows, then the
// reactive rows once at 0.5L and once more at 0.8C.
std::vector<std::string> expected(const std::vector<row> &pf1, const std::vector<row> &reactive)
{
    std::vector<std::string> out;
    for (const row &r : pf1)
        out.push_back(line("1", r.label, r.current, r.limit));
    for (const char *pf : {"0.5L", "0.8C"})
        for (const row &r : reactive)
            out.push_back(line(pf, r.label, r.current, r.limit));
    return out;
}

} // namespace

/* Direct-connected meters Ib = 5 A, Imax = 60 A; transformer-operated
   In = 5 A, Imax = 10 A. */
TEST(ClassTables, EachClassExpandsIntoItsPointsAndLimits)
{
    // Each case's currents are its label multiplied out for the meter: 0.05 Ib with Ib 5 A gives
    // 0.25 A, and 0.01 In with In 5 A gives 0.05 A.
    const struct
    {
        const char *name;
        double base, imax;
        std::vector<row> pf1, reactive;
    } cases[] = {
        {"1", 5, 60,
         {{"0.05 Ib", 0.25, 1.5}, {"0.1 Ib", 0.5, 1.0}, {"Ib", 5, 1.0}, {"Imax", 60, 1.0}},
         {{"0.1 Ib", 0.5, 1.5}, {"0.2 Ib", 1, 1.0}, {"Ib", 5, 1.0}, {"Imax", 60, 1.0}}},
        {"2", 5, 60,
         {{"0.05 Ib", 0.25, 2.5}, {"0.1 Ib", 0.5, 2.0}, {"Ib", 5, 2.0}, {"Imax", 60, 2.0}},
         {{"0.1 Ib", 0.5, 2.5}, {"0.2 Ib", 1, 2.0}, {"Ib", 5, 2.0}, {"Imax", 60, 2.0}}},
        {"1-transformer", 5, 10,
         {{"0.02 In", 0.1, 1.5}, {"0.05 In", 0.25, 1.0}, {"In", 5, 1.0}, {"Imax", 10, 1.0}},
         {{"0.05 In", 0.25, 1.5}, {"0.1 In", 0.5, 1.0}, {"In", 5, 1.0}, {"Imax", 10, 1.0}}},
        {"2-transformer", 5, 10,
         {{"0.02 In", 0.1, 2.5}, {"0.05 In", 0.25, 2.0}, {"In", 5, 2.0}, {"Imax", 10, 2.0}},
         {{"0.05 In", 0.25, 2.5}, {"0.1 In", 0.5, 2.0}, {"In", 5, 2.0}, {"Imax", 10, 2.0}}},
        {"0.5S", 5, 10,
         {{"0.01 In", 0.05, 1.0}, {"0.05 In", 0.25, 0.5}, {"In", 5, 0.5}, {"Imax", 10, 0.5}},
         {{"0.02 In", 0.1, 1.0}, {"0.1 In", 0.5, 0.6}, {"In", 5, 0.6}, {"Imax", 10, 0.6}}},
        {"0.2S", 5, 10,
         {{"0.01 In", 0.05, 0.4}, {"0.05 In", 0.25, 0.2}, {"In", 5, 0.2}, {"Imax", 10, 0.2}},
         {{"0.02 In", 0.1, 0.5}, {"0.1 In", 0.5, 0.3}, {"In", 5, 0.3}, {"Imax", 10, 0.3}}},
    };
    // Counting the shipped 2003 classes and comparing the count with the case count makes a class
    // added to the file without a case here fail the test.
    int classes_2003 = 0;
    for (int i = 0; i < shipped().num_classes; i++)
        classes_2003 += shipped().cls[i].edition == ACCURACY_EDITION_2003;
    EXPECT_EQ(classes_2003, (int) (sizeof cases / sizeof cases[0]));
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.name, c.base, c.imax), expected(c.pf1, c.reactive)) << "class " << c.name;
}

/* One direct-connected meter (Ib 10 A, Imax 100 A) and one
   transformer-operated (In 1 A, Imax 6 A) in both editions: the 2020
   points are named by Imin, Itr, Iref and Imax, Iref being the reported
   Ib or In, Itr a tenth of it (direct) or a twentieth (transformer). */
TEST(ClassTables, BothEditionsPointsForOneMeter)
{
    // In the 2020 edition the reactive rows have no Imin point, so they hold three rows where PF 1
    // holds four.
    const struct
    {
        const char *name;
        int edition;
        double base, imax;
        std::vector<row> pf1, reactive;
    } cases[] = {
        {"1", ACCURACY_EDITION_2003, 10, 100,
         {{"0.05 Ib", 0.5, 1.5}, {"0.1 Ib", 1, 1.0}, {"Ib", 10, 1.0}, {"Imax", 100, 1.0}},
         {{"0.1 Ib", 1, 1.5}, {"0.2 Ib", 2, 1.0}, {"Ib", 10, 1.0}, {"Imax", 100, 1.0}}},
        {"1", ACCURACY_EDITION_2020, 10, 100,
         {{"Imin", 0.5, 1.5}, {"Itr", 1, 1.0}, {"Iref", 10, 1.0}, {"Imax", 100, 1.0}},
         {{"Itr", 1, 1.0}, {"Iref", 10, 1.0}, {"Imax", 100, 1.0}}},
        {"0.5S", ACCURACY_EDITION_2003, 1, 6,
         {{"0.01 In", 0.01, 1.0}, {"0.05 In", 0.05, 0.5}, {"In", 1, 0.5}, {"Imax", 6, 0.5}},
         {{"0.02 In", 0.02, 1.0}, {"0.1 In", 0.1, 0.6}, {"In", 1, 0.6}, {"Imax", 6, 0.6}}},
        {"0.5S", ACCURACY_EDITION_2020, 1, 6,
         {{"Imin", 0.01, 1.0}, {"Itr", 0.05, 0.5}, {"Iref", 1, 0.5}, {"Imax", 6, 0.5}},
         {{"Itr", 0.05, 0.6}, {"Iref", 1, 0.6}, {"Imax", 6, 0.6}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.name, c.base, c.imax, c.edition), expected(c.pf1, c.reactive))
            << "class " << c.name << " of " << accuracy_edition_name(c.edition);
}

TEST(ClassTables, PointsCarryTheGeneratorAngleOfTheirPowerFactor)
{
    accuracy_point_t points[ACCURACY_MAX_TEST_POINTS];
    int n = accuracy_class_points(shipped_class("1"), 5, 60, points, ACCURACY_MAX_TEST_POINTS);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++)
    {
        // These angles are the arc cosines of the power factors in degrees, acos 0.5 = 60 and acos
        // 0.8 = 36.87, with the capacitive one negative.
        double expected = points[i].pf == ACCURACY_PF_1 ? 0.0 : points[i].pf == ACCURACY_PF_0_5_INDUCTIVE ? 60.0 : -36.87;
        EXPECT_NEAR(points[i].phase, expected, 0.005) << points[i].label << " " << accuracy_pf_name(points[i].pf);
    }
}

/* A meter whose Imax is its Ib gets the point once, judged by the top band;
   one that cannot exist gets none; a short buffer is never overrun. */
TEST(ClassTables, ExpansionAtTheEdgesOfItsInputs)
{
    // Imax equal to In merges the In and Imax points into one, so each power factor has three
    // points and the In point takes the top band's limit.
    EXPECT_EQ(expand("0.2S", 5, 5), expected({{"0.01 In", 0.05, 0.4}, {"0.05 In", 0.25, 0.2}, {"In", 5, 0.2}},
                                             {{"0.02 In", 0.1, 0.5}, {"0.1 In", 0.5, 0.3}, {"In", 5, 0.3}}));
    accuracy_point_t points[ACCURACY_MAX_TEST_POINTS + 1];
    const accuracy_class_t *cls = shipped_class("1");
    // Imax below the base current (4 A under 5 A), a zero base current and a negative one each
    // describe no meter, so no point is made.
    EXPECT_EQ(accuracy_class_points(cls, 5, 4, points, ACCURACY_MAX_TEST_POINTS), 0);
    EXPECT_EQ(accuracy_class_points(cls, 0, 60, points, ACCURACY_MAX_TEST_POINTS), 0);
    EXPECT_EQ(accuracy_class_points(cls, -5, 60, points, ACCURACY_MAX_TEST_POINTS), 0);
    // A marker just past the room given checks that a buffer of three points is filled and nothing
    // is written beyond it.
    points[3].label[0] = 'x';
    EXPECT_EQ(accuracy_class_points(cls, 5, 60, points, 3), 3);
    EXPECT_EQ(points[3].label[0], 'x');
}

/* The limit at any current: band edges belong to the band above them,
   Imax to the top band, and outside the bands there is no limit. */
TEST(ClassTables, LimitAtAnyCurrentAndPowerFactor)
{
    const struct
    {
        const char *cls;
        double base, imax, current;
        int pf;
        int found;
        double limit;
    } cases[] = {
        {"1", 5, 60, 0.2, ACCURACY_PF_1, 0, 0},     /* 0.04 Ib: below the bands */
        {"1", 5, 60, 0.25, ACCURACY_PF_1, 1, 1.5},  /* 0.05 Ib, the lower edge */
        {"1", 5, 60, 0.4999, ACCURACY_PF_1, 1, 1.5},
        {"1", 5, 60, 0.5, ACCURACY_PF_1, 1, 1.0},   /* 0.1 Ib belongs to the band above */
        {"1", 5, 60, 60, ACCURACY_PF_1, 1, 1.0},
        {"1", 5, 60, 60.01, ACCURACY_PF_1, 0, 0},   /* above Imax */
        {"1", 5, 60, 0.45, ACCURACY_PF_0_5_INDUCTIVE, 0, 0},
        {"1", 5, 60, 0.5, ACCURACY_PF_0_5_INDUCTIVE, 1, 1.5},
        {"1", 5, 60, 0.999, ACCURACY_PF_0_8_CAPACITIVE, 1, 1.5},
        {"1", 5, 60, 1.0, ACCURACY_PF_0_8_CAPACITIVE, 1, 1.0},
        {"1", 5, 60, 5, 7, 0, 0},                   /* no such power factor */
        {"0.2S", 5, 10, 0.05, ACCURACY_PF_1, 1, 0.4},
        {"0.2S", 5, 10, 0.25, ACCURACY_PF_1, 1, 0.2},
        {"0.2S", 5, 10, 0.099, ACCURACY_PF_0_5_INDUCTIVE, 0, 0},
        {"0.2S", 5, 10, 0.1, ACCURACY_PF_0_5_INDUCTIVE, 1, 0.5},
        {"0.2S", 5, 10, 10, ACCURACY_PF_0_8_CAPACITIVE, 1, 0.3},
        {"0.2S", 5, 10, 0, ACCURACY_PF_1, 0, 0},
    };
    for (const auto &c : cases)
    {
        // -1 can never be a table limit, so a limit written when none was found would show up; the
        // limit is compared only when both sides found one.
        double limit = -1;
        int found = accuracy_class_limit(shipped_class(c.cls), c.base, c.imax, c.current, c.pf, &limit);
        EXPECT_EQ(found, c.found) << "class " << c.cls << " at " << c.current << " A, pf " << c.pf;
        if (found && c.found)
        {
            EXPECT_DOUBLE_EQ(limit, c.limit) << "class " << c.cls << " at " << c.current << " A, pf " << c.pf;
        }
    }
}

/* Starting current for Ib or In of 5 A; no-load periods worked by hand:
   600e6 / (1000 * 3 * 230 * 60) = 14.4928 min for a class 1 three-element
   meter of 1000 steps per kWh, 230 V, 60 A; 600e6 / (10000 * 3 * 230 * 10)
   = 8.6957 min for a class 0.5S one of 10000 steps per kWh, 230 V, 10 A.
   The 2020 classes test at 1.1 Un for 600e3 / (k m Un Ist), whatever Imax:
   600e3 / (1000 * 3 * 230 * 0.02) = 43.4783 min for class 1 (Ist =
   0.04 Itr = 0.02 A), 600e3 / (10000 * 3 * 230 * 0.005) = 17.3913 min for
   class 0.5S (Ist = 0.02 Itr = 0.005 A). */
TEST(ClassTables, StartingCurrentAndNoLoadPeriodPerClass)
{
    // For 2003 classes the starting current is a fraction of Ib or In (0.004 of 5 A = 0.02 A for
    // class 1); for 2020 classes it is taken from Itr (0.04 x 0.5 A = 0.02 A for class 1).
    const int e2003 = ACCURACY_EDITION_2003, e2020 = ACCURACY_EDITION_2020;
    const struct
    {
        const char *cls;
        int edition;
        double starting;
        double k;
        int m;
        double imax, minutes, voltage;
    } cases[] = {
        {"1", e2003, 0.020, 1000, 3, 60, 14.4928, 1.15},
        {"1", e2003, 0.020, 1000, 1, 60, 43.4783, 1.15},
        {"2", e2003, 0.025, 1000, 3, 60, 11.5942, 1.15},
        {"1-transformer", e2003, 0.010, 10000, 3, 10, 8.6957, 1.15},
        {"2-transformer", e2003, 0.015, 10000, 3, 10, 6.9565, 1.15},
        {"0.5S", e2003, 0.005, 10000, 3, 10, 8.6957, 1.15},
        {"0.2S", e2003, 0.005, 10000, 3, 10, 13.0435, 1.15},
        {"1", e2020, 0.020, 1000, 3, 60, 43.4783, 1.1},
        {"1", e2020, 0.020, 1000, 3, 100, 43.4783, 1.1},
        {"0.5S", e2020, 0.005, 10000, 3, 10, 17.3913, 1.1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::string(c.cls) + " of " + accuracy_edition_name(c.edition));
        const accuracy_class_t *cls = shipped_class(c.cls, c.edition);
        ASSERT_NE(cls, nullptr);
        // Both starting currents are taken with a base current of 5 A, so the expected value is
        // the class's fraction times 5.
        EXPECT_NEAR(accuracy_class_starting_current(cls, 5.0), c.starting, 1e-12);
        double minutes = 0;
        // The single-element class 1 case works out as 600e6 / (1000 x 1 x 230 x 60) = 43.4783
        // min, three times the three-element period.
        EXPECT_EQ(accuracy_class_no_load_minutes(cls, c.k, c.m, 230.0, 5.0, c.imax, &minutes), 1);
        EXPECT_NEAR(minutes, c.minutes, 5e-5);
        EXPECT_DOUBLE_EQ(cls->no_load_voltage, c.voltage);
    }
    // Each call below is invalid and must return 0 without touching minutes, which is checked at
    // the end to still be -1.
    double minutes = -1;
    for (int edition : {e2003, e2020})
    {
        const accuracy_class_t *cls = shipped_class("1", edition);
        // Zero steps per kWh or zero measuring elements would put a zero in the divisor, so both
        // editions must refuse them.
        EXPECT_EQ(accuracy_class_no_load_minutes(cls, 0, 3, 230, 5, 60, &minutes), 0);
        EXPECT_EQ(accuracy_class_no_load_minutes(cls, 1000, 0, 230, 5, 60, &minutes), 0);
    }
    // A negative Imax is refused for the 2003 edition, whose period depends on Imax; a zero base
    // current is refused for the 2020 edition, whose period depends on Ist and so on the base
    // current.
    EXPECT_EQ(accuracy_class_no_load_minutes(shipped_class("1"), 1000, 3, 230, 5, -60, &minutes), 0);
    EXPECT_EQ(accuracy_class_no_load_minutes(shipped_class("1", e2020), 1000, 3, 230, 0, 60, &minutes), 0);
    EXPECT_EQ(minutes, -1);
}

/* Every figure of the shipped file names where it comes from. */
TEST(ClassTables, EveryShippedFigureCitesItsSource)
{
    const accuracy_tables_t &t = shipped();
    for (int i = 0; i < t.num_classes; i++)
    {
        const accuracy_class_t &c = t.cls[i];
        // Classes with an S in their name are judged against IEC 62053-22, all others against IEC
        // 62053-21, and 2020 classes must cite the 2020 edition of that standard.
        bool is_s = strchr(c.name, 'S') != nullptr;
        std::string standard = is_s ? "IEC 62053-22" : "IEC 62053-21";
        if (c.edition == ACCURACY_EDITION_2020)
        {
            standard += ":2020";
            // Only 2020 classes carry a source for their Itr and Imin fractions, so only they are
            // checked for it.
            EXPECT_NE(strstr(c.currents_source.text, standard.c_str()), nullptr) << c.name;
        }
        SCOPED_TRACE(std::string(c.name) + " of " + accuracy_edition_name(c.edition));
        for (int b = 0; b < c.num_bands; b++)
            EXPECT_NE(strstr(c.band[b].source.text, standard.c_str()), nullptr) << "band " << b + 1;
        EXPECT_NE(strstr(c.starting_source.text, standard.c_str()), nullptr);
        EXPECT_NE(strstr(c.no_load_source.text, standard.c_str()), nullptr);
    }
}

/* A class is found by its name and its edition; a name the other edition
   alone has is refused as such. */
TEST(ClassTables, ClassesAreFoundByNameWithTheSInEitherCaseAndByEdition)
{
    const int e2003 = ACCURACY_EDITION_2003, e2020 = ACCURACY_EDITION_2020;
    for (const char *name : {"0.2S", "0.2s", "0.5s", "1", "2", "1-transformer", "2-Transformer"})
    {
        // A null error buffer of size 0 is accepted when no message is wanted.
        const accuracy_class_t *in_2003 = accuracy_class_find(&shipped(), name, e2003, nullptr, 0);
        const accuracy_class_t *in_2020 = accuracy_class_find(&shipped(), name, e2020, nullptr, 0);
        ASSERT_NE(in_2003, nullptr) << name;
        ASSERT_NE(in_2020, nullptr) << name;
        EXPECT_EQ(in_2003->edition, e2003);
        EXPECT_EQ(in_2020->edition, e2020);
    }
    char error[400];
    // rfind with a start of 0 checks that the message begins with the given text, so the list of
    // known classes is checked only as far as the text given here.
    EXPECT_EQ(accuracy_class_find(&shipped(), "0.2", e2003, error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error).rfind("Unknown accuracy class '0.2' (known: 1, 2, 1-transformer, 2-transformer, "
                                       "0.5S, 0.2S, 0.5 (2020), 1 (2020),",
                                       0),
              0u)
        << error;
    // 0.1S exists in the 2020 edition alone, so asking for it in the 2003 edition gives the
    // edition-specific message rather than "Unknown".
    EXPECT_NE(accuracy_class_find(&shipped(), "0.1s", e2020, error, sizeof error), nullptr);
    EXPECT_EQ(accuracy_class_find(&shipped(), "0.1S", e2003, error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error).rfind("Class 0.1S of the 2003 edition is not in the class tables (known: 1,", 0), 0u)
        << error;
    // An edition that is neither 2003 nor 2020 finds no class.
    EXPECT_EQ(accuracy_class_find(&shipped(), "1", 7, error, sizeof error), nullptr);
    char shortbuf[12];
    // A 12-byte buffer holds 11 characters of the message and its NUL, so the message is cut, not
    // overrun.
    EXPECT_EQ(accuracy_class_find(&shipped(), "3", e2003, shortbuf, sizeof shortbuf), nullptr);
    EXPECT_STREQ(shortbuf, "Unknown acc");
    // A null class name is refused as well.
    EXPECT_EQ(accuracy_class_find(&shipped(), nullptr, e2003, error, sizeof error), nullptr);
}

namespace
{
/* A small sound file; each loader case changes one thing in it. */
const std::string sound_tables = R"(<?xml version="1.0"?>
<class-tables load="balanced">
  <class name="1" current="Ib">
    <band pf="1" from="0.05" to="0.1" limit="1.5" source="t6" confirmed="no"/>
    <band pf="1" from="0.1" to="Imax" limit="1.0" source="t6" confirmed="yes"/>
    <point current="0.05" pf="1"/>
    <point current="Imax" pf="1"/>
    <starting current="0.004" time="1.2" source="c833" confirmed="no"/>
    <no-load voltage="1.15" constant="600e6" source="c832" confirmed="no"/>
  </class>
  <class name="1" edition="2020" current="Iref" itr="0.1" imin="0.05" source="cr" confirmed="no">
    <band pf="1" from="Imin" to="Itr" limit="1.5" source="t" confirmed="no"/>
    <band pf="1" from="Itr" to="Imax" limit="1.0" source="t" confirmed="no"/>
    <point current="Imin" pf="1"/>
    <point current="2 Itr" pf="1"/>
    <point current="Iref" pf="1"/>
    <starting current="0.04 Itr" time="1.2" source="s" confirmed="no"/>
    <no-load voltage="1.1" current="Ist" constant="600e3" source="n" confirmed="no"/>
  </class>
</class-tables>
)";

std::string replaced(const std::string &from, const std::string &to)
{
    std::string text = sound_tables;
    size_t at = text.find(from);
    if (at == std::string::npos)
        ADD_FAILURE() << "fixture has no " << from;
    else
        text.replace(at, from.size(), to);
    return text;
}
} // namespace

TEST(ClassTablesLoader, RefusesAFileItMustNotUseAndSaysWhy)
{
    const struct
    {
        std::string text;
        const char *message; /* after "<path>" */
    } cases[] = {
        {replaced("limit=\"1.5\"", "limit=\"15\""), ", line 4: class 1, band 1: limit 15 is out of range (above 0, at most 10)"},
        {replaced("limit=\"1.5\"", "limit=\"0\""), ", line 4: class 1, band 1: limit 0 is out of range (above 0, at most 10)"},
        {replaced("limit=\"1.5\"", "limit=\"1,5\""), ", line 4: class 1, band 1: limit '1,5' is not a number"},
        {replaced("limit=\"1.5\"", "limit=\"nan\""), ", line 4: class 1, band 1: limit 'nan' is not a number"},
        {replaced("limit=\"1.5\"", ""), ", line 4: class 1, band 1 has no limit"},
        {replaced("to=\"0.1\"", "to=\"0.05\""), ", line 4: class 1, band 1: to 0.05 is not above from 0.05"},
        {replaced("from=\"0.1\"", "from=\"0.08\""), ", line 5: class 1, band 2 overlaps band 1 at the same power factor"},
        {replaced("pf=\"1\" from=\"0.05\"", "pf=\"1 0.9L\" from=\"0.05\""), ", line 4: class 1, band 1: unknown power factor '0.9L' (1, 0.5L or 0.8C)"},
        {replaced("pf=\"1\" from=\"0.05\"", "pf=\" \" from=\"0.05\""), ", line 4: class 1, band 1 names no power factor"},
        {replaced("source=\"t6\" confirmed=\"no\"", "confirmed=\"no\""), ", line 4: class 1, band 1 has no source"},
        {replaced("confirmed=\"yes\"", "confirmed=\"maybe\""), ", line 5: class 1, band 2: confirmed 'maybe' is neither yes nor no"},
        {replaced("<point current=\"0.05\"", "<point current=\"0.01\""), ", line 3: class 1, point 1 lies in no band at PF 1"},
        {replaced("<point current=\"0.05\" pf=\"1\"", "<point current=\"0.05\" pf=\"0.5L\""), ", line 3: class 1, point 1 lies in no band at PF 0.5L"},
        {replaced("<starting current=\"0.004\"", "<starting current=\"0.4\""), ", line 8: class 1, starting: current 0.4 is out of range (above 0, at most 0.1)"},
        {replaced("constant=\"600e6\"", "constant=\"-600e6\""), ", line 9: class 1, no-load: constant -6e+08 is out of range (above 0, at most 1e+10)"},
        {replaced("voltage=\"1.15\"", "voltage=\"115\""), ", line 9: class 1, no-load: voltage 115 is out of range (above 1, at most 1.5)"},
        {replaced("current=\"Ib\"", "current=\"Imax\""), ", line 3: class 1: current must be Ib, In or Iref"},
        {replaced("name=\"1\"", "name=\"a-class-name-much-too-long\""), ", line 3: class: name 'a-class-name-much-to...' is longer than 23 characters"},
        {replaced("<point current=\"Imax\" pf=\"1\"/>", "<piont current=\"Imax\" pf=\"1\"/>"), ", line 7: class 1: unknown element <piont>"},
        {replaced("    <starting current=\"0.004\" time=\"1.2\" source=\"c833\" confirmed=\"no\"/>\n", ""), ", line 3: class 1 needs its bands, points, starting and no-load"},
        {replaced("</class-tables>", "<class name=\"1\" current=\"In\"/></class-tables>"), ", line 20: class 1 of the 2003 edition is given twice"},
        {replaced("</class-tables>", "<class name=\"1\" edition=\"2020\"/></class-tables>"), ", line 20: class 1 of the 2020 edition is given twice"},
        {replaced("edition=\"2020\"", "edition=\"2021\""), ", line 11: class 1: edition '2021' is neither 2003 nor 2020"},
        {replaced("current=\"Ib\"", "current=\"Ib\" itr=\"0.1\""), ", line 3: class 1: itr and imin belong to a class stated in Iref"},
        {replaced("itr=\"0.1\"", "itr=\"0\""), ", line 11: class 1: itr 0 is out of range (above 0, at most 1)"},
        {replaced("imin=\"0.05\"", "imin=\"0.2\""), ", line 11: class 1: imin 0.2 is out of range (above 0, at most 0.1)"},
        {replaced("source=\"cr\" ", ""), ", line 11: class 1 has no source"},
        {replaced("from=\"Imin\"", "from=\"0.5 Ib\""), ", line 12: class 1, band 1: from '0.5 Ib' is not a current of the class (a multiple of Iref, Itr or Imin, or Imax)"},
        {replaced("from=\"0.05\"", "from=\"Itr\""), ", line 4: class 1, band 1: from 'Itr' is not a current of the class (a multiple of Ib, or Imax)"},
        {replaced("from=\"Imin\"", "from=\"Imax\""), ", line 12: class 1, band 1: from cannot be Imax"},
        {replaced("<point current=\"Imin\"", "<point current=\"0.2 Imin\""), ", line 11: class 1, point 1 lies in no band at PF 1"},
        {replaced("current=\"0.04 Itr\"", "current=\"2 Itr\""), ", line 17: class 1, starting: current 0.2 is out of range (above 0, at most 0.1)"},
        {replaced("current=\"Ist\"", "current=\"Imin\""), ", line 18: class 1, no-load: current 'Imin' is neither Imax nor Ist"},
        {replaced("load=\"balanced\"", "load=\"single\""), ", line 2: load 'single': only balanced loads are tested"},
        {"<?xml version=\"1.0\"?>\n<tables/>", ", line 2: the root element is not class-tables"},
        {"<class-tables/>", ", line 1: no class"},
        {sound_tables.substr(0, sound_tables.size() / 2), ": not well-formed XML (line "},
        {"", ": not well-formed XML (line 1: Document is empty)"},
        {replaced("<class-tables", "<!DOCTYPE class-tables [<!ENTITY a \"aaaa\">]>\n<class-tables"), ": entity declarations are not accepted"},
    };
    scratch_dir dir;
    for (const auto &c : cases)
    {
        dir.write("class-tables.xml", c.text);
        std::string path = dir.file("class-tables.xml");
        accuracy_tables_t tables;
        // Set to a value no load gives, to prove that a refused file leaves the tables with no
        // class.
        tables.num_classes = 99;
        char error[300];
        EXPECT_EQ(accuracy_tables_load(path.c_str(), &tables, error, sizeof error), 0) << c.message;
        // Each message must start with the file path followed by the case's text; the text may be
        // a prefix, as for the not well-formed XML cases.
        EXPECT_EQ(std::string(error).rfind(path + c.message, 0), 0u) << error;
        EXPECT_EQ(tables.num_classes, 0) << c.message;
    }

    /* The unchanged fixture is sound, so each case above failed for its one change. */
    dir.write("class-tables.xml", sound_tables);
    accuracy_tables_t tables;
    // Starting from "x" shows that a successful load clears the error buffer.
    char error[300] = "x";
    EXPECT_EQ(accuracy_tables_load(dir.file("class-tables.xml").c_str(), &tables, error, sizeof error), 1);
    EXPECT_STREQ(error, "");
    EXPECT_EQ(tables.num_classes, 2);
    // confirmed="yes" loads as 1 and "no" as 0.
    EXPECT_EQ(tables.cls[0].band[1].source.confirmed, 1);
    EXPECT_EQ(tables.cls[0].band[0].source.confirmed, 0);
    /* The digest is of the very bytes read. */
    char digest[SHA256_HEX_SIZE];
    // The tables record a SHA-256 of the file, so the same bytes hashed here must give the same
    // hex text.
    sha256_hex(sound_tables.data(), sound_tables.size(), digest);
    EXPECT_STREQ(tables.sha256, digest);
    /* A point written as a multiple of Itr is labelled so (Iref 10 A). */
    accuracy_point_t points[ACCURACY_MAX_TEST_POINTS];
    // The 2020 class gives its three points for Iref 10 A: Imin 0.5 A, 2 Itr = 2 x 0.1 x 10 = 2 A
    // and Iref 10 A; the Itr point keeps its written form as its label.
    ASSERT_EQ(accuracy_class_points(&tables.cls[1], 10, 60, points, ACCURACY_MAX_TEST_POINTS), 3);
    EXPECT_STREQ(points[1].label, "2 Itr");
    EXPECT_DOUBLE_EQ(points[1].current, 2.0);
}

TEST(ClassTablesLoader, MissingFileOrNoRegularFile)
{
    scratch_dir dir;
    accuracy_tables_t tables;
    char error[300];
    std::string missing = dir.file("none.xml");
    EXPECT_EQ(accuracy_tables_load(missing.c_str(), &tables, error, sizeof error), 0);
    // The system's error text follows the fixed wording, here the one for a missing file.
    EXPECT_EQ(error, missing + ": cannot open the class tables: No such file or directory");
    // A directory opens but is refused because it is not a regular file.
    EXPECT_EQ(accuracy_tables_load(dir.path().c_str(), &tables, error, sizeof error), 0);
    EXPECT_EQ(error, dir.path() + ": the class tables are not a regular file");
    /* A short error buffer is cut, never overrun. */
    char shortbuf[8];
    // The byte past the room given is a marker; with a size of 7 the message is cut to 6
    // characters and a NUL, and the marker stays.
    shortbuf[7] = 'x';
    EXPECT_EQ(accuracy_tables_load(missing.c_str(), &tables, shortbuf, 7), 0);
    EXPECT_EQ(strlen(shortbuf), 6u);
    EXPECT_EQ(shortbuf[7], 'x');
    // A null path is refused like any other file that cannot be read.
    EXPECT_EQ(accuracy_tables_load(nullptr, &tables, error, sizeof error), 0);
}
