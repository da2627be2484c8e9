/*
 * Merges the monotonic clock's seconds and nanoseconds into one double, unaffected by date
 * changes.
 */
#include <ctime>

#include "host.h"

double now_sec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
