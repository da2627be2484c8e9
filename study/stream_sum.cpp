// rowdot-stream [MiB_PER_PROCESS [PASSES [COLS]]]: the machine's read bandwidth, as
// the ceiling for the multipliers' compute bandwidth. Every rank of the job
// reads its own buffer, all ranks at once from a common barrier, in each of
// three ways: a streaming sum with independent accumulators at the widest
// vector width the machine has, copies of it piece by piece into a small
// buffer (the C library's own fastest loads), and the multipliers' own kernel
// over it as a matrix. A way's pass takes as long as its slowest rank; a
// pass's rate is the best of its ways, so the figure is the fastest read of
// memory the suite can show on the machine, never slower than the kernel it
// bounds. The buffer is 256 MiB per rank or four times the last-level cache
// (rank 0's, from sysfs, else from sysconf), whichever is larger, unless
// given; the kernel reads it as rows of COLS doubles (default 4096: a
// matrix's own column count measures the kernel on its shape, whose B may
// no longer stay in the core's first cache). Rank 0 prints one JSON line:
//   {"version": v, "processes": p, "bytes_per_process": b, "kernel_cols": n, "llc_bytes": c,
//    "llc_source": s, "passes": k, "GBps_best": x, "GBps_median": y, "GBps_min": z,
//    "GBps_passes": [each pass in order],
//    "methods": {"sum": {"GBps_best": .., "GBps_median": .., "GBps_passes": [..]}, "copy": {..}, "kernel": {..}},
//    "hosts": ["name", ...]}
// where GB/s = p * b / seconds of the pass / 1e9, llc_bytes is 0 when
// neither sysfs nor sysconf says, and llc_source tells which did. Status 0,
// or 1 after one line on stderr. The order of the additions in the sum is
// free here: only bytes count.
#include <mpi.h>

#include "companion_cli.h"
#include "companion_mpi.h"
#include "json_line.h"
#include "json_text.h"
#include "kernels.h"
#include "last_level_cache.h"
#include "matrix.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the buffer as eight stretches side by side, as the kernel reads
// several rows at once: one core keeps more lines in flight through several
// streams than through one, so a single-stream loop would read slower than
// the kernel it is meant to bound. Built once per vector width; the loader
// picks the widest the machine runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
double sum_stream(const double *a, size_t count)
{
    typedef double v8 __attribute__((vector_size(64)));
    const size_t WAYS = 8, stretch = count / WAYS / 8 * 8;
    v8 s[WAYS] = {};
    for (size_t i = 0; i < stretch; i += 8) {
        for (size_t w = 0; w < WAYS; w++) {
            v8 x;
            memcpy(&x, a + w * stretch + i, sizeof x);
            s[w] += x;
        }
    }
    v8 t = {};
    for (size_t w = 0; w < WAYS; w++) t += s[w];
    double total = 0.0;
    for (int k = 0; k < 8; k++) total += t[k];
    for (size_t i = WAYS * stretch; i < count; i++) total += a[i];
    return total;
}

// The C library's copy uses the widest loads (and whatever streaming tricks)
// it knows for this CPU; copying into a small buffer that stays in the
// nearest cache leaves only the read of the source to measure.
double copy_stream(const double *a, size_t count)
{
    static double piece[4096];  // 32 KiB
    const size_t step = sizeof piece / sizeof piece[0];
    double total = 0.0;
    for (size_t i = 0; i < count; i += step) {
        const size_t n = std::min(step, count - i);
        memcpy(piece, a + i, n * sizeof(double));
        total += piece[n - 1];
    }
    return total;
}

// The multipliers' own kernel over the buffer as a matrix of `cols`
// columns (KERNEL_COLS unless asked): whatever the kernel reaches, the
// reference reaches too.
const size_t KERNEL_COLS = 4096;

struct kernel_view {
    Matrix A, B, C;
};

int make_kernel_view(double *a, size_t count, size_t cols, kernel_view *v)
{
    *v = kernel_view{};
    const size_t rows = count / cols;
    if (rows == 0) return 0;
    double **table = static_cast<double **>(malloc(rows * sizeof(double *)));
    if (table == nullptr) return -1;
    layout_rows(table, a, rows, cols, &v->A);
    v->A.storage = MATRIX_IN_BLOCK;
    if (alloc_matrix(cols, 1, &v->B) != 0 || alloc_matrix(rows, 1, &v->C) != 0) {
        // The elements are the caller's buffer: only the table is ours.
        free(v->A.block);
        v->A = Matrix{};
        free_matrix(&v->B);
        free_matrix(&v->C);
        return -1;
    }
    for (size_t j = 0; j < cols; j++) v->B.data[j] = 1.0;
    return 0;
}

