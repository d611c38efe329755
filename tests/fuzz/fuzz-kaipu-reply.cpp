/* Fuzz target for the KaiPu P3001C receive path: bytes from the line go
   through frame assembly and frame handling as the driver receives them,
   and every assembled frame through every decoder. */
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "benchproto/bench-frame.h"
#include "benchproto/kaipu_p3001c.h"
#include "control/cal-control.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "tests/fuzz/discard-log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready)
    {
        log_file = discard_log();
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        generator.log_responses = 1;
        ready = true;
    }
    process_response_bytes(data, (int) size);

    bench_frame_rx_t rx = {};
    for (size_t i = 0; i < size; i++)
    {
        if (bench_frame_rx_byte(&rx, data[i]) != BENCH_FRAME_RX_FRAME)
            continue;
        kaipu_reference_meter_report_t reading = {};
        kaipu_decode_reference_readings_message(&reading, rx.msg, rx.len);
        kaipu_error_monitor_report_t error;
        kaipu_decode_error_monitor_message(&error, rx.msg, rx.len);
        kaipu_parameter_set_t parms;
        kaipu_decode_configure_generator_message(&parms, rx.msg, rx.len);
    }
    return 0;
}
