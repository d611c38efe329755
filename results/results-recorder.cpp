/*
 * The run's record (see results-recorder.h). One store, one lock: the
 * control thread and every meter thread write through it one transaction
 * at a time. Each meter thread collects its step's records in its own slot
 * of `staged` and hands them over when the step completes.
 */
#include "results/results-recorder.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unistd.h>

#include "control/config.h"
#include "control/display-codes.h"
#include "control/log-files.h"
#include "control/shared-access.h"
#include "generator/generator.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"
#include "results/results-db.h"

namespace
{
struct statement_t
{
    const char *sql;                   /* its first parameter is the run id */
    std::vector<results_value_t> params; /* the others */
    int verdict;                       /* a verification point: 1 passed, 0 failed; else -1 */
};

std::mutex lock;
std::unique_ptr<results_db_t> db;
bool run_open;                            /* a run is going on */
bool run_pending;                         /* its rows are not in the store in use yet */
long long run_id;                         /* its id in the store in use */
std::vector<results_value_t> run_row;     /* the run as it began, to begin it again elsewhere */
std::vector<statement_t> meter_rows;      /* its meters as they began */
bool product_recorded[NUM_METER_SLOTS];   /* the meter's row holds its product information */
int verified[NUM_METER_SLOTS], verify_failed[NUM_METER_SLOTS];
bool final_image[NUM_METER_SLOTS];        /* the meter took its final calibration in this run */
int acceptance[NUM_METER_SLOTS];          /* the meter's acceptance (meter_verdict_e), -1 none */
std::string acceptance_reason[NUM_METER_SLOTS];
std::string failure[NUM_METER_SLOTS];     /* why the meter failed; empty while it has not */
bool unwritable_told;

/* Touched only by the slot's own meter thread. */
std::vector<statement_t> staged[NUM_METER_SLOTS];
std::string address_recorded[NUM_METER_SLOTS]; /* the address the meter's row holds */
} // namespace

/* Logged and shown in the status window, which shows the first line's
   worth: what the operator must know comes first, the reason after it. */
static void tell_operator(const std::string &text)
{
    post_status_line(text.c_str());
}

static std::unique_ptr<results_db_t> open_prepared(const std::string &name, std::string *error)
{
    std::unique_ptr<results_db_t> d = results_open(name, error);
    int carried_from = 0;
    if (d && !results_prepare_schema(d.get(), error, &carried_from))
    {
        *error = d->where() + ": " + *error;
        d.reset();
    }
    if (d && carried_from)
        tell_operator("The results database " + d->where() + " was carried forward from version " +
                      std::to_string(carried_from) + " to " + std::to_string(RESULTS_SCHEMA_VERSION));
    return d;
}

static bool exec(const char *sql, const std::vector<results_value_t> &params, std::string *error,
                 std::vector<results_row_t> *rows = nullptr)
{
    return db->exec(sql, params, rows, error);
}

/* Runs a statement of this run: the run id first, then its own parameters. */
static bool exec_for_run(const statement_t &s, std::string *error)
{
    std::vector<results_value_t> p = {std::to_string(run_id)};
    p.insert(p.end(), s.params.begin(), s.params.end());
    return exec(s.sql, p, error);
}

static bool insert_run(std::string *error)
{
    std::vector<results_row_t> rows;
    if (!exec("INSERT INTO runs (bench, started, ended, source_type, reference_type, pattern, outcome, "
              "accuracy_class, decision_rule, reference_accuracy, reference_accuracy_pf05, reference_accuracy_pf08c, "
              "reference_accuracy_form, reference_accuracy_k, operator, ambient_temperature, laboratory, "
              "laboratory_address, reference_serial, reference_certificate, reference_calibration_due, "
              "class_tables, class_edition) "
              "VALUES ($1, $2, NULL, $3, $4, $5, 'running', $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
              "$18, $19, $20, $21) RETURNING id",
              run_row, error, &rows))
        return false;
    if (rows.size() != 1 || !rows[0][0])
    {
        *error = "no run id";
        return false;
    }
    run_id = atoll(rows[0][0]->c_str());
    for (const statement_t &m : meter_rows)
        if (!exec_for_run(m, error))
            return false;
    return true;
}