double kernel_stream(kernel_view *v)
{
    if (v->A.rows == 0) return 0.0;
    multiply_rows(&v->A, &v->B, &v->C);
    return v->C.data[v->C.rows - 1];
}

void release_kernel_view(kernel_view *v)
{
    free(v->A.block);
    v->A = Matrix{};
    free_matrix(&v->B);
    free_matrix(&v->C);
}

// Host names of all ranks, once each, on rank 0.
std::vector<std::string> gather_hosts(int rank, int p)
{
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    checked(MPI_Get_processor_name(name, &length), rank, "MPI_Get_processor_name");
    std::vector<char> all(rank == 0 ? static_cast<size_t>(p) * MPI_MAX_PROCESSOR_NAME : 1);
    checked(MPI_Gather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME, MPI_CHAR, 0,
                       MPI_COMM_WORLD),
            rank, "MPI_Gather of the host names");
    std::set<std::string> unique;
    if (rank == 0)
        for (int r = 0; r < p; r++)
            unique.insert(std::string(&all[static_cast<size_t>(r) * MPI_MAX_PROCESSOR_NAME]));
    return std::vector<std::string>(unique.begin(), unique.end());
}

const char USAGE[] =
    "Usage: rowdot-stream [MiB_PER_PROCESS [PASSES [COLS]]]   (under an MPI launcher: mpirun -np P rowdot-stream)\n"
    "Measures the memory read bandwidth of the machine(s) the job runs on: each of the P ranks reads\n"
    "its own buffer of doubles (default 256 MiB, or 4x the last-level cache if larger), all ranks at\n"
    "once, in three ways: a streaming sum at the widest vector width, piecewise copies into a small\n"
    "buffer, and the multipliers' kernel over the buffer as rows of COLS doubles (default 4096; a\n"
    "matrix's own column count measures the kernel on its shape). In each of the PASSES passes\n"
    "(default 7) every way lasts as long as its slowest rank; a way's rate is P x buffer bytes /\n"
    "seconds and the pass's rate is the best of its ways. Rank 0 prints one JSON line with the\n"
    "best, median and lowest rate in GB/s, every pass, each way's figures, the buffer size, the\n"
    "kernel's columns, the last-level cache size and its source, and the host names.\n"
    "Exit status 0, or 1 after one line on stderr.\n"
    "  --help     this text      --version  the suite's version\n";

// What the job measures: the same on every rank.
struct stream_plan {
    unsigned long long llc;     // rank 0's last-level cache, bytes (0: unknown)
    const char *llc_source;     // where rank 0 found it (last_level_cache.h)
    unsigned long long passes;
    size_t bytes, count;        // each rank's buffer
    size_t kernel_cols;         // the kernel way's columns
};

// Rank 0's cache decides the default size for every rank, so that all ranks
// stream the same amount. 0, or -1 after the usage line (rank 0's) for
// arguments that are not counts in range.
int plan_job(int argc, char **argv, int rank, stream_plan *plan)
{
    const char *llc_source = "";
    unsigned long long llc = rank == 0 ? last_level_cache_bytes("/sys/devices/system/cpu/cpu0/cache", &llc_source) : 0;
    checked(MPI_Bcast(&llc, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD), rank, "MPI_Bcast of the cache size");
    unsigned long long mib = std::max(256ull, (4 * llc + (1ull << 20) - 1) >> 20), passes = 7, cols = KERNEL_COLS;
    if (argc > 4 || (argc > 1 && parse_count(argv[1], &mib) != 0) ||
        (argc > 2 && parse_count(argv[2], &passes) != 0) || (argc > 3 && parse_count(argv[3], &cols) != 0) ||
        mib > (1ull << 30) || passes > 1000 || cols > ((mib << 20) / sizeof(double))) {
        if (rank == 0)
            fprintf(stderr,
                    "Usage: %s [MiB_PER_PROCESS [PASSES [COLS]]] (positive integers, COLS at most the buffer's "
                    "doubles; --help)\n",
                    argv[0]);
        return -1;
    }
    const size_t bytes = static_cast<size_t>(mib) << 20;
    *plan = stream_plan{llc, llc_source, passes, bytes, bytes / sizeof(double), static_cast<size_t>(cols)};
    return 0;
}

// The same kind of memory the programs' own blocks get (2 MiB-aligned, 2 MiB
// pages where the kernel grants them): with small pages the loop measures
// page walks and stalled prefetch as well, and reads slower than the kernel
// it is meant to bound. Backed and warm before any pass; null after a line.
double *warm_buffer(size_t bytes, int rank)
{
    double *a = static_cast<double *>(alloc_block(bytes));
    if (a == nullptr) {
        fprintf(stderr, "Rank %d: cannot allocate %zu bytes: %s\n", rank, bytes, strerror(errno));
        return nullptr;
    }
    populate_range(a, bytes);
    for (size_t i = 0; i < bytes / sizeof(double); i++) a[i] = 1.0;
    return a;
}

