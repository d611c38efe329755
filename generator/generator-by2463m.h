/* BY2463M source driver: a single-phase source that is also read as the
   bench's reference meter on its own line. */
#ifndef CALBENCH_GENERATOR_BY2463M_H
#define CALBENCH_GENERATOR_BY2463M_H

#include "control/cal-control.h"
#include "generator/generator.h"

void *generator_by2463m_thread(void *arg);
void generator_by2463m_initiate_update(void);
/* The reading of every tick, a handshake and the four readings; it stops
   between handshake attempts and between readings for a waiting settings
   request. 0. */
int generator_by2463m_get_settings(void);
void generator_by2463m_update_settings(void);
/* The handshake: 1 once acknowledged, 0 when BY2463M_ACK_ATTEMPTS went
   unanswered. */
int test_ack(void);
void generator_bj_conf(void);
int get_ref_meter_values(void);

/* The set-source message for a request; 7, or 0 when the current does not
   fit its two bytes or, with a current, the angle has no power-factor code
   (nothing to send). last_voltage is phase A's voltage
   last recorded: after a stop (0 V) the message restarts the source. */
int by2463m_set_source_message(const generator_settings_t *r, double last_voltage, unsigned char out[7]);
/* The power-factor code for a phase angle (degrees, the settings'
   convention: a leading angle negative), matched within
   GENERATOR_ANGLE_TOLERANCE of the angle each code stands for; -1 when the
   source has no code for it. */
int by2463m_power_factor_code(double phase_shift);
int by2463m_current_range_code(double current);
int by2463m_voltage_range(double voltage);

/* Handshakes tried before the source counts as silent (each waits 500 ms);
   tests shorten the reading's 30-second wait. */
enum { BY2463M_ACK_ATTEMPTS = 10 };
#define BY2463M_READ_TIMEOUT_MS 30000
extern int by2463m_read_timeout_ms;

/* What the source can put out. */
extern const generator_output_t generator_by2463m_output;

#endif
