/* The generator record and the thread that runs the configured source's driver. */
#include <cstring>

#include "generator/generator.h"

generator_t generator;

void generator_initialise_working_data(void)
{
    memset(&generator, 0, sizeof(generator));
    generator.prev_no_response = -1;
    generator.no_response = -1;
    generator.num_phases = 3;
}

void *generator_thread(void *arg)
{
    (void) arg;
    fprintf(log_file, "Generator thread started\n");
    fflush(log_file);
    return nullptr;
}
