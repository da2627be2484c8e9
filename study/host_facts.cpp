/*
 * Gathers the CPU model, online cores, memory size and kernel of the running host into one record.
 * The two file readers take their path as an argument, and a fact that cannot be had stays empty
 * or zero.
 */
#include "host_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The value of each "key<tabs or spaces>: value" line whose key is one of
// keys[count], the first line of each key only, into values[].
void cpuinfo_values(const char *path, const char *const keys[], std::string values[], size_t count)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) return;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        char *colon = strchr(line, ':');
        if (colon == nullptr) continue;
        // The key loses its trailing blanks and the value its leading ones, so "model name  : X1"
        // gives the key "model name" and the value "X1".
        char *key_end = colon;
        while (key_end > line && (key_end[-1] == ' ' || key_end[-1] == '\t')) key_end--;
        char *value = colon + 1;
        while (*value == ' ' || *value == '\t') value++;
        value[strcspn(value, "\n")] = '\0';
        const std::string key(line, static_cast<size_t>(key_end - line));
        for (size_t k = 0; k < count; k++)
            if (values[k].empty() && key == keys[k]) values[k] = value;
    }
    fclose(f);
}

void copy_text(const std::string &text, char *to, size_t size)
{
    snprintf(to, size, "%s", text.c_str());
}

}  // namespace

void cpu_model_from(const char *path, char *model, size_t size)
{
    // The order is relied on below: the first four are alternatives, tried in this order whatever
    // the file's own, and the last two count only as a pair.
    static const char *const keys[] = {"model name", "cpu model", "Processor", "Hardware", "CPU implementer",
                                       "CPU part"};
    const size_t count = sizeof keys / sizeof keys[0];
    std::string values[count];
    cpuinfo_values(path, keys, values, count);
    std::string found;
    for (size_t k = 0; k < 4 && found.empty(); k++) found = values[k];
    // An arm64 kernel names no model: its implementer and part number do.
    if (found.empty() && !values[4].empty() && !values[5].empty())
        found = "CPU implementer " + values[4] + " part " + values[5];
    copy_text(found, model, size);
}

unsigned long long mem_total_from(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    // A blank in the format matches any run of blanks: "MemTotal:    2048 kB" gives 2048, returned
    // as 2097152 bytes. With no such line the result is 0.
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "MemTotal: %llu kB", &kib) == 1) break;
    fclose(f);
    return kib * 1024;
}

void read_host_facts(host_facts *facts)
{
    *facts = host_facts{};
    cpu_model_from("/proc/cpuinfo", facts->cpu_model, sizeof facts->cpu_model);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which is stored as 0.
    facts->cores = cores > 0 ? cores : 0;
    facts->memory_bytes = mem_total_from("/proc/meminfo");
    struct utsname name;
    if (uname(&name) == 0) snprintf(facts->kernel, sizeof facts->kernel, "%s %s", name.sysname, name.release);
}
