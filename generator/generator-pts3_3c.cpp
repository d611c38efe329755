/* PTS3.3C source driver: the bench's source and reference meter in one. */
#include "generator/generator-pts3_3.h"

#include "benchproto/pts3_3c.h"
#include "generator/generator-pts.h"
#include "generator/generator.h"

// The PTS3.3C library's configure, start and readings functions; the trailing 1 sends an inactive
// phase's angle as 0.
static const pts_driver_t pts3_3c_driver = {
    pts3_3c_configure_generator,
    pts3_3c_start_generator,
    pts3_3c_get_reference_meter_readings,
    1,
};

static int apply(const generator_settings_t *r)
{
    return pts_driver_apply(&pts3_3c_driver, r);
}

static int read_reference(void)
{
    return pts_driver_read_reference(&pts3_3c_driver);
}

// The operations the shared bench loop calls in turn: its banner, stop, settings log, apply, took
// and reference read.
static const bench_system_t pts3_3c_system = {
    "Generator thread pts3_3c\n", pts3_3c_stop_generator, pts_driver_log_settings, apply, pts_driver_took, read_reference,
};

void *generator_pts3_3c_thread(void *arg)
{
    (void) arg;
    return pts_driver_thread(&pts3_3c_system);
}

void generator_pts3_3c_initiate_update(void)
{
    generator_post_update();
}

int generator_pts3_3c_get_settings(void)
{
    // Returns 0 without touching the line; the readings come through read_reference and the
    // readings callback.
    return 0;
}

void generator_pts3_3c_update_settings(void)
{
    bench_system_update_settings(&pts3_3c_system);
}

// The library's host hooks forward to the shared bodies, so both benches log and use the line the
// same way.
int pts3_3c_send_message(const char *text)
{
    return pts_host_send(text);
}

int pts3_3c_get_response_bytes(char *buf, int max)
{
    return pts_host_receive(buf, max);
}

int pts3_3c_update_waiting(void)
{
    return generator_update_waiting();
}

void pts3_3c_reference_readings_callback(pts3_3c_reference_meter_report_t *report)
{
    pts_host_readings(report);
}

void pts3_3c_received_message_callback(const char *text, int len)
{
    pts_host_received(text, len);
}
