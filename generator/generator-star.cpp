/*
 * Star source driver, for the single-phase Star sources. Type A takes one
 * command byte, optionally followed by a four-digit value in packed BCD;
 * type B takes a command character followed by digits raised into the
 * letters P to Y and the letter o; both answer every command with a byte
 * and their settings with a reply ending in 0xAA, on a serial line at the
 * configured speed, 8 data bits, no parity. Type C is set by hand: the
 * driver asks the operator through the prompt and waits for "Continue".
 * Only phase A and the frequency are set, each quantity only when its
 * request changed.
 */
#include "generator/generator-star.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "serial/serial.h"

namespace
{
/* Millivolts; milliamperes; each scaling is its range over 5000 mA. Type C
   offers the 3060B ranges. */
const int voltage_ranges[] = {100000, 220000, 380000, -1};
const int current_ranges[] = {1000, 1500, 2500, 3000, 5000, 10000, 20000, 80000, -1};
const double star_generator_current_scalings[] = {0.2, 0.3, 0.5, 0.6, 1.0, 2.0, 4.0, 16.0};
const int current_ranges_3060B[] = {1000, 2500, 5000, 10000, 25000, 50000, -1};
const double current_scalings_3060B[] = {0.2, 0.5, 1.0, 2.0, 5.0, 10.0};

const int ATTEMPTS = 5;
/* Settings reads of one update or tick before the source counts as silent:
   each read is itself up to five attempts of five seconds. A read that got
   no byte at all in its five attempts is not repeated: the source is
   silent. */
const int SETTINGS_READS = 3;
const int BUFFER = 100;

unsigned char star_inbuf[BUFFER];
int star_inlen;
/* 1 while the operator has been told the source does not answer. */
int silence_reported;
/* 1 when the last message went unanswered because not a byte came back in
   any attempt. */
int source_silent;

/* How one exchange ended. */
enum
{
    EXCHANGE_FAILED,    /* answered, but only busy or bad command, five times */
    EXCHANGE_ANSWERED,
    EXCHANGE_SILENT,    /* no byte in five attempts */
    EXCHANGE_SET_ASIDE  /* stopped between attempts for a waiting settings request */
};
/* One message, up to five attempts; with give_way it stops before an
   attempt once a settings request waits. */
int exchange(const unsigned char *bytes, int n, bool give_way);
/* Reads the source's settings back into current_readings[0]: 1 when read,
   0 when not, or (with give_way) when set aside for a waiting request. */
int settings_read(bool give_way);

/* The fault lines of the source's line. */
fault_log_t star_faults = FAULT_LOG_INITIALISER("Star source");

enum
{
    A_READ = 0x28,
    A_VOLTAGE_OFF = 0x06,
    A_VOLTAGE_RANGE_220 = 0x08,
    A_VOLTAGE_LEVEL = 0x00,
    A_VOLTAGE_ON = 0x05,
    A_CURRENT_OFF = 0x16,
    A_CURRENT_RANGE_0 = 0x17,
    A_CURRENT_LEVEL = 0x10,
    A_CURRENT_ON = 0x15,
    A_PHASE = 0x1F,
};

bool type_a()
{
    return generator.type == GENERATOR_TYPE_STAR_A;
}

bool type_c()
{
    return generator.type == GENERATOR_TYPE_STAR_C;
}

/* The one-byte settings read of the source's type. */
unsigned char read_command()
{
    return type_a() ? (unsigned char) A_READ : (unsigned char) 'H';
}

const int *range_table()
{
    return type_c() ? current_ranges_3060B : current_ranges;
}

const double *scaling_table()
{
    return type_c() ? current_scalings_3060B : star_generator_current_scalings;
}

/* Entries of a table ended by -1. */
int entries(const int *table)
{
    int n = 0;
    while (table[n] >= 0)
        n++;
    return n;
}

int bcd(unsigned char b)
{
    return (b >> 4) * 10 + (b & 0x0F);
}

/* One type A message: the command byte, with a value in packed BCD unless
   it is negative. A value of five digits or more cannot be sent. */
int type1_command(unsigned char command, int value)
{
    source_silent = 0;
    unsigned char m[3] = {command, 0, 0};
    if (value < 0)
        return star_exchange_message(m, 1);
    if (value > 9999)
        return 0;
    char digits[8];
    snprintf(digits, sizeof(digits), "%04d", value);
    m[1] = (unsigned char) (((digits[0] - '0') << 4) | (digits[1] - '0'));
    m[2] = (unsigned char) (((digits[2] - '0') << 4) | (digits[3] - '0'));
    return star_exchange_message(m, 3);
}

/* Reads the settings back, a bounded number of times. A source that stays
   silent ends the update: the link shows down and the operator is told
   once, instead of the thread retrying for ever while updates queue up. */
bool read_settings()
{
    if (settings_read(false))
        return true;
    shared_store(&generator.no_response, 1);
    post_display_code(DISPLAY_GENERATOR);
    run_log("Generator settings could not be read\n");
    if (!silence_reported)
        post_display_message(DISPLAY_ALERT, "The generator does not answer: its settings cannot be read");
    silence_reported = 1;
    return false;
}

/* Type C: shows the operator what to set and waits for "Continue". */
void ask_operator(const char *text)
{
    __atomic_store_n(&generator.continue_operation, 0, __ATOMIC_RELEASE);
    snprintf(current_prompt, sizeof(current_prompt), "%s", text);
    run_log("Prompt - %s\n", text);
    post_display_code(DISPLAY_PROMPT);
    while (!__atomic_load_n(&generator.continue_operation, __ATOMIC_ACQUIRE))
        usleep(10000);
}

void block_failed(const char *alert)
{
    post_display_message(DISPLAY_ALERT, alert);
}

/* How one block ended: set (recorded), failed (the next block runs), or
   the source fell silent (the update ends). */
enum { BLOCK_SET, BLOCK_FAILED, BLOCK_SILENT };

/* A block whose message went unanswered: a silent source ends the update
   at once instead of letting each further message wait out its attempts. */
int command_failed()
{
    return source_silent ? BLOCK_SILENT : BLOCK_FAILED;
}

int voltage_block(long long mv)
{
    if (mv > STAR_MAX_MILLIVOLTS)
    {
        run_log("Out of range voltage %lld requested\n", mv);
        return BLOCK_FAILED;
    }
    int range = 0;
    int level = (int) (float) (mv * 1000.0 / 220000.0);
    if (type_c())
    {
        char text[DISPLAY_TEXT_SIZE];
        if (mv > 0)
            snprintf(text, sizeof(text), "Set the generator voltage to %.1fV.", mv / 1000.0);
        else
            snprintf(text, sizeof(text), "Turn the generator voltage off.");
        ask_operator(text);
    }
    else if (type_a())
    {
        if (mv == 0)
        {
            if (!type1_command(A_VOLTAGE_OFF, -1))
                return command_failed();
        }
        else
        {
            if (!read_settings())
                return BLOCK_SILENT;
            if (generator.current_readings[0].voltage_range != 1 &&
                !(type1_command(A_VOLTAGE_OFF, -1) && type1_command(A_VOLTAGE_RANGE_220, -1)))
                return command_failed();
            if (!type1_command(A_VOLTAGE_LEVEL, level))
                return command_failed();
            if (!read_settings())
                return BLOCK_SILENT;
            if (!type1_command(A_VOLTAGE_ON, -1))
                return command_failed();
            range = 1;
        }
    }
    else
    {
        run_log("Setting %d%% of %fV\n", level, 220.0);
        if (!read_settings())
            return BLOCK_SILENT;
        if (!(star_type2_command('B', 1, -1) && star_type2_command('C', 0, -1) && star_type2_command('D', 0, -1) &&
              star_type2_command('@', -1, level)))
            return command_failed();
        if (!read_settings())
            return BLOCK_SILENT;
        range = 1;
    }
    generator_set_voltage_range(range);
    generator_record_value(&generator.current_settings.phase[0].voltage, mv / 1000.0);
    post_display_code(DISPLAY_GENERATOR);
    run_log("Generator voltage set to %lld\n", mv);
    return BLOCK_SET;
}

int current_block(long long ma)
{
    if (ma > STAR_MAX_MILLIAMPS)
    {
        run_log("Out of range current %lld requested\n", ma);
        return BLOCK_FAILED;
    }
    int k = star_current_range((int) ma);
    const int range = range_table()[k];
    double scaling = scaling_table()[k];
    int level = (int) (float) (ma * 1000.0 / range);
    if (type_c())
    {
        char text[DISPLAY_TEXT_SIZE];
        if (ma > 0)
            snprintf(text, sizeof(text), "Set current to %.2fA (%.1f%% of %.1fA).", ma / 1000.0,
                     ma * 100.0 / range, range / 1000.0);
        else
        {
            snprintf(text, sizeof(text), "Turn the generator current off.");
            k = 0;
            scaling = 0.0;
        }
        ask_operator(text);
    }
    else if (type_a())
    {
        if (ma == 0)
        {
            if (!type1_command(A_CURRENT_OFF, -1))
                return command_failed();
            k = 0;
            scaling = 0.0;
        }
        else
        {
            if (!read_settings())
                return BLOCK_SILENT;
            if (generator.current_readings[0].current_range != k &&
                !(type1_command(A_CURRENT_OFF, -1) && type1_command((unsigned char) (A_CURRENT_RANGE_0 + k), -1)))
                return command_failed();
            if (!(type1_command(A_CURRENT_LEVEL, level) && type1_command(A_CURRENT_ON, -1)))
                return command_failed();
        }
    }
    else
    {
        run_log("Setting %d%% of %fA\n", level, range / 1000.0);
        if (!read_settings())
            return BLOCK_SILENT;
        if (!star_type2_command('A', k, level))
            return command_failed();
        if (!read_settings())
            return BLOCK_SILENT;
    }
    generator_set_current_scaling(scaling);
    generator_set_current_range(k);
    generator_record_value(&generator.current_settings.phase[0].current, ma / 1000.0);
    post_display_code(DISPLAY_GENERATOR);
    run_log("Generator current set to %lld\n", ma);
    return BLOCK_SET;
}

/* The phase angle and the frequency: types A and B send only when the
   source reports another value. */
int angle_block(long long value, bool frequency)
{
    double *field = frequency ? &generator.current_settings.frequency
                              : &generator.current_settings.phase[0].phase_shift;
    /* The source takes angles from 0 up to 360 degrees: a leading angle
       goes out as the lagging one it equals (the hand-set source is shown
       it so), and is recorded as asked. */
    if (frequency ? (value < 450 || value > 650) : (value < -3600 || value > 3600))
    {
        run_log(frequency ? "Out of range frequency %lld requested\n" : "Out of range phase shift %lld requested\n",
                value);
        return BLOCK_FAILED;
    }
    const long long sent_value = !frequency && value < 0 ? value + 3600 : value;
    if (type_c())
    {
        char text[DISPLAY_TEXT_SIZE];
        snprintf(text, sizeof(text), frequency ? "Set the generator freq. to %.1fHz." : "Set the generator phase to %.1fdeg.",
                 sent_value / 10.0);
        ask_operator(text);
    }
    else
    {
        if (!read_settings())
            return BLOCK_SILENT;
        const generator_readings_t *r = &generator.current_readings[0];
        double reported = frequency ? r->frequency : r->phase_shift[0];
        if (reported == (double) sent_value)
        {
            /* Already so at the source: recorded without a word. */
            generator_record_value(field, value / 10.0);
            return BLOCK_SET;
        }
        bool sent = type_a() ? type1_command((unsigned char) (frequency ? (int) STAR_A_FREQUENCY : (int) A_PHASE),
                                             (int) sent_value)
                             : star_type2_command(frequency ? 'E' : 'F', -1, (int) sent_value);
        if (!sent)
            return command_failed();
        if (!read_settings())
            return BLOCK_SILENT;
    }
    generator_record_value(field, value / 10.0);
    post_display_code(DISPLAY_GENERATOR);
    run_log(frequency ? "Generator frequency set to %lld\n" : "Generator phase shift set to %lld\n", value);
    return BLOCK_SET;
}
}

