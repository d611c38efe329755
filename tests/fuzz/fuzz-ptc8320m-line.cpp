/* Fuzz target for the PTC8320M line: the bytes go through the frame
   assembler in reads of varying size (the first byte picks the split), so
   source-family frames are checked and logged and HC3100 frames checked
   and queued; every queued reply is then decoded as the reference-meter
   thread would. */
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "control/cal-control.h"
#include "generator/generator-ptc8320m.h"
#include "refmeter/hc3100.h"
#include "refmeter/ref-meter-control.h"
#include "tests/fuzz/discard-log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready)
    {
        log_file = discard_log();
        reference_emeter_initialise_working_data();
        ready = true;
    }
    if (size == 0)
        return 0;
    hc3100_queues_reset();
    msg_t m;
    generator_grab_init(&m, 0);
    const size_t chunk = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += chunk)
        process_incoming_bytes(&m, data + at, (int) (size - at < chunk ? size - at : chunk));
    unsigned char reply[HC3100_SLOT_BYTES];
    int n;
    while ((n = hc3100_take_reply(reply, 0)) > 0)
        hc3100_handle_reply(reply, n);
    return 0;
}
