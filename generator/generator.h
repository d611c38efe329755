/*
 * The generator record shared by every subsystem, the requested/current
 * settings hand-off and the thread entry that runs the configured source's
 * driver.
 */
#ifndef CALBENCH_GENERATOR_H
#define CALBENCH_GENERATOR_H

#include <pthread.h>

#include "control/cal-control.h"

enum
{
    GENERATOR_TYPE_MANUAL = 0,
    GENERATOR_TYPE_STAR_A = 1,
    GENERATOR_TYPE_STAR_B = 2,
    GENERATOR_TYPE_STAR_C = 3,
    GENERATOR_TYPE_BY2463M = 4,
    GENERATOR_TYPE_PTC8320M = 5,
    GENERATOR_TYPE_KAIPU_P3001C = 6,
    GENERATOR_TYPE_PTS3_3 = 7,
    GENERATOR_TYPE_PTS3_3C = 8,
    GENERATOR_TYPE_TF9100 = 9
};

/* What the source itself reports back; one record per phase. */
typedef struct
{
    double voltage[3];
    double current[3];
    double phase_shift[3];
    double frequency;
    int alarm;
    int voltage_percentage;
    int voltage_range;
    int current_percentage;
    int current_range;
} generator_readings_t;

typedef struct
{
    pthread_t thread;
    char *device_name;
    int port;
    int baud_rate;
    int type;
    int log_requests;
    int log_responses;
    int prev_no_response;
    int no_response; /* -1 unknown or busy, 0 answering, 1 not answering */
    int response_failures;
    int prev_alarm;
    int rx_messages;
    int continue_operation;
    int num_phases;
    generator_settings_t previous_settings;
    generator_settings_t requested_settings;
    generator_settings_t current_settings;
    generator_readings_t current_readings[3];
} generator_t;

extern generator_t generator;

void generator_initialise_working_data(void);
void *generator_thread(void *arg);

#endif
