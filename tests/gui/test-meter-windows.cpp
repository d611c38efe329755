// The meter windows: the number formatter, the deviation from the reference,
// the averaging colours and the rules that blank a field, as tables.
#include <cmath>
#include <string>

#include "gui-fixture.h"
#include "gui/meter-consumption-window.h"
#include "gui/meter-readings-window.h"
#include "gui/meter-support-windows.h"

namespace
{

TEST(FieldFormat, DecimalsFollowTheSizeUpToTheLimit)
{
    // Decimals follow the integer part of the value. Values below 1 get 6 decimals, and a value
    // with k digits before the point gets 6 - k: 12.5 gets 4, 150.25 gets 3, 1234.5678 gets 2 and
    // 100000 gets 0. The count never exceeds max_decimals. The negative -2500 still gets all 6, a
    // max of 7 or -1 gives no decimals, and NAN prints as nan.
    const struct
    {
        float value;
        const char *unit;
        int max_decimals;
        const char *text;
    } cases[] = {
        {0.5f, "", 6, "0.500000"},       {9.5f, "", 6, "9.50000"},
        {150.25f, "", 6, "150.250"},     {0.5f, "", 2, "0.50"},
        {0.5f, "A", 6, "0.500000A"},     {12.5f, "A", 6, "12.5000A"},
        {231.0f, "V", 3, "231.000V"},    {-100.0f, "W", 3, "-100.000W"},
        {-2500.0f, "W", 6, "-2500.000000W"}, {0.0f, "kWh", 4, "0.0000kWh"},
        {12.3456f, "kWh", 4, "12.3456kWh"}, {1234.5678f, "kWh", 4, "1234.57kWh"},
        {9999.5f, "", 6, "9999.50"},     {10000.0f, "", 6, "10000.0"},
        {99999.0f, "", 6, "99999.0"},    {100000.0f, "", 6, "100000"},
        {1.25f, "V", 7, "1V"},           {1.25f, "V", -1, "1V"},
        {NAN, "V", 6, "nanV"},
    };
    for (const auto &c : cases)
    {
        char buffer[FIELD_TEXT_SIZE];
        // field_format returns the length it wrote, checked against the expected text.
        int n = field_format(buffer, c.value, c.unit, c.max_decimals);
        EXPECT_STREQ(c.text, buffer) << c.value << " with at most " << c.max_decimals;
        EXPECT_EQ((int) strlen(c.text), n);
    }
}

TEST(Deviation, ShownOnlyWithinFiftyPercentBothEndsIncluded)
{
    // The signed deviation is (value - reference) / reference: (231 - 230) / 230 = 0.43%. It shows
    // only from -50% to +50% inclusive, so 150.01 and 49.99 against 100 show nothing, as does a
    // zero reference. The magnitude form compares absolute values, so -100 against 100 is 0.00%
    // and 110 against -100 is 10.00%.
    const struct
    {
        bool magnitude;
        float value, reference;
        const char *suffix;
    } cases[] = {
        {false, 231.0f, 230.0f, " (0.43%)"}, {false, 231.0f, 0.0f, ""},
        {false, 150.0f, 100.0f, " (50.00%)"}, {false, 50.0f, 100.0f, " (-50.00%)"},
        {false, 150.01f, 100.0f, ""},        {false, 49.99f, 100.0f, ""},
        {false, -100.0f, 100.0f, ""},        {true, -100.0f, 100.0f, " (0.00%)"},
        {true, 0.0f, 0.0f, ""},              {true, 110.0f, -100.0f, " (10.00%)"},
    };
    for (const auto &c : cases)
    {
        // The text starts as "x" to show the deviation is appended, not written over.
        char text[FIELD_TEXT_SIZE] = "x";
        if (c.magnitude)
            append_magnitude_deviation(text, c.value, c.reference);
        else
            append_signed_deviation(text, c.value, c.reference);
        EXPECT_EQ(std::string("x") + c.suffix, text) << c.value << " against " << c.reference;
    }
}

class MeterStatusWindow : public GuiTest
{
protected:
    emeter_t *m = &emeter[0];

