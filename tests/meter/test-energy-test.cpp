/* The energy tests' arithmetic: test periods from the class tables, the
   reference energy over an interval and the register's error. */
#include <cmath>

#include <gtest/gtest.h>

#include "meter/energy-test.h"

namespace
{
const accuracy_tables_t &shipped()
{
    static accuracy_tables_t tables;
    static bool loaded = [] {
        char error[300];
        bool ok = accuracy_tables_load(CALBENCH_CLASS_TABLES, &tables, error, sizeof error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }();
    (void) loaded;
    return tables;
}
} // namespace

/* The no-load period and the starting time of each class for a register of
   0.1 Wh steps (k = 10000 steps per kWh) at 230 V, Ib or In 10 A, Imax
   100 A; three elements and one. */
TEST(EnergyTest, PeriodsFromTheClassTables)
{
    const struct
    {
        const char *cls;
        int elements;
        double no_load_s;  /* 60 x constant / (k m Un Imax) */
        double starting_s; /* 1.2 x 0.1 Wh x 3600 / (m Un Ist) */
    } cases[] = {
        {"1", 3, 60 * 600e6 / (1e4 * 3 * 230 * 100), 1.2 * 360 / (3 * 230 * 0.04)},
        {"1", 1, 60 * 600e6 / (1e4 * 1 * 230 * 100), 1.2 * 360 / (1 * 230 * 0.04)},
        {"2", 3, 60 * 480e6 / (1e4 * 3 * 230 * 100), 1.2 * 360 / (3 * 230 * 0.05)},
        {"0.5S", 3, 60 * 600e6 / (1e4 * 3 * 230 * 100), 1.2 * 360 / (3 * 230 * 0.01)},
        {"0.2S", 1, 60 * 900e6 / (1e4 * 1 * 230 * 100), 1.2 * 360 / (1 * 230 * 0.01)},
        {"1-transformer", 3, 60 * 600e6 / (1e4 * 3 * 230 * 100), 1.2 * 360 / (3 * 230 * 0.02)},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::string(c.cls) + ", " + std::to_string(c.elements) + " elements");
        const accuracy_class_t *cls = accuracy_class_find(&shipped(), c.cls, ACCURACY_EDITION_2003, nullptr, 0);
        ASSERT_NE(cls, nullptr);
        double no_load = 0, starting = 0;
        ASSERT_EQ(energy_no_load_seconds(cls, 0.1, c.elements, 230, 5, 100, &no_load), 1);
        ASSERT_EQ(energy_starting_seconds(cls, 0.1, c.elements, 230, 10, &starting), 1);
        EXPECT_NEAR(no_load, c.no_load_s, 1e-9 * c.no_load_s);
        EXPECT_NEAR(starting, c.starting_s, 1e-9 * c.starting_s);
    }
    const accuracy_class_t *cls = accuracy_class_find(&shipped(), "1", ACCURACY_EDITION_2003, nullptr, 0);
    double s = -1;
    EXPECT_EQ(energy_no_load_seconds(cls, 0.0, 3, 230, 5, 100, &s), 0);
    EXPECT_EQ(energy_starting_seconds(cls, 0.1, 0, 230, 10, &s), 0);
    EXPECT_EQ(energy_starting_seconds(cls, 0.1, 3, 230, 0, &s), 0);
    EXPECT_EQ(s, -1);
}

/* Readings at 1, 2, 3 and 4 s of 100, 200, 300 and 400 W, the first one
   over the second before it: each reading's power holds over its own
   interval, and an interval cut by an edge counts for its part inside. */
TEST(EnergyTest, ReferenceEnergyOverAnInterval)
{
    const energy_reading_t r[] = {{1, 100}, {2, 200}, {3, 300}, {4, 400}};
    const struct
    {
        double t0, t1;
        int ok;
        double ws;
    } cases[] = {
        {0.0, 4.0, 1, 1000},                   /* the whole */
        {0.5, 3.25, 1, 50 + 200 + 300 + 100},  /* both edges inside intervals */
        {2.0, 3.0, 1, 300},                    /* edges on reading times */
        {2.5, 2.75, 1, 300 * 0.25},            /* inside one interval */
        {-0.5, 3.0, 0, 0},                     /* before the first reading's interval */
        {1.0, 4.5, 0, 0},                      /* after the last reading */
        {3.0, 3.0, 0, 0},                      /* no interval */
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.t0) + " to " + std::to_string(c.t1));
        double wh = -1;
        EXPECT_EQ(energy_reference_wh(r, 4, 1.0, c.t0, c.t1, &wh), c.ok);
        if (c.ok)
        {
            EXPECT_NEAR(wh, c.ws / 3600.0, 1e-12);
        }
    }
    const energy_reading_t backwards[] = {{1, 100}, {3, 100}, {2, 100}, {4, 100}};
    double wh;
    EXPECT_EQ(energy_reference_wh(backwards, 4, 1.0, 0.0, 4.0, &wh), 0);
    EXPECT_NEAR(energy_register_error_pct(101.0, 100.0), 1.0, 1e-12);
}

/* The register test counts until one step, at both readings, takes at most
   a tenth of the limit in U (k = 2): E = k sqrt(2) 100 s 10 / (2 sqrt(3)
   limit) Wh, at least the shortest interval, cut at the longest (and
   said). */
TEST(EnergyTest, RegisterTestLongEnoughForItsVerdict)
{
    const double wh_per_pct = 2.0 * std::sqrt(2.0) * 100.0 * 0.1 * 10.0 / (2.0 * std::sqrt(3.0));
    const struct
    {
        const char *name;
        double power_w, limit;
        double seconds;
        int cut;
    } cases[] = {
        {"three-phase 10 A, class 1: the shortest", 3 * 230 * 10.0, 1.0, 60.0, 0},
        {"single-phase 10 A, class 0.2S", 230 * 10.0, 0.2, 3600.0 * wh_per_pct / 0.2 / 2300.0, 0},
        {"three-phase 5 A, class 0.2S", 3 * 230 * 5.0, 0.2, 3600.0 * wh_per_pct / 0.2 / 3450.0, 0},
        {"single-phase 1 A, class 0.2S: cut at the longest", 230 * 1.0, 0.2, 900.0, 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        double s = 0;
        EXPECT_EQ(energy_register_seconds(0.1, c.power_w, c.limit, 2.0, 60.0, 900.0, &s), c.cut);
        EXPECT_NEAR(s, c.seconds, 1e-9 * c.seconds);
        /* The step's part of U at that length, where not cut: a tenth of
           the limit at most. */
        double energy = c.power_w * s / 3600.0;
        double part = 2.0 * std::sqrt(2.0) * 100.0 * 0.1 / energy / (2.0 * std::sqrt(3.0));
        if (!c.cut)
        {
            EXPECT_LE(part, c.limit / 10.0 + 1e-12);
        }
    }
    double s = 0;
    EXPECT_EQ(energy_register_seconds(0.1, 0.0, 1.0, 2.0, 60.0, 900.0, &s), 0);
    EXPECT_EQ(s, 900.0);
}
