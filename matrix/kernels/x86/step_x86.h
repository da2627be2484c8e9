// The exact step on x86-64 (see exact_step.h): x86 returns the first
// operand's NaN when two meet, so the operands are pinned in assembly.
#pragma once

#include <cstddef>

// Legacy SSE2 encoding, for code built for any x86-64.
static inline double exact_step_sse(double s, double b, double a)
{
    double t = b;
    __asm__("mulsd %1, %0" : "+x"(t) : "x"(a));  // t = b * a
    __asm__("addsd %1, %0" : "+x"(t) : "x"(s));  // t = t + s
    return t;
}

static inline double exact_step(double s, double b, double a) { return exact_step_sse(s, b, a); }

// VEX encoding, for code inside AVX functions (avoids SSE/AVX transitions).
static inline double exact_step_vex(double s, double b, double a)
{
    double p, t;
    __asm__("vmulsd %2, %1, %0" : "=x"(p) : "x"(b), "x"(a));  // p = b * a
    __asm__("vaddsd %2, %1, %0" : "=x"(t) : "x"(p), "x"(s));  // t = p + s
    return t;
}

// The vector paths' tails: carries each of `lanes` rows from its running sum
// in sums[k] through columns from..n-1, and stores the results in out[k].
static inline void finish_rows_vex(const double *const *rows, const double *b, size_t from, size_t n,
                                   const double *sums, size_t lanes, double *out)
{
    for (size_t k = 0; k < lanes; k++) {
        double acc = sums[k];
        for (size_t j = from; j < n; j++) acc = exact_step_vex(acc, b[j], rows[k][j]);
        out[k] = acc;
    }
}
