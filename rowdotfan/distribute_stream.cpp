// The default way's transfer: rank 0 goes through A a piece at a time (read
// from the file, or out of its held copy or mapping), multiplies its own rows
// as they come and sends every other rank its rows of each piece, which that
// rank multiplies on arrival in one of two buffers it reuses. Rank 0's own
// pieces and the others' come in turn, so that its kernel runs while the
// others copy theirs. No rank but rank 0 holds more of A than two pieces,
// and each page of A is read from disk once. Without a lease on a streamed
// A, rank 0 reads A again after the pass; where it changed meanwhile every
// rank makes the pass again, a bounded number of times, as for a copy.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_lines.h"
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
// again (matrix_io.h: SPLIT_STREAM_BUFFERS pieces later).
struct sender {
    const fan_job *job;
    const fan_plan *plan;
    piece_product own;
    MPI_Request *requests;  // p per buffer
    size_t pieces_seen;     // of the pass under way
    int send_failed;
    int held;  // the pieces come out of a matrix held whole, not a stream
};

int wait_sends(sender *s, size_t t)
{
    MPI_Request *slot = s->requests + (t % SPLIT_STREAM_BUFFERS) * static_cast<size_t>(s->job->p);
    if (MPI_Waitall(s->job->p, slot, MPI_STATUSES_IGNORE) == MPI_SUCCESS) return 0;
    s->send_failed = 1;
    return -1;
}

// The sends of every piece of the pass not yet known to be complete.
int wait_all_sends(sender *s)
{
    const size_t n = s->pieces_seen;
    for (size_t t = n > SPLIT_STREAM_BUFFERS ? n - SPLIT_STREAM_BUFFERS : 0; t < n; t++)
        if (wait_sends(s, t) != 0) return -1;
    return 0;
}

int send_piece(void *ctx, const Matrix *piece, size_t at)
{
    sender *s = static_cast<sender *>(ctx);
    const size_t k = s->pieces_seen++;
    MPI_Request *mine = s->requests + (k % SPLIT_STREAM_BUFFERS) * static_cast<size_t>(s->job->p);
    for (int r = 0; r < s->job->p; r++) {
        mine[r] = MPI_REQUEST_NULL;
        const row_span b = block_in(s->plan, r, at, piece->rows);
        if (b.lo == b.hi) continue;
        const Matrix part = rows_of(piece, b.lo - at, b.hi - b.lo);
        if (r == 0) {
            if (s->held) {
                // Rank 0's rows start the held A: the rest of it follows b.hi.
                multiply_held_piece(&s->own, &part, b.lo, static_cast<size_t>(s->plan->m) - b.hi);
            } else {
                multiply_piece(&s->own, &part, b.lo);
            }
        } else if (MPI_Isend(part.data, static_cast<int>(part.rows * part.cols), MPI_DOUBLE, r, 0, MPI_COMM_WORLD,
                             &mine[r]) != MPI_SUCCESS) {
            s->send_failed = 1;
            return -1;
        }
    }
    // The piece whose buffer is read into next.
    return k + 1 >= SPLIT_STREAM_BUFFERS ? wait_sends(s, k + 1 - SPLIT_STREAM_BUFFERS) : 0;
}

// Rank 0: one pass over A, streamed from its file or out of the held
// matrix. 0, or FAN_ABORT after its line: the other ranks wait for rows that
// will not come.
fan_outcome send_pass_rank0(const fan_job *job, const Matrix *held, input_stream *a, size_t piece_rows, sender *s)
{
    io_failure f = {};
    s->pieces_seen = 0;
    const size_t split = static_cast<size_t>(s->plan->counts[0]);
    const int rc = held->rows > 0 ? pass_held_rows(held, piece_rows, split, send_piece, s)
                                  : input_stream_pass(a, send_piece, s, &f);
    if (rc == 0 && wait_all_sends(s) != 0) s->send_failed = 1;
    if (rc == 0 && !s->send_failed) return FAN_OK;
    if (s->send_failed) {
        fputs(fan_line::SENDING_ROWS_FAILED, stderr);
    } else {
        report_io_rank0(job->path_a, f);
    }
    return FAN_ABORT;
}

