/*
 * Turns the command line into a checked request, or ends the process with a message. Long
 * spellings are first rewritten to the letters getopt knows, then each option's text is converted
 * strictly, and the finished request is validated as a whole. Errors exit with status 1 and
 * requested help with 0, so a caller that gets control back holds a request that passed
 * validation.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gridfill_lines.h"
#include "options.h"

int parse_long_checked(const char *text, int64_t *out)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a stale value would
    // reject good input. The tests below refuse "" (nothing consumed) and "12x" (text left over),
    // leaving *out untouched.
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return -1;
    *out = v;
    return 0;
}

int parse_double_checked(const char *text, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    // "nan" and "inf" pass, since strtod accepts them without an error, while "1e999" is refused
    // as out of range.
    if (errno != 0 || end == text || *end != '\0') return -1;
    *out = v;
    return 0;
}

int64_t parse_long(const char *text, const char *label)
{
    int64_t v = 0;
    if (parse_long_checked(text, &v) != 0) {
        fprintf(stderr, gridfill_line::BAD_INTEGER, label, text);
        exit(1);
    }
    return v;
}

double parse_double(const char *text, const char *label)
{
    double v = 0.0;
    if (parse_double_checked(text, &v) != 0) {
        fprintf(stderr, gridfill_line::BAD_DOUBLE, label, text);
        exit(1);
    }
    return v;
}

void print_usage_and_exit(const char *name, int status)
{
    if (name == nullptr || name[0] == '\0') name = "gridfill";
    fprintf(stderr, gridfill_line::USAGE, name, name, name, name);
    exit(status);
}

// Left alone, "-rows" would reach getopt as -r with the value "ows". The replacements are static
// because argv keeps pointing at them after the return.
char **normalize_args(int argc, char **argv)
{
    // The long spellings are single-dash words that getopt would read as
    // bundled letters; rewriting them first keeps getopt's default behaviour.
    static char short_rows[] = "-r", short_cols[] = "-c";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-rows") == 0) argv[i] = short_rows;
        else if (strcmp(argv[i], "-cols") == 0) argv[i] = short_cols;
        else if (strcmp(argv[i], "--help") == 0) print_usage_and_exit(argv[0], 0);
    }
    return argv;
}

namespace {

// Reports only the first failing check, in the order written.
void validate(const gridfill_request *req)
{
    const char *error = nullptr;
    if (req->rows <= 0) error = gridfill_line::ROWS_NOT_POSITIVE;
    else if (req->cols <= 0) error = gridfill_line::COLS_NOT_POSITIVE;
    // Only "greater than" fails, so NaN bounds pass, as documented.
    else if (req->lower > req->upper) error = gridfill_line::BOUNDS_REVERSED;
    else if (req->output == nullptr) error = gridfill_line::NO_OUTPUT;
    if (error != nullptr) {
        fputs(error, stderr);
        exit(1);
    }
}

}  // namespace

void parse_command_line(int argc, char **argv, gridfill_request *req)
{
    // Rows and columns start at -1 and the output at null, values validate refuses, so leaving one
    // of these options out is caught there.
    const char *name = argc > 0 ? argv[0] : nullptr;
    *req = gridfill_request{-1, -1, 0.0, -1.0, nullptr};
    if (argc <= 1) print_usage_and_exit(name, 1);
    normalize_args(argc, argv);

    int opt;
    // A repeated option overwrites the earlier value, so the last one counts.
    while ((opt = getopt(argc, argv, "r:c:l:u:o:h")) != -1) {
        switch (opt) {
        case 'r': req->rows = parse_long(optarg, "-rows/-r"); break;
        case 'c': req->cols = parse_long(optarg, "-cols/-c"); break;
        case 'l': req->lower = parse_double(optarg, "-l"); break;
        case 'u': req->upper = parse_double(optarg, "-u"); break;
        // Points into argv rather than at a copy.
        case 'o': req->output = optarg; break;
        case 'h': print_usage_and_exit(name, 0);
        default: print_usage_and_exit(name, 1);  // getopt has said what was wrong
        }
    }
    validate(req);
}
