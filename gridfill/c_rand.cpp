#include <cstring>

#include "c_rand.h"

namespace {

const size_t LAG = 31, SHORT_LAG = 3;
const int WARM_UP = 310;  // results srand() discards
const size_t BATCH = 1024;

}  // namespace

void c_rand_seed(c_rand_stream *st, uint32_t seed)
{
    // glibc's seeding: a Park-Miller sequence from the seed (0 counts as 1),
    // computed with its 32-bit Schrage steps, including their wrap-around for
    // seeds of 2^31 and above.
    if (seed == 0) seed = 1;
    int32_t table[LAG];
    table[0] = static_cast<int32_t>(seed);
    int32_t word = static_cast<int32_t>(seed);
    for (size_t i = 1; i < LAG; i++) {
        const long hi = word / 127773, lo = word % 127773;
        word = static_cast<int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        table[i] = word;
    }
    // glibc starts its two pointers 3 apart in that table; laid out as one
    // flat sequence, the history reads table[3..30] then table[0..2].
    for (size_t i = 0; i < LAG; i++) st->lag[i] = static_cast<uint32_t>(table[(i + SHORT_LAG) % LAG]);
    int32_t discard[WARM_UP];
    c_rand_next(st, discard, WARM_UP);
}

namespace {

// Unrolled six times, x[i] = x[i-31] + x[i-3] reads no value of the last 17:
// x[i] = x[i-31] + x[i-34] + x[i-37] + x[i-40] + x[i-43] + x[i-46] + x[i-18]
// (mod 2^32, where every order of the additions gives the same word), so 16
// of them at a time form one vector step. The first 15 of a batch reach
// further back than the history held, and take the plain step.
const size_t UNROLLED_FROM = 15;

#if defined(__x86_64__)
#define RAND_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define RAND_CLONES
#endif
RAND_CLONES
void next_batch(uint32_t *__restrict buf, int32_t *__restrict out, size_t n)
{
    const size_t plain = n < UNROLLED_FROM ? n : UNROLLED_FROM;
    for (size_t k = 0; k < plain; k++) {
        const uint32_t v = buf[k] + buf[LAG + k - SHORT_LAG];
        buf[LAG + k] = v;
        out[k] = static_cast<int32_t>(v >> 1);
    }
    for (size_t k = plain; k < n; k++) {
        const uint32_t v = buf[k] + buf[k - 3] + buf[k - 6] + buf[k - 9] + buf[k - 12] + buf[k - 15] + buf[k + 13];
        buf[LAG + k] = v;
        out[k] = static_cast<int32_t>(v >> 1);
    }
}

}  // namespace

void c_rand_next(c_rand_stream *st, int32_t *out, size_t count)
{
    uint32_t buf[LAG + BATCH];
    memcpy(buf, st->lag, sizeof st->lag);
    while (count > 0) {
        const size_t n = count < BATCH ? count : BATCH;
        next_batch(buf, out, n);
        memmove(buf, buf + n, LAG * sizeof buf[0]);
        out += n;
        count -= n;
    }
    memcpy(st->lag, buf, sizeof st->lag);
}
