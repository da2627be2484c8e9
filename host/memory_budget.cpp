// The memory a run may use, as the system states it: /proc/meminfo and the
// memory cgroup files. Nothing here is cached: a run asks once.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"

namespace {

// The first number in a file, or UINT64_MAX where there is none ("max").
uint64_t read_number(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) return UINT64_MAX;
    uint64_t v = UINT64_MAX;
    if (fscanf(f, "%" SCNu64, &v) != 1) v = UINT64_MAX;
    fclose(f);
    return v;
}

// The value of `key` in a "key value" file (memory.stat), 0 where missing.
uint64_t stat_value(const char *path, const char *key)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    char name[64];
    uint64_t v = 0, found = 0;
    while (fscanf(f, "%63s %" SCNu64, name, &v) == 2)
        if (strcmp(name, key) == 0) found = v;
    fclose(f);
    return found;
}

uint64_t mem_available()
{
    FILE *f = fopen("/proc/meminfo", "r");
    if (f == nullptr) return UINT64_MAX;
    char line[256];
    uint64_t kb = UINT64_MAX;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "MemAvailable: %" SCNu64 " kB", &kb) == 1) break;
    fclose(f);
    return kb == UINT64_MAX ? kb : kb * 1024;
}

uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// What one cgroup folder leaves: its limit less what it holds, page cache
// on the file lists excepted. A folder without a limit leaves UINT64_MAX.
uint64_t left_in(const char *dir, int v2)
{
    char path[4096 + 64];
    if (snprintf(path, sizeof path, "%s/%s", dir, v2 ? "memory.max" : "memory.limit_in_bytes") < 0) return UINT64_MAX;
    const uint64_t limit = read_number(path);
    // v1 writes "no limit" as a huge page-rounded number.
    if (limit == UINT64_MAX || limit >= (uint64_t{1} << 62)) return UINT64_MAX;
    uint64_t used = UINT64_MAX;
    if (snprintf(path, sizeof path, "%s/%s", dir, v2 ? "memory.current" : "memory.usage_in_bytes") > 0)
        used = read_number(path);
    if (used == UINT64_MAX) used = 0;
    if (snprintf(path, sizeof path, "%s/memory.stat", dir) < 0) path[0] = '\0';
    const uint64_t cache = v2 ? stat_value(path, "active_file") + stat_value(path, "inactive_file")
                              : stat_value(path, "total_active_file") + stat_value(path, "total_inactive_file");
    used = cache < used ? used - cache : 0;
    return used < limit ? limit - used : 0;
}

// The smallest that this process's cgroup and every ancestor below the
// mount's root leave. `rel` is the process's path as /proc/self/cgroup
// gives it; a path the mount does not show (another cgroup namespace) counts
// from the mount's root alone.
uint64_t left_along(const char *mount, const char *rel, int v2)
{
    char dir[4096];
    if (snprintf(dir, sizeof dir, "%s%s", mount, rel) >= static_cast<int>(sizeof dir)) return UINT64_MAX;
    uint64_t left = UINT64_MAX;
    for (;;) {
        left = smaller(left, left_in(dir, v2));
        char *slash = strrchr(dir, '/');
        if (slash == nullptr || strlen(dir) <= strlen(mount)) break;
        *slash = '\0';
    }
    return left;
}

uint64_t cgroup_left()
{
    FILE *f = fopen("/proc/self/cgroup", "r");
    if (f == nullptr) return UINT64_MAX;
    char line[4096];
    uint64_t left = UINT64_MAX;
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        // "id:controllers:path"
        char *c1 = strchr(line, ':');
        char *c2 = c1 != nullptr ? strchr(c1 + 1, ':') : nullptr;
        if (c2 == nullptr) continue;
        *c2 = '\0';
        const char *controllers = c1 + 1, *rel = c2 + 1;
        if (strcmp(rel, "/") == 0) rel = "";
        if (strncmp(line, "0:", 2) == 0 && controllers[0] == '\0') {
            left = smaller(left, left_along("/sys/fs/cgroup", rel, 1));
            left = smaller(left, left_along("/sys/fs/cgroup/unified", rel, 1));
        } else {
            char list[256];
            snprintf(list, sizeof list, ",%s,", controllers);
            if (strstr(list, ",memory,") != nullptr) left = smaller(left, left_along("/sys/fs/cgroup/memory", rel, 0));
        }
    }
    fclose(f);
    return left;
}

}  // namespace

namespace {

// "123", "512K", "64M", "2G": 0 with *out set, else -1.
int parse_size(const char *text, uint64_t *out)
{
    if (text[0] < '0' || text[0] > '9') return -1;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0) return -1;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    if (*end == 'M' || *end == 'm') shift = 20;
    if (*end == 'G' || *end == 'g') shift = 30;
    if (shift != 0) end++;
    if (*end != '\0' || (shift != 0 && v > (UINT64_MAX >> shift))) return -1;
    *out = static_cast<uint64_t>(v) << shift;
    return 0;
}

}  // namespace

int memory_budget(uint64_t *budget, budget_bound *bound)
{
    uint64_t cap = UINT64_MAX;
    const char *text = getenv("ROWDOT_MEMORY_LIMIT");
    if (text != nullptr && text[0] != '\0' && parse_size(text, &cap) != 0) return -1;
    const uint64_t available = mem_available(), left = cgroup_left();
    *budget = smaller(smaller(available, left), cap);
    if (bound != nullptr) {
        *bound = *budget == UINT64_MAX ? BUDGET_UNBOUNDED
                 : *budget == cap      ? BUDGET_LIMIT
                 : *budget == left     ? BUDGET_CGROUP
                                       : BUDGET_AVAILABLE;
    }
    return 0;
}
