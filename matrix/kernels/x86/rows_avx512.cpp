// Rows eight at a time, one per lane of a 512-bit vector. An 8 x 8 tile of A
// is loaded row-wise and transposed in registers (three rounds of two-source
// permutes), so that vector k holds column j + k of the eight rows; then each
// lane does s = B[j+k] * A[i][j+k] + s for k = 0..7 in order, a multiply and a
// separate add, exactly as the reference. Only intrinsics and static helpers here (see
// the AVX2 file).
#include <immintrin.h>

#include "read_ahead.h"
#include "step_x86.h"
#include "rows_x86.h"

#define AVX512_FN __attribute__((target("avx512f")))

namespace {

// s = (b * c) + s lane by lane, operands pinned as in exact_step.h.
AVX512_FN inline __m512d step8(__m512d s, __m512d b, __m512d c)
{
    __m512d p, t;
    __asm__("vmulpd %2, %1, %0" : "=v"(p) : "v"(b), "v"(c));
    __asm__("vaddpd %2, %1, %0" : "=v"(t) : "v"(p), "v"(s));
    return t;
}

// `ahead` false compiles the read ahead out (see the AVX2 file).
template <bool ahead>
AVX512_FN void rows8_body(const double *const *rows, const double *b, size_t n, double *out,
                          const double *const *next)
{
    read_ahead next_rows = read_ahead_of(ahead ? next : nullptr, 8, n);
    // Lane indices for the permutes: pairs of pairs, then halves.
    const __m512i pick_even_pairs = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i pick_odd_pairs = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    const __m512i pick_low_halves = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i pick_high_halves = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    __m512d s = _mm512_setzero_pd();
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        if (ahead) read_ahead_step(&next_rows, 8);  // 8 columns of 8 rows
        const __m512d r0 = _mm512_loadu_pd(rows[0] + j), r1 = _mm512_loadu_pd(rows[1] + j);
        const __m512d r2 = _mm512_loadu_pd(rows[2] + j), r3 = _mm512_loadu_pd(rows[3] + j);
        const __m512d r4 = _mm512_loadu_pd(rows[4] + j), r5 = _mm512_loadu_pd(rows[5] + j);
        const __m512d r6 = _mm512_loadu_pd(rows[6] + j), r7 = _mm512_loadu_pd(rows[7] + j);
        // t0 = r0[0] r1[0] r0[2] r1[2] r0[4] r1[4] r0[6] r1[6], t1 the odd columns.
        const __m512d t0 = _mm512_unpacklo_pd(r0, r1), t1 = _mm512_unpackhi_pd(r0, r1);
        const __m512d t2 = _mm512_unpacklo_pd(r2, r3), t3 = _mm512_unpackhi_pd(r2, r3);
        const __m512d t4 = _mm512_unpacklo_pd(r4, r5), t5 = _mm512_unpackhi_pd(r4, r5);
        const __m512d t6 = _mm512_unpacklo_pd(r6, r7), t7 = _mm512_unpackhi_pd(r6, r7);
        // u0 = column 0 of rows 0-3, then column 4 of rows 0-3; and so on.
        const __m512d u0 = _mm512_permutex2var_pd(t0, pick_even_pairs, t2);
        const __m512d u1 = _mm512_permutex2var_pd(t1, pick_even_pairs, t3);
        const __m512d u2 = _mm512_permutex2var_pd(t0, pick_odd_pairs, t2);
        const __m512d u3 = _mm512_permutex2var_pd(t1, pick_odd_pairs, t3);
        const __m512d u4 = _mm512_permutex2var_pd(t4, pick_even_pairs, t6);
        const __m512d u5 = _mm512_permutex2var_pd(t5, pick_even_pairs, t7);
        const __m512d u6 = _mm512_permutex2var_pd(t4, pick_odd_pairs, t6);
        const __m512d u7 = _mm512_permutex2var_pd(t5, pick_odd_pairs, t7);
        // ck = column k of all eight rows.
        const __m512d c0 = _mm512_permutex2var_pd(u0, pick_low_halves, u4);
        const __m512d c1 = _mm512_permutex2var_pd(u1, pick_low_halves, u5);
        const __m512d c2 = _mm512_permutex2var_pd(u2, pick_low_halves, u6);
        const __m512d c3 = _mm512_permutex2var_pd(u3, pick_low_halves, u7);
        const __m512d c4 = _mm512_permutex2var_pd(u0, pick_high_halves, u4);
        const __m512d c5 = _mm512_permutex2var_pd(u1, pick_high_halves, u5);
        const __m512d c6 = _mm512_permutex2var_pd(u2, pick_high_halves, u6);
        const __m512d c7 = _mm512_permutex2var_pd(u3, pick_high_halves, u7);
        s = step8(s, _mm512_set1_pd(b[j]), c0);
        s = step8(s, _mm512_set1_pd(b[j + 1]), c1);
        s = step8(s, _mm512_set1_pd(b[j + 2]), c2);
        s = step8(s, _mm512_set1_pd(b[j + 3]), c3);
        s = step8(s, _mm512_set1_pd(b[j + 4]), c4);
        s = step8(s, _mm512_set1_pd(b[j + 5]), c5);
        s = step8(s, _mm512_set1_pd(b[j + 6]), c6);
        s = step8(s, _mm512_set1_pd(b[j + 7]), c7);
    }
    alignas(64) double sums[8];
    _mm512_store_pd(sums, s);
    finish_rows_vex(rows, b, j, n, sums, 8, out);
}

}  // namespace

AVX512_FN void rows8_avx512(const double *const *rows, const double *b, size_t n, double *out,
                            const double *const *next)
{
    if (next != nullptr) return rows8_body<true>(rows, b, n, out, next);
    rows8_body<false>(rows, b, n, out, nullptr);
}