/* The store failed with error. A PostgreSQL server is given up for the
   local file: the run in progress begins again there, with what failed.
   true when there is a new store to try. */
static bool store_failed(const std::string &error)
{
    if (std::string(db->kind()) == "postgresql")
    {
        std::string where = db->where(), e;
        db = open_prepared(RESULTS_DEFAULT_FILE, &e);
        tell_operator(std::string("Results are kept in " RESULTS_DEFAULT_FILE " from now on - the results database ") +
                      where + " failed: " + error);
        if (!db)
        {
            tell_operator("Results cannot be recorded: " + e);
            unwritable_told = true;
            return false;
        }
        run_pending = run_open;
        for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
        {
            product_recorded[slot] = false;
            address_recorded[slot].clear();
        }
        return true;
    }
    if (!unwritable_told)
        tell_operator("Results cannot be recorded in " + db->where() + ": " + error);
    unwritable_told = true;
    return false;
}

/* Runs body as one transaction, once more on the fallback store when the
   first store fails. A run whose rows are not in the store yet is written
   in the same transaction, first. Called with the lock held. */
template <typename F> static bool transaction(F body)
{
    for (int attempt = 0; attempt < 2 && db; attempt++)
    {
        std::string e;
        if (exec("BEGIN", {}, &e) && (!run_pending || insert_run(&e)) && body(&e) && exec("COMMIT", {}, &e))
        {
            run_pending = false;
            return true;
        }
        std::string ignored;
        db->exec("ROLLBACK", {}, nullptr, &ignored);
        if (!store_failed(e))
            return false;
    }
    return false;
}

static std::string bench_name(void);

/* Runs of this bench still running in the store were cut off (the program
   killed, the machine down) before they could end: they are recorded as
   interrupted, ended at their last recorded step (at their start when none
   was recorded). Called with the lock held, before any run of this
   program begins. */
static void close_interrupted_runs(results_db_t *store)
{
    std::string e;
    std::vector<results_row_t> rows;
    if (!store->exec("UPDATE runs SET outcome = 'interrupted', ended = COALESCE((SELECT MAX(s.finished) FROM "
                     "meter_steps s WHERE s.run_id = runs.id), started) WHERE bench = $1 AND outcome = 'running' "
                     "RETURNING id",
                     {bench_name()}, &rows, &e))
    {
        run_log("Interrupted runs of this bench not closed in %s: %s\n", store->where().c_str(), e.c_str());
        return;
    }
    for (const results_row_t &row : rows)
        run_log("Run %s of this bench was interrupted - recorded as interrupted\n", row[0] ? row[0]->c_str() : "?");
}

/* A run cut off while its results went to the local file in place of the
   server is closed there too, though the server is back: the file is
   looked at only when it is there. */
static void close_interrupted_runs_in_fallback(void)
{
    if (access(RESULTS_DEFAULT_FILE, F_OK) != 0)
        return;
    std::string e;
    std::unique_ptr<results_db_t> file = open_prepared(RESULTS_DEFAULT_FILE, &e);
    if (!file)
    {
        run_log("Interrupted runs of this bench not closed in %s: %s\n", RESULTS_DEFAULT_FILE, e.c_str());
        return;
    }
    close_interrupted_runs(file.get());
}