int star_current_range(int ma)
{
    const int *table = range_table();
    if (ma <= table[0])
        return 0;
    int n = entries(table);
    for (int k = 1; k < n; k++)
        if (ma <= table[k])
            return k;
    return n - 1;
}

int star_reply_timeout_ms = STAR_REPLY_TIMEOUT_MS;

int star_settings_reply(const unsigned char *reply, int len)
{
    return len >= STAR_SETTINGS_REPLY && reply[len - 1] == STAR_SETTINGS_END;
}

int star_answer_whole(const unsigned char *answer, int len, int settings_read)
{
    return settings_read ? star_settings_reply(answer, len) : len == 1;
}

namespace
{
/* A read of the answer ends once the answer so far (the bytes of the
   earlier reads in star_inbuf, then this read's) is whole. */
int answer_complete(const void *, int got, void *ctx)
{
    return star_answer_whole(star_inbuf, star_inlen + got, *static_cast<const int *>(ctx));
}

int exchange(const unsigned char *bytes, int n, bool give_way)
{
    int settings_read = n == 1 && bytes[0] == read_command();
    bool heard = false;
    source_silent = 0;
    serial_flushinput(generator.port);
    for (int attempt = 1; attempt <= ATTEMPTS; attempt++)
    {
        if (give_way && generator_update_waiting())
            return EXCHANGE_SET_ASIDE;
        generator_log_request(bytes, n);
        generator_write(bytes, n);

        /* Each read ends where the answer is whole; the answer is still
           collected until the line has been quiet for 100 ms after its
           last byte. */
        star_inlen = 0;
        int got = serial_read_until(generator.port, star_inbuf, BUFFER, star_reply_timeout_ms, answer_complete,
                                    &settings_read);
        while (got > 0)
        {
            star_inlen += got;
            if (star_inlen >= BUFFER)
                break;
            got = serial_read_until(generator.port, star_inbuf + star_inlen, BUFFER - star_inlen,
                                    serial_quiet_wait(generator.port, 100), answer_complete, &settings_read);
        }
        generator_log_response(star_inbuf, star_inlen);
        heard = heard || star_inlen > 0;

        if (star_inlen == 0)
        {
            generator_note_exchange(0);
        }
        else if (star_inlen == 1 && star_inbuf[0] == 0x0A)
        {
            /* Busy. */
            shared_store(&generator.no_response, -1);
            post_display_code(DISPLAY_GENERATOR);
        }
        else if (star_inlen == 1 && star_inbuf[0] == 0x08)
        {
            shared_store(&generator.no_response, 1);
            post_display_code(DISPLAY_GENERATOR);
            post_display_message(DISPLAY_ALERT, "Generator reported a bad command");
        }
        else
        {
            generator_note_exchange(1);
            return EXCHANGE_ANSWERED;
        }
        run_log("Retrying generator command - %d %x - %d %x\n", n, bytes[0], star_inlen,
                star_inlen > 0 ? star_inbuf[star_inlen - 1] : 0);
    }
    source_silent = !heard;
    return heard ? EXCHANGE_FAILED : EXCHANGE_SILENT;
}

int settings_read(bool give_way)
{
    const unsigned char read = read_command();
    for (int reads = 0; reads < SETTINGS_READS; reads++)
    {
        const int result = exchange(&read, 1, give_way);
        if (result == EXCHANGE_SET_ASIDE)
        {
            run_log("Generator settings read set aside for an update\n");
            return 0;
        }
        if (result == EXCHANGE_ANSWERED && star_decode_settings(star_inbuf, star_inlen))
        {
            silence_reported = 0;
            return 1;
        }
        if (result == EXCHANGE_SILENT)
            return 0;
        run_log("Retrying generator get settings command\n");
    }
    return 0;
}
}

