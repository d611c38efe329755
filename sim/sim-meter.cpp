// The virtual meter under test: command handling, measuring model, energy
// and event counters, information memory. Line: one meter per line, 8N1 at
// the configured speed; the meter answers only frames with control code 0x23
// sent to the wildcard address (0x99 x 6) or to its own address.
#include "sim/sim-meter.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "sim/le-fields.h"

// Simulates one energy meter on a test line. It draws the meter's hidden gain, phase, offset,
// clock and thermometer errors from a seed, and models what the meter measures from the shared
// bench state through those errors and the calibration factors in use. It also accumulates energy
// and sag/swell counts and answers framed commands. Two calibration records are kept: commands
// read and write the stored one, while measuring uses the one in use, which only the align
// command, set_in_use or replace refresh. Per-meter state sits behind lock_, and integrate runs
// before each command so counters are current when read; truth and ideal expose the hidden errors
// and the factors that would cancel them.
static const double PHASE_STEPS_PER_SECOND = 8388608.0;
static const double TWO_PI = 6.283185307179586;

// Every profile offers the same ratings, so that one cal-defaults and one
// test pattern fit a mixed batch: 230 V, 10 A basis, 100 A maximum; the
// run may rate its meters otherwise (sim_meter_t::set_ratings).
static const uint16_t ALL_MEASURED = 0xFEFF; // every quantity bit but bit 8

