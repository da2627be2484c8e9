// The default way of distributing A: rank 0 reads both inputs, checks
// them, and scatters contiguous blocks of A's rows straight out of its own
// copy (mapped or read), keeping the first block where it is.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_state.h"
#include "partition.h"

namespace {

// Rank 0: both inputs, checked against each other.
fan_outcome read_inputs_rank0(fan_state *s)
{
    if (read_matrix_rank0(s->path_a, &s->A) != 0) return FAN_ABORT;
    if (read_matrix_rank0(s->path_b, &s->B) != 0) return FAN_ABORT;
    return check_shapes_rank0(s, s->A.rows, s->A.cols);
}

// The scatter's counts are 32-bit element counts: every rank checks the
// same limit and all leave together when a block does not fit.
fan_outcome size_scatter(fan_state *s)
{
    if (alloc_int_pair(s->p, &s->sendcounts, &s->senddispls) != 0) {
        fprintf(stderr, "Rank %d: malloc sendcounts/displs for A failed.\n", s->rank);
        return FAN_ABORT;
    }
    int bad_rank = 0;
    if (size_transfers(s->counts, s->displs, s->n, s->p, s->sendcounts, s->senddispls, &bad_rank) != 0) {
        if (s->rank == 0) fprintf(stderr, "Error: message size exceeds MPI int on rank %d.\n", bad_rank);
        return FAN_FINALIZE;
    }
    return FAN_OK;
}

fan_outcome scatter_rows(fan_state *s)
{
    const int local = s->counts[s->rank];
    if (s->rank != 0) {
        if (alloc_matrix(static_cast<size_t>(local), static_cast<size_t>(s->n), &s->A_local) != 0) {
            fprintf(stderr, "Rank %d: alloc_matrix A_local(%d x %d) failed.\n", s->rank, local, s->n);
            return FAN_ABORT;
        }
        populate_matrix(&s->A_local);  // about to be filled by the scatter
    }
    // The row blocks go straight out of A's contiguous element area; rank 0's
    // own rows, the first ones, stay where they were read.
    if (MPI_Scatterv(s->rank == 0 ? s->A.data : nullptr, s->sendcounts, s->senddispls, MPI_DOUBLE,
                     s->rank == 0 ? MPI_IN_PLACE : s->A_local.data, local * s->n, MPI_DOUBLE, 0,
                     MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Scatterv of A failed.\n", s->rank);
        return FAN_ABORT;
    }
    if (s->rank == 0) {
        // Rank 0's block is A cut down to its rows: the rest of A goes back
        // to the system now, not after the compute.
        s->A_local = s->A;
        memset(&s->A, 0, sizeof s->A);
        keep_leading_rows(&s->A_local, static_cast<size_t>(local));
    }
    return FAN_OK;
}

}  // namespace

fan_outcome distribute_by_scatter(fan_state *s)
{
    fan_outcome o = s->rank == 0 ? read_inputs_rank0(s) : FAN_OK;
    if (o == FAN_OK) o = broadcast_inputs(s);
    if (o == FAN_OK) o = plan_rows(s);
    if (o == FAN_OK) o = size_scatter(s);
    if (o == FAN_OK) o = scatter_rows(s);
    return o;
}
