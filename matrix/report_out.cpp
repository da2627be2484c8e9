#include "report_out.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int finish_report(const char *format)
{
    errno = 0;
    const int flushed = fflush(stdout);
    const int err = errno;
    if (flushed == 0 && !ferror(stdout)) return 0;
    // An earlier failed write may have left no errno behind.
    fprintf(stderr, format, err != 0 ? strerror(err) : "write error");
    return -1;
}
