// The virtual meter under test. It answers the meter command set over the
// meter line (wildcard address, control code 0x23, reply data byte 0 the
// command, byte 1 the status: 0x80 done, 0xFF refused) and measures the
// shared bench state through its own information memory: every reading is
// proportional to the scaling factor in use, so that the host's calibration
// (new factor = old factor x reference / reading) removes the meter's hidden
// gain and phase errors.
//
// Reading model for channel c (true values: what the source really puts
// out, its drift included; N the factory factor, F the factor in use, e the
// hidden relative errors):
//   V = Vtrue (1 + eV) F_V / N_V            I = Itrue (1 + eI) F_I / N_I
//   P = Vtrue Itrue cos(phi + theta) (1 + eP) F_P / N_P, Q likewise with sin
//   theta = hidden phase error + phase_correction x 2 pi f / 8388608
// plus a small relative noise on every reported value (each meter may have
// its own). The truth report's errors depend on the factors and the hidden
// errors alone, so the source's drift does not move them. An optional
// non-linearity multiplies the current and power gains by
// 1 + n/100 x log10(Itrue / basis current), which no static calibration removes.
//
// The energy registers integrate the powers the meter measures (the model
// above without the noise) per phase, and their sum for the aggregate; an
// element whose measured current is below the meter's starting threshold
// registers nothing (or, with the creep fault, a small active power).
#ifndef SIM_METER_H
#define SIM_METER_H

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/bench-state.h"
#include "sim/meter-frame.h"
#include "sim/sim-device.h"

enum
{
    SIM_METER_CHANNELS = 4,        // 0 to 2 live phases, 3 the neutral
    SIM_METER_NEUTRAL = 3,
    SIM_METER_AGGREGATE = 4,
    SIM_METER_COUNTERS = 8,
};

// Factory scaling factors of every virtual meter; the run's cal-defaults
// name the same values.
enum
{
    SIM_FACTORY_V_RMS = 20000,
    SIM_FACTORY_V_RMS_LIMP = 21000,
    SIM_FACTORY_I_RMS = 24000,
    SIM_FACTORY_I_RMS_LIMP = 25000,
    SIM_FACTORY_ACTIVE_POWER = 28000,
};

// Largest relative measurement noise a meter takes: well above the host's
// averaging bands, so that a meter can be made one that never settles.
static const double SIM_METER_NOISE_MAX = 0.1;
// Largest gain change per decade of current, percent, either way, that a
// meter's non-linearity takes (set_nonlinearity).
static const double SIM_METER_NONLINEARITY_MAX = 10.0;

// The starting threshold, in multiples of the basis current, below which
// an element registers no energy: 0.0005 Ib (5 mA for 10 A), under the
// starting current of every class (0.004 Ib for class 1, 0.005 Ib for
// class 2, 0.001 In for 0.5S and 0.2S). With the no-start fault it is
// 0.02 Ib (0.2 A), five times class 1's starting current.
static const double SIM_METER_START_THRESHOLD = 0.0005;
static const double SIM_METER_NO_START_THRESHOLD = 0.02;
// The active power, W, that an element of a creeping meter registers while
// its current is below the threshold and it has at least
// SIM_METER_CREEP_VOLTAGE times its nominal voltage: one 0.1 Wh count every
// 18 s per element.
static const double SIM_METER_CREEP_W = 20.0;
static const double SIM_METER_CREEP_VOLTAGE = 0.5;

// Faults of a meter's energy registers (set_register_faults).
enum
{
    SIM_REGISTER_CREEP = 0x01,     // imported active energy advances with voltage and no current
    SIM_REGISTER_NO_START = 0x02,  // the starting threshold is SIM_METER_NO_START_THRESHOLD
};

