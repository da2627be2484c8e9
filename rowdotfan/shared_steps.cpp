// The steps both ways of bringing A's rows share: rank 0's shape check, the
// broadcast of the dimensions and of B, the row plan.
#include <mpi.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_lines.h"
#include "fan_state.h"
#include "host.h"
#include "messages.h"
#include "partition.h"

fan_outcome mpi_checked(int rc, const fan_job *job, const char *what)
{
    return mpi_call_failed(rc, job->rank, what) ? FAN_ABORT : FAN_OK;
}

fan_outcome mpi_checked_rank0(int rc, const fan_job *job, const char *line)
{
    if (rc == MPI_SUCCESS) return FAN_OK;
    if (job->rank == 0) fputs(line, stderr);
    return FAN_ABORT;
}

double fan_wtime() { return MPI_Wtime(); }

// Two arrays of p ints; 0, or -1 if either is missing (the caller frees
// whichever was allocated).
int alloc_int_pair(int p, int **a, int **b)
{
    *a = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(p)));
    *b = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(p)));
    return (*a != nullptr && *b != nullptr) ? 0 : -1;
}

// Rank 0: B n x 1, A with n columns.
fan_outcome check_shapes_rank0(const Matrix *B, size_t a_rows, size_t a_cols, fan_plan *plan)
{
    if (B->cols != 1) {
        fprintf(stderr, kept_line::FAN_B_NOT_A_VECTOR, B->rows, B->cols);
        return FAN_ABORT;
    }
    if (a_cols != B->rows) {
        fprintf(stderr, kept_line::FAN_SHAPES_MISMATCH, a_rows, a_cols, B->rows, B->cols);
        return FAN_ABORT;
    }
    // Both came from an int32 header, so they fit.
    plan->m = static_cast<int>(a_rows);
    plan->n = static_cast<int>(a_cols);
    return FAN_OK;
}

fan_outcome broadcast_inputs(const fan_job *job, fan_outcome rank0, Matrix *B, fan_plan *plan, fan_inputs *in)
{
    // A rank 0 that failed (its line said why) sends m = DIMS_FAILED: every
    // rank then ends together, and no abort can overtake that line on its
    // way through the launcher.
    if (job->rank == 0 && rank0 != FAN_OK) plan->m = DIMS_FAILED;
    fan_outcome o =
        mpi_checked_rank0(MPI_Bcast(&plan->m, 1, MPI_INT, 0, MPI_COMM_WORLD), job, kept_line::FAN_DIMS_BROADCAST);
    if (o != FAN_OK) return o;
    if (plan->m == DIMS_FAILED) return FAN_FINALIZE;
    o = mpi_checked_rank0(MPI_Bcast(&plan->n, 1, MPI_INT, 0, MPI_COMM_WORLD), job, kept_line::FAN_DIMS_BROADCAST);
    if (o != FAN_OK) return o;
    if (job->rank == 0) {
        // B is already n x 1: rank 0's copy is B itself.
        in->B_all = *B;
        memset(B, 0, sizeof *B);
    } else if (alloc_matrix(static_cast<size_t>(plan->n), 1, &in->B_all) != 0) {
        fprintf(stderr, fan_line::NO_MEMORY_FOR_B, job->rank, plan->n);
        return FAN_ABORT;
    }
    return mpi_checked(MPI_Bcast(in->B_all.data, plan->n, MPI_DOUBLE, 0, MPI_COMM_WORLD), job, "MPI_Bcast for B");
}

fan_outcome plan_rows(const fan_job *job, fan_plan *plan)
{
    if (alloc_int_pair(job->p, &plan->counts, &plan->displs) != 0) {
        fprintf(stderr, fan_line::NO_MEMORY_FOR_COUNTS, job->rank);
        return FAN_ABORT;
    }
    partition_rows(plan->m, job->p, plan->counts, plan->displs);
    return FAN_OK;
}

void free_plan(fan_plan *plan)
{
    free(plan->counts);
    free(plan->displs);
    plan->counts = plan->displs = nullptr;
}

