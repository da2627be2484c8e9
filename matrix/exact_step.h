// One step of a row's sum, s = (b * a) + s, with each operation rounded to
// double and its operands in this order. The order of operands matters only
// when two NaNs meet: x86 returns the first operand's NaN. C++ lets the
// compiler swap the operands of * and +, so the order is pinned in assembly,
// the same in every path, and results agree bit for bit, NaN payloads too.
#pragma once

// Legacy SSE2 encoding, for code built for any x86-64.
static inline double exact_step_sse(double s, double b, double a)
{
    double t = b;
    __asm__("mulsd %1, %0" : "+x"(t) : "x"(a));  // t = b * a
    __asm__("addsd %1, %0" : "+x"(t) : "x"(s));  // t = t + s
    return t;
}

// VEX encoding, for code inside AVX functions (avoids SSE/AVX transitions).
static inline double exact_step_vex(double s, double b, double a)
{
    double p, t;
    __asm__("vmulsd %2, %1, %0" : "=x"(p) : "x"(b), "x"(a));  // p = b * a
    __asm__("vaddsd %2, %1, %0" : "=x"(t) : "x"(p), "x"(s));  // t = p + s
    return t;
}