// Entries are matched by name; the entry with a null name ends the table and is what
// sim_meter_find_profile's loop stops on, so it must stay last.
const sim_meter_profile_t sim_meter_profiles[] = {
    {"single", "single-phase with monitored neutral", 1, 1,
     SIM_FEATURE_PHASE_CORRECTION | SIM_FEATURE_RTC | SIM_FEATURE_TEMPERATURE, ALL_MEASURED, 50, 230, 10, 100, 4096},
    {"three", "three-phase, neutral not monitored", 3, 0,
     SIM_FEATURE_PHASE_CORRECTION | SIM_FEATURE_RTC | SIM_FEATURE_TEMPERATURE, ALL_MEASURED, 50, 230, 10, 100, 4096},
    {"limp", "single-phase with neutral and limp mode", 1, 1,
     SIM_FEATURE_LIMP | SIM_FEATURE_PHASE_CORRECTION | SIM_FEATURE_RTC | SIM_FEATURE_TEMPERATURE, ALL_MEASURED, 50,
     230, 10, 100, 4096},
    {"dynamic", "single-phase with neutral and dynamic phase correction", 1, 1,
     SIM_FEATURE_PHASE_CORRECTION | SIM_FEATURE_DYNAMIC_PHASE_CORRECTION | SIM_FEATURE_RTC | SIM_FEATURE_TEMPERATURE,
     ALL_MEASURED, 50, 230, 10, 100, 4096},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

const sim_meter_profile_t *sim_meter_find_profile(const std::string &name)
{
    // Linear, case-sensitive search; an unknown name gives nullptr, which the caller must check
    // before constructing a meter, since the constructor copies *profile.
    for (const sim_meter_profile_t *p = sim_meter_profiles; p->name; p++)
        if (name == p->name)
            return p;
    return nullptr;
}

// A reproducible draw in [-1, 1] from the raw 32-bit output of the generator
// (the standard distributions differ between libraries).
static double draw(std::mt19937 &g)
{
    // g() spans 0 to 4294967295, and 4294967295 / 2147483647.5 is exactly 2, so output 0 maps to
    // -1 and the largest output to +1, uniformly in between.
    return (double) g() / 2147483647.5 - 1.0;
}

// Each hidden error is uniform within its limit: gains as fractions (a 0.5 % limit gives at most
// ±0.005), phase in radians, DC offsets as whole counts, the clock within ±20 ppm and the
// thermometer within ±1. The draws come in a fixed order, per channel and then the two meter-wide
// values, so reordering or adding a draw changes every meter's errors for a given seed.
static sim_hidden_errors_t draw_errors(std::mt19937 &g, const sim_error_limits_t &limits)
{
    sim_hidden_errors_t e = {};
    for (int c = 0; c < SIM_METER_CHANNELS; c++)
    {
        sim_hidden_channel_t &h = e.channel[c];
        h.v_gain = draw(g) * limits.gain_percent / 100.0;
        h.v_limp_gain = draw(g) * limits.gain_percent / 100.0;
        h.i_gain = draw(g) * limits.gain_percent / 100.0;
        h.i_limp_gain = draw(g) * limits.gain_percent / 100.0;
        h.p_gain = draw(g) * limits.gain_percent / 100.0;
        // Degrees to radians: a 0.1° limit allows up to about ±0.001745 rad.
        h.phase_error = draw(g) * limits.phase_degrees * TWO_PI / 360.0;
        h.v_dc = std::round(draw(g) * limits.dc_counts);
        h.v_limp_dc = std::round(draw(g) * limits.dc_counts);
        h.i_dc = std::round(draw(g) * limits.dc_counts);
        h.i_limp_dc = std::round(draw(g) * limits.dc_counts);
    }
    e.rtc_ppm = draw(g) * 20.0;
    e.thermometer_offset = draw(g) * 1.0;
    return e;
}

sim_hidden_errors_t sim_meter_draw_errors(unsigned seed, int meter_number, const sim_error_limits_t &limits)
{
    // The first batch's seed is the run seed times a prime plus the meter number, wrapping in
    // unsigned arithmetic: seed 1, meter 3 gives 1000006. The constructor's noise generator uses
    // another multiplier, so the two sequences differ.
    std::mt19937 g(seed * 1000003u + (unsigned) meter_number);
    return draw_errors(g, limits);
}

// The generator of a later batch's draws: seeded from the seed, the batch,
// the meter number and what the draws are for (seed_seq's mixing is the
// same in every standard library).
static std::mt19937 batch_generator(unsigned seed, int batch, int meter_number, unsigned purpose)
{
    // Purpose 1 is used for hidden errors and purpose 2 for the noise generator in replace, so a
    // meter's two generators in one batch draw different sequences.
    std::seed_seq s{seed, (unsigned) batch, (unsigned) meter_number, purpose};
    return std::mt19937(s);
}

sim_hidden_errors_t sim_meter_draw_batch_errors(unsigned seed, int batch, int meter_number,
                                                const sim_error_limits_t &limits)
{
    // Batches 0 and 1 reuse the first batch's seeding, so replacing a meter with batch 1 restores
    // exactly the errors it started with.
    if (batch <= 1)
        return sim_meter_draw_errors(seed, meter_number, limits);
    std::mt19937 g = batch_generator(seed, batch, meter_number, 1);
    return draw_errors(g, limits);
}

void sim_meter_batch_address(int batch, int meter_number, uint8_t address[6])
{
    memset(address, 0, 6);
    // The address number is the meter number plus 100 for each batch after the first; batch 3,
    // meter 7 gives 207.
    unsigned long long n = (unsigned long long) meter_number + 100ULL * (unsigned long long) (batch > 1 ? batch - 1 : 0);
    for (int i = 0; i < 6 && n > 0; i++)
    {
        // Two decimal digits per byte, low digit in the low nibble, least significant pair first:
        // 207 gives 0x07 then 0x02. The loop stops when n runs out, leaving the memset zeros in
        // the higher bytes, and drops any digits beyond twelve.
        address[i] = (uint8_t) ((n % 10) | ((n / 10 % 10) << 4));
        n /= 100;
    }
}

// The channel record, low byte first: four 16-bit DC estimates, two 32-bit AC offsets, the 16-bit
// phase correction and five 16-bit scale factors. Signed fields go out as their two's-complement
// bit patterns and sim_cal_channel_from_wire casts them back, so both functions must keep the same
// offsets and CAL_CHANNEL_RECORD must equal the last offset plus two.
void sim_cal_channel_to_wire(const sim_cal_channel_t &c, uint8_t *p)
{
    sim_put_u16(p + 0, (uint16_t) c.V_DC_estimate);
    sim_put_u16(p + 2, (uint16_t) c.V_DC_limp_estimate);
    sim_put_u16(p + 4, (uint16_t) c.I_DC_estimate);
    sim_put_u16(p + 6, (uint16_t) c.I_DC_limp_estimate);
    sim_put_u32(p + 8, (uint32_t) c.V_AC_offset);
    sim_put_u32(p + 12, (uint32_t) c.I_AC_offset);
    sim_put_u16(p + 16, (uint16_t) c.phase_correction);
    sim_put_u16(p + 18, c.V_rms_scale_factor);
    sim_put_u16(p + 20, c.V_rms_limp_scale_factor);
    sim_put_u16(p + 22, c.I_rms_scale_factor);
    sim_put_u16(p + 24, c.I_rms_limp_scale_factor);
    sim_put_u16(p + 26, c.P_scale_factor);
}

void sim_cal_channel_from_wire(const uint8_t *p, sim_cal_channel_t *c)
{
    c->V_DC_estimate = (int16_t) sim_get_u16(p + 0);
    c->V_DC_limp_estimate = (int16_t) sim_get_u16(p + 2);
    c->I_DC_estimate = (int16_t) sim_get_u16(p + 4);
    c->I_DC_limp_estimate = (int16_t) sim_get_u16(p + 6);
    c->V_AC_offset = (int32_t) sim_get_u32(p + 8);
    c->I_AC_offset = (int32_t) sim_get_u32(p + 12);
    c->phase_correction = (int16_t) sim_get_u16(p + 16);
    c->V_rms_scale_factor = sim_get_u16(p + 18);
    c->V_rms_limp_scale_factor = sim_get_u16(p + 20);
    c->I_rms_scale_factor = sim_get_u16(p + 22);
    c->I_rms_limp_scale_factor = sim_get_u16(p + 24);
    c->P_scale_factor = sim_get_u16(p + 26);
}

enum
{
    // Sizes in bytes; CAL_IMAGE, the extras record plus one channel record per channel, is the
    // range the memory sum-check may cover.
    CAL_CHANNEL_RECORD = 28,
    CAL_EXTRAS_RECORD = 8,
    CAL_IMAGE = CAL_EXTRAS_RECORD + SIM_METER_CHANNELS * CAL_CHANNEL_RECORD,
};

// The information memory as the memory sum-check sees it: the extras record
// followed by the four channel records, in wire layout.
static void cal_image(const sim_cal_memory_t &m, uint8_t *p)
{
    // Extras record: status, temperature at calibration (signed, sent as its bit pattern),
    // temperature offset and scaling, two bytes each.
    sim_put_u16(p + 0, m.calibration_status);
    sim_put_u16(p + 2, (uint16_t) m.temperature_at_calibration);
    sim_put_u16(p + 4, m.temperature_offset);
    sim_put_u16(p + 6, m.temperature_scaling);
    for (int c = 0; c < SIM_METER_CHANNELS; c++)
        sim_cal_channel_to_wire(m.channel[c], p + CAL_EXTRAS_RECORD + c * CAL_CHANNEL_RECORD);
}

sim_cal_memory_t sim_meter_t::factory_memory()
{
    // DC estimates, AC offsets and phase correction stay zero and every scale factor sits at its
    // factory value, so exact_locked's factor ratios are all 1 and readings carry only the hidden
    // errors.
    sim_cal_memory_t m = {};
    m.calibration_status = 0xFFFF;
    m.temperature_offset = 12920;
    m.temperature_scaling = 1408;
    for (int c = 0; c < SIM_METER_CHANNELS; c++)
    {
        sim_cal_channel_t &k = m.channel[c];
        k.V_rms_scale_factor = SIM_FACTORY_V_RMS;
        k.V_rms_limp_scale_factor = SIM_FACTORY_V_RMS_LIMP;
        k.I_rms_scale_factor = SIM_FACTORY_I_RMS;
        k.I_rms_limp_scale_factor = SIM_FACTORY_I_RMS_LIMP;
        k.P_scale_factor = SIM_FACTORY_ACTIVE_POWER;
    }
    return m;
}

// rng_ is seeded with seed·7919 + number; replace uses the same seed for batch 1, so the noise
// sequence restarts identically.
sim_meter_t::sim_meter_t(int number, const sim_meter_profile_t *profile, const sim_hidden_errors_t &errors,
                         bench_state_t *bench, double noise, unsigned seed)
    : number_(number), profile_(*profile), errors_(errors), bench_(bench), noise_(noise),
      rng_(seed * 7919u + (unsigned) number)
{
    // Own address: the meter number in BCD, least significant byte first.
    sim_meter_batch_address(1, number, address_);
    meter_frame_reader_init(&reader_);
    stored_ = active_ = factory_memory();
    memset(counters_, 0, sizeof(counters_));
    memset(partial_, 0, sizeof(partial_));
    // The clock starts at the PC's local time.
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    // localtime and timegm together give the local zone's offset from UTC in seconds (7200 two
    // hours east of UTC); adding it to time() and formatting with gmtime_r in GET_RTC shows local
    // wall time.
    clock_offset_ = (long) (timegm(&lt) - t);
}

void sim_meter_t::set_ratings(int nominal_voltage, int basis_current, int maximum_current)
{
    // The ratings feed the start threshold, creep voltage, limp and sag/swell detection,
    // linearity, truth and the configuration reply, so a change here takes effect at the next tick
    // or command.
    std::lock_guard<std::mutex> g(lock_);
    profile_.nominal_voltage = nominal_voltage;
    profile_.basis_current = basis_current;
    profile_.maximum_current = maximum_current;
}

void sim_meter_t::set_ratings_reported(bool reported)
{
    std::lock_guard<std::mutex> g(lock_);
    // When false, the configuration reply ends before the nominal frequency, 8 bytes instead of
    // 20.
    ratings_reported_ = reported;
}

// Puts a fresh meter of another batch in this slot: new hidden errors, address, noise generator,
// factory calibration, zeroed counters and event records, limp state and clock. The run's settings
// stay: password and whether it is required, ratings, nonlinearity, register faults and
// last_tick_, so integration continues without a gap.
void sim_meter_t::replace(int batch, const sim_hidden_errors_t &errors, unsigned seed)
{
    std::lock_guard<std::mutex> g(lock_);
    batch_ = batch;
    errors_ = errors;
    sim_meter_batch_address(batch, number_, address_);
    rng_ = batch <= 1 ? std::mt19937(seed * 7919u + (unsigned) number_) : batch_generator(seed, batch, number_, 2);
    stored_ = active_ = factory_memory();
    // The new meter has not been given the password yet.
    password_ok_ = false;
    memset(counters_, 0, sizeof(counters_));
    memset(partial_, 0, sizeof(partial_));
    limp_ = false;
    limp_since_ = -1.0;
    for (int c = 0; c < SIM_METER_CHANNELS; c++)
    {
        in_sag_[c] = in_swell_[c] = 0;
        sag_events_[c] = swell_events_[c] = 0;
        sag_seconds_[c] = swell_seconds_[c] = 0.0;
    }
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    clock_offset_ = (long) (timegm(&lt) - t);
}

int sim_meter_t::batch() const
{
    std::lock_guard<std::mutex> g(lock_);
    return batch_;
}

void sim_meter_t::address(uint8_t out[6]) const
{
    std::lock_guard<std::mutex> g(lock_);
    memcpy(out, address_, 6);
}

sim_hidden_errors_t sim_meter_t::hidden() const
{
    std::lock_guard<std::mutex> g(lock_);
    return errors_;
}

bool sim_meter_t::has_channel(int c) const
{
    // Live phases are channels 0 to phases-1; the neutral counts only when the profile monitors
    // it. Command handling uses this to zero or refuse requests for a channel the meter lacks.
    if (c >= 0 && c < profile_.phases)
        return true;
    return c == SIM_METER_NEUTRAL && profile_.neutral_monitored;
}

void sim_meter_t::set_password(uint64_t password, bool required)
{
    std::lock_guard<std::mutex> g(lock_);
    password_ = password;
    password_required_ = required;
}

sim_cal_memory_t sim_meter_t::stored() const
{
    std::lock_guard<std::mutex> g(lock_);
    return stored_;
}

sim_cal_memory_t sim_meter_t::in_use() const
{
    std::lock_guard<std::mutex> g(lock_);
    return active_;
}

void sim_meter_t::set_in_use(const sim_cal_memory_t &m)
{
    std::lock_guard<std::mutex> g(lock_);
    stored_ = active_ = m;
}

void sim_meter_t::set_nonlinearity(double percent_per_decade)
{
    std::lock_guard<std::mutex> g(lock_);
    nonlinearity_ = percent_per_decade;
}

void sim_meter_t::set_register_faults(int faults)
{
    std::lock_guard<std::mutex> g(lock_);
    register_faults_ = faults;
}

double sim_meter_t::linearity(double current) const
{
    if (nonlinearity_ == 0.0 || current <= 0.0)
        return 1.0;
    // The error grows by nonlinearity_ percent per decade away from the basis current: with 1
    // %/decade and a 10 A basis, 1 A gives 0.99 and 100 A gives 1.01. Zero or negative current
    // returns 1, so log10 never sees 0.
    return 1.0 + nonlinearity_ / 100.0 * log10(current / profile_.basis_current);
}

double sim_meter_t::noisy(double v)
{
    // noise_ is a relative amplitude: 0.001 scales v by a uniform factor between 0.999 and 1.001.
    // Each call advances rng_, so the noise sequence depends on how many readings have been taken.
    return v * (1.0 + noise_ * draw(rng_));
}

sim_channel_reading_t sim_meter_t::measure(int channel, const bench_values_t &b, bool with_noise)
{
    std::lock_guard<std::mutex> g(lock_);
    return measure_locked(channel, b, with_noise);
}

bool sim_meter_t::limp_locked(const bench_values_t &b) const
{
    // Limp applies only to limp-capable profiles; then either the bench's neutral-open flag or
    // follow_limp's detection turns it on.
    return (profile_.features & SIM_FEATURE_LIMP) && (b.neutral_open || limp_);
}

// Apparent power and power factor from the other values of a reading.
static void complete_reading(sim_channel_reading_t *r)
{
    r->apparent_power = r->voltage * r->current;
    // In normal mode active power carries its own gain rather than the product of the voltage and
    // current errors, so P can exceed V·I; the factor is therefore clamped to ±1, and reported as
    // 1 when there is no apparent power.
    r->power_factor = r->apparent_power > 0.0 ? r->active_power / r->apparent_power : 1.0;
    if (r->power_factor > 1.0)
        r->power_factor = 1.0;
    if (r->power_factor < -1.0)
        r->power_factor = -1.0;
}

// Each quantity is the bench value times (1 + hidden gain) times the calibration factor over its
// factory value, so a factor 1 % above factory reads 1 % higher.
sim_channel_reading_t sim_meter_t::exact_locked(int c, const bench_values_t &b, bool limp) const
{
    sim_channel_reading_t r = {};
    // The neutral carries the return current of phase A and is measured
    // against phase A's voltage; the voltage path is the live one.
    int bp = c < BENCH_PHASES ? c : 0;
    int vc = c < BENCH_PHASES ? c : 0;
    const sim_cal_channel_t &k = active_.channel[c];
    const sim_cal_channel_t &kv = active_.channel[vc];
    const sim_hidden_channel_t &h = errors_.channel[c];
    const sim_hidden_channel_t &hv = errors_.channel[vc];
    const bench_phase_t &ph = b.phase[bp];
    double vt = bench_output_voltage(ph);
    double it = bench_output_current(ph);
    double phi = ph.current_angle * TWO_PI / 360.0;
    // One correction step is 2π·f/8388608 rad, about 3.745e-5 rad (0.00215°) at 50 Hz; it uses the
    // bench frequency, so the same correction shifts more at 60 Hz.
    double theta = h.phase_error + k.phase_correction * TWO_PI * b.frequency / PHASE_STEPS_PER_SECOND;
    double lin = linearity(it);
    r.limp = limp;
    if (limp)
    {
        r.voltage = vt * (1.0 + hv.v_limp_gain) * kv.V_rms_limp_scale_factor / SIM_FACTORY_V_RMS_LIMP;
        r.current = it * lin * (1.0 + h.i_limp_gain) * k.I_rms_limp_scale_factor / SIM_FACTORY_I_RMS_LIMP;
        r.active_power = r.voltage * r.current * cos(phi + theta);
        r.reactive_power = r.voltage * r.current * sin(phi + theta);
        r.v_dc = hv.v_limp_dc;
        r.i_dc = h.i_limp_dc;
    }
    else
    {
        r.voltage = vt * (1.0 + hv.v_gain) * kv.V_rms_scale_factor / SIM_FACTORY_V_RMS;
        r.current = it * lin * (1.0 + h.i_gain) * k.I_rms_scale_factor / SIM_FACTORY_I_RMS;
        double gain = lin * (1.0 + h.p_gain) * k.P_scale_factor / SIM_FACTORY_ACTIVE_POWER;
        r.active_power = vt * it * cos(phi + theta) * gain;
        r.reactive_power = vt * it * sin(phi + theta) * gain;
        r.v_dc = hv.v_dc;
        r.i_dc = h.i_dc;
    }
    complete_reading(&r);
    r.frequency = b.frequency;
    return r;
}

sim_channel_reading_t sim_meter_t::measure_locked(int c, const bench_values_t &b, bool with_noise)
{
    sim_channel_reading_t r = exact_locked(c, b, limp_locked(b));
    // Without noise no draws are taken, so noiseless readings leave rng_'s sequence where it was.
    if (!with_noise || noise_ <= 0.0)
        return r;
    r.voltage = noisy(r.voltage);
    r.current = noisy(r.current);
    r.active_power = noisy(r.active_power);
    r.reactive_power = noisy(r.reactive_power);
    // S and PF are recomputed from the noisy values rather than given noise of their own.
    complete_reading(&r);
    // round(draw) is -1, 0 or +1, one count of jitter on each DC estimate.
    r.v_dc += std::round(draw(rng_));
    r.i_dc += std::round(draw(rng_));
    return r;
}

// A real meter's registers stand still below its starting threshold
// however long a small current flows; a worn one creeps instead, counting
// active energy with its voltage on and no load. The threshold acts on the
// current the element measures; the readings are not affected.
sim_channel_reading_t sim_meter_t::registered_locked(int c, const bench_values_t &b, bool limp) const
{
    sim_channel_reading_t r = exact_locked(c, b, limp);
    // SIM_REGISTER_NO_START selects the higher threshold; both are fractions of the basis current.
    // The test uses the measured current, so a meter reading low can stay stopped at a current
    // just above the nominal threshold.
    double threshold = (register_faults_ & SIM_REGISTER_NO_START ? SIM_METER_NO_START_THRESHOLD
                                                                 : SIM_METER_START_THRESHOLD)
                       * profile_.basis_current;
    if (r.current >= threshold)
        return r;
    // Below threshold nothing registers, Q and S included; a creeping meter with enough voltage
    // then counts the fixed creep power as positive active power only.
    r.active_power = r.reactive_power = r.apparent_power = 0.0;
    if ((register_faults_ & SIM_REGISTER_CREEP) && r.voltage >= SIM_METER_CREEP_VOLTAGE * profile_.nominal_voltage)
        r.active_power = SIM_METER_CREEP_W;
    return r;
}

sim_channel_truth_t sim_meter_t::truth(int c) const
{
    return truth(c, profile_.basis_current);
}

// Hidden errors as percent deviations at the given current and the nominal frequency, under the
// calibration in use.
sim_channel_truth_t sim_meter_t::truth(int c, double current) const
{
    std::lock_guard<std::mutex> g(lock_);
    sim_channel_truth_t t = {};
    double lin = linearity(current);
    int vc = c < BENCH_PHASES ? c : 0;
    const sim_cal_channel_t &k = active_.channel[c];
    const sim_cal_channel_t &kv = active_.channel[vc];
    const sim_hidden_channel_t &h = errors_.channel[c];
    const sim_hidden_channel_t &hv = errors_.channel[vc];
    double theta = h.phase_error
                   + k.phase_correction * TWO_PI * profile_.nominal_frequency / PHASE_STEPS_PER_SECOND;
    double gain = lin * (1.0 + h.p_gain) * k.P_scale_factor / SIM_FACTORY_ACTIVE_POWER;
    t.voltage_error = ((1.0 + hv.v_gain) * kv.V_rms_scale_factor / SIM_FACTORY_V_RMS - 1.0) * 100.0;
    t.current_error = (lin * (1.0 + h.i_gain) * k.I_rms_scale_factor / SIM_FACTORY_I_RMS - 1.0) * 100.0;
    t.power_error_pf1 = (gain * cos(theta) - 1.0) * 100.0;
    // PF 0.5 is taken at a 60° current angle as exact_locked's cos(φ+θ) sees it; with no gain
    // error and θ = 0.001 rad this gives about -0.173 %, while PF 1 shows only about -0.00005 %.
    t.power_error_pf05 = (gain * cos(TWO_PI / 6.0 + theta) / 0.5 - 1.0) * 100.0;
    // PF 0.8 at -36.87°, the angle whose cosine is 0.8; a phase shift moves this error the
    // opposite way to the PF 0.5 one.
    t.power_error_pf08c = (gain * cos(-acos(0.8) + theta) / 0.8 - 1.0) * 100.0;
    t.v_limp_error = ((1.0 + hv.v_limp_gain) * kv.V_rms_limp_scale_factor / SIM_FACTORY_V_RMS_LIMP - 1.0) * 100.0;
    t.i_limp_error = (lin * (1.0 + h.i_limp_gain) * k.I_rms_limp_scale_factor / SIM_FACTORY_I_RMS_LIMP - 1.0) * 100.0;
    // The registers at this current at PF 1, the nominal voltage and the
    // nominal frequency, in normal mode.
    bench_values_t b = bench_default_values();
    b.frequency = profile_.nominal_frequency;
    for (int p = 0; p < BENCH_PHASES; p++)
    {
        b.phase[p].voltage = profile_.nominal_voltage;
        b.phase[p].current = current;
    }
    // With no current there is no energy due: right when nothing counts,
    // infinitely wrong when the meter creeps.
    double registered = registered_locked(c, b, false).active_power;
    // The energy due uses the nominal voltage and the given current, not what the meter measures.
    double due = (double) profile_.nominal_voltage * current;
    if (due > 0.0)
        t.register_error = (registered / due - 1.0) * 100.0;
    else
        t.register_error = registered > 0.0 ? INFINITY : 0.0;
    return t;
}

// Factors that would cancel channel c's hidden errors at the nominal frequency and at basis
// current, where linearity is 1.
sim_ideal_factors_t sim_meter_t::ideal(int c) const
{
    std::lock_guard<std::mutex> g(lock_);
    sim_ideal_factors_t f = {};
    int vc = c < BENCH_PHASES ? c : 0;
    const sim_hidden_channel_t &h = errors_.channel[c];
    const sim_hidden_channel_t &hv = errors_.channel[vc];
    double step = TWO_PI * profile_.nominal_frequency / PHASE_STEPS_PER_SECOND;
    // The correction is the whole number of steps nearest to cancelling the phase error: at 50 Hz,
    // an error of 0.001 rad needs -26.7 steps, rounded to -27, leaving a residual of about -1.1e-5
    // rad.
    f.phase_correction = (int) lround(-h.phase_error / step);
    double residual = h.phase_error + f.phase_correction * step;
    // Each RMS factor is the factory value over (1 + gain): a +0.5 % voltage gain gives
    // V_RMS/1.005, which exact_locked's ratio then cancels.
    f.V_rms = SIM_FACTORY_V_RMS / (1.0 + hv.v_gain);
    f.V_rms_limp = SIM_FACTORY_V_RMS_LIMP / (1.0 + hv.v_limp_gain);
    f.I_rms = SIM_FACTORY_I_RMS / (1.0 + h.i_gain);
    f.I_rms_limp = SIM_FACTORY_I_RMS_LIMP / (1.0 + h.i_limp_gain);
    // P divides out both the power gain and the cosine of the leftover phase, so power at PF 1
    // comes out exact despite the residual.
    f.P = SIM_FACTORY_ACTIVE_POWER / ((1.0 + h.p_gain) * cos(residual));
    return f;
}

// A limp-mode meter loses its neutral on the bench the way it does in an
// installation: its live voltage falls away while the load current keeps
// flowing. Below half its nominal voltage with at least 1 % of its basis
// current, held for SIM_LIMP_DETECT_S, it runs in limp mode (a voltage gone
// with no current is an outage, not a lost neutral); back at 80 % of its
// nominal voltage or more it runs normally again at once. The control
// file's neutral-open puts it in limp mode as well.
void sim_meter_t::follow_limp(double now, const bench_values_t &b)
{
    if (!(profile_.features & SIM_FEATURE_LIMP))
        return;
    // Only phase A's voltage and current are watched.
    double v = bench_output_voltage(b.phase[0]);
    double i = bench_output_current(b.phase[0]);
    // With 230 V and 10 A ratings: below 115 V while at least 0.1 A flows.
    if (v < 0.5 * profile_.nominal_voltage && i >= 0.01 * profile_.basis_current)
    {
        // Timing starts on entry and restarts if time has gone backwards.
        if (limp_since_ < 0.0 || now < limp_since_)
            limp_since_ = now;
        if (now - limp_since_ >= SIM_LIMP_DETECT_S)
            limp_ = true;
        return;
    }
    // Between 50 % and 80 % of nominal, or with too little current, the timer resets but limp_
    // keeps its value, so a meter in limp mode stays there until the voltage reaches 80 %, 184 V
    // at 230 V nominal.
    limp_since_ = -1.0;
    if (v >= 0.8 * profile_.nominal_voltage)
        limp_ = false;
}

// Energy counters (0.1 Wh, that is 360 watt-seconds, per count) and the sag
// and swell detectors, brought up to `now`; limp mode followed. The
// counters take in what the meter measures under the bench state at `now`
// for the whole time since the last tick, a few hundredths of a second on
// a served line; what is short of a count is carried to the next.
void sim_meter_t::integrate(double now)
{
    // The instantaneous bench state, not the interval average the command replies use.
    bench_values_t b = bench_->get();
    follow_limp(now, b);
    // The first tick, or a clock that ran backwards, only sets the starting point, so no energy is
    // counted for an unknown interval.
    if (last_tick_ < 0.0 || now < last_tick_)
    {
        last_tick_ = now;
        return;
    }
    double dt = now - last_tick_;
    last_tick_ = now;
    // A gap over a minute counts as one minute at the present load.
    if (dt > 60.0)
        dt = 60.0;
    // Only live phases register energy and sag/swell; the neutral's counters and event records are
    // never changed here.
    for (int c = 0; c < profile_.phases; c++)
    {
        sim_channel_reading_t r = registered_locked(c, b, limp_locked(b));
        double p = r.active_power;
        double q = r.reactive_power;
        double s = r.apparent_power;
        double add[SIM_METER_COUNTERS] = {};
        add[p >= 0.0 ? 0 : 1] = fabs(p) * dt;
        // Reactive counters by quadrant: 2 for P ≥ 0 and Q ≥ 0, 3 for P < 0 and Q ≥ 0, 4 for both
        // negative, 5 for P ≥ 0 and Q < 0; counters 0/1 and 6/7 split active and apparent energy
        // by the sign of P.
        int quadrant = p >= 0.0 ? (q >= 0.0 ? 2 : 5) : (q >= 0.0 ? 3 : 4);
        add[quadrant] = fabs(q) * dt;
        add[p >= 0.0 ? 6 : 7] = s * dt;
        for (int k = 0; k < SIM_METER_COUNTERS; k++)
        {
            // Each phase's energy also goes into the aggregate, which keeps its own carry and so
            // can run slightly ahead of the sum of the phase counts.
            for (int target : {c, (int) SIM_METER_AGGREGATE})
            {
                partial_[target][k] += add[k];
                // Whole 360 W·s counts move into the counter and the rest carries: 2300 W for 0.05
                // s adds 115 W·s and no count; four such ticks reach 460, giving one count with
                // 100 carried.
                double whole = floor(partial_[target][k] / 360.0);
                counters_[target][k] += (int64_t) whole;
                partial_[target][k] -= whole * 360.0;
            }
        }
        const bench_phase_t &ph = b.phase[c];
        double vt = bench_output_voltage(ph);
        double nominal = profile_.nominal_voltage;
        // Sag below 90 % and swell above 110 % of nominal, judged on the true bench voltage; an
        // event counts on entering the state, and seconds accumulate for every tick spent in it.
        int sag = vt < 0.9 * nominal;
        int swell = vt > 1.1 * nominal;
        if (sag && !in_sag_[c])
            sag_events_[c]++;
        if (swell && !in_swell_[c])
            swell_events_[c]++;
        if (sag)
            sag_seconds_[c] += dt;
        if (swell)
            swell_seconds_[c] += dt;
        in_sag_[c] = sag;
        in_swell_[c] = swell;
    }
}

void sim_meter_t::tick(double now)
{
    std::lock_guard<std::mutex> g(lock_);
    integrate(now);
}

static int32_t to_i32(double v)
{
    // Rounds and saturates to the 32-bit wire range rather than wrapping, so an overlarge reading
    // reports INT32_MAX or INT32_MIN.
    double r = std::round(v);
    if (r > 2147483647.0)
        return INT32_MAX;
    if (r < -2147483648.0)
        return INT32_MIN;
    return (int32_t) r;
}

static uint16_t to_u16(double v)
{
    // Negative values report 0, such as a temperature below zero in GET_RTC.
    double r = std::round(v);
    if (r > 65535.0)
        return 65535;
    if (r < 0.0)
        return 0;
    return (uint16_t) r;
}

static int refused(uint8_t *reply, uint8_t cmd)
{
    // Every reply starts with the command code echoed and a status byte.
    reply[0] = cmd;
    reply[1] = SIM_STATUS_REFUSED;
    return 2;
}

static int done(uint8_t *reply, uint8_t cmd)
{
    reply[0] = cmd;
    reply[1] = SIM_STATUS_OK;
    return 2;
}

// Readings of a channel the meter does not have: all zero, as the meter's
// firmware reports an unconnected input, so that a host reading every
// channel code in turn gets an answer for each.
static int absent_channel(uint8_t *reply, uint8_t cmd, int len)
{
    // The whole reply is zeroed first so every field after the two-byte header is zero.
    memset(reply, 0, (size_t) len);
    done(reply, cmd);
    return len;
}

int sim_meter_t::handle(const uint8_t *data, int len, uint8_t *reply, double now)
{
    std::lock_guard<std::mutex> g(lock_);
    // Counters are brought up to now before the command, so consumption replies include energy up
    // to this moment.
    integrate(now);
    return handle_locked(data, len, reply, now);
}

int sim_meter_t::handle_locked(const uint8_t *data, int len, uint8_t *reply, double now)
{
    if (len < 1)
        return 0;
    uint8_t cmd = data[0];
    // Writes need the password only when one is required; password_ok_ stays set until a failed
    // SET_PASSWORD or replace.
    bool write_allowed = !password_required_ || password_ok_;
    // What the meter reports it measured over its last interval.
    bench_values_t b = bench_->over(BENCH_METER_INTERVAL_S, now);
    uint8_t *p = reply;

    if (cmd == SIM_CMD_GET_METER_CONFIGURATION)
    {
        done(p, cmd);
        // Layout: phases, neutral flag, features, 16-bit measured-parameter mask and a zero byte;
        // the long form adds the four 16-bit ratings and the 32-bit sampling rate.
        p[2] = (uint8_t) profile_.phases;
        p[3] = (uint8_t) profile_.neutral_monitored;
        p[4] = profile_.features;
        sim_put_u16(p + 5, profile_.measured_parameters);
        p[7] = 0;
        // A meter that does not report its ratings answers the short form:
        // its flags, then nothing from the nominal frequency on.
        if (!ratings_reported_)
            return 8;
        sim_put_u16(p + 8, (uint16_t) profile_.nominal_frequency);
        sim_put_u16(p + 10, (uint16_t) profile_.nominal_voltage);
        sim_put_u16(p + 12, (uint16_t) profile_.basis_current);
        sim_put_u16(p + 14, (uint16_t) profile_.maximum_current);
        sim_put_u32(p + 16, profile_.sampling_rate);
        return 20;
    }
    if (cmd == SIM_CMD_SET_PASSWORD)
    {
        // Needs the code, one byte not read here, and eight password bytes.
        if (len < 10)
            return refused(p, cmd);
        // Four 16-bit words, most significant word first, each low byte first.
        uint64_t pw = 0;
        // Words 0x1122, 0x3344, 0x5566, 0x7788 give 0x1122334455667788.
        for (int w = 0; w < 4; w++)
            pw = (pw << 16) | sim_get_u16(data + 2 + 2 * w);
        // A wrong password withdraws any access granted before; with no password required every
        // attempt succeeds.
        password_ok_ = !password_required_ || pw == password_;
        return password_ok_ ? done(p, cmd) : refused(p, cmd);
    }
    if (cmd == SIM_CMD_GET_RTC)
    {
        // The clock runs with the PC clock shifted by clock_offset_; rtc_ppm does not make it
        // drift and shows only in CHECK_RTC_ERROR.
        time_t t = time(nullptr) + clock_offset_;
        struct tm tm;
        gmtime_r(&t, &tm);
        done(p, cmd);
        // Year counted from 2000, month 1-12, then day, hour, minute and second, one byte each.
        p[2] = (uint8_t) (tm.tm_year - 100);
        p[3] = (uint8_t) (tm.tm_mon + 1);
        p[4] = (uint8_t) tm.tm_mday;
        p[5] = (uint8_t) tm.tm_hour;
        p[6] = (uint8_t) tm.tm_min;
        p[7] = (uint8_t) tm.tm_sec;
        // Temperature in hundredths of a degree.
        sim_put_u16(p + 8, to_u16((b.temperature + errors_.thermometer_offset) * 100.0));
        return 10;
    }
    if (cmd == SIM_CMD_SET_RTC)
    {
        if (len < 8 || !write_allowed)
            return refused(p, cmd);
        struct tm tm = {};
        tm.tm_year = data[2] + 100;
        tm.tm_mon = data[3] - 1;
        tm.tm_mday = data[4];
        tm.tm_hour = data[5];
        tm.tm_min = data[6];
        tm.tm_sec = data[7];
        // Fields are checked for range only, not against the month: day 31 of a 30-day month
        // passes and timegm carries it into the next month. The year byte covers 2000 to 2255.
        if (data[3] < 1 || data[3] > 12 || data[4] < 1 || data[4] > 31 || data[5] > 23 || data[6] > 59
            || data[7] > 59)
            return refused(p, cmd);
        // The new offset holds until the next SET_RTC or replace; the clock then keeps pace with
        // the PC.
        clock_offset_ = (long) (timegm(&tm) - time(nullptr));
        return done(p, cmd);
    }
    if (cmd == SIM_CMD_SET_METER_CONSUMPTION)
    {
        if (len < 10 || !write_allowed)
            return refused(p, cmd);
        // The level is in counts of 0.1 Wh and replaces counter 0 only; the other counters are
        // untouched.
        uint64_t level = sim_get_u64(data + 2);
        int n = profile_.phases;
        for (int c = 0; c < n; c++)
        {
            // Split evenly with the remainder on the first phase: 1000 over three phases gives
            // 334, 333 and 333, with the aggregate set to 1000.
            counters_[c][0] = (int64_t) (level / (uint64_t) n + (c == 0 ? level % (uint64_t) n : 0));
            partial_[c][0] = 0.0;
        }
        counters_[SIM_METER_AGGREGATE][0] = (int64_t) level;
        partial_[SIM_METER_AGGREGATE][0] = 0.0;
        return done(p, cmd);
    }
    if (cmd >= SIM_CMD_GET_READINGS_PHASE_1 && cmd <= SIM_CMD_GET_READINGS_PHASE_1 + 3)
    {
        // Four consecutive codes map to channels 0 to 3.
        int c = cmd - SIM_CMD_GET_READINGS_PHASE_1;
        if (!has_channel(c))
            return absent_channel(p, cmd, 34);
        sim_channel_reading_t r = measure_locked(c, b, true);
        done(p, cmd);
        // Voltage in mV, current in µA, powers in thousandths, power factor ×10000 as a signed
        // 16-bit value, frequency in hundredths of a hertz, then the two DC estimates; 34 bytes in
        // all.
        sim_put_u32(p + 2, (uint32_t) to_i32(r.voltage * 1000.0));
        sim_put_u32(p + 6, (uint32_t) to_i32(r.current * 1000000.0));
        sim_put_u32(p + 10, (uint32_t) to_i32(r.active_power * 1000.0));
        sim_put_u32(p + 14, (uint32_t) to_i32(r.reactive_power * 1000.0));
        if (c == SIM_METER_NEUTRAL)
        {
            // The neutral's reply carries the sum of the live currents here.
            double sum = 0.0;
            // Each live current is measured again with fresh noise, so this sum differs from the
            // sum of earlier phase replies.
            for (int l = 0; l < profile_.phases; l++)
                sum += measure_locked(l, b, true).current;
            sim_put_u32(p + 18, (uint32_t) to_i32(sum * 1000000.0));
        }
        else
            sim_put_u32(p + 18, (uint32_t) to_i32(r.apparent_power * 1000.0));
        sim_put_u16(p + 22, (uint16_t) (int16_t) to_i32(r.power_factor * 10000.0));
        sim_put_u16(p + 24, to_u16(r.frequency * 100.0));
        sim_put_u32(p + 26, (uint32_t) to_i32(r.v_dc));
        sim_put_u32(p + 30, (uint32_t) to_i32(r.i_dc));
        return 34;
    }
    if (cmd >= SIM_CMD_GET_EXTRA_READINGS_PHASE_1 && cmd <= SIM_CMD_GET_EXTRA_READINGS_PHASE_1 + 3)
    {
        int c = cmd - SIM_CMD_GET_EXTRA_READINGS_PHASE_1;
        if (!has_channel(c))
            return absent_channel(p, cmd, 36);
        sim_channel_reading_t r = measure_locked(c, b, true);
        done(p, cmd);
        // A pure sine: the fundamentals are the RMS values, no distortion.
        sim_put_u32(p + 2, (uint32_t) to_i32(r.active_power * 1000.0));
        sim_put_u32(p + 6, (uint32_t) to_i32(r.reactive_power * 1000.0));
        sim_put_u32(p + 10, (uint32_t) to_i32(r.voltage * 1000.0));
        sim_put_u32(p + 14, (uint32_t) to_i32(r.current * 1000000.0));
        sim_put_u16(p + 18, 0);
        sim_put_u16(p + 20, 0);
        // The neutral channel has no bench voltage angle and reports 0.
        double angle = c < BENCH_PHASES ? b.voltage_angle[c] : 0.0;
        angle = fmod(angle, 360.0);
        if (angle < 0.0)
            angle += 360.0;
        // The angle as a fraction of a turn in 16 bits: 120° gives 21845 and -120°, normalised to
        // 240°, gives 43691; an angle that rounds to 65536 wraps to 0.
        sim_put_u16(p + 22, (uint16_t) ((long) std::round(angle * 65536.0 / 360.0) & 0xFFFF));
        // Event counts go out as 16 bits and durations as whole seconds, truncated.
        sim_put_u16(p + 24, sag_events_[c]);
        sim_put_u32(p + 26, (uint32_t) sag_seconds_[c]);
        sim_put_u16(p + 30, swell_events_[c]);
        sim_put_u32(p + 32, (uint32_t) swell_seconds_[c]);
        return 36;
    }
    if (cmd >= SIM_CMD_GET_CONSUMPTION_PHASE_1 && cmd <= SIM_CMD_GET_CONSUMPTION_AGGREGATE)
    {
        int c = cmd == SIM_CMD_GET_CONSUMPTION_AGGREGATE ? (int) SIM_METER_AGGREGATE
                                                         : cmd - SIM_CMD_GET_CONSUMPTION_PHASE_1;
        // Codes for phases the meter lacks are refused; the aggregate always answers.
        if (c != SIM_METER_AGGREGATE && c >= profile_.phases)
            return refused(p, cmd);
        done(p, cmd);
        // Each counter as a 64-bit count of 0.1 Wh, in index order, after the two-byte header.
        for (int k = 0; k < SIM_METER_COUNTERS; k++)
            sim_put_u64(p + 2 + 8 * k, (uint64_t) counters_[c][k]);
        return 66;
    }
    if (cmd == SIM_CMD_GET_READINGS_AGGREGATE || cmd == SIM_CMD_GET_EXTRA_READINGS_AGGREGATE)
    {
        double v = 0.0, i = 0.0, pw = 0.0, q = 0.0, s = 0.0;
        for (int c = 0; c < profile_.phases; c++)
        {
            sim_channel_reading_t r = measure_locked(c, b, true);
            // Voltage is averaged over the phases and the other quantities summed; each phase is
            // measured with its own noise draw.
            v += r.voltage / profile_.phases;
            i += r.current;
            pw += r.active_power;
            q += r.reactive_power;
            s += r.apparent_power;
        }
        done(p, cmd);
        if (cmd == SIM_CMD_GET_READINGS_AGGREGATE)
        {
            sim_put_u32(p + 2, (uint32_t) to_i32(v * 1000.0));
            sim_put_u32(p + 6, (uint32_t) to_i32(i * 1000000.0));
            sim_put_u32(p + 10, (uint32_t) to_i32(pw * 1000.0));
            sim_put_u32(p + 14, (uint32_t) to_i32(q * 1000.0));
            sim_put_u32(p + 18, (uint32_t) to_i32(s * 1000.0));
            // Total P over total S, unclamped, or 1 with no apparent power.
            sim_put_u16(p + 22, (uint16_t) (int16_t) to_i32((s > 0.0 ? pw / s : 1.0) * 10000.0));
            sim_put_u16(p + 24, to_u16(b.frequency * 100.0));
            sim_put_u32(p + 26, 0);
            sim_put_u32(p + 30, 0);
            return 34;
        }
        // The extra aggregate reply clears every field and fills only the fundamentals; angle,
        // events and durations read zero.
        memset(p + 2, 0, 34);
        sim_put_u32(p + 2, (uint32_t) to_i32(pw * 1000.0));
        sim_put_u32(p + 6, (uint32_t) to_i32(q * 1000.0));
        sim_put_u32(p + 10, (uint32_t) to_i32(v * 1000.0));
        sim_put_u32(p + 14, (uint32_t) to_i32(i * 1000000.0));
        return 36;
    }
    if ((cmd >= SIM_CMD_GET_RAW_ACTIVE_POWER_PHASE_1 && cmd < SIM_CMD_GET_RAW_ACTIVE_POWER_PHASE_1 + 3)
        || (cmd >= SIM_CMD_GET_RAW_REACTIVE_POWER_PHASE_1 && cmd < SIM_CMD_GET_RAW_REACTIVE_POWER_PHASE_1 + 3)
        || cmd == SIM_CMD_GET_RAW_ACTIVE_POWER_NEUTRAL || cmd == SIM_CMD_GET_RAW_REACTIVE_POWER_NEUTRAL)
    {
        // Any code at or above the first reactive phase code counts as reactive except the active
        // neutral code, so this depends on how the codes are numbered.
        bool reactive = cmd >= SIM_CMD_GET_RAW_REACTIVE_POWER_PHASE_1 && cmd != SIM_CMD_GET_RAW_ACTIVE_POWER_NEUTRAL;
        int c = cmd == SIM_CMD_GET_RAW_ACTIVE_POWER_NEUTRAL || cmd == SIM_CMD_GET_RAW_REACTIVE_POWER_NEUTRAL
                    ? (int) SIM_METER_NEUTRAL
                    : cmd - (reactive ? SIM_CMD_GET_RAW_REACTIVE_POWER_PHASE_1 : SIM_CMD_GET_RAW_ACTIVE_POWER_PHASE_1);
        if (!has_channel(c))
            return refused(p, cmd);
        // Raw power: the measured power before the power scaling factor, in mW.
        sim_channel_reading_t r = measure_locked(c, b, true);
        double factor = active_.channel[c].P_scale_factor;
        double raw = (reactive ? r.reactive_power : r.active_power) * 1000.0;
        // Undoes the power factor: a factor 2 % above factory divides the reported power back down
        // by 1.02; a zero factor reports 0 instead of dividing by it.
        raw = factor > 0.0 ? raw * SIM_FACTORY_ACTIVE_POWER / factor : 0.0;
        done(p, cmd);
        // Signed mW sent as its 64-bit two's complement.
        sim_put_u64(p + 2, (uint64_t) (int64_t) std::llround(raw));
        return 10;
    }
    if (cmd == SIM_CMD_CHECK_RTC_ERROR)
    {
        // Crystal cycles counted over the reference interval: 41943040 for an
        // exact crystal, more for a fast one.
        done(p, cmd);
        // +10 ppm gives 41943459 cycles.
        sim_put_u32(p + 2, (uint32_t) to_i32(41943040.0 * (1.0 + errors_.rtc_ppm * 1e-6)));
        return 6;
    }
    if (cmd == SIM_CMD_RTC_CORRECTION)
        return write_allowed ? done(p, cmd) : refused(p, cmd);
    if (cmd == SIM_CMD_SUMCHECK_MEMORY)
    {
        if (len < 6)
            return refused(p, cmd);
        int start = sim_get_u16(data + 2);
        int end = sim_get_u16(data + 4);
        // The range is [start, end) within the image: start equal to end sums nothing, and end may
        // reach CAL_IMAGE.
        if (start > end || end > CAL_IMAGE)
            return refused(p, cmd);
        uint8_t image[CAL_IMAGE];
        // The sum covers the stored record, so it reflects writes not yet aligned.
        cal_image(stored_, image);
        unsigned sum = 0;
        for (int i = start; i < end; i++)
            sum += image[i];
        done(p, cmd);
        sim_put_u16(p + 2, (uint16_t) start);
        sim_put_u16(p + 4, (uint16_t) end);
        // Byte sum truncated to 16 bits, echoed with the range it covers.
        sim_put_u16(p + 6, (uint16_t) sum);
        return 8;
    }
    if (cmd == SIM_CMD_CLEAR_CALIBRATION_DATA)
    {
        if (!write_allowed)
            return refused(p, cmd);
        // Back to the factory record; the factors in use change at the next align.
        stored_ = factory_memory();
        return done(p, cmd);
    }
    if (cmd >= SIM_CMD_SET_CALIBRATION_PHASE_1 && cmd <= SIM_CMD_SET_CALIBRATION_NEUTRAL)
    {
        int c = cmd - SIM_CMD_SET_CALIBRATION_PHASE_1;
        if (!has_channel(c) || len < 2 + CAL_CHANNEL_RECORD || !write_allowed)
            return refused(p, cmd);
        // Writes go to the stored record only; readings change after ALIGN.
        sim_cal_channel_from_wire(data + 2, &stored_.channel[c]);
        return done(p, cmd);
    }
    if (cmd == SIM_CMD_SET_CALIBRATION_EXTRAS)
    {
        // Four 16-bit fields after the code and the byte not read here.
        if (len < 2 + CAL_EXTRAS_RECORD || !write_allowed)
            return refused(p, cmd);
        stored_.calibration_status = sim_get_u16(data + 2);
        stored_.temperature_at_calibration = (int16_t) sim_get_u16(data + 4);
        stored_.temperature_offset = sim_get_u16(data + 6);
        stored_.temperature_scaling = sim_get_u16(data + 8);
        return done(p, cmd);
    }
    if (cmd >= SIM_CMD_GET_CALIBRATION_PHASE_1 && cmd <= SIM_CMD_GET_CALIBRATION_NEUTRAL)
    {
        int c = cmd - SIM_CMD_GET_CALIBRATION_PHASE_1;
        if (!has_channel(c))
            return refused(p, cmd);
        done(p, cmd);
        // Reads back the stored record, so a write shows here before it is aligned.
        sim_cal_channel_to_wire(stored_.channel[c], p + 2);
        return 2 + CAL_CHANNEL_RECORD;
    }
    if (cmd == SIM_CMD_GET_CALIBRATION_EXTRAS)
    {
        done(p, cmd);
        sim_put_u16(p + 2, stored_.calibration_status);
        sim_put_u16(p + 4, (uint16_t) stored_.temperature_at_calibration);
        sim_put_u16(p + 6, stored_.temperature_offset);
        sim_put_u16(p + 8, stored_.temperature_scaling);
        return 2 + CAL_EXTRAS_RECORD;
    }
    if (cmd == SIM_CMD_ALIGN_WITH_CALIBRATION_FACTORS)
    {
        // Makes the stored calibration the one measuring uses; it needs no password.
        active_ = stored_;
        return done(p, cmd);
    }
    // Multi-rate tariffs are not offered, and every other code is unknown.
    return refused(p, cmd);
}

void sim_meter_t::receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests)
{
    for (size_t i = 0; i < n; i++)
    {
        // reader_ keeps a partial frame between calls, so a frame split across reads is still
        // assembled; each complete one is copied out because reader_.msg is reused.
        int len = meter_frame_feed(&reader_, p[i]);
        if (len > 0)
            requests.emplace_back(reader_.msg, reader_.msg + len);
    }
}

