/*
 * The calibration tasks of a meter thread: the calibration data checked
 * and replaced, the leads that carry current, the measurements at the test
 * currents, the factors and phase tables computed and written, the
 * verifications, the limp-mode test, the clock and the consumption set at
 * the end of a run.
 */
#include "meter/calibration-tasks.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "control/shared-access.h"
#include "meter/acceptance.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-averaging.h"
#include "meter/meter-calibration.h"
#include "meter/meter-info-table.h"
#include "meter/meter-dumps.h"
#include "meter/meter-logs.h"
#include "meter/meter-task.h"
#include "results/results-recorder.h"

#define LIMP_TEST_TRIES 5
#define ACTIVE_POWER_THRESHOLD 10000.0

static int in_limits(double factor, double def)
{
    return factor >= def * cal_low_limit && factor <= def * cal_high_limit;
}

/* Which present channels hold calibration data out of range of the
   defaults; also records the verdict per channel. */
static int failing_channels(int slot)
{
    emeter_t *m = &emeter[slot];
    int limp = m->limp_mode_supported;
    int mp = m->measured_parameters;
    int static_pc = m->phase_correction_supported && !m->dynamic_phase_correction_supported;
    int failing = 0;

    for (int c = 0; c < 4; c++)
    {
        m->calibration_data_not_ok[c] = 0;
        if (!(m->valid_phases & (1 << c)))
            continue;
        const info_phase_t *p = &m->info_data.phase[c];
        const default_scaling_t *d = &m->default_scaling[c];
        int ok = 1;
        if (mp & 0x10)
        {
            ok &= in_limits(p->I_rms_scale_factor, d->I_RMS);
            if (limp)
                ok &= in_limits(p->I_rms_limp_scale_factor, d->I_RMS_limp);
        }
        if (mp & 0x01)
            ok &= in_limits(p->P_scale_factor, d->active_power);
        if (c < FAKE_PHASE_NEUTRAL && (mp & 0x08))
        {
            ok &= in_limits(p->V_rms_scale_factor, d->V_RMS);
            if (limp)
                ok &= in_limits(p->V_rms_limp_scale_factor, d->V_RMS_limp);
        }
        if (static_pc)
            ok &= (p->phase_correction == 0);
        if (!ok)
        {
            m->calibration_data_not_ok[c] = 1;
            failing |= 1 << c;
        }
    }
    return failing;
}

static void log_image_read(int slot)
{
    emeter[slot].transfer_ptr = 0;
    meter_log("%2d: Calibration data from the meter:\n", slot);
    log_calibration_data(slot);
}

void task_prepare_cal_parameters(int slot, meter_thread_state_t *st)
{
    /* Not even this runs for a meter that has failed earlier in the run (its
       clock setting, say): it stays failed until the run ends. */
    if (task_refused(slot, st, 1))
        return;
    update_cal_status(slot, 0x0F, CAL_STATUS_INACTIVE);
    st->image_final = 0;
    if (!meter_upload_calibration_data(slot))
    {
        task_fail(slot, st, "Calibration data read");
        return;
    }
    log_image_read(slot);
    int failing = failing_channels(slot);
    if (failing == 0)
    {
        meter_log("%2d: Info memory OK\n", slot);
    }
    else
    {
        meter_log("%2d: Replacing info memory\n", slot);
        clear_in_memory_info_table(slot, 0x10 | failing);
        if (const char *what = meter_write_image(slot, 0))
        {
            task_fail(slot, st, what);
            return;
        }
    }
    task_complete(slot, 1);
}

/* The power above which a lead counts as carrying current: 10 kW, or a
   tenth of the meter's rated power per element (nominal voltage times
   maximum current) where that is less, so that a transformer-operated
   meter (1 A, 6 A at most) has active leads at currents it can carry. */
