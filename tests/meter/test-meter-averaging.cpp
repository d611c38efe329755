/* Reading averages as tables of sample sequences, invalidation, and the
   reference snapshot's plausibility checks. */
#include <gtest/gtest.h>

#include <cstring>

#include "generator/generator.h"
#include "meter/meter-averaging.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"
#include "meter-test-util.h"

namespace
{

const int SLOT = 4;

class Averaging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uut_slot = 0;
        meter_initialise_working_data(SLOT);
    }
    emeter_t &m = emeter[SLOT];
    captured_log log_;
};

double mean(const std::vector<double> &v, size_t from, size_t to)
{
    double s = 0.0;
    for (size_t i = from; i < to; i++)
        s += v[i];
    return s / (double) (to - from);
}

} // namespace

/* Each case feeds a voltage average (tolerance 0.01, fresh from
   initialisation) and checks the marker and reading after every sample. */
TEST_F(Averaging, SettlingMarkerFollowsTheSamples)
{
    struct step
    {
        double x;
        int invalid;
        double reading;
    };
    std::vector<double> ten = {230.0, 230.1, 229.9, 230.2, 230.0, 229.8, 230.1, 230.0, 229.9, 230.3};
    std::vector<step> settle;
    for (size_t i = 0; i < ten.size(); i++)
        settle.push_back({ten[i], i + 1 < ten.size() ? -1 : 0, mean(ten, 0, i + 1)});
    /* Settled: rolling mean over the whole ring. */
    std::vector<double> ring = ten;
    ring[0] = 230.2;
    settle.push_back({230.2, 0, mean(ring, 0, 10)});
    /* A jump of 5 %: unsettled at once, showing the jump; then settling
       again from it. */
    settle.push_back({241.5, 1, 241.5});
    settle.push_back({241.0, -1, (241.5 + 241.0) / 2});

    struct
    {
        const char *name;
        double tolerance;
        std::vector<step> steps;
    } cases[] = {
        {"ten consistent samples settle; a jump unsettles", 0.01, settle},
        {"zeros settle (0/0 passes the band)", 0.01,
         {{0.0, -1, 0.0}, {0.0, -1, 0.0}, {0.0, -1, 0.0}, {0.0, -1, 0.0}, {0.0, -1, 0.0},
          {0.0, -1, 0.0}, {0.0, -1, 0.0}, {0.0, -1, 0.0}, {0.0, -1, 0.0}, {0.0, 0, 0.0},
          {0.0, 0, 0.0}}},
        {"1 after 0 is a jump", 0.01, {{0.0, -1, 0.0}, {1.0, 1, 1.0}, {1.0, -1, 1.0}}},
        {"band bounds are inclusive", 0.25, {{100.0, -1, 100.0}, {125.0, -1, 112.5}, {93.75, -1, 106.25}}},
        {"a repeated jump value keeps the marker", 0.01,
         {{100.0, -1, 100.0}, {200.0, 1, 200.0}, {100.0, 1, 100.0}, {100.0, -1, 100.0}}},
    };
    for (auto &c : cases)
    {
        initialise_averagable(SLOT, &m.av_readings[0].voltage, 230.0, c.tolerance);
        averagable_reading_t *r = &m.av_readings[0].voltage;
        for (size_t i = 0; i < c.steps.size(); i++)
        {
            new_sample(SLOT, r, c.steps[i].x);
            EXPECT_EQ(r->invalid, c.steps[i].invalid) << c.name << ", sample " << i;
            EXPECT_NEAR(r->reading, c.steps[i].reading, 1e-9) << c.name << ", sample " << i;
            EXPECT_DOUBLE_EQ(latest_sample(SLOT, r), c.steps[i].x) << c.name << ", sample " << i;
        }
    }
}