sim_bytes_t sim_meter_t::answer(const sim_bytes_t &request, bool refuse, double now)
{
    // As read here, a frame holds the address in bytes 1-6, the control code at 8, the data length
    // at 9 and data from 10; frames with another control code get no reply.
    if (request.size() < METER_FRAME_OVERHEAD || request[8] != METER_FRAME_CONTROL)
        return {};
    static const uint8_t wildcard[6] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
    int len = request[9];
    const uint8_t *data = &request[10];
    uint8_t reply[METER_FRAME_BUFFER];
    uint8_t address[6];
    int n;
    {
        // The address is the meter's that is on the bench now (a batch
        // swap replaces it).
        std::lock_guard<std::mutex> g(lock_);
        memcpy(address, address_, 6);
        // Frames for another address get no reply and do not tick this meter; the wildcard reaches
        // every meter on the line.
        if (memcmp(&request[1], wildcard, 6) != 0 && memcmp(&request[1], address, 6) != 0)
            return {};
        integrate(now);
        if (len < 1)
            return {};
        // With refuse set, any command gets a refusal, still after integrating so the counters
        // keep running; a refused command changes nothing.
        n = refuse ? refused(reply, data[0]) : handle_locked(data, len, reply, now);
    }
    if (n <= 0)
        return {};
    // The reply carries the meter's own address, also when the request used the wildcard.
    sim_bytes_t out((size_t) n + METER_FRAME_OVERHEAD);
    meter_frame_build(out.data(), address, METER_FRAME_CONTROL, reply, n);
    return out;
}

void sim_meter_t::corrupt(sim_bytes_t &reply)
{
    // XOR with 0x5A changes four bits of the second-to-last byte, so that byte always differs;
    // replies under two bytes are left alone.
    if (reply.size() >= 2)
        reply[reply.size() - 2] ^= 0x5A;
}
