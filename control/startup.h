/* Start-up: records, run log, configuration, options, mutexes and threads. */
#ifndef CALBENCH_STARTUP_H
#define CALBENCH_STARTUP_H

/* Program entry; never returns (the GUI loop ends the process). */
int calbench_main(int argc, char **argv);

/* Puts every shared record in its start state, as before the configuration
   is read. */
void initialise_records(void);

/* Applies the command-line options. Returns 0, or 2 after writing the usage
   text to standard error. */
int apply_options(int argc, char **argv);

/* A fatal start-up alert: a modal message box when a display is there, and
   the same text on standard error in any case. */
void startup_alert(const char *text);

#endif
