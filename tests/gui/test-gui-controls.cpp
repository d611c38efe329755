// The operator's controls through the real window callbacks, and the
// refreshes the display codes drive, without showing any window.
#include <cmath>
#include <string>

#include "gui-fixture.h"

namespace
{

TEST_F(GuiTest, DistributorPasswordTakesFourNumbersUpTo65535)
{
    const struct
    {
        const char *typed;
        bool stored;
    } cases[] = {
        {"1.2.3.4", true},     {"0.65535.7.8", true}, {"1.2.3.65536", false},
        {"1.2.-1.4", false},   {"1.2.3", false},      {"a.b.c.d", false},
        {"", false},
    };
    for (const auto &c : cases)
    {
        const uint16_t before[4] = {11, 22, 33, 44};
        memcpy(distributor_password, before, sizeof(before));
        // The callback runs as if the operator had typed the text. A refused entry is expected to
        // be cleared from the field as well as leaving the words alone.
        winny->distributor_password_no->value(c.typed);
        winny->distributor_password_no->do_callback();
        if (c.stored)
        {
            EXPECT_EQ(c.typed, text(winny->distributor_password_no));
            EXPECT_NE(0, memcmp(before, distributor_password, sizeof(before))) << c.typed;
        }
        else
        {
            EXPECT_EQ("", text(winny->distributor_password_no)) << c.typed;
            EXPECT_EQ(0, memcmp(before, distributor_password, sizeof(before))) << c.typed;
        }
    }
    // One taken entry is checked word by word: "0.65535.7.8" fills the four words in typed order,
    // with both ends of the range taken.
    winny->distributor_password_no->value("0.65535.7.8");
    winny->distributor_password_no->do_callback();
    EXPECT_EQ(0, distributor_password[0]);
    EXPECT_EQ(65535, distributor_password[1]);
    EXPECT_EQ(7, distributor_password[2]);
    EXPECT_EQ(8, distributor_password[3]);
}

TEST_F(GuiTest, MainWindowSettingsGoToTheSelectedSlotOrToEverySlot)
{
    // Main-window settings go to the selected slot and to ref_slot only. Typing 23.46 degrees
    // stores 234 tenths, truncated, in slot 2 and ref_slot, while slot 0 keeps the 250 the
    // fixture's reset leaves.
    uut_slot = 2;
    winny->temperature->value(23.46);
    winny->temperature->do_callback();
    EXPECT_EQ(234, emeter[2].room_temperature);
    EXPECT_EQ(234, emeter[ref_slot].room_temperature);
    EXPECT_EQ(250, emeter[0].room_temperature);

    winny->calibrate_thermometer->value(1);
    winny->calibrate_thermometer->do_callback();
    EXPECT_EQ(1, emeter[2].calibrate_thermometer);
    EXPECT_EQ(0, emeter[0].calibrate_thermometer);

    // The factory number keeps its first 10 characters and the serial number its first 16. An
    // initial consumption of 12.9 is truncated to 12.
    winny->factory_no->value("ABCDEFGHIJKL");
    winny->factory_no->do_callback();
    EXPECT_STREQ("ABCDEFGHIJ", factory_number);
    winny->serial_no->value("0123456789abcdefXYZ");
    winny->serial_no->do_callback();
    EXPECT_STREQ("0123456789abcdef", serial_number);
    winny->initial_meter_consumption->value(12.9);
    winny->initial_meter_consumption->do_callback();
    EXPECT_EQ(12, initial_meter_consumption_level);

    // Unlike the settings above, the neutral setting goes to every slot. The change posts
    // DISPLAY_METER, which is taken off the queue here.
    winny->calibrate_neutral->value(1);
    winny->calibrate_neutral->do_callback();
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
        EXPECT_EQ(1, emeter[slot].process_data[FAKE_PHASE_NEUTRAL]) << slot;
    EXPECT_EQ(DISPLAY_METER, take_display_code());
}

// A typed number is checked as typed, before any conversion: refused, it
// stores nothing, says why and shows the value in force again.
struct TypedEntry
{
    const char *typed;
    int stored; // when accepted
    const char *refusal; // "" when accepted
};

TEST_F(GuiTest, RoomTemperatureMustFitTheMetersSixteenBitTenths)
{
    // Temperatures are stored as signed 16-bit tenths. 3276.7 gives 32767 and -3276.8 gives
    // -32768, the two ends of that range, while 3276.8 would be 32768, one past the top. -0.05
    // truncates to 0 and is taken, and blanks around the number are allowed. Trailing text
    // ("2-3"), nan and an empty field are refused.
    const TypedEntry cases[] = {
        {"23.46", 234, ""},
        {" 21.5 ", 215, ""},
        {"-0.05", 0, ""},
        {"3276.7", 32767, ""},
        {"-3276.8", -32768, ""},
        {"3276.8", 0, "Room temperature out of range: 3276.8"},
        {"-3276.9", 0, "Room temperature out of range: -3276.9"},
        {"1e12", 0, "Room temperature out of range: 1e12"},
        {"-5e9", 0, "Room temperature out of range: -5e9"},
        {"1e400", 0, "Room temperature out of range: 1e400"},
        {"abc", 0, "Room temperature is not a number: abc"},
        {"2-3", 0, "Room temperature is not a number: 2-3"},
        {"nan", 0, "Room temperature is not a number: nan"},
        {"", 0, "Room temperature is not a number: "},
    };
    uut_slot = 2;
    for (const auto &c : cases)
    {
        // Both slots start each case at 250 tenths. A refused case therefore shows as no change,
        // and the field is expected to show 25, the value in force in degrees.
        emeter[2].room_temperature = emeter[ref_slot].room_temperature = 250;
        winny->temperature->input.value(c.typed);
        winny->temperature->do_callback();
        // An empty refusal marks a case that should be taken. status_posted() drains the queue, so
        // each case sees only its own message.
        const bool accepted = c.refusal[0] == '\0';
        EXPECT_EQ(accepted ? c.stored : 250, emeter[2].room_temperature) << c.typed;
        EXPECT_EQ(accepted ? c.stored : 250, emeter[ref_slot].room_temperature) << c.typed;
        EXPECT_EQ(c.refusal, status_posted()) << c.typed;
        if (!accepted)
        {
            EXPECT_EQ("25", text(&winny->temperature->input)) << c.typed;
        }
    }
}

TEST_F(GuiTest, InitialConsumptionMustBeALevelTheMeterTakes)
{
    // Initial consumption must fit a non-negative int. 2147483647.9 truncates to the int maximum
    // and is taken, while 2147483648 is refused. -0.5 truncates to 0 and is taken, but -1 is
    // refused.
    const TypedEntry cases[] = {
        {"12.9", 12, ""},
        {"0", 0, ""},
        {"-0.5", 0, ""},
        {"2147483647.9", 2147483647, ""},
        {"2147483648", 0, "Initial consumption out of range: 2147483648"},
        {"-1", 0, "Initial consumption out of range: -1"},
        {"1e12", 0, "Initial consumption out of range: 1e12"},
        {"-5e9", 0, "Initial consumption out of range: -5e9"},
        {"12kWh", 0, "Initial consumption is not a number: 12kWh"},
    };
    for (const auto &c : cases)
    {
        // The level is reset to 77 before each case, so a refusal shows as the field going back to
        // "77".
        initial_meter_consumption_level = 77;
        winny->initial_meter_consumption->input.value(c.typed);
        winny->initial_meter_consumption->do_callback();
        const bool accepted = c.refusal[0] == '\0';
        EXPECT_EQ(accepted ? c.stored : 77, initial_meter_consumption_level) << c.typed;
        EXPECT_EQ(c.refusal, status_posted()) << c.typed;
        if (!accepted)
        {
            EXPECT_EQ("77", text(&winny->initial_meter_consumption->input)) << c.typed;
        }
    }
}

TEST_F(GuiTest, RunAndGeneratorButtonsSwapOnlyWhenTheRequestIsTaken)
{
    // Stop generator while the generator is not marked running: nothing.
    winny->stop_generator->show();
    // The buttons are set by hand because the windows are built once per suite. They keep whatever
    // visibility an earlier test left them with.
    winny->start_generator->hide();
    winny->stop_generator->do_callback();
    EXPECT_TRUE(winny->stop_generator->visible());
    EXPECT_EQ(0, cal_control.stop_generator);

    // Start generator is taken with no running check: the buttons swap and start_generator is set.
    // Once generator_running is set, Stop generator is taken as well and swaps them back.
    winny->start_generator->show();
    winny->stop_generator->hide();
    winny->start_generator->do_callback();
    EXPECT_FALSE(winny->start_generator->visible());
    EXPECT_TRUE(winny->stop_generator->visible());
    EXPECT_EQ(1, cal_control.start_generator);
    cal_control.generator_running = 1;
    winny->stop_generator->do_callback();
    EXPECT_TRUE(winny->start_generator->visible());
    EXPECT_EQ(1, cal_control.stop_generator);

    // Start calibration while an information update runs is taken.
    cal_control.meter_info_update_in_progress = 1;
    winny->begin_mass_calibration->do_callback();
    EXPECT_FALSE(winny->begin_mass_calibration->visible());
    EXPECT_TRUE(winny->stop_mass_calibration->visible());
    EXPECT_EQ(1, cal_control.begin_calibration);
    // The update's end code brings the start button back all the same.
    handle_display_code(DISPLAY_RUN_ENDED);
    EXPECT_TRUE(winny->begin_mass_calibration->visible());
    EXPECT_FALSE(winny->stop_mass_calibration->visible());

    // The end code also shows the generator as it is: a start that was
    // refused (no generator) leaves it stopped; one still pending, running.
    const struct
    {
        // running, start and stop are loaded into generator_running, start_generator and
        // stop_generator. shown_running tells whether the stop button, rather than the start
        // button, should show after DISPLAY_RUN_ENDED.
        int running, start, stop;
        bool shown_running;
    } generator_states[] = {
        {0, 0, 0, false}, {0, 1, 0, true}, {1, 0, 0, true}, {1, 0, 1, false}};
    // Traced through the rows: nothing set shows stopped, and a pending start without running
    // shows running. Running alone shows running, and a pending stop on a running generator shows
    // stopped.
    for (const auto &g : generator_states)
    {
        cal_control.generator_running = g.running;
        cal_control.start_generator = g.start;
        cal_control.stop_generator = g.stop;
        handle_display_code(DISPLAY_RUN_ENDED);
        EXPECT_EQ(winny->stop_generator->visible() != 0, g.shown_running) << g.running << g.start << g.stop;
        EXPECT_EQ(winny->start_generator->visible() != 0, !g.shown_running);
    }
    cal_control.generator_running = 1;
    cal_control.start_generator = 1;
    cal_control.stop_generator = 1;

    // Nothing in progress: Stop calibration does nothing; during a run or
    // an information update it stops.
    cal_control.meter_info_update_in_progress = 0;
    winny->stop_mass_calibration->show();
    winny->stop_mass_calibration->do_callback();
    EXPECT_EQ(0, cal_control.stop_calibration);
    // Each in-progress flag is tried alone: it is set for one pass and cleared at its end, so it
    // does not carry into the other's pass. Either flag alone is expected to request a stop and
    // bring the start button back.
    for (int *in_progress : {&cal_control.calibration_in_progress, &cal_control.meter_info_update_in_progress})
    {
        *in_progress = 1;
        cal_control.stop_calibration = 0;
        winny->stop_mass_calibration->show();
        winny->begin_mass_calibration->hide();
        winny->stop_mass_calibration->do_callback();
        EXPECT_EQ(1, cal_control.stop_calibration);
        EXPECT_TRUE(winny->begin_mass_calibration->visible());
        *in_progress = 0;
    }

    // Update info is refused during a run; taken, it shows the stop button.
    cal_control.calibration_in_progress = 1;
    // During a calibration run, Update info sets no request. Once the run flag clears it is taken,
    // and it swaps the calibration buttons just as a start does.
    winny->update_info->do_callback();
    EXPECT_EQ(0, cal_control.update_meter_info);
    cal_control.calibration_in_progress = 0;
    winny->update_info->do_callback();
    EXPECT_EQ(1, cal_control.update_meter_info);
    EXPECT_TRUE(winny->stop_mass_calibration->visible());
    EXPECT_FALSE(winny->begin_mass_calibration->visible());
}

// The operator's name and the ambient go with the start request: the name
// without blanks around it, an ambient that is no room's refused with
// nothing started and the button left as it was.
TEST_F(GuiTest, OperatorAndAmbientGoWithTheStartRequest)
{
    // Each case holds the typed name and ambient, whether the start is taken, and the name and
    // ambient then stored. A stored_ambient of NAN means an empty ambient field stores NAN, not 0.
    const struct
    {
        const char *name, *ambient;
        bool taken;
        const char *stored_name;
        double stored_ambient; // NAN: none entered
        const char *status;
    } cases[] = {
        {"  Bench operator ", " 23.5", true, "Bench operator", 23.5, ""},
        {"   ", "", true, "", NAN, ""},
        {"A", "warm", false, "", NAN, "Ambient temperature is not a number: warm"},
        {"A", "99", false, "", NAN, "Ambient temperature out of range: 99"},
    };
    for (const auto &c : cases)
    {
        // The previous run's name and ambient are set to "earlier" and 1.0, so a taken case must
        // overwrite both. Refused cases skip those checks because nothing is stored.
        cal_control.begin_calibration = 0;
        snprintf(run_operator, sizeof(run_operator), "earlier");
        run_ambient_temperature = 1.0;
        winny->begin_mass_calibration->show();
        winny->stop_mass_calibration->hide();
        winny->run_operator_name->value(c.name);
        winny->run_ambient->value(c.ambient);
        winny->begin_mass_calibration->do_callback();
        EXPECT_EQ(c.taken, cal_control.begin_calibration == 1) << c.ambient;
        // A taken start hides the start button. A refused one leaves it shown as it was set before
        // the callback.
        EXPECT_EQ(c.taken, !winny->begin_mass_calibration->visible()) << c.ambient;
        EXPECT_EQ(c.status, status_posted()) << c.ambient;
        if (!c.taken)
            continue;
        EXPECT_STREQ(c.stored_name, run_operator);
        if (std::isnan(c.stored_ambient))
            EXPECT_TRUE(std::isnan(run_ambient_temperature));
        else
            EXPECT_EQ(c.stored_ambient, run_ambient_temperature);
    }
}

TEST_F(GuiTest, ExternallyMeasuredErrorGoesToTheEntryOfThePreviousStep)
{
    // Step n goes to entry n - 1, and steps 0 and below go to entry 0. A step whose entry would
    // lie past the table is not stored at all: steps 21 and 500 leave every entry at 0 and
    // use_power_errors clear.
    emeter_t *ref = &emeter[ref_slot];
    const struct
    {
        int step;
        int entry; // -1: not stored
    } cases[] = {{3, 2}, {1, 0}, {0, 0}, {-4, 0}, {20, 19}, {21, -1}, {500, -1}};
    for (const auto &c : cases)
    {
        // Both the live and neutral tables are zeroed each case. The only nonzero entry afterwards
        // must be the one the step chose, written to both tables.
        for (int i = 0; i < MAX_TEST_CURRENTS; i++)
            ref->live_power_error[i] = ref->neutral_power_error[i] = 0.0f;
        ref->use_power_errors = 0;
        ref->current_phase_test_step = c.step;
        winny->externally_measured_error->value(12.34);
        winny->externally_measured_error->do_callback();
        for (int i = 0; i < MAX_TEST_CURRENTS; i++)
        {
            float expected = i == c.entry ? 12.34f : 0.0f;
            EXPECT_EQ(expected, ref->live_power_error[i]) << "step " << c.step << " entry " << i;
            EXPECT_EQ(expected, ref->neutral_power_error[i]) << "step " << c.step << " entry " << i;
        }
        EXPECT_EQ(c.entry >= 0 ? 1 : 0, ref->use_power_errors) << "step " << c.step;
    }
}

TEST_F(GuiTest, ExternallyMeasuredErrorOutsideTheFieldsRangeIsRefused)
{
    // Step 1 sends the value to entry 0. Errors from -100 to 100 percent inclusive are taken.
    // 100.05 and -1e39 (the latter also beyond a float's range) are refused, and entry 0 keeps the
    // 7.0 set before each case.
    emeter_t *ref = &emeter[ref_slot];
    ref->current_phase_test_step = 1;
    const struct
    {
        double typed;
        const char *refusal;
    } cases[] = {{100.0, ""}, {-100.0, ""}, {100.05, "Percentage error out of range: 100.05"},
                 {-1e39, "Percentage error out of range: -1e+39"}};
    for (const auto &c : cases)
    {
        ref->live_power_error[0] = 7.0f;
        winny->externally_measured_error->value(c.typed);
        winny->externally_measured_error->do_callback();
        // The refusal quotes the number as formatted from the double, so -1e39 appears as -1e+39.
        EXPECT_EQ(c.refusal[0] ? 7.0f : (float) c.typed, ref->live_power_error[0]) << c.typed;
        EXPECT_EQ(c.refusal, status_posted()) << c.typed;
    }
}

TEST_F(GuiTest, IndicatorsRecolourWhenTheLinkOrStatusChanges)
{
    // Slot 5 is the selected slot, so its link state drives both its channel's comms indicator and
    // the uut_response box. A cal_status of 7 in channel 2 is expected red, and
    // CAL_STATUS_STEP_COMPLETE in channel 0 cyan. A reference that answers and is steady lights
    // its three indicators green.
    uut_slot = 5;
    emeter[5].meter_msg.no_response = 1;
    emeter[5].cal_status[2] = 7;
    emeter[5].cal_status[0] = CAL_STATUS_STEP_COMPLETE;
    ref_meter_readings.no_response = 0;
    ref_meter_readings.readings_steady = REF_READINGS_STEADY;
    refresh_indicators();
    EXPECT_EQ(GUI_RED, colour(winny->ch_comms_indicator[5]));
    EXPECT_EQ(GUI_RED, colour(winny->uut_response));
    EXPECT_EQ(GUI_RED, colour(winny->ch_cal_status_indicator[2][5]));
    EXPECT_EQ(GUI_CYAN, colour(winny->ch_cal_status_indicator[0][5]));
    EXPECT_EQ(GUI_GREEN, colour(winny->ref_response));
    EXPECT_EQ(GUI_GREEN, colour(winny->ref_meter_comms_indicator));
    EXPECT_EQ(GUI_GREEN, colour(winny->ref_meter_steady_indicator));

    // Each refresh_indicators call recolours from the records, so clearing no_response turns both
    // red indicators green.
    emeter[5].meter_msg.no_response = 0;
    refresh_indicators();
    EXPECT_EQ(GUI_GREEN, colour(winny->ch_comms_indicator[5]));
    EXPECT_EQ(GUI_GREEN, colour(winny->uut_response));

    // A meter whose thread ended without a line counts as not answering.
    emeter[6].gone = 1;
    refresh_indicators();
    EXPECT_EQ(GUI_RED, colour(winny->ch_comms_indicator[6]));

    // The last position's channel, in the fourth row, follows its meter too.
    emeter[30].meter_msg.no_response = 0;
    // Slot 30 lies in row 30 / 8 = 3, the fourth row. CAL_STATUS_FAILED in its channel 3 shows
    // red.
    emeter[30].cal_status[3] = CAL_STATUS_FAILED;
    refresh_indicators();
    EXPECT_EQ(GUI_GREEN, colour(winny->ch_comms_indicator[30]));
    EXPECT_EQ(GUI_RED, colour(winny->ch_cal_status_indicator[3][30]));
}

TEST_F(GuiTest, EveryMeterPositionHasItsChannelInRowsOfEight)
{
    // Channel n shows slot n - 1: one group labelled n, in row (n - 1) / 8
    // and column (n - 1) % 8, holding the slot's comms indicator and its
    // four status indicators from phase A down to neutral.
    for (int slot = 0; slot < NUM_METER_SLOTS - 1; slot++)
    {
        // The loop leaves out the last slot, and each channel's group is found as its comms
        // indicator's parent. For example, slot 9 is channel "10" at row 1, column 1, giving x =
        // 190 + 50 = 240 and y = 5 + 130 = 135. Its status indicators then sit at y 160, 180, 200
        // and 220.
        Fl_Group *group = winny->ch_comms_indicator[slot]->parent();
        EXPECT_EQ(std::to_string(slot + 1), group->label()) << "slot " << slot;
        EXPECT_EQ(190 + 50 * (slot % 8), group->x()) << "slot " << slot;
        EXPECT_EQ(5 + 130 * (slot / 8), group->y()) << "slot " << slot;
        for (int c = 0; c < 4; c++)
        {
            Fl_Box *indicator = winny->ch_cal_status_indicator[c][slot];
            EXPECT_EQ(group, indicator->parent()) << "slot " << slot << " channel " << c;
            EXPECT_EQ(group->y() + 25 + 20 * c, indicator->y()) << "slot " << slot << " channel " << c;
        }
    }
}

TEST_F(GuiTest, OnlyAMeterAtPosition25OrBeyondNeedsTheFourthRow)
{
    // The name lives in a static array, so the pointer stored in device_name stays valid across
    // cases.
    static char port[] = "meter";
    const struct
    {
        int slot; // the batch's one meter; -1 for none
        int needed;
    } cases[] = {{-1, 0}, {0, 0}, {23, 0}, {24, 1}, {30, 1}};
    for (const auto &c : cases)
    {
        // Exactly one slot is named, or none when the case slot is -1. Slot 24 is position 25, the
        // first of row 24 / 8 = 3 (the fourth row). Slot 23 is the last slot of the third row.
        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
            emeter[slot].device_name = slot == c.slot ? port : nullptr;
        EXPECT_EQ(c.needed, batch_needs_fourth_channel_row()) << "meter in slot " << c.slot;
    }
}

TEST_F(GuiTest, GeneratorIndicatorsFollowLinkAlarmAndOutputs)
{
    // A no_response of 0, 1 and -1 gives a green, red and yellow comms indicator. The response box
    // is red for both 1 and -1.
    generator_t *g = &generator;
    const struct
    {
        int no_response, comms, response;
    } links[] = {{0, GUI_GREEN, GUI_GREEN}, {1, GUI_RED, GUI_RED}, {-1, GUI_YELLOW, GUI_RED}};
    for (const auto &l : links)
    {
        g->no_response = l.no_response;
        refresh_generator_display();
        EXPECT_EQ(l.comms, colour(winny->generator_comms_indicator)) << l.no_response;
        EXPECT_EQ(l.response, colour(winny->generator_response)) << l.no_response;
    }

    // Phase A at 230V turns the voltage indicator red, while a 0.001A current still leaves the
    // current indicator grey. Settings print with two decimals for volts and degrees and four for
    // amps.
    g->current_settings.phase[0].voltage = 230.0;
    g->current_settings.phase[0].current = 0.001;
    g->current_settings.phase[0].phase_shift = 30.0;
    refresh_generator_display();
    EXPECT_EQ(GUI_RED, colour(winny->generator_voltage_on));
    EXPECT_EQ(GUI_GREY, colour(winny->generator_current_on));
    EXPECT_EQ("230.00V", text(winny->generator_voltage_setting[0]));
    EXPECT_EQ("0.0010A", text(winny->generator_current_setting[0]));
    EXPECT_EQ("30.00\xc2\xb0", text(winny->generator_phase_setting[0]));

    // A nonzero alarm in phase A's readings turns both output indicators yellow, whatever the
    // settings.
    g->current_readings[0].alarm = 3;
    refresh_generator_display();
    EXPECT_EQ(GUI_YELLOW, colour(winny->generator_voltage_on));
    EXPECT_EQ(GUI_YELLOW, colour(winny->generator_current_on));

    // The alarm clears with every output off: both indicators are redrawn
    // from the settings and none stays yellow.
    g->current_settings.phase[0].voltage = 0.0;
    g->current_readings[0].alarm = 0;
    refresh_generator_display();
    EXPECT_EQ(GUI_GREY, colour(winny->generator_voltage_on));
    EXPECT_EQ(GUI_GREY, colour(winny->generator_current_on));
}

TEST_F(GuiTest, ReferenceReadingsShowDegreesAndSteadinessColours)
{
    ref_meter_t *r = &ref_meter_readings;
    // 0.5236 radians is about 30.0001 degrees, shown as 30.00. The _changing flags pick each
    // field's colour: 0 is green, -1 yellow and 1 red.
    r->phase[0].phase_shift = 0.5236;
    r->phase[0].phase_shift_changing = 0;
    r->phase[1].voltage = 230.0;
    r->phase[1].voltage_changing = -1;
    r->phase[2].current = 5.0;
    r->phase[2].current_changing = 1;
    r->phase[0].active_power = 100.0;
    r->phase[1].active_power = 1000.0;
    r->phase[2].active_power = 10.0;
    r->phase[FAKE_PHASE_NEUTRAL].active_power = 1.0;
    refresh_reference_display();
    EXPECT_EQ("30.00\xc2\xb0", text(winny->ref_phase_shift[0]));
    EXPECT_EQ(GUI_GREEN, colour(winny->ref_phase_shift[0]));
    EXPECT_EQ("230.00V", text(winny->ref_voltage[1]));
    EXPECT_EQ(GUI_YELLOW, colour(winny->ref_voltage[1]));
    EXPECT_EQ("5.0000A", text(winny->ref_current[2]));
    EXPECT_EQ(GUI_RED, colour(winny->ref_current[2]));
    // The aggregate column adds phases A, B and C (not the neutral entry),
    // and is as unsteady as its least steady part.
    EXPECT_EQ("1110.00W", text(winny->ref_active_power[3]));
    EXPECT_EQ(GUI_GREEN, colour(winny->ref_active_power[3]));
    r->phase[1].active_power_changing = 1;
    refresh_reference_display();
    EXPECT_EQ(GUI_RED, colour(winny->ref_active_power[3]));
    // The fundamental voltage field, which nothing here sets, is expected to show nothing.
    EXPECT_EQ("", text(winny->ref_fundamental_voltage[0]));
}

TEST_F(GuiTest, GeneratorUpdateWindowStartsFromTheIdleSettingsAndIsCopiedOnRequest)
{
    // update_generator_update_window fills the window from idle_test. The meter type becomes entry
    // 4, "3P 4W Watt", with phase A active and phase B not.
    idle_test.voltage = 230.0;
    idle_test.current = 5.0;
    idle_test.frequency = 50.0;
    update_generator_update_window();
    EXPECT_EQ(4, winny->generator_meter_type->value());
    EXPECT_STREQ("3P 4W Watt", winny->generator_meter_type->text());
    EXPECT_EQ(1, winny->generator_phase_active[0]->value());
    EXPECT_EQ(0, winny->generator_phase_active[1]->value());

    // Fractions are truncated when copied: harmonic 3.9 becomes 3, and 2.7 pulses per report
    // become 2. The phase order entry is not copied, so the request keeps the reset's 0.
    winny->generator_harmonic_no[1]->value(3.9);
    winny->generator_pulses_per_report->value(2.7);
    winny->generator_phase_order->value(1);
    winny->update_generator_settings->do_callback();
    // The copy fills requested_settings. Phase C gets 230V too, and the request holds 240 degrees
    // and 1600 pulses per kWh, which no entry here sets.
    const generator_settings_t *s = &cal_control.requested_settings;
    EXPECT_EQ(230.0, s->phase[2].voltage);
    EXPECT_EQ(1, s->phase[0].phase_active);
    EXPECT_EQ(0, s->phase[1].phase_active);
    EXPECT_EQ(4, s->meter_type);
    EXPECT_EQ(240.0, s->phase_shift_va_vc);
    EXPECT_EQ(3, s->harmonic[1].number);
    EXPECT_EQ(2, s->error_monitor.pulses_per_report);
    EXPECT_EQ(1600.0, s->error_monitor.pulses_per_kwh);
    EXPECT_EQ(0, s->phase_order); // not copied
    EXPECT_EQ(0, cal_control.start_generator); // not running: waits for the next start

    // While the generator is marked running, sending new settings also sets start_generator.
    cal_control.generator_running = 1;
    winny->update_generator_settings->do_callback();
    EXPECT_EQ(1, cal_control.start_generator);
}

TEST_F(GuiTest, GeneratorWholeNumbersBeyondAnIntAreRefusedAndNothingIsCopied)
{
    // The generator is marked running, so any send that got through would set start_generator.
    // Each refused case must therefore leave start_generator and the copied voltage at 0.
    idle_test.voltage = 230.0;
    update_generator_update_window();
    cal_control.generator_running = 1;
    const struct
    {
        Fl_Value_Input *field;
        const char *typed;
        const char *refusal;
    } cases[] = {
        {winny->generator_harmonic_no[2], "1e12", "Harmonic number out of range: 1e12"},
        {winny->generator_harmonic_no[0], "-5e9", "Harmonic number out of range: -5e9"},
        {winny->generator_pulses_per_report, "2147483648", "Pulses per report out of range: 2147483648"},
        {winny->generator_pulses_per_report, "2x", "Pulses per report is not a number: 2x"},
    };
    for (const auto &c : cases)
    {
        // Each case puts the field's earlier text back afterwards, so the next case carries only
        // its own bad entry.
        const std::string before = text(&c.field->input);
        c.field->input.value(c.typed);
        EXPECT_EQ(0, send_new_generator_settings()) << c.typed;
        EXPECT_EQ(0.0, cal_control.requested_settings.phase[0].voltage) << c.typed;
        EXPECT_EQ(0, cal_control.start_generator) << c.typed;
        EXPECT_EQ(c.refusal, status_posted()) << c.typed;
        c.field->input.value(before.c_str());
    }
    // The int maximum itself is taken, and the whole window is then copied, voltage included.
    winny->generator_pulses_per_report->input.value("2147483647");
    EXPECT_EQ(1, send_new_generator_settings());
    EXPECT_EQ(2147483647, cal_control.requested_settings.error_monitor.pulses_per_report);
    EXPECT_EQ(230.0, cal_control.requested_settings.phase[0].voltage);
}

TEST_F(GuiTest, ProgressCodeSetsBothBarsAndTheStageText)
{
    // DISPLAY_PROGRESS copies the shared stage text to the stage bar's label and the two
    // percentages to the two bars.
    snprintf(mass_calibrate_stage, sizeof(mass_calibrate_stage), "Testing at 0.00 degrees, 5.00A");
    mass_calibrate_progress = 40;
    mass_calibrate_sub_progress = 83;
    handle_display_code(DISPLAY_PROGRESS);
    EXPECT_STREQ("Testing at 0.00 degrees, 5.00A", winny->mass_calibrate_stage->label());
    EXPECT_EQ(40.0f, winny->mass_calibrate_stage->value());
    EXPECT_EQ(83.0f, winny->mass_calibrate_sub_stage->value());
    // An unknown code is expected to pass without effect; nothing is checked after it.
    handle_display_code(12345); // ignored
}

} // namespace
