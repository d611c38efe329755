/* One benchsim process serving virtual meters on pseudo-terminals, started
   and stopped by its process id. */
#ifndef CALBENCH_TESTS_METER_BENCHSIM_PROCESS_H
#define CALBENCH_TESTS_METER_BENCHSIM_PROCESS_H

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class benchsim_process
{
public:
    /* Starts benchsim with its run directory in dir and the given options;
       returns once it reports ready (false when it does not). */
    bool start(const std::string &dir, const std::vector<std::string> &options)
    {
        dir_ = dir;
        std::string out = dir + ".out";
        /* Unless the options name a source: the manual one, so the meters
           measure what the test sets in the control file. */
        std::vector<std::string> args = {BENCHSIM_BINARY, "-d", dir};
        if (std::find(options.begin(), options.end(), "--source") == options.end())
        {
            args.push_back("--source");
            args.push_back("manual");
        }
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0)
        {
            FILE *f = freopen(out.c_str(), "w", stdout);
            (void) f;
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back((char *) a.c_str());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        /* Wait for it to report ready, with a generous limit. */
        for (int i = 0; i < 300; i++)
        {
            usleep(50000);
            FILE *f = fopen(out.c_str(), "r");
            if (!f)
                continue;
            char line[512];
            bool ready = false;
            while (fgets(line, sizeof(line), f))
                ready = ready || std::string(line) == "benchsim: ready\n";
            fclose(f);
            if (ready)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            {
                pid_ = -1;
                return false;
            }
        }
        return false;
    }

    std::string meter(int number) const
    {
        return dir_ + "/meter-" + std::to_string(number);
    }

    /* The truth report as it is now (written on SIGUSR1); empty when it does
       not come within a few seconds. */
    std::string truth()
    {
        std::string out = dir_ + ".out";
        const std::string written = "benchsim: truth report written\n";
        size_t before = count_lines(out, written);
        if (pid_ <= 0 || kill(pid_, SIGUSR1) != 0)
            return std::string();
        for (int i = 0; i < 100 && count_lines(out, written) == before; i++)
            usleep(50000);
        if (count_lines(out, written) == before)
            return std::string();
        std::string text;
        FILE *f = fopen((dir_ + "/truth.csv").c_str(), "r");
        if (!f)
            return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
        return text;
    }

    void stop()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    ~benchsim_process()
    {
        stop();
    }

private:
    static size_t count_lines(const std::string &file, const std::string &line)
    {
        size_t n = 0;
        FILE *f = fopen(file.c_str(), "r");
        if (!f)
            return 0;
        char buf[512];
        while (fgets(buf, sizeof(buf), f))
            n += line == buf;
        fclose(f);
        return n;
    }

    std::string dir_;
    pid_t pid_ = -1;
};

#endif