void results_start(const std::string &name)
{
    std::lock_guard<std::mutex> g(lock);
    std::string e;
    std::string target = name.empty() ? RESULTS_DEFAULT_FILE : name;
    unwritable_told = false;
    run_open = run_pending = false;
    db = open_prepared(target, &e);
    if (db)
    {
        run_log("Results are recorded in %s\n", db->where().c_str());
        close_interrupted_runs(db.get());
        if (std::string(db->kind()) == "postgresql")
            close_interrupted_runs_in_fallback();
        return;
    }
    if (results_is_postgresql_uri(target))
    {
        std::string fallback_error;
        db = open_prepared(RESULTS_DEFAULT_FILE, &fallback_error);
        tell_operator("Results are kept in " RESULTS_DEFAULT_FILE " - the results database failed: " + e);
        if (db)
        {
            close_interrupted_runs(db.get());
            return;
        }
        e = fallback_error;
    }
    tell_operator("Results cannot be recorded: " + e);
    unwritable_told = true;
}

void results_stop(void)
{
    std::lock_guard<std::mutex> g(lock);
    db.reset();
    run_open = run_pending = false;
}

std::string results_where(void)
{
    std::lock_guard<std::mutex> g(lock);
    return db ? db->where() : std::string();
}

static std::string bench_name(void)
{
    char host[256] = "";
    char dir[4096] = "";
    gethostname(host, sizeof(host) - 1);
    if (!getcwd(dir, sizeof(dir)))
        dir[0] = '\0';
    return std::string(host) + ":" + dir;
}

static std::string pattern_text(void)
{
    std::string out;
    char line[200];
    for (int i = 0; i < num_test_steps && i < MAX_TEST_STEPS; i++)
    {
        const test_step_t &t = test_step[i];
        snprintf(line, sizeof(line), "%d %s %gV %gA %gdeg %gHz", i + 1, test_step_keyword(t.type), t.voltage,
                 t.current, t.phase, t.frequency);
        out += line;
        if (t.type == TEST_TYPE_IDLE)
            out += " " + std::to_string(t.duration) + "s";
        if (t.type == TEST_TYPE_VERIFY)
        {
            snprintf(line, sizeof(line), " limit %g%%", t.limit);
            out += line;
        }
        out += "\n";
    }
    return out;
}

/* What the run was not given is not recorded (NULL), not recorded empty. */
static results_value_t text_or_null(const std::string &text)
{
    return text.empty() ? std::nullopt : results_value_t(text);
}

void results_run_begin(void)
{
    std::lock_guard<std::mutex> g(lock);
    run_open = false;
    if (!db)
        return;
    /* The class, its edition and rule only when the configuration names a
       class; the reference's accuracy only when it states one, with its
       figures at PF 0.5 ind and 0.8 cap, its form and, for a certificate's
       expanded uncertainty, its k; the class tables as
       "<path> sha256:<digest>" when they were read. */
    bool with_class = !accuracy_class_name.empty();
    bool with_tables = with_class && !accuracy_tables_path.empty() && accuracy_tables.sha256[0] != '\0';
    bool with_reference = reference_accuracy >= 0;
    bool with_k = with_reference && reference_accuracy_form == REFERENCE_FORM_EXPANDED;
    run_row = {bench_name(),
               results_timestamp(),
               std::string(generator_type_name(generator.type)),
               std::string(ref_meter_type_name(ref_meter_readings.type)),
               pattern_text(),
               with_class ? results_value_t(accuracy_class_name) : std::nullopt,
               with_class ? results_value_t(decision_rule_name(accuracy_decision_rule)) : std::nullopt,
               with_reference ? results_number(reference_accuracy) : std::nullopt,
               with_reference ? results_number(reference_accuracy_at(ACCURACY_PF_0_5_INDUCTIVE)) : std::nullopt,
               with_reference ? results_number(reference_accuracy_at(ACCURACY_PF_0_8_CAPACITIVE)) : std::nullopt,
               with_reference ? results_value_t(reference_form_name(reference_accuracy_form)) : std::nullopt,
               with_k ? results_number(reference_accuracy_k) : std::nullopt,
               text_or_null(run_operator),
               results_number(run_ambient_temperature),
               text_or_null(bench_identity.laboratory),
               text_or_null(bench_identity.laboratory_address),
               text_or_null(bench_identity.reference_serial),
               text_or_null(bench_identity.reference_certificate),
               text_or_null(bench_identity.reference_calibration_due),
               with_tables ? results_value_t(accuracy_tables_path + " sha256:" + accuracy_tables.sha256) : std::nullopt,
               with_class ? results_value_t(accuracy_edition_name(accuracy_class_edition)) : std::nullopt};
    meter_rows.clear();
    for (int slot = 0; slot < NUM_METER_SLOTS; slot++)
    {
        verified[slot] = verify_failed[slot] = 0;
        acceptance[slot] = -1;
        acceptance_reason[slot].clear();
        failure[slot].clear();
        address_recorded[slot].clear();
        product_recorded[slot] = final_image[slot] = false;
        if (slot == ref_slot || !emeter[slot].device_name)
            continue;
        meter_rows.push_back({"INSERT INTO meters (run_id, slot, port, factory_number, serial_number, property_number) "
                              "VALUES ($1, $2, $3, $4, $5, $6)",
                              {std::to_string(slot), std::string(emeter[slot].device_name),
                               std::string(factory_number), std::string(serial_number),
                               std::string(property_number)},
                              -1});
    }
    /* Until its rows are in, each transaction of the run tries them first. */
    run_open = run_pending = true;
    transaction([](std::string *) { return true; });
}

