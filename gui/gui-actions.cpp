/*
 * What the operator's buttons and fields do to the shared records. Runs in
 * the GUI thread; the control thread takes the request flags at its next
 * pass, at most about a second later.
 */
#include "gui/gui-actions.h"

#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/cal-control.h"
#include "control/config.h"
#include "control/display-codes.h"
#include "generator/generator.h"
#include "meter/meter-record.h"

int status_colour(int status)
{
    // Indexed by the status itself: 0 grey, 1 yellow, 2 cyan, 3 green, 4 red; a status of 3, for
    // example, gives GUI_GREEN.
    static const int colours[5] = {GUI_GREY, GUI_YELLOW, GUI_CYAN, GUI_GREEN, GUI_RED};
    // The range check comes before the lookup, so a negative or too large status shows red instead
    // of reading outside the table.
    if (status < 0 || status > 4)
        return GUI_RED;
    return colours[status];
}

int link_colour(int no_response)
{
    return no_response == 0 ? GUI_GREEN : GUI_RED;
}

int changing_colour(int flag)
{
    // The flag -1 (unknown) is checked first; after it only 0 is green, so any other value, 1 or 2
    // alike, shows red.
    if (flag == -1)
        return GUI_YELLOW;
    return flag == 0 ? GUI_GREEN : GUI_RED;
}

int meter_link_state(const emeter_t *meter)
{
    // A meter whose thread has ended counts as not answering, whatever its link last reported.
    if (shared_load(&meter->gone))
        return 1;
    return shared_load(&meter->meter_msg.no_response);
}

static emeter_t *selected_meter(void)
{
    // The slot is read once into a local, so the check and the indexing use the same value; an
    // out-of-range slot falls back to slot 0 and emeter is never indexed outside its bounds.
    int slot = uut_slot;
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        slot = 0;
    return &emeter[slot];
}

/* --- Typed numbers --------------------------------------------------------- */

static int refuse_out_of_range(const char *field, const char *typed)
{
    // snprintf cuts a long entry to fit the buffer. Returning 0 lets callers hand the refusal
    // straight back as their own result.
    char text[DISPLAY_TEXT_SIZE];
    snprintf(text, sizeof(text), "%s out of range: %s", field, typed);
    post_status_line(text);
    return 0;
}

static int refuse_not_a_number(const char *field, const char *typed)
{
    char text[DISPLAY_TEXT_SIZE];
    snprintf(text, sizeof(text), "%s is not a number: %s", field, typed);
    post_status_line(text);
    return 0;
}

static bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* The whole entry, blanks around it aside, as a number. A number too large
   for a double comes back as an infinity, which no range takes. */
