/* Fuzz target for the mixed reference meter's line readers: the bytes go
   to a voltage, a current and a power reader in reads of varying size
   (the first byte picks the split), each reader taking its lines as it
   would from its port. */
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "control/cal-control.h"
#include "refmeter/ref-meter-control.h"
#include "refmeter/ref-meter-mixed.h"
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
    thread_data_t *readers[] = {&voltage_data, &current_data, &power_data};
    mixed_reader_init(&voltage_data, "Voltage", -1, MIXED_VOLTAGE, "v", 9600);
    mixed_reader_init(&current_data, "Current", -1, MIXED_CURRENT, "c", 9600);
    mixed_reader_init(&power_data, "Power", -1, MIXED_ACTIVE_POWER, "p", 9600);
    const size_t chunk = 1 + data[0] % 64;
    int k = 0;
    for (size_t at = 1; at < size; at += chunk, k++)
        mixed_reader_feed(readers[k % 3], data + at, (int) (size - at < chunk ? size - at : chunk));
    return 0;
}