/* The meter's calibration outcome at the run's end, and in *reason why
   it failed. A meter that failed is "failed" whatever it was verified or
   calibrated before. A channel shown failed counts too, unless a failed
   verification or the class test's rejection is what shows it failed:
   those are the verification's outcome and the acceptance. */
static const char *meter_outcome(int slot, std::string *reason)
{
    reason->clear();
    if (!failure[slot].empty())
    {
        *reason = failure[slot];
        return "failed";
    }
    if (verify_failed[slot])
        return "verification failed";
    /* The lights as the calibration left them: the acceptance steps show
       their own verdict on them afterwards. */
    int status[4];
    meter_calibration_lights(slot, status);
    bool failed = false, calibrated = false;
    for (int c = 0; c < 4; c++)
    {
        failed |= status[c] >= CAL_STATUS_FAILED;
        calibrated |= status[c] == CAL_STATUS_COMPLETE;
    }
    if (failed)
    {
        *reason = shared_load(&emeter[slot].gone) ? "its line could not be opened" : "a step of the run failed";
        return "failed";
    }
    /* A meter with dynamic phase correction corrects its phase error with a
       table that no command carries to it: with its scaling factors written
       it is never called calibrated or verified. */
    if (shared_load(&emeter[slot].dynamic_phase_correction_supported) && final_image[slot])
        return "phase not corrected";
    if (verified[slot])
        return "verified";
    return calibrated ? "calibrated" : "not calibrated";
}

void results_run_end(const char *outcome)
{
    std::lock_guard<std::mutex> g(lock);
    if (!db || !run_open)
        return;
    transaction([outcome](std::string *e) {
        std::string id = std::to_string(run_id);
        if (!exec("UPDATE runs SET ended = $1, outcome = $2 WHERE id = $3",
                  {results_timestamp(), std::string(outcome), id}, e))
            return false;
        for (const statement_t &m : meter_rows)
        {
            int slot = atoi(m.params[0]->c_str());
            std::string reason;
            std::string outcome_word = meter_outcome(slot, &reason);
            bool judged = acceptance[slot] >= 0;
            auto text_or_null = [](const std::string &t) { return t.empty() ? results_value_t() : t; };
            if (!exec("UPDATE meters SET outcome = $1, outcome_reason = $2, acceptance = $3, acceptance_reason = $4"
                      " WHERE run_id = $5 AND slot = $6",
                      {outcome_word, text_or_null(reason),
                       judged ? results_value_t(meter_verdict_name(acceptance[slot])) : std::nullopt,
                       judged ? text_or_null(acceptance_reason[slot]) : std::nullopt, id, std::to_string(slot)},
                      e))
                return false;
        }
        return true;
    });
    run_open = run_pending = false;
}

