/*
 * The table of reference-meter threads by model: the one place where a
 * model's thread registers.
 */
#include "refmeter/hc3100.h"
#include "refmeter/ref-meter-control.h"
#include "refmeter/ref-meter-mixed.h"

static const ref_meter_driver_t ref_meter_drivers[] = {
    {REF_METER_TYPE_MANUAL, "manual", reference_emeter_manual_thread, 1, 0.0, nullptr},
    {REF_METER_TYPE_STAR_6502, "star-6502", reference_emeter_star_s6502_thread, 1, 0.0, nullptr},
    {REF_METER_TYPE_BY2463M, "by2463m", reference_emeter_by2463m_thread, 1, 0.0, nullptr},
    {REF_METER_TYPE_BY2463M_X, "by2463m-x", reference_emeter_by2463m_thread, 1, 0.0, nullptr},
    /* Reached through the PTC8320M source's line. */
    {REF_METER_TYPE_HSIANG_CHENG_HC3100, "hsiang-cheng-hc3100", reference_emeter_hsiang_cheng_hc3100_thread, 1, 0.0,
     nullptr},
    /* The bench systems' readings come from their generator driver; the
       KaiPu P3001C's carry power in hundredths of a watt. */
    {REF_METER_TYPE_KAIPU_P3001C, "kaipu-p3001c", reference_emeter_kaipu_p3001c_thread, 1, 0.01, nullptr},
    {REF_METER_TYPE_PTS3_3, "pts3_3", reference_emeter_pts3_3_thread, 1, 0.0, nullptr},
    {REF_METER_TYPE_PTS3_3C, "pts3_3c", reference_emeter_pts3_3c_thread, 1, 0.0, nullptr},
    /* The TF9100 only sends: nothing ever fills the readings. */
    {REF_METER_TYPE_TF9100, "tf9100", reference_emeter_tf9100_thread, 0, 0.0, nullptr},
    /* Separate instruments on ports of their own. */
    {REF_METER_TYPE_MIXED, "mixed", reference_emeter_mixed_thread, 1, 0.0, &mixed_instruments},
};

const ref_meter_driver_t *reference_emeter_driver(int type)
{
    for (const ref_meter_driver_t &d : ref_meter_drivers)
        if (d.type == type)
            return &d;
    return nullptr;
}

double ref_meter_power_resolution(void)
{
    const ref_meter_driver_t *d = reference_emeter_driver(ref_meter_readings.type);
    return d != nullptr ? d->power_resolution_w : 0.0;
}
