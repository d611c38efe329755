/* Opening the run log and the per-meter readings logs. */
#ifndef CALBENCH_LOG_FILES_H
#define CALBENCH_LOG_FILES_H

#include <cstdarg>
#include <cstdio>
#include <string>

/* Opens a log file in the working directory for writing, created with mode
   0644 or emptied. A symbolic link in the file's place is not followed: the
   open fails (null, errno ELOOP), so a link planted where a log belongs
   cannot make calbench overwrite or create the file it points at. */
FILE *open_log_file(const char *name);

/* A line in the run log (log_file), flushed at once; nothing while no log
   is open. The drivers' log helpers write through it. */
void run_log_v(const char *fmt, va_list ap);

/* Bytes as the run log shows them: "%02X " each ("01 92 0E "). */
std::string log_hex(const unsigned char *bytes, int n);

#endif
