/*
 * Turns a count argument into a number, and answers a lone help or version question on stdout,
 * with an exit status that tells whether the answer got out.
 */
#include "companion_cli.h"

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int parse_count(const char *text, unsigned long long *out)
{
    // strtoull reports overflow through errno but never clears it, so an error left by an earlier
    // call would refuse a good count.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    // strtoull takes "-1" as a huge count: a sign is refused outright.
    if (errno != 0 || end == text || *end != '\0' || v == 0 || text[0] == '-') return -1;
    *out = v;
    return 0;
}

bool answered_without_mpi(int argc, char **argv, const char *program, const char *usage, int *status)
{
    if (argc != 2) return false;
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        begin_report();
        fputs(usage, stdout);
    } else if (strcmp(argv[1], "--version") == 0) {
        begin_report();
        printf("%s (rowdot suite) %s\n", program, ROWDOT_VERSION);
    } else {
        return false;
    }
    *status = finish_report("Error: ") == 0 ? 0 : 1;
    return true;
}
