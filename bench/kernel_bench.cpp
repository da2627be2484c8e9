// The kernel against the plain loop, OpenBLAS dgemv on one thread, and a
// read-only streaming sum over A (the memory ceiling), for an in-cache and a
// 1 GiB matrix. Prints Google Benchmark's table, then medians as ratios.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "matrix.h"
#include "kernels.h"

extern "C" void openblas_set_num_threads(int);

namespace {

struct problem {
    Matrix A, B, C;
};

// Builds the matrices of one size on first use and hands the same ones to each later caller, so
// the benchmarks of a size read identical A and B and overwrite one shared C. The fixed generator
// seed makes the values repeat from run to run. Callers fetch the problem before their timed loop,
// which keeps allocation and filling out of the measurement. A failed allocation ends the whole
// program.
problem &get_problem(size_t m, size_t n)
{
    static std::map<std::pair<size_t, size_t>, problem> cache;
    auto it = cache.find({m, n});
    if (it != cache.end()) return it->second;
    problem p = {};
    if (alloc_matrix(m, n, &p.A) || alloc_matrix(n, 1, &p.B) || alloc_matrix(m, 1, &p.C)) {
        fprintf(stderr, "cannot allocate %zu x %zu\n", m, n);
        exit(1);
    }
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (size_t i = 0; i < m * n; i++) p.A.data[i] = u(rng);
    for (size_t j = 0; j < n; j++) p.B.data[j] = u(rng);
    // The returned reference stays valid when other sizes are added later, because inserting into
    // a std::map does not move its existing nodes.
    return cache.emplace(std::make_pair(m, n), p).first->second;
}

void run_kernel(benchmark::State &state, void (*fn)(const Matrix *, const Matrix *, Matrix *))
{
    problem &p = get_problem(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        fn(&p.A, &p.B, &p.C);
        // Nothing reads C afterwards, so this and the clobber below make the compiler treat its
        // contents as used; otherwise visible work could be dropped or moved out of the loop.
        benchmark::DoNotOptimize(p.C.data);
        benchmark::ClobberMemory();
    }
    // Only the bytes of A count towards the rate: 256 x 256 x 8 is 512 KiB per iteration, 16384 x
    // 8192 x 8 is 1 GiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 8);
}

void BM_reference(benchmark::State &s) { run_kernel(s, multiply_rows_ref); }
void BM_path(benchmark::State &state, const kernel_path *path)
{
    // This check has to come before any call into the path, whose instructions the CPU may lack. A
    // skipped path leaves no median, so the final table omits its row.
    if (!path->available()) return state.SkipWithError("not supported by this CPU");
    problem &p = get_problem(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        // The hint follows the size of A alone: 524288 bytes for the smaller problem and
        // 1073741824 for the larger are each compared with SMALL_PROBLEM_BYTES.
        multiply_rows_from(path, p.A.row_ptr, p.B.data, p.A.cols, p.A.rows, p.C.data,
                           state.range(0) * state.range(1) * 8 <= static_cast<int64_t>(SMALL_PROBLEM_BYTES)
                               ? ROWS_IN_CACHE
                               : ROWS_IN_MEMORY,
                           0);
        benchmark::DoNotOptimize(p.C.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 8);
}
void BM_multiply_rows(benchmark::State &s) { run_kernel(s, multiply_rows); }

void BM_openblas_dgemv(benchmark::State &state)
{
    openblas_set_num_threads(1);
    problem &p = get_problem(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // The leading dimension n says that row i starts at data + i * n. With beta 0.0, BLAS does
        // not read C, so whatever the previous benchmark left there has no effect.
        cblas_dgemv(CblasRowMajor, CblasNoTrans, m, n, 1.0, p.A.data, n, p.B.data, 1, 0.0, p.C.data, 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m * n * 8);
}

// Sums count doubles, 16 per step, in four independent accumulators, so that one addition need not
// wait for the one before it and loading sets the pace. The target attribute enables AVX2 for this
// function only. The additions are regrouped, so the last bits may differ from a left-to-right
// sum.
__attribute__((target("avx2"))) double stream_sum(const double *a, size_t count)
{
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        s0 = _mm256_add_pd(s0, _mm256_loadu_pd(a + i));
        s1 = _mm256_add_pd(s1, _mm256_loadu_pd(a + i + 4));
        s2 = _mm256_add_pd(s2, _mm256_loadu_pd(a + i + 8));
        s3 = _mm256_add_pd(s3, _mm256_loadu_pd(a + i + 12));
    }
    double out[4];
    _mm256_storeu_pd(out, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    double s = out[0] + out[1] + out[2] + out[3];
    // Takes the count % 16 values left over; both registered sizes are multiples of 16 and leave
    // none.
    for (; i < count; i++) s += a[i];
    return s;
}

void BM_stream_sum(benchmark::State &state)
{
    problem &p = get_problem(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    const size_t count = static_cast<size_t>(state.range(0) * state.range(1));
    // Using the result is what keeps the loads alive, since a sum nobody reads could be removed
    // entirely.
    for (auto _ : state) benchmark::DoNotOptimize(stream_sum(p.A.data, count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * 8));
}

// The sizes here must match the strings in Finalize, which looks medians up by them. The
// repetitions are what give a median to report, and the millisecond unit is the one its table is
// headed with.
void sizes(benchmark::internal::Benchmark *b)
{
    b->Args({256, 256})->Args({16384, 8192})->Unit(benchmark::kMillisecond)->Repetitions(7)
        ->ReportAggregatesOnly(true)->MinTime(0.2);
}

BENCHMARK(BM_stream_sum)->Apply(sizes);
BENCHMARK(BM_openblas_dgemv)->Apply(sizes);
BENCHMARK(BM_reference)->Apply(sizes);
BENCHMARK(BM_multiply_rows)->Apply(sizes);

// Keeps each benchmark's median and prints ratios after the usual table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Each run set also brings other aggregates, such as the mean, which are passed over. The
        // key is built from function name and arguments, as in "BM_reference/256/256", leaving out
        // the repetition and minimum-time parts of the full name.
        for (const Run &r : runs)
            if (r.aggregate_name == "median") medians[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char *size : {"256/256", "16384/8192"}) {
            // Gives 0.0 for a benchmark with no median, for example one filtered out on the
            // command line or skipped; the row loop below uses that as its sign to leave the row
            // out.
            auto t = [&](const char *name) {
                auto it = medians.find(std::string(name) + "/" + size);
                return it == medians.end() ? 0.0 : it->second;
            };
            const double ref = t("BM_reference"), blas = t("BM_openblas_dgemv"), stream = t("BM_stream_sum");
            printf("\nkernel medians, %s (ratio of times: below 1 is faster than the reference named)\n", size);
            printf("  %-18s %12s %14s %14s %16s\n", "path", "ms", "vs reference", "vs OpenBLAS", "vs stream sum");
            std::vector<std::string> names = {"BM_reference"};
            size_t count = 0;
            const kernel_path *table = kernel_paths(&count);
            // Stops before the table's last entry, just as the registration in main does. Writing
            // k + 1 < count instead of k < count - 1 also keeps an empty table from wrapping the
            // unsigned bound.
            for (size_t k = 0; k + 1 < count; k++) names.push_back(std::string("BM_") + table[k].name);
            for (const char *name : {"BM_multiply_rows", "BM_openblas_dgemv", "BM_stream_sum"}) names.push_back(name);
            for (const std::string &name : names) {
                const double x = t(name.c_str());
                if (x == 0.0) continue;
                // Skips the "BM_" prefix when printing. A path at 2 ms against a reference at 4 ms
                // shows 0.50.
                printf("  %-18s %12.3f %14.2f %14.2f %16.2f\n", name.c_str() + 3, x, x / ref, x / blas, x / stream);
            }
        }
        printf("\nmultiply_rows runs the %s path on this CPU.\n", multiply_rows_path());
    }

private:
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char **argv)
{
    // Every vector path of the table, under its own name.
    size_t count = 0;
    const kernel_path *table = kernel_paths(&count);
    // Registration has to precede the run, and the names must be formed as in Finalize for the
    // medians to be found. Each benchmark keeps a pointer into the table, so the table must
    // outlive the run.
    for (size_t k = 0; k + 1 < count; k++)
        benchmark::RegisterBenchmark((std::string("BM_") + table[k].name).c_str(), BM_path, &table[k])->Apply(sizes);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
