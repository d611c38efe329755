/*
 * Reader of the class-table file and the questions asked of a class: its
 * test points for a meter, the limit at a current and power factor, the
 * starting current and the no-load period. The file is read with no network
 * access and no entity declarations, and nothing of it is kept unless all
 * of it is sound.
 */
#include "meter/accuracy-class.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <libxml/parser.h>

#include "control/xml-file.h"

namespace
{
/* Ranges a figure of the file must lie in. Wider than any class of the
   standards, narrow enough to catch a misplaced decimal point or a figure
   typed into the wrong attribute. */
const double MAX_MULTIPLE = 100.0;       /* band edges and points, times Ib/In */
// The limit is read as a number above 0 and at most this, so a band with a limit of 0 is refused.
const double MAX_LIMIT = 10.0;           /* error limits, percent */
const double MAX_STARTING = 0.1;         /* starting current, times Ib/In */
// read_number takes each pair below as (low, high]. A starting time must be above 1.0 and at most
// 10.0, and a no-load voltage above 1.0 and at most 1.5 times Un, so exactly 1.0 is refused in
// both.
const double MIN_STARTING_TIME = 1.0;    /* starting time, times one step's time (above) */
const double MAX_STARTING_TIME = 10.0;
const double MIN_NO_LOAD_VOLTAGE = 1.0;  /* times Un */
const double MAX_NO_LOAD_VOLTAGE = 1.5;
const double MAX_NO_LOAD_CONSTANT = 1e10;

/* Band edges and points are multiples written in decimal: a current
   computed from one is compared with this relative slack, so that 0.1 Ib
   lies on the band edge 0.1 Ib however the product rounds. */
const double EDGE_SLACK = 1e-9;

// The index of each entry is the power-factor index used everywhere, and a pf mask holds bit 1 <<
// index. For example, "1 0.8C" gives mask 1 | 4 = 5.
const struct
{
    const char *name;
    // Positive for a lagging (inductive) current and negative for a leading (capacitive) one, so
    // 0.5L is +60 and 0.8C is about -36.87.
    double phase; /* degrees the current lags its voltage */
} power_factors[ACCURACY_PF_COUNT] = {
    {"1", 0.0},
    {"0.5L", 60.0},
    {"0.8C", -36.869897645844021}, /* -acos(0.8) */
};

/* Where a fault is reported: the file, and the error buffer. */
struct reader_t
{
    const char *path;
    char *error;
    size_t error_size;
};

// The attribute lets the compiler check each format string against its arguments.
void report(const reader_t *rd, xmlNodePtr node, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Writes "path, line N: " (or "path: " with no node) and then the message into the error buffer,
// replacing whatever it held. The reader stops at its first fault, so the buffer names that fault.
void report(const reader_t *rd, xmlNodePtr node, const char *format, ...)
{
    if (rd->error == nullptr || rd->error_size == 0)
        return;
    int n;
    if (node != nullptr)
        n = snprintf(rd->error, rd->error_size, "%s, line %ld: ", rd->path, xmlGetLineNo(node));
    else
        n = snprintf(rd->error, rd->error_size, "%s: ", rd->path);
    // When the prefix alone fills the buffer, the message is dropped rather than written past its
    // end.
    if (n < 0 || (size_t) n >= rd->error_size)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(rd->error + n, rd->error_size - (size_t) n, format, args);
    va_end(args);
}

/* A number written whole: blanks around it only, finite. */
bool parse_number(const char *text, double *value)
{
    // strtod skips leading blanks itself, and trailing blanks are skipped below, so " 0.5 " is
    // taken. "0.5%" and "" are refused, and so are an overflowing value (errno set), inf and nan.
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || errno != 0 || !std::isfinite(v))
        return false;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

/* A required number attribute in (low, high]. */
bool read_number(const reader_t *rd, xmlNodePtr node, const char *what, const char *name, double low,
                 double high, double *value)
{
    // Refuses an absent attribute, text that is not a number, or a value outside (low, high]. For
    // example, with low 0 and high 10 a limit of 0 is refused and 10 is taken.
    xml_attribute_t a(node, name);
    if (!a)
    {
        report(rd, node, "%s has no %s", what, name);
        return false;
    }
    if (!parse_number(a.get(), value))
    {
        report(rd, node, "%s: %s '%.20s' is not a number", what, name, a.get());
        return false;
    }
    if (!(*value > low && *value <= high))
    {
        report(rd, node, "%s: %s %g is out of range (above %g, at most %g)", what, name, *value, low, high);
        return false;
    }
    return true;
}

const char *const edition_names[ACCURACY_EDITION_COUNT] = {"2003", "2020"};

/* A current of a class as the file writes it: "Imax"; a multiple of the
   base current ("0.05"); or a current the class names, alone or after a
   multiple ("Ib", "Iref", "Itr", "0.5 Itr", "Imin"; Itr and Imin only in a
   class stated in Iref). */
typedef struct
{
    double multiple; /* of the base current; 0 at Imax */
    int at_imax;
    int unit;      /* accuracy_unit_e */
    double factor; /* of the unit */
} current_t;

// The result, by example: "Imax" gives at_imax 1 and multiple 0. "0.05" gives the base unit,
// factor 0.05 and multiple 0.05. "Ib" in an Ib class gives factor 1 and multiple 1. "0.5 Itr" with
// itr 0.1 gives factor 0.5 and multiple 0.05. Only the exact text "Imax" is taken as the maximum.
bool read_current(const reader_t *rd, xmlNodePtr node, const accuracy_class_t *cls, const char *what,
                  const char *name, current_t *out)
{
    memset(out, 0, sizeof *out);
    xml_attribute_t a(node, name);
    if (a && strcmp(a.get(), "Imax") == 0)
    {
        out->at_imax = 1;
        return true;
    }
    if (!a)
    {
        report(rd, node, "%s has no %s", what, name);
        return false;
    }
    /* A leading number, then the name of a current or nothing. */
    const char *text = a.get();
    char *end = nullptr;
    errno = 0;
    double factor = strtod(text, &end);
    // No leading number means the unit stands alone, as if written "1 Ib".
    if (end == text)
        factor = 1.0;
    else if (errno != 0 || !std::isfinite(factor))
    {
        report(rd, node, "%s: %s '%.20s' is not a number", what, name, text);
        return false;
    }
    const char *unit = end + strspn(end, " \t");
    size_t unit_len = strcspn(unit, " \t");
    // Itr and Imin are names only when the class states them. read_class reads itr and imin before
    // any band or point for this reason.
    const char *unit_names[] = {accuracy_class_base_name(cls), cls->itr > 0.0 ? "Itr" : nullptr,
                                cls->imin > 0.0 ? "Imin" : nullptr};
    const double unit_multiples[] = {1.0, cls->itr, cls->imin};
    out->unit = -1;
    // A bare number with nothing after it is a multiple of the base current. An empty attribute
    // matches no unit and is refused below.
    if (unit_len == 0 && end != text)
        out->unit = ACCURACY_UNIT_BASE;
    for (int u = 0; u < 3 && out->unit < 0 && unit_len > 0; u++)
        if (unit_names[u] != nullptr && strlen(unit_names[u]) == unit_len && strncmp(unit, unit_names[u], unit_len) == 0)
            out->unit = u;
    // Anything other than blanks after the unit name, such as "0.5 Ib x", is refused.
    if (out->unit < 0 || unit[unit_len + strspn(unit + unit_len, " \t")] != '\0')
    {
        report(rd, node, "%s: %s '%.20s' is not a current of the class (a multiple of %s%s, or Imax)", what, name,
               text, unit_names[0], cls->itr > 0.0 ? ", Itr or Imin" : "");
        return false;
    }
    out->factor = factor;
    out->multiple = factor * unit_multiples[out->unit];
    // The check is on the product, so "50 Itr" with itr 0.5 gives 25 and passes, while a multiple
    // above 100 is refused.
    if (!(factor > 0.0 && out->multiple <= MAX_MULTIPLE))
    {
        report(rd, node, "%s: %s %g is out of range (above 0, at most %g)", what, name, out->multiple,
               MAX_MULTIPLE);
        return false;
    }
    return true;
}

/* A list of power factors separated by blanks, into a mask. */
bool read_pf_mask(const reader_t *rd, xmlNodePtr node, const char *what, int *mask)
{
    // Names are matched exactly and may repeat, which only sets the same bit again: "1 1 0.5L"
    // gives mask 3. A blank-only list sets no bit and is refused below.
    xml_attribute_t a(node, "pf");
    if (!a)
    {
        report(rd, node, "%s has no pf", what);
        return false;
    }
    *mask = 0;
    const char *p = a.get();
    for (;;)
    {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t");
        if (len == 0)
            break;
        int pf = 0;
        while (pf < ACCURACY_PF_COUNT &&
               !(strlen(power_factors[pf].name) == len && strncmp(power_factors[pf].name, p, len) == 0))
            pf++;
        if (pf == ACCURACY_PF_COUNT)
        {
            report(rd, node, "%s: unknown power factor '%.*s' (1, 0.5L or 0.8C)", what,
                   (int) (len < 20 ? len : 20), p);
            return false;
        }
        *mask |= 1 << pf;
        p += len;
    }
    if (*mask == 0)
    {
        report(rd, node, "%s names no power factor", what);
        return false;
    }
    return true;
}

// The text must be non-empty and shorter than size, so that it fits with its terminator. It is
// copied whole, never cut short.
bool read_text(const reader_t *rd, xmlNodePtr node, const char *what, const char *name, char *field,
               size_t size)
{
    xml_attribute_t a(node, name);
    if (!a || a.get()[0] == '\0')
    {
        report(rd, node, "%s has no %s", what, name);
        return false;
    }
    if (strlen(a.get()) >= size)
    {
        report(rd, node, "%s: %s '%.20s...' is longer than %zu characters", what, name, a.get(), size - 1);
        return false;
    }
    memcpy(field, a.get(), strlen(a.get()) + 1);
    return true;
}

/* source= and confirmed= of a figure; confirmed is "yes" or "no". */
bool read_source(const reader_t *rd, xmlNodePtr node, const char *what, accuracy_source_t *source)
{
    // Both attributes are required. confirmed must be exactly "yes" or "no", in lower case.
    if (!read_text(rd, node, what, "source", source->text, sizeof source->text))
        return false;
    xml_attribute_t confirmed(node, "confirmed");
    if (!confirmed)
    {
        report(rd, node, "%s has no confirmed (yes or no)", what);
        return false;
    }
    if (strcmp(confirmed.get(), "yes") != 0 && strcmp(confirmed.get(), "no") != 0)
    {
        report(rd, node, "%s: confirmed '%.20s' is neither yes nor no", what, confirmed.get());
        return false;
    }
    source->confirmed = strcmp(confirmed.get(), "yes") == 0;
    return true;
}

/* Two bands of one power factor that hold the same current would give it
   two limits. */
bool bands_overlap(const accuracy_band_t *a, const accuracy_band_t *b)
{
    // Bands cover half-open ranges [from, to), and to Imax reaches without end. So 0.1–0.5 and
    // 0.5–Imax do not overlap (0.5 < 0.5 is false), while 0.1–0.5 and 0.4–1 do at a shared power
    // factor.
    if ((a->pf_mask & b->pf_mask) == 0)
        return false;
    double a_to = a->to_imax ? HUGE_VAL : a->to;
    double b_to = b->to_imax ? HUGE_VAL : b->to;
    return a->from < b_to && b->from < a_to;
}

/* The band of power factor pf holding a current of `multiple` times the
   base current; at_imax: the current is the meter's maximum. Null when
   none does. */
const accuracy_band_t *band_of(const accuracy_class_t *cls, double multiple, int at_imax, int pf)
{
    // The first band in file order wins. This holds because read_class refuses overlapping bands,
    // so at most one can match.
    for (int i = 0; i < cls->num_bands; i++)
    {
        const accuracy_band_t *b = &cls->band[i];
        if (!(b->pf_mask & (1 << pf)))
            continue;
        // A current at the meter's maximum belongs only to the band running to Imax, whatever its
        // multiple.
        if (at_imax)
        {
            if (b->to_imax)
                return b;
            continue;
        }
        // The slack keeps a current at a band's from edge inside the band. For example, with bands
        // 0.05–0.1 and 0.1–Imax, 0.1 Ib fails "< 0.1 × (1 − 1e-9)" for the first band and lands in
        // the second.
        if (multiple < b->from * (1.0 - EDGE_SLACK))
            continue;
        if (b->to_imax || multiple < b->to * (1.0 - EDGE_SLACK))
            return b;
    }
    return nullptr;
}

bool read_band(const reader_t *rd, xmlNodePtr node, const accuracy_class_t *cls, const char *what,
               accuracy_band_t *b)
{
    // Attributes are read in this order, and the first one missing or wrong is the fault reported.
    // With to Imax, b->to stays 0 and only to_imax counts.
    memset(b, 0, sizeof *b);
    current_t from, to;
    if (!read_pf_mask(rd, node, what, &b->pf_mask) || !read_current(rd, node, cls, what, "from", &from) ||
        !read_current(rd, node, cls, what, "to", &to) ||
        !read_number(rd, node, what, "limit", 0.0, MAX_LIMIT, &b->limit) || !read_source(rd, node, what, &b->source))
        return false;
    if (from.at_imax)
    {
        report(rd, node, "%s: from cannot be Imax", what);
        return false;
    }
    b->from = from.multiple;
    b->to = to.multiple;
    b->to_imax = to.at_imax;
    if (!b->to_imax && b->to <= b->from)
    {
        report(rd, node, "%s: to %g is not above from %g", what, b->to, b->from);
        return false;
    }
    return true;
}

bool read_class(const reader_t *rd, xmlNodePtr node, accuracy_class_t *cls)
{
    // Zeroed first so that counts, itr and imin start at 0. A class with no itr then offers no Itr
    // or Imin names to read_current.
    memset(cls, 0, sizeof *cls);
    if (!read_text(rd, node, "class", "name", cls->name, sizeof cls->name))
        return false;
    /* No edition: the 2003 one, which every file before the 2020
       editions was written to. */
    xml_attribute_t edition(node, "edition");
    cls->edition = edition ? accuracy_edition_parse(edition.get()) : ACCURACY_EDITION_2003;
    // A bad edition parses to -1 and is refused here. edition.get() is used only in this case,
    // because the absent attribute defaults to 2003.
    if (cls->edition < 0)
    {
        report(rd, node, "class %s: edition '%.20s' is neither 2003 nor 2020", cls->name, edition.get());
        return false;
    }
    xml_attribute_t current(node, "current");
    if (current && strcmp(current.get(), "Ib") == 0)
        cls->base = ACCURACY_BASE_IB;
    else if (current && strcmp(current.get(), "In") == 0)
        cls->base = ACCURACY_BASE_IN;
    else if (current && strcmp(current.get(), "Iref") == 0)
        cls->base = ACCURACY_BASE_IREF;
    else
    {
        report(rd, node, "class %s: current must be Ib, In or Iref", cls->name);
        return false;
    }
    /* A class stated in Iref maps the meter's reported Ib (or In) to Iref
       and names Itr and Imin as fractions of it. */
    xml_attribute_t itr(node, "itr"), imin(node, "imin");
    if (cls->base != ACCURACY_BASE_IREF && (itr || imin))
    {
        report(rd, node, "class %s: itr and imin belong to a class stated in Iref", cls->name);
        return false;
    }
    if (cls->base == ACCURACY_BASE_IREF)
    {
        char what[ACCURACY_NAME_SIZE + 32];
        snprintf(what, sizeof what, "class %s", cls->name);
        // itr lies in (0, 1] of Iref, and imin in (0, itr], so Imin never exceeds Itr.
        if (!read_number(rd, node, what, "itr", 0.0, 1.0, &cls->itr) ||
            !read_number(rd, node, what, "imin", 0.0, cls->itr, &cls->imin) ||
            !read_source(rd, node, what, &cls->currents_source))
            return false;
    }

    bool starting = false, no_load = false;
    // Children may come in any order. Band and point counts are checked before writing, so the
    // fixed arrays are never overrun.
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
    {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        /* What a fault names: the class and the element. */
        char what[ACCURACY_NAME_SIZE + 32];
        if (xml_is_element(c, "band"))
        {
            snprintf(what, sizeof what, "class %s, band %d", cls->name, cls->num_bands + 1);
            if (cls->num_bands >= ACCURACY_MAX_BANDS)
            {
                report(rd, c, "%s: a class has at most %d bands", what, ACCURACY_MAX_BANDS);
                return false;
            }
            accuracy_band_t *b = &cls->band[cls->num_bands];
            if (!read_band(rd, c, cls, what, b))
                return false;
            // Each new band is compared only with the bands before it, so every pair is checked
            // once.
            for (int i = 0; i < cls->num_bands; i++)
            {
                if (bands_overlap(&cls->band[i], b))
                {
                    report(rd, c, "%s overlaps band %d at the same power factor", what, i + 1);
                    return false;
                }
            }
            cls->num_bands++;
        }
        else if (xml_is_element(c, "point"))
        {
            snprintf(what, sizeof what, "class %s, point %d", cls->name, cls->num_points + 1);
            if (cls->num_points >= ACCURACY_MAX_POINTS)
            {
                report(rd, c, "%s: a class has at most %d points", what, ACCURACY_MAX_POINTS);
                return false;
            }
            accuracy_point_def_t *p = &cls->point[cls->num_points];
            current_t at;
            if (!read_current(rd, c, cls, what, "current", &at) || !read_pf_mask(rd, c, what, &p->pf_mask))
                return false;
            // Points are kept as written, with repeats. accuracy_class_points drops a second point
            // at the same current and power factor when it plans a meter's points.
            p->multiple = at.multiple;
            p->at_imax = at.at_imax;
            p->unit = at.unit;
            p->factor = at.factor;
            cls->num_points++;
        }
        else if (xml_is_element(c, "starting"))
        {
            snprintf(what, sizeof what, "class %s, starting", cls->name);
            current_t at;
            if (!read_current(rd, c, cls, what, "current", &at) ||
                !read_number(rd, c, what, "time", MIN_STARTING_TIME, MAX_STARTING_TIME, &cls->starting_time) ||
                !read_source(rd, c, what, &cls->starting_source))
                return false;
            // read_current has already refused 0 and below, so the starting current lies in (0,
            // 0.1] times the base current.
            if (at.at_imax || at.multiple > MAX_STARTING)
            {
                report(rd, c, "%s: current %g is out of range (above 0, at most %g)", what,
                       at.at_imax ? HUGE_VAL : at.multiple, MAX_STARTING);
                return false;
            }
            cls->starting_multiple = at.multiple;
            starting = true;
        }
        else if (xml_is_element(c, "no-load"))
        {
            snprintf(what, sizeof what, "class %s, no-load", cls->name);
            if (!read_number(rd, c, what, "voltage", MIN_NO_LOAD_VOLTAGE, MAX_NO_LOAD_VOLTAGE,
                             &cls->no_load_voltage) ||
                !read_number(rd, c, what, "constant", 0.0, MAX_NO_LOAD_CONSTANT, &cls->no_load_constant) ||
                !read_source(rd, c, what, &cls->no_load_source))
                return false;
            /* The period is over Imax (2003) or over the starting current
               Ist (2020). */
            xml_attribute_t per(c, "current");
            if (per && strcmp(per.get(), "Ist") != 0 && strcmp(per.get(), "Imax") != 0)
            {
                report(rd, c, "%s: current '%.20s' is neither Imax nor Ist", what, per.get());
                return false;
            }
            // With no current attribute the period is over Imax, as the 2003 edition states it.
            cls->no_load_per_ist = per && strcmp(per.get(), "Ist") == 0;
            no_load = true;
        }
        else
        {
            report(rd, c, "class %s: unknown element <%.20s>", cls->name, (const char *) c->name);
            return false;
        }
    }

    // A class must have at least one band, one point, a starting element and a no-load element.
    if (cls->num_bands == 0 || cls->num_points == 0 || !starting || !no_load)
    {
        report(rd, node, "class %s needs its bands, points, starting and no-load", cls->name);
        return false;
    }
    /* Every point must have a limit at each of its power factors, or the
       test would measure a point it cannot judge. */
    for (int i = 0; i < cls->num_points; i++)
    {
        const accuracy_point_def_t *p = &cls->point[i];
        for (int pf = 0; pf < ACCURACY_PF_COUNT; pf++)
        {
            // The check uses the point's multiple and its Imax flag alone, not any meter's
            // ratings. A point can still fall outside every band for a meter whose Imax cuts it
            // off, and accuracy_class_points skips it then.
            if ((p->pf_mask & (1 << pf)) && band_of(cls, p->multiple, p->at_imax, pf) == nullptr)
            {
                report(rd, node, "class %s, point %d lies in no band at PF %s", cls->name, i + 1,
                       power_factors[pf].name);
                return false;
            }
        }
    }
    return true;
}

/* The document of the file, or null with the reason reported. */
xmlDocPtr read_document(const reader_t *rd, std::string *bytes)
{
    int outcome, line;
    char message[120];
    // bytes receives the file's content, which accuracy_tables_load hashes on success.
    // strerror(errno) below relies on errno still holding the open failure.
    xmlDocPtr doc = xml_file_read(rd->path, true, &outcome, message, sizeof message, &line, bytes);
    switch (outcome)
    {
    case XML_FILE_CANNOT_OPEN:
        report(rd, nullptr, "cannot open the class tables: %s", strerror(errno));
        break;
    case XML_FILE_NOT_REGULAR:
        report(rd, nullptr, "the class tables are not a regular file");
        break;
    case XML_FILE_NO_MEMORY:
        report(rd, nullptr, "no memory to read the class tables");
        break;
    case XML_FILE_ENTITY:
        report(rd, nullptr, "entity declarations are not accepted");
        break;
    case XML_FILE_MALFORMED:
        report(rd, nullptr, "not well-formed XML (line %d: %s)", line, message[0] ? message : "no document");
        break;
    }
    return doc;
}

// Root and load are checked first. Then each class element is checked against the ones before it
// and read into the next slot. num_classes grows only after a class reads whole.
bool read_tables(const reader_t *rd, xmlDocPtr doc, accuracy_tables_t *tables)
{
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || !xml_is_element(root, "class-tables"))
    {
        report(rd, root, "the root element is not class-tables");
        return false;
    }
    /* The limits are those of balanced loads; a file written for another
       load would be judged against the wrong table. */
    xml_attribute_t load(root, "load");
    // An absent load attribute is taken as balanced.
    if (load && strcmp(load.get(), "balanced") != 0)
    {
        report(rd, root, "load '%.20s': only balanced loads are tested", load.get());
        return false;
    }
    for (xmlNodePtr c = root->children; c != nullptr; c = c->next)
    {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!xml_is_element(c, "class"))
        {
            report(rd, c, "unknown element <%.20s>", (const char *) c->name);
            return false;
        }
        if (tables->num_classes >= ACCURACY_MAX_CLASSES)
        {
            report(rd, c, "more than %d classes", ACCURACY_MAX_CLASSES);
            return false;
        }
        /* Names are looked up in any case, so "0.2s" after "0.2S" is the
           same class given twice; one name may stand in both editions. */
        xml_attribute_t name(c, "name"), edition(c, "edition");
        // A bad edition gives -1, which matches no class already read. read_class then reports it,
        // so edition_names is indexed only with a valid edition.
        int in_edition = edition ? accuracy_edition_parse(edition.get()) : ACCURACY_EDITION_2003;
        for (int i = 0; name && i < tables->num_classes; i++)
        {
            if (strcasecmp(tables->cls[i].name, name.get()) == 0 && tables->cls[i].edition == in_edition)
            {
                report(rd, c, "class %s of the %s edition is given twice", tables->cls[i].name,
                       edition_names[in_edition]);
                return false;
            }
        }
        if (!read_class(rd, c, &tables->cls[tables->num_classes]))
            return false;
        tables->num_classes++;
    }
    if (tables->num_classes == 0)
    {
        report(rd, root, "no class");
        return false;
    }
    return true;
}
} // namespace