TEST_F(Averaging, PhaseShiftBandFollowsTheTestStepCurrent)
{
    struct
    {
        double current;
        double second;
        int invalid_after;
    } cases[] = {
        {0.5, 0.9, -1}, {0.5, 1.1, 1}, {2.0, 0.2, -1}, {2.0, 0.3, 1},
        {5.0, 0.1, -1}, {5.0, 0.9, 1}, {3.0, 0.15, 1},
    };
    for (auto &c : cases)
    {
        test_step[3].current = c.current;
        m.current_phase_test_step = 3;
        averagable_floating_reading_t *r = &m.av_readings[0].phase_shift;
        initialise_floating_averagable(SLOT, r, 0.0, 0.01);
        new_phase_shift_sample(SLOT, r, 0.0);
        new_phase_shift_sample(SLOT, r, c.second);
        EXPECT_EQ(r->invalid, c.invalid_after) << c.current << " A, " << c.second;
    }
    test_step[3].current = 0.0;
}

TEST_F(Averaging, ClockAndTemperatureBandsAndRings)
{
    averagable_floating_reading_t *rtc = &m.rtc_error;
    for (int i = 0; i < 10; i++)
        new_rtc_sample(SLOT, rtc, 1000.0 + 20.0 * i);
    EXPECT_EQ(rtc->invalid, 0);
    EXPECT_DOUBLE_EQ(rtc->reading, 1090.0);
    new_rtc_sample(SLOT, rtc, 1200.5);
    EXPECT_EQ(rtc->invalid, 1);
    invalidate_rtc_error_reading(SLOT);
    EXPECT_EQ(rtc->invalid, 1);
    EXPECT_EQ(rtc->ptr, 0);
    EXPECT_EQ(rtc->reading, 0.0);

    averagable_floating_reading_t *t = &m.temperature_reading;
    new_temperature_sample(SLOT, t, 12000.0);
    new_temperature_sample(SLOT, t, 14000.0);
    EXPECT_EQ(t->invalid, -1);
    new_temperature_sample(SLOT, t, 16000.5);
    EXPECT_EQ(t->invalid, 1);
}

TEST_F(Averaging, InvalidationResetsTheSelectedChannels)
{
    for (int i = 0; i < 10; i++)
        for (int c = 0; c < 4; c++)
        {
            new_sample(SLOT, &m.av_readings[c].current, 5.0);
            new_sample(SLOT, &m.av_readings[c].voltage, 231.0);
        }
    new_sample(SLOT, &m.av_readings[4].current, 5.0);
    m.av_readings[1].reference_valid = 1;
    m.av_readings[2].reference_valid = 1;

    invalidate_readings(SLOT, 0x0A, 0.02f);
    EXPECT_EQ(log_.text(), " 4: Invalidating readings\n");
    EXPECT_EQ(m.av_readings[1].current.invalid, 1);
    EXPECT_EQ(m.av_readings[1].current.reading, 10.0);
    EXPECT_FLOAT_EQ(m.av_readings[1].current.tolerance, 0.02f);
    EXPECT_FLOAT_EQ(m.av_readings[1].voltage.tolerance, 0.01f);
    EXPECT_FLOAT_EQ(m.av_readings[1].frequency.tolerance, 0.002f);
    EXPECT_EQ(m.av_readings[1].reference_valid, 0);
    EXPECT_EQ(latest_sample(SLOT, &m.av_readings[1].voltage), 0.0);
    EXPECT_EQ(m.av_readings[3].voltage.reading, 230.0);
    EXPECT_EQ(m.av_readings[4].current.reading, 10.0);
    /* Channels outside the mask keep their settled averages. */
    EXPECT_EQ(m.av_readings[2].current.invalid, 0);
    EXPECT_EQ(m.av_readings[2].reference_valid, 1);
    EXPECT_DOUBLE_EQ(m.av_readings[0].voltage.reading, 231.0);
}

class Snapshot : public Averaging
{
protected:
    void SetUp() override
    {
        Averaging::SetUp();
        memset(&ref_meter_readings, 0, sizeof(ref_meter_readings));
        memset(&generator.requested_settings, 0, sizeof(generator.requested_settings));
        generator.requested_settings.phase[1] = {1, 230.0, 10.0, 0.0};
        ref_meter_readings.phase[1].voltage = 240.0;
        ref_meter_readings.phase[1].current = 10.5;
        ref_meter_readings.phase[1].active_power = 2300.0;
        ref_meter_readings.phase[1].reactive_power = 12.0;
    }
    readings_t r = {};
};

