/* What the idle poll cycle's line traffic costs by itself: 31 threads, each
   making a meter's cycle of 13 exchanges (flush the line, write an 18-byte
   request, wait for the reply, read it, write one log line) and then resting
   a second, against pseudo-terminal devices in a child process that answer
   46 bytes after 5 ms and the bytes' line time at 9600 baud. Prints the
   share of a core the exchanging side uses, to set beside calbench's idle
   figure from whole-run.sh: the difference is what calbench adds to the
   system calls its lines need.
   Run: build/bench/bench_poll_floor [seconds] (20 unless given). */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace
{
const int LINES = 31;
const int EXCHANGES = 13;
const int REPLY_BYTES = 46;
const int LATENCY_US = 5000;
const int BAUD = 9600;

int masters[LINES];
char names[LINES][64];
FILE *log_file;

void make_raw(int fd)
{
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

void *exchanging(void *arg)
{
    const int k = (int) (long) arg;
    const int fd = open(names[k], O_RDWR | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    make_raw(fd);
    const unsigned char request[18] = {0xFE, 0xFE, 0xFE, 0xFE, 0x68};
    unsigned char reply[1024];
    for (;;)
    {
        for (int e = 0; e < EXCHANGES; e++)
        {
            tcflush(fd, TCIFLUSH);
            if (write(fd, request, sizeof request) != (ssize_t) sizeof request)
                return nullptr;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 500) > 0 && read(fd, reply, sizeof reply) < 0)
                return nullptr;
            fprintf(log_file, "ZZZ phase %d, %10.3f, %10.6f, %10.3f, %10.3f\n", k, 230.0, 5.0, 1150.0, 0.0);
        }
        usleep(1000000);
    }
}

void *answering(void *arg)
{
    const int fd = masters[(long) arg];
    unsigned char request[256];
    const unsigned char reply[REPLY_BYTES] = {0x68};
    for (;;)
    {
        if (read(fd, request, sizeof request) <= 0)
            return nullptr;
        usleep(LATENCY_US + REPLY_BYTES * 10 * 1000000 / BAUD);
        if (write(fd, reply, sizeof reply) != (ssize_t) sizeof reply)
            return nullptr;
    }
}

double seconds(const struct timeval &t)
{
    return (double) t.tv_sec + (double) t.tv_usec / 1e6;
}
}

int main(int argc, char **argv)
{
    const int measure_s = argc > 1 ? atoi(argv[1]) : 20;
    for (int k = 0; k < LINES; k++)
    {
        masters[k] = posix_openpt(O_RDWR | O_NOCTTY);
        if (masters[k] < 0 || grantpt(masters[k]) != 0 || unlockpt(masters[k]) != 0)
        {
            perror("posix_openpt");
            return 1;
        }
        snprintf(names[k], sizeof names[k], "%s", ptsname(masters[k]));
        make_raw(masters[k]);
    }
    const pid_t devices = fork();
    if (devices == 0)
    {
        pthread_t t[LINES];
        for (long k = 0; k < LINES; k++)
            pthread_create(&t[k], nullptr, answering, (void *) k);
        pause();
        _exit(0);
    }

    char log_name[] = "/tmp/calbench-poll-floor-XXXXXX";
    const int log_fd = mkstemp(log_name);
    log_file = log_fd < 0 ? nullptr : fdopen(log_fd, "w");
    if (log_file == nullptr)
    {
        perror("log file");
        kill(devices, SIGKILL);
        return 1;
    }
    unlink(log_name);
    /* Line by line, as calbench writes its log. */
    setvbuf(log_file, nullptr, _IOLBF, 0);
    pthread_t t[LINES];
    for (long k = 0; k < LINES; k++)
        pthread_create(&t[k], nullptr, exchanging, (void *) k);

    sleep(5);
    struct rusage r0, r1;
    struct timespec w0, w1;
    getrusage(RUSAGE_SELF, &r0);
    clock_gettime(CLOCK_MONOTONIC, &w0);
    sleep((unsigned) measure_s);
    getrusage(RUSAGE_SELF, &r1);
    clock_gettime(CLOCK_MONOTONIC, &w1);

    const double cpu = seconds(r1.ru_utime) - seconds(r0.ru_utime) + seconds(r1.ru_stime) - seconds(r0.ru_stime);
    const double wall = (double) (w1.tv_sec - w0.tv_sec) + (double) (w1.tv_nsec - w0.tv_nsec) / 1e9;
    printf("%d lines, %d exchanges and a 1 s rest a cycle: %.2f %% of a core, "
           "%.0f voluntary and %.0f involuntary context switches a second\n",
           LINES, EXCHANGES, 100.0 * cpu / wall, (double) (r1.ru_nvcsw - r0.ru_nvcsw) / wall,
           (double) (r1.ru_nivcsw - r0.ru_nivcsw) / wall);
    fflush(stdout);
    kill(devices, SIGKILL);
    _exit(0);
}
