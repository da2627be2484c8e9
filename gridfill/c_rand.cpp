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

void c_rand_next(c_rand_stream *st, int32_t *out, size_t count)
{
    uint32_t buf[LAG + BATCH];
    memcpy(buf, st->lag, sizeof st->lag);
    while (count > 0) {
        const size_t n = count < BATCH ? count : BATCH;
        // The three latest values stay in registers: read back from memory,
        // each would wait on the store of three steps before.
        uint32_t back3 = buf[LAG - 3], back2 = buf[LAG - 2], back1 = buf[LAG - 1];
        for (size_t k = 0; k < n; k++) {
            const uint32_t v = buf[k] + back3;
            buf[LAG + k] = v;
            out[k] = static_cast<int32_t>(v >> 1);
            back3 = back2;
            back2 = back1;
            back1 = v;
        }
        memmove(buf, buf + n, LAG * sizeof buf[0]);
        out += n;
        count -= n;
    }
    memcpy(st->lag, buf, sizeof st->lag);
}
