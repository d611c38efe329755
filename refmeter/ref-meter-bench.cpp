/*
 * Reference threads of the bench systems that are source and reference in
 * one instrument. The generator driver owns the bench's serial line and
 * stores the reference readings itself, so these threads do no input or
 * output; they only idle for the life of the program.
 */
#include <unistd.h>

#include "refmeter/ref-meter-control.h"

static void idle_for_ever(void)
{
    for (;;)
        usleep(1000000);
}

/* The readings come from the instrument that makes the test quantities:
   they start out as matching the generator. Each reading the generator
   driver stores is still tested against the settings, as any reference's
   is, so that a reference side that stops following its own source (its
   readings frozen or wrong) holds the run rather than passing as sound. */
static void mark_matching(void)
{
    for (int p = 0; p < 3; p++)
        __atomic_store_n(&ref_meter_readings.phase[p].readings_match_generator, 1, __ATOMIC_RELEASE);
}

void *reference_emeter_pts3_3_thread(void *arg)
{
    (void) arg;
    mark_matching();
    idle_for_ever();
    return nullptr;
}

void *reference_emeter_pts3_3c_thread(void *arg)
{
    (void) arg;
    mark_matching();
    idle_for_ever();
    return nullptr;
}

void *reference_emeter_kaipu_p3001c_thread(void *arg)
{
    (void) arg;
    mark_matching();
    idle_for_ever();
    return nullptr;
}

void *reference_emeter_tf9100_thread(void *arg)
{
    (void) arg;
    idle_for_ever();
    return nullptr;
}
