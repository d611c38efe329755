/* The results tests' databases: the report's fixture and its class-test
   runs, written through the SQLite store, and a version-1 database written
   into a store of either kind. */
#include "tests/results/report-fixture.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "results/results-db.h"

namespace
{
/* A class-test point of a single-phase meter of class 1 (Ib 5 A) at
   230 V 50 Hz; the readings follow from the error. */
struct class_point_t
{
    // Written into the points table's label column, e.g. "0.05 Ib" or "Imax".
    const char *label;
    // The set current in amperes, in multiples of Ib = 5 A: 0.05 Ib is 0.25 A and Imax is 60 A.
    double current;
    // Written as text into power_factor; "0.5L" goes with a phase of 60, since cos 60° = 0.5.
    const char *pf;
    // The phase in degrees; accuracy() takes the cosine of it for the reference power.
    double phase;
    // The error bound in percent; make_certificate_fixture passes a point when |error| <= limit,
    // and it is stored as error_limit.
    double limit;
};

// The position in this array is what accuracy() and accuracy_not_made() store as the point column,
// so the meters' error and u arrays must list their values in this same order.
const class_point_t class_points[] = {
    {"0.05 Ib", 0.25, "1", 0, 1.5}, {"0.1 Ib", 0.5, "1", 0, 1.0},  {"Ib", 5, "1", 0, 1.0},
    {"Imax", 60, "1", 0, 1.0},      {"0.1 Ib", 0.5, "0.5L", 60, 1.5}, {"0.2 Ib", 1, "0.5L", 60, 1.0},
    {"Ib", 5, "0.5L", 60, 1.0},     {"Imax", 60, "0.5L", 60, 1.0},
};
// Sizes the error and u arrays in make_certificate_fixture, so every meter there gives exactly one
// value per class point.
const size_t class_point_count = sizeof(class_points) / sizeof(class_points[0]);

/* An energy test's result; NAN where its test has none. */
struct energy_test_t
{
    // kind goes into the kind column and label into label; the two differ only for the register
    // test ("register", "Ib").
    const char *kind, *label;
    // The set voltage and current, plus the duration column; the brace initialisers in this file
    // fill the fields in declaration order, so reordering them silently shifts every value.
    double voltage, current, duration;
    // Stored as register_steps through std::to_string, so it is never NAN.
    long long steps;
    // meter_wh and ref_wh go into meter_energy and ref_energy, error into power_error, u into
    // uncertainty and limit into error_limit; no-load and starting tests give NAN for ref_wh,
    // error and u.
    double meter_wh, ref_wh, error, u, limit;
    // "pass" stores passed 1, "fail" stores 0, and any other text leaves passed null; the text
    // itself goes into verdict.
    const char *verdict;
};

// Keeps the first failure: after one statement fails, exec runs nothing further, so error keeps
// that statement's message and the closing COMMIT is skipped as well.
struct fixture_writer_t
{
    // Borrowed; the make_ functions either own it through a unique_ptr or receive it from the
    // caller.
    results_db_t *db;
    // Filled by db->exec when a statement fails.
    std::string *error;
    // What each make_ function returns once its COMMIT has been issued.
    bool ok = true;

    // Does nothing once ok is false, so a caller can issue a whole series of statements and check
    // ok once at the end.
    void exec(const std::string &sql, const std::vector<results_value_t> &params)
    {
        if (ok && !db->exec(sql, params, nullptr, error))
            ok = false;
    }

    /* One point at 230 V 50 Hz; the readings follow from the error. A
       verification point gets the limit and the verdict. */
    void point(int run, int slot, int step, int channel, const char *kind, double current, double phase,
               std::optional<double> error_pct, double limit = 0, int passed = -1)
    {
        // Example: 5 A at a phase of 60 gives 230 × 5 × 0.5 = 575 W.
        double ref_power = 230.0 * current * std::cos(phase * M_PI / 180.0);
        // With error_pct = 2.5 that is 575 × 1.025 = 589.375 W; with no error the meter columns
        // below are left null.
        double meter_power = error_pct ? ref_power * (1 + *error_pct / 100) : NAN;
        // Only verify points get error_limit and passed; test points leave both null, which is
        // what a verification check would have to rely on.
        bool verify = std::string(kind) == "verify";
        // Names only columns that the version-1 points table also has, which is why
        // make_v1_database can use it; the reactive power is 230·I·sin(phase), and the meter
        // readings and the voltage, current and power errors are present only when an error is
        // given.
        exec("INSERT INTO points (run_id, slot, step, channel, kind, voltage_set, current_set, phase_set,"
             " frequency_set, meter_voltage, meter_current, meter_power, ref_voltage, ref_current, ref_power,"
             " ref_reactive_power, voltage_error, current_error, power_error, error_limit, passed)"
             " VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20,$21)",
             {std::to_string(run), std::to_string(slot), std::to_string(step), std::to_string(channel), kind,
              "230", results_number(current), results_number(phase), "50",
              error_pct ? results_number(230.05) : std::nullopt,
              error_pct ? results_number(current * 1.001) : std::nullopt, results_number(meter_power),
              results_number(230.0), results_number(current),
              results_number(ref_power), results_number(230.0 * current * std::sin(phase * M_PI / 180.0)),
              error_pct ? results_number(0.0217) : std::nullopt, error_pct ? results_number(0.1) : std::nullopt,
              error_pct ? results_number(*error_pct) : std::nullopt,
              verify ? results_number(limit) : std::nullopt,
              verify ? results_value_t(std::to_string(passed)) : std::nullopt});
    }

