/*
 * The table of source drivers by generator type: the one place where a
 * driver registers its thread body, its initiate operation, its readings
 * poll and what its source can put out.
 */
#include "generator/generator-by2463m.h"
#include "generator/generator-kaipu_p3001c.h"
#include "generator/generator-manual.h"
#include "generator/generator-ptc8320m.h"
#include "generator/generator-pts3_3.h"
#include "generator/generator-star.h"
#include "generator/generator-tf9100.h"
#include "generator/generator.h"

// Three star types share one name, thread body and initiate operation: STAR_C differs only in
// having no readings poll and its own output limits. A null in the second-to-last slot means the
// driver registers no set check, as for manual, BY2463M, KaiPu and both PTS types.
static const generator_driver_t generator_drivers[] = {
    {GENERATOR_TYPE_MANUAL, "manual", generator_manual_thread, generator_manual_initiate_update,
     generator_manual_get_settings, nullptr, &generator_manual_output},
    {GENERATOR_TYPE_STAR_A, "star", generator_star_thread, generator_star_initiate_update,
     generator_star_get_settings, generator_star_is_set, &generator_star_output},
    {GENERATOR_TYPE_STAR_B, "star", generator_star_thread, generator_star_initiate_update,
     generator_star_get_settings, generator_star_is_set, &generator_star_output},
    {GENERATOR_TYPE_STAR_C, "star", generator_star_thread, generator_star_initiate_update,
     nullptr, generator_star_is_set, &generator_star_c_output},
    {GENERATOR_TYPE_BY2463M, "by2463m", generator_by2463m_thread, generator_by2463m_initiate_update,
     generator_by2463m_get_settings, nullptr, &generator_by2463m_output},
    {GENERATOR_TYPE_PTC8320M, "ptc8320m", generator_ptc8320m_thread, generator_ptc8320m_initiate_update,
     generator_ptc8320m_get_settings, generator_phase_a_set, &generator_ptc8320m_output},
    {GENERATOR_TYPE_KAIPU_P3001C, "kaipu_p3001c", generator_kaipu_p3001c_thread,
     generator_kaipu_p3001c_initiate_update, generator_kaipu_p3001c_get_settings, nullptr, &generator_kaipu_p3001c_output},
    {GENERATOR_TYPE_PTS3_3, "pts3_3", generator_pts3_3_thread, generator_pts3_3_initiate_update,
     generator_pts3_3_get_settings, nullptr, &generator_pts_output},
    {GENERATOR_TYPE_PTS3_3C, "pts3_3c", generator_pts3_3c_thread, generator_pts3_3c_initiate_update,
     generator_pts3_3c_get_settings, nullptr, &generator_pts_output},
    {GENERATOR_TYPE_TF9100, "tf9100", generator_tf9100_thread, generator_tf9100_initiate_update,
     generator_tf9100_get_settings, generator_phase_a_set, &generator_tf9100_output},
};

// A linear scan of the table that returns the first entry whose type matches. Each type appears
// once, so order does not matter. The pointer refers to the static table, so it stays valid for
// the whole run and must not be freed.
const generator_driver_t *generator_driver(int type)
{
    // Binding by reference makes the returned address point into the table rather than at a
    // loop-local copy.
    for (const generator_driver_t &d : generator_drivers)
        if (d.type == type)
            return &d;
    // An unknown type has no driver, so callers must check for null before using any field.
    return nullptr;
}
