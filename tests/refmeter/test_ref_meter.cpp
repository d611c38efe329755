/* Reference-meter framework: the steadiness bands of the update family, the
   match test against the generator, the manual values and the threads. */
#include <gtest/gtest.h>

#include <cmath>
#include <pthread.h>

#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "tests/control-thread/thread-test-util.h"
#include "tests/support/scratch-dir.h"

namespace
{

/* One member of the update family with the stored value and changing flag
   it writes. Overall members ignore the phase index. */
struct member
{
    const char *name;
    int (*update)(int phase, float value);
    double *(*value)(int phase);
    int *(*changing)(int phase);
};

#define PER_PHASE(field)                                                                                     \
    {                                                                                                        \
        #field, ref_emeter_update_##field, [](int p) { return &ref_meter_readings.phase[p].field; },        \
            [](int p) { return &ref_meter_readings.phase[p].field##_changing; }                              \
    }
#define OVERALL(fn, field)                                                                                   \
    {                                                                                                        \
        #fn, [](int, float v) { return ref_emeter_update_##fn(v); }, [](int) { return &ref_meter_readings.field; }, \
            [](int) { return &ref_meter_readings.field##_changing; }                                         \
    }

const member voltage = PER_PHASE(voltage);
const member current = PER_PHASE(current);
const member active_power = PER_PHASE(active_power);
const member reactive_power = PER_PHASE(reactive_power);
const member apparent_power = PER_PHASE(apparent_power);
const member phase_shift = PER_PHASE(phase_shift);
const member power_factor = PER_PHASE(power_factor);
const member reactive_power_factor = PER_PHASE(reactive_power_factor);
const member frequency = PER_PHASE(frequency);
const member va_vb = OVERALL(phase_shift_va_vb, phase_shift_va_vb);
const member va_vc = OVERALL(phase_shift_va_vc, phase_shift_va_vc);
const member overall_pf = OVERALL(overall_power_factor, overall_power_factor);
const member overall_rpf = OVERALL(overall_reactive_power_factor, overall_reactive_power_factor);
const member energy_error = OVERALL(active_energy_error, ref_active_energy_error);

const int UNTOUCHED = 7; /* a flag value no update writes */

struct band_case
{
    const member *m;
    int phase;
    double previous;
    float value;
    int result;
    int flag; /* UNTOUCHED when the flag must be left alone */
};

/* Values are chosen so that 0.995 and 1.005 times the previous value are
   exact in both float and double: 1025 gives 1019.875 and 1030.125. */
const band_case band_cases[] = {
    /* relative band, edges included */
    {&voltage, 0, 1025.0, 1019.875f, 1, 0},
    {&voltage, 0, 1025.0, 1030.125f, 1, 0},
    {&voltage, 1, 1025.0, 1019.87f, 0, 1},
    {&voltage, 2, 1025.0, 1030.13f, 0, 1},
    {&current, 0, 5.0, 5.0f, 1, 0},
    {&current, 0, 5.0, 5.1f, 0, 1},
    {&phase_shift, 2, 1.0472, 1.0472f, 1, 0},
    {&power_factor, 1, 1025.0, 1030.125f, 1, 0},
    {&reactive_power_factor, 0, 0.5, 0.6f, 0, 1},
    {&va_vb, 0, 2.0944, 2.0950f, 1, 0},
    {&va_vc, 0, 4.18879, 4.3f, 0, 1},
    {&overall_pf, 0, 1025.0, 1030.13f, 0, 1},
    {&overall_rpf, 0, 0.0, 0.0f, 1, 0},
    /* the relative band is taken on the magnitude: a negative previous
       value has one too */
    {&voltage, 0, -230.0, -230.0f, 1, 0},
    {&voltage, 0, -230.0, -231.0f, 1, 0},
    {&voltage, 0, -230.0, -232.0f, 0, 1},
    {&power_factor, 0, -0.5, -0.5f, 1, 0},
    /* power factors are also steady within 0.001: the reactive power
       factor sits at 0 at unity power factor */
    {&reactive_power_factor, 0, 0.0, 0.0009f, 1, 0},
    {&reactive_power_factor, 1, 0.0003, 0.0f, 1, 0},
    {&reactive_power_factor, 0, 0.0, 0.002f, 0, 1},
    {&power_factor, 2, 1.0, 0.9999f, 1, 0},
    {&overall_rpf, 0, 0.0, 0.0011f, 0, 1},
    /* after 0 only 0 is steady on the relative band */
    {&current, 0, 0.0, 0.0f, 1, 0},
    {&current, 0, 0.0, 0.001f, 0, 1},
    /* powers and frequency: also steady within 1 of the previous value */
    {&active_power, 0, 10.0, 11.0f, 1, 0},
    {&active_power, 0, 10.0, 9.0f, 1, 0},
    {&active_power, 0, 10.0, 11.01f, 0, 1},
    {&active_power, 1, -10.0, -10.5f, 1, 0},
    {&active_power, 1, -10.0, -11.5f, 0, 1},
    {&active_power, 2, 0.0, 0.9f, 1, 0},
    {&active_power, 2, 0.0, -1.5f, 0, 1},
    {&active_power, 0, 1000.0, 1004.0f, 1, 0},
    {&active_power, 0, 1000.0, 1006.0f, 0, 1},
    {&reactive_power, 0, -0.5, 0.4f, 1, 0},
    {&reactive_power, 0, -500.0, -502.0f, 1, 0},
    {&reactive_power, 0, -500.0, -503.0f, 0, 1},
    {&apparent_power, 2, 1150.0, 1155.5f, 1, 0},
    {&apparent_power, 2, 0.0, 2.0f, 0, 1},
    {&frequency, 0, 50.0, 50.9f, 1, 0},
    {&frequency, 0, 50.0, 51.5f, 0, 1},
    /* the energy error is steady when it is small, however it moved */
    {&energy_error, 0, 1.0, 0.005f, 1, 1},
    {&energy_error, 0, 1.0, -0.009f, 1, 1},
    {&energy_error, 0, 1.0, 0.5f, 0, 1},
    {&energy_error, 0, 0.2, 0.2f, 1, 0},
    /* neutral and aggregate: stored unjudged, except the factors and the
       frequency */
    {&voltage, 3, 230.0, 100.0f, 1, UNTOUCHED},
    {&current, 4, 5.0, 50.0f, 1, UNTOUCHED},
    {&active_power, 3, 0.0, 500.0f, 1, UNTOUCHED},
    {&reactive_power, 4, 0.0, 500.0f, 1, UNTOUCHED},
    {&apparent_power, 4, 0.0, 500.0f, 1, UNTOUCHED},
    {&phase_shift, 3, 0.0, 1.0f, 1, UNTOUCHED},
    {&power_factor, 3, 1.0, 0.9f, 0, 1},
    {&reactive_power_factor, 4, 0.0, 0.0f, 1, 0},
    {&frequency, 4, 50.0, 52.0f, 0, 1},
};

class ReferenceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reference_emeter_initialise_working_data();
        generator_initialise_working_data();
        display_recorder::install();
        display_recorder::clear();
    }
};

/* Readings of a driven bench that have not changed at all for 10 s are
   frozen; any change starts the count again, and readings of a bench with
   its outputs off (all zero) never count. */
TEST(ReferenceStaleness, FrozenAfterTenSecondsWithoutAChange)
{
    struct step
    {
        long long at_ms;
        double voltage, current;
        int frozen;
    };
    const step steps[] = {
        {0, 0.0, 0.0, 0},         {20000, 0.0, 0.0, 0},      /* outputs off: never frozen */
        {21000, 230.0, 5.0, 0},   {30999, 230.0, 5.0, 0},    /* driven, unchanged for 9.999 s */
        {31000, 230.0, 5.0, 1},   {60000, 230.0, 5.0, 1},    /* 10 s: frozen, and stays so */
        {60500, 230.0, 5.00001, 0},                          /* the last digit moves */
        {70499, 230.0, 5.00001, 0}, {70500, 230.0, 5.00001, 1},
    };
    ref_meter_staleness_t s = {};
    for (const step &t : steps)
    {
        const double values[] = {t.voltage, t.current};
        EXPECT_EQ(ref_meter_staleness_update(&s, values, 2, t.at_ms), t.frozen) << t.at_ms;
        EXPECT_EQ(s.frozen, t.frozen) << t.at_ms;
    }
}

TEST_F(ReferenceTest, SteadinessBands)
{
    for (const band_case &c : band_cases)
    {
        SCOPED_TRACE(::testing::Message() << c.m->name << " phase " << c.phase << ": " << c.previous << " -> "
                                          << c.value);
        reference_emeter_initialise_working_data();
        *c.m->value(c.phase) = c.previous;
        *c.m->changing(c.phase) = UNTOUCHED;
        EXPECT_EQ(c.m->update(c.phase, c.value), c.result);
        EXPECT_EQ(*c.m->changing(c.phase), c.flag);
        EXPECT_EQ(*c.m->value(c.phase), (double) c.value);
    }
}

/* Angles are judged on the circle, within 0.5 % of their magnitude or
   within 0.03 degrees: an angle jittering around 0 or across 360 degrees
   at unity power factor is steady. */
TEST_F(ReferenceTest, AnglesAreJudgedOnTheCircle)
{
    const struct
    {
        double previous, value; /* degrees */
        int steady;
    } cases[] = {
        {0.01, 359.99, 1},   {359.99, 0.01, 1},  {60.00, 60.02, 1},   {60.0, 60.25, 1},
        {60.0, 60.35, 0},    {0.0, 0.5, 0},      {0.0, 0.029, 1},     {0.0, 0.031, 0},
        {-10.0, -10.04, 1},  {-10.0, -10.1, 0},  {180.0, -179.99, 1}, {-0.01, 0.01, 1},
    };
    const member *angles[] = {&phase_shift, &va_vb, &va_vc};
    for (const member *m : angles)
        for (const auto &c : cases)
        {
            SCOPED_TRACE(::testing::Message() << m->name << ": " << c.previous << " -> " << c.value);
            *m->value(1) = c.previous * M_PI / 180.0;
            EXPECT_EQ(m->update(1, (float) (c.value * M_PI / 180.0)), c.steady);
            EXPECT_EQ(*m->changing(1), !c.steady);
        }
}

TEST_F(ReferenceTest, ChangingFlagFollowsTheLastTwoValues)
{
    /* The first reply after start moves every value away from 0. */
    EXPECT_EQ(ref_emeter_update_voltage(0, 230.0f), 0);
    EXPECT_EQ(ref_emeter_update_active_power(0, 0.5f), 1);
    EXPECT_EQ(ref_emeter_update_voltage(0, 230.5f), 1);
    EXPECT_EQ(ref_meter_readings.phase[0].voltage_changing, 0);
    /* A NaN never counts as moved. */
    EXPECT_EQ(ref_emeter_update_voltage(0, NAN), 1);
    EXPECT_TRUE(std::isnan(ref_meter_readings.phase[0].voltage));
    /* An index outside the record stores nothing. */
    EXPECT_EQ(ref_emeter_update_frequency(5, 50.0f), 1);
    EXPECT_EQ(ref_emeter_update_voltage(-1, 50.0f), 1);
}

struct match_case
{
    const char *name;
    int num_phases;
    double set_v, set_i, set_phase; /* requested on every phase */
    double v, i, p;                 /* read on phase A; B and C read 0 */
    int match[3];
};

const match_case match_cases[] = {
    {"no phases: nothing is looked at", 0, 230, 5, 0, 0, 0, 0, {1, 1, 1}},
    {"negative phase count", -1, 230, 5, 0, 0, 0, 0, {1, 1, 1}},
    {"exact, single phase", 1, 230, 5, 0, 230, 5, 1150, {1, 1, 1}},
    {"voltage 10 % low passes", 1, 230, 5, 0, 208, 5, 1150, {1, 1, 1}},
    {"voltage beyond 10 % fails", 1, 230, 5, 0, 206, 5, 1150, {0, 1, 1}},
    {"current beyond 10 % fails", 1, 230, 5, 0, 230, 5.6, 1150, {0, 1, 1}},
    {"power within 10 %, beyond 100 W", 1, 230, 20, 0, 230, 20, 4968, {1, 1, 1}},
    {"power beyond 10 % and 100 W", 1, 230, 20, 0, 230, 20, 5100, {0, 1, 1}},
    {"power within 100 W", 1, 230, 5, 60, 230, 5, 674, {1, 1, 1}},
    {"power beyond both bands", 1, 230, 5, 60, 230, 5, 680, {0, 1, 1}},
    {"negative expected power, inside 100 W", 1, 230, 5, 120, 230, 5, -575, {1, 1, 1}},
    {"negative expected power, beyond 100 W", 1, 230, 5, 120, 230, 5, -700, {0, 1, 1}},
    {"generator off reads zero", 1, 0, 0, 0, 0, 0, 0, {1, 1, 1}},
    {"two phases: C not looked at", 2, 230, 5, 0, 230, 5, 1150, {1, 0, 1}},
    {"three phases, B and C read nothing", 3, 230, 5, 0, 230, 5, 1150, {1, 0, 0}},
    {"more phases than the bench has", 5, 230, 5, 0, 230, 5, 1150, {1, 0, 0}},
};

TEST_F(ReferenceTest, MatchWithTheGenerator)
{
    for (const match_case &c : match_cases)
    {
        SCOPED_TRACE(c.name);
        reference_emeter_initialise_working_data();
        generator.num_phases = c.num_phases;
        for (int p = 0; p < 3; p++)
        {
            generator.requested_settings.phase[p].voltage = c.set_v;
            generator.requested_settings.phase[p].current = c.set_i;
            generator.requested_settings.phase[p].phase_shift = c.set_phase;
            ref_meter_readings.phase[p].readings_match_generator = 9;
        }
        ref_meter_readings.phase[0].voltage = c.v;
        ref_meter_readings.phase[0].current = c.i;
        ref_meter_readings.phase[0].active_power = c.p;
        ref_meter_readings.phase[3].readings_match_generator = 9;
        test_if_meter_matches_generator();
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(ref_meter_readings.phase[p].readings_match_generator, c.match[p]) << "phase " << p;
        EXPECT_EQ(ref_meter_readings.phase[3].readings_match_generator, 9);
    }
}

TEST_F(ReferenceTest, CommandLineValuesAreStoredInVoltsAmperesAndWatts)
{
    set_reference_voltage(23050);
    set_reference_current(1234);
    set_reference_power(115000);
    for (int p = 0; p < 3; p++)
    {
        EXPECT_EQ(ref_meter_readings.phase[p].voltage, 230.5);
        EXPECT_EQ(ref_meter_readings.phase[p].current, 1.234);
        EXPECT_EQ(ref_meter_readings.phase[p].active_power, 1150.0);
        EXPECT_EQ(ref_meter_readings.phase[p].voltage_changing, 0);
    }
    EXPECT_EQ(ref_meter_readings.phase[3].voltage, 0.0);
}

TEST_F(ReferenceTest, ThreadsThatEndAtOnce)
{
    scratch_dir dir;
    test_log log(dir.file("cal-log.txt"));

    /* The manual reference answers, is steady and matches from the start. */
    set_reference_voltage(23000);
    ref_meter_readings.type = REF_METER_TYPE_MANUAL;
    EXPECT_EQ(reference_emeter_thread(nullptr), nullptr);
    EXPECT_EQ(ref_meter_readings.no_response, 0);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_STEADY);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(ref_meter_readings.phase[p].readings_match_generator, 1);
    EXPECT_EQ(ref_meter_readings.phase[0].voltage, 230.0);
    EXPECT_EQ(display_recorder::count(DISPLAY_REFERENCE), 1u);