// Returns 1 with the tables filled and their SHA-256 set, or 0 with them zeroed and the reason in
// error. A half-read file leaves no class behind, because the tables are cleared again on failure.
int accuracy_tables_load(const char *path, accuracy_tables_t *tables, char *error, size_t error_size)
{
    reader_t rd = {path != nullptr ? path : "(no file)", error, error_size};
    if (error != nullptr && error_size > 0)
        error[0] = '\0';
    memset(tables, 0, sizeof *tables);
    if (path == nullptr)
    {
        report(&rd, nullptr, "no class-table file named");
        return 0;
    }
    std::string bytes;
    xmlDocPtr doc = read_document(&rd, &bytes);
    if (doc == nullptr)
        return 0;
    bool ok = read_tables(&rd, doc, tables);
    xmlFreeDoc(doc);
    if (!ok)
        memset(tables, 0, sizeof *tables);
    else
        sha256_hex(bytes.data(), bytes.size(), tables->sha256);
    return ok ? 1 : 0;
}

// Names match in any case, and so does the edition. With no match, error lists every known class.
// It says the class exists in the other edition when the name alone matched, for example "0.2S"
// asked in 2020 but given only in 2003.
const accuracy_class_t *accuracy_class_find(const accuracy_tables_t *tables, const char *name, int edition,
                                            char *error, size_t error_size)
{
    bool other_edition = false;
    if (name != nullptr)
    {
        for (int i = 0; i < tables->num_classes; i++)
        {
            if (strcasecmp(tables->cls[i].name, name) != 0)
                continue;
            if (tables->cls[i].edition == edition)
                return &tables->cls[i];
            other_edition = true;
        }
    }
    if (error != nullptr && error_size > 0)
    {
        int n;
        if (other_edition)
            n = snprintf(error, error_size, "Class %.20s of the %s edition is not in the class tables (known:", name,
                         accuracy_edition_name(edition));
        else
            n = snprintf(error, error_size, "Unknown accuracy class '%.20s' (known:", name ? name : "");
        /* The known classes, each 2020 one marked. */
        for (int i = 0; i < tables->num_classes && n >= 0 && (size_t) n < error_size; i++)
            n += snprintf(error + n, error_size - (size_t) n, "%s %s%s", i ? "," : "", tables->cls[i].name,
                          tables->cls[i].edition == ACCURACY_EDITION_2003 ? "" : " (2020)");
        if (n >= 0 && (size_t) n < error_size)
            snprintf(error + n, error_size - (size_t) n, ")");
    }
    return nullptr;
}