TEST_F(Snapshot, CopiesTheReferenceWhenPlausible)
{
    EXPECT_EQ(snapshot_ref_meter(&r, 1), 1);
    EXPECT_EQ(r.voltage, 240.0);
    EXPECT_EQ(r.current, 10.5);
    EXPECT_EQ(r.active_power, 2300.0);
    EXPECT_EQ(r.reactive_power, 12.0);
    EXPECT_EQ(log_.text(), "");

    for (double p : {2070.0, 2530.0})
    {
        ref_meter_readings.phase[1].active_power = p;
        EXPECT_EQ(snapshot_ref_meter(&r, 1), 1) << p;
    }

    /* The lowest class-test current of a 1 A meter (0.01 In): 2.3 W, which
       a check cut to whole watts would take for 2 W and refuse. */
    generator.requested_settings.phase[1].current = 0.01;
    ref_meter_readings.phase[1].voltage = 230.1;
    ref_meter_readings.phase[1].current = 0.0101;
    for (double p : {2.3, 2.08, 2.52})
    {
        ref_meter_readings.phase[1].active_power = p;
        EXPECT_EQ(snapshot_ref_meter(&r, 1), 1) << p;
    }
    ref_meter_readings.phase[1].active_power = 2.6;
    EXPECT_EQ(snapshot_ref_meter(&r, 1), 0);
}

TEST_F(Snapshot, StopsAtTheFirstImplausibleValue)
{
    generator.requested_settings.phase[1].voltage = 200.0;
    EXPECT_EQ(snapshot_ref_meter(&r, 1), 0);
    EXPECT_EQ(r.voltage, 240.0);
    EXPECT_EQ(r.current, 0.0);
    EXPECT_EQ(log_.text(), "Reference voltage bad - 240.000V != 200.000V\n");

    generator.requested_settings.phase[1].voltage = 230.0;
    generator.requested_settings.phase[1].current = 5.0;
    EXPECT_EQ(snapshot_ref_meter(&r, 1), 0);
    EXPECT_EQ(r.active_power, 0.0);

    generator.requested_settings.phase[1].current = 10.0;
    generator.requested_settings.phase[1].phase_shift = 60.0;
    EXPECT_EQ(snapshot_ref_meter(&r, 1), 0);
    EXPECT_EQ(r.reactive_power, 0.0);
    std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Reference current bad - 10.50000A != 5.00000A");
    EXPECT_EQ(lines[2], "Reference power bad - 2300.000W != 1150.000W");
}

/* The paired snapshot, pass by pass. Each case is a run of passes, one
   letter each: g a good pass, u the reference unanswered, m its readings
   not matching the generator, i its voltage implausible (20 % high), c it
   reads changing (not steady), s the meter's channel not settled. Pass k
   (from 1) reads a reference power of 2300 + k W and a voltage of
   230 + k / 100 V. The snapshot is taken at the first pass where the meter
   has settled, the reference is steady and the last ten passes were all
   usable, with the mean of those ten beside the meter's settled average. */