double results_error_pct(double meter, double ref)
{
    return (meter / ref - 1.0) * 100.0;
}

/* The columns of a points row that only some kinds fill, NULL for the
   others: a class-test point's and an energy test's label, power factor,
   uncertainty with its coverage factor and verdict, and an energy test's duration, register steps
   and energies. */
struct point_columns_t
{
    results_value_t label, power_factor, uncertainty, coverage_factor, verdict;
    results_value_t duration, register_steps, meter_energy, ref_energy;
    results_value_t reason; /* why the point was not made; NULL when it was */
};

/* One row of points for the step in progress: the kind, the point, the
   power error, limit and passed as the caller gives them, with the columns
   of its kind; the set values from the settings; the readings and the
   voltage and current errors from the readings, NULL without them (an
   energy test reads the meter's register, not its readings). verification
   as statement_t's verdict. */
static void stage_point(int slot, int channel, const char *kind, int point, const test_step_t *step,
                        const readings_t *meter, const readings_t *ref, double power_error,
                        const results_value_t &limit, const results_value_t &passed, const point_columns_t &columns,
                        int verification)
{
    auto reading = [](const readings_t *r, double readings_t::*field) {
        return r ? results_number(r->*field) : results_value_t();
    };
    auto reading_error = [&](double readings_t::*field) {
        return meter && ref ? results_number(results_error_pct(meter->*field, ref->*field)) : results_value_t();
    };
    int step_number = shared_load(&current_calibration_step) + 1;
    std::vector<results_value_t> params = {
        std::to_string(slot), std::to_string(step_number), std::to_string(point), std::to_string(channel),
        std::string(kind), results_number(step->voltage), results_number(step->current),
        results_number(step->phase), results_number(step->frequency), reading(meter, &readings_t::voltage),
        reading(meter, &readings_t::current), reading(meter, &readings_t::active_power),
        reading(ref, &readings_t::voltage), reading(ref, &readings_t::current),
        reading(ref, &readings_t::active_power), reading(ref, &readings_t::reactive_power),
        reading_error(&readings_t::voltage), reading_error(&readings_t::current), results_number(power_error),
        limit, passed, columns.label, columns.power_factor, columns.uncertainty, columns.verdict,
        columns.duration, columns.register_steps, columns.meter_energy, columns.ref_energy, columns.reason,
        columns.coverage_factor};
    staged[slot].push_back(
        {"INSERT INTO points (run_id, slot, step, point, channel, kind, voltage_set, current_set, phase_set, "
         "frequency_set, meter_voltage, meter_current, meter_power, ref_voltage, ref_current, ref_power, "
         "ref_reactive_power, voltage_error, current_error, power_error, error_limit, passed, label, power_factor, "
         "uncertainty, verdict, duration, register_steps, meter_energy, ref_energy, reason, coverage_factor) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, "
         "$22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32)",
         params, verification});
}

/* A judged point's passed, as a verification's: 1 pass, 0 fail, NULL
   undecided. */
static results_value_t passed_of(int verdict)
{
    if (verdict == POINT_VERDICT_PASS || verdict == POINT_VERDICT_FAIL)
        return std::to_string(verdict == POINT_VERDICT_PASS ? 1 : 0);
    return std::nullopt;
}

void results_add_point(int slot, int channel, const char *kind, const test_step_t *step, const readings_t *meter,
                       const readings_t *ref, double limit, int passed)
{
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    stage_point(slot, channel, kind, 0, step, meter, ref, results_error_pct(meter->active_power, ref->active_power),
                passed < 0 ? results_value_t() : results_number(limit),
                passed < 0 ? results_value_t() : results_value_t(std::to_string(passed)), {}, passed);
}

