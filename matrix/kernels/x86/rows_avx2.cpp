// Rows eight or four at a time, one per lane of a 256-bit vector. A 4 x 4 tile of A is
// loaded row-wise and transposed in registers, so that vector k holds column
// j + k of the four rows; then each lane does s = B[j+k] * A[i][j+k] + s for
// k = 0..3 in order, a multiply and a separate add, exactly as the reference.
// Only intrinsics and static helpers here: nothing with external linkage
// from a shared header may be compiled for AVX2 and then picked by the
// linker for the scalar path.
#include <immintrin.h>

#include "read_ahead.h"
#include "step_x86.h"
#include "rows_x86.h"

#define AVX2_FN __attribute__((target("avx2")))

namespace {

// s = (b * c) + s lane by lane, operands pinned as in exact_step.h.
AVX2_FN inline __m256d step4(__m256d s, __m256d b, __m256d c)
{
    __m256d p, t;
    __asm__("vmulpd %2, %1, %0" : "=x"(p) : "x"(b), "x"(c));
    __asm__("vaddpd %2, %1, %0" : "=x"(t) : "x"(p), "x"(s));
    return t;
}

// Columns j..j+3 of four rows, transposed: c[k] holds column j + k.
AVX2_FN inline void columns4(const double *const *rows, size_t j, __m256d c[4])
{
    const __m256d r0 = _mm256_loadu_pd(rows[0] + j), r1 = _mm256_loadu_pd(rows[1] + j);
    const __m256d r2 = _mm256_loadu_pd(rows[2] + j), r3 = _mm256_loadu_pd(rows[3] + j);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// `groups` groups of four rows side by side (1 or 2): each group's sums are
// one chain of dependent adds, so a second group keeps the adder busy while
// the first waits on its last add (a row's own order is unchanged).
// With `ahead` false nothing of the read ahead is compiled in: its state
// alone cost the eight-row path a quarter of its speed on rows in cache (a
// piece of 512 KiB: 5.5 against 4.4 us), for want of registers.
template <int groups, bool ahead>
AVX2_FN void rows_x4(const double *const *rows, const double *b, size_t n, double *out, const double *const *next)
{
    read_ahead next_rows = read_ahead_of(ahead ? next : nullptr, 4 * groups, n);
    __m256d s[groups];
    for (int g = 0; g < groups; g++) s[g] = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        if (ahead) read_ahead_step(&next_rows, 2 * groups);  // 4 columns of 4 * groups rows: 2 * groups lines
        __m256d c[groups][4];
        for (int g = 0; g < groups; g++) columns4(rows + 4 * g, j, c[g]);
        for (int k = 0; k < 4; k++) {
            const __m256d bk = _mm256_broadcast_sd(b + j + k);
            for (int g = 0; g < groups; g++) s[g] = step4(s[g], bk, c[g][k]);
        }
    }
    alignas(32) double sums[4 * groups];
    for (int g = 0; g < groups; g++) _mm256_store_pd(sums + 4 * g, s[g]);
    finish_rows_vex(rows, b, j, n, sums, 4 * groups, out);
}

}  // namespace

AVX2_FN void rows8_avx2(const double *const *rows, const double *b, size_t n, double *out,
                        const double *const *next)
{
    if (next != nullptr) return rows_x4<2, true>(rows, b, n, out, next);
    rows_x4<2, false>(rows, b, n, out, nullptr);
}

AVX2_FN void rows4_avx2(const double *const *rows, const double *b, size_t n, double *out,
                        const double *const *next)
{
    if (next != nullptr) return rows_x4<1, true>(rows, b, n, out, next);
    rows_x4<1, false>(rows, b, n, out, nullptr);
}