int star_exchange_message(const unsigned char *bytes, int n)
{
    return exchange(bytes, n, false) == EXCHANGE_ANSWERED;
}

int star_type2_command(char command, int value1, int value2)
{
    source_silent = 0;
    char text[16];
    if (value1 >= 0 && value2 >= 0)
        snprintf(text, sizeof(text), "%c%01d%04do", command, value1, value2);
    else if (value2 >= 0)
        snprintf(text, sizeof(text), "%c%04do", command, value2);
    else if (value1 >= 0)
        snprintf(text, sizeof(text), "%c%01do", command, value1);
    else
        snprintf(text, sizeof(text), "%co", command);
    /* A value too wide for its field would shift the message: not sent. */
    size_t expected = value1 >= 0 && value2 >= 0 ? 7 : value2 >= 0 ? 6 : value1 >= 0 ? 3 : 2;
    size_t n = strlen(text);
    if (n != expected)
        return 0;
    for (size_t k = 1; k < n; k++)
        if (text[k] >= '0' && text[k] <= '9')
            text[k] = (char) (text[k] + 0x20);
    return star_exchange_message((const unsigned char *) text, (int) n);
}

int star_decode_settings(const unsigned char *b, int len)
{
    if (len < STAR_SETTINGS_REPLY)
    {
        fault_log_line(&star_faults, "settings reply of %d bytes, expected %d - dropped", len,
                       (int) STAR_SETTINGS_REPLY);
        return 0;
    }
    if (!star_settings_reply(b, len))
    {
        fault_log_bytes(&star_faults, "settings reply dropped, not ended by AA", b, len);
        return 0;
    }
    generator_readings_t *r = &generator.current_readings[0];
    int voltage_range = type_a() ? b[8] >> 4 : generator.current_settings.voltage_range;
    int current_range = type_a() ? b[8] & 0x0F : generator.current_settings.current_range;
    bool voltage_known = voltage_range >= 0 && voltage_range < entries(voltage_ranges);
    bool current_known = current_range >= 0 && current_range < entries(current_ranges);
    /* Type A names its ranges: one outside the tables is no reading. */
    if (type_a() && !(voltage_known && current_known))
    {
        run_log("Generator settings name no known range - voltage %d, current %d\n", voltage_range, current_range);
        return 0;
    }
    r->voltage_percentage = bcd(b[0]) * 100 + bcd(b[1]);
    r->current_percentage = bcd(b[2]) * 100 + bcd(b[3]);
    r->voltage_range = voltage_range;
    r->current_range = current_range;
    bool on = !type_a() || (b[6] & 0x80);
    /* Type B's ranges are the ones last commanded: before the first current
       command there is none to scale the current by. */
    /* What the GUI shows is stored whole. */
    shared_store(&r->voltage[0], on && voltage_known ? (double) (long long) (r->voltage_percentage / 1000.0 *
                                                                             voltage_ranges[voltage_range])
                                                     : 0.0);
    shared_store(&r->current[0], on && current_known ? (double) (long long) (r->current_percentage / 1000.0 *
                                                                             current_ranges[current_range])
                                                     : 0.0);
    shared_store(&r->phase_shift[0], (double) (bcd(b[4]) * 100 + bcd(b[5])));
    shared_store(&r->frequency, (double) ((b[6] & 0x0F) * 100 + bcd(b[7])));
    shared_store(&r->alarm, b[8] & 2);
    return 1;
}

