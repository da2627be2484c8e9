/*
 * Row counts and starts come from one quotient and remainder; scaling them by n is done in 64
 * bits, so an overflow is seen before narrowing to int.
 */
#include <cstdint>

#include "partition.h"

void partition_rows(int m, int p, int *counts, int *displs)
{
    const int base = m / p, extra = m % p;
    int running = 0;
    for (int i = 0; i < p; i++) {
        // With m = 10 and p = 4, counts become 3, 3, 2, 2 and displs 0, 3, 6, 8.
        counts[i] = base + (i < extra ? 1 : 0);
        displs[i] = running;
        running += counts[i];
    }
}

int size_transfers(const int *counts, const int *displs, int n, int p, int *sendcounts,
                   int *senddispls, int *bad_rank)
{
    for (int i = 0; i < p; i++) {
        const int64_t count = static_cast<int64_t>(counts[i]) * n;
        const int64_t offset = static_cast<int64_t>(displs[i]) * n;
        if (count > INT32_MAX || offset > INT32_MAX) {
            *bad_rank = i;
            return -1;
        }
        sendcounts[i] = static_cast<int>(count);
        senddispls[i] = static_cast<int>(offset);
    }
    return 0;
}
