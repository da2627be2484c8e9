/*
 * Finds the size of the highest-level cache that holds data. The sysfs folders are searched first,
 * each size text going through parse_cache_size; sysconf is asked only when that search gives 0.
 * Zero means unknown throughout, and the source text is chosen along with the figure.
 */
#include "last_level_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

int parse_cache_size(const char *text, size_t *bytes)
{
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value, so a leading one is refused here.
    if (errno != 0 || end == text || text[0] == '-') return -1;
    unsigned shift = 0;
    if (*end == 'K') shift = 10;
    else if (*end == 'M') shift = 20;
    else if (*end == 'G') shift = 30;
    if (shift != 0) end++;
    if (*end == '\n') end++;
    // The bound fits the largest shift, 30, whatever the suffix, so the shift cannot overflow 64
    // bits. "8192K" gives 8192 << 10 = 8388608.
    if (*end != '\0' || v > (~0ull >> 30)) return -1;
    *bytes = static_cast<size_t>(v << shift);
    return 0;
}

namespace {

// The first line of a small sysfs file, or "" when it cannot be read.
std::string first_line(const std::string &path)
{
    char line[64] = {};
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    return got ? std::string(line) : "";
}

// Only what sysfs says, 0 when nothing.
size_t sysfs_last_level_cache_bytes(const char *cpu_dir)
{
    size_t best_bytes = 0;
    long best_level = 0;
    // index0, index1, ... are numbered without gaps.
    for (int i = 0; i < 16; i++) {
        const std::string dir = std::string(cpu_dir) + "/index" + std::to_string(i) + "/";
        const std::string level = first_line(dir + "level");
        // A missing or empty level file ends the search.
        if (level.empty()) break;
        if (first_line(dir + "type").rfind("Instruction", 0) == 0) continue;
        size_t bytes = 0;
        const long lv = strtol(level.c_str(), nullptr, 10);
        // An entry whose size does not parse is passed over, so a lower level can still win; of
        // equal levels the first stays.
        if (parse_cache_size(first_line(dir + "size").c_str(), &bytes) == 0 && lv > best_level) {
            best_level = lv;
            best_bytes = bytes;
        }
    }
    return best_bytes;
}

}  // namespace

size_t sysconf_last_level_cache_bytes()
{
#if defined(_SC_LEVEL3_CACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE)
    // -1 (not known to this C library) and 0 (not known to it here) alike.
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (l3 > 0) return static_cast<size_t>(l3);
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return l2 > 0 ? static_cast<size_t>(l2) : 0;
#else
    return 0;  // a C library without glibc's cache queries
#endif
}

size_t last_level_cache_bytes(const char *cpu_dir, const char **source)
{
    const char *from = "sysfs";
    size_t bytes = sysfs_last_level_cache_bytes(cpu_dir);
    if (bytes == 0) {
        bytes = sysconf_last_level_cache_bytes();
        from = bytes != 0 ? "sysconf" : "";
    }
    // Set even when nothing was found, to "", which cache_source_text turns into words.
    if (source != nullptr) *source = from;
    return bytes;
}

const char *cache_source_text(const char *source)
{
    return source[0] != '\0' ? source : "unknown (tried sysfs cpu0/cache/index*, sysconf)";
}
