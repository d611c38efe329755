/* Test helpers: scratch directories, files and running the real programs. */
#ifndef CALBENCH_TEST_SCRATCH_DIR_H
#define CALBENCH_TEST_SCRATCH_DIR_H

#include <string>
#include <vector>

/* A fresh directory under the system's temporary directory, removed with
   everything in it when the object goes. */
class scratch_dir
{
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const;
    std::string read(const std::string &name) const;

  private:
    std::string path_;
};

struct run_result
{
    int status;         /* exit status, or 128 + signal */
    std::string out;    /* standard output */
    std::string err;    /* standard error */
};

/* Runs a program in a directory with the given extra environment settings
   ("NAME=value"; "NAME=" removes NAME) and collects its output. */
run_result run_program(const std::string &dir, const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {});

#endif
