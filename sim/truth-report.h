// The truth report: what a run really did to the meters, computed from each
// meter's calibration in use and its hidden errors, for tests and operators
// to judge a calibration run by. CSV, one line per meter, channel and test
// current, with a header line; the columns are described in sim/README.md.
#ifndef SIM_TRUTH_REPORT_H
#define SIM_TRUTH_REPORT_H

#include <string>
#include <vector>

#include "sim/sim-meter.h"

typedef struct
{
    const sim_meter_t *meter;
    std::string device;       // the line's name, for example "meter-1"
} sim_truth_meter_t;

// The report text.
std::string sim_truth_report(const std::vector<sim_truth_meter_t> &meters, const std::vector<double> &currents);

// Write the report to path through a temporary file and a rename, so that a
// reader never sees half a report. Returns 0, or -1 with errno set.
int sim_write_truth_report(const std::string &path, const std::vector<sim_truth_meter_t> &meters,
                           const std::vector<double> &currents);

extern const char *const sim_truth_header;

#endif
