/* Fuzz target for the configuration reader: the bytes are written as
   calibration-config.xml and read as start-up reads it, through libxml2 and the reader's own element and attribute handling. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "control/cal-control.h"
#include "control/config.h"
#include "control/startup.h"
#include "generator/generator.h"
#include "meter/meter-record.h"
#include "refmeter/ref-meter-control.h"
#include "tests/fuzz/discard-log.h"

namespace
{
void release(char **name)
{
    free(*name);
    *name = nullptr;
}

/* Frees the names the previous document left: a meter slot counts as free
   while it has no port name. */
void release_names()
{
    for (emeter_t &m : emeter)
        release(&m.device_name);
    release(&generator.device_name);
    release(&ref_meter_readings.device_name);
    release(&ref_meter_readings.voltage_device_name);
    release(&ref_meter_readings.current_device_name);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The document lives in memory: a file on disk would be written back
       at every close after its truncation, which costs more than the
       reading itself. */
    static char path[64];
    static int fd = -1;
    if (fd < 0)
    {
        fd = memfd_create("calibration-config.xml", MFD_CLOEXEC);
        if (fd < 0)
            abort();
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        log_file = discard_log();
        initialise_records();
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t) size)
        abort();

    /* The records start as start-up leaves them once; between documents
       only what decides the reader's course is put back (setting every
       record afresh would take most of the time of a run). */
    release_names();
    for (int i = 0; i <= MAX_TEST_STEPS; i++)
        test_step[i] = test_step_t{};
    num_test_steps = 0;
    emeter_password = 0;
    read_configuration(path);
    return 0;
}