// Points come grouped by power factor in index order, and in file order within each group. For
// example, with base 5 A and imax 60 A, point 0.05 at PF 1 becomes 0.25 A labelled "0.05 Ib".
// Returns 0 for a base of 0 or less, an imax below the base or an infinite imax. Points past
// max_points are dropped.
int accuracy_class_points(const accuracy_class_t *cls, double base, double imax, accuracy_point_t *points,
                          int max_points)
{
    if (!(base > 0.0 && imax >= base && std::isfinite(imax)))
        return 0;
    const char *unit_names[] = {accuracy_class_base_name(cls), "Itr", "Imin"};
    int n = 0;
    for (int pf = 0; pf < ACCURACY_PF_COUNT; pf++)
    {
        int first_of_pf = n;
        for (int i = 0; i < cls->num_points && n < max_points; i++)
        {
            const accuracy_point_def_t *def = &cls->point[i];
            if (!(def->pf_mask & (1 << pf)))
                continue;
            double current = def->at_imax ? imax : def->multiple * base;
            // A point above this meter's maximum is left out. For example, 10 Ib is skipped on a
            // meter with imax 6 × base.
            if (current > imax * (1.0 + EDGE_SLACK))
                continue;
            bool taken = false;
            // A second definition at the same current and power factor, such as "Ib" and "1",
            // would measure the same point twice, so it is skipped.
            for (int j = first_of_pf; j < n; j++)
                taken = taken || std::fabs(points[j].current - current) <= current * EDGE_SLACK;
            if (taken)
                continue;
            const accuracy_band_t *band =
                band_of(cls, current / base, current >= imax * (1.0 - EDGE_SLACK), pf);
            if (band == nullptr)
                continue;
            accuracy_point_t *p = &points[n++];
            // The label is "Imax", the unit alone when the factor is 1 ("Ib"), or the factor and
            // unit ("0.5 Itr").
            if (def->at_imax)
                snprintf(p->label, sizeof p->label, "Imax");
            else if (def->factor == 1.0)
                snprintf(p->label, sizeof p->label, "%s", unit_names[def->unit]);
            else
                snprintf(p->label, sizeof p->label, "%g %s", def->factor, unit_names[def->unit]);
            p->current = current;
            p->pf = pf;
            p->phase = power_factors[pf].phase;
            p->limit = band->limit;
        }
    }
    return n;
}