    /* A class-test point with its error, expanded uncertainty and
       verdict; passed as the recorder writes it. */
    void accuracy(int run, int slot, int step, int point, double error_pct, double u, const char *verdict)
    {
        // point must index class_points, 0 to 7.
        const class_point_t &c = class_points[point];
        // For point 6 (Ib, 0.5L): 230 × 5 × 0.5 = 575 W, so an error of 1.32 % gives a meter power
        // of 582.59 W.
        double ref_power = 230.0 * c.current * std::cos(c.phase * M_PI / 180.0);
        // Copied into a std::string so it can be compared with == below.
        std::string v = verdict;
        // $5 fills current_set, meter_current and ref_current alike, and the voltages are fixed at
        // 230, so the only reading that varies is the meter power derived from the error.
        exec("INSERT INTO points (run_id, slot, step, point, channel, kind, voltage_set, current_set, phase_set,"
             " frequency_set, meter_voltage, meter_current, meter_power, ref_voltage, ref_current, ref_power,"
             " voltage_error, current_error, power_error, error_limit, passed, label, power_factor, uncertainty,"
             " verdict)"
             " VALUES ($1, $2, $3, $4, 0, 'accuracy', 230, $5, $6, 50, 230, $5, $7, 230, $5, $8, 0, 0, $9, $10,"
             " $11, $12, $13, $14, $15)",
             {std::to_string(run), std::to_string(slot), std::to_string(step), std::to_string(point),
              results_number(c.current), results_number(c.phase), results_number(ref_power * (1 + error_pct / 100)),
              results_number(ref_power), results_number(error_pct), results_number(c.limit),
              v == "pass" ? results_value_t("1") : v == "fail" ? results_value_t("0") : std::nullopt, c.label,
              c.pf, results_number(u), v});
    }

    /* An energy test of the meter's register as the recorder writes it:
       channel 4, point 0, no readings, PF 1. */
    void energy(int run, int slot, int step, const energy_test_t &e)
    {
        // Held as a string for the pass/fail comparison that decides passed.
        std::string v = e.verdict;
        // Channel 4, point 0, phase 0 and power factor '1' are fixed in the SQL; no voltage,
        // current or power readings are written, only the energies and the register step count.
        exec("INSERT INTO points (run_id, slot, step, point, channel, kind, voltage_set, current_set, phase_set,"
             " frequency_set, power_error, error_limit, passed, label, power_factor, uncertainty, verdict, duration,"
             " register_steps, meter_energy, ref_energy)"
             " VALUES ($1, $2, $3, 0, 4, $4, $5, $6, 0, 50, $7, $8, $9, $10, '1', $11, $12, $13, $14, $15, $16)",
             {std::to_string(run), std::to_string(slot), std::to_string(step), e.kind, results_number(e.voltage),
              results_number(e.current), results_number(e.error), results_number(e.limit),
              v == "pass" ? results_value_t("1") : v == "fail" ? results_value_t("0") : std::nullopt, e.label,
              results_number(e.u), v, results_number(e.duration), std::to_string(e.steps),
              results_number(e.meter_wh), results_number(e.ref_wh)});
    }

    /* A class-test point that was not measured, as the recorder writes
       it: its settings, label and power factor, undecided, no figures. */
    void accuracy_not_made(int run, int slot, int step, int point, const char *reason)
    {
        // Gives the settings, label and power factor for the point; point must be 0 to 7.
        const class_point_t &c = class_points[point];
        // Only settings, label, power factor, reason and the verdict 'undecided' are written; the
        // readings, error, limit and passed stay null.
        exec("INSERT INTO points (run_id, slot, step, point, channel, kind, voltage_set, current_set, phase_set,"
             " frequency_set, label, power_factor, verdict, reason)"
             " VALUES ($1, $2, $3, $4, 0, 'accuracy', 230, $5, $6, 50, $7, $8, 'undecided', $9)",
             {std::to_string(run), std::to_string(slot), std::to_string(step), std::to_string(point),
              results_number(c.current), results_number(c.phase), c.label, c.pf, reason});
    }

