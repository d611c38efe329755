/* Log files are created fresh at every start in the working directory and
   never through a symbolic link. */
#include "control/log-files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "control/cal-control.h"
#include "serial/serial.h"

FILE *open_log_file(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
    {
        // Keeps fdopen's errno across close, so the caller sees why fdopen failed, and the
        // descriptor is not left open.
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

std::string log_hex(const unsigned char *bytes, int n)
{
    std::string text;
    // Room for two hex digits, the blank and the terminator; a byte never needs more than "FF ".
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
    // Flushed at once, so each line is in the file before the next one is written.
    fflush(log_file);
}

void run_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    run_log_v(fmt, ap);
    va_end(ap);
}

void fault_log_init(fault_log_t *f, const char *name)
{
    *f = fault_log_t{};
    snprintf(f->name, sizeof(f->name), "%s", name);
}

int fault_log_allow(fault_log_t *f)
{
    const long long now = f->clock_ms != nullptr ? f->clock_ms() : monotonic_ms();
    f->faults++;
    // The first fault opens a window. Example: faults at 0 to 4 ms are written (written 1 to 5),
    // and a sixth at 10 ms is counted as suppressed. One at 60000 ms logs "1 more", restarts the
    // window and is written.
    if (f->written == 0 || now - f->window_start_ms >= FAULT_LOG_WINDOW_MS)
    {
        if (f->suppressed > 0)
            run_log("%s - %d more faults not logged\n", f->name, f->suppressed);
        f->window_start_ms = now;
        f->written = 0;
        f->suppressed = 0;
    }
    if (f->written >= FAULT_LOG_LINES)
    {
        f->suppressed++;
        return 0;
    }
    f->written++;
    return 1;
}

void fault_log_bytes(fault_log_t *f, const char *what, const unsigned char *bytes, int n)
{
    if (!fault_log_allow(f))
        return;
    // Only the first FAULT_LOG_BYTES are shown. "..." replaces the trailing blank when bytes were
    // cut.
    std::string text = log_hex(bytes, n < FAULT_LOG_BYTES ? n : FAULT_LOG_BYTES);
    if (n > FAULT_LOG_BYTES)
        text += "...";
    else if (!text.empty())
        text.pop_back(); /* the blank after the last byte */
    run_log("%s %s (%d byte%s): %s\n", f->name, what, n, n == 1 ? "" : "s", text.c_str());
}

void fault_log_line(fault_log_t *f, const char *fmt, ...)
{
    if (!fault_log_allow(f))
        return;
    // vsnprintf cuts a longer text to 255 characters, always terminated.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    run_log("%s %s\n", f->name, text);
}
