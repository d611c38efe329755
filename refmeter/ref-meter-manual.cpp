/*
 * The manual reference: no instrument. Its values are the ones the
 * operator gave on the command line, and since the operator vouches for
 * them they count as answering, steady and matching the generator from the
 * start. The thread sets that summary once and ends; nothing else writes
 * it while the reference is manual.
 */
#include "control/display-codes.h"
#include "refmeter/ref-meter-control.h"

void *reference_emeter_manual_thread(void *arg)
{
    (void) arg;
    for (int p = 0; p < 3; p++)
        __atomic_store_n(&ref_meter_readings.phase[p].readings_match_generator, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&ref_meter_readings.no_response, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&ref_meter_readings.readings_steady, (int) REF_READINGS_STEADY, __ATOMIC_RELEASE);
    post_display_code(DISPLAY_REFERENCE);
    return nullptr;
}