    /* An energy test that was not made, as the recorder writes it. */
    void energy_not_made(int run, int slot, int step, const char *kind, const char *label, double voltage,
                         double current, const char *reason)
    {
        // Uses the same fixed channel 4, point 0 and power factor '1' as energy(), so a made test
        // and one that was not made sit in the same row shape.
        exec("INSERT INTO points (run_id, slot, step, point, channel, kind, voltage_set, current_set, phase_set,"
             " frequency_set, label, power_factor, verdict, reason)"
             " VALUES ($1, $2, $3, 0, 4, $4, $5, $6, 0, 50, $7, '1', 'undecided', $8)",
             {std::to_string(run), std::to_string(slot), std::to_string(step), kind, results_number(voltage),
              results_number(current), label, reason});
    }

    // run_id is fixed at 1 in the SQL, so this writes factors only for run 1; that is the only run
    // either caller gives factors to.
    void factor(int slot, int step, int channel, const char *name, int before, int after)
    {
        exec("INSERT INTO factors (run_id, slot, step, channel, name, value_before, value_after)"
             " VALUES (1, $1, $2, $3, $4, $5, $6)",
             {std::to_string(slot), std::to_string(step), std::to_string(channel), name, std::to_string(before),
              std::to_string(after)});
    }
};

// Together with phases these form four combinations, and each combination takes its own step
// number, 1 to 4.
const double currents[] = {0.5, 5};
const double phases[] = {0, 60};

/* The version-1 tables, as calbench wrote them. */
const char *const v1_schema[] = {
    "CREATE TABLE calbench_schema (version INTEGER NOT NULL)",
    "CREATE TABLE runs ("
    " id %KEY%,"
    " bench TEXT NOT NULL,"
    " started TEXT NOT NULL,"
    " ended TEXT,"
    " source_type TEXT NOT NULL,"
    " reference_type TEXT NOT NULL,"
    " pattern TEXT NOT NULL,"
    " outcome TEXT NOT NULL)",
    "CREATE TABLE meters ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " port TEXT NOT NULL,"
    " factory_number TEXT,"
    " serial_number TEXT,"
    " property_number TEXT,"
    " num_phases INTEGER,"
    " neutral_monitored INTEGER,"
    " features INTEGER,"
    " measured_parameters INTEGER,"
    " nominal_voltage INTEGER,"
    " nominal_frequency INTEGER,"
    " basis_current INTEGER,"
    " maximum_current INTEGER,"
    " outcome TEXT,"
    " PRIMARY KEY (run_id, slot))",
    "CREATE TABLE meter_steps ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " step_type TEXT NOT NULL,"
    " task INTEGER NOT NULL,"
    " completion INTEGER NOT NULL,"
    " finished TEXT NOT NULL,"
    " PRIMARY KEY (run_id, slot, step, task))",
    "CREATE TABLE points ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " channel INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " voltage_set DOUBLE PRECISION NOT NULL,"
    " current_set DOUBLE PRECISION NOT NULL,"
    " phase_set DOUBLE PRECISION NOT NULL,"
    " frequency_set DOUBLE PRECISION NOT NULL,"
    " meter_voltage DOUBLE PRECISION,"
    " meter_current DOUBLE PRECISION,"
    " meter_power DOUBLE PRECISION,"
    " ref_voltage DOUBLE PRECISION,"
    " ref_current DOUBLE PRECISION,"
    " ref_power DOUBLE PRECISION,"
    " ref_reactive_power DOUBLE PRECISION,"
    " voltage_error DOUBLE PRECISION,"
    " current_error DOUBLE PRECISION,"
    " power_error DOUBLE PRECISION,"
    " error_limit DOUBLE PRECISION,"
    " passed INTEGER,"
    " PRIMARY KEY (run_id, slot, step, channel))",
    "CREATE TABLE factors ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " channel INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " value_before INTEGER NOT NULL,"
    " value_after INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, slot, step, channel, name))",
};

} // namespace