void free_inputs(fan_inputs *in)
{
    free_matrix(&in->A_local);
    free_matrix(&in->B_all);
    free_matrix(&in->C_local);
}

fan_outcome alloc_c_local(const fan_job *job, const fan_plan *plan, Matrix *C_local)
{
    const int local = plan->counts[job->rank];
    if (alloc_matrix(static_cast<size_t>(local), 1, C_local) == 0) return FAN_OK;
    fprintf(stderr, fan_line::NO_MEMORY_FOR_C_LOCAL, job->rank, local);
    return FAN_ABORT;
}

void report_changed_rank0(const char *path)
{
    io_failure f = {};
    f.kind = IO_CHANGED;
    report_io_rank0(path, f);
}

int read_mode_rank0()
{
    const char *mode = getenv("ROWDOTFAN_READ");
    if (mode == nullptr || strcmp(mode, "scatter") == 0) return 0;
    if (strcmp(mode, "collective") == 0) return 1;
    fprintf(stderr, kept_line::FAN_READ_MODE, mode);
    return -1;
}

int budget_rank0(uint64_t *budget, budget_bound *bound)
{
    if (memory_budget(budget, bound) == 0) return 0;
    fprintf(stderr, kept_line::FAN_MEMORY_LIMIT, getenv("ROWDOT_MEMORY_LIMIT"));
    return -1;
}

fan_outcome ranks_sharing_host(const fan_job *job, int *q)
{
    // By the names the ranks' hosts give: rank 0's goes to all, and rank 0
    // counts those that share it (a new communicator split by host would be
    // simpler, but Open MPI 4.1 over TCP can crash making one).
    char host0[MPI_MAX_PROCESSOR_NAME + 1] = {}, mine[MPI_MAX_PROCESSOR_NAME + 1] = {};
    int length = 0;
    const int named = MPI_Get_processor_name(mine, &length) == MPI_SUCCESS ? 1 : 0;
    if (job->rank == 0) memcpy(host0, mine, sizeof host0);
    fan_outcome o = mpi_checked(MPI_Bcast(host0, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, 0, MPI_COMM_WORLD), job,
                                "MPI_Bcast of rank 0's host name");
    if (o != FAN_OK) return o;
    // Where a name cannot be had, the rank counts as sharing the host.
    const int same = !named || host0[0] == '\0' || strcmp(host0, mine) == 0 ? 1 : 0;
    int sharing = job->p;
    o = mpi_checked(MPI_Reduce(&same, &sharing, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD), job,
                    "MPI_Reduce of the ranks on rank 0's host");
    *q = job->rank == 0 ? sharing : job->p;
    return o;
}

// Rank 0's inputs may be mapped and were read by the sends and the
// kernel: a file a writer reached meanwhile means a result that must not be
// written. Their leases go back here, at the end of the read (whose pieces
// were multiplied as they came), before C (maybe one of them) is written.
// Every rank that mapped its rows (a collective read) holds a lease of its
// own: all give them back, rank 0 speaks for them, and all end together.
fan_outcome check_inputs(const fan_job *job, fan_inputs *in)
{
    // Bit 1: A changed on some rank; bit 2: B changed (rank 0 alone has B's file).
    int mine = release_input(&in->A_local) != 0 ? 1 : 0, verdict = 0;
    if (job->rank == 0 && release_input(&in->B_all) != 0) mine |= 2;
    const fan_outcome o = mpi_checked(MPI_Allreduce(&mine, &verdict, 1, MPI_INT, MPI_BOR, MPI_COMM_WORLD), job,
                                      "MPI_Allreduce of the input verdict");
    if (o != FAN_OK) return o;
    if (job->rank == 0 && (verdict & 1)) report_changed_rank0(job->path_a);
    if (job->rank == 0 && (verdict & 2)) report_changed_rank0(job->path_b);
    return verdict != 0 ? FAN_FINALIZE : FAN_OK;
}
