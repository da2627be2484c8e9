// The scatter's way for an A too large for rank 0's memory: rank 0 reads A
// once, a piece at a time, multiplies its own rows as they come and sends
// every other rank its rows of each piece, which that rank multiplies on
// arrival. No rank holds more of A than two pieces, and each page of A is
// read from disk once. Without a lease on A, rank 0 reads A again after the
// pass; where it changed meanwhile every rank makes the pass again, a
// bounded number of times, as for a held A's copy.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_state.h"

namespace {

// Rows [lo, hi) of the file: the part of rank r's block in the piece that
// starts at row `at` and holds `rows` rows (lo == hi if none).
struct row_span {
    size_t lo, hi;
};

row_span block_in(const fan_plan *plan, int r, size_t at, size_t rows)
{
    const size_t first = static_cast<size_t>(plan->displs[r]), end = first + static_cast<size_t>(plan->counts[r]);
    row_span s = {first > at ? first : at, end < at + rows ? end : at + rows};
    if (s.hi < s.lo) s.hi = s.lo;
    return s;
}

// Rows [from, from + count) of a piece, as a matrix of their own (no copy).
Matrix rows_of(const Matrix *piece, size_t from, size_t count)
{
    Matrix m = *piece;
    m.rows = count;
    m.row_ptr = piece->row_ptr + from;
    m.data = piece->row_ptr[from];
    return m;
}

double wtime() { return MPI_Wtime(); }

// Rank 0's sink: its own rows of each piece multiplied, the other ranks'
// rows sent, each piece's sends complete before its buffer is read into
// again (row_stream.h: two pieces later).
struct sender {
    const fan_job *job;
    const fan_plan *plan;
    piece_product own;
    MPI_Request *requests;  // p per buffer
    size_t piece_rows;
    int send_failed;
};

int wait_sends(sender *s, size_t k)
{
    if (MPI_Waitall(s->job->p, s->requests + (k % 2) * static_cast<size_t>(s->job->p), MPI_STATUSES_IGNORE) ==
        MPI_SUCCESS)
        return 0;
    s->send_failed = 1;
    return -1;
}

int send_piece(void *ctx, const Matrix *piece, size_t at)
{
    sender *s = static_cast<sender *>(ctx);
    const size_t k = at / s->piece_rows;
    MPI_Request *mine = s->requests + (k % 2) * static_cast<size_t>(s->job->p);
    for (int r = 0; r < s->job->p; r++) {
        mine[r] = MPI_REQUEST_NULL;
        const row_span b = block_in(s->plan, r, at, piece->rows);
        if (b.lo == b.hi) continue;
        const Matrix part = rows_of(piece, b.lo - at, b.hi - b.lo);
        if (r == 0) {
            multiply_piece(&s->own, &part, b.lo);
        } else if (MPI_Isend(part.data, static_cast<int>(part.rows * part.cols), MPI_DOUBLE, r, 0, MPI_COMM_WORLD,
                             &mine[r]) != MPI_SUCCESS) {
            s->send_failed = 1;
            return -1;
        }
    }
    // The piece before this one: its buffer is read into next.
    return k > 0 ? wait_sends(s, k - 1) : 0;
}

// Rank 0: one pass over A. 0, or FAN_ABORT after its line: the other ranks
// wait for rows that will not come.
fan_outcome send_pass_rank0(const fan_job *job, input_stream *a, sender *s)
{
    io_failure f = {};
    const int rc = input_stream_pass(a, send_piece, s, &f);
    const size_t pieces = a->pieces;
    if (rc == 0 && pieces > 0 && wait_sends(s, pieces - 1) != 0) s->send_failed = 1;
    if (rc == 0 && !s->send_failed) return FAN_OK;
    if (s->send_failed) {
        fprintf(stderr, "Rank 0: sending rows of A failed.\n");
    } else {
        report_io_rank0(job->path_a, f);
    }
    return FAN_ABORT;
}

// Another rank: its rows of every piece, received into two buffers in turn
// (the next one arriving while this one is multiplied).
fan_outcome receive_pass(const fan_job *job, const fan_plan *plan, size_t piece_rows, Matrix buf[2],
                         piece_product *product)
{
    const size_t first = static_cast<size_t>(plan->displs[job->rank]);
    const size_t count = static_cast<size_t>(plan->counts[job->rank]);
    if (count == 0) return FAN_OK;
    // Messages come in the order of the pieces, one per piece that holds
    // some of this rank's rows.
    const size_t k_first = first / piece_rows, k_last = (first + count - 1) / piece_rows;
    MPI_Request req[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    row_span span[2] = {};
    auto post = [&](size_t k) {
        const int slot = static_cast<int>(k % 2);
        span[slot] = block_in(plan, job->rank, k * piece_rows, piece_rows);
        const int elems = static_cast<int>((span[slot].hi - span[slot].lo) * static_cast<size_t>(plan->n));
        return MPI_Irecv(buf[slot].data, elems, MPI_DOUBLE, 0, 0, MPI_COMM_WORLD, &req[slot]);
    };
    int rc = post(k_first);
    for (size_t k = k_first; rc == MPI_SUCCESS && k <= k_last; k++) {
        if (k < k_last) rc = post(k + 1);
        const int slot = static_cast<int>(k % 2);
        if (rc == MPI_SUCCESS) rc = MPI_Wait(&req[slot], MPI_STATUS_IGNORE);
        if (rc != MPI_SUCCESS) break;
        const Matrix part = rows_of(&buf[slot], 0, span[slot].hi - span[slot].lo);
        multiply_piece(product, &part, span[slot].lo - first);
    }
    return mpi_checked(rc, job, "receiving its rows of A");
}

// Rank 0, after a pass: 0 if what it sent was one state of A and A held
// still since (lease or stamp: then the stream is closed), 1 if A changed
// meanwhile and the pass is to be made again, -1 if A counts as changed.
int verdict_rank0(input_stream *a, io_failure *f)
{
    const int settled = input_stream_settled(a, f);
    if (settled != 0) return settled;
    return close_input_stream(a, f) == 0 ? 0 : -1;
}

}  // namespace

fan_outcome stream_rows_from_rank0(const fan_job *job, const fan_plan *plan, input_stream *a, size_t piece_bytes,
                                   fan_inputs *in)
{
    fan_outcome o = alloc_c_local(job, plan, &in->C_local);
    if (o != FAN_OK) return o;
    in->streamed = 1;
    const size_t row_bytes = static_cast<size_t>(plan->n) * sizeof(double);
    const size_t piece_rows = piece_bytes / row_bytes > 0 ? piece_bytes / row_bytes : 1;
    sender s = {job, plan, {&in->B_all, &in->C_local, wtime, 0.0}, nullptr, piece_rows, 0};
    Matrix buf[2] = {};
    io_failure f = {};
    if (job->rank == 0) {
        io_failure nomem = {};
        s.requests = static_cast<MPI_Request *>(malloc(2 * sizeof(MPI_Request) * static_cast<size_t>(job->p)));
        if (s.requests == nullptr) {
            fprintf(stderr, "Rank0: malloc of the send requests failed.\n");
            o = FAN_ABORT;
        } else {
            for (int r = 0; r < 2 * job->p; r++) s.requests[r] = MPI_REQUEST_NULL;
            if (plan_input_stream(a, piece_bytes, &nomem) != 0) {
                report_io_rank0(job->path_a, nomem);
                o = FAN_ABORT;
            }
        }
    } else {
        // Never more rows than this rank's own, nor than a piece.
        const size_t own = static_cast<size_t>(plan->counts[job->rank]);
        const size_t rows = own < piece_rows ? own : piece_rows;
        for (Matrix &b : buf) {
            if (o == FAN_OK && alloc_matrix(rows, static_cast<size_t>(plan->n), &b) != 0) {
                fprintf(stderr, "Rank %d: alloc_matrix for its pieces of A (%zu x %d) failed.\n", job->rank, rows,
                        plan->n);
                o = FAN_ABORT;
            }
        }
    }
    for (int verdict = 1; o == FAN_OK && verdict == 1;) {
        o = job->rank == 0 ? send_pass_rank0(job, a, &s) : receive_pass(job, plan, piece_rows, buf, &s.own);
        if (o == FAN_OK && job->rank == 0) verdict = verdict_rank0(a, &f);
        if (o == FAN_OK)
            o = mpi_checked(MPI_Bcast(&verdict, 1, MPI_INT, 0, MPI_COMM_WORLD), job, "MPI_Bcast of the read verdict");
        if (o == FAN_OK && verdict < 0) {
            if (job->rank == 0) report_io_rank0(job->path_a, f);
            o = FAN_FINALIZE;  // every rank knows
        }
    }
    in->kernel_s = s.own.kernel_s;
    free(s.requests);
    free_matrix(&buf[0]);
    free_matrix(&buf[1]);
    return o;
}
