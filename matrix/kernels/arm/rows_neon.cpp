// Rows four at a time in two 128-bit vectors (rows 0-1 and 2-3), one row per
// lane. A 2 x 2 tile of each pair is loaded row-wise and transposed with zips
// so that a vector holds column j of both rows; then each lane does
// s = B[j] * A[i][j] + s in order, an fmul and a separate fadd with the
// operands pinned as in the scalar step, exactly as the reference.
#include <arm_neon.h>

#include "step_arm.h"
#include "rows_arm.h"

namespace {

inline float64x2_t step2(float64x2_t s, float64x2_t b, float64x2_t c)
{
    float64x2_t p, t;
    __asm__("fmul %0.2d, %1.2d, %2.2d" : "=w"(p) : "w"(b), "w"(c));
    __asm__("fadd %0.2d, %1.2d, %2.2d" : "=w"(t) : "w"(p), "w"(s));
    return t;
}

}  // namespace

// The rows ahead are not touched here: whether that helps has not been
// measured on Arm hardware.
void rows4_neon(const double *const *rows, const double *b, size_t n, double *out, const double *const *)
{
    float64x2_t s01 = vdupq_n_f64(0.0), s23 = vdupq_n_f64(0.0);
    size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const float64x2_t r0 = vld1q_f64(rows[0] + j), r1 = vld1q_f64(rows[1] + j);
        const float64x2_t r2 = vld1q_f64(rows[2] + j), r3 = vld1q_f64(rows[3] + j);
        const float64x2_t b0 = vdupq_n_f64(b[j]), b1 = vdupq_n_f64(b[j + 1]);
        s01 = step2(s01, b0, vzip1q_f64(r0, r1));
        s23 = step2(s23, b0, vzip1q_f64(r2, r3));
        s01 = step2(s01, b1, vzip2q_f64(r0, r1));
        s23 = step2(s23, b1, vzip2q_f64(r2, r3));
    }
    const double sums[4] = {vgetq_lane_f64(s01, 0), vgetq_lane_f64(s01, 1), vgetq_lane_f64(s23, 0),
                            vgetq_lane_f64(s23, 1)};
    for (size_t k = 0; k < 4; k++) {
        double acc = sums[k];
        for (size_t t = j; t < n; t++) acc = exact_step(acc, b[t], rows[k][t]);
        out[k] = acc;
    }
}

