// What the process and its machine allow: the memory a run may use, the
// core's cache, a clock, and writes that fail instead of killing the
// process. Facts only: how a run spends them is the files wing's
// (matrix_input.h).
#pragma once

#include <cstddef>
#include <cstdint>

// What bounds the memory a run may use, for the line that names it.
enum budget_bound {
    BUDGET_UNBOUNDED = 0,  // nothing says: the budget is UINT64_MAX
    BUDGET_AVAILABLE,      // the machine's available memory (MemAvailable)
    BUDGET_CGROUP,         // a memory cgroup's limit
    BUDGET_LIMIT,          // ROWDOT_MEMORY_LIMIT
};

// Bytes this process can still bring into memory without pushing anything
// out that it needs: the smallest of MemAvailable, what the memory cgroup
// limits of this process and its ancestors leave (v1 or v2; the page cache
// they hold counts as free, since it can be reclaimed), and
// ROWDOT_MEMORY_LIMIT (bytes, or with a K, M or G suffix for binary
// multiples: for a run that should use less than the system would let it).
// UINT64_MAX when nothing says. 0 with *bound (where not null) saying which
// of them it is, or -1 if ROWDOT_MEMORY_LIMIT is set but not such a size
// (*budget untouched).
int memory_budget(uint64_t *budget, budget_bound *bound);

// The second-level cache of one core, in bytes: what a piece of A that is
// multiplied right after it is read should stay within. From the C
// library, else sysfs, else CORE_CACHE_GUESS. Asked once.
const size_t CORE_CACHE_GUESS = size_t{1} << 20;
size_t core_cache_bytes();

// Seconds on the monotonic clock; meaningful only as a difference. The one
// clock of the serial program, the generator and the benchmarks.
double now_sec();

// Writes that fail say so: ignores SIGPIPE and SIGXFSZ for the whole
// process, so that a write into a pipe whose reader has gone fails with
// EPIPE and one past the file-size limit (ulimit -f) with EFBIG, instead of
// a silent death by signal. Call once at start-up (after MPI_Init in an MPI
// program). 0, or -1 if the dispositions could not be set.
int ignore_write_signals();
