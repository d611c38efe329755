/* Fuzz target for the PTS3.3 and PTS3.3C receive paths: the input is the
   bench's side of a dialogue, each reply a length byte and that many bytes
   (length 0: silence). Both dialects run a reference reading (seven
   queries, damaged replies asked for again) and a completion wait on it,
   and the error monitor's report is decoded from the whole input. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "benchproto/pts-engine.h"
#include "control/cal-control.h"
#include "tests/fuzz/discard-log.h"

namespace
{
const uint8_t *input;
size_t left;

int no_send(const char *text)
{
    (void) text;
    return 0;
}

int scripted_receive(char *buf, int max)
{
    if (left == 0)
        return 0;
    int n = *input++;
    left--;
    if ((size_t) n > left)
        n = (int) left;
    if (n > max)
        n = max;
    memcpy(buf, input, (size_t) n);
    input += n;
    left -= (size_t) n;
    return n;
}

void no_callback(pts3_3_reference_meter_report_t *report)
{
    (void) report;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready)
    {
        log_file = discard_log();
        /* The engine's progress lines go to standard output. */
        if (freopen("/dev/null", "w", stdout) == nullptr)
            return 0;
        pts_stage_limit_ms = 50;
        ready = true;
    }
    for (const pts_dialect_t *dialect : {&pts3_3, &pts3_3c})
    {
        pts_dialect_t d = *dialect;
        d.send = no_send;
        d.receive = scripted_receive;
        d.callback = no_callback;
        input = data;
        left = size;
        pts3_3_reference_meter_report_t report;
        memset(&report, 0, sizeof(report));
        pts_get_reference_meter_readings(&d, &report);
        pts_get_response(&d);
    }
    const std::string text((const char *) data, size);
    pts3_3_error_monitor_report_t error;
    pts3_3_decode_error_monitor_message(&error, text.c_str());
    return 0;
}
