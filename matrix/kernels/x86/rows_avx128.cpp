// Rows eight or four at a time, two per lane pair of a 128-bit vector, in the
// VEX encoding. Where the CPU splits every 256-bit operation into two 128-bit
// halves, the AVX2 path's cross-half permutes are what limits it; here two
// rows' columns j and j+1 become two vectors with one unpack each, and each
// lane does s = B[j+k] * A[i][j+k] + s in order, a multiply and a separate
// add, exactly as the reference. Only intrinsics and static helpers (see the
// AVX2 file).
#include <immintrin.h>

#include "read_ahead.h"
#include "step_x86.h"
#include "rows_x86.h"

#define AVX_FN __attribute__((target("avx")))

namespace {

// s = (b * c) + s lane by lane, operands pinned as in exact_step.h.
AVX_FN inline __m128d step2(__m128d s, __m128d b, __m128d c)
{
    __m128d p, t;
    __asm__("vmulpd %2, %1, %0" : "=x"(p) : "x"(b), "x"(c));
    __asm__("vaddpd %2, %1, %0" : "=x"(t) : "x"(p), "x"(s));
    return t;
}

// `pairs` pairs of rows, each pair one chain of dependent adds; eight
// columns a round, so that the loop's own instructions weigh little.
// `ahead` false compiles the read ahead out (see the AVX2 file).
template <int pairs, bool ahead>
AVX_FN void row_pairs(const double *const *rows, const double *b, size_t n, double *out, const double *const *next)
{
    read_ahead next_rows = read_ahead_of(ahead ? next : nullptr, 2 * pairs, n);
    const double *r[2 * pairs];
    __m128d s[pairs];
#pragma GCC unroll 16
    for (int k = 0; k < 2 * pairs; k++) r[k] = rows[k];
#pragma GCC unroll 8
    for (int g = 0; g < pairs; g++) s[g] = _mm_setzero_pd();
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        if (ahead) read_ahead_step(&next_rows, 2 * pairs);  // 8 columns of 2 * pairs rows
#pragma GCC unroll 4
        for (size_t jj = j; jj < j + 8; jj += 2) {
            const __m128d b0 = _mm_loaddup_pd(b + jj), b1 = _mm_loaddup_pd(b + jj + 1);
#pragma GCC unroll 8
            for (int g = 0; g < pairs; g++) {
                const __m128d x = _mm_loadu_pd(r[2 * g] + jj), y = _mm_loadu_pd(r[2 * g + 1] + jj);
                s[g] = step2(s[g], b0, _mm_unpacklo_pd(x, y));
                s[g] = step2(s[g], b1, _mm_unpackhi_pd(x, y));
            }
        }
    }
    alignas(16) double sums[2 * pairs];
    for (int g = 0; g < pairs; g++) _mm_store_pd(sums + 2 * g, s[g]);
    finish_rows_vex(rows, b, j, n, sums, 2 * pairs, out);
}

}  // namespace

AVX_FN void rows8_avx128(const double *const *rows, const double *b, size_t n, double *out,
                          const double *const *next)
{
    if (next != nullptr) return row_pairs<4, true>(rows, b, n, out, next);
    row_pairs<4, false>(rows, b, n, out, nullptr);
}

AVX_FN void rows4_avx128(const double *const *rows, const double *b, size_t n, double *out,
                          const double *const *next)
{
    if (next != nullptr) return row_pairs<2, true>(rows, b, n, out, next);
    row_pairs<2, false>(rows, b, n, out, nullptr);
}
