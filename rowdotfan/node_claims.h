// Rows claimed as they go: on one host, where every rank can map all of A
// (its own open file, or the one rank 0 holds open), the ranks take A's rows
// in chunks off one shared counter, in file order, rather than each
// multiplying a fixed block.
//
// The cores of a node do not reach memory equally fast: on the 15-core EPYC
// guest, with every core reading its own 286 MB of a warm 4 GiB A, three
// cores finished in 9 ms and three took 34 ms, every run, so fixed blocks
// end when the slowest core ends (31 ms), while chunks of 8 MiB taken off a
// counter end together at 26-27 ms. Each row is still multiplied whole by
// the same kernel, so C is the same bits whichever rank takes a row. The
// counter lives in an MPI window of shared memory on rank 0; each rank
// writes the rows it takes into a C of its own, zero elsewhere, and a
// reduce-scatter by bitwise or hands every rank its block of C exactly (a
// row's bits or'ed with zeros are its bits, -0 and NaNs included), so that
// the gather of C is the one both ways share. (C in the window would be
// one copy, but the window is a file of the MPI's, under the file-size
// limit and the size of /dev/shm.)
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>

#include "fan_state.h"
#include "kernels.h"
#include "matrix.h"

// A chunk: as many whole rows as fit this many bytes, but no more than an
// eighth of a rank's share, so that the last chunks taken are small beside
// the whole (one row at least).
const size_t CLAIM_BYTES = size_t{8} << 20;
const size_t CLAIMS_PER_RANK = 8;

// Rows per chunk of an m x cols A shared by p ranks.
size_t claim_rows(size_t m, size_t cols, int p);

// What claims hold beside a way's own: every rank on the host a whole C of
// its own (bytes per row of A).
uint64_t claims_memory_per_row(int host_ranks);

// Every rank, together, each with all of A's rows in *A (mapped, their
// pages brought in as they are read): chunks claimed until none are left,
// each multiplied by the sink's B, the kernel's time added to
// sink->kernel_s, and then this rank's block of C in the sink's C (*claimed
// 1).
// Where the MPI or the memory cannot give the window and the C on every
// rank, nothing is done (*claimed 0, on every rank). FAN_ABORT only where an
// MPI call that the ranks agree by fails.
fan_outcome pass_rows_claimed(const fan_job *job, const fan_plan *plan, const Matrix *A, piece_product *sink,
                              int *claimed);
