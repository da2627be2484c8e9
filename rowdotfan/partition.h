// Which rows of A each rank owns, and the element counts that move them.
// Plain ints throughout: MPI counts and displacements are 32-bit signed.
#pragma once

// Splits m >= 1 rows over p >= 1 ranks in rank order: the first m % p ranks
// get one row more. Fills counts[p] (rows owned) and displs[p] (first row);
// ranks beyond m own none and start at m.
void partition_rows(int m, int p, int *counts, int *displs);

// sendcounts[i] = counts[i] * n and senddispls[i] = displs[i] * n for every
// rank in order. Returns 0, or -1 with *bad_rank set to the first rank whose
// block or start offset does not fit an int (later entries are not filled).
// Every rank computes the same verdict without communicating.
int size_transfers(const int *counts, const int *displs, int n, int p, int *sendcounts,
                   int *senddispls, int *bad_rank);
