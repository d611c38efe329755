/* The control record, the test pattern and the program-wide settings. */
#include "control/cal-control.h"

#include <cmath>
#include <cstdio>
#include <pthread.h>

cal_control_t cal_control;
// Guards cal_control.requested_settings alone; the two functions below copy the whole structure
// under it, so neither thread sees a half-written set of settings.
static pthread_mutex_t requested_lock = PTHREAD_MUTEX_INITIALIZER;

void cal_control_read_requested(generator_settings_t *out)
{
    pthread_mutex_lock(&requested_lock);
    *out = cal_control.requested_settings;
    pthread_mutex_unlock(&requested_lock);
}

void cal_control_set_requested(const generator_settings_t *s)
{
    pthread_mutex_lock(&requested_lock);
    cal_control.requested_settings = *s;
    pthread_mutex_unlock(&requested_lock);
}
// One entry more than the step limit: as a zero-initialized global, the entry after the last step
// keeps type TEST_TYPE_NULL, which the run reads after advancing to learn that the pattern has
// ended.
test_step_t test_step[MAX_TEST_STEPS + 1];
int num_test_steps = 0;
// The index into test_step of the step the next pass runs; set back to 0 when a run begins.
int current_calibration_step = 0;
int current_class_point = -1;
class_point_t class_point;
test_step_t idle_test;

int test_scaling_limits = 1;
double cal_high_limit = 1.2;
double cal_low_limit = 0.8;
float phase_correction_steps_per_second = 8388608.0f;
int ref_slot = 31;
int use_reference_meter = 1;
int log_individual_readings = 1;
int last_current_range = -1;
/* No password of our own: the configuration's password element sets it. */
uint64_t emeter_password = 0;
int uut_slot = 0;
int initial_meter_consumption_level = 0;
char factory_number[10 + 1];
char serial_number[16 + 1];
char property_number[16 + 1];
uint16_t distributor_password[4];
char run_operator[64 + 1];
double run_ambient_temperature = NAN;
char mass_calibrate_stage[DISPLAY_TEXT_SIZE];
static pthread_mutex_t stage_lock = PTHREAD_MUTEX_INITIALIZER;

void set_progress_stage(const char *text)
{
    pthread_mutex_lock(&stage_lock);
    // The text goes through "%s", never as a format string, and is cut to fit the buffer, always
    // terminated.
    snprintf(mass_calibrate_stage, sizeof(mass_calibrate_stage), "%s", text);
    pthread_mutex_unlock(&stage_lock);
}

void copy_progress_stage(char *out, size_t size)
{
    pthread_mutex_lock(&stage_lock);
    // Read under the same lock as the writer, so a half-rewritten stage is never shown; out must
    // hold size bytes.
    snprintf(out, size, "%s", mass_calibrate_stage);
    pthread_mutex_unlock(&stage_lock);
}
int mass_calibrate_progress = 0;
int mass_calibrate_sub_progress = 0;
char current_prompt[DISPLAY_TEXT_SIZE];
char current_status_prompt[DISPLAY_TEXT_SIZE];
char current_alert_prompt[DISPLAY_TEXT_SIZE];
FILE *log_file = nullptr;

pthread_mutex_t serial_write_lock;
pthread_mutex_t port_lock;
pthread_mutex_t cal_lock;

pthread_t gen_thread;
pthread_t ref_meter_thread;
pthread_t cal_control_thread;
