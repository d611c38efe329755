/*
 * The meter's dumps: its calibration image and phase table in the run log,
 * and the per-meter readings log, one line per complete set of readings,
 * meter beside reference, flushed at once so that nothing measured is lost
 * when the program is killed.
 */
#include "meter/meter-dumps.h"

#include <cstdio>
#include <ctime>

#include "control/cal-control.h"
#include "control/shared-access.h"
#include "meter/meter-averaging.h"
#include "meter/meter-logs.h"
#include "meter/meter-record.h"
#include "refmeter/ref-meter-control.h"

// True only when the meter supports phase correction without the dynamic variant. Only in that
// case is the single phase_correction value printed, for the phase channels and for the neutral
// alike.
static int static_phase_correction(const emeter_t *m)
{
    return m->phase_correction_supported && !m->dynamic_phase_correction_supported;
}

// Prints the in-memory image m->info_data rather than a fresh read. get_calibration_data calls it
// after an upload and set_calibration_data calls it before a download, so the log shows what was
// read or what is about to be written. Each optional line follows the meter's feature flags, so
// meters with different features give logs of different length.
void log_calibration_data(int slot)
{
    const emeter_t *m = &emeter[slot];
    const info_data_t *d = &m->info_data;
    int limp = m->limp_mode_supported;
    int mp = m->measured_parameters;

    meter_log("%2d: Calibration status = %d\n", slot, d->header.calibration_status);
    // Capped at three phase channels, as in the upload and download loops; the neutral record is
    // printed separately below.
    for (int c = 0; c < m->num_phases && c < 3; c++)
    {
        const info_phase_t *p = &d->phase[c];
        meter_log("%2d: Voltage DC estimate = %d\n", slot, p->V_DC_estimate);
        if (limp)
            meter_log("%2d: Voltage DC limp estimate = %d\n", slot, p->V_DC_limp_estimate);
        meter_log("%2d: Voltage AC offset = %d\n", slot, (int) p->V_AC_offset);
        meter_log("%2d: Current DC estimate = %d\n", slot, p->I_DC_estimate);
        if (limp)
            meter_log("%2d: Current DC limp estimate = %d\n", slot, p->I_DC_limp_estimate);
        meter_log("%2d: Current AC offset = %d\n", slot, (int) p->I_AC_offset);
        if (static_phase_correction(m))
            meter_log("%2d: Phase correction = %d\n", slot, p->phase_correction);
        // Bit 0x08 of measured_parameters gates the voltage RMS scaling, 0x10 the current RMS
        // scaling and 0x01 the power scaling. clear_in_memory_info_table restores defaults under
        // the same bits.
        if (mp & 0x08)
        {
            meter_log("%2d: RMS voltage scaling factor = %d\n", slot, p->V_rms_scale_factor);
            if (limp)
                meter_log("%2d: RMS voltage limp mode scaling factor = %d\n", slot,
                          p->V_rms_limp_scale_factor);
        }
        if (mp & 0x10)
        {
            meter_log("%2d: Live RMS current scaling factor = %d\n", slot, p->I_rms_scale_factor);
            if (limp)
                meter_log("%2d: Live RMS current limp mode scaling factor = %d\n", slot,
                          p->I_rms_limp_scale_factor);
        }
        if (mp & 0x01)
            meter_log("%2d: Live power scaling factor = %d\n", slot, p->P_scale_factor);
    }
    if (m->neutral_monitored)
    {
        // The neutral uses the same record type at FAKE_PHASE_NEUTRAL. It has no voltage channel,
        // so only its current, phase and power fields are printed.
        const info_phase_t *p = &d->phase[FAKE_PHASE_NEUTRAL];
        meter_log("%2d: Neutral I DC estimate = %d\n", slot, p->I_DC_estimate);
        if (limp)
            meter_log("%2d: Neutral DC limp estimate = %d\n", slot, p->I_DC_limp_estimate);
        meter_log("%2d: Neutral AC offset = %d\n", slot, (int) p->I_AC_offset);
        if (static_phase_correction(m))
            meter_log("%2d: Phase correction = %d\n", slot, p->phase_correction);
        if (mp & 0x10)
        {
            meter_log("%2d: Neutral RMS current scaling factor = %d\n", slot, p->I_rms_scale_factor);
            if (limp)
                meter_log("%2d: Neutral RMS current limp mode scaling factor = %d\n", slot,
                          p->I_rms_limp_scale_factor);
        }
        if (mp & 0x01)
            meter_log("%2d: Neutral power scaling factor = %d\n", slot, p->P_scale_factor);
    }
    if (m->temperature_supported)
    {
        meter_log("%2d: Temperature at calibration = %d\n", slot, d->temperature_at_calibration);
        meter_log("%2d: Temperature offset = %d\n", slot, d->temperature_offset);
        meter_log("%2d: Temperature scaling = %d\n", slot, d->temperature_scaling);
    }
    if (m->corrected_rtc_supported)
        meter_log("%2d: Crystal correction = %d\n", slot, (int) d->crystal_base_correction);
    // %.2d pads each field to two digits, so a month of 3 prints as 03. cal_year holds years since
    // 2000, the way set_calibration_data stores it.
    meter_log("%2d: Calibration date = %.2d/%.2d/%.2d %.2d:%.2d:%.2d\n", slot, d->cal_year,
              d->cal_month, d->cal_day, d->cal_hour, d->cal_minute, d->cal_second);
    /* The identification fields need not be terminated: print at most their
       width. */
    if (m->serial_number[0])
        meter_log("%2d: Serial number '%.*s'\n", slot, (int) sizeof(m->serial_number),
                  m->serial_number);
    if (m->factory_number[0])
        meter_log("%2d: Factory number '%.*s'\n", slot, (int) sizeof(m->factory_number),
                  m->factory_number);
    /* The distributor password is the operator's secret: the log only says
       whether there is one, as for the meter password. */
    int password_set = 0;
    // The four words are ORed into one flag, so a single nonzero word is enough to report a
    // password.
    for (int w = 0; w < 4; w++)
        password_set |= m->distributor_password[w] != 0;
    if (password_set)
        meter_log("%2d: Distributor password is set\n", slot);
    else
        meter_log("%2d: Distributor password is not set\n", slot);
    if (m->property_number[0])
        meter_log("%2d: Property number '%.*s'\n", slot, (int) sizeof(m->property_number),
                  m->property_number);
}