static double active_power_threshold(int slot)
{
    const emeter_t *m = &emeter[slot];
    double rated = 0.1 * shared_load(&m->nominal_voltage) * shared_load(&m->maximum_current);
    return rated > 0.0 && rated < ACTIVE_POWER_THRESHOLD ? rated : ACTIVE_POWER_THRESHOLD;
}

void task_check_active_leads(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    if (st->failed)
    {
        st->active_leads = 0;
        task_complete(slot, 2);
        return;
    }
    /* A new set of leads: no image written before counts for them. */
    st->image_final = 0;
    int all_read = 1;
    for (int c = 0; c < 4; c++)
    {
        if (!meter_get_readings(slot, c, 1))
        {
            all_read = 0;
            break;
        }
    }
    /* Judged on the reading just taken: the average may still hold the
       power from before the bench took the step's settings. */
    st->active_leads = 0;
    double threshold = active_power_threshold(slot);
    for (int c = 0; c < 4; c++)
        if (latest_sample(slot, &m->av_readings[c].active_power) > threshold)
            st->active_leads |= 1 << c;
    if (!all_read)
    {
        task_fail(slot, st, "Active lead check");
        return;
    }
    if (task_refused_without_leads(slot, st, 1))
        return;
    update_cal_status(slot, st->active_leads, CAL_STATUS_STEP_COMPLETE);
    task_complete(slot, 1);
}