// Another rank: its rows of every piece, received into two buffers in turn
// (the next one arriving while this one is multiplied). The pieces that
// carry other ranks' rows are cut from the first row after rank 0's, as
// rank 0 cuts them.
fan_outcome receive_pass(const fan_job *job, const fan_plan *plan, size_t piece_rows, Matrix buf[2],
                         piece_product *product)
{
    const size_t first = static_cast<size_t>(plan->displs[job->rank]);
    const size_t count = static_cast<size_t>(plan->counts[job->rank]);
    if (count == 0) return FAN_OK;
    const size_t base = static_cast<size_t>(plan->counts[0]);
    // Messages come in the order of the pieces, one per piece that holds
    // some of this rank's rows.
    const size_t k_first = (first - base) / piece_rows, k_last = (first + count - 1 - base) / piece_rows;
    MPI_Request req[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    row_span span[2] = {};
    auto post = [&](size_t k) {
        const int slot = static_cast<int>(k % 2);
        span[slot] = block_in(plan, job->rank, base + k * piece_rows, piece_rows);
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
// meanwhile and the pass is to be made again, -1 if A counts as changed. A
// held A was proven when it was read, and its lease is given back with the
// other inputs' (write_phase.cpp).
int verdict_rank0(const Matrix *held, input_stream *a, io_failure *f)
{
    if (held->rows > 0) return 0;
    const int settled = input_stream_settled(a, f);
    if (settled != 0) return settled;
    return close_input_stream(a, f) == 0 ? 0 : -1;
}

// Rank 0: the pieces' rows, the same for every rank from here: those of a
// streamed A's plan, or pieces that stay in cache for a held one.
fan_outcome share_piece_rows(const fan_job *job, const fan_plan *plan, const input_stream *a, size_t *piece_rows)
{
    uint64_t rows = 0;
    if (job->rank == 0) {
        const size_t row_bytes = static_cast<size_t>(plan->n) * sizeof(double);
        // A stream past memory was sized for every piece the host holds
        // at once, the split stream's buffers and the receivers' included.
        const size_t piece = a->state != nullptr ? a->plan.piece_bytes : cached_piece_bytes(row_bytes);
        rows = piece / row_bytes > 0 ? piece / row_bytes : 1;
    }
    const fan_outcome o =
        mpi_checked(MPI_Bcast(&rows, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD), job, "MPI_Bcast of the piece size");
    *piece_rows = static_cast<size_t>(rows);
    return o;
}

// Rank 0: what it needs to send (the request slots, a streamed A's
// pieces). Any other rank: its two buffers.
fan_outcome prepare_pass(const fan_job *job, const fan_plan *plan, input_stream *a, size_t piece_rows, sender *s,
                         Matrix buf[2])
{
    if (job->rank == 0) {
        const size_t slots = SPLIT_STREAM_BUFFERS * static_cast<size_t>(job->p);
        s->requests = static_cast<MPI_Request *>(malloc(slots * sizeof(MPI_Request)));
        if (s->requests == nullptr) {
            fputs(fan_line::NO_MEMORY_FOR_SEND_REQUESTS, stderr);
            return FAN_ABORT;
        }
        for (size_t r = 0; r < slots; r++) s->requests[r] = MPI_REQUEST_NULL;
        if (a->state == nullptr) return FAN_OK;
        // Rank 0's own rows cut apart, so that the pass takes them in turn
        // with the others'. A stream that sends anything is split so (and
        // has SPLIT_STREAM_BUFFERS buffers): where rank 0 holds every row,
        // nothing is sent.
        a->split = static_cast<size_t>(plan->counts[0]);
        io_failure nomem = {};
        if (plan_input_stream(a, piece_rows * static_cast<size_t>(plan->n) * sizeof(double), &nomem) == 0)
            return FAN_OK;
        report_io_rank0(job->path_a, nomem);
        return FAN_ABORT;
    }
    // Never more rows than this rank's own, nor than a piece.
    const size_t own = static_cast<size_t>(plan->counts[job->rank]);
    const size_t rows = own < piece_rows ? own : piece_rows;
    for (int b = 0; b < 2; b++) {
        if (alloc_matrix(rows, static_cast<size_t>(plan->n), &buf[b]) != 0) {
            fprintf(stderr, fan_line::NO_MEMORY_FOR_PIECES, job->rank, rows, plan->n);
            return FAN_ABORT;
        }
        populate_matrix(&buf[b]);  // filled over and over: fault it in once
    }
    return FAN_OK;
}

}  // namespace

fan_outcome send_rows_from_rank0(const fan_job *job, const fan_plan *plan, Matrix *held, input_stream *a,
                                 fan_inputs *in)
{
    size_t piece_rows = 1;
    fan_outcome o = share_piece_rows(job, plan, a, &piece_rows);
    if (o == FAN_OK) o = alloc_c_local(job, plan, &in->C_local);
    if (o != FAN_OK) return o;
    in->streamed = 1;
    sender s = {job, plan, {&in->B_all, &in->C_local, wtime, 0.0}, nullptr, 0, 0, held->rows > 0};
    Matrix buf[2] = {};
    io_failure f = {};
    o = prepare_pass(job, plan, a, piece_rows, &s, buf);
    for (int verdict = 1; o == FAN_OK && verdict == 1;) {
        o = job->rank == 0 ? send_pass_rank0(job, held, a, piece_rows, &s)
                           : receive_pass(job, plan, piece_rows, buf, &s.own);
        if (o == FAN_OK && job->rank == 0) verdict = verdict_rank0(held, a, &f);
        if (o == FAN_OK)
            o = mpi_checked(MPI_Bcast(&verdict, 1, MPI_INT, 0, MPI_COMM_WORLD), job, "MPI_Bcast of the read verdict");
        if (o == FAN_OK && verdict < 0) {
            if (job->rank == 0) report_io_rank0(job->path_a, f);
            o = FAN_FINALIZE;  // every rank knows
        }
    }
    if (o == FAN_OK && job->rank == 0 && held->rows > 0) {
        // Rank 0's block is the held A cut down to its rows, kept for the
        // verdict on the input: the rest of it goes back to the system now.
        in->A_local = *held;
        memset(held, 0, sizeof *held);
        keep_leading_rows(&in->A_local, static_cast<size_t>(plan->counts[0]));
    }
    in->kernel_s = s.own.kernel_s;
    free(s.requests);
    free_matrix(&buf[0]);
    free_matrix(&buf[1]);
    return o;
}