TEST_F(Snapshot, PairsTheMeterAverageWithTheReferenceOfTheSamePasses)
{
    struct
    {
        const char *passes;
        int taken_at;   // 0: never
    } cases[] = {
        {"ggggggggggg", 10},
        {"ggugggggggggg", 13},
        {"ggmgggggggggg", 13},
        {"ggigggggggggg", 13},
        {"gggggggggcgg", 11},
        {"ggggcgggggg", 10},
        {"sssssssssssg", 12},
        {"gggggggggu", 0},
    };
    const int phase = 1, channel = 1;
    for (const auto &c : cases)
    {
        averaged_readings_t *a = &m.av_readings[channel];
        a->voltage.reading = 231.0;
        a->current.reading = 10.01;
        a->active_power.reading = 2312.0;
        a->voltage_channel_dc_estimate.reading = 7.0;
        a->current_channel_dc_estimate.reading = -3.0;
        paired_reference_t ring = {};
        readings_t meter = {}, ref = {};
        int taken_at = 0;
        int n = (int) strlen(c.passes);
        for (int k = 1; k <= n && !taken_at; k++)
        {
            char what = c.passes[k - 1];
            ref_meter_phase_t *p = &ref_meter_readings.phase[phase];
            p->voltage = (what == 'i') ? 276.0 : 230.0 + k / 100.0;
            p->current = 10.0;
            p->active_power = 2300.0 + k;
            p->reactive_power = 1.0;
            p->readings_match_generator = what != 'm';
            ref_meter_readings.no_response = what == 'u';
            ref_meter_readings.readings_steady = (what == 'c') ? REF_READINGS_CHANGING : REF_READINGS_STEADY;
            a->reference_valid = what != 's';
            if (paired_snapshot(SLOT, channel, phase, &ring, &meter, &ref))
                taken_at = k;
        }
        EXPECT_EQ(taken_at, c.taken_at) << c.passes;
        if (!taken_at)
            continue;
        /* The mean of passes taken_at - 9 to taken_at. */
        double k_mean = taken_at - 4.5;
        EXPECT_NEAR(ref.active_power, 2300.0 + k_mean, 1e-9) << c.passes;
        EXPECT_NEAR(ref.voltage, 230.0 + k_mean / 100.0, 1e-9) << c.passes;
        EXPECT_NEAR(ref.current, 10.0, 1e-12) << c.passes;
        EXPECT_NEAR(ref.reactive_power, 1.0, 1e-12) << c.passes;
        EXPECT_EQ(meter.voltage, 231.0);
        EXPECT_EQ(meter.current, 10.01);
        EXPECT_EQ(meter.active_power, 2312.0);
        EXPECT_EQ(meter.voltage_channel_dc_estimate, 7.0);
        EXPECT_EQ(meter.current_channel_dc_estimate, -3.0);
    }
}

/* A polyphase meter's total, pass by pass, from three rings filled over
   the same passes. Element A reads 1.5 % high and element B 0.6 % low at
   equal powers, with a wander of up to 1 % that A and B share with opposite
   signs: each element scatters, the total does not. Its error is the
   elements' summed against the reference's, (1.5 - 0.6 + 0) / 3 = 0.3 % at
   every pass, so its type A is nil while each element's is not. A pass
   of a summed channel that is not usable leaves no total; a channel left
   out of the sum does not count, usable or not. */
TEST(PairedTotal, SumsTheElementsPassByPass)
{
    paired_reference_t rings[4] = {};
    const double wander[AVERAGE_RING] = {0.0, 1.0, -0.5, 0.3, -1.0, 0.8, 0.0, -0.2, 0.6, -0.9};
    const double offset[3] = {1.5, -0.6, 0.0};
    const double sign[3] = {1.0, -1.0, 0.0};
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < AVERAGE_RING; i++)
        {
            rings[c].r[i].active_power = 2300.0;
            rings[c].meter_power[i] = 2300.0 * (1.0 + (offset[c] + sign[c] * wander[i]) / 100.0);
            rings[c].usable[i] = 1;
        }
    double total[AVERAGE_RING], element[AVERAGE_RING];
    ASSERT_EQ(paired_total_errors(rings, 0x07, total), AVERAGE_RING);
    ASSERT_EQ(paired_power_errors(&rings[0], element), AVERAGE_RING);
    for (int i = 0; i < AVERAGE_RING; i++)
        EXPECT_NEAR(total[i], 0.3, 1e-9) << i;
    uncertainty_t u_total, u_element;
    ASSERT_TRUE(uncertainty_evaluate(total, AVERAGE_RING, 0.0, 0.0, 0.0, &u_total));
    ASSERT_TRUE(uncertainty_evaluate(element, AVERAGE_RING, 0.0, 0.0, 0.0, &u_element));
    EXPECT_LT(u_total.type_a, 1e-9);
    EXPECT_GT(u_element.type_a, 0.1);

    rings[3].usable[4] = 0; /* the neutral, not summed */
    EXPECT_EQ(paired_total_errors(rings, 0x07, total), AVERAGE_RING);
    rings[1].usable[4] = 0;
    EXPECT_EQ(paired_total_errors(rings, 0x07, total), 0);
    EXPECT_EQ(paired_total_errors(rings, 0x05, total), AVERAGE_RING);
}