void results_add_factors(int slot, int channel, const info_phase_t *before, const info_phase_t *after)
{
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    const struct
    {
        const char *name;
        int before, after;
    } factors[] = {
        {"V_rms_scale_factor", before->V_rms_scale_factor, after->V_rms_scale_factor},
        {"V_rms_limp_scale_factor", before->V_rms_limp_scale_factor, after->V_rms_limp_scale_factor},
        {"I_rms_scale_factor", before->I_rms_scale_factor, after->I_rms_scale_factor},
        {"I_rms_limp_scale_factor", before->I_rms_limp_scale_factor, after->I_rms_limp_scale_factor},
        {"P_scale_factor", before->P_scale_factor, after->P_scale_factor},
        {"phase_correction", before->phase_correction, after->phase_correction},
    };
    int step_number = shared_load(&current_calibration_step) + 1;
    for (const auto &f : factors)
        staged[slot].push_back({"INSERT INTO factors (run_id, slot, step, channel, name, value_before, value_after) "
                                "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                                {std::to_string(slot), std::to_string(step_number), std::to_string(channel),
                                 std::string(f.name), std::to_string(f.before), std::to_string(f.after)},
                                -1});
}

void results_add_accuracy_point(int slot, int channel, const test_step_t *applied, int point,
                                const accuracy_point_t *p, const readings_t *meter, const readings_t *ref,
                                double error, double uncertainty, double coverage, int verdict, const char *reason)
{
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    /* The point counts toward no verification tally. One not measured
       keeps what it was to be (its settings, label and power factor) and
       why it was not, with no figures. */
    point_columns_t columns;
    columns.label = std::string(p->label);
    columns.power_factor = std::string(accuracy_pf_name(p->pf));
    if (reason)
    {
        columns.verdict = std::string(point_verdict_name(POINT_VERDICT_UNDECIDED));
        columns.reason = std::string(reason);
        stage_point(slot, channel, "accuracy", point, applied, nullptr, nullptr, NAN, std::nullopt, std::nullopt,
                    columns, -1);
        return;
    }
    columns.uncertainty = results_number(uncertainty);
    columns.coverage_factor = results_number(coverage);
    if (verdict != POINT_NOT_JUDGED)
        columns.verdict = std::string(point_verdict_name(verdict));
    stage_point(slot, channel, "accuracy", point, applied, meter, ref, error, results_number(p->limit),
                passed_of(verdict), columns, -1);
}

void results_add_energy_point(int slot, const test_step_t *applied, const energy_point_t *p)
{
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    /* The meter's aggregate register (channel 4), at unity power factor,
       at the step's point in progress (a batch of different currents runs
       each in turn), as its step row is. Like a class point it counts
       toward no verification tally. A test not made has no figures, only
       why it was not made. */
    int point = shared_load(&current_class_point);
    point_columns_t columns;
    columns.label = p->label ? results_value_t(p->label) : std::nullopt;
    columns.power_factor = std::string("1");
    if (p->reason)
    {
        columns.verdict = std::string(point_verdict_name(POINT_VERDICT_UNDECIDED));
        columns.reason = std::string(p->reason);
        stage_point(slot, 4, p->kind, point < 0 ? 0 : point, applied, nullptr, nullptr, NAN, std::nullopt,
                    std::nullopt, columns, -1);
        return;
    }
    columns.uncertainty = results_number(p->uncertainty);
    columns.coverage_factor = results_number(p->coverage);
    columns.verdict = std::string(point_verdict_name(p->verdict));
    columns.duration = results_number(p->duration_s);
    columns.register_steps = std::to_string(p->steps);
    columns.meter_energy = results_number(p->meter_wh);
    columns.ref_energy = results_number(p->ref_wh);
    stage_point(slot, 4, p->kind, point < 0 ? 0 : point, applied, nullptr, nullptr, p->error, results_number(p->limit),
                passed_of(p->verdict), columns, -1);
}