// Meter command codes.
enum
{
    SIM_CMD_GET_METER_CONFIGURATION = 86,
    SIM_CMD_SET_METER_CONSUMPTION = 87,
    SIM_CMD_SET_RTC = 88,
    SIM_CMD_GET_RTC = 89,
    SIM_CMD_ALIGN_WITH_CALIBRATION_FACTORS = 90,
    SIM_CMD_SET_PASSWORD = 96,
    SIM_CMD_GET_READINGS_PHASE_1 = 97,
    SIM_CMD_GET_CONSUMPTION_PHASE_1 = 101,
    SIM_CMD_GET_CONSUMPTION_AGGREGATE = 104,
    SIM_CMD_GET_EXTRA_READINGS_PHASE_1 = 105,
    SIM_CMD_GET_READINGS_AGGREGATE = 109,
    SIM_CMD_GET_EXTRA_READINGS_AGGREGATE = 110,
    SIM_CMD_SUMCHECK_MEMORY = 117,
    SIM_CMD_GET_RAW_ACTIVE_POWER_PHASE_1 = 145,
    SIM_CMD_GET_RAW_ACTIVE_POWER_NEUTRAL = 153,
    SIM_CMD_GET_RAW_REACTIVE_POWER_PHASE_1 = 149,
    SIM_CMD_GET_RAW_REACTIVE_POWER_NEUTRAL = 157,
    SIM_CMD_CHECK_RTC_ERROR = 160,
    SIM_CMD_RTC_CORRECTION = 161,
    SIM_CMD_CLEAR_CALIBRATION_DATA = 208,
    SIM_CMD_SET_CALIBRATION_PHASE_1 = 209,
    SIM_CMD_SET_CALIBRATION_NEUTRAL = 212,
    SIM_CMD_SET_CALIBRATION_EXTRAS = 213,
    SIM_CMD_GET_CALIBRATION_PHASE_1 = 214,
    SIM_CMD_GET_CALIBRATION_NEUTRAL = 217,
    SIM_CMD_GET_CALIBRATION_EXTRAS = 218,
};

enum
{
    SIM_STATUS_OK = 0x80,
    SIM_STATUS_REFUSED = 0xFF,
};

// Seconds a limp-mode meter takes to see that its neutral is lost.
#define SIM_LIMP_DETECT_S 3.0

// Feature flags of the configuration reply.
enum
{
    SIM_FEATURE_LIMP = 0x01,
    SIM_FEATURE_PHASE_CORRECTION = 0x02,
    SIM_FEATURE_DYNAMIC_PHASE_CORRECTION = 0x04,
    SIM_FEATURE_RTC = 0x08,
    SIM_FEATURE_CORRECTED_RTC = 0x10,
    SIM_FEATURE_TEMPERATURE = 0x20,
};

typedef struct
{
    const char *name;
    const char *description;
    int phases;               // 1 to 3
    int neutral_monitored;
    uint8_t features;
    uint16_t measured_parameters;
    int nominal_frequency;    // Hz
    int nominal_voltage;      // V
    int basis_current;        // A
    int maximum_current;      // A
    uint32_t sampling_rate;   // samples per second
} sim_meter_profile_t;

// The profile table; the last entry has a null name.
extern const sim_meter_profile_t sim_meter_profiles[];
const sim_meter_profile_t *sim_meter_find_profile(const std::string &name);

// One channel record of the information memory, in the meter's own order.
typedef struct
{
    int16_t V_DC_estimate;
    int16_t V_DC_limp_estimate;
    int32_t V_AC_offset;
    int16_t I_DC_estimate;
    int16_t I_DC_limp_estimate;
    int32_t I_AC_offset;
    int16_t phase_correction;  // steps of 1/8388608 s
    uint16_t V_rms_scale_factor;
    uint16_t V_rms_limp_scale_factor;
    uint16_t I_rms_scale_factor;
    uint16_t I_rms_limp_scale_factor;
    uint16_t P_scale_factor;
} sim_cal_channel_t;

typedef struct
{
    uint16_t calibration_status;
    int16_t temperature_at_calibration;
    uint16_t temperature_offset;
    uint16_t temperature_scaling;
    sim_cal_channel_t channel[SIM_METER_CHANNELS];
} sim_cal_memory_t;