    void SetUp() override
    {
        GuiTest::SetUp();
        // The meter has three phases, every measured-parameter bit and channels 0 to 3 processed.
        // av_readings holds five entries, read below as phases A to C, the neutral at 3 and the
        // aggregate at 4.
        m->num_phases = 3;
        m->measured_parameters = 0xFFFF;
        for (int c = 0; c < 4; c++)
            m->process_data[c] = 1;
        for (int c = 0; c < 5; c++)
        {
            averaged_readings_t *a = &m->av_readings[c];
            a->voltage.reading = 231.0;
            a->voltage.invalid = 0;
            a->current.reading = 0.5;
            a->active_power.reading = -100.0;
            a->power_factor.reading = -0.5;
        }
        for (int p = 0; p < 4; p++)
        {
            // The reference shows 230V and 100W on all four entries, the neutral's included. Its
            // currents are left as the reset leaves them, and the current fields show no
            // deviation.
            ref_meter_readings.phase[p].voltage = 230.0;
            ref_meter_readings.phase[p].active_power = 100.0;
        }
    }
};

TEST_F(MeterStatusWindow, ValuesCarryTheirDeviationAndAveragingColour)
{
    // invalid picks the colour: 0 is green, -1 yellow and 1 red. The power-factor letter follows
    // the sign: -0.5 shows L, while 0.5 and 0 show C.
    m->av_readings[1].voltage.invalid = -1;
    m->av_readings[2].voltage.invalid = 1;
    m->av_readings[1].power_factor.reading = 0.5;
    m->av_readings[2].power_factor.reading = 0.0;
    update_meter_readings_window(m);

    EXPECT_EQ("231.000V (0.43%)", text(winny->uut_voltage[0]));
    EXPECT_EQ(GUI_GREEN, colour(winny->uut_voltage[0]));
    EXPECT_EQ(GUI_YELLOW, colour(winny->uut_voltage[1]));
    EXPECT_EQ(GUI_RED, colour(winny->uut_voltage[2]));
    EXPECT_EQ("0.500000A", text(winny->uut_current[0])); // reference current 0: no deviation
    EXPECT_EQ("-100.000W (0.00%)", text(winny->uut_active_power[0]));
    EXPECT_EQ("0.500L", text(winny->uut_power_factor[0]));
    EXPECT_EQ("0.500C", text(winny->uut_power_factor[1]));
    EXPECT_EQ("0.000C", text(winny->uut_power_factor[2]));
    // The neutral compares with the reference's neutral entry.
    EXPECT_EQ("-100.000W (0.00%)", text(winny->uut_active_power[3]));
    // The aggregate sums the meter's phases against the reference's and is white.
    EXPECT_EQ("-300.000W (0.00%)", text(winny->uut_active_power[4]));
    // Active power -300 is three phases of -100 compared with 300. The current aggregate, by
    // contrast, shows 0.5A rather than a three-phase sum.
    EXPECT_EQ(GUI_WHITE, colour(winny->uut_active_power[4]));
    EXPECT_EQ("0.500000A", text(winny->uut_current[4]));
}

TEST_F(MeterStatusWindow, MissingFeaturesAndChannelsAreBlankAndGrey)
{
    // The meter has one phase, channels 1 and 3 unprocessed, no RMS voltage and no clock. Each
    // field in the table must be empty and grey, whichever of these blanks it.
    m->num_phases = 1;
    m->process_data[1] = 0;
    m->process_data[3] = 0;
    m->measured_parameters &= ~MEASURES_VRMS;
    m->rtc_supported = 0;
    m->temperature_supported = 1;
    m->temperature_reading.reading = 24.4;
    update_meter_readings_window(m);

    struct
    {
        Fl_Output *field;
        const char *why;
    } blanks[] = {
        {winny->uut_phase_to_phase_angle[0], "one phase"},
        {winny->uut_voltage[0], "no RMS voltage"},
        {winny->uut_current[1], "channel not processed"},
        {winny->uut_voltage_dc[1], "channel not processed"},
        {winny->uut_current[3], "no neutral"},
        {winny->uut_current_dc[3], "no neutral"},
        {winny->uut_date, "no clock"},
        {winny->uut_time, "no clock"},
    };
    for (const auto &b : blanks)
    {
        EXPECT_EQ("", text(b.field)) << b.why;
        EXPECT_EQ(GUI_GREY, colour(b.field)) << b.why;
    }
    // One phase: the aggregate is phase A alone.
    EXPECT_EQ("-100.000W (0.00%)", text(winny->uut_active_power[4]));
    // The literal is split after the \xb0 escape because a following C would be read as another
    // hex digit of it.
    EXPECT_EQ("24.4\xc2\xb0" "C", text(winny->uut_temperature));
}

TEST_F(MeterStatusWindow, ResponseBoxFollowsTheLinkAndAMeterWithoutALine)
{
    // gone takes precedence over no_response: a gone meter shows red even with no_response at 0.
    m->meter_msg.no_response = 0;
    update_meter_readings_window(m);
    EXPECT_EQ(GUI_GREEN, colour(winny->uut_response));
    m->meter_msg.no_response = 1;
    update_meter_readings_window(m);
    EXPECT_EQ(GUI_RED, colour(winny->uut_response));
    m->meter_msg.no_response = 0;
    m->gone = 1;
    update_meter_readings_window(m);
    EXPECT_EQ(GUI_RED, colour(winny->uut_response));
}

TEST_F(GuiTest, ConsumptionShowsKilowattHoursAndGreysWhatTheMeterLacks)
{
    emeter_t *m = &emeter[0];
    // Energies are counts of which 10000 make one kWh or kvarh. 123456 shows as 12.3456kWh, and
    // 12345678 is 1234.5678, printed 1234.57 by the formatter's decimals rule.
    m->process_data[0] = 1;
    m->process_data[1] = 0;
    m->process_data[4] = 0;
    // Only active and reactive power are measured, so the apparent-energy and sag/swell fields
    // stay grey until MEASURES_SAG_AND_SWELL is added.
    m->measured_parameters = MEASURES_ACTIVE_POWER | MEASURES_REACTIVE_POWER;
    m->consumption[0].imported_active_energy = 123456;
    m->consumption[0].exported_active_energy = 0;
    m->consumption[4].imported_active_energy = 12345678;
    m->consumption[0].quad_4_reactive_energy = 10000;
    m->events[0].sag_duration = 250;
    update_meter_consumption_window(m);

    EXPECT_EQ("12.3456kWh", text(winny->uut_imported_active_energy[0]));
    EXPECT_EQ("0.0000kWh", text(winny->uut_exported_active_energy[0]));
    EXPECT_EQ(GUI_WHITE, colour(winny->uut_imported_active_energy[0]));
    // Trigonometric reactive power alone still shows the four quadrants.
    EXPECT_EQ("1.0000kvarh", text(winny->uut_quad_4_reactive_energy[0]));
    // The aggregate is filled whatever process_data[4] holds.
    EXPECT_EQ("1234.57kWh", text(winny->uut_imported_active_energy[4]));
    // A channel not processed: grey and empty.
    EXPECT_EQ("", text(winny->uut_imported_active_energy[1]));
    EXPECT_EQ(GUI_GREY, colour(winny->uut_imported_active_energy[1]));
    // No apparent energy, no sag and swell detection.
    EXPECT_EQ(GUI_GREY, colour(winny->uut_imported_va_energy[0]));
    EXPECT_EQ("", text(winny->uut_sag_duration[0]));
    EXPECT_EQ(GUI_GREY, colour(winny->uut_sag_duration[4]));

    m->measured_parameters |= MEASURES_SAG_AND_SWELL;
    update_meter_consumption_window(m);
    // Sag duration prints as a count of cycles, and the swell count, zero here, prints as 0.
    EXPECT_EQ("250 cyc.", text(winny->uut_sag_duration[0]));
    EXPECT_EQ("0", text(winny->uut_swell_events[0]));
}

TEST_F(GuiTest, FeaturesShowRatingsAndLightWhatTheMeterHas)
{
    emeter_t *m = &emeter[0];
    // A stored rate of 409600 shows as 4096.00/s, a hundredth of it.
    m->sampling_rate = 409600;
    m->nominal_voltage = 230;
    m->num_phases = 3;
    m->measured_parameters = MEASURES_REACTIVE_POWER;
    update_meter_features_window(m);
    EXPECT_EQ("4096.00/s", text(winny->uut_sampling_rate));
    EXPECT_EQ("230V", text(winny->uut_nominal_voltage));
    // uut_has_x_phases is inactive for three phases and active for one. Only the reactive-power
    // bit is set, so only the trigonometric box is active.
    EXPECT_FALSE(winny->uut_has_x_phases->active());
    EXPECT_TRUE(winny->uut_has_trigonometric_reactive_power_measurement->active());
    EXPECT_FALSE(winny->uut_has_quadrature_reactive_power_measurement->active());

    m->num_phases = 1;
    update_meter_features_window(m);
    EXPECT_TRUE(winny->uut_has_x_phases->active());
}

class CalibrationWindows : public GuiTest
{
protected:
    emeter_t *m = &emeter[0];