// Opens or creates an SQLite file at path, gives it the current schema, and writes everything
// between one BEGIN and COMMIT; it fails on open or schema errors, or when any single statement
// fails.
bool make_report_fixture(const std::string &path, std::string *error)
{
    std::unique_ptr<results_db_t> db = results_open_sqlite(path, error);
    // A null db means the open already failed and error holds why.
    if (!db || !results_prepare_schema(db.get(), error))
        return false;
    fixture_writer_t w{db.get(), error};
    // Every insert up to COMMIT belongs to this one transaction.
    w.exec("BEGIN", {});
    w.exec("INSERT INTO runs (id, bench, started, ended, source_type, reference_type, pattern, outcome)"
           " VALUES (1, $1, '2026-03-02T08:00:05Z', '2026-03-02T09:12:40Z', 'pts3_3', 'pts3_3', 'standard',"
           " 'completed')",
           {FIXTURE_BENCH});
    // Shared column list for the two fully described meters; the third meter below names only the
    // columns it sets.
    const std::string meter_columns = "INSERT INTO meters (run_id, slot, port, factory_number, serial_number,"
                                      " property_number, num_phases, neutral_monitored, features,"
                                      " measured_parameters, nominal_voltage, nominal_frequency, basis_current,"
                                      " maximum_current, outcome, address) VALUES ";
    // Slot 0 is three-phase with its neutral monitored; its serial, property number and address
    // come from the fixture constants shared with the tests.
    w.exec(meter_columns + "(1, 0, '/dev/ttyUSB0', 'F-1001', $1, $2, 3, 1, 5, 255, 230, 50, 5, 60, 'verified', $3)",
           {FIXTURE_SERIAL, FIXTURE_PROPERTY, FIXTURE_ADDRESS});
    // Slot 3 is single-phase and has no address.
    w.exec(meter_columns + "(1, 3, '/dev/ttyUSB3', 'F-1004', 'S-4', 'P-4', 1, 1, 1, 15, 230, 50, 5, 60,"
                           " 'verification failed', NULL)",
           {});
    // Slot 6 has only a port and a failed outcome, which leaves every other meter column null.
    w.exec("INSERT INTO meters (run_id, slot, port, outcome) VALUES (1, 6, '/dev/ttyUSB6', 'failed')", {});

    /* Meter 1, three-phase: errors of a few percent before, within 0.3 %
       after, at two currents and both power factors. */
    int step = 1;
    // Test points take steps 1 to 4, and their verification points take step + 9, that is 10 to
    // 13.
    for (double current : currents)
        for (double phase : phases)
        {
            // One point per channel 0 to 2, all at the same settings.
            for (int c = 0; c < 3; c++)
            {
                double shift = phase ? 1.1 : 0;
                // Example: 0.5 A, phase 0, channel 0 gives 2.5 − 0.1 = 2.4 %; 5 A, phase 60,
                // channel 2 gives 2.5 + 1.8 + 1.1 − 1.0 = 4.4 %.
                w.point(1, 0, step, c, "test", current, phase, 2.5 + 0.9 * c + shift - 0.2 * current);
                // The largest error is 0.05 + 0.08 + 0.05 = 0.18 % (channel 2, 5 A, phase 0), so
                // every verification point is within its 1.0 limit and passed is 1.
                w.point(1, 0, step + 9, c, "verify", current, phase, 0.05 * (c - 1) + (phase ? -0.12 : 0.08) +
                                                                         0.01 * current, 1.0, 1);
            }
            // Advances once per current and phase pair, not once per channel.
            step++;
        }
    // The order matters: k = 5 is phase_correction, which gets different before and after values.
    static const char *const names[] = {"V_rms_scale_factor", "V_rms_limp_scale_factor", "I_rms_scale_factor",
                                        "I_rms_limp_scale_factor", "P_scale_factor", "phase_correction"};
    // Each channel's six factors at step 5; phase_correction goes from 0 to 40 + c, and the others
    // go from 10000 to 10000 − 230 − 80c + 7k, e.g. channel 1, k = 2 gives 9704.
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 6; k++)
            w.factor(0, 5, c, names[k], k == 5 ? 0 : 10000, k == 5 ? 40 + c : 10000 - 230 - 80 * c + 7 * k);

    /* Meter 4, single-phase with its neutral: one verification point
       outside its limit, one point without readings. */
    step = 1;
    // Same four step numbers as meter 1, on channel 0 only.
    for (double current : currents)
        for (double phase : phases)
        {
            // Example: 5 A at phase 60 gives −3.2 − 0.8 + 0.5 = −3.5 %.
            w.point(1, 3, step, 0, "test", current, phase, -3.2 + (phase ? -0.8 : 0) + 0.1 * current);
            // Only the 5 A, phase 60 pair is the verification failure.
            bool bad = current == 5 && phase == 60;
            // 1.7 exceeds the limit of 1.0, so passed is 0; the others are −0.2 + 0.02·I, i.e.
            // −0.19 or −0.1, and pass.
            w.point(1, 3, step + 9, 0, "verify", current, phase, bad ? 1.7 : -0.2 + 0.02 * current, 1.0, bad ? 0 : 1);
            step++;
        }
    // No error is given, so this step-5 point at 10 A has no meter readings or errors.
    w.point(1, 3, 5, 0, "test", 10, 0, std::nullopt);
    // A verification point on channel 3, the meter's neutral, at step 14.
    w.point(1, 3, 14, 3, "verify", 5, 0, 0.1, 1.0, 1);
    // Meter 4's factors sit at step 6, not step 5 like meter 1's.
    w.factor(3, 6, 0, "P_scale_factor", 10000, 10331);
    w.factor(3, 6, 0, "phase_correction", 0, -12);

    /* Run 2 was killed mid-way: still "running", no end. */
    w.exec("INSERT INTO runs (id, bench, started, ended, source_type, reference_type, pattern, outcome)"
           " VALUES (2, $1, '2026-03-02T10:00:00Z', NULL, 'star-a', 's6502', 'short', 'running')",
           {FIXTURE_BENCH});
    // Run 2's only meter, with just its port and serial number set.
    w.exec("INSERT INTO meters (run_id, slot, port, serial_number) VALUES (2, 1, '/dev/ttyUSB1', 'S-9')", {});
    // Two test points and no verification, as in a run that stopped before verifying.
    w.point(2, 1, 1, 0, "test", 5, 0, 4.25);
    w.point(2, 1, 2, 0, "test", 5, 60, 5.5);
    // Skipped if any earlier statement failed.
    w.exec("COMMIT", {});
    return w.ok;
}

