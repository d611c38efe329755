/* The GUI loop: shows the main window and serves the workers' display codes. */
#include "gui/gui-loop.h"

#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>

#include "gui/display-codes.h"

static void wake_gui(void)
{
    Fl::awake();
}

static void close_program(Fl_Widget *, void *)
{
    exit(0);
}

void run_gui(void)
{
    Fl::lock();
    Fl::scheme("plastic");
    Fl_Window *main_window = new Fl_Window(611, 223, "Brindlemark Quillon E-meter calibration control");
    Fl_Box *box = new Fl_Box(20, 20, 571, 183, "calbench");
    (void) box;
    main_window->end();
    main_window->callback(close_program);
    main_window->show();
    set_display_wake(wake_gui);
    for (;;)
    {
        Fl::wait();
        while (take_display_code() != 0)
        {
        }
    }
}