/* The idle read of each tick: it gives way to a settings request that
   comes meanwhile, which then goes out after at most the attempt under
   way. */
int generator_star_get_settings(void)
{
    return settings_read(true);
}

void generator_star_update_settings(void)
{
    generator_settings_t r;
    int request = generator_take_request(&r);
    const generator_settings_t *c = &generator.current_settings;
    long long mv = (long long) (r.phase[0].voltage * 1000.0);
    long long ma = (long long) (r.phase[0].current * 1000.0);
    long long p10 = (long long) (r.phase[0].phase_shift * 10.0);
    long long f10 = (long long) (r.frequency * 10.0);

    bool ok = true;
    int end = BLOCK_SET;
    if (r.phase[0].voltage != c->phase[0].voltage && (end = voltage_block(mv)) != BLOCK_SET)
    {
        ok = false;
        block_failed("Failed to set generator voltage.");
    }
    if (end != BLOCK_SILENT && r.phase[0].current != c->phase[0].current && (end = current_block(ma)) != BLOCK_SET)
    {
        ok = false;
        block_failed("Failed to set generator current.");
    }
    if (end != BLOCK_SILENT && r.phase[0].phase_shift != c->phase[0].phase_shift &&
        (end = angle_block(p10, false)) != BLOCK_SET)
    {
        ok = false;
        block_failed("Failed to set generator phase shift.");
    }
    if (end != BLOCK_SILENT && r.frequency != c->frequency && (end = angle_block(f10, true)) != BLOCK_SET)
    {
        ok = false;
        block_failed("Failed to set generator frequency.");
    }
    /* A quantity refused or not taken ends the waiter's wait as failed. */
    generator_finish_update(request, ok);
}