void task_prepare_phase_correction_table(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    if (task_refused(slot, st, 1))
        return;
    if (!m->dynamic_phase_correction_supported)
    {
        task_complete(slot, 1);
        return;
    }
    task_in_progress(slot, st);
    if (!get_phase_correction_table(slot))
    {
        task_fail(slot, st, "Phase correction table load");
        return;
    }
    if (!check_phase_correction_settings(slot, st->active_leads))
    {
        meter_log("%2d: Replacing phase correction table\n", slot);
        clear_in_memory_phase_correction_table(slot, st->active_leads);
        set_phase_correction_table(slot);
    }
    else
    {
        meter_log("%2d: phase correction table OK\n", slot);
    }
    task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

/* Final (which_step -1, mode 1) or rough (a test step, mode 0) update of the
   scaling factors. Only a final image written and read back lets the meter
   be shown calibrated at the end of the run. */
void task_update_cal_parameters(int slot, meter_thread_state_t *st, int which_step, int mode)
{
    if (task_refused(slot, st, 0) || task_refused_without_leads(slot, st, 0))
        return;
    task_in_progress(slot, st);
    st->image_final = 0;
    const char *what = nullptr;
    info_data_t before = emeter[slot].info_data;
    if (!generate_info_table(slot, which_step, st->active_leads))
        what = "Calibration update";
    else
        what = meter_write_image(slot, mode);
    /* A meter with dynamic phase correction builds its phase table from the
       same test currents in the update that follows: they are kept for it,
       and that update clears them. */
    if (what || !(mode && emeter[slot].dynamic_phase_correction_supported))
        reset_test_currents(slot);
    if (what)
    {
        task_fail(slot, st, what);
        return;
    }
    /* What went into the meter, beside what it held. */
    for (int c = 0; c < 4; c++)
        if (st->active_leads & (1 << c))
            results_add_factors(slot, c, &before.phase[c], &emeter[slot].info_data.phase[c]);
    st->image_final = mode != 0;
    task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

void task_update_phase_correction(int slot, meter_thread_state_t *st, int which_step)
{
    if (task_refused(slot, st, 1) || task_refused_without_leads(slot, st, 1))
        return;
    if (!emeter[slot].dynamic_phase_correction_supported)
    {
        reset_test_currents(slot);
        task_complete(slot, 1);
        return;
    }
    task_in_progress(slot, st);
    /* The final table interpolates between test currents: with fewer than
       two there is nothing to build it from. The table reaches no meter, so
       the meter has not failed for that. */
    if (which_step < 0 && emeter[slot].num_unity_test_currents < 2)
    {
        meter_log("%2d: No test currents to build the phase table from\n", slot);
        reset_test_currents(slot);
        task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
        return;
    }
    int ok = generate_phase_shift_table(slot, which_step, st->active_leads) &&
             set_phase_correction_table(slot);
    reset_test_currents(slot);
    if (!ok)
    {
        task_fail(slot, st, "Phase correction update");
        return;
    }
    meter_log("%2d: Phase correction table built, not written - no command carries it to the meter\n", slot);
    task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

/* The information update is a run of its own: the meter takes part whatever
   happened before. */
void task_update_meter_info(int slot, meter_thread_state_t *st)
{
    update_cal_status(slot, 0x0F, CAL_STATUS_INACTIVE);
    st->failed = 0;
    st->image_final = 0;
    if (!meter_upload_calibration_data(slot))
    {
        task_fail(slot, st, "Calibration data read");
        return;
    }
    log_image_read(slot);
    meter_log("%2d: Updating info memory\n", slot);
    if (const char *what = meter_write_image(slot, 0))
    {
        task_fail(slot, st, what);
        return;
    }
    task_complete(slot, 1);
}

/* Ends a measurement whose snapshots calibrate the meter. The snapshots of
   a completed one go on record, as points of the given kind, as the values
   the factors are computed from, so that a calibration can be audited from
   the results alone. */
static void end_snapshots(int slot, meter_thread_state_t *st, int result, int ok_leads, const char *test,
                          int step, const char *what_failed, const char *kind, readings_t *const meter[4],
                          readings_t *const ref[4])
{
    if (task_cut_short(slot, st, result, ok_leads, test, step, what_failed))
        return;
    if (const test_step_t *t = task_running_step())
        for (int c = 0; c < 4; c++)
            if (st->active_leads & (1 << c))
                results_add_point(slot, c, kind, t, meter[c], ref[c], 0.0, -1);
    task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}

/* Measurement at one test current: read until every active lead has a
   snapshot beside the reference of the same passes, within the settle
   limit. The paired values go on record as the meter's errors before
   calibration: they are what the factors are computed from. */
void task_test(int slot, meter_thread_state_t *st, int test_step_index, int kind)
{
    emeter_t *m = &emeter[slot];
    if (task_refused(slot, st, 1) || task_refused_without_leads(slot, st, 1))
        return;
    task_in_progress(slot, st);
    m->current_phase_test_step = test_step_index;
    invalidate_readings(slot, st->active_leads, (test_step_index <= 1) ? 0.02f : 0.01f);

    int *counter = (kind == SNAPSHOT_UNITY) ? &m->num_unity_test_currents
                                            : &m->num_60deg_test_currents;
    int index = *counter;
    if (index < 0 || index >= MAX_TEST_CURRENTS)
    {
        meter_log("%2d: No room for test current %d\n", slot, index);
        task_fail(slot, st, nullptr);
        return;
    }

    readings_t *meter[4], *ref[4];
    for (int c = 0; c < 4; c++)
    {
        meter[c] = &m->readings[c][kind][index];
        ref[c] = &m->ref_readings[c][kind][index];
    }
    int ok_leads;
    paired_reference_t rings[4];
    int result = task_measure(slot, st, 1, meter, ref, &ok_leads, rings, 0);
    (*counter)++;
    int unity = kind == SNAPSHOT_UNITY;
    end_snapshots(slot, st, result, ok_leads, unity ? "unity" : "60 degree", test_step_index,
                  unity ? "Unity test" : "60 degree test", "test", meter, ref);
}

/* Verification at the step's settings: each active lead's power error
   against the step's limit. Nothing in the meter changes. A lead that
   passes shows green, one that fails red; a lead that failed at an earlier
   verification of the run stays red. A failed verification is not a failed
   meter: it is verified at the run's other points too. */
void task_verify(int slot, meter_thread_state_t *st)
{
    if (task_refused(slot, st, 1) || task_refused_without_leads(slot, st, 1))
        return;
    const test_step_t *t = task_running_step();
    if (!t)
    {
        task_complete(slot, 2);
        return;
    }
    readings_t meter[4], ref[4];
    paired_reference_t rings[4];
    int ok_leads;
    int result = task_measure_in_place(slot, st, meter, ref, rings, &ok_leads, 0);
    if (task_cut_short(slot, st, result, ok_leads, "verification", shared_load(&current_calibration_step),
                              "Verification"))
        return;
    for (int c = 0; c < 4; c++)
    {
        if (!(st->active_leads & (1 << c)))
            continue;
        double error = results_error_pct(meter[c].active_power, ref[c].active_power);
        int passed = std::fabs(error) <= t->limit;
        meter_log("%2d: Verification channel %d at %.3fA %.1f deg: error %.4f%% limit %.3f%% - %s\n", slot, c,
                  t->current, t->phase, error, t->limit, passed ? "passed" : "FAILED");
        if (!passed)
            st->verify_failed |= 1 << c;
        results_add_point(slot, c, "verify", t, &meter[c], &ref[c], t->limit, passed);
    }
    update_cal_status(slot, st->active_leads & ~st->verify_failed, meter_calibrated_status(slot));
    update_cal_status(slot, st->active_leads & st->verify_failed, CAL_STATUS_FAILED);
    task_complete(slot, 1);
}

/* Limp-mode measurement: readings with extra attempts (a meter in limp mode
   answers slowly), one snapshot per active lead, within the settle limit. */
void task_test_limp_mode(int slot, meter_thread_state_t *st)
{
    emeter_t *m = &emeter[slot];
    if (task_refused(slot, st, 1) || task_refused_without_leads(slot, st, 1))
        return;
    if (!m->limp_mode_supported)
    {
        task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
        return;
    }
    task_in_progress(slot, st);
    m->current_phase_test_step = 0;
    invalidate_readings(slot, st->active_leads, 0.01f);

    readings_t *meter[4], *ref[4];
    for (int c = 0; c < 4; c++)
    {
        meter[c] = &m->readings[c][SNAPSHOT_LIMP][0];
        ref[c] = &m->ref_readings[c][SNAPSHOT_LIMP][0];
    }
    int ok_leads;
    paired_reference_t rings[4];
    int result = task_measure(slot, st, LIMP_TEST_TRIES, meter, ref, &ok_leads, rings, 0);
    end_snapshots(slot, st, result, ok_leads, "limp-mode", 0, "Limp-mode test", "limp", meter, ref);
}

void task_set_rtc(int slot, meter_thread_state_t *st)
{
    if (task_refused(slot, st, 0))
        return;
    task_in_progress(slot, st);
    int ok = meter_send_password(slot) && meter_set_datetime(slot);
    reset_test_currents(slot);
    if (ok)
    {
        task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
        return;
    }
    meter_log_if_refused(slot, "Clock write");
    task_fail(slot, st, "Clock setting");
}

/* The last task of a run. The meter is shown calibrated only when its final
   image went in and was read back in this run. */
void task_check_ok(int slot, meter_thread_state_t *st)
{
    if (task_refused(slot, st, 0) || task_refused_without_leads(slot, st, 0))
        return;
    task_in_progress(slot, st);
    int ok = meter_send_password(slot) &&
             meter_set_consumption(slot, (uint64_t) (int64_t) initial_meter_consumption_level);
    reset_test_currents(slot);
    if (!ok)
    {
        meter_log_if_refused(slot, "Consumption write");
        task_fail(slot, st, "Consumption setting");
        return;
    }
    if (st->image_final)
    {
        if (emeter[slot].dynamic_phase_correction_supported)
            meter_log("%2d: Scaling factors written, phase error not corrected - no command carries the phase "
                      "correction table to the meter\n",
                      slot);
        task_finish(slot, st, meter_calibrated_status(slot), 1);
        return;
    }
    meter_log("%2d: No final calibration data written in this run - not shown calibrated\n", slot);
    task_finish(slot, st, CAL_STATUS_STEP_COMPLETE, 1);
}
