// Rows four at a time, one per lane of a 256-bit vector. A 4 x 4 tile of A is
// loaded row-wise and transposed in registers, so that vector k holds column
// j + k of the four rows; then each lane does s = B[j+k] * A[i][j+k] + s for
// k = 0..3 in order, a multiply and a separate add, exactly as the reference.
// Only intrinsics and static helpers here: nothing with external linkage
// from a shared header may be compiled for AVX2 and then picked by the
// linker for the scalar path.
#include <immintrin.h>

#include "exact_step_x86.h"
#include "kernels_x86.h"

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

AVX2_FN void rows4(const double *const *rows, const double *b, size_t n, double *out)
{
    __m256d s = _mm256_setzero_pd();
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d r0 = _mm256_loadu_pd(rows[0] + j), r1 = _mm256_loadu_pd(rows[1] + j);
        const __m256d r2 = _mm256_loadu_pd(rows[2] + j), r3 = _mm256_loadu_pd(rows[3] + j);
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        const __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20);
        const __m256d c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
        const __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31);
        const __m256d c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
        s = step4(s, _mm256_broadcast_sd(b + j), c0);
        s = step4(s, _mm256_broadcast_sd(b + j + 1), c1);
        s = step4(s, _mm256_broadcast_sd(b + j + 2), c2);
        s = step4(s, _mm256_broadcast_sd(b + j + 3), c3);
    }
    alignas(32) double sums[4];
    _mm256_store_pd(sums, s);
    finish_rows_vex(rows, b, j, n, sums, 4, out);
}

}  // namespace

AVX2_FN void multiply_rows_avx2(const Matrix *A, const Matrix *B, Matrix *C)
{
    const size_t r = A->rows, n = A->cols;
    const double *b = B->data;  // n x 1: contiguous
    size_t i = 0;
    for (; i + 4 <= r; i += 4) {
        double out[4];
        rows4(A->row_ptr + i, b, n, out);
        for (size_t k = 0; k < 4; k++) C->row_ptr[i + k][0] = out[k];
    }
    const double zero = 0.0;
    for (; i < r; i++) finish_rows_vex(A->row_ptr + i, b, 0, n, &zero, 1, C->row_ptr[i]);
}
