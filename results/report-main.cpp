/*
 * calbench-report: lists the runs in a results database or the runs of one
 * meter, or writes one run's points as CSV, its HTML page with the meters'
 * error plots and class-test certificates, and its verification table.
 *
 * Exit status: 0 done, 1 bad usage, 2 the database cannot be opened, holds
 * another version of the tables, has no such run or no run of the meter,
 * 3 an output file cannot be written.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "results/report.h"

// Goes to standard error, prefixed by the problem, when the command line is refused, and to
// standard output, followed by help_text, for --help.
static const char *usage_text =
    "usage: calbench-report [--database NAME] [RUN [--csv FILE] [--html FILE] [--verification]]\n"
    "       calbench-report [--database NAME] --meter SERIAL|ADDRESS\n";

// RESULTS_DEFAULT_FILE has to expand to a string literal, since the compiler joins it to the text
// around it.
static const char *help_text =
    "\n"
    "Without RUN, lists the runs recorded in the results database.\n"
    "With RUN (a run id, or last for the newest), writes the run's points as\n"
    "CSV and its HTML page, with a certificate for each meter the class test\n"
    "or the energy tests judged (calbench-run-RUN.csv and calbench-run-RUN.html\n"
    "when no output is named).\n"
    "With --meter, lists every run of the meter whose serial number was\n"
    "entered as SERIAL, or whose replies carried ADDRESS (12 digits), oldest\n"
    "first, with its calibration outcome and its acceptance.\n"
    "\n"
    "  --database NAME  an SQLite file or a postgresql:// URI\n"
    "                   (default: " RESULTS_DEFAULT_FILE ")\n"
    "  --csv FILE       write the run's points as CSV to FILE\n"
    "  --html FILE      write the run's page to FILE\n"
    "  --verification   print the run's verification points as a table\n"
    "  --meter SERIAL|ADDRESS\n"
    "                   list the runs of the meter with this serial number\n"
    "                   or address\n"
    "  --help           show this text\n"
    "\n"
    "Exit status: 0 done, 1 bad usage, 2 database not opened, no such run or\n"
    "no run of the meter, 3 an output file not written.\n";

// Returns 1 so that main can end with "return usage(...)". A null problem prints only the usage
// lines. Callers pass c_str() of a temporary string, which lives until the end of that return
// statement, so the text is still valid while fprintf runs here.
static int usage(const char *problem)
{
    if (problem)
        fprintf(stderr, "calbench-report: %s\n", problem);
    fputs(usage_text, stderr);
    return 1;
}

/* Writes the whole text to a file; false with the reason on stderr. */
static bool write_file(const std::string &path, const std::string &text)
{
    // The whole text is built before this call, so the file is opened only once there is something
    // to write. Truncation replaces an earlier report of the same name, and binary mode writes the
    // newlines unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
    {
        out << text;
        out.close();
    }
    // The stream is tested after close, so a failed open, a failed write or a failed flush on
    // close all end here. The reason printed is whatever errno holds at this point.
    if (!out)
    {
        fprintf(stderr, "calbench-report: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    // Without --database the default file is read. The flags below record what was given, because
    // an empty string cannot tell "not given" from "given".
    std::string database = RESULTS_DEFAULT_FILE, run_arg, csv_path, html_path, serial;
    bool have_run = false, verification = false, have_csv = false, have_html = false, have_meter = false;
    for (int i = 1; i < argc; i++)
    {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it. A missing or empty
        // next argument counts as no value. Any other argument is taken as it stands, even one
        // starting with '-': for example "--csv --html" writes the CSV to a file named --html.
        auto value = [&](std::string *to, bool *given) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return false;
            *to = argv[++i];
            if (given)
                *given = true;
            return true;
        };
        // Help ends the program at once with status 0. Options after it are not checked, while a
        // bad option before it has already returned 1.
        if (a == "--help" || a == "-h")
        {
            fputs(usage_text, stdout);
            fputs(help_text, stdout);
            return 0;
        }
        else if (a == "--database")
        {
            if (!value(&database, nullptr))
                return usage("--database needs a name");
        }
        else if (a == "--csv")
        {
            if (!value(&csv_path, &have_csv))
                return usage("--csv needs a file name");
        }
        else if (a == "--html")
        {
            if (!value(&html_path, &have_html))
                return usage("--html needs a file name");
        }
        else if (a == "--verification")
            verification = true;
        else if (a == "--meter")
        {
            if (!value(&serial, &have_meter))
                return usage("--meter needs a serial number or an address");
        }
        else if (a.size() > 1 && a[0] == '-')
            return usage(("unknown option " + a).c_str());
        else if (have_run)
            return usage("more than one run given");
        else
        {
            run_arg = a;
            have_run = true;
        }
    }
    // These checks come after the whole loop, so the order of options on the command line does not
    // matter.
    if (!have_run && (have_csv || have_html || verification))
        return usage("--csv, --html and --verification need a run");
    if (have_meter && have_run)
        return usage("--meter lists runs: it takes no run");
    long long run_id = 0;
    // "last" is resolved only once the database is open, by listing the runs and taking the
    // newest.
    bool last = run_arg == "last";
    if (have_run && !last)
    {
        char *end = nullptr;
        errno = 0;
        run_id = strtoll(run_arg.c_str(), &end, 10);
        // Base 10 only. "12x" stops at x, "-3" is caught by the sign test, a value too large for
        // long long sets errno, and an empty argument (given as '') fails the empty check.
        if (run_arg.empty() || *end != '\0' || errno != 0 || run_id < 0)
            return usage(("not a run id: " + run_arg).c_str());
    }

    std::string error;
    std::unique_ptr<results_db_t> db = report_open(database, &error);
    if (!db)
    {
        fprintf(stderr, "calbench-report: %s\n", error.c_str());
        return 2;
    }
    // --meter and a run exclude each other, so this branch returns before any run handling.
    if (have_meter)
    {
        std::vector<report_meter_run_t> runs;
        if (!report_meter_history(db.get(), serial, &runs, &error))
        {
            fprintf(stderr, "calbench-report: cannot read the runs of meter %s from %s: %s\n", serial.c_str(),
                    db->where().c_str(), error.c_str());
            return 2;
        }
        if (runs.empty())
        {
            fprintf(stderr, "calbench-report: no run of a meter with serial number or address %s in %s\n", serial.c_str(),
                    db->where().c_str());
            return 2;
        }
        report_write_meter_history(std::cout, runs);
        return 0;
    }
    if (last)
    {
        std::vector<report_run_line_t> runs;
        // The list is ordered by start time and then id, so back() is the run started last. A
        // failed query appends its error to the message. An empty list leaves error empty, so the
        // message ends after the database's name.
        if (!report_list_runs(db.get(), &runs, &error) || runs.empty())
        {
            fprintf(stderr, "calbench-report: no run in %s%s%s\n", db->where().c_str(), error.empty() ? "" : ": ",
                    error.c_str());
            return 2;
        }
        run_id = runs.back().id;
    }

    if (!have_run)
    {
        std::vector<report_run_line_t> runs;
        if (!report_list_runs(db.get(), &runs, &error))
        {
            fprintf(stderr, "calbench-report: cannot read the runs from %s: %s\n", db->where().c_str(),
                    error.c_str());
            return 2;
        }
        if (runs.empty())
            printf("no runs recorded in %s\n", db->where().c_str());
        else
            report_write_run_list(std::cout, runs);
        return 0;
    }

    report_run_t run;
    // report_load_run clears error and returns false with error still empty when no run has this
    // id. That is how "no run" is told apart from a failed read.
    if (!report_load_run(db.get(), run_id, &run, &error))
    {
        if (error.empty())
            fprintf(stderr, "calbench-report: no run %lld in %s\n", run_id, db->where().c_str());
        else
            fprintf(stderr, "calbench-report: cannot read run %lld from %s: %s\n", run_id, db->where().c_str(),
                    error.c_str());
        return 2;
    }

    // The default files are written only when no output at all was asked for. --verification alone
    // writes no file.
    if (!have_csv && !have_html && !verification)
    {
        csv_path = "calbench-run-" + std::to_string(run_id) + ".csv";
        html_path = "calbench-run-" + std::to_string(run_id) + ".html";
        have_csv = have_html = true;
    }
    /* With the table on standard output, the names of the files written go
       to standard error, so a script reading the table gets the table
       only. */
    FILE *names = verification ? stderr : stdout;
    if (have_csv)
    {
        std::ostringstream text;
        report_write_csv(text, run);
        // A failed CSV write ends the program with 3 before the HTML page is tried.
        if (!write_file(csv_path, text.str()))
            return 3;
        fprintf(names, "wrote %s\n", csv_path.c_str());
    }
    if (have_html)
    {
        std::ostringstream text;
        report_write_html(text, run);
        if (!write_file(html_path, text.str()))
            return 3;
        fprintf(names, "wrote %s\n", html_path.c_str());
    }
    if (verification)
    {
        report_write_verification(std::cout, run);
        // The flush pushes the table out now, so that a write error on standard output shows in
        // the stream's state and gives status 3.
        std::cout.flush();
        if (!std::cout)
            return 3;
    }
    return 0;
}
