// How much memory a run may still use, and whether an input fits in it.
//
// A matrix that does not fit is better read once, piece by piece, than
// mapped whole: a mapping larger than the memory the run may use makes the
// kernel read the file from disk about twice, throwing pages out as it
// brings the next ones in.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes this process can still bring into memory without pushing anything
// out that it needs: the smallest of MemAvailable, what the memory cgroup
// limits of this process and its ancestors leave (v1 or v2; the page cache
// they hold counts as free, since it can be reclaimed), and
// ROWDOT_MEMORY_LIMIT (bytes, or with a K, M or G suffix for binary
// multiples: for a run that should use less than the system would let it).
// UINT64_MAX when nothing says. 0, or -1 if ROWDOT_MEMORY_LIMIT is set but
// not such a size (*budget untouched).
int memory_budget(uint64_t *budget);

// How an input of `bytes`, in rows of `row_bytes`, is best read within
// `budget`: 0 to hold it whole (it fits in seven eighths of the budget,
// which is an estimate; or its rows are too long for two pieces to fit in a
// quarter of it), else the size of the pieces to stream it in: a few tens
// of MiB, less for a small budget, and never less than one row.
size_t stream_piece_for(uint64_t bytes, size_t row_bytes, uint64_t budget);