void results_meter_acceptance(int slot, int verdict, const char *reason)
{
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    std::lock_guard<std::mutex> g(lock);
    acceptance[slot] = verdict < 0 ? -1 : verdict;
    acceptance_reason[slot] = verdict >= 0 && reason ? reason : "";
}

void results_meter_failed(int slot, const char *reason)
{
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    std::lock_guard<std::mutex> g(lock);
    if (failure[slot].empty())
        failure[slot] = reason && *reason ? reason : "the meter failed";
}

/* The product information the meter reported, read on its own thread. */
static statement_t product_row(int slot)
{
    const emeter_t *m = &emeter[slot];
    int features = (m->limp_mode_supported ? 0x01 : 0) | (m->dynamic_phase_correction_supported ? 0x04 : 0) |
                   (m->rtc_supported ? 0x08 : 0) | (m->corrected_rtc_supported ? 0x10 : 0) |
                   (m->temperature_supported ? 0x20 : 0) | (m->self_test_supported ? 0x40 : 0) |
                   (m->multirate_supported ? 0x80 : 0);
    return {"UPDATE meters SET num_phases = $2, neutral_monitored = $3, features = $4, measured_parameters = $5, "
            "nominal_voltage = $6, nominal_frequency = $7, basis_current = $8, maximum_current = $9 "
            "WHERE run_id = $1 AND slot = $10",
            {std::to_string(m->num_phases), std::to_string(m->neutral_monitored ? 1 : 0), std::to_string(features),
             std::to_string(m->measured_parameters), std::to_string(m->nominal_voltage),
             std::to_string(m->nominal_frequency), std::to_string(m->basis_current),
             std::to_string(m->maximum_current), std::to_string(slot)},
            -1};
}

void results_commit_step(int slot, int task, int completion)
{
    if (slot < 0 || slot >= NUM_METER_SLOTS)
        return;
    std::vector<statement_t> work;
    work.swap(staged[slot]);
    int step = shared_load(&current_calibration_step);
    int point = std::max(shared_load(&current_class_point), 0);
    int type = (step >= 0 && step < MAX_TEST_STEPS) ? test_step[step].type : TEST_TYPE_NULL;
    /* The product information is known once the meter has answered; its
       address with its first reply, and again should another meter answer
       on the line. */
    statement_t product = product_row(slot);
    char address[16];
    meter_address_text(shared_load(&emeter[slot].meter_msg.address), address);

    std::lock_guard<std::mutex> g(lock);
    if (!db || !run_open)
        return;
    bool with_product = !product_recorded[slot] && emeter[slot].meter_msg.no_response == 0;
    bool with_address = address[0] && address_recorded[slot] != address;
    work.push_back({"INSERT INTO meter_steps (run_id, slot, step, point, step_type, task, completion, finished) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                    {std::to_string(slot), std::to_string(step + 1), std::to_string(point),
                     std::string(test_step_keyword(type)), std::to_string(task), std::to_string(completion),
                     results_timestamp()},
                    -1});
    bool ok = transaction([&](std::string *e) {
        if (with_product && !exec_for_run(product, e))
            return false;
        if (with_address && !exec_for_run({"UPDATE meters SET address = $2 WHERE run_id = $1 AND slot = $3",
                                           {std::string(address), std::to_string(slot)}, -1},
                                          e))
            return false;
        for (const statement_t &s : work)
            if (!exec_for_run(s, e))
                return false;
        return true;
    });
    if (!ok)
        return;
    if (with_product)
        product_recorded[slot] = true;
    if (with_address)
        address_recorded[slot] = address;
    if (task == CAL_STEP_UPDATE_CAL_PARAMETERS && completion == 1)
        final_image[slot] = true;
    for (const statement_t &s : work)
    {
        if (s.verdict < 0)
            continue;
        verified[slot]++;
        verify_failed[slot] += s.verdict == 0;
    }
    run_log("%2d: Step %d recorded\n", slot, step + 1);
}
