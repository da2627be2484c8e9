// The cache one core works from, as the system states it. Asked once per
// run: the answer does not change under a running program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host.h"

namespace {

// "1024K", "2M" or plain bytes, as sysfs writes a cache's size; 0 if absent.
size_t sysfs_cache_bytes(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long v = 0;
    char unit = '\0';
    const int got = fscanf(f, "%lu%c", &v, &unit);
    fclose(f);
    if (got < 1) return 0;
    if (unit == 'K' || unit == 'k') return static_cast<size_t>(v) << 10;
    if (unit == 'M' || unit == 'm') return static_cast<size_t>(v) << 20;
    return static_cast<size_t>(v);
}

size_t ask_core_cache()
{
    // glibc answers from cpuid on x86; on other machines it may say 0.
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (l2 > 0) return static_cast<size_t>(l2);
    // index2 is the second level on every Linux machine that lists one.
    const size_t listed = sysfs_cache_bytes("/sys/devices/system/cpu/cpu0/cache/index2/size");
    if (listed > 0) return listed;
    return CORE_CACHE_GUESS;
}

}  // namespace

size_t core_cache_bytes()
{
    static const size_t bytes = ask_core_cache();
    return bytes;
}
