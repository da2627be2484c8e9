// What a host is, as a study across hosts records it beside its links: the
// CPU, how many cores are online, the memory and the kernel.
#pragma once

#include <cstddef>

// A plain record of fixed size, so that ranks can send it as bytes; texts
// are NUL-terminated and cut to fit.
struct host_facts {
    char cpu_model[256];           // "" when /proc/cpuinfo does not say
    char kernel[256];              // uname's system name and release
    long long cores;               // online, 0 when unknown
    unsigned long long memory_bytes;  // MemTotal, 0 when unknown
};

// The CPU as the cpuinfo file at `path` names it: the "model name" line's
// value, else (aarch64 and others without one) the first of "cpu model",
// "Processor" and "Hardware", else "CPU implementer ... part ..." from
// those two lines, else "". Copied into model[size]; prints nothing.
void cpu_model_from(const char *path, char *model, size_t size);

// MemTotal of the meminfo file at `path`, in bytes; 0 when absent.
unsigned long long mem_total_from(const char *path);

// This host's facts from /proc/cpuinfo, /proc/meminfo, sysconf and uname.
// Fills *facts; prints nothing.
void read_host_facts(host_facts *facts);