    /* A model beyond the table starts nothing and changes nothing. */
    reference_emeter_initialise_working_data();
    ref_meter_readings.type = 10;
    EXPECT_EQ(reference_emeter_thread(nullptr), nullptr);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NONE);
    EXPECT_EQ(ref_meter_readings.no_response, -1);

    for (int type = REF_METER_TYPE_MANUAL; type <= REF_METER_TYPE_MIXED; type++)
        EXPECT_NE(reference_emeter_driver(type), nullptr) << type;
    EXPECT_EQ(reference_emeter_driver(10), nullptr);

    /* Which references can ever give readings: not one whose thread has
       ended, nor the send-only TF9100 bench's, nor the HC3100 on a bench
       whose source does not carry its requests. */
    EXPECT_EQ(reference_can_give_readings(), 0);
    const struct
    {
        int type, source, gives;
    } models[] = {{REF_METER_TYPE_MANUAL, GENERATOR_TYPE_MANUAL, 1},
                  {REF_METER_TYPE_PTS3_3, GENERATOR_TYPE_PTS3_3, 1},
                  {REF_METER_TYPE_TF9100, GENERATOR_TYPE_TF9100, 0},
                  {REF_METER_TYPE_HSIANG_CHENG_HC3100, GENERATOR_TYPE_PTC8320M, 1},
                  {REF_METER_TYPE_HSIANG_CHENG_HC3100, GENERATOR_TYPE_PTS3_3, 0},
                  {10, GENERATOR_TYPE_MANUAL, 0}};
    for (const auto &m : models)
    {
        ref_meter_readings.type = m.type;
        generator.type = m.source;
        if (m.type == REF_METER_TYPE_MANUAL)
            reference_emeter_thread(nullptr); /* ends at once, its values stay good */
        EXPECT_EQ(reference_can_give_readings(), m.gives) << m.type;
    }
}

