// The default way of distributing A: rank 0 reads both inputs, checks
// them, and scatters contiguous blocks of A's rows straight out of its own
// copy (mapped or read), keeping the first block where it is.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_state.h"
#include "host.h"
#include "partition.h"

namespace {

// What the scatter holds until the rows are out: rank 0's inputs as read
// and the transfer sizes.
struct scatter_work {
    Matrix A, B;
    input_stream A_stream;  // instead of A, for an A to be streamed
    int *sendcounts, *senddispls;
};

// Rank 0: both inputs, checked against each other; A held, or only opened
// and checked where it is to be streamed. Whether it is streamed is settled
// here, from its header, before B is read: where its rows turn out too long
// to stream, A is read whole at once, so that the shape checked against B
// and sent to every rank is the held A's own (the path may name another file
// by the time it would be read again). Every rank reaches the same verdict
// from m and n (fan_piece_bytes).
fan_outcome read_inputs_rank0(const fan_job *job, scatter_work *w, fan_plan *plan)
{
    size_t rows = 0, cols = 0;
    int held_after_all = 0;
    if (job->stream_budget > 0) {
        io_failure f = {};
        if (open_input_stream(job->path_a, &w->A_stream, &f) != 0) {
            report_io_rank0(job->path_a, f);
            return FAN_ABORT;
        }
        rows = w->A_stream.rows;
        cols = w->A_stream.cols;
        if (stream_piece_for(rows * cols * sizeof(double), cols * sizeof(double), job->stream_budget) == 0) {
            close_input_stream(&w->A_stream, &f);
            held_after_all = 1;
        }
    }
    if (w->A_stream.state == nullptr) {
        if (read_matrix_rank0(job->path_a, &w->A) != 0) return FAN_ABORT;
        // Another shape than the one just opened: the file was replaced in
        // between, and the verdict on streaming no longer holds for it.
        if (held_after_all && (w->A.rows != rows || w->A.cols != cols)) {
            report_changed_rank0(job->path_a);
            return FAN_ABORT;
        }
        rows = w->A.rows;
        cols = w->A.cols;
    }
    if (read_matrix_rank0(job->path_b, &w->B) != 0) return FAN_ABORT;
    return check_shapes_rank0(&w->B, rows, cols, plan);
}

// The scatter's counts are 32-bit element counts: every rank checks the
// same limit and all leave together when a block does not fit.
fan_outcome size_scatter(const fan_job *job, const fan_plan *plan, scatter_work *w)
{
    if (alloc_int_pair(job->p, &w->sendcounts, &w->senddispls) != 0) {
        fprintf(stderr, "Rank %d: malloc sendcounts/displs for A failed.\n", job->rank);
        return FAN_ABORT;
    }
    int bad_rank = 0;
    if (size_transfers(plan->counts, plan->displs, plan->n, job->p, w->sendcounts, w->senddispls, &bad_rank) !=
        0) {
        if (job->rank == 0) fprintf(stderr, "Error: message size exceeds MPI int on rank %d.\n", bad_rank);
        return FAN_FINALIZE;
    }
    return FAN_OK;
}

fan_outcome scatter_rows(const fan_job *job, const fan_plan *plan, scatter_work *w, fan_inputs *in)
{
    const int local = plan->counts[job->rank];
    if (job->rank != 0) {
        if (alloc_matrix(static_cast<size_t>(local), static_cast<size_t>(plan->n), &in->A_local) != 0) {
            fprintf(stderr, "Rank %d: alloc_matrix A_local(%d x %d) failed.\n", job->rank, local, plan->n);
            return FAN_ABORT;
        }
        populate_matrix(&in->A_local);  // about to be filled by the scatter
    }
    // The row blocks go straight out of A's contiguous element area; rank 0's
    // own rows, the first ones, stay where they were read.
    const fan_outcome o = mpi_checked(MPI_Scatterv(job->rank == 0 ? w->A.data : nullptr, w->sendcounts,
                                                   w->senddispls, MPI_DOUBLE,
                                                   job->rank == 0 ? MPI_IN_PLACE : in->A_local.data,
                                                   local * plan->n, MPI_DOUBLE, 0, MPI_COMM_WORLD),
                                      job, "MPI_Scatterv of A");
    if (o != FAN_OK) return o;
    if (job->rank == 0) {
        // Rank 0's block is A cut down to its rows: the rest of A goes back
        // to the system now, not after the compute.
        in->A_local = w->A;
        memset(&w->A, 0, sizeof w->A);
        keep_leading_rows(&in->A_local, static_cast<size_t>(local));
    }
    return FAN_OK;
}

}  // namespace

fan_outcome distribute_by_scatter(const fan_job *job, fan_plan *plan, fan_inputs *in)
{
    scatter_work w = {};
    fan_outcome o = job->rank == 0 ? read_inputs_rank0(job, &w, plan) : FAN_OK;
    if (o == FAN_OK) o = broadcast_inputs(job, &w.B, plan, in);
    if (o == FAN_OK) o = plan_rows(job, plan);
    // The scatter's limits hold for a streamed A too, although its pieces
    // would fit: whether a job runs must not depend on the memory of the
    // host it runs on.
    if (o == FAN_OK) o = size_scatter(job, plan, &w);
    const size_t piece = o == FAN_OK ? fan_piece_bytes(job, plan) : 0;
    if (o == FAN_OK && piece > 0) {
        o = stream_rows_from_rank0(job, plan, &w.A_stream, piece, in);
    } else if (o == FAN_OK) {
        o = scatter_rows(job, plan, &w, in);
    }
    io_failure ignored = {};
    close_input_stream(&w.A_stream, &ignored);  // on a failure: its lease goes back
    free_matrix(&w.A);
    free_matrix(&w.B);
    free(w.sendcounts);
    free(w.senddispls);
    return o;
}
