// rowdot-stream [MiB_PER_PROCESS [PASSES]]: the machine's read bandwidth, as
// the ceiling for the multipliers' compute bandwidth. Every rank of the job
// sums its own buffer with a plain read-only streaming loop, all ranks at once
// from a common barrier; a pass takes as long as its slowest rank. The buffer
// is 256 MiB per rank or four times the last-level cache (rank 0's, from
// sysfs), whichever is larger, unless given. Rank 0 prints one JSON line:
//   {"version": v, "processes": p, "bytes_per_process": b, "llc_bytes": c,
//    "passes": k, "GBps_best": x, "GBps_median": y, "GBps_min": z,
//    "GBps_passes": [each pass in order], "hosts": ["name", ...]}
// where GB/s = p * b / seconds of the pass / 1e9 and llc_bytes is 0 when
// sysfs does not say. Status 0, or 1 after one line on stderr. The order of
// the additions is free here: only bytes count.
#include <mpi.h>

#include "last_level_cache.h"
#include "matrix.h"
#include "report_out.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

int parse_count(const char *text, unsigned long long *out)
{
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v == 0 || text[0] == '-') return -1;
    *out = v;
    return 0;
}

// Reads the buffer as eight stretches side by side, as the kernel reads
// several rows at once: one core keeps more lines in flight through several
// streams than through one, so a single-stream loop would read slower than
// the kernel it is meant to bound.
double sum_stream(const double *a, size_t count)
{
    typedef double v4 __attribute__((vector_size(32)));
    const size_t WAYS = 8, stretch = count / WAYS / 4 * 4;
    v4 s[WAYS] = {};
    for (size_t i = 0; i < stretch; i += 4) {
        for (size_t w = 0; w < WAYS; w++) {
            v4 x;
            memcpy(&x, a + w * stretch + i, sizeof x);
            s[w] += x;
        }
    }
    v4 t = {0, 0, 0, 0};
    for (size_t w = 0; w < WAYS; w++) t += s[w];
    double total = t[0] + t[1] + t[2] + t[3];
    for (size_t i = WAYS * stretch; i < count; i++) total += a[i];
    return total;
}

// Host names of all ranks, once each, on rank 0.
std::vector<std::string> gather_hosts(int rank, int p)
{
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    MPI_Get_processor_name(name, &length);
    std::vector<char> all(rank == 0 ? static_cast<size_t>(p) * MPI_MAX_PROCESSOR_NAME : 1);
    MPI_Gather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME, MPI_CHAR, 0,
               MPI_COMM_WORLD);
    std::set<std::string> unique;
    if (rank == 0)
        for (int r = 0; r < p; r++)
            unique.insert(std::string(&all[static_cast<size_t>(r) * MPI_MAX_PROCESSOR_NAME]));
    return std::vector<std::string>(unique.begin(), unique.end());
}

// Adds printf-style text to the end of *line.
__attribute__((format(printf, 2, 3))) void appendf(std::string *line, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        const size_t at = line->size();
        line->resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&(*line)[at], static_cast<size_t>(n) + 1, format, again);
        line->resize(at + static_cast<size_t>(n));
    }
    va_end(again);
    va_end(args);
}

const char USAGE[] =
    "Usage: rowdot-stream [MiB_PER_PROCESS [PASSES]]   (under an MPI launcher: mpirun -np P rowdot-stream)\n"
    "Measures the memory read bandwidth of the machine(s) the job runs on: each of the P ranks sums\n"
    "its own buffer of doubles (default 256 MiB, or 4x the last-level cache if larger) with a plain\n"
    "streaming loop, all ranks at once; each of the PASSES passes (default 7) lasts as long as its\n"
    "slowest rank, and its rate is P x buffer bytes / seconds. Rank 0 prints one JSON line with the\n"
    "best, median and lowest rate in GB/s, every pass, the buffer size, the last-level cache size and\n"
    "the host names. Exit status 0, or 1 after one line on stderr.\n"
    "  --help     this text      --version  the suite's version\n";

}  // namespace

