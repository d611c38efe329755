/*
 * Start-up: fills the shared records, opens the run log, reads the
 * configuration, applies the options, creates the mutexes and starts the
 * worker threads in their fixed order before the main thread becomes the
 * GUI thread. Every start-up failure ends the process with status 2.
 */
#include "control/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <pthread.h>
#include <unistd.h>

#include <FL/fl_ask.H>
#include <X11/Xlib.h>

#include "control/cal-control.h"
#include "control/calibration-control.h"
#include "control/config.h"
#include "control/log-files.h"
#include "generator/generator.h"
#include "gui/gui-loop.h"
#include "meter/meter-control.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-recorder.h"

// Written to standard error by apply_options for an option getopt rejects or a value that is left
// out.
static const char usage_text[] = "Usage: calbench [-c] [-d] [-l] [-n] [-p] [-3]\n"
                                 "-l Enable live calibration mode (can be used with -n).\n"
                                 "-N Do not check the range of the calibration scalings.\n"
                                 "-n Enable neutral calibration mode (can be used with -l).\n"
                                 "-t Trace the contents of the messages to and from the meter.\n"
                                 "-3 3-phase meter mode (default is single phase).\n";

void startup_alert(const char *text)
{
    // Standard error gets the text first, so it is there even when no display can be opened.
    fprintf(stderr, "%s\n", text);
    // Opening and closing a display checks that one is reachable before the modal box is tried.
    Display *d = XOpenDisplay(nullptr);
    if (d != nullptr)
    {
        XCloseDisplay(d);
        fl_alert("%s", text);
    }
}

[[noreturn]] static void fail(const char *text)
{
    startup_alert(text);
    exit(2);
}

void initialise_records(void)
{
    // Scaling ranges are checked unless -N clears this flag later.
    test_scaling_limits = 1;
    memset(&cal_control, 0, sizeof(cal_control));
    generator_initialise_working_data();
    reference_emeter_initialise_working_data();
    // Clears every slot's four processing flags; -l and -n set some of them afterwards, so this
    // has to run before apply_options.
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
    {
        meter_initialise_working_data(slot);
        for (int ch = 0; ch < 4; ch++)
            emeter[slot].process_data[ch] = 0;
    }
}

int apply_options(int argc, char **argv)
{
    int c;
    opterr = 0; /* the usage text is the only complaint */
    // c, v and p take a value; an unknown option or a missing value comes back as '?' and reaches
    // the default case.
    while ((c = getopt(argc, argv, "lnNc:v:p:3")) != -1)
    {
        switch (c)
        {
        case 'l':
            // Sets phases 0 to 2 of slot 0 and of the reference slot; -n adds the neutral channel
            // on the same two slots, so the two options combine.
            for (int ch = 0; ch < 3; ch++)
            {
                emeter[0].process_data[ch] = 1;
                emeter[ref_slot].process_data[ch] = 1;
            }
            break;
        case 'n':
            emeter[0].process_data[FAKE_PHASE_NEUTRAL] = 1;
            emeter[ref_slot].process_data[FAKE_PHASE_NEUTRAL] = 1;
            break;
        case 'N':
            test_scaling_limits = 0;
            break;
        case '3':
            generator.num_phases = 3;
            break;
        case 'v':
            // Volts become hundredths, truncated: -v 230 gives 23000, and text that is not a
            // number gives 0.
            set_reference_voltage((int) (atof(optarg) * 100.0));
            break;
        case 'c':
            // Amperes become thousandths, truncated: -c 5 gives 5000, and -c 0.0125 gives 12.
            set_reference_current((int) (atof(optarg) * 1000.0));
            break;
        case 'p':
            set_reference_power((int) (atof(optarg) * 100.0));
            break;
        default:
            fputs(usage_text, stderr);
            return 2;
        }
    }
    return 0;
}

// Threads are created detached, so none is ever joined; a failure at any of the three steps ends
// the process with that step's text.
static void start_thread(pthread_t *handle, void *(*body)(void *), void *arg, const char *failure)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
        pthread_create(handle, &attr, body, arg) != 0)
        fail(failure);
    pthread_attr_destroy(&attr);
}

int calbench_main(int argc, char **argv)
{
    // The log opens first, so that every later step has somewhere to write.
    log_file = open_log_file("cal-log.txt");
    if (log_file == nullptr)
        fail("Cannot open the log file 'cal-log.txt'");
    /* Whole lines reach the file at once, so the log can be followed while
       the bench runs and a crash loses no finished line. */
    setvbuf(log_file, nullptr, _IOLBF, 0);
    fprintf(log_file, "Starting\n");

    // Start states come before the configuration and the options, which overwrite parts of them.
    initialise_records();

    int status = read_configuration(CONFIG_FILE_NAME);
    // The configuration reader's own status becomes the exit status.
    if (status != 0)
        exit(status);

    status = apply_options(argc, argv);
    if (status != 0)
        exit(status);

    /* Before any thread: a run can begin only once its store is known. */
    results_start(results_database);

    // Every mutex exists before the first thread that may lock it.
    if (pthread_mutex_init(&serial_write_lock, nullptr) != 0 ||
        pthread_mutex_init(&port_lock, nullptr) != 0 || pthread_mutex_init(&cal_lock, nullptr) != 0)
        fail("Internal threading error.");

    // With no device for the reference slot, both reference flags of all four channels are marked
    // invalid before any thread starts.
    if (emeter[ref_slot].device_name == nullptr)
    {
        for (int ch = 0; ch < 4; ch++)
        {
            emeter[ref_slot].av_readings[ch].phase_reference_valid = 0;
            emeter[ref_slot].av_readings[ch].reference_valid = 0;
        }
    }

    int started = 0;
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
    {
        if (emeter[slot].device_name == nullptr)
            continue;
        // The slot number travels as the thread's argument, cast through intptr_t; slots without a
        // device get no thread.
        start_thread(&emeter[slot].thread, meter_thread, (void *) (intptr_t) slot,
                     "Failed to start meter channel processing.");
        started++;
    }
    if (started == 0)
        fail("No meter channels specified.");

    // There is a 100 ms pause after the meter threads, then the reference, generator and
    // calibration threads start in that order.
    usleep(100000);
    start_thread(&ref_meter_thread, reference_emeter_thread, nullptr,
                 "Failed to start reference meter processing.");
    start_thread(&gen_thread, generator_thread, nullptr,
                 "Failed to start reference meter processing.");
    start_thread(&cal_control_thread, calibration_control_thread, nullptr,
                 "Failed to start calibration control processing.");

    // Another 100 ms pass, then the main thread runs the GUI loop.
    usleep(100000);
    run_gui();
    return 0;
}
