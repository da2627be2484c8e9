// The exact step on aarch64 (see exact_step.h): a separate fmul and fadd
// (never fmadd), operands pinned in the same order as on x86, since aarch64
// too picks between two NaNs by operand position.
#pragma once

static inline double exact_step(double s, double b, double a)
{
    double p, t;
    __asm__("fmul %d0, %d1, %d2" : "=w"(p) : "w"(b), "w"(a));  // p = b * a
    __asm__("fadd %d0, %d1, %d2" : "=w"(t) : "w"(p), "w"(s));  // t = p + s
    return t;
}