static bool parse_number(const char *typed, double *value)
{
    if (typed == nullptr)
        return false;
    char *end = nullptr;
    // strtod skips leading whitespace and also reads hexadecimal and infinities. When end equals
    // typed, no number was found. NaN is refused here; an infinity passes and is left for the
    // range checks.
    double v = strtod(typed, &end);
    if (end == typed || std::isnan(v))
        return false;
    // Only trailing blanks are allowed. In "1-2" strtod stops at "-2", and the entry is refused.
    while (blank(*end))
        end++;
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

/* The entry truncated toward zero, when that lies within low to high. */
static int read_whole(const char *field, const char *typed, double low, double high, long long *whole)
{
    double v;
    if (!parse_number(typed, &v))
        return refuse_not_a_number(field, typed ? typed : "");
    // The value is truncated before its range check, so "3.7" is taken as 3 and "-0.9" becomes -0,
    // which still falls within a range starting at 0.
    double t = std::trunc(v);
    // This is written as a negated test so that an infinity fails it, as would any comparison with
    // NaN.
    if (!(t >= low && t <= high))
        return refuse_out_of_range(field, typed);
    *whole = (long long) t;
    return 1;
}

int gui_set_room_temperature(const char *typed)
{
    static const char field[] = "Room temperature";
    double celsius;
    if (!parse_number(typed, &celsius))
        return refuse_not_a_number(field, typed ? typed : "");
    /* Bounded first, so the conversion to single precision cannot
       overflow; then the tenths must fit the meter's 16 bits. */
    if (!(std::fabs(celsius) < 1.0e5))
        return refuse_out_of_range(field, typed);
    // Worked example: "21.5" gives 215.0f. The strict bounds, -32769 and 32768, let through
    // exactly those values that truncate to -32768 to 32767.
    float tenths = (float) celsius * 10.0f;
    if (!(tenths > (float) INT16_MIN - 1.0f && tenths < (float) INT16_MAX + 1.0f))
        return refuse_out_of_range(field, typed);
    // Both slots get the same tenths; gui_room_temperature reads the value back from the reference
    // slot.
    selected_meter()->room_temperature = (int) tenths;
    emeter[ref_slot].room_temperature = (int) tenths;
    return 1;
}

double gui_room_temperature(void)
{
    // Tenths back to degrees, so 215 shows as 21.5.
    return emeter[ref_slot].room_temperature / 10.0;
}

int gui_set_initial_consumption(const char *typed)
{
    long long level;
    // The lower bound of 0 refuses negative levels. INT_MAX converts exactly to a double, so the
    // cast below cannot overflow.
    if (!read_whole("Initial consumption", typed, 0.0, (double) INT_MAX, &level))
        return 0;
    initial_meter_consumption_level = (int) level;
    return 1;
}

int gui_read_ac_offset(const char *typed, int32_t *offset)
{
    long long whole;
    if (!read_whole("Offset", typed, (double) INT32_MIN, (double) INT32_MAX, &whole))
        return 0;
    *offset = (int32_t) whole;
    return 1;
}

/* A whole number that fits an int, named in the refusal message. */
static int read_int(const char *what, const char *typed, int *out)
{
    long long whole;
    if (!read_whole(what, typed, (double) INT_MIN, (double) INT_MAX, &whole))
        return 0;
    *out = (int) whole;
    return 1;
}

int gui_read_harmonic_number(const char *typed, int *count)
{
    return read_int("Harmonic number", typed, count);
}

int gui_read_pulses_per_report(const char *typed, int *count)
{
    return read_int("Pulses per report", typed, count);
}

/* --- Main window ------------------------------------------------------------ */

void gui_set_calibrate_rtc(int on)
{
    selected_meter()->calibrate_rtc = on;
}

void gui_set_calibrate_thermometer(int on)
{
    selected_meter()->calibrate_thermometer = on;
}

void gui_set_calibrate_phase_shift(int on)
{
    selected_meter()->calibrate_phase_shift = on;
}

void gui_set_calibrate_scalings(int on)
{
    selected_meter()->calibrate_scalings = on;
}

static void set_channel_everywhere(int channel, int on)
{
    // This covers every slot, the bench-wide slot too, and posts a meter redraw after each store.
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
    {
        shared_store(&emeter[slot].process_data[channel], on);
        post_display_code(DISPLAY_METER);
    }
}

void gui_set_calibrate_live(int on)
{
    set_channel_everywhere(PHASE_RED, on);
}

void gui_set_calibrate_neutral(int on)
{
    set_channel_everywhere(FAKE_PHASE_NEUTRAL, on);
}

static void copy_text(char *to, size_t size, const char *text)
{
    // snprintf always terminates the copy and cuts it to size - 1 characters; a null text is
    // stored as empty.
    snprintf(to, size, "%s", text ? text : "");
}

void gui_set_factory_number(const char *text)
{
    copy_text(factory_number, sizeof(factory_number), text);
}

void gui_set_serial_number(const char *text)
{
    copy_text(serial_number, sizeof(serial_number), text);
}

void gui_set_property_number(const char *text)
{
    copy_text(property_number, sizeof(property_number), text);
}

int gui_set_distributor_password(const char *text)
{
    int number[4];
    // All four numbers have to be scanned and range-checked before any is stored, so a refused
    // entry leaves the old password whole.
    if (text == nullptr || sscanf(text, "%d.%d.%d.%d", &number[0], &number[1], &number[2], &number[3]) != 4)
        return 0;
    for (int i = 0; i < 4; i++)
        if (number[i] < 0 || number[i] > 65535)
            return 0;
    for (int i = 0; i < 4; i++)
        distributor_password[i] = (uint16_t) number[i];
    return 1;
}

int gui_request_update_info(void)
{
    // This only sets a flag for the control thread to take; it is refused while a run is in
    // progress.
    if (shared_load(&cal_control.calibration_in_progress))
        return 0;
    shared_store(&cal_control.update_meter_info, 1);
    return 1;
}

int gui_request_start_generator(void)
{
    // A start is refused while the generator runs, and a stop (below) while it does not.
    if (shared_load(&cal_control.generator_running))
        return 0;
    shared_store(&cal_control.start_generator, 1);
    return 1;
}

int gui_request_stop_generator(void)
{
    if (!shared_load(&cal_control.generator_running))
        return 0;
    shared_store(&cal_control.stop_generator, 1);
    return 1;
}

int gui_generator_shown_running(void)
{
    // A pending stop wins: a generator that is running with a stop requested is shown as stopped.
    return (shared_load(&cal_control.generator_running) || shared_load(&cal_control.start_generator)) &&
           !shared_load(&cal_control.stop_generator);
}

int gui_request_begin_calibration(const char *operator_name, const char *ambient)
{
    if (shared_load(&cal_control.calibration_in_progress))
        return 0;
    static const char field[] = "Ambient temperature";
    // NaN stands for "no ambient entered", the same test gui_configured_ambient applies with
    // isfinite.
    double celsius = NAN;
    const char *typed = ambient ? ambient : "";
    // Leading blanks are skipped here so that an all-blank entry counts as empty; parse_number
    // already allows the trailing ones.
    while (blank(*typed))
        typed++;
    if (*typed != '\0')
    {
        if (!parse_number(typed, &celsius))
            return refuse_not_a_number(field, typed);
        // The negated test also refuses an infinity.
        if (!(celsius >= AMBIENT_LOWEST && celsius <= AMBIENT_HIGHEST))
            return refuse_out_of_range(field, typed);
    }
    /* Blanks around the name are no part of it: a name of blanks alone is
       no name. */
    const char *name = operator_name ? operator_name : "";
    while (blank(*name))
        name++;
    size_t length = strlen(name);
    // This trims trailing blanks, so "  ab  " is stored as "ab" and an all-blank name as "".
    while (length > 0 && blank(name[length - 1]))
        length--;
    // %.* copies only length characters, cut further to fit run_operator.
    snprintf(run_operator, sizeof(run_operator), "%.*s", (int) length, name);
    run_ambient_temperature = celsius;
    // The begin flag is stored last, after the name and ambient it goes with.
    shared_store(&cal_control.begin_calibration, 1);
    return 1;
}

std::string gui_configured_ambient(void)
{
    // NaN or an infinity means the configuration states no ambient temperature.
    if (!std::isfinite(bench_identity.ambient_temperature))
        return "";
    char text[32];
    // One decimal place: 22 becomes "22.0".
    snprintf(text, sizeof(text), "%.1f", bench_identity.ambient_temperature);
    return text;
}

int gui_request_stop_calibration(void)
{
    /* The same button stops a run and a meter information update. */
    if (!shared_load(&cal_control.calibration_in_progress) && !shared_load(&cal_control.meter_info_update_in_progress) &&
        !shared_load(&cal_control.update_meter_info))
        return 0;
    shared_store(&cal_control.stop_calibration, 1);
    return 1;
}

void gui_continue_operation(void)
{
    shared_store(&generator.continue_operation, 1);
}

int gui_store_externally_measured_error(double percent)
{
    // The negated test also refuses NaN; %g below puts the value in the refusal message.
    if (!(percent >= -100.0 && percent <= 100.0))
    {
        char typed[32];
        snprintf(typed, sizeof(typed), "%g", percent);
        return refuse_out_of_range("Percentage error", typed);
    }
    const float value = (float) percent;
    emeter_t *ref = &emeter[ref_slot];
    int step = shared_load(&ref->current_phase_test_step);
    // Steps count from 1, so step 3 writes entry 2; step 0 or below falls back to entry 0.
    int entry = step > 0 ? step - 1 : 0;
    /* The tables hold one entry per test current; a step beyond them has
       nowhere to go and is dropped rather than written past the end. */
    if (entry >= MAX_TEST_CURRENTS)
        return 0;
    // The same error goes into both tables, and use_power_errors marks them for use.
    ref->live_power_error[entry] = value;
    ref->neutral_power_error[entry] = value;
    shared_store(&ref->use_power_errors, 1);
    return 1;
}

int meter_busy_with_calibration_run(void)
{
    // A begin request not yet taken by the control thread counts as busy too.
    return shared_load(&cal_control.calibration_in_progress) || shared_load(&cal_control.begin_calibration);
}
