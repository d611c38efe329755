/* The report tests' results database, written through the SQLite store. */
#include "tests/results/report-fixture.h"

#include <cmath>
#include <memory>
#include <vector>

#include "results/results-db.h"

namespace
{
struct fixture_writer_t
{
    results_db_t *db;
    std::string *error;
    bool ok = true;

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
        double ref_power = 230.0 * current * std::cos(phase * M_PI / 180.0);
        double meter_power = error_pct ? ref_power * (1 + *error_pct / 100) : NAN;
        bool verify = std::string(kind) == "verify";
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

    void factor(int slot, int step, int channel, const char *name, int before, int after)
    {
        exec("INSERT INTO factors (run_id, slot, step, channel, name, value_before, value_after)"
             " VALUES (1, $1, $2, $3, $4, $5, $6)",
             {std::to_string(slot), std::to_string(step), std::to_string(channel), name, std::to_string(before),
              std::to_string(after)});
    }
};

const double currents[] = {0.5, 5};
const double phases[] = {0, 60};
} // namespace

bool make_report_fixture(const std::string &path, std::string *error)
{
    std::unique_ptr<results_db_t> db = results_open_sqlite(path, error);
    if (!db || !results_prepare_schema(db.get(), error))
        return false;
    fixture_writer_t w{db.get(), error};
    w.exec("BEGIN", {});
    w.exec("INSERT INTO runs (id, bench, started, ended, source_type, reference_type, pattern, outcome)"
           " VALUES (1, $1, '2026-03-02T08:00:05Z', '2026-03-02T09:12:40Z', 'pts3_3', 'pts3_3', 'standard',"
           " 'completed')",
           {FIXTURE_BENCH});
    w.exec("INSERT INTO meters VALUES (1, 0, '/dev/ttyUSB0', 'F-1001', $1, $2, 3, 1, 5, 255, 230, 50, 5, 60,"
           " 'verified')",
           {FIXTURE_SERIAL, FIXTURE_PROPERTY});
    w.exec("INSERT INTO meters VALUES (1, 3, '/dev/ttyUSB3', 'F-1004', 'S-4', 'P-4', 1, 1, 1, 15, 230, 50, 5, 60,"
           " 'verification failed')",
           {});
    w.exec("INSERT INTO meters (run_id, slot, port, outcome) VALUES (1, 6, '/dev/ttyUSB6', 'failed')", {});

    /* Meter 1, three-phase: errors of a few percent before, within 0.3 %
       after, at two currents and both power factors. */
    int step = 1;
    for (double current : currents)
        for (double phase : phases)
        {
            for (int c = 0; c < 3; c++)
            {
                double shift = phase ? 1.1 : 0;
                w.point(1, 0, step, c, "test", current, phase, 2.5 + 0.9 * c + shift - 0.2 * current);
                w.point(1, 0, step + 9, c, "verify", current, phase, 0.05 * (c - 1) + (phase ? -0.12 : 0.08) +
                                                                         0.01 * current, 1.0, 1);
            }
            step++;
        }
    static const char *const names[] = {"V_rms_scale_factor", "V_rms_limp_scale_factor", "I_rms_scale_factor",
                                        "I_rms_limp_scale_factor", "P_scale_factor", "phase_correction"};
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 6; k++)
            w.factor(0, 5, c, names[k], k == 5 ? 0 : 10000, k == 5 ? 40 + c : 10000 - 230 - 80 * c + 7 * k);

    /* Meter 4, single-phase with its neutral: one verification point
       outside its limit, one point without readings. */
    step = 1;
    for (double current : currents)
        for (double phase : phases)
        {
            w.point(1, 3, step, 0, "test", current, phase, -3.2 + (phase ? -0.8 : 0) + 0.1 * current);
            bool bad = current == 5 && phase == 60;
            w.point(1, 3, step + 9, 0, "verify", current, phase, bad ? 1.7 : -0.2 + 0.02 * current, 1.0, bad ? 0 : 1);
            step++;
        }
    w.point(1, 3, 5, 0, "test", 10, 0, std::nullopt);
    w.point(1, 3, 14, 3, "verify", 5, 0, 0.1, 1.0, 1);
    w.factor(3, 6, 0, "P_scale_factor", 10000, 10331);
    w.factor(3, 6, 0, "phase_correction", 0, -12);

    /* Run 2 was killed mid-way: still "running", no end. */
    w.exec("INSERT INTO runs (id, bench, started, ended, source_type, reference_type, pattern, outcome)"
           " VALUES (2, $1, '2026-03-02T10:00:00Z', NULL, 'star-a', 's6502', 'short', 'running')",
           {FIXTURE_BENCH});
    w.exec("INSERT INTO meters (run_id, slot, port, serial_number) VALUES (2, 1, '/dev/ttyUSB1', 'S-9')", {});
    w.point(2, 1, 1, 0, "test", 5, 0, 4.25);
    w.point(2, 1, 2, 0, "test", 5, 60, 5.5);
    w.exec("COMMIT", {});
    return w.ok;
}