    void SetUp() override
    {
        GuiTest::SetUp();
        // Channel 0 is processed, channel 1 is not, and there is no limp mode. Every channel's
        // image starts from the same factors, so corrections can be traced from 10000, 20000 and
        // 30000.
        m->process_data[0] = 1;
        m->process_data[1] = 0;
        m->limp_mode_supported = 0;
        for (int c = 0; c < 4; c++)
        {
            info_phase_t *ph = &m->info_data.phase[c];
            ph->V_rms_scale_factor = 10000;
            ph->I_rms_scale_factor = 20000;
            ph->P_scale_factor = 30000;
            ph->phase_correction = 84;
        }
        // The windows are shared by the whole suite, so these entries are zeroed to drop values an
        // earlier test typed.
        for (int c = 0; c < 4; c++)
        {
            winny->uut_current_low_error[c]->value(0);
            if (c < 3)
            {
                winny->uut_voltage_error[c]->value(0);
                winny->uut_voltage_limp_error[c]->value(0);
                winny->uut_voltage_ac_offset_error[c]->value(0);
            }
            winny->uut_current_ac_offset_error[c]->value(0);
        }
    }
};

TEST_F(CalibrationWindows, FactorsWindowShowsTheImageOfTheChannelsTheMeterHas)
{
    update_meter_calibration_factors_window(m);
    EXPECT_EQ("10000", text(winny->uut_voltage_scaling_factor[0]));
    EXPECT_EQ("10.0us", text(winny->uut_phase_shift_low_scaling_factor[0]));
    // Without limp mode the limp rows are greyed and empty.
    EXPECT_EQ("", text(winny->uut_voltage_limp_scaling_factor[0]));
    EXPECT_FALSE(winny->uut_current_limp_low_scaling_factor[0]->active());
    // A channel without process_data: its whole column.
    EXPECT_EQ("", text(winny->uut_current_low_scaling_factor[1]));
    EXPECT_FALSE(winny->uut_voltage_scaling_factor[1]->active());

    // Greyed stays greyed for a meter that has the quantity; the text follows.
    m->process_data[1] = 1;
    update_meter_calibration_factors_window(m);
    // After channel 1 gains process_data, a refresh fills its text but leaves the field inactive.
    EXPECT_FALSE(winny->uut_voltage_scaling_factor[1]->active());
    EXPECT_EQ("10000", text(winny->uut_voltage_scaling_factor[1]));
}

TEST_F(CalibrationWindows, EnteredErrorsCorrectTheImageOnceAndOnlyWhereTheMeterHasTheChannel)
{
    // Only a processed channel's fields are active, and limp fields only when the meter has limp
    // mode.
    update_meter_errors_window(m);
    EXPECT_TRUE(winny->uut_voltage_error[0]->active());
    EXPECT_FALSE(winny->uut_voltage_limp_error[0]->active());
    EXPECT_FALSE(winny->uut_current_low_error[1]->active());

    // A 2% voltage error divides the factor by 1.02: 10000 / 1.02 = 9803.9, stored as 9804. A 0%
    // error keeps 20000, and offsets 12.7 and -12.7 truncate toward zero to 12 and -12. Applied
    // entries go back to 0, so they are applied only once.
    winny->uut_voltage_error[0]->value(2.0);
    winny->uut_current_low_error[0]->value(0.0);
    winny->uut_voltage_ac_offset_error[0]->value(12.7);
    winny->uut_current_ac_offset_error[0]->value(-12.7);
    winny->uut_voltage_limp_error[0]->value(5.0);
    winny->uut_current_low_error[1]->value(3.0);
    read_meter_errors_window(m);

    const info_phase_t *ph = &m->info_data.phase[0];
    EXPECT_EQ(9804, ph->V_rms_scale_factor); // 10000 / 1.02, rounded
    EXPECT_EQ(20000, ph->I_rms_scale_factor); // an error of 0 multiplies by 1
    EXPECT_EQ(12, ph->V_AC_offset);
    EXPECT_EQ(-12, ph->I_AC_offset);
    EXPECT_EQ(0.0, winny->uut_voltage_error[0]->value());
    EXPECT_EQ(0.0, winny->uut_voltage_ac_offset_error[0]->value());
    // Not applied, so kept: the limp entry of a meter without limp mode and
    // the entries of a channel without process_data.
    EXPECT_EQ(5.0, winny->uut_voltage_limp_error[0]->value());
    EXPECT_EQ(3.0, winny->uut_current_low_error[1]->value());
    EXPECT_EQ(20000, m->info_data.phase[1].I_rms_scale_factor);
    // The factors window shows the corrected image.
    EXPECT_EQ("9804", text(winny->uut_voltage_scaling_factor[0]));
}

// An AC offset entry replaces the meter's 32-bit offset: one that does not
// fit, or is no number, is refused before anything of the window is applied.
TEST_F(CalibrationWindows, TypedOffsetsMustFitTheMetersThirtyTwoBits)
{
    // Offsets must fit int32_t. 2147483647.5 truncates to INT32_MAX and is taken, while 2147483648
    // and -2147483649 are refused. Trailing text and an empty entry are refused as well.
    const struct
    {
        const char *typed;
        int32_t stored; // when accepted
        const char *refusal; // "" when accepted
    } cases[] = {
        {"12.7", 12, ""},
        {"-12.7", -12, ""},
        {"2147483647.5", INT32_MAX, ""},
        {"-2147483648", INT32_MIN, ""},
        {"2147483648", 0, "Offset out of range: 2147483648"},
        {"-2147483649", 0, "Offset out of range: -2147483649"},
        {"1e12", 0, "Offset out of range: 1e12"},
        {"-5e9", 0, "Offset out of range: -5e9"},
        {"12 counts", 0, "Offset is not a number: 12 counts"},
        {"", 0, "Offset is not a number: "},
    };
    info_phase_t *ph = &m->info_data.phase[0];
    for (const auto &c : cases)
    {
        // The case goes into each of channel 0's two offset entries in
        // turn, the other holding a good offset.
        for (int current = 0; current < 2; current++)
        {
            Fl_Value_Input *entry = current ? winny->uut_current_ac_offset_error[0] : winny->uut_voltage_ac_offset_error[0];
            Fl_Value_Input *other = current ? winny->uut_voltage_ac_offset_error[0] : winny->uut_current_ac_offset_error[0];
            // The image and the voltage error are reset on each pass. A taken case then shows the
            // 2% correction (9804) and both offsets rewritten. A refused case shows 10000, 777 and
            // 777, with the entries left as they were.
            ph->V_rms_scale_factor = 10000;
            ph->V_AC_offset = ph->I_AC_offset = 777;
            winny->uut_voltage_error[0]->value(2.0);
            entry->input.value(c.typed);
            other->value(5);
            // A channel without process_data is not applied, so not checked.
            winny->uut_voltage_ac_offset_error[1]->input.value("garbage");

            // read_meter_errors_window returns 1 when the window was applied and 0 when an entry
            // was refused.
            const int applied = read_meter_errors_window(m);
            const bool accepted = c.refusal[0] == '\0';
            EXPECT_EQ(accepted ? 1 : 0, applied) << c.typed;
            EXPECT_EQ(c.refusal, status_posted()) << c.typed;
            const int32_t typed_offset = current ? ph->I_AC_offset : ph->V_AC_offset;
            const int32_t other_offset = current ? ph->V_AC_offset : ph->I_AC_offset;
            if (accepted)
            {
                EXPECT_EQ(c.stored, typed_offset) << c.typed;
                EXPECT_EQ(5, other_offset);
                EXPECT_EQ(9804, ph->V_rms_scale_factor);
                EXPECT_EQ("0", text(&entry->input));
            }
            else
            {
                EXPECT_EQ(777, typed_offset) << c.typed;
                EXPECT_EQ(777, other_offset) << c.typed;
                EXPECT_EQ(10000, ph->V_rms_scale_factor) << c.typed;
                EXPECT_EQ(2.0, winny->uut_voltage_error[0]->value()) << c.typed;
                EXPECT_EQ(c.typed, text(&entry->input));
            }
        }
    }

    // "Update meter" with a refused offset asks the meter for nothing.
    static char name[] = "/dev/nonexistent";
    // The slot is named but marked gone. With the refused offset,
    // update_calibration_from_entered_errors returns 1 and leaves the factor at 10000. The next
    // test gives the same call a valid entry and expects 0 and 9804.
    m->device_name = name;
    m->gone = 1;
    winny->uut_voltage_ac_offset_error[0]->input.value("1e12");
    EXPECT_EQ(1, update_calibration_from_entered_errors());
    EXPECT_EQ("Offset out of range: 1e12", status_posted());
    EXPECT_EQ(10000, ph->V_rms_scale_factor);
    // The slot is put back to no device before the test ends.
    m->device_name = nullptr;
}

TEST_F(CalibrationWindows, UpdateMeterReturnsAtOnceForASlotWithoutAWorkingMeter)
{
    // With a valid 2% entry and a gone meter, the call returns 0, yet the image still carries the
    // correction.
    static char name[] = "/dev/nonexistent";
    m->device_name = name;
    m->gone = 1;
    winny->uut_voltage_error[0]->value(2.0);
    EXPECT_EQ(0, update_calibration_from_entered_errors());
    EXPECT_EQ(9804, m->info_data.phase[0].V_rms_scale_factor);
    m->device_name = nullptr;
}

} // namespace
