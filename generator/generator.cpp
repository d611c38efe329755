/*
 * Generator framework: the generator record, the requested/current hand-off
 * with its wake-up, the thread entry that runs the configured driver, and
 * the helpers every driver shares (port opening, lock failures, link-state
 * accounting, request/response traces).
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"

#include <cmath>
#include "control/display-codes.h"
#include "serial/serial.h"

generator_t generator;
generator_wake_t gen_wake;

/* Set when the generator thread has ended. */
static int generator_ended = 0;

/* The settings hand-off: requested_settings and current_settings are
   written and compared under this lock. Requests are numbered as they are
   posted; the driver records which one it last tried and whether the
   source took it. */
static pthread_mutex_t settings_lock = PTHREAD_MUTEX_INITIALIZER;
// A failure counts only while tried_number equals request_number, so any post after the failed
// request clears it for waiting clients.
static int request_number = 0;
static int tried_number = 0;
static int tried_failed = 0;

// pthread_once lets the driver thread and posting clients each initialise gen_wake on first use,
// whichever comes first.
static pthread_once_t gen_wake_once = PTHREAD_ONCE_INIT;

static void init_gen_wake(void)
{
    generator_wake_init(&gen_wake);
}

// Traces go nowhere without a log file; each line is flushed at once so it reaches the file even
// if the program stops.
static void gen_write(const std::string &line)
{
    if (log_file == nullptr)
        return;
    fwrite(line.data(), 1, line.size(), log_file);
    fflush(log_file);
}

// Resets everything for a new run: the link state starts unknown (-1), request counters restart at
// 0, a wake-up left pending from before is dropped, and the generator counts as available again.
void generator_initialise_working_data(void)
{
    memset(&generator, 0, sizeof(generator));
    generator.prev_no_response = -1;
    shared_store(&generator.no_response, -1);
    generator.num_phases = 3;
    pthread_mutex_lock(&settings_lock);
    request_number = tried_number = tried_failed = 0;
    pthread_mutex_unlock(&settings_lock);
    pthread_once(&gen_wake_once, init_gen_wake);
    pthread_mutex_lock(&gen_wake.lock);
    gen_wake.pending = 0;
    pthread_mutex_unlock(&gen_wake.lock);
    __atomic_store_n(&generator_ended, 0, __ATOMIC_RELEASE);
}

/* --- Wake-up ------------------------------------------------------------- */

void generator_wake_init(generator_wake_t *w)
{
    pthread_mutex_init(&w->lock, nullptr);
    monotonic_cond_init(&w->cond);
    w->pending = 0;
}