// Writes runs with the newer columns (class, decision rule, reference and laboratory details),
// class-test points and energy tests, again in a single transaction into a freshly prepared SQLite
// file.
bool make_certificate_fixture(const std::string &path, std::string *error)
{
    std::unique_ptr<results_db_t> db = results_open_sqlite(path, error);
    if (!db || !results_prepare_schema(db.get(), error))
        return false;
    fixture_writer_t w{db.get(), error};
    w.exec("BEGIN", {});
    // One statement gives both runs; run 2 uses the guarded decision rule and leaves every
    // laboratory and reference detail null.
    w.exec("INSERT INTO runs (id, bench, started, ended, source_type, reference_type, pattern, outcome,"
           " accuracy_class, decision_rule, reference_accuracy, operator, ambient_temperature, laboratory,"
           " laboratory_address, reference_serial, reference_certificate, reference_calibration_due,"
           " class_tables, class_edition)"
           " VALUES (1, 'lab:/bench-2', '2026-04-01T08:00:00Z', '2026-04-01T08:40:00Z', 'pts3_3', 'pts3_3',"
           " '1 class-test', 'completed', '1', 'simple', 0.05, $1, 23.4, $2, $3, 'REF-77', 'CAL 2025/118',"
           " '2026-03-31', $4, '2003'),"
           " (2, 'lab:/bench-2', '2026-04-02T08:00:00Z', '2026-04-02T08:20:00Z', 'pts3_3', 'pts3_3',"
           " '1 class-test', 'completed', '1', 'guarded', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
           " NULL)",
           {FIXTURE_OPERATOR, FIXTURE_LABORATORY, FIXTURE_LABORATORY_ADDRESS, FIXTURE_CLASS_TABLES});
    /* The later run's meter first: the history orders them itself. */
    w.exec("INSERT INTO meters (run_id, slot, port, serial_number, num_phases, basis_current, maximum_current,"
           " outcome, acceptance, acceptance_reason, address)"
           " VALUES (2, 1, '/dev/ttyUSB1', $1, 1, 5, 60, 'verified', 'accepted', NULL, '000000000001'),"
           " (1, 0, '/dev/ttyUSB0', $1, 1, 5, 60, 'verified', 'rejected', 'Ib PF 0.5L outside the limit',"
           " '000000000001'),"
           " (1, 2, '/dev/ttyUSB2', 'CT-3', 1, 5, 60, 'verified', 'accepted', NULL, $2),"
           " (1, 4, '/dev/ttyUSB4', 'CT-5', 1, 5, 60, 'not calibrated', 'rejected', 'the starting test failed',"
           " '000000000005')",
           {FIXTURE_CLASS_SERIAL, FIXTURE_CLASS_ADDRESS});
    /* Meter 1: at PF 0.5L and Ib outside its limit. Meter 3: within all. */
    const struct
    {
        int run, slot;
        // One value per class point, in class_points order.
        double error[class_point_count], u[class_point_count];
    } meters[] = {
        {1, 0, {0.41, 0.22, 0.15, -0.31, 0.62, 0.48, 1.32, 0.9}, {0.12, 0.08, 0.05, 0.06, 0.2, 0.4, 0.09, 0.1}},
        {1, 2, {-0.35, -0.12, 0.03, 0.08, -0.55, -0.3, 0.18, 0.26}, {0.1, 0.07, 0.05, 0.05, 0.18, 0.12, 0.08, 0.09}},
        {2, 1, {0.3, 0.1, 0.05, -0.2, 0.5, 0.35, 0.4, 0.6}, {0.1, 0.06, 0.04, 0.05, 0.15, 0.1, 0.08, 0.08}},
    };
    // Example: slot 0's point 6 (Ib, 0.5L) has 1.32 > 1.0 and fails, while its point 4 has 0.62 ≤
    // 1.5 and passes; slot 0 has no other failure, and slot 2 and run 2's slot 1 have none at all.
    for (const auto &m : meters)
        for (size_t i = 0; i < class_point_count; i++)
            w.accuracy(m.run, m.slot, 1, (int) i, m.error[i], m.u[i],
                       std::fabs(m.error[i]) <= class_points[i].limit ? "pass" : "fail");
    /* The energy tests after the class test, steps 2 to 4: meter 1 counts
       two register steps with no current, meter 5 (no accuracy points)
       none at the starting current. Meter 3 ran none. */
    const struct
    {
        int slot;
        // The no-load, starting and register tests, written as steps 2, 3 and 4.
        energy_test_t tests[3];
    } energy[] = {
        {0,
         {{"no-load", "no-load", 264.5, 0, 1242, 2, 0.2, NAN, NAN, NAN, 1, "fail"},
          {"starting", "starting", 230, 0.02, 410, 1, 0.1, NAN, NAN, NAN, 1, "pass"},
          {"register", "Ib", 230, 5, 360, 1152, 115.2, 114.9, 0.2611, 0.08, 1, "pass"}}},
        {4,
         {{"no-load", "no-load", 264.5, 0, 1242, 0, 0, NAN, NAN, NAN, 1, "pass"},
          {"starting", "starting", 230, 0.02, 410, 0, 0, NAN, NAN, NAN, 1, "fail"},
          {"register", "Ib", 230, 5, 360, 1149, 114.9, 115.3, -0.3469, 0.09, 1, "pass"}}},
    };
    // Slot 2 has no row here, so that meter has accuracy points only.
    for (const auto &m : energy)
        for (int k = 0; k < 3; k++)
            w.energy(FIXTURE_CLASS_RUN, m.slot, 2 + k, m.tests[k]);
    /* The first run states its reference per power factor, and each of
       its figures with an uncertainty has its coverage factor: meter 1's
       from few passes. */
    w.exec("UPDATE runs SET reference_accuracy_pf05 = 0.1, reference_accuracy_pf08c = 0.1,"
           " reference_accuracy_form = 'bound' WHERE id = 1",
           {});
    // Applies to every run-1 point with a non-null uncertainty: 2.32 for slot 0 and 2 for every
    // other slot.
    w.exec("UPDATE points SET coverage_factor = CASE WHEN slot = 0 THEN 2.32 ELSE 2 END"
           " WHERE run_id = 1 AND uncertainty IS NOT NULL",
           {});

    /* The third run: the first run's meter 3 again, as meter 1, without a
       serial number; it stops answering after its first three points. */
    w.exec("INSERT INTO runs (id, bench, started, ended, source_type, reference_type, pattern, outcome,"
           " accuracy_class, decision_rule, reference_accuracy)"
           " VALUES (3, 'lab:/bench-2', '2026-04-03T08:00:00Z', '2026-04-03T08:30:00Z', 'pts3_3', 'pts3_3',"
           " '1 class-test', 'completed', '1', 'simple', 0.05)",
           {});
    // The address is the one run 1's slot 2 had, which is how this meter without a serial number
    // can be matched to it.
    w.exec("INSERT INTO meters (run_id, slot, port, num_phases, basis_current, maximum_current, outcome,"
           " outcome_reason, acceptance, acceptance_reason, address)"
           " VALUES (3, 0, '/dev/ttyUSB0', 1, 5, 60, 'failed', 'no reply from the meter', 'undecided',"
           " 'tests not made: Imax PF 1, starting, register', $1)",
           {FIXTURE_CLASS_ADDRESS});
    // Points 0 to 2, the three lowest PF-1 points, all pass at 0.1 %.
    for (int i = 0; i < 3; i++)
        w.accuracy(FIXTURE_CLASS_INCOMPLETE, 0, 1, i, 0.1, 0.05, "pass");
    // Point 3, Imax at PF 1, is the class point that acceptance_reason lists as not made.
    w.accuracy_not_made(FIXTURE_CLASS_INCOMPLETE, 0, 1, 3, "no reply from the meter");
    // The no-load test was made and passed with no register steps.
    w.energy(FIXTURE_CLASS_INCOMPLETE, 0, 2, {"no-load", "no-load", 264.5, 0, 1242, 0, 0, NAN, NAN, NAN, 1, "pass"});
    // Steps 3 and 4 are the starting and register tests listed as not made in acceptance_reason.
    w.energy_not_made(FIXTURE_CLASS_INCOMPLETE, 0, 3, "starting", "starting", 230, 0.02,
                      "the generator cannot put out 0.02 A");
    w.energy_not_made(FIXTURE_CLASS_INCOMPLETE, 0, 4, "register", "Ib", 230, 5, "no reply from the meter");
    w.exec("COMMIT", {});
    return w.ok;
}