// Returns 1 with limit set from the same band lookup as the points use. Returns 0 for an unknown
// power factor, bad ratings, a current of 0 or less, a current above imax, or a current in no
// band.
int accuracy_class_limit(const accuracy_class_t *cls, double base, double imax, double current, int pf,
                         double *limit)
{
    if (pf < 0 || pf >= ACCURACY_PF_COUNT || !(base > 0.0 && imax >= base) || !(current > 0.0) ||
        current > imax * (1.0 + EDGE_SLACK))
        return 0;
    const accuracy_band_t *band = band_of(cls, current / base, current >= imax * (1.0 - EDGE_SLACK), pf);
    if (band == nullptr)
        return 0;
    *limit = band->limit;
    return 1;
}

int accuracy_same_current(double a, double b)
{
    // Relative tolerance 1e-9 of the larger value, so 5 and 5.000000001 are the same current. Two
    // zeros also compare equal.
    return std::fabs(a - b) <= 1e-9 * std::fmax(std::fabs(a), std::fabs(b));
}

double accuracy_class_starting_current(const accuracy_class_t *cls, double base)
{
    return cls->starting_multiple * base;
}

// minutes = constant / (k · m · un · current), where current is Ist or Imax as the class states.
// For example, constant 600000, k 1, m 3, un 230 and current 60 give 600000 / 41400 ≈ 14.5.
// Returns 0 when any factor is 0 or less.
int accuracy_class_no_load_minutes(const accuracy_class_t *cls, double k, int m, double un, double base,
                                   double imax, double *minutes)
{
    double current = cls->no_load_per_ist ? accuracy_class_starting_current(cls, base) : imax;
    if (!(k > 0.0 && m > 0 && un > 0.0 && current > 0.0))
        return 0;
    *minutes = cls->no_load_constant / (k * m * un * current);
    return 1;
}

