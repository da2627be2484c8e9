/*
 * Turns the command line into a filled gridfill_request or ends the process. parse_command_line
 * sets defaults that mark missing options, has normalize_args rewrite the long spellings, lets
 * getopt walk the arguments, and passes the result to validate. Numbers go through strict
 * converters that report failure by return value, wrapped by versions that print and exit. The
 * output path is not copied: it points into argv, which must outlive the request.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"

int parse_long_checked(const char *text, int64_t *out)
{
    char *end = nullptr;
    // strtol sets errno only on failure, so an old value must be cleared first. The three tests
    // below reject out-of-range numbers, text without digits such as "" or "abc", and trailing
    // characters as in "12x"; *out then stays untouched.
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
    // "1e400" overflows and is refused through errno, while "inf" and "nan" are valid spellings to
    // strtod and pass.
    if (errno != 0 || end == text || *end != '\0') return -1;
    *out = v;
    return 0;
}

int64_t parse_long(const char *text, const char *label)
{
    int64_t v = 0;
    if (parse_long_checked(text, &v) != 0) {
        fprintf(stderr, "Error: invalid integer for %s: '%s'\n", label, text);
        exit(1);
    }
    return v;
}

double parse_double(const char *text, const char *label)
{
    double v = 0.0;
    if (parse_double_checked(text, &v) != 0) {
        fprintf(stderr, "Error: invalid double for %s: '%s'\n", label, text);
        exit(1);
    }
    return v;
}

void print_usage_and_exit(const char *name, int status)
{
    // An absent or empty program name would leave the usage lines without a command to type.
    if (name == nullptr || name[0] == '\0') name = "gridfill";
    fprintf(stderr,
            "Usage:\n"
            "  %s -rows <num_rows> -cols <num_cols> -l <lower_bound> -u <upper_bound> -o <output_file>\n"
            "  or\n"
            "  %s -r <num_rows> -c <num_cols> -l <lower_bound> -u <upper_bound> -o <output_file>\n"
            "\n"
            "Examples:\n"
            "  %s -rows 1000 -cols 512 -l -1.0 -u 1.0 -o matrix.bin\n"
            "  %s -r 1000 -c 512 -l -1.0 -u 1.0 -o matrix.bin\n",
            name, name, name, name);
    exit(status);
}

char **normalize_args(int argc, char **argv)
{
    // The long spellings are single-dash words that getopt would read as
    // bundled letters; rewriting them first keeps getopt's default behaviour.
    static char short_rows[] = "-r", short_cols[] = "-c";
    // Left alone, "-rows" would reach getopt as -r with the value "ows". The replacements are
    // static because argv keeps pointing at them after the return.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-rows") == 0) argv[i] = short_rows;
        else if (strcmp(argv[i], "-cols") == 0) argv[i] = short_cols;
        else if (strcmp(argv[i], "--help") == 0) print_usage_and_exit(argv[0], 0);
    }
    return argv;
}

namespace {

// Stops at the first failed test, so one message is printed however many options are wrong.
void validate(const gridfill_request *req)
{
    const char *error = nullptr;
    if (req->rows <= 0) error = "Error: -rows/-r must be a positive integer.\n";
    else if (req->cols <= 0) error = "Error: -cols/-c must be a positive integer.\n";
    // Only "greater than" fails, so NaN bounds pass, as documented.
    else if (req->lower > req->upper) error = "Error: -u (upper) must be >= -l (lower).\n";
    else if (req->output == nullptr) error = "Error: -o <output_file> is required.\n";
    if (error != nullptr) {
        fputs(error, stderr);
        exit(1);
    }
}

}  // namespace

void parse_command_line(int argc, char **argv, gridfill_request *req)
{
    // The defaults set next are meant to fail validation: -1 is no valid size, and with neither
    // bound given, 0.0 > -1.0 is refused.
    const char *name = argc > 0 ? argv[0] : nullptr;
    *req = gridfill_request{-1, -1, 0.0, -1.0, nullptr};
    if (argc <= 1) print_usage_and_exit(name, 1);
    normalize_args(argc, argv);

    int opt;
    // Each letter followed by a colon takes the next argument whole, even one starting with a
    // dash, so "-l -1.0" works. A repeated option overwrites the earlier value.
    while ((opt = getopt(argc, argv, "r:c:l:u:o:h")) != -1) {
        switch (opt) {
        case 'r': req->rows = parse_long(optarg, "-rows/-r"); break;
        case 'c': req->cols = parse_long(optarg, "-cols/-c"); break;
        case 'l': req->lower = parse_double(optarg, "-l"); break;
        case 'u': req->upper = parse_double(optarg, "-u"); break;
        case 'o': req->output = optarg; break;
        case 'h': print_usage_and_exit(name, 0);
        default: print_usage_and_exit(name, 1);  // getopt has said what was wrong
        }
    }
    validate(req);
}
