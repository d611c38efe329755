/* A throwaway PostgreSQL server of a test's own, started by
   tests/support/pg-server.sh (the test program defines
   CALBENCH_PG_SERVER_SCRIPT) and stopped when the object goes. */
#ifndef CALBENCH_TEST_PG_SERVER_H
#define CALBENCH_TEST_PG_SERVER_H

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch-dir.h"

class pg_server_t
{
  public:
    pg_server_t()
    {
        std::string start = "bash " CALBENCH_PG_SERVER_SCRIPT " start " + dir_.path() + " >/dev/null";
        started_ = system(start.c_str()) == 0;
        uri = dir_.read("uri");
        while (!uri.empty() && uri.back() == '\n')
            uri.pop_back();
        password = dir_.read("password");
        while (!password.empty() && password.back() == '\n')
            password.pop_back();
    }
    ~pg_server_t() { stop(); }
    void stop()
    {
        if (!started_)
            return;
        std::string stop = "bash " CALBENCH_PG_SERVER_SCRIPT " stop " + dir_.path() + " immediate >/dev/null";
        EXPECT_EQ(system(stop.c_str()), 0);
        started_ = false;
    }
    bool started() const { return started_; }
    std::string uri, password;

  private:
    scratch_dir dir_;
    bool started_ = false;
};

#endif