// Writes into a store the caller has already opened, of either kind; the only part that depends on
// the store is the key type that generated_key() substitutes for %KEY% in the runs table.
bool make_v1_database(results_db_t *db, std::string *error)
{
    fixture_writer_t w{db, error};
    w.exec("BEGIN", {});
    // Taken by value, so replacing %KEY% changes a copy and leaves v1_schema untouched for
    // make_v2_database.
    for (std::string sql : v1_schema)
    {
        size_t k = sql.find("%KEY%");
        // 5 is the length of "%KEY%"; only the runs table contains it.
        if (k != std::string::npos)
            sql.replace(k, 5, db->generated_key());
        w.exec(sql, {});
    }
    // Records the database as version 1.
    w.exec("INSERT INTO calbench_schema (version) VALUES (1)", {});
    /* Run 1: the first key the store gives. */
    w.exec("INSERT INTO runs (bench, started, ended, source_type, reference_type, pattern, outcome)"
           " VALUES ('old:/bench', '2025-11-03T07:00:00Z', '2025-11-03T07:50:00Z', 'pts3_3', 'pts3_3',"
           " 'standard', 'completed')",
           {});
    // No column list, so the values must follow version 1's meters column order, fifteen per row;
    // slot 1 has only a port, a serial number and a failed outcome.
    w.exec("INSERT INTO meters VALUES (1, 0, '/dev/ttyUSB0', 'F-1', $1, 'P-1', 3, 1, 5, 255, 230, 50, 5, 60,"
           " 'verified'), (1, 1, '/dev/ttyUSB1', NULL, 'V1-0002', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
           " NULL, 'failed')",
           {FIXTURE_V1_SERIAL});
    // Two slots with three steps each; step 3 is the verify step, and slot 1's step 3 has
    // completion 2 while every other row has 1.
    for (int slot = 0; slot < 2; slot++)
        for (int step = 1; step <= 3; step++)
            w.exec("INSERT INTO meter_steps VALUES (1, $1, $2, $3, $4, $5, $6)",
                   {std::to_string(slot), std::to_string(step), step == 3 ? "verify" : "current-step",
                    step == 3 ? "500" : "100", slot == 1 && step == 3 ? "2" : "1",
                    "2025-11-03T07:1" + std::to_string(step) + ":00Z"});
    // Only point() and factor() are used, because they name columns that exist in version 1; the
    // other writers need columns that only later versions have.
    for (int channel = 0; channel < 3; channel++)
    {
        w.point(1, 0, 1, channel, "test", 5, 0, 2.5 + 0.1 * channel);
        w.point(1, 0, 2, channel, "test", 5, 60, 3.1 - 0.1 * channel);
        // The limit of 0.2 holds every error here, at most 0.05 × 2 = 0.1 %, so all pass.
        w.point(1, 0, 3, channel, "verify", 5, 0, 0.05 * channel, 0.2, 1);
        // Step 2 factors, from 28000 to 28049 + channel.
        w.factor(0, 2, channel, "P_scale_factor", 28000, 28049 + channel);
    }
    // Slot 1's one point has no readings.
    w.point(1, 1, 1, 0, "test", 5, 0, std::nullopt);
    w.exec("COMMIT", {});
    return w.ok;
}

