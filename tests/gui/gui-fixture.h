// Shared by the window tests: every window built once, without a display
// (nothing here shows a window), and the shared records reset per test.
#ifndef CALBENCH_TEST_GUI_FIXTURE_H
#define CALBENCH_TEST_GUI_FIXTURE_H

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "generator/generator.h"
#include "gui/gui-actions.h"
#include "gui/gui-loop.h"
#include "gui/gui.h"
#include "meter/meter-record.h"
#include "refmeter/ref-meter-control.h"

class GuiTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (winny == nullptr)
            build_windows();
    }

    void SetUp() override
    {
        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
            meter_initialise_working_data(slot);
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        memset(&cal_control, 0, sizeof(cal_control));
        uut_slot = 0;
        while (take_display_code() != 0)
        {
        }
    }

    static std::string text(Fl_Input_ *w)
    {
        return w->value();
    }

    static int colour(Fl_Widget *w)
    {
        return (int) w->color();
    }

    // Drains the display queue: the text of the last status message posted,
    // "" when none was.
    static std::string status_posted()
    {
        std::string status;
        char text[DISPLAY_TEXT_SIZE];
        for (int code = take_display_message(text, sizeof(text)); code != 0;
             code = take_display_message(text, sizeof(text)))
            if (code == DISPLAY_STATUS)
                status = text;
        return status;
    }
};

#endif