// Posts add to the count rather than set a flag, so two posts before the driver wakes give two
// updates.
void generator_wake_post(generator_wake_t *w)
{
    pthread_mutex_lock(&w->lock);
    w->pending++;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

int generator_wake_take(generator_wake_t *w)
{
    int taken = 0;
    pthread_mutex_lock(&w->lock);
    if (w->pending > 0)
    {
        w->pending--;
        taken = 1;
    }
    pthread_mutex_unlock(&w->lock);
    return taken;
}

int generator_wake_wait(generator_wake_t *w, int timeout_ms)
{
    // The deadline is on the monotonic clock, so a change of wall-clock time neither stretches nor
    // cuts the wait.
    const struct timespec deadline = monotonic_deadline(timeout_ms);

    int event = GENERATOR_EVENT_TICK;
    pthread_mutex_lock(&w->lock);
    /* Loop over spurious wake-ups; a post made before the wait began is
       still pending here and is taken at once. */
    while (w->pending == 0)
        if (pthread_cond_timedwait(&w->cond, &w->lock, &deadline) == ETIMEDOUT)
            break;
    // Pending is checked again after a time-out: a post that arrived just as the wait timed out is
    // still taken as a wake-up.
    if (w->pending > 0)
    {
        w->pending--;
        event = GENERATOR_EVENT_WAKE;
    }
    pthread_mutex_unlock(&w->lock);
    return event;
}

void generator_post_update(void)
{
    pthread_once(&gen_wake_once, init_gen_wake);
    generator_wake_post(&gen_wake);
}

int generator_update_waiting(void)
{
    pthread_once(&gen_wake_once, init_gen_wake);
    pthread_mutex_lock(&gen_wake.lock);
    // Only looks: the wake-up stays pending for the driver to take.
    int waiting = gen_wake.pending > 0;
    pthread_mutex_unlock(&gen_wake.lock);
    return waiting;
}

/* --- Hand-off ------------------------------------------------------------ */

void *generator_thread(void *arg)
{
    pthread_once(&gen_wake_once, init_gen_wake);
    run_log("Generator thread\n");
    /* The start request: every output off, 50 Hz. */
    pthread_mutex_lock(&settings_lock);
    for (int p = 0; p < 3; p++)
    {
        generator.requested_settings.phase[p].voltage = 0.0;
        generator.requested_settings.phase[p].current = 0.0;
        generator.requested_settings.phase[p].phase_shift = 0.0;
    }
    generator.requested_settings.frequency = 50.0;
    pthread_mutex_unlock(&settings_lock);

    /* Nothing counts as set until a driver has commanded the source. */
    pthread_mutex_lock(&settings_lock);
    // -1 never equals a requested value of 0 or more, so requested 0 V against -1 V compares
    // unequal and no completion test passes until a driver records what it sent.
    for (int p = 0; p < 3; p++)
    {
        generator.current_settings.phase[p].voltage = -1.0;
        generator.current_settings.phase[p].current = -1.0;
        generator.current_settings.phase[p].phase_shift = -1.0;
    }
    generator.current_settings.frequency = -1.0;
    generator.current_settings.current_range = 10000;
    pthread_mutex_unlock(&settings_lock);
    // generator_set_current_scaling takes the settings lock itself, so it is called only after the
    // unlock above.
    generator_set_current_scaling(1.0);

    run_log("Generator thread A - %d\n", generator.type);

    void *result = nullptr;
    const generator_driver_t *d = generator_driver(generator.type);
    if (d != nullptr)
        result = d->thread(arg);
    // Set once the driver's thread function returns, for whatever reason; generator_available()
    // then reports 0 until generator_initialise_working_data clears it.
    __atomic_store_n(&generator_ended, 1, __ATOMIC_RELEASE);
    return result;
}

void update_generator(void)
{
    pthread_mutex_lock(&settings_lock);
    // Numbered before the driver is woken, so a driver that takes the request sees this number and
    // a failure recorded for an older request stops counting.
    request_number++;
    pthread_mutex_unlock(&settings_lock);
    const generator_driver_t *d = generator_driver(generator.type);
    if (d != nullptr)
        d->initiate_update();
}

int generator_settings_equal(const generator_settings_t *r, const generator_settings_t *c)
{
    // Comparison is exact: a driver recording the very values it was handed makes equality hold
    // once it has sent them.
    for (int p = 0; p < 3; p++)
    {
        if (c->phase[p].voltage != r->phase[p].voltage || c->phase[p].current != r->phase[p].current ||
            c->phase[p].phase_shift != r->phase[p].phase_shift)
            return 0;
    }
    return c->frequency == r->frequency;
}

int generator_phase_a_set(const generator_settings_t *r, const generator_settings_t *c)
{
    return c->phase[0].voltage == r->phase[0].voltage && c->phase[0].current == r->phase[0].current &&
           c->phase[0].phase_shift == r->phase[0].phase_shift && c->frequency == r->frequency;
}

int is_generator_set(void)
{
    // The manual source is set by hand and counts as set at once.
    if (generator.type == GENERATOR_TYPE_MANUAL)
        return 1;
    const generator_driver_t *d = generator_driver(generator.type);
    // Held across the comparison so neither settings record changes half-way through it.
    pthread_mutex_lock(&settings_lock);
    int set = d != nullptr && d->is_set != nullptr
                  ? d->is_set(&generator.requested_settings, &generator.current_settings)
                  : generator_settings_equal(&generator.requested_settings, &generator.current_settings);
    pthread_mutex_unlock(&settings_lock);
    return set;
}

int generator_update_failed(void)
{
    pthread_mutex_lock(&settings_lock);
    // Example: request 3 failed, so tried_number and request_number are both 3 and this is 1; a
    // fourth post makes request_number 4 and it is 0 until the driver records request 4.
    int failed = tried_failed && tried_number == request_number;
    pthread_mutex_unlock(&settings_lock);
    return failed;
}

void generator_read_requested(generator_settings_t *out)
{
    pthread_mutex_lock(&settings_lock);
    *out = generator.requested_settings;
    pthread_mutex_unlock(&settings_lock);
}

void generator_read_current(generator_settings_t *out)
{
    pthread_mutex_lock(&settings_lock);
    *out = generator.current_settings;
    pthread_mutex_unlock(&settings_lock);
}

void generator_request_settings(const generator_settings_t *s)
{
    pthread_mutex_lock(&settings_lock);
    generator.requested_settings = *s;
    pthread_mutex_unlock(&settings_lock);
    update_generator();
}

int generator_take_request(generator_settings_t *out)
{
    pthread_mutex_lock(&settings_lock);
    *out = generator.requested_settings;
    // Read under the same lock as the copy, so the number belongs to exactly the settings copied.
    int number = request_number;
    pthread_mutex_unlock(&settings_lock);
    return number;
}

void generator_record_update(const generator_settings_t *sent, int request, int ok)
{
    pthread_mutex_lock(&settings_lock);
    // Only the three phases and the frequency are copied; ranges and scaling in current_settings
    // are left as they were.
    if (ok)
    {
        generator_settings_t *c = &generator.current_settings;
        for (int p = 0; p < 3; p++)
        {
            c->phase[p].voltage = sent->phase[p].voltage;
            c->phase[p].current = sent->phase[p].current;
            c->phase[p].phase_shift = sent->phase[p].phase_shift;
        }
        c->frequency = sent->frequency;
    }
    tried_number = request;
    tried_failed = !ok;
    pthread_mutex_unlock(&settings_lock);
}

// Under the hand-off lock, so copies and completion tests see each value either before or after it
// changes.
void generator_record_value(double *field, double value)
{
    pthread_mutex_lock(&settings_lock);
    *field = value;
    pthread_mutex_unlock(&settings_lock);
}

void generator_finish_update(int request, int ok)
{
    pthread_mutex_lock(&settings_lock);
    tried_number = request;
    tried_failed = !ok;
    pthread_mutex_unlock(&settings_lock);
}

double generator_current_scaling(void)
{
    double v;
    // Read atomically without the lock, so a meter thread never waits on the hand-off; the writer
    // stores atomically too.
    __atomic_load(&generator.current_settings.current_scaling, &v, __ATOMIC_ACQUIRE);
    return v;
}

void generator_set_current_scaling(double scaling)
{
    pthread_mutex_lock(&settings_lock);
    // Stored atomically for lock-free readers and under the lock for those copying
    // current_settings whole.
    __atomic_store(&generator.current_settings.current_scaling, &scaling, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&settings_lock);
}

void generator_set_voltage_range(int range)
{
    pthread_mutex_lock(&settings_lock);
    generator.current_settings.voltage_range = range;
    pthread_mutex_unlock(&settings_lock);
}

void generator_set_current_range(int range)
{
    pthread_mutex_lock(&settings_lock);
    generator.current_settings.current_range = range;
    pthread_mutex_unlock(&settings_lock);
}

int generator_get_settings(void)
{
    const generator_driver_t *d = generator_driver(generator.type);
    // A type without a driver or without a poll gets 0, as if nothing were read.
    if (d == nullptr || d->get_settings == nullptr)
        return 0;
    return d->get_settings();
}

double generator_quantity_put_out(const generator_quantity_t *q, double value)
{
    // The step is taken at the value itself where it depends on the range. A zero or negative step
    // means set finely, so the value goes out as asked. Rounded example: step 0.01 and 0.014 give
    // round(1.4) = 1 step, 0.01.
    const double step = q->step_at != nullptr ? q->step_at(value) : q->step;
    if (step <= 0.0)
        return value;
    /* A hair of slack for the binary form of a decimal value: 0.35 A is
       seven steps of 0.05 A, not six. */
    const double steps = value / step;
    return (q->truncated ? std::trunc(steps + 1e-9) : std::round(steps)) * step;
}

namespace
{
const generator_output_t *configured_output(void)
{
    const generator_driver_t *d = generator_driver(generator.type);
    // Null for a type outside the table, which then takes every setting.
    return d != nullptr ? d->output : nullptr;
}

void tell(char *why, size_t why_size, const char *text)
{
    // why may be null or of size 0; the text is cut to fit.
    if (why != nullptr && why_size > 0)
        snprintf(why, why_size, "%s", text);
}

/* Whether q can carry value within 1 % (a magnitude); 0 always can. */
bool quantity_settable(const generator_quantity_t *q, double value, const char *unit, char *why, size_t why_size)
{
    // 0 switches the quantity off, so it is settable whatever the span says.
    if (value == 0.0)
        return true;
    char text[64];
    if (value > q->high || value < q->low)
    {
        // The message names the bound crossed: 300 V against a high of 264 gives "at most 264 V".
        snprintf(text, sizeof(text), value > q->high ? "at most %g %s" : "at least %g %s",
                 value > q->high ? q->high : q->low, unit);
        tell(why, why_size, text);
        return false;
    }
    // Relative test: 0.123 A in rounded steps of 0.05 goes out as round(2.46) = 2 steps, 0.1 A,
    // off by 0.023 A, more than 1 % (0.00123 A), so it is refused.
    if (std::fabs(generator_quantity_put_out(q, value) - value) > 0.01 * std::fabs(value))
    {
        snprintf(text, sizeof(text), "steps of %g %s", q->step_at != nullptr ? q->step_at(value) : q->step, unit);
        tell(why, why_size, text);
        return false;
    }
    return true;
}

bool angle_settable(const generator_output_t *out, double phase, char *why, size_t why_size)
{
    char text[64];
    // A source with angle codes is judged by its code list alone; the angle span and step are not
    // consulted.
    if (out->angle_code != nullptr)
    {
        if (out->angle_code(phase) >= 0)
            return true;
        snprintf(text, sizeof(text), "no power-factor code for %g degrees", phase);
        tell(why, why_size, text);
        return false;
    }
    const generator_quantity_t *q = &out->angle;
    if (phase < q->low || phase > q->high)
    {
        snprintf(text, sizeof(text), "angles from %g to %g degrees", q->low, q->high);
        tell(why, why_size, text);
        return false;
    }
    // Angles use an absolute tolerance, not a share of the angle, with a hair of slack for binary
    // rounding.
    if (std::fabs(generator_quantity_put_out(q, phase) - phase) > GENERATOR_ANGLE_TOLERANCE + 1e-9)
    {
        snprintf(text, sizeof(text), "steps of %g degrees", q->step_at != nullptr ? q->step_at(phase) : q->step);
        tell(why, why_size, text);
        return false;
    }
    return true;
}
}

int generator_output_can_put_out(const generator_output_t *out, double voltage, double current, double phase,
                                 char *why, size_t why_size)
{
    // why starts empty so a caller gets no text on success.
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (out == nullptr)
        return GENERATOR_OUTPUT_OK;
    if (!out->voltage_setting)
    {
        // A source without a voltage setting takes 0 or any voltage within 1 % of its fixed one:
        // 232 V against a fixed 230 V passes, 240 V fails.
        if (voltage != 0.0 && std::fabs(voltage - out->fixed_voltage) > 0.01 * std::fabs(voltage))
        {
            tell(why, why_size, "no voltage setting");
            return GENERATOR_OUTPUT_VOLTAGE;
        }
    }
    else if (!quantity_settable(&out->voltage, voltage, "V", why, why_size))
        return GENERATOR_OUTPUT_VOLTAGE;
    if (!quantity_settable(&out->current, current, "A", why, why_size))
        return GENERATOR_OUTPUT_CURRENT;
    /* Without current there is no angle to put out. */
    if (current != 0.0 && !angle_settable(out, phase, why, why_size))
        return GENERATOR_OUTPUT_ANGLE;
    return GENERATOR_OUTPUT_OK;
}

int generator_can_put_out(double voltage, double current, double phase, char *why, size_t why_size)
{
    return generator_output_can_put_out(configured_output(), voltage, current, phase, why, why_size);
}

int generator_answers(void)
{
    const generator_output_t *out = configured_output();
    return out != nullptr && out->answers;
}

const char *generator_fault(void)
{
    // Only a source that answers can be faulted for silence; an unknown state (-1) is not a fault.
    if (generator_answers() && __atomic_load_n(&generator.no_response, __ATOMIC_ACQUIRE) == 1)
        return "the generator does not answer";
    return nullptr;
}

int generator_available(void)
{
    return !__atomic_load_n(&generator_ended, __ATOMIC_ACQUIRE);
}


/* --- Shared driver steps ------------------------------------------------- */

static void alert(const char *text)
{
    post_display_message(DISPLAY_ALERT, text);
}

void generator_lock(pthread_mutex_t *m)
{
    // The failure is shown but the caller goes on as if it held the lock.
    if (pthread_mutex_lock(m) != 0)
        alert("Internal threading error.");
}

void generator_unlock(pthread_mutex_t *m)
{
    if (pthread_mutex_unlock(m) != 0)
        alert("Internal threading error.");
}

int generator_open_port(void)
{
    // No device configured counts as success here; generator_open_command_port is the variant that
    // refuses.
    if (generator.device_name == nullptr)
        return 1;
    generator_lock(&port_lock);
    run_log("Opening generator port %s\n", generator.device_name);
    generator.port = serial_open(generator.device_name, generator.baud_rate, SERIAL_PARITY_NONE, 8);
    generator_unlock(&port_lock);
    if (generator.port < 0)
    {
        char text[DISPLAY_TEXT_SIZE];
        run_log("Cannot open generator serial port '%s'\n", generator.device_name);
        run_log("%s\n", serial_last_error());
        /* A long device name is cut to fit the alert text. */
        snprintf(text, sizeof(text), "Cannot open generator serial port '%.90s'", generator.device_name);
        alert(text);
        return 0;
    }
    // Bytes left in the input from before are dropped so the first answer read belongs to the
    // first command.
    serial_flushinput(generator.port);
    return 1;
}

void generator_write(const void *data, int n)
{
    generator_lock(&serial_write_lock);
    serial_write(generator.port, data, n);
    generator_unlock(&serial_write_lock);
}

int generator_open_command_port(void)
{
    if (generator.device_name == nullptr)
    {
        alert("No generator serial port configured");
        run_log("No generator serial port configured\n");
        return 0;
    }
    return generator_open_port();
}

void generator_wake_loop(void (*update)(void), void (*tick)(void))
{
    for (;;)
    {
        run_log("Loop\n");
        int event = GENERATOR_EVENT_WAKE;
        // A wake-up already pending is taken without waiting, so posts that arrived during an
        // update run straight away, one update each.
        if (!generator_wake_take(&gen_wake))
        {
            event = generator_wake_wait(&gen_wake, GENERATOR_TICK_MS);
            /* The wait always ends with an event: a wake-up or the tick. */
            run_log("Loop - %d\n", 1);
        }
        run_log("Wake - %d\n", event == GENERATOR_EVENT_WAKE);
        if (event == GENERATOR_EVENT_WAKE)
        {
            run_log("Updating generator\n");
            update();
        }
        else if (tick != nullptr)
        {
            tick();
        }
        else
        {
            // Without a tick of its own the driver's poll runs once a second when nothing is
            // posted; its result is not used here.
            generator_get_settings();
        }
    }
}

void generator_note_exchange(int answered)
{
    // A failed exchange sets the link to not answering and adds to the running failure count; a
    // good one sets it back to answering. The display is told either way.
    if (!answered)
    {
        shared_store(&generator.no_response, 1);
        __atomic_add_fetch(&generator.response_failures, 1, __ATOMIC_ACQ_REL);
        run_log("No response from the generator - total failures = %d\n", generator.response_failures);
    }
    else
    {
        shared_store(&generator.no_response, 0);
    }
    post_display_code(DISPLAY_GENERATOR);
}

/* --- Request/response traces --------------------------------------------- */

/* Each trace is one line, written with a single print. */
static void trace_bytes(const char *head, const unsigned char *bytes, int n)
{
    char item[8];
    std::string line = head;
    line += "(" + std::to_string(n) + ") ";
    for (int i = 0; i < n; i++)
    {
        // Each byte takes five characters plus the terminator, which fits item.
        snprintf(item, sizeof(item), "0x%02X ", bytes[i]);
        line += item;
    }
    line += "\n";
    gen_write(line);
}

static void trace_text(const char *head, const char *text, int n)
{
    std::string line = head;
    line += "(" + std::to_string(n) + ") ";
    // The text is appended by length, so it need not end in a NUL; an empty or negative length
    // adds nothing.
    if (n > 0)
        line.append(text, (size_t) n);
    line += "\n";
    gen_write(line);
}

void generator_log_request(const unsigned char *bytes, int n)
{
    if (generator.log_requests)
        trace_bytes("Generator command ", bytes, n);
}

void generator_log_response(const unsigned char *bytes, int n)
{
    if (generator.log_responses)
        trace_bytes("Generator response ", bytes, n);
}

void generator_log_request_str(const char *text, int n)
{
    if (generator.log_requests)
        trace_text("Generator command ", text, n);
}

void generator_log_response_str(const char *text, int n)
{
    if (generator.log_responses)
        trace_text("Generator response ", text, n);
}