namespace
{
/* What version 2 changed in the version-1 tables (the other tables stay
   as version 1 made them). */
const char *const v2_tables[] = {
    "CREATE TABLE runs ("
    " id %KEY%,"
    " bench TEXT NOT NULL,"
    " started TEXT NOT NULL,"
    " ended TEXT,"
    " source_type TEXT NOT NULL,"
    " reference_type TEXT NOT NULL,"
    " pattern TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " accuracy_class TEXT,"
    " decision_rule TEXT,"
    " reference_accuracy DOUBLE PRECISION)",
    "CREATE TABLE meter_steps ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " point INTEGER NOT NULL DEFAULT 0,"
    " step_type TEXT NOT NULL,"
    " task INTEGER NOT NULL,"
    " completion INTEGER NOT NULL,"
    " finished TEXT NOT NULL,"
    " PRIMARY KEY (run_id, slot, step, point, task))",
    "CREATE TABLE points ("
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " slot INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " point INTEGER NOT NULL DEFAULT 0,"
    " channel INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " voltage_set DOUBLE PRECISION NOT NULL,"
    " current_set DOUBLE PRECISION NOT NULL,"
    " phase_set DOUBLE PRECISION NOT NULL,"
    " frequency_set DOUBLE PRECISION NOT NULL,"
    " meter_voltage DOUBLE PRECISION,"
    " meter_current DOUBLE PRECISION,"
    " meter_power DOUBLE PRECISION,"
    " ref_voltage DOUBLE PRECISION,"
    " ref_current DOUBLE PRECISION,"
    " ref_power DOUBLE PRECISION,"
    " ref_reactive_power DOUBLE PRECISION,"
    " voltage_error DOUBLE PRECISION,"
    " current_error DOUBLE PRECISION,"
    " power_error DOUBLE PRECISION,"
    " error_limit DOUBLE PRECISION,"
    " passed INTEGER,"
    " label TEXT,"
    " power_factor TEXT,"
    " uncertainty DOUBLE PRECISION,"
    " verdict TEXT,"
    " duration DOUBLE PRECISION,"
    " register_steps INTEGER,"
    " meter_energy DOUBLE PRECISION,"
    " ref_energy DOUBLE PRECISION,"
    " PRIMARY KEY (run_id, slot, step, point, channel))",
    "CREATE INDEX meters_serial_number ON meters (serial_number)",
};
} // namespace

