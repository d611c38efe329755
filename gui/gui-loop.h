/* The GUI thread: windows, indicators and the display codes of the workers. */
#ifndef CALBENCH_GUI_LOOP_H
#define CALBENCH_GUI_LOOP_H

/* The GUI thread body; never returns. Closing the main window ends the
   process with status 0. */
[[noreturn]] void run_gui(void);

#endif
