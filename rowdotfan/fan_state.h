// The records rowdotfan's phases pass each other; each phase takes only the
// ones it uses.
#pragma once

#include <cstdint>

#include "kernels.h"
#include "matrix.h"
#include "matrix_input.h"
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

// What the kernel works on: B (rank 0: B as read; elsewhere a copy) and
// this rank's rows of C, which the row source fills as A's pieces arrive.
// A_local holds this rank's rows of A only where they stay held until the
// end of the read gives them back with their verdict (check_inputs): rank
// 0's held A cut down to its rows, or the rows a collective read mapped or
// copied.
struct fan_inputs {
    Matrix A_local, B_all;
    Matrix C_local;
};

// Rank 0's clock readings, and the kernel time of the slowest rank. The
// phases follow each other: the read from total_start to read_end (the
// kernel of every rank ran inside it, on its pieces as they came), the
// write from read_end to total_end.
struct fan_times {
    double total_start, read_end, total_end;
    double compute_max;
};

// Every rank: its C_local of plan->counts[rank] x 1.
fan_outcome alloc_c_local(const fan_job *job, const fan_plan *plan, Matrix *C_local);

// The one clock of every rank's phase and kernel times.
double fan_wtime();

// Every rank gives its inputs back once its kernel is done with them; rank
// 0 ends the job if any changed in use (FAN_FINALIZE, said already).
fan_outcome check_inputs(const fan_job *job, fan_inputs *in);
// write: C is gathered to rank 0 and written (write_phase.cpp).
fan_outcome write_phase(const fan_job *job, const fan_plan *plan, fan_inputs *in);

// The one policy for an MPI call's result: MPI_SUCCESS is FAN_OK; anything
// else is said as "Rank R: WHAT failed." and ends the job (FAN_ABORT), since
// the other ranks may be waiting inside that call or the next.
fan_outcome mpi_checked(int rc, const fan_job *job, const char *what);
// The same for a call whose failure has a line of its own, which rank 0
// alone prints (`line`, a whole line; the other ranks end without one).
fan_outcome mpi_checked_rank0(int rc, const fan_job *job, const char *line);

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
// learns it (*q; on the other ranks, p).
fan_outcome ranks_sharing_host(const fan_job *job, int *q);
