/*
 * Makes and removes a per-test temporary directory, and runs a program as a child process while
 * capturing its output. run_program forks. The child changes into the directory, applies the
 * environment settings, reads standard input from /dev/null and sends standard output and error to
 * two temporary files. It then runs argv[0] as a path, since execv does not search PATH. The
 * parent waits for the child, then rewinds both files and reads them, so output of any size is
 * kept whole without the parent reading while the child runs.
 */
#include "tests/support/scratch-dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

scratch_dir::scratch_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp ? tmp : "/tmp") + "/calbench-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable, NUL-terminated copy.
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    path_ = buf.data();
}

scratch_dir::~scratch_dir()
{
    // The single quotes keep a path with spaces as one argument to rm.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path_.c_str());
}

void scratch_dir::write(const std::string &name, const std::string &text) const
{
    std::ofstream f(file(name), std::ios::binary);
    f << text;
}

std::string scratch_dir::read(const std::string &name) const
{
    std::ifstream f(file(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

static std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t) n);
    return s;
}

run_result run_program(const std::string &dir, const std::vector<std::string> &argv,
                       const std::vector<std::string> &env)
{
    char out_name[] = "/tmp/calbench-out-XXXXXX";
    char err_name[] = "/tmp/calbench-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    pid_t pid = fork();
    if (pid == 0)
    {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        for (const std::string &e : env)
        {
            size_t eq = e.find('=');
            std::string name = e.substr(0, eq), value = e.substr(eq + 1);
            // "NAME=" gives an empty value and removes the variable rather than setting it empty.
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Exit status 127 marks a failed chdir or exec, as a shell does for a missing command.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_result r;
    // A child killed by signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    r.out = slurp(out_fd);
    r.err = slurp(err_fd);
    close(out_fd);
    close(err_fd);
    unlink(out_name);
    unlink(err_name);
    return r;
}