/* The steps every driver shares: a decoded reply publishes the summary, an
   unanswered exchange marks the readings no longer steady but leaves their
   values, counts and logs the failure; the reference is ready for a
   snapshot only while it answers, is steady and matches. */
TEST_F(ReferenceTest, SummaryAfterEachExchange)
{
    scratch_dir dir;
    test_log log(dir.file("cal-log.txt"));
    /* The generator drives phase A at 230 V, 5 A, PF 1; the readings agree. */
    generator.num_phases = 1;
    generator.requested_settings.phase[PHASE_RED].voltage = 230.0;
    generator.requested_settings.phase[PHASE_RED].current = 5.0;
    generator.requested_settings.phase[PHASE_RED].phase_shift = 0.0;
    ref_meter_readings.phase[PHASE_RED].voltage = 230.0;
    ref_meter_readings.phase[PHASE_RED].current = 5.0;
    ref_meter_readings.phase[PHASE_RED].active_power = 1150.0;

    ref_meter_publish_readings(1);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_STEADY);
    EXPECT_EQ(ref_meter_readings.no_response, 0);
    EXPECT_TRUE(ref_meter_ready());

    ref_meter_note_no_response();
    ref_meter_note_no_response();
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NO_RESPONSE);
    EXPECT_EQ(ref_meter_readings.no_response, 1);
    EXPECT_EQ(ref_meter_readings.response_failures, 2);
    EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].voltage, 230.0);
    EXPECT_TRUE(log.contains("No response from the reference meter - total failures = 2\n"));
    EXPECT_FALSE(ref_meter_ready());

    ref_meter_publish_readings(0);
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_CHANGING);
    EXPECT_FALSE(ref_meter_ready());
    ref_meter_publish_readings(1);
    ref_meter_readings.phase[PHASE_BLUE].readings_match_generator = 0;
    EXPECT_TRUE(ref_meter_phase_ready(PHASE_RED));
    EXPECT_FALSE(ref_meter_phase_ready(PHASE_BLUE));
    EXPECT_FALSE(ref_meter_ready());

    /* Each publication tests the readings it publishes against the
       generator: a current far from the requested one no longer matches,
       and a phase the generator does not drive matches again. */
    ref_meter_readings.phase[PHASE_RED].current = 1.0;
    ref_meter_publish_readings(1);
    EXPECT_FALSE(ref_meter_phase_ready(PHASE_RED));
    EXPECT_TRUE(ref_meter_phase_ready(PHASE_BLUE));
    EXPECT_EQ(display_recorder::count(DISPLAY_REFERENCE), 6u);
}

TEST_F(ReferenceTest, BenchSystemThreadMarksTheReadingsMatching)
{
    ref_meter_readings.type = REF_METER_TYPE_PTS3_3;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ASSERT_EQ(pthread_create(&thread, &attr, reference_emeter_thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(wait_until([] {
        return shared_load(&ref_meter_readings.phase[0].readings_match_generator) &&
               shared_load(&ref_meter_readings.phase[1].readings_match_generator) &&
               shared_load(&ref_meter_readings.phase[2].readings_match_generator);
    }));
    /* Before any reading: nothing else is touched. */
    EXPECT_EQ(ref_meter_readings.readings_steady, REF_READINGS_NONE);
    EXPECT_EQ(ref_meter_readings.no_response, -1);
}

} // namespace
