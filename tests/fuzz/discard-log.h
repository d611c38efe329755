/* A log for the fuzz targets that takes every line and keeps none, without
   a system call: the code under test flushes its log after each line, and
   writing those lines to /dev/null would cost more than the parsing. */
#ifndef CALBENCH_FUZZ_DISCARD_LOG_H
#define CALBENCH_FUZZ_DISCARD_LOG_H

#include <cstdio>

inline FILE *discard_log(void)
{
    cookie_io_functions_t io = {};
    io.write = [](void *, const char *, size_t size) -> ssize_t { return (ssize_t) size; };
    return fopencookie(nullptr, "w", io);
}

#endif
