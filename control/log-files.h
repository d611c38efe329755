/* Opening the run log and the per-meter readings logs, and what every
   writer of the run log shares: its line helper, the hex form of bytes and
   the rate-limited fault lines of the receive paths. */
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
void run_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Bytes as the run log shows them: "%02X " each ("01 92 0E "). */
std::string log_hex(const unsigned char *bytes, int n);

/* --- Fault lines ------------------------------------------------------------

   What a receive path drops goes into the run log, whatever the trace
   switches say: a frame or reply dropped for a framing fault (a bad
   checksum, a wrong end byte, an unknown address, a line that does not
   read) with its bytes, a reply of the wrong length with its length and
   the length expected. A bench that spews garbage must not flood the log,
   so each serial line (or instrument) writes at most FAULT_LOG_LINES such
   lines in a window of FAULT_LOG_WINDOW_MS; the faults beyond are counted,
   and the first line written after the window says how many were left
   out. (A driver that counts a wrong length as a failed exchange writes
   its failure line every time, as it would for silence.) Each record
   belongs to the one thread that receives on its line. */
enum
{
    FAULT_LOG_LINES = 5,
    FAULT_LOG_WINDOW_MS = 60000,
    FAULT_LOG_BYTES = 256 /* bytes shown of a longer frame, then "..." */
};

typedef struct
{
    char name[40];               /* the line's name at the head of its lines */
    long long (*clock_ms)(void); /* null: the monotonic clock (tests set one) */
    long long window_start_ms;
    int written;                 /* lines written in the current window */
    int suppressed;              /* faults left out since the last line */
    int faults;                  /* every fault seen, written or not */
} fault_log_t;

#define FAULT_LOG_INITIALISER(name) {name, nullptr, 0, 0, 0, 0}

/* Starts a line's record afresh under the given name. */
void fault_log_init(fault_log_t *f, const char *name);

/* Counts one fault and tells whether its line may be written now: 1 (after
   writing "<name> - %d more faults not logged" when the window before left
   some out), or 0 when the window's lines are spent. */
int fault_log_allow(fault_log_t *f);

/* One dropped frame: "<name> <what> (%d bytes): <hex>" ("01 92 06 98
   17", the first FAULT_LOG_BYTES of a longer one), when the window allows
   it. */
void fault_log_bytes(fault_log_t *f, const char *what, const unsigned char *bytes, int n);

/* Any other fault: "<name> " and the formatted text, when the window
   allows it ("KaiPu P3001C reading of 137 bytes, expected 138 - ..."). */
void fault_log_line(fault_log_t *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