// The errors a calibration has to find. Gains are relative (0.01 is +1 %).
typedef struct
{
    double v_gain, v_limp_gain, i_gain, i_limp_gain, p_gain;
    double phase_error;        // radians added to the current's lag
    double v_dc, v_limp_dc, i_dc, i_limp_dc; // DC offsets, ADC counts
} sim_hidden_channel_t;

typedef struct
{
    sim_hidden_channel_t channel[SIM_METER_CHANNELS];
    double rtc_ppm;            // crystal error, parts per million (positive: fast)
    double thermometer_offset; // degrees Celsius
} sim_hidden_errors_t;

// Limits for drawing hidden errors from a seed.
typedef struct
{
    double gain_percent;       // each gain error within +-this, percent
    double phase_degrees;      // phase error within +-this
    double dc_counts;          // DC offsets within +-this
} sim_error_limits_t;

sim_hidden_errors_t sim_meter_draw_errors(unsigned seed, int meter_number, const sim_error_limits_t &limits);
// The hidden errors of the meter at position meter_number in batch `batch`
// (1 up) of a shift: batch 1's are sim_meter_draw_errors'; every later
// batch draws its own from the seed, the batch and the meter number.
sim_hidden_errors_t sim_meter_draw_batch_errors(unsigned seed, int batch, int meter_number,
                                                const sim_error_limits_t &limits);
// The address (the identity the meter reports in every reply) of the meter
// at position meter_number in batch `batch`: meter_number + 100 x (batch -
// 1), twelve BCD digits, least significant byte first (batch 1: the meter
// number alone).
void sim_meter_batch_address(int batch, int meter_number, uint8_t address[6]);

// Values of one channel as the meter measures them at one moment.
typedef struct
{
    double voltage, current, active_power, reactive_power, apparent_power, power_factor;
    double frequency, v_dc, i_dc;
    int limp;                  // 1 when the limp-mode factors were used
} sim_channel_reading_t;

// True errors of one channel, percent, from the calibration in use: active
// power at PF 1, at PF 0.5 lagging and at PF 0.8 capacitive (the current
// leading its voltage by 36.87 degrees); the energy registers' error at
// PF 1 and the nominal voltage, registered over true energy (-100 below the
// starting threshold).
typedef struct
{
    double voltage_error, current_error, power_error_pf1, power_error_pf05, power_error_pf08c;
    double v_limp_error, i_limp_error;
    double register_error;
} sim_channel_truth_t;

typedef struct
{
    double V_rms, V_rms_limp, I_rms, I_rms_limp, P;
    int phase_correction;
} sim_ideal_factors_t;

class sim_meter_t : public sim_device_t
{
public:
    // number: 1-based, used for the reply address and the seeds.
    sim_meter_t(int number, const sim_meter_profile_t *profile, const sim_hidden_errors_t &errors,
                bench_state_t *bench, double noise, unsigned seed);

    void receive(const uint8_t *p, size_t n, std::vector<sim_bytes_t> &requests) override;
    sim_bytes_t answer(const sim_bytes_t &request, bool refuse, double now) override;
    void corrupt(sim_bytes_t &reply) override;
    void tick(double now) override;

    // The command layer: request data in (command, 0, parameters), reply data
    // out. Returns the reply length (0: no reply).
    int handle(const uint8_t *data, int len, uint8_t *reply, double now);

    // Require this password before calibration and clock writes (0: none).
    void set_password(uint64_t password, bool required);

    // Another meter takes this one's place on the bench (the next batch):
    // batch `batch`'s hidden errors, address and noise draws, factory
    // records in store and in use, empty counters, no events, its clock at
    // the PC's time, the password to be sent again. The profile, the noise
    // level, the non-linearity, the register faults and the password
    // required stay: they are the bench's and the run's options.
    void replace(int batch, const sim_hidden_errors_t &errors, unsigned seed);
    int batch() const;
    // The address in BCD, least significant byte first.
    void address(uint8_t out[6]) const;

