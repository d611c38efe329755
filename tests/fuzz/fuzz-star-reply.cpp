/* Fuzz target for the Star receive paths: bytes read from a Star source
   as its settings reply, for types A and B, and bytes collected from the
   S6502 as its readings reply, decoded into the reference record or
   logged as a reply of the wrong length. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "control/cal-control.h"
#include "generator/generator-star.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "refmeter/ref-meter-star-s6502.h"
#include "tests/fuzz/discard-log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready)
    {
        log_file = discard_log();
        generator_initialise_working_data();
        reference_emeter_initialise_working_data();
        ready = true;
    }
    int len = size > 100 ? 100 : (int) size; /* the receive buffer's size */
    for (int type : {GENERATOR_TYPE_STAR_A, GENERATOR_TYPE_STAR_B})
    {
        generator.type = type;
        /* Type B scales by the ranges last commanded, whatever they are. */
        generator.current_settings.current_range = size > 0 ? data[0] - 2 : 10000;
        generator.current_settings.voltage_range = size > 1 ? data[1] - 2 : -1;
        star_decode_settings(data, len);
    }
    star_s6502_take_reply(data, (int) size);
    return 0;
}