// Only channels whose bit is set in valid_phases are printed; for example, 0x0B prints channels 0,
// 1 and 3. Each entry shows its phase byte, then its gain byte: the pair that
// set_phase_correction_table packs into one word.
void log_phase_shift_table(int slot)
{
    const emeter_t *m = &emeter[slot];
    for (int c = 0; c < 4; c++)
    {
        if (!(m->valid_phases & (1 << c)))
            continue;
        const phase_corr_t *t = &m->phase_corr[c];
        meter_log("%2d: %d frequency phase factor = %d\n", slot, c, t->frequency_phase_factor);
        meter_log("%2d: %d frequency gain factor = %d\n", slot, c, t->frequency_gain_factor);
        for (int s = 0; s < PHASE_CORR_USED_ENTRIES; s++)
            meter_log("%2d: %d phase corr[%2d] = %3d, %3d\n", slot, c, s, t->step[s][0],
                      t->step[s][1]);
    }
}

// Builds the whole line in one buffer and writes it with a single fprintf. The line holds the UTC
// time of day with milliseconds, then 'R' with the reference meter's voltage, current, active and
// reactive power for the three phases, then 'U' with the same four values from this meter. Returns
// -1 without writing when the slot has no log file.
int log_readings_set_at(int slot, const struct timeval *now)
{
    emeter_t *m = &emeter[slot];
    FILE *f = m->log_file;
    if (!f)
        return -1;

    char line[1024];
    int n = 0;
    struct tm utc;
    time_t secs = now->tv_sec;
    gmtime_r(&secs, &utc);
    // Milliseconds come from tv_usec by truncation: 123999 us prints as .123.
    n += snprintf(line + n, sizeof(line) - n, "%02d:%02d:%02d.%03d, R", utc.tm_hour, utc.tm_min,
                  utc.tm_sec, (int) (now->tv_usec / 1000));
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
    {
        // The reference readings are global, so every slot's line written at a given moment
        // carries the same R values. They are read through shared_load.
        const ref_meter_phase_t *r = &ref_meter_readings.phase[ph];
        n += snprintf(line + n, sizeof(line) - n, ", %.3f, %.6f, %.4f, %.4f",
                      shared_load(&r->voltage), shared_load(&r->current),
                      shared_load(&r->active_power),
                      shared_load(&r->reactive_power));
    }
    n += snprintf(line + n, sizeof(line) - n, ", U");
    for (int ph = PHASE_RED; ph <= PHASE_BLUE; ph++)
    {
        // The meter side takes latest_sample of each averaged reading, in the same order as the
        // reference side, so the columns pair up phase by phase and quantity by quantity.
        averaged_readings_t *a = &m->av_readings[ph];
        n += snprintf(line + n, sizeof(line) - n, ", %.3f, %.6f, %.4f, %.4f",
                      latest_sample(slot, &a->voltage), latest_sample(slot, &a->current),
                      latest_sample(slot, &a->active_power), latest_sample(slot, &a->reactive_power));
    }
    fprintf(f, "%s\n", line);
    fflush(f);
    return 0;
}

// The same line, stamped with the current wall-clock time from gettimeofday.
int log_readings_set(int slot)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return log_readings_set_at(slot, &now);
}
