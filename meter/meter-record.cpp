/* The meter slots, their start values, their record locks and their
   channels' calibration status. */
#include <cstring>

#include "control/display-codes.h"
#include "control/shared-access.h"
#include "meter/meter-record.h"

// One record per slot, indexed 0 to NUM_METER_SLOTS - 1; the functions below index it by slot
// without a range check, except the lock pair.
emeter_t emeter[NUM_METER_SLOTS];

void meter_notify(int slot)
{
    // Only the slot currently under test posts a display code; calls for any other slot do
    // nothing.
    if (slot == uut_slot)
        post_display_code(DISPLAY_METER);
}

// Each slot's mutex is created once, on the first call to meter_record_lock, not at start-up.
static pthread_mutex_t record_locks[NUM_METER_SLOTS];
static pthread_once_t record_locks_once = PTHREAD_ONCE_INIT;

static void init_record_locks(void)
{
    for (pthread_mutex_t &m : record_locks)
        pthread_mutex_init(&m, nullptr);
}

void meter_record_lock(int slot)
{
    // pthread_once runs init_record_locks exactly once, even when several threads take their first
    // lock at the same time.
    pthread_once(&record_locks_once, init_record_locks);
    if (slot >= 0 && slot < NUM_METER_SLOTS)
        pthread_mutex_lock(&record_locks[slot]);
}

void meter_record_unlock(int slot)
{
    // This does not run the lazy init, so it must only follow a matching meter_record_lock. A slot
    // out of range is neither locked nor unlocked.
    if (slot >= 0 && slot < NUM_METER_SLOTS)
        pthread_mutex_unlock(&record_locks[slot]);
}

void initialise_averagable(int slot, averagable_reading_t *r, double initial, double tolerance)
{
    (void) slot;
    // The reading starts at its default but is marked invalid with its pointer at 0, so averaging
    // begins afresh.
    r->reading = initial;
    r->invalid = 1;
    r->ptr = 0;
    r->tolerance = (float) tolerance;
}

void initialise_floating_averagable(int slot, averagable_floating_reading_t *r, double initial,
                                    double tolerance)
{
    (void) slot;
    r->reading = initial;
    r->invalid = 1;
    r->ptr = 0;
    r->tolerance = tolerance;
}

void meter_initialise_working_data(int slot)
{
    emeter_t *m = &emeter[slot];

    // Every field not set below starts at zero.
    memset(m, 0, sizeof(*m));
    m->log_file = nullptr;
    m->device_name = nullptr;
    // A negative port marks the line as not open, so exchanges fail at once until a device is
    // opened.
    m->meter_msg.serial_port = -1;
    m->baud_rate = 0;
    m->prev_no_response = -1;
    // Stored through shared_store because other threads read it. -1 means not yet known.
    shared_store(&m->meter_msg.no_response, -1);
    m->calibrate_scalings = 0;
    m->calibrate_phase_shift = 0;
    m->steps = 5;
    m->room_temperature = 250;
    m->password_refused = -1;
    m->class_verdict = -1;
    for (int ch = 0; ch < 4; ch++)
    {
        averaged_readings_t *a = &m->av_readings[ch];
        initialise_averagable(slot, &a->voltage, 230.0, 0.01);
        initialise_averagable(slot, &a->fundamental_voltage, 230.0, 0.01);
        initialise_averagable(slot, &a->voltage_thd, 0.0, 0.01);
        initialise_averagable(slot, &a->current, 10.0, 0.01);
        initialise_averagable(slot, &a->fundamental_current, 10.0, 0.01);
        initialise_averagable(slot, &a->current_thd, 0.0, 0.01);
        initialise_averagable(slot, &a->active_power, 2300.0, 0.02);
        initialise_averagable(slot, &a->fundamental_active_power, 2300.0, 0.02);
        initialise_averagable(slot, &a->reactive_power, 2300.0, 0.01);
        initialise_averagable(slot, &a->fundamental_reactive_power, 2300.0, 0.01);
        initialise_averagable(slot, &a->apparent_power, 2300.0, 0.01);
        initialise_averagable(slot, &a->power_factor, 1.0, 0.01);
        initialise_floating_averagable(slot, &a->phase_shift, 0.0, 0.01);
        initialise_averagable(slot, &a->phase_to_phase_angle, 0.0, 0.01);
        initialise_averagable(slot, &a->frequency, 50.0, 0.01);
        initialise_averagable(slot, &a->voltage_channel_dc_estimate, 0.0, 0.01);
        initialise_averagable(slot, &a->current_channel_dc_estimate, 0.0, 0.01);
    }
    initialise_floating_averagable(slot, &m->rtc_error, 0.0, 0.01);
    initialise_floating_averagable(slot, &m->temperature_reading, 12920.0, 0.01);
    initialise_averagable(slot, &m->av_readings[FAKE_PHASE_AGGREGATE].current, 10.0, 0.01);
    // Sent after the reset so the display shows the cleared record when this is the slot under
    // test.
    meter_notify(slot);
}

void update_cal_status(int slot, int mask, int status)
{
    // Bit c of mask selects channel c: mask 5 sets channels 0 and 2, and any bits above bit 3 are
    // ignored.
    for (int c = 0; c < 4; c++)
        if (mask & (1 << c))
            shared_store(&emeter[slot].cal_status[c], status);
}
