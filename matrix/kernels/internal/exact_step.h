// One step of a row's sum, s = (b * a) + s: the product rounded to double,
// then the sum rounded to double, never fused, and the operands in this
// order. The order matters only when two NaNs meet (which one survives), and
// C++ lets a compiler swap the operands of * and +, so each architecture pins
// it in assembly; every path of that architecture uses the same step.
//
// What is identical across machines: every result that is not a NaN, bit for
// bit, on every architecture. A NaN that comes from the inputs and meets no
// other NaN also keeps its bits. What is not: the bits of a NaN made by an
// invalid operation (inf * 0, inf - inf: negative on x86, positive on Arm),
// and which NaN survives when a signalling NaN meets another NaN.
#pragma once

#if defined(__x86_64__)
#include "step_x86.h"  // from the architecture's folder (a private include folder)
#elif defined(__aarch64__)
#include "step_arm.h"
#else
// Elsewhere no order is pinned: every result but the bits of a NaN that
// meets another NaN is still exact (the build never contracts).
static inline double exact_step(double s, double b, double a)
{
    const double p = b * a;
    return p + s;
}
#endif
