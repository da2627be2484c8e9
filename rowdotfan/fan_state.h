// The records rowdotfan's phases pass each other; each phase takes only the
// ones it uses.
#pragma once

#include <cstdint>

#include "kernels.h"
#include "matrix.h"
#include "matrix_io.h"
#include "messages.h"

// How a rank leaves: together with every other rank (finalize, status 1), or
// by taking the whole job down, for a failure the others cannot see and would
// otherwise wait on forever. FAN_LAST_FAILED is rank 0's alone, for its own
// work after every other rank is done (writing C): it still meets the others
// at the last barrier and then finalizes with status 1, so that its message
// reaches the launcher before the job ends (an abort can overtake it).
enum fan_outcome { FAN_OK, FAN_FINALIZE, FAN_ABORT, FAN_LAST_FAILED };

// Who this rank is and what the job works on; fixed for the run. The
// memory budget is rank 0's (UINT64_MAX: none), the same on every rank, and
// covers what every rank on rank 0's host holds (host_ranks of them, the
// same on every rank); what sets it is known on rank 0.
struct fan_job {
    int rank, p;
    const char *path_a, *path_b, *path_c;
    uint64_t budget;
    int host_ranks;
    budget_bound bound;
};

// The shape and every rank's rows, the same on every rank once planned.
struct fan_plan {
    int m, n;
    int *counts, *displs;  // rows per rank, first row per rank
};

// What the kernel works on: this rank's rows of A (rank 0: A cut down to
// its rows) and B (rank 0: B as read; elsewhere a copy). Where A came a piece
// at a time (always in the default mode), each piece was multiplied as it
// arrived: `streamed` is set, C_local holds this rank's rows of C already,
// kernel_s the kernel's time on them, and A_local is empty but on rank 0 of
// the default mode with A held (A cut down to its rows, kept for the verdict
// on the input).
struct fan_inputs {
    Matrix A_local, B_all;
    int streamed;
    Matrix C_local;
    double kernel_s;
};

// Rank 0's clock readings, and the compute time of the slowest rank.
struct fan_times {
    double total_start, read_start, read_end, write_start, write_end, total_end;
    double compute_max;
    int streamed;  // read_end - read_start includes the kernel's time
};

// The two ways of bringing A's rows to the ranks, each with its own checks
// on rank 0, its sizing and its transfer; either fills *plan and *in on every
// rank, and frees whatever else it used on every path. A failure is said
// once, where it happens.
// Rank 0 reads A and B and scatters A's rows (the default).
fan_outcome distribute_by_scatter(const fan_job *job, fan_plan *plan, fan_inputs *in);
// Rank 0 checks A and B; every rank reads its own rows of A from the file.
fan_outcome distribute_by_collective_read(const fan_job *job, fan_plan *plan, fan_inputs *in);
// The default way's transfer (distribute_stream.cpp), once the plan is made
// and the transfer sizes are checked: rank 0 goes through A a piece at a
// time (from *held where it holds A, else from its stream *a, open and
// unplanned), multiplies its own rows and sends every other rank its rows of
// each piece, which that rank multiplies as they arrive. Sets in->streamed
// and C_local on every rank; rank 0's A_local is the held A cut down to its
// rows (*held then empty).
fan_outcome send_rows_from_rank0(const fan_job *job, const fan_plan *plan, Matrix *held, input_stream *a,
                                 fan_inputs *in);
// Every rank: its C_local of plan->counts[rank] x 1, for a streamed A.
fan_outcome alloc_c_local(const fan_job *job, const fan_plan *plan, Matrix *C_local);
// What a collective read holds on rank 0's host beside A's elements.
run_memory collective_memory(const fan_job *job);
// The pieces a collective read streams A in past memory, the same on every
// rank once m and n are known: 0 to hold the rows (or stream them through
// the cache, each rank's own call).
size_t fan_piece_bytes(const fan_job *job, const fan_plan *plan);

// write: every rank gives its inputs back (rank 0 ends the job if any
// changed in use), then C is gathered to rank 0 and written
// (write_phase.cpp).
fan_outcome write_phase(const fan_job *job, const fan_plan *plan, fan_inputs *in, const Matrix *C_local,
                        fan_times *t);

// The one policy for an MPI call's result: MPI_SUCCESS is FAN_OK; anything
// else is said as "Rank R: WHAT failed." and ends the job (FAN_ABORT), since
// the other ranks may be waiting inside that call or the next. Where the
// job's messages name no rank (rank 0's own), the caller words it.
fan_outcome mpi_checked(int rc, const fan_job *job, const char *what);

// Whether this job of one process was started as one of several by a
// launcher that is not its MPI's (launcher_check.cpp): then 1, after one
// line on stderr from the process that launcher counts first, else 0.
int started_by_another_launcher(const fan_job *job);

// Steps both share (shared_steps.cpp).
// Two arrays of p ints; 0, or -1 if either is missing (the caller frees
// whichever was allocated).
int alloc_int_pair(int p, int **a, int **b);
// Rank 0: B is n x 1 and A (a_rows x a_cols) has n columns; sets m and n.
fan_outcome check_shapes_rank0(const Matrix *B, size_t a_rows, size_t a_cols, fan_plan *plan);
// m and n from rank 0 to all; in->B_all on every rank (rank 0: *B itself,
// taken over). `rank0`: how rank 0's own work before it went (on rank 0;
// FAN_OK elsewhere): where it failed, every rank learns it here and all end
// together (FAN_FINALIZE).
const int DIMS_FAILED = -1;
fan_outcome broadcast_inputs(const fan_job *job, fan_outcome rank0, Matrix *B, fan_plan *plan, fan_inputs *in);
// counts and displs: every rank's rows, the same on every rank.
fan_outcome plan_rows(const fan_job *job, fan_plan *plan);
void free_plan(fan_plan *plan);
void free_inputs(fan_inputs *in);

// Rank 0's line for an input that changed or could not be read while in
// use.
void report_changed_rank0(const char *path);

// Rank 0: how A is to be read, from ROWDOTFAN_READ (unset or "scatter":
// rank 0 reads and scatters; "collective": every rank reads its own rows).
// 0 or 1, or -1 after one line on stderr for any other value.
int read_mode_rank0();
// Rank 0: *budget and *bound its memory budget (host.h). 0, or -1 after one
// line on stderr for a ROWDOT_MEMORY_LIMIT that is not a size.
int budget_rank0(uint64_t *budget, budget_bound *bound);
// Every rank, together: how many ranks share rank 0's host, as rank 0
// learns it (p where that cannot be told; on the other ranks, p).
int ranks_sharing_host(const fan_job *job);
