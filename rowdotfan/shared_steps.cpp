// The steps both ways of distributing A share: rank 0's shape check, the
// broadcast of the dimensions and of B, the row plan.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_state.h"
#include "partition.h"

// Two arrays of p ints; 0, or -1 if either is missing (the caller's
// release_all frees whichever was allocated).
int alloc_int_pair(int p, int **a, int **b)
{
    *a = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(p)));
    *b = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(p)));
    return (*a != nullptr && *b != nullptr) ? 0 : -1;
}

// Rank 0: B n x 1, A with n columns.
fan_outcome check_shapes_rank0(fan_state *s, size_t a_rows, size_t a_cols)
{
    if (s->B.cols != 1) {
        fprintf(stderr, "Rank0: Error: B must be n x 1, but is %zu x %zu\n", s->B.rows, s->B.cols);
        return FAN_ABORT;
    }
    if (a_cols != s->B.rows) {
        fprintf(stderr, "Rank0: Error: A(%zu x %zu) and B(%zu x %zu) mismatch (need A.cols==B.rows)\n",
                a_rows, a_cols, s->B.rows, s->B.cols);
        return FAN_ABORT;
    }
    // Both came from an int32 header, so they fit.
    s->m = static_cast<int>(a_rows);
    s->n = static_cast<int>(a_cols);
    return FAN_OK;
}

fan_outcome broadcast_inputs(fan_state *s)
{
    if (MPI_Bcast(&s->m, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS ||
        MPI_Bcast(&s->n, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        if (s->rank == 0) fprintf(stderr, "MPI_Bcast of dims failed.\n");
        return FAN_ABORT;
    }
    if (s->rank == 0) {
        // B is already n x 1: rank 0's copy is B itself.
        s->B_all = s->B;
        memset(&s->B, 0, sizeof s->B);
    } else if (alloc_matrix(static_cast<size_t>(s->n), 1, &s->B_all) != 0) {
        fprintf(stderr, "Rank %d: alloc_matrix for B(%d x 1) failed.\n", s->rank, s->n);
        return FAN_ABORT;
    }
    if (MPI_Bcast(s->B_all.data, s->n, MPI_DOUBLE, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Bcast for B failed.\n", s->rank);
        return FAN_ABORT;
    }
    return FAN_OK;
}

fan_outcome plan_rows(fan_state *s)
{
    if (alloc_int_pair(s->p, &s->counts, &s->displs) != 0) {
        fprintf(stderr, "Rank %d: malloc counts/displs failed.\n", s->rank);
        return FAN_ABORT;
    }
    partition_rows(s->m, s->p, s->counts, s->displs);
    return FAN_OK;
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
    fprintf(stderr, "Error: ROWDOTFAN_READ must be 'scatter' or 'collective', not '%s'.\n", mode);
    return -1;
}
