/* Log files are created fresh at every start in the working directory and
   never through a symbolic link. */
#include "control/log-files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "control/cal-control.h"

FILE *open_log_file(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
    {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

std::string log_hex(const unsigned char *bytes, int n)
{
    std::string text;
    char item[4];
    for (int k = 0; k < n; k++)
    {
        snprintf(item, sizeof(item), "%02X ", bytes[k]);
        text += item;
    }
    return text;
}

void run_log_v(const char *fmt, va_list ap)
{
    if (log_file == nullptr)
        return;
    vfprintf(log_file, fmt, ap);
    fflush(log_file);
}
