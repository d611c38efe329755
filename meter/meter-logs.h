/*
 * The meter threads' lines in the shared run log: one formatted print per
 * line.
 */
#ifndef CALBENCH_METER_LOGS_H
#define CALBENCH_METER_LOGS_H

/* One line (or a whole pre-formatted line) into the run log; nothing when
   the run log is not open. Not flushed: meter_log_flush does. */
void meter_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void meter_log_flush(void);

#endif
