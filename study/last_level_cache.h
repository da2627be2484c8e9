// The size of the CPU's largest data cache, as Linux describes it in sysfs,
// or else as the C library tells it.
#pragma once

#include <cstddef>

// Parses a sysfs cache size ("8192K", "32M", "1G", "512"): stores the bytes
// in *bytes and returns 0, or returns -1 for anything else.
int parse_cache_size(const char *text, size_t *bytes);

// The size in bytes of the highest-level data or unified cache of CPU 0
// under `cpu_dir` (normally "/sys/devices/system/cpu/cpu0/cache"); where
// sysfs does not say (some virtual machines have no cache folders), the C
// library's answer (_SC_LEVEL3_CACHE_SIZE, else _SC_LEVEL2_CACHE_SIZE; from
// cpuid on x86); 0 when neither says. *source, unless source is null, is
// set to where the figure came from: "sysfs", "sysconf", or "" for 0.
// Prints nothing.
size_t last_level_cache_bytes(const char *cpu_dir, const char **source);

// The C library's part of that search alone: 0 when it does not say.
size_t sysconf_last_level_cache_bytes();

// How a report names the source: as it is, or what was tried for "".
const char *cache_source_text(const char *source);