int main(int argc, char **argv)
{
    // Answered before MPI starts, so they need no launcher.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        begin_report();
        fputs(USAGE, stdout);
        return finish_report("Error: ") == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        begin_report();
        printf("rowdot-stream (rowdot suite) %s\n", ROWDOT_VERSION);
        return finish_report("Error: ") == 0 ? 0 : 1;
    }
    MPI_Init(&argc, &argv);
    int rank = 0, p = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &p);
    // Rank 0's cache decides the default size for every rank, so that all
    // ranks stream the same amount.
    unsigned long long llc = rank == 0 ? last_level_cache_bytes("/sys/devices/system/cpu/cpu0/cache") : 0;
    MPI_Bcast(&llc, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
    unsigned long long mib = std::max(256ull, (4 * llc + (1ull << 20) - 1) >> 20), passes = 7;
    if (argc > 3 || (argc > 1 && parse_count(argv[1], &mib) != 0) ||
        (argc > 2 && parse_count(argv[2], &passes) != 0) || mib > (1ull << 30) || passes > 1000) {
        if (rank == 0) fprintf(stderr, "Usage: %s [MiB_PER_PROCESS [PASSES]] (positive integers; --help)\n", argv[0]);
        MPI_Finalize();
        return 1;
    }
    const size_t bytes = static_cast<size_t>(mib) << 20, count = bytes / sizeof(double);
    // The same kind of memory the programs' own blocks get (2 MiB-aligned,
    // 2 MiB pages where the kernel grants them): with small pages the loop
    // measures page walks and stalled prefetch as well, and reads slower
    // than the kernel it is meant to bound.
    double *a = static_cast<double *>(alloc_block(bytes));
    if (a == nullptr) {
        fprintf(stderr, "Rank %d: cannot allocate %zu bytes: %s\n", rank, bytes, strerror(errno));
        MPI_Abort(MPI_COMM_WORLD, 1);
        return 1;
    }
    populate_range(a, bytes);
    for (size_t i = 0; i < count; i++) a[i] = 1.0;  // backed and warm before any pass

    std::vector<double> rates;
    volatile double sink = 0.0;
    for (unsigned long long k = 0; k < passes; k++) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        sink = sink + sum_stream(a, count);
        const double mine = MPI_Wtime() - start;
        double slowest = 0.0;
        MPI_Reduce(&mine, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
        if (rank == 0 && slowest > 0) rates.push_back(static_cast<double>(p) * static_cast<double>(bytes) / slowest / 1e9);
    }
    const std::vector<std::string> hosts = gather_hosts(rank, p);
    int status = 0;
    if (rank == 0) {
        std::vector<double> sorted = rates;
        std::sort(sorted.begin(), sorted.end());
        const size_t k = sorted.size();
        const double best = k == 0 ? 0.0 : sorted.back();
        const double lowest = k == 0 ? 0.0 : sorted.front();
        const double median = k == 0 ? 0.0 : k % 2 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) / 2;
        std::string line;
        appendf(&line, "{\"version\": \"%s\", \"processes\": %d, \"bytes_per_process\": %zu, \"llc_bytes\": %llu, "
                "\"passes\": %llu, \"GBps_best\": %.3f, \"GBps_median\": %.3f, \"GBps_min\": %.3f, \"GBps_passes\": [",
                ROWDOT_VERSION, p, bytes, llc, passes, best, median, lowest);
        for (size_t i = 0; i < rates.size(); i++) appendf(&line, "%s%.3f", i ? ", " : "", rates[i]);
        appendf(&line, "], \"hosts\": [");
        for (size_t h = 0; h < hosts.size(); h++) appendf(&line, "%s\"%s\"", h ? ", " : "", hosts[h].c_str());
        appendf(&line, "]}\n");
        // The line leaves in one write: MPICH leaves stdout unbuffered, and
        // ranks a foreign launcher starts as jobs of their own share one
        // pipe, where lines written piece by piece would interleave.
        begin_report();
        fputs(line.c_str(), stdout);
        if (finish_report("Rank0: ") != 0) status = 1;
    }
    free(a);
    MPI_Finalize();
    return status;
}
