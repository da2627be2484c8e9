// Filling a matrix with uniform pseudo-random values.
#pragma once

#include <cstdint>

#include "c_rand.h"
#include "matrix.h"

// One draw from [lower, upper]: (upper - lower) * (r / 2147483647.0) + lower
// for the next rand() result r, each operation rounded on its own. r = 0
// gives exactly lower. Infinite or NaN bounds propagate; nothing is clamped.
double rand_uniform(double lower, double upper);

// What rand_uniform makes of bounds that give no usable values: a line for
// stderr ("Warning: ...", ending in a newline) saying why and what every
// element will be, or null for bounds whose difference is finite.
const char *bounds_warning(double lower, double upper);

// The seed: the clock's seconds, replaced by four bytes of /dev/urandom when
// the device can be read.
uint32_t choose_seed();

// The next count elements of a stream seeded with c_rand_seed: exactly the
// values that srand(seed) and then rand_uniform(lower, upper) per element
// would give, but generated inline and in batches. Does not touch the C
// library's rand() state.
void fill_next(c_rand_stream *st, double lower, double upper, double *out, size_t count);

// Fills m in row-major (file) order from a stream seeded with seed.
void fill_uniform(Matrix *m, uint32_t seed, double lower, double upper);
