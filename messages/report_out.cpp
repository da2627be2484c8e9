#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void begin_report()
{
    clearerr(stdout);
    errno = 0;
}

int finish_report(const char *who)
{
    // A stream that is not fully buffered fails in the printing itself, and
    // errno then tells why; a buffered one fails here.
    const int flushed = fflush(stdout);
    const int err = errno;
    if (flushed == 0 && !ferror(stdout)) return 0;
    fprintf(stderr, "%swriting the report to stdout failed: %s\n", who, err != 0 ? strerror(err) : "write error");
    return -1;
}
