// The C library's default rand() sequence, generated inline. glibc's rand()
// is an additive lagged-Fibonacci generator (x[i] = x[i-31] + x[i-3] mod
// 2^32, result x[i] >> 1) behind a lock taken on every call; producing the
// same numbers here, in batches, costs a fraction of a nanosecond each.
#pragma once

#include <cstddef>
#include <cstdint>

struct c_rand_stream {
    uint32_t lag[31];  // the last 31 values of the recurrence, oldest first
};

// The state srand(seed) leaves behind.
void c_rand_seed(c_rand_stream *st, uint32_t seed);

// The next count results that rand() would return, into out.
void c_rand_next(c_rand_stream *st, int32_t *out, size_t count);
