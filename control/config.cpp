/*
 * Reader of calibration-config.xml. The file is read once at start-up, with
 * no network access and no external entities, into the control record, the
 * meter slots, the generator and the reference-meter records. Progress goes
 * to standard output; the run log gets only the error lines and the number
 * of phases.
 */
#include "control/config.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libxml/parser.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "control/cal-control.h"
#include "control/xml-file.h"
#include "generator/generator.h"
#include "meter/meter-record.h"
#include "meter/uncertainty.h"
#include "refmeter/ref-meter-control.h"

namespace
{
/* A configuration error that ends calbench: the text goes to standard error,
   so that whoever started calbench sees why it stopped, and, where the run
   log has a line for it, to the log as well. */
void config_error(bool to_log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void config_error(bool to_log, const char *format, ...)
{
    char text[200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (to_log && log_file != nullptr)
        fputs(text, log_file);
    size_t n = strlen(text);
    fprintf(stderr, "%s%s", text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

/* Decimal digits after optional blanks and sign, up to the first other
   character; no digits give 0. Values beyond int are held at its limits. */
int config_integer(const char *s)
{
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int) v;
}

double config_real(const char *s)
{
    return strtod(s, nullptr);
}

/* Integer attribute into an int; an absent attribute leaves it alone. */
void read_int(xmlNodePtr node, const char *name, int *field)
{
    xml_attribute_t a(node, name);
    if (a)
        *field = config_integer(a.get());
}

/* Integer attribute stored in 16 bits: the low 16 bits of the integer. */
void read_int16(xmlNodePtr node, const char *name, int16_t *field)
{
    xml_attribute_t a(node, name);
    if (a)
        *field = (int16_t) (uint16_t) (unsigned) config_integer(a.get());
}

/* Integer attribute held in a double field. */
void read_int_as_real(xmlNodePtr node, const char *name, double *field)
{
    xml_attribute_t a(node, name);
    if (a)
        *field = config_integer(a.get());
}

void read_real(xmlNodePtr node, const char *name, double *field)
{
    xml_attribute_t a(node, name);
    if (a)
        *field = config_real(a.get());
}

void read_switch(xmlNodePtr node, const char *name, int *field)
{
    xml_attribute_t a(node, name);
    if (a)
        *field = strcmp(a.get(), "on") == 0;
}

/* A name attribute: the record owns a private copy; a copy it replaces is
   released. */
void read_name(xmlNodePtr node, const char *name, char **field)
{
    xml_attribute_t a(node, name);
    if (!a)
        return;
    char *copy = strdup(a.get());
    if (copy == nullptr)
        return;
    free(*field);
    *field = copy;
}

void read_port(xmlNodePtr node, char **device_name, int *baud_rate)
{
    read_name(node, "name", device_name);
    read_int(node, "speed", baud_rate);
}

void read_log(xmlNodePtr node, int *log_requests, int *log_responses)
{
    read_switch(node, "requests", log_requests);
    read_switch(node, "responses", log_responses);
}

/* The model keywords of the generator and reference-meter types, in the
   order of their type numbers; an empty keyword ends each table. */
static const char *const generator_types[] = {"manual",   "star-a",       "star-b", "star-c",  "bj",
                                              "ptc8320m", "kaipu-p3001c", "pts3_3", "pts3_3c", "tf9100",
                                              ""};
static const char *const ref_meter_types[] = {"manual",  "star-6502",           "by2463m",      "by2463m-x",
                                              "hsiang-cheng-hc3100", "kaipu-p3001c", "pts3_3",
                                              "pts3_3c", "tf9100",              "mixed",        ""};

static const struct
{
    const char *keyword;
    int type;
} step_types[] = {
    {"idle", TEST_TYPE_IDLE},
    {"set-rtc", TEST_TYPE_SET_RTC},
    {"calibrate-rtc", TEST_TYPE_CALIBRATE_RTC},
    {"sanity", TEST_TYPE_SANITY},
    {"check-active-leads", TEST_TYPE_CHECK_ACTIVE_LEADS},
    {"quick", TEST_TYPE_QUICK},
    {"limp", TEST_TYPE_LIMP},
    {"current-step", TEST_TYPE_CURRENT_STEP},
    {"update-scalings", TEST_TYPE_UPDATE_SCALINGS},
    {"update-phase-correction", TEST_TYPE_UPDATE_PHASE_CORRECTION},
    {"verify", TEST_TYPE_VERIFY},
    {"class-test", TEST_TYPE_CLASS_TEST},
    {"register-test", TEST_TYPE_REGISTER},
    {"starting-test", TEST_TYPE_STARTING},
    {"no-load-test", TEST_TYPE_NO_LOAD},
};

/* Type keyword: with an id the type becomes the keyword's index in the
   table, or 0 (manual) when no keyword matches; without one it stays. */
void read_type(xmlNodePtr node, const char *const types[], int *type)
{
    xml_attribute_t id(node, "id");
    if (!id)
        return;
    *type = 0;
    for (int i = 0; types[i][0] != '\0'; i++)
    {
        if (strcmp(types[i], id.get()) == 0)
        {
            *type = i;
            break;
        }
    }
}

void parse_password(xmlNodePtr node)
{
    xml_attribute_t pw(node, "pw");
    uint64_t value;
    if (pw && sscanf(pw.get(), "Password %" SCNx64, &value) == 1)
    {
        emeter_password = value;
        printf("Meter password is set\n");
    }
}

void parse_correction(xmlNodePtr node)
{
    int entry = 0;
    for (xmlNodePtr step = node->children; step != nullptr; step = step->next)
    {
        if (!xml_is_element(step, "step"))
            continue;
        if (entry >= NUM_PHASE_CORRECTION_POINTS)
            break;
        phase_correction_point_t *p = &cal_control.phase_correction[entry++];
        read_int_as_real(step, "current", &p->current);
        read_int_as_real(step, "phase", &p->phase);
        read_int_as_real(step, "gain", &p->gain);
    }
}

void parse_cal_defaults(xmlNodePtr node)
{
    puts("Parsing default calibration values");
    for (xmlNodePtr ph = node->children; ph != nullptr; ph = ph->next)
    {
        if (!xml_is_element(ph, "phase"))
            continue;
        int channel;
        xml_attribute_t id(ph, "id");
        if (!id)
        {
            channel = 0;
        }
        else if (strcmp(id.get(), "neutral") == 0)
        {
            channel = FAKE_PHASE_NEUTRAL;
        }
        else
        {
            int n = config_integer(id.get());
            if (n < 1 || n > 4)
                return; /* this phase and the rest of the element are skipped */
            channel = n - 1;
        }
        default_scaling_t *d = &cal_control.default_scaling[channel];
        for (xmlNodePtr c = ph->children; c != nullptr; c = c->next)
        {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            printf("Parsing '%s'\n", (const char *) c->name);
            if (xml_is_element(c, "voltage"))
            {
                read_int16(c, "normal", &d->V_RMS);
                read_int16(c, "limp", &d->V_RMS_limp);
            }
            else if (xml_is_element(c, "current"))
            {
                read_int16(c, "normal", &d->I_RMS);
                read_int16(c, "limp", &d->I_RMS_limp);
            }
            else if (xml_is_element(c, "power"))
            {
                read_int16(c, "normal", &d->active_power);
            }
            else if (xml_is_element(c, "correction"))
            {
                parse_correction(c);
            }
        }
    }
}

/* The slot a meter element goes to; -1 when it has none (its position is
   not a whole number from 1 to 31, or no slot is free), -2 when its
   position's slot holds a meter already. */
int meter_slot(xmlNodePtr node)
{
    /* Positions 1 to 31 are the meter slots; slot 31 (position 32) carries
       the bench-wide values and takes no tasks, so a meter put there would
       never be calibrated. A position is read whole: "1e9" or "3x" is no
       position, rather than 1 or 3, and a second meter at a position would
       put the first out of the batch unseen. */
    xml_attribute_t position(node, "position");
    if (position)
    {
        const char *text = position.get();
        char *end = nullptr;
        errno = 0;
        long pos = strtol(text, &end, 10);
        if (end == text || *end != '\0' || errno != 0 || text[0] < '0' || text[0] > '9' || pos < 1 ||
            pos > ref_slot)
            return -1;
        return emeter[pos - 1].device_name == nullptr ? (int) pos - 1 : -2;
    }
    for (int slot = 0; slot < ref_slot; slot++)
        if (emeter[slot].device_name == nullptr)
            return slot;
    return -1;
}

/* Returns 0, or 2 when the pattern cannot be used. */
int parse_test_pattern(xmlNodePtr node)
{
    puts("Parsing test pattern");
    num_test_steps = 0;
    for (xmlNodePtr s = node->children; s != nullptr; s = s->next)
    {
        if (!xml_is_element(s, "step"))
            continue;
        if (num_test_steps >= MAX_TEST_STEPS)
        {
            config_error(true, "Too many test steps in calibration-config.xml (at most %d)\n",
                         MAX_TEST_STEPS);
            return 2;
        }
        test_step_t *t = &test_step[num_test_steps];
        t->type = TEST_TYPE_CURRENT_STEP;
        t->voltage = 230.0;
        t->current = 5.0;
        t->phase = 0.0;
        t->frequency = 50.0;
        t->duration = 1;
        t->limit = VERIFY_DEFAULT_LIMIT;
        xml_attribute_t type(s, "type");
        if (type)
        {
            bool known = false;
            for (const auto &st : step_types)
            {
                if (strcmp(st.keyword, type.get()) == 0)
                {
                    t->type = st.type;
                    known = true;
                    break;
                }
            }
            if (!known)
            {
                config_error(false, "Unknown test step type '%.40s' in calibration-config.xml\n",
                             type.get());
                return 2;
            }
        }
        read_real(s, "voltage", &t->voltage);
        read_real(s, "current", &t->current);
        read_real(s, "phase", &t->phase);
        read_real(s, "frequency", &t->frequency);
        read_int(s, "duration", &t->duration);
        read_real(s, "limit", &t->limit);
        /* A verdict against no limit, or against a negative one, would pass
           or fail every meter whatever it measures. */
        if (!(t->limit > 0.0 && t->limit <= 100.0))
        {
            config_error(true, "Test step %d: limit must be above 0 and at most 100 %% in calibration-config.xml\n",
                         num_test_steps + 1);
            return 2;
        }
        num_test_steps++;
    }
    test_step[num_test_steps].type = TEST_TYPE_NULL;
    test_step[num_test_steps].current = 0.0;
    return 0;
}

void parse_idle(xmlNodePtr node)
{
    read_real(node, "voltage", &idle_test.voltage);
    read_real(node, "current", &idle_test.current);
    read_real(node, "phase", &idle_test.phase);
    read_real(node, "frequency", &idle_test.frequency);
}

void parse_num_of_phases(xmlNodePtr node)
{
    xml_attribute_t value(node, "value");
    if (!value)
        return;
    if (sscanf(value.get(), "%i", &generator.num_phases) == 1)
        fprintf(log_file, "Meter num_of_phases is '%i'\n", generator.num_phases);
    printf("Meter num_of_phases is '%i'\n", generator.num_phases);
}
}

static const char *keyword_of(const char *const types[], int type)
{
    for (int i = 0; types[i][0] != '\0'; i++)
        if (i == type)
            return types[i];
    return "unknown";
}

const char *generator_type_name(int type)
{
    return keyword_of(generator_types, type);
}

const char *ref_meter_type_name(int type)
{
    return keyword_of(ref_meter_types, type);
}

const char *test_step_keyword(int type)
{
    for (const auto &st : step_types)
        if (st.type == type)
            return st.keyword;
    return "unknown";
}

std::string results_database;
std::string accuracy_class_name;
int accuracy_class_edition = ACCURACY_EDITION_2003;
accuracy_tables_t accuracy_tables;
std::string accuracy_tables_path;

/* A number written whole (nothing after it). */
static bool whole_number(const char *text, double *value)
{
    char *end = nullptr;
    errno = 0;
    *value = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

/* A number written whole (nothing after it), above 0 and at most high. */
static bool whole_real(const char *text, double high, double *value)
{
    double v;
    if (!whole_number(text, &v) || !(v > 0.0 && v <= high))
        return false;
    *value = v;
    return true;
}

/* <accuracy-class name="1" edition="2003|2020"
   rule="simple|guard-band|guarded" register-step="0.1"/>. 0, or 2 for an
   edition or a rule calbench does not know (a certificate must never state
   a rule that was not applied) or a register step that is no energy. */
static int parse_accuracy_class(xmlNodePtr node)
{
    xml_attribute_t name(node, "name");
    if (name)
        accuracy_class_name = name.get();
    xml_attribute_t edition(node, "edition");
    accuracy_class_edition = edition ? accuracy_edition_parse(edition.get()) : ACCURACY_EDITION_2003;
    if (accuracy_class_edition < 0)
    {
        config_error(true, "Edition '%.20s' of the accuracy class is not 2003 or 2020 in calibration-config.xml\n",
                     edition.get());
        accuracy_class_edition = ACCURACY_EDITION_2003;
        return 2;
    }
    xml_attribute_t step(node, "register-step");
    if (step)
    {
        double v;
        if (!whole_real(step.get(), 1000.0, &v))
        {
            config_error(true, "Register step '%.20s' is not a number of Wh above 0 and at most 1000 in "
                               "calibration-config.xml\n",
                         step.get());
            return 2;
        }
        register_step_wh = v;
    }
    xml_attribute_t rule(node, "rule");
    if (!rule)
        return 0;
    for (int r : {DECISION_RULE_SIMPLE, DECISION_RULE_GUARD_BAND, DECISION_RULE_GUARDED})
        if (strcmp(rule.get(), decision_rule_name(r)) == 0)
        {
            accuracy_decision_rule = r;
            return 0;
        }
    config_error(true, "Decision rule '%.20s' is not simple, guard-band or guarded in calibration-config.xml\n",
                 rule.get());
    return 2;
}

/* One of the reference's stated figures: a percentage above 0 and at most
   10, written whole. Absent leaves *value as it is; 0, or 2 with the
   attribute named. */
static int reference_figure(xmlNodePtr node, const char *attribute, double *value)
{
    xml_attribute_t text(node, attribute);
    if (!text)
        return 0;
    if (whole_real(text.get(), 10.0, value))
        return 0;
    config_error(true, "Reference meter accuracy %s '%.20s' is not a percentage above 0 and at most 10 in "
                       "calibration-config.xml\n",
                 attribute, text.get());
    return 2;
}

/* The reference meter's stated accuracy: at PF 1 (percent), at PF 0.5 ind
   (pf05) and 0.8 cap (pf08c), each as at PF 1 when absent, and how they
   are stated: a bound (form="bound", the default) or a certificate's
   expanded uncertainty with its coverage factor (form="expanded" k="2",
   k at least 1 and at most 10). Anything amiss leaves the accuracy
   unstated and is reported. */
static int parse_reference_accuracy(xmlNodePtr node)
{
    double percent = -1.0, pf05 = -1.0, pf08c = -1.0, k = 0.0;
    int form = REFERENCE_FORM_BOUND;
    if (reference_figure(node, "percent", &percent) || reference_figure(node, "pf05", &pf05) ||
        reference_figure(node, "pf08c", &pf08c))
        return 2;
    xml_attribute_t form_text(node, "form");
    if (form_text && strcmp(form_text.get(), reference_form_name(REFERENCE_FORM_EXPANDED)) == 0)
        form = REFERENCE_FORM_EXPANDED;
    else if (form_text && strcmp(form_text.get(), reference_form_name(REFERENCE_FORM_BOUND)) != 0)
    {
        config_error(true, "Reference meter accuracy form '%.20s' is not bound or expanded in "
                           "calibration-config.xml\n",
                     form_text.get());
        return 2;
    }
    xml_attribute_t k_text(node, "k");
    if (k_text && form != REFERENCE_FORM_EXPANDED)
    {
        config_error(true, "Reference meter accuracy k is stated only with form=\"expanded\" in "
                           "calibration-config.xml\n");
        return 2;
    }
    if (form == REFERENCE_FORM_EXPANDED && !k_text)
    {
        config_error(true, "Reference meter accuracy form=\"expanded\" needs its coverage factor k in "
                           "calibration-config.xml\n");
        return 2;
    }
    if (k_text && !(whole_real(k_text.get(), 10.0, &k) && k >= 1.0))
    {
        config_error(true, "Reference meter accuracy k '%.20s' is not a coverage factor of at least 1 and at most "
                           "10 in calibration-config.xml\n",
                     k_text.get());
        return 2;
    }
    if (!(percent > 0.0))
        return 0;
    reference_accuracy = percent;
    reference_accuracy_pf05 = pf05 > 0.0 ? pf05 : percent;
    reference_accuracy_pf08c = pf08c > 0.0 ? pf08c : percent;
    reference_accuracy_form = form;
    reference_accuracy_k = k;
    return 0;
}

/* The class-table file: a laboratory's own copy in the working directory
   first, then the one beside the program (data/ in the build tree), then
   the installed one (share/calbench beside bin/). *whose says which, for
   the run log: "the laboratory's own", "the one beside the program", "the
   installed". */
static std::string class_tables_file(const char **whose)
{
    struct stat st;
    *whose = "the laboratory's own";
    if (stat(CLASS_TABLES_FILE_NAME, &st) == 0)
        return CLASS_TABLES_FILE_NAME;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return CLASS_TABLES_FILE_NAME;
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/') + 1);
    const struct
    {
        const char *relative, *whose;
    } places[] = {{"data/", "the one beside the program,"}, {"../share/calbench/", "the installed"}};
    for (const auto &place : places)
    {
        std::string path = dir + place.relative + CLASS_TABLES_FILE_NAME;
        *whose = place.whose;
        if (stat(path.c_str(), &st) == 0)
            return path;
    }
    *whose = "the laboratory's own";
    return CLASS_TABLES_FILE_NAME;
}

/* A class test needs its class, from tables that read cleanly, and the
   reference's stated accuracy, without which no uncertainty can be stated.
   0, or 2 with the reason logged. */
static int check_class_test(void)
{
    /* The class test and the register test judge errors with their
       uncertainty; every energy test reads the registers. */
    int class_test = 0, uncertain = 0, energy_test = 0;
    for (int i = 0; i < num_test_steps; i++)
    {
        int type = test_step[i].type;
        uncertain |= type == TEST_TYPE_CLASS_TEST || type == TEST_TYPE_REGISTER;
        energy_test |= type == TEST_TYPE_REGISTER || type == TEST_TYPE_STARTING || type == TEST_TYPE_NO_LOAD;
    }
    class_test = uncertain || energy_test;
    if (class_test && accuracy_class_name.empty())
    {
        config_error(true, "The test pattern has a class test but calibration-config.xml names no accuracy class\n");
        return 2;
    }
    if (energy_test && !(register_step_wh > 0.0))
    {
        config_error(true, "The energy tests need the meters' register step (register-step on accuracy-class) in "
                           "calibration-config.xml\n");
        return 2;
    }
    if (accuracy_class_name.empty())
        return 0;
    const char *whose;
    accuracy_tables_path = class_tables_file(&whose);
    char error[400];
    if (!accuracy_tables_load(accuracy_tables_path.c_str(), &accuracy_tables, error, sizeof error))
    {
        config_error(true, "%s\n", error);
        return 2;
    }
    /* Which file judges the run, and its digest, so that the run can be
       traced to the very figures it was judged by. */
    fprintf(log_file, "Class tables: %s %s (sha256 %s)\n", whose, accuracy_tables_path.c_str(), accuracy_tables.sha256);
    accuracy_class = accuracy_class_find(&accuracy_tables, accuracy_class_name.c_str(), accuracy_class_edition, error,
                                         sizeof error);
    if (!accuracy_class)
    {
        config_error(true, "%s: %s\n", accuracy_tables_path.c_str(), error);
        return 2;
    }
    fprintf(log_file, "Accuracy class %s of the %s edition from %s, %s decision rule\n", accuracy_class->name,
            accuracy_edition_name(accuracy_class->edition), accuracy_tables_path.c_str(),
            decision_rule_name(accuracy_decision_rule));
    if (uncertain && !(reference_accuracy > 0.0))
    {
        config_error(true, "The class test needs the reference meter's stated accuracy (<accuracy percent=\"...\"/> "
                           "in reference-meter) in calibration-config.xml\n");
        return 2;
    }
    return 0;
}

void parse_meter(xmlNodePtr node, int slot)
{
    emeter_t *m = &emeter[slot];
    puts("Parsing meter");
    for (; node != nullptr; node = node->next)
    {
        if (xml_is_element(node, "port"))
            read_port(node, &m->device_name, &m->baud_rate);
        else if (xml_is_element(node, "log"))
            read_log(node, &m->log_requests, &m->log_responses);
    }
}

void parse_generator(xmlNodePtr node)
{
    puts("Parsing generator");
    for (; node != nullptr; node = node->next)
    {
        if (xml_is_element(node, "port"))
            read_port(node, &generator.device_name, &generator.baud_rate);
        else if (xml_is_element(node, "type"))
            read_type(node, generator_types, &generator.type);
        else if (xml_is_element(node, "log"))
            read_log(node, &generator.log_requests, &generator.log_responses);
    }
}

bench_identity_t bench_identity = {"", "", "", "", "", NAN};

/* A calendar date written YYYY-MM-DD. */
static bool config_is_date(const char *text)
{
    int year, month, day, used = 0;
    if (strlen(text) != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    if (sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10 || month < 1 || month > 12)
        return false;
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day >= 1 && day <= days[month - 1] && !(month == 2 && day == 29 && !leap);
}

/* A text attribute that a certificate shows, into *field when present: at
   most CONFIG_TEXT_MAX bytes, or 2 with the reason logged. */
static int read_identity_text(xmlNodePtr node, const char *name, const char *what, std::string *field)
{
    xml_attribute_t a(node, name);
    if (!a)
        return 0;
    if (strlen(a.get()) > CONFIG_TEXT_MAX)
    {
        config_error(true, "%s is longer than %d characters in calibration-config.xml\n", what, CONFIG_TEXT_MAX);
        return 2;
    }
    *field = a.get();
    return 0;
}

/* <laboratory name="..." address="..."/>: 0, or 2 for an over-long text. */
static int parse_laboratory(xmlNodePtr node)
{
    int status = read_identity_text(node, "name", "The laboratory's name", &bench_identity.laboratory);
    if (status == 0)
        status = read_identity_text(node, "address", "The laboratory's address", &bench_identity.laboratory_address);
    return status;
}

/* <ambient temperature="23.0"/>: a number of degrees Celsius within
   the range a test room can have, read whole; 0, or 2 with the reason
   logged. */
static int parse_ambient(xmlNodePtr node)
{
    xml_attribute_t t(node, "temperature");
    if (!t)
        return 0;
    double v;
    if (!whole_number(t.get(), &v) || !(v >= AMBIENT_LOWEST && v <= AMBIENT_HIGHEST))
    {
        config_error(true, "Ambient temperature '%.20s' is not a number of degrees from %g to %g in "
                           "calibration-config.xml\n",
                     t.get(), AMBIENT_LOWEST, AMBIENT_HIGHEST);
        return 2;
    }
    bench_identity.ambient_temperature = v;
    return 0;
}

/* The reference meter's identity on a certificate: its serial number, its
   calibration certificate and the date its next calibration is due. */
static int parse_reference_identity(xmlNodePtr node)
{
    int status = read_identity_text(node, "serial", "The reference meter's serial number",
                                    &bench_identity.reference_serial);
    if (status == 0)
        status = read_identity_text(node, "certificate", "The reference meter's certificate",
                                    &bench_identity.reference_certificate);
    xml_attribute_t due(node, "calibration-due");
    if (status == 0 && due)
    {
        if (!config_is_date(due.get()))
        {
            config_error(true, "The reference meter's calibration-due '%.20s' is not a date YYYY-MM-DD in "
                               "calibration-config.xml\n",
                         due.get());
            return 2;
        }
        bench_identity.reference_calibration_due = due.get();
    }
    return status;
}

int parse_reference_meter(xmlNodePtr element)
{
    int status = parse_reference_identity(element);
    ref_meter_t *r = &ref_meter_readings;
    puts("Parsing reference meter");
    for (xmlNodePtr node = element->children; node != nullptr; node = node->next)
    {
        if (xml_is_element(node, "port"))
            read_port(node, &r->device_name, &r->baud_rate);
        else if (xml_is_element(node, "voltage-port"))
            read_port(node, &r->voltage_device_name, &r->voltage_baud_rate);
        else if (xml_is_element(node, "current-port"))
            read_port(node, &r->current_device_name, &r->current_baud_rate);
        else if (xml_is_element(node, "type"))
            read_type(node, ref_meter_types, &r->type);
        else if (xml_is_element(node, "log"))
            read_log(node, &r->log_requests, &r->log_responses);
        else if (xml_is_element(node, "accuracy") && status == 0)
            status = parse_reference_accuracy(node);
    }
    return status;
}

int read_configuration(const char *path)
{
    /* Only a regular file, no network, no entity declarations. */
    int outcome;
    xmlDocPtr doc = xml_file_read(path, false, &outcome, nullptr, 0, nullptr);
    if (outcome == XML_FILE_NOT_REGULAR)
    {
        config_error(true, "calibration-config.xml is not a regular file\n");
        return 2;
    }
    if (outcome == XML_FILE_ENTITY)
    {
        config_error(true, "Entity declarations are not accepted in calibration-config.xml\n");
        return 2;
    }
    if (doc == nullptr)
    {
        config_error(true, "There is no valid XML document in calibration-config.xml\n");
        return 2;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr)
    {
        config_error(true, "Empty document\n");
        xmlFreeDoc(doc);
        return 2;
    }
    if (xmlStrcmp(root->name, BAD_CAST "calibration-config") != 0)
    {
        config_error(true, "Document of the wrong type, root node != calibration-config");
        xmlFreeDoc(doc);
        return 2;
    }
    xmlNodePtr cur = root->children;
    while (cur != nullptr && xmlIsBlankNode(cur))
        cur = cur->next;
    if (cur == nullptr)
    {
        config_error(false, "The calibration-config element of calibration-config.xml is empty\n");
        xmlFreeDoc(doc);
        return 2;
    }

    idle_test.voltage = 230.0;
    idle_test.current = 5.0;
    idle_test.phase = 0.0;
    idle_test.frequency = 50.0;

    int status = 0;
    for (; cur != nullptr && status == 0; cur = cur->next)
    {
        if (xml_is_element(cur, "password"))
        {
            parse_password(cur);
        }
        else if (xml_is_element(cur, "cal-defaults"))
        {
            parse_cal_defaults(cur);
        }
        else if (xml_is_element(cur, "meter"))
        {
            int slot = meter_slot(cur);
            if (slot >= 0)
                parse_meter(cur->children, slot);
            else
            {
                /* A meter that has no slot would silently be left out of
                   the batch. */
                xml_attribute_t position(cur, "position");
                if (slot == -2)
                    config_error(true, "Meter position '%.20s' is given to two meters in calibration-config.xml\n",
                                 (const char *) position.get());
                else if (position)
                    config_error(true, "Meter position '%.20s' is not 1 to %d in calibration-config.xml\n",
                                 (const char *) position.get(), ref_slot);
                else
                    config_error(true, "No free slot for a meter in calibration-config.xml (at most %d)\n", ref_slot);
                status = 2;
            }
        }
        else if (xml_is_element(cur, "reference-meter"))
        {
            status = parse_reference_meter(cur);
        }
        else if (xml_is_element(cur, "generator"))
        {
            parse_generator(cur->children);
        }
        else if (xml_is_element(cur, "test-pattern"))
        {
            status = parse_test_pattern(cur);
        }
        else if (xml_is_element(cur, "results"))
        {
            xml_attribute_t database(cur, "database");
            if (database)
                results_database = database.get();
        }
        else if (xml_is_element(cur, "accuracy-class"))
        {
            status = parse_accuracy_class(cur);
        }
        else if (xml_is_element(cur, "laboratory"))
        {
            status = parse_laboratory(cur);
        }
        else if (xml_is_element(cur, "ambient"))
        {
            status = parse_ambient(cur);
        }
        else if (xml_is_element(cur, "idle"))
        {
            parse_idle(cur);
        }
        else if (xml_is_element(cur, "num_of_phases"))
        {
            parse_num_of_phases(cur);
        }
    }
    xmlFreeDoc(doc);
    if (status == 0)
        status = check_class_test();
    return status;
}