const char *accuracy_edition_name(int edition)
{
    // An edition out of range is named "?" rather than indexing past the table.
    return edition >= 0 && edition < ACCURACY_EDITION_COUNT ? edition_names[edition] : "?";
}

int accuracy_edition_parse(const char *text)
{
    // Exact match only. Null or unknown text gives -1.
    for (int e = 0; text != nullptr && e < ACCURACY_EDITION_COUNT; e++)
        if (strcmp(text, edition_names[e]) == 0)
            return e;
    return -1;
}

const char *accuracy_class_base_name(const accuracy_class_t *cls)
{
    // Any base other than In or Iref is named Ib, which is also the value a zeroed class holds.
    switch (cls->base)
    {
    case ACCURACY_BASE_IN:
        return "In";
    case ACCURACY_BASE_IREF:
        return "Iref";
    default:
        return "Ib";
    }
}

const char *accuracy_pf_name(int pf)
{
    // As with editions, an index out of range gives "?" for the name here, and a phase of 0 in
    // accuracy_pf_phase.
    return pf >= 0 && pf < ACCURACY_PF_COUNT ? power_factors[pf].name : "?";
}

double accuracy_pf_phase(int pf)
{
    return pf >= 0 && pf < ACCURACY_PF_COUNT ? power_factors[pf].phase : 0.0;
}