int generator_star_is_set(const generator_settings_t *q, const generator_settings_t *c)
{
    return (double) (long long) (q->phase[0].voltage * 1000.0) / 1000.0 == c->phase[0].voltage &&
           (double) (long long) (q->phase[0].current * 1000.0) / 1000.0 == c->phase[0].current &&
           (double) (long long) (q->phase[0].phase_shift * 10.0) / 10.0 == c->phase[0].phase_shift &&
           (double) (long long) (q->frequency * 10.0) / 10.0 == c->frequency;
}

void *generator_star_thread(void *arg)
{
    (void) arg;
    /* Types A and B are commanded over their line; type C is set by hand
       and needs none. */
    if (!(type_c() ? generator_open_port() : generator_open_command_port()))
        return nullptr;
    if (!type_c())
    {
        shared_store(&generator.no_response, 1);
        post_display_code(DISPLAY_GENERATOR);
        run_log("Generator initialised\n");
    }
    generator_star_update_settings();
    generator_wake_loop(generator_star_update_settings);
    return nullptr;
}

void generator_star_initiate_update(void)
{
    generator_post_update();
}

namespace
{
/* Types A and B: a current goes in tenths of a percent of the range it
   selects. */
double commanded_current_step(double amps)
{
    return range_table()[star_current_range((int) (amps * 1000.0))] / 1e6;
}
}

/* Types A and B: the voltage in tenths of a percent of 220 V, at most
   264 V; the current on its range, at most 80 A; the angle in tenths of a
   degree, a leading one sent as the lagging one it equals; each
   truncated. */
const generator_output_t generator_star_output = {
    1,
    0.0,
    {0.0, STAR_MAX_MILLIVOLTS / 1000.0, 0.22, 1, nullptr},
    {0.0, STAR_MAX_MILLIAMPS / 1000.0, 0.0, 1, commanded_current_step},
    {-360.0, 360.0, 0.1, 1, nullptr},
    nullptr,
    1,
};

/* Type C: the operator is shown tenths of a volt, hundredths of an
   ampere and tenths of a degree, and sets a leading angle as the lagging
   one it equals. */
const generator_output_t generator_star_c_output = {
    1,
    0.0,
    {0.0, STAR_MAX_MILLIVOLTS / 1000.0, 0.1, 0, nullptr},
    {0.0, STAR_MAX_MILLIAMPS / 1000.0, 0.01, 0, nullptr},
    {-360.0, 360.0, 0.1, 0, nullptr},
    nullptr,
    0,
};
