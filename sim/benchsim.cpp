// benchsim: the bench simulator's entry point. Creates the run, then serves
// until SIGINT or SIGTERM; SIGUSR1 writes the truth report; SIGUSR2 puts the
// next batch of meters on the lines; the control file is re-read whenever
// it changes.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "sim/sim-run.h"

int main(int argc, char **argv)
{
    sim_options_t options = sim_default_options();
    std::string message;
    // Result 1 asks for the usage text, which goes to stdout with status 0. Any other non-zero
    // result is an error, reported with the usage on stderr and status 2.
    int r = sim_parse_options(argc, argv, &options, &message);
    if (r == 1)
    {
        fputs(sim_usage_text, stdout);
        return 0;
    }
    if (r != 0)
    {
        fprintf(stderr, "benchsim: %s\n%s", message.c_str(), sim_usage_text);
        return 2;
    }

    // The signals are taken synchronously by the main thread; every line
    // thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGHUP);
    // SIGHUP is blocked and taken like the others but has no action of its own beyond the
    // control-file poll that every pass makes.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, a write to a peer that has gone away fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    sim_run_t run(options);
    if (run.create(&message) != 0)
    {
        fprintf(stderr, "benchsim: %s\n", message.c_str());
        run.stop();
        return 1;
    }
    run.start();
    for (sim_meter_unit_t &u : run.meters())
        printf("benchsim: %s (%s) on %s as %s\n", u.line->name().c_str(), u.meter->profile()->name,
               u.line->slave_path().c_str(), u.line->link().c_str());
    if (run.generator().line)
        printf("benchsim: generator (%s) on %s as %s\n", run.generator().bench->model(),
               run.generator().line->slave_path().c_str(), run.generator().line->link().c_str());
    if (run.reference().line)
        printf("benchsim: reference (%s) on %s as %s\n", run.reference().type.c_str(),
               run.reference().line->slave_path().c_str(),
               run.reference().line->link().c_str());
    for (sim_reference_unit_t &u : run.extra_references())
        printf("benchsim: %s (%s) on %s as %s\n", u.line->name().c_str(), u.type.c_str(), u.line->slave_path().c_str(),
               u.line->link().c_str());
    printf("benchsim: configuration %s\n", run.path("calibration-config.xml").c_str());
    printf("benchsim: control file %s\n", run.path("control").c_str());
    printf("benchsim: start calbench in %s with: %s\n", run.path(".").c_str(), run.calbench_command().c_str());
    printf("benchsim: batch %d on the lines\n", run.batch());
    printf("benchsim: ready\n");
    // Flushed so that the listing and the ready line reach a pipe or file at once, rather than
    // when the buffer fills.
    fflush(stdout);

    int status = 0;
    for (;;)
    {
        // sigtimedwait returns -1 after 250 ms with no signal, so the control file is checked at
        // least four times a second.
        struct timespec wait = {0, 250 * 1000 * 1000};
        int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        if (sig == SIGUSR1)
        {
            if (run.write_truth() != 0)
                perror("benchsim: truth report");
            else
                printf("benchsim: truth report written\n");
            fflush(stdout);
        }
        // The batch is read before SIGUSR2 and the control-file poll, so a change made anywhere in
        // this pass is reported once.
        int batch = run.batch();
        if (sig == SIGUSR2)
            run.next_batch();
        std::string refused = run.poll_control_file();
        if (!refused.empty())
            fprintf(stderr, "benchsim: control file: %s", refused.c_str());
        if (run.batch() != batch)
        {
            printf("benchsim: batch %d on the lines\n", run.batch());
            fflush(stdout);
        }
    }
    // After stop, the truth report is written a last time; its failure is what makes a normal
    // shutdown exit with status 1.
    run.stop();
    if (run.write_truth() != 0)
    {
        perror("benchsim: truth report");
        status = 1;
    }
    printf("benchsim: stopped\n");
    return status;
}
