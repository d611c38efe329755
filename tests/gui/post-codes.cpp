// A GUI thread with a worker that posts display codes on request: on each
// SIGUSR1 it posts three alerts, two status messages and a prompt back to
// back, each written into its shared buffer just before its post, as the
// device threads do; then it writes "Continue pressed" to cal-log.txt once
// the operator answers the prompt. The three alerts are of growing length,
// so their windows grow: a test can tell them apart by their width.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "generator/generator.h"
#include "gui/gui-loop.h"
#include "meter/meter-record.h"
#include "refmeter/ref-meter-control.h"

static sigset_t signals;

static void *poster(void *)
{
    for (int round = 1;; round++)
    {
        int sig;
        sigwait(&signals, &sig);
        __atomic_store_n(&generator.continue_operation, 0, __ATOMIC_RELEASE);
        static const char *const advice[3] = {"", " - check the meter's cable",
                                              " - check the meter's cable and its power supply"};
        for (int meter = 1; meter <= 3; meter++)
        {
            snprintf(current_alert_prompt, sizeof(current_alert_prompt),
                     "Round %d: cannot open meter %d serial port '/dev/ttyM%d'%s", round, meter, meter,
                     advice[meter - 1]);
            post_display_code(DISPLAY_ALERT);
        }
        snprintf(current_status_prompt, sizeof(current_status_prompt), "Status %d, posted right after the alerts",
                 round);
        post_display_code(DISPLAY_STATUS);
        snprintf(current_status_prompt, sizeof(current_status_prompt), "Status %d, posted last", round);
        post_display_code(DISPLAY_STATUS);
        snprintf(current_prompt, sizeof(current_prompt), "Set the source to 230V 5A");
        post_display_code(DISPLAY_PROMPT);
        while (!__atomic_load_n(&generator.continue_operation, __ATOMIC_ACQUIRE))
            usleep(50000);
        fprintf(log_file, "Continue pressed\n");
        fflush(log_file);
    }
    return nullptr;
}

int main()
{
    log_file = fopen("cal-log.txt", "w");
    if (!log_file)
        return 2;
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
        meter_initialise_working_data(slot);
    generator_initialise_working_data();
    reference_emeter_initialise_working_data();

    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t thread;
    pthread_create(&thread, nullptr, poster, nullptr);
    pthread_detach(thread);
    run_gui();
}