const char *const METHODS[] = {"sum", "copy", "kernel"};
const size_t WAYS = sizeof METHODS / sizeof METHODS[0];

// Rank 0's rates, GB/s: each pass's best, and each way's passes.
struct pass_rates {
    std::vector<double> best;
    std::vector<double> by_way[WAYS];
};

// Each pass reads the buffer once in each way, one after the other, so that
// every way meets the machine in the same moment; a way lasts as long as
// its slowest rank.
void run_passes(const stream_plan &plan, double *a, kernel_view *view, int rank, int p, pass_rates *out)
{
    volatile double sink = 0.0;
    for (unsigned long long k = 0; k < plan.passes; k++) {
        double best = 0.0;
        for (size_t w = 0; w < WAYS; w++) {
            checked(MPI_Barrier(MPI_COMM_WORLD), rank, "MPI_Barrier before a pass");
            const double start = MPI_Wtime();
            sink = sink + (w == 0 ? sum_stream(a, plan.count) : w == 1 ? copy_stream(a, plan.count) : kernel_stream(view));
            const double mine = MPI_Wtime() - start;
            double slowest = 0.0;
            checked(MPI_Reduce(&mine, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD), rank,
                    "MPI_Reduce of the pass time");
            const double rate =
                slowest > 0 ? static_cast<double>(p) * static_cast<double>(plan.bytes) / slowest / 1e9 : 0.0;
            if (rank == 0 && slowest > 0) out->by_way[w].push_back(rate);
            best = std::max(best, rate);
        }
        if (rank == 0 && best > 0) out->best.push_back(best);
    }
}

// Rank 0's JSON line, newline included.
std::string report_line(const stream_plan &plan, int p, const pass_rates &rates, const std::vector<std::string> &hosts)
{
    const rate_summary all = summarize_rates(rates.best);
    std::string line;
    appendf(&line, "{\"version\": \"%s\", \"processes\": %d, \"bytes_per_process\": %zu, \"kernel_cols\": %zu, "
            "\"llc_bytes\": %llu, "
            "\"llc_source\": %s, \"passes\": %llu, \"GBps_best\": %.3f, \"GBps_median\": %.3f, \"GBps_min\": %.3f, "
            "\"GBps_passes\": ",
            ROWDOT_VERSION, p, plan.bytes, plan.kernel_cols, plan.llc, json_string(cache_source_text(plan.llc_source)).c_str(),
            plan.passes, all.best, all.median, all.lowest);
    append_rates(&line, rates.best);
    appendf(&line, ", \"methods\": {");
    for (size_t w = 0; w < WAYS; w++) {
        const rate_summary one = summarize_rates(rates.by_way[w]);
        appendf(&line, "%s\"%s\": {\"GBps_best\": %.3f, \"GBps_median\": %.3f, \"GBps_passes\": ", w ? ", " : "",
                METHODS[w], one.best, one.median);
        append_rates(&line, rates.by_way[w]);
        appendf(&line, "}");
    }
    appendf(&line, "}, \"hosts\": [");
    for (size_t h = 0; h < hosts.size(); h++) appendf(&line, "%s%s", h ? ", " : "", json_string(hosts[h]).c_str());
    appendf(&line, "]}\n");
    return line;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = 0;
    if (answered_without_mpi(argc, argv, "rowdot-stream", USAGE, &status)) return status;
    companion_job job;
    if (start_companion(&argc, &argv, &job) != 0) return 1;
    const int rank = job.rank, p = job.p;
    stream_plan plan;
    if (plan_job(argc, argv, rank, &plan) != 0) return finish_companion(&job, nullptr, 1);
    double *a = warm_buffer(plan.bytes, rank);
    if (a == nullptr) {
        MPI_Abort(MPI_COMM_WORLD, 1);
        return 1;
    }
    kernel_view view;
    if (make_kernel_view(a, plan.count, plan.kernel_cols, &view) != 0) {
        fprintf(stderr, "Rank %d: cannot allocate the kernel's vectors: %s\n", rank, strerror(errno));
        free(a);
        MPI_Abort(MPI_COMM_WORLD, 1);
        return 1;
    }
    pass_rates rates;
    run_passes(plan, a, &view, rank, p, &rates);
    release_kernel_view(&view);
    free(a);
    const std::vector<std::string> hosts = gather_hosts(rank, p);
    const std::string line = rank == 0 ? report_line(plan, p, rates, hosts) : std::string();
    return finish_companion(&job, line.c_str(), status);
}
