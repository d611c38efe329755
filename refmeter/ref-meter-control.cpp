/* The reference-meter record, its command-line setters and the thread entry. */
#include <cstring>

#include "control/cal-control.h"
#include "refmeter/ref-meter-control.h"

ref_meter_t ref_meter_readings;

void reference_emeter_initialise_working_data(void)
{
    memset(&ref_meter_readings, 0, sizeof(ref_meter_readings));
    ref_meter_readings.prev_no_response = -1;
    ref_meter_readings.no_response = -1;
}

void set_reference_voltage(int value)
{
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
        ref_meter_readings.phase[ph].voltage = (double) value;
}

void set_reference_current(int value)
{
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
        ref_meter_readings.phase[ph].current = (double) value;
}

void set_reference_power(int value)
{
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
        ref_meter_readings.phase[ph].active_power = (double) value;
}

void *reference_emeter_thread(void *arg)
{
    (void) arg;
    fprintf(log_file, "Reference meter thread started\n");
    fflush(log_file);
    return nullptr;
}
