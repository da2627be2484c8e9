#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "c_rand.h"
#include "fill.h"
#include "gridfill_lines.h"

double rand_uniform(double lower, double upper)
{
    const double r = static_cast<double>(rand());
    const double unit = r / 2147483647.0;
    const double span = upper - lower;
    const double scaled = span * unit;
    return scaled + lower;
}

const char *bounds_warning(double lower, double upper)
{
    // NaN spreads through every operation; an infinite lower bound meets its
    // own opposite in the final addition (or 0 x inf at r = 0); an infinite
    // span alone gives inf, and NaN only where r = 0 makes it 0 x inf.
    if (std::isnan(lower)) return gridfill_line::LOWER_NAN;
    if (std::isnan(upper)) return gridfill_line::UPPER_NAN;
    if (std::isinf(lower)) return gridfill_line::LOWER_INFINITE;
    if (std::isinf(upper)) return gridfill_line::UPPER_INFINITE;
    if (std::isinf(upper - lower)) return gridfill_line::SPAN_OVERFLOWS;
    return nullptr;
}

uint32_t choose_seed()
{
    uint32_t seed = static_cast<uint32_t>(time(nullptr));
    FILE *dev = fopen("/dev/urandom", "rb");
    if (dev != nullptr) {
        // A failed read leaves the clock's seed; either is an acceptable seed.
        if (fread(&seed, sizeof seed, 1, dev) != 1) seed = static_cast<uint32_t>(time(nullptr));
        fclose(dev);
    }
    return seed;
}

namespace {

// rand_uniform's formula over a batch, each operation rounded on its own
// (no contraction is allowed anywhere in this build), so vector lanes give
// the very bits the scalar formula does; clones for wider vectors are picked
// at run time where the target has them (x86-64); elsewhere the compiler's
// own vectorization of the same loop.
#if defined(__x86_64__)
#define SCALE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define SCALE_CLONES
#endif
SCALE_CLONES
void scale_batch(const int32_t *raw, size_t count, double lower, double upper, double *out)
{
    const double span = upper - lower;
    for (size_t k = 0; k < count; k++) {
        const double unit = static_cast<double>(raw[k]) / 2147483647.0;
        out[k] = (span * unit) + lower;
    }
}

}  // namespace

void fill_next(c_rand_stream *st, double lower, double upper, double *out, size_t count)
{
    const size_t BATCH = 4096;
    int32_t raw[BATCH];
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < BATCH ? count - done : BATCH;
        c_rand_next(st, raw, n);
        scale_batch(raw, n, lower, upper, out + done);
        done += n;
    }
}

void fill_uniform(Matrix *m, uint32_t seed, double lower, double upper)
{
    // The element area is contiguous and row-major, so filling it in order
    // puts the draws in file order, as rand_uniform in a row loop would.
    c_rand_stream st;
    c_rand_seed(&st, seed);
    fill_next(&st, lower, upper, m->data, m->rows * m->cols);
}
