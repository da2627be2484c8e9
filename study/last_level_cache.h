// The size of the CPU's largest data cache, as Linux describes it in sysfs.
#pragma once

#include <cstddef>

// Parses a sysfs cache size ("8192K", "32M", "1G", "512"): stores the bytes
// in *bytes and returns 0, or returns -1 for anything else.
int parse_cache_size(const char *text, size_t *bytes);

// The size in bytes of the highest-level data or unified cache of CPU 0
// under `cpu_dir` (normally "/sys/devices/system/cpu/cpu0/cache"), or 0 when
// sysfs does not say. Prints nothing.
size_t last_level_cache_bytes(const char *cpu_dir);