// Builds version-1 tables with runs, meter_steps and points replaced by their version-2 forms,
// then the version-2 index, and writes one run with a version-2 class-test point and energy test.
bool make_v2_database(results_db_t *db, std::string *error)
{
    fixture_writer_t w{db, error};
    w.exec("BEGIN", {});
    // The same %KEY% substitution as in make_v1_database.
    auto create = [&](std::string sql) {
        size_t k = sql.find("%KEY%");
        if (k != std::string::npos)
            sql.replace(k, 5, db->generated_key());
        w.exec(sql, {});
    };
    /* In version 1's order, which a table's references need. */
    for (const char *sql : v1_schema)
    {
        // Stays null when version 2 left the table unchanged, such as meters or factors.
        const char *changed = nullptr;
        // Compares up to the "(" — e.g. "CREATE TABLE runs " — and the index statement's prefix
        // never matches a CREATE TABLE, so it never replaces a table.
        for (const char *v2 : v2_tables)
            if (!strncmp(sql, v2, strcspn(v2, "(")))
                changed = v2;
        create(changed ? changed : sql);
    }
    // The last entry is the index on meters, created only after meters exists.
    create(v2_tables[sizeof(v2_tables) / sizeof(v2_tables[0]) - 1]);
    w.exec("INSERT INTO calbench_schema (version) VALUES (2)", {});
    // The id comes from the store's generated key, so the run is 1 only if the store begins its
    // keys at 1, which the run_id values below depend on.
    w.exec("INSERT INTO runs (bench, started, ended, source_type, reference_type, pattern, outcome, accuracy_class,"
           " decision_rule, reference_accuracy)"
           " VALUES ('old:/bench', '2026-01-05T07:00:00Z', '2026-01-05T07:50:00Z', 'pts3_3', 'pts3_3',"
           " '1 class-test', 'completed', '1', 'simple', 0.05)",
           {});
    // Only some meter columns, the ones version 1 already had.
    w.exec("INSERT INTO meters (run_id, slot, port, serial_number, num_phases, outcome)"
           " VALUES (1, 0, '/dev/ttyUSB0', $1, 1, 'rejected'), (1, 1, '/dev/ttyUSB1', 'V2-0002', 1, 'verified')",
           {FIXTURE_V2_SERIAL});
    // Positional values include version 2's point column, here 1.
    w.exec("INSERT INTO meter_steps VALUES (1, 0, 1, 1, 'class-test', 600, 1, '2026-01-05T07:10:00Z')", {});
    // Point 1 (0.1 Ib, PF 1), 0.2 % within its 1.0 limit.
    w.accuracy(1, 0, 1, 1, 0.2, 0.05, "pass");
    // Uses the duration, register and energy columns that version 2 added to points.
    w.energy(1, 0, 2, {"starting", "starting", 230, 0.02, 410, 0, 0, NAN, NAN, NAN, 1, "fail"});
    w.exec("COMMIT", {});
    return w.ok;
}
