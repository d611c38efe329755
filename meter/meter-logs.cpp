/*
 * The meter threads' lines in the run log. The run log is shared by every
 * thread without a lock, so each line goes out in one formatted print and
 * starts with the slot number.
 */
#include "meter/meter-logs.h"

#include <cstdarg>
#include <cstdio>

#include "control/cal-control.h"

void meter_log(const char *fmt, ...)
{
    FILE *f = log_file;
    if (!f)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
}

void meter_log_flush(void)
{
    if (log_file)
        fflush(log_file);
}