    // The profile as this meter has it: its ratings (nominal voltage, basis
    // and maximum current) may be its own (set_ratings).
    const sim_meter_profile_t *profile() const { return &profile_; }
    // Rate the meter: nominal voltage (V), basis current and maximum current
    // (A). Everything that goes by the ratings follows: the configuration
    // reply, the starting threshold, sag and swell, the non-linearity's
    // reference current, the truth at the nominal voltage.
    void set_ratings(int nominal_voltage, int basis_current, int maximum_current);
    // false: the configuration reply is the short form of 8 data bytes,
    // without the nominal values (a meter that does not report its ratings).
    void set_ratings_reported(bool reported);
    int number() const { return number_; }
    bool has_channel(int c) const;

    // Snapshots and the model, for the truth report and the tests.
    sim_cal_memory_t stored() const;
    sim_cal_memory_t in_use() const;
    void set_in_use(const sim_cal_memory_t &m);   // store and take into use
    sim_hidden_errors_t hidden() const;
    sim_channel_reading_t measure(int channel, const bench_values_t &b, bool with_noise);
    // True errors at the basis current, and at a given current (they differ
    // only with a non-linearity set).
    sim_channel_truth_t truth(int channel) const;
    sim_channel_truth_t truth(int channel, double current) const;
    // Gain of the current and power paths varying with current: the gain is
    // multiplied by 1 + percent/100 x log10(I / basis current). 0: linear.
    void set_nonlinearity(double percent_per_decade);
    // SIM_REGISTER_* flags (0: registers without faults).
    void set_register_faults(int faults);
    sim_ideal_factors_t ideal(int channel) const;
    static sim_cal_memory_t factory_memory();

private:
    int handle_locked(const uint8_t *data, int len, uint8_t *reply, double now);
    sim_channel_reading_t measure_locked(int channel, const bench_values_t &b, bool with_noise);
    // The reading without noise, with the limp-mode factors or the normal ones.
    sim_channel_reading_t exact_locked(int channel, const bench_values_t &b, bool limp) const;
    // The powers the energy registers take in from a channel.
    sim_channel_reading_t registered_locked(int channel, const bench_values_t &b, bool limp) const;
    bool limp_locked(const bench_values_t &b) const;
    double linearity(double current) const;
    void integrate(double now);
    void follow_limp(double now, const bench_values_t &b);
    double noisy(double v);

    mutable std::mutex lock_;
    int number_;
    int batch_ = 1;
    sim_meter_profile_t profile_;   // a copy of the profile, with this meter's ratings
    bool ratings_reported_ = true;
    sim_hidden_errors_t errors_;
    bench_state_t *bench_;
    double noise_;
    double nonlinearity_ = 0.0;  // percent per decade of current
    int register_faults_ = 0;    // SIM_REGISTER_* flags
    std::mt19937 rng_;
    uint8_t address_[6];
    meter_frame_reader_t reader_;

    sim_cal_memory_t stored_;
    sim_cal_memory_t active_;
    uint64_t password_ = 0;
    bool password_required_ = false;
    bool password_ok_ = false;
    long clock_offset_;        // seconds between the meter's clock (read as UTC fields) and the PC's UTC

    int64_t counters_[SIM_METER_AGGREGATE + 1][SIM_METER_COUNTERS];
    double partial_[SIM_METER_AGGREGATE + 1][SIM_METER_COUNTERS]; // watt-seconds not yet counted
    double last_tick_ = -1.0;
    bool limp_ = false;            // running in limp mode (its neutral lost)
    double limp_since_ = -1.0;     // since when the neutral looks lost (-1: it does not)
    int in_sag_[SIM_METER_CHANNELS] = {};
    int in_swell_[SIM_METER_CHANNELS] = {};
    uint16_t sag_events_[SIM_METER_CHANNELS] = {};
    uint16_t swell_events_[SIM_METER_CHANNELS] = {};
    double sag_seconds_[SIM_METER_CHANNELS] = {};
    double swell_seconds_[SIM_METER_CHANNELS] = {};
};

// Channel record of the wire (28 bytes) from and to the in-memory record.
void sim_cal_channel_to_wire(const sim_cal_channel_t &c, uint8_t *p);
void sim_cal_channel_from_wire(const uint8_t *p, sim_cal_channel_t *c);

#endif
