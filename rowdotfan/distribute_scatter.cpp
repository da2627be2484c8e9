// The default way of distributing A: rank 0 reads both inputs, checks
// them, and sends every other rank its rows of A a piece at a time, which
// that rank multiplies as they arrive in buffers it reuses
// (distribute_stream.cpp): no rank but rank 0 ever holds more of A than two
// pieces, whatever A's size and however rank 0 reads it.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_lines.h"
#include "fan_state.h"
#include "host.h"
#include "messages.h"
#include "partition.h"

namespace {

// What the distribution holds until the rows are out: rank 0's inputs as
// read (A held, or open to be streamed) and the transfer sizes.
struct scatter_work {
    Matrix A, B;
    input_stream A_stream;  // instead of A, for an A that is streamed
    int *sendcounts, *senddispls;
};

// Rank 0: both inputs, checked against each other; A opened the way the
// library chooses for it (held, or open to be streamed), before B is read,
// so that the shape checked against B and sent to every rank is the one of
// the A that is read.
fan_outcome read_inputs_rank0(const fan_job *job, scatter_work *w, fan_plan *plan)
{
    io_failure f = {};
    // The budget is the host's: beside rank 0's A, B and the gather of C
    // (its rows of C, the gather's buffer and the record written), every
    // rank on the host holds B and its rows of C, with their row tables,
    // and receives its rows of each piece into two buffers, while rank 0's
    // stream keeps a split stream's pieces.
    const uint64_t q = static_cast<uint64_t>(job->host_ranks > 0 ? job->host_ranks : 1);
    const run_memory beside = {5 * sizeof(double), 2 * sizeof(double) * q,
                               (job->p > 1 ? SPLIT_STREAM_BUFFERS : 2) + 2 * static_cast<size_t>(q - 1)};
    const int opened = open_input(job->path_a, job->budget, job->bound, &beside, &w->A_stream, &w->A, &f);
    report_io_rank0(job->path_a, f);  // also a close that failed after a read
    if (opened != 0) return FAN_ABORT;
    if (read_matrix_rank0(job->path_b, &w->B) != 0) return FAN_ABORT;
    return check_shapes_rank0(&w->B, w->A_stream.rows, w->A_stream.cols, plan);
}

// The scatter's counts are 32-bit element counts: every rank checks the
// same limit and all leave together when a block does not fit.
fan_outcome size_scatter(const fan_job *job, const fan_plan *plan, scatter_work *w)
{
    if (alloc_int_pair(job->p, &w->sendcounts, &w->senddispls) != 0) {
        fprintf(stderr, fan_line::NO_MEMORY_FOR_SEND_COUNTS, job->rank);
        return FAN_ABORT;
    }
    int bad_rank = 0;
    if (size_transfers(plan->counts, plan->displs, plan->n, job->p, w->sendcounts, w->senddispls, &bad_rank) !=
        0) {
        if (job->rank == 0) fprintf(stderr, kept_line::FAN_PAST_MPI_INT, bad_rank);
        return FAN_FINALIZE;
    }
    return FAN_OK;
}

}  // namespace

fan_outcome distribute_by_scatter(const fan_job *job, fan_plan *plan, fan_inputs *in)
{
    scatter_work w = {};
    fan_outcome o = job->rank == 0 ? read_inputs_rank0(job, &w, plan) : FAN_OK;
    // The others wait in the dims' broadcast: it carries rank 0's failure.
    o = broadcast_inputs(job, o, &w.B, plan, in);
    if (o == FAN_OK) o = plan_rows(job, plan);
    // The limits of a scatter of whole blocks hold although the pieces
    // would fit: whether a job runs must not depend on the memory of the
    // host it runs on, nor on how rank 0 reads A.
    if (o == FAN_OK) o = size_scatter(job, plan, &w);
    if (o == FAN_OK) o = send_rows_from_rank0(job, plan, &w.A, &w.A_stream, in);
    io_failure ignored = {};
    close_input_stream(&w.A_stream, &ignored);  // on a failure: its lease goes back
    free_matrix(&w.A);
    free_matrix(&w.B);
    free(w.sendcounts);
    free(w.senddispls);
    return o;
}
