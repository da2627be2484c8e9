// The default way: rank 0 reads A and B, checks them, and sends every other
// rank its rows of A a piece at a time, which that rank multiplies on
// arrival in one of two buffers it reuses: no rank but rank 0 ever holds
// more of A than two pieces, whatever A's size and however rank 0 reads it.
//
// Where rank 0 holds A whole (a mapping or a copy), it keeps every rank's
// next pieces posted at once (piece k of every rank before piece k + 1 of
// any, IN_FLIGHT per rank) and posts a rank's next piece as soon as one of
// its pieces is taken, whichever rank that is, multiplying its own rows in
// between: on one host each receiver copies its pieces itself out of rank
// 0's memory, so the copies run on every core at once; the receivers bring
// their rows of rank 0's mapping in as they copy them, and a rank's rows go
// back to the system once all its pieces are taken. A stream past memory
// keeps file order instead, each page read from disk once, and sends each
// piece as it is read. Without a lease on a streamed A, rank 0 reads A
// again after the pass; where it changed meanwhile every rank makes the
// pass again, a bounded number of times, as for a copy.
//
// Where every rank shares rank 0's host and rank 0 holds A mapped, nothing
// needs sending: every rank reads rank 0's own open file and the ranks claim
// rows as they go (share_file).
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_lines.h"
#include "fan_state.h"
#include "host.h"
#include "mapped.h"
#include "messages.h"
#include "partition.h"
#include "row_source.h"

namespace {

// Pieces of A posted to each rank at once where rank 0 holds A: the one a
// receiver copies, the one it receives next, and two more, so that it
// never waits on rank 0 while rank 0 multiplies a piece of its own. On the
// 15-core EPYC guest, 4 GiB of A at p = 2: 0.112-0.124 s against
// 0.125-0.138 with two (median of four rounds each, pieces of 1 MiB).
const size_t IN_FLIGHT = 4;

// What a job of this way holds on rank 0's host beside A's elements, as the
// budget counts them (the budget is the host's): rank 0's B and the gather
// of C (its rows of C, the gather's buffer and the record written:
// write_phase.cpp); every other rank on the host B and its rows of C, with
// their row tables, and its rows of each piece in two buffers
// (prepare_pass); rank 0's stream a split stream's pieces.
run_memory rank0_sends_memory(const fan_job *job)
{
    const uint64_t q = static_cast<uint64_t>(job->host_ranks > 0 ? job->host_ranks : 1);
    return {5 * sizeof(double), 2 * sizeof(double) * q,
            (job->p > 1 ? SPLIT_STREAM_BUFFERS : 2) + 2 * static_cast<size_t>(q - 1)};
}

// Rank 0: both inputs, checked against each other; A opened the way the
// library chooses for it (held, or open to be streamed), before B is read,
// so that the shape checked against B and sent to every rank is the one of
// the A that is read.
fan_outcome read_inputs_rank0(const fan_job *job, rank0_sends_work *w, fan_plan *plan)
{
    io_failure f = {};
    const run_memory beside = rank0_sends_memory(job);
    // Where every rank shares rank 0's host, a mapped A's pages come in
    // where they are first read: each rank brings in the rows it takes from
    // rank 0's file (share_file), or each receiver the rows it copies, all
    // at once, rather than rank 0 bringing in the whole of A first (4 GiB,
    // 15 receivers copying: 0.056-0.072 against 0.081-0.096 s on a file the
    // page cache held 94 % in 2 MiB pieces). A rank on another host is sent
    // its rows by rank 0's own copies, which then find them present.
    const input_presence presence = job->p > 1 && job->host_ranks == job->p ? INPUT_PRESENT_ON_READ : INPUT_PRESENT;
    w->pages_on_read = presence == INPUT_PRESENT_ON_READ;
    opened_input in = {};
    const int opened = open_input(job->path_a, job->budget, job->bound, &beside, presence, &in, &f);
    report_io_rank0(job->path_a, f);  // also a close that failed after a read
    if (opened != 0) return FAN_ABORT;
    // The work owns whichever part is live (the other is empty).
    w->A = in.held;
    w->A_stream = in.stream;
    if (read_matrix_rank0(job->path_b, &w->B) != 0) return FAN_ABORT;
    return check_shapes_rank0(&w->B, in.rows, in.cols, plan);
}

// The scatter's counts are 32-bit element counts: every rank checks the
// same limit and all leave together when a block does not fit. The limits
// of a scatter of whole blocks hold although the pieces would fit: whether a
// job runs must not depend on the memory of the host it runs on, nor on how
// rank 0 reads A.
fan_outcome size_scatter(const fan_job *job, const fan_plan *plan, rank0_sends_work *w)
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

int streamed(const rank0_sends_work *w) { return w->A_stream.state != nullptr; }

// Rank 0 decides the cut for every rank: a stream past memory's pieces, or
// where A is held pieces that stay in a receiver's cache as a stream's do
// (a quarter of it, but eight rows for the kernel where they fit): far
// above both MPIs' eager limits (Open MPI 4 KiB, MPICH's UCX about 8 KiB),
// so that every piece goes by their single-copy path. On the 15-core EPYC
// guest 4, 8 and 16 rows of 128 KiB did as well at 4 to 15 ranks, 2 rows
// 1.3x and 32 rows 1.8x slower at 15.
fan_outcome share_cut(const fan_job *job, const fan_plan *plan, rank0_sends_work *w)
{
    uint64_t rows = 0;
    if (job->rank == 0) {
        const size_t row_bytes = static_cast<size_t>(plan->n) * sizeof(double);
        const size_t piece = streamed(w) ? w->A_stream.plan.piece_bytes : cached_piece_bytes(row_bytes);
        rows = piece / row_bytes > 0 ? piece / row_bytes : 1;
    }
    const fan_outcome o =
        mpi_checked(MPI_Bcast(&rows, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD), job, "MPI_Bcast of the piece size");
    w->cut = {plan->counts, plan->displs, static_cast<size_t>(rows)};
    return o;
}

// Rank 0: its request slots (and, for a held A, each rank's next piece),
// and a streamed A's pieces. Any other rank: its two buffers.
fan_outcome prepare_pass(const fan_job *job, const fan_plan *plan, rank0_sends_work *w)
{
    if (job->rank == 0) {
        const size_t p = static_cast<size_t>(job->p);
        const size_t slots = (streamed(w) ? SPLIT_STREAM_BUFFERS : IN_FLIGHT) * p;
        w->requests = static_cast<MPI_Request *>(malloc(slots * sizeof(MPI_Request)));
        w->next = static_cast<size_t *>(calloc(p, sizeof(size_t)));
        w->done = static_cast<int *>(calloc(slots, sizeof(int)));
        if (w->requests == nullptr || w->next == nullptr || w->done == nullptr) {
            fputs(fan_line::NO_MEMORY_FOR_SEND_REQUESTS, stderr);
            return FAN_ABORT;
        }
        for (size_t r = 0; r < slots; r++) w->requests[r] = MPI_REQUEST_NULL;
        if (!streamed(w)) return FAN_OK;
        // Rank 0's own rows cut apart, so that the pass takes them in turn
        // with the others'. A stream that sends anything is split so (and
        // has SPLIT_STREAM_BUFFERS buffers): where rank 0 holds every row,
        // nothing is sent.
        w->A_stream.split = static_cast<size_t>(plan->counts[0]);
        io_failure nomem = {};
        if (plan_input_stream(&w->A_stream, w->cut.piece_rows * static_cast<size_t>(plan->n) * sizeof(double),
                              &nomem) == 0)
            return FAN_OK;
        report_io_rank0(job->path_a, nomem);
        return FAN_ABORT;
    }
    // Never more rows than this rank's own, nor than a piece.
    const size_t own = static_cast<size_t>(plan->counts[job->rank]);
    const size_t rows = own < w->cut.piece_rows ? own : w->cut.piece_rows;
    for (int b = 0; b < 2; b++) {
        if (alloc_matrix(rows, static_cast<size_t>(plan->n), &w->buf[b]) != 0) {
            fprintf(stderr, fan_line::NO_MEMORY_FOR_PIECES, job->rank, rows, plan->n);
            return FAN_ABORT;
        }
        populate_matrix(&w->buf[b]);  // filled over and over: fault it in once
    }
    return FAN_OK;
}

// Where every rank shares rank 0's host and rank 0 holds A mapped under its
// lease, the others read A's pages where rank 0's own mapping reads them,
// rather than copy them out of rank 0's memory a piece at a time at one
// core's copying speed each: each opens the file rank 0 holds open,
// through /proc (the file rank 0 checked, whatever its path names by now;
// the kernel lets only processes of rank 0's own user open it), checks that
// it is the one rank 0 holds, and maps it under a lease of its own. Then
// every rank claims rows as they go (node_claims.h). On the 15-core EPYC
// guest, 4 GiB of A (bench/one_node.sh, medians of 5): 0.021 against 0.037 s
// at p = 15, 0.044 against 0.074 s at p = 4. Where any rank cannot, the
// pieces are sent. The same verdict on every rank.
fan_outcome share_file(const fan_job *job, const fan_plan *plan, rank0_sends_work *w)
{
    const size_t m = static_cast<size_t>(plan->m), cols = static_cast<size_t>(plan->n);
    uint64_t words[3 + SHARED_INPUT_WORDS] = {};
    if (job->rank == 0) {
        run_memory with = rank0_sends_memory(job);
        with.per_row += claims_memory_per_row(job->host_ranks);
        shared_input_id id = {};
        const int can = job->p > 1 && job->host_ranks == job->p && !streamed(w) &&
                        w->A.storage == MATRIX_MAPPED && w->A.mapping != nullptr &&
                        m * cols * sizeof(double) > SMALL_PROBLEM_BYTES &&
                        past_memory_piece(&with, m, cols, job->budget, job->bound) == 0 &&
                        shared_input_id_of(w->A.mapping->fd, 1, &id) == 0;
        if (can) {
            words[0] = 1;
            words[1] = static_cast<uint64_t>(getpid());
            words[2] = static_cast<uint64_t>(w->A.mapping->fd);
            memcpy(words + 3, id.words, sizeof id.words);
        }
    }
    fan_outcome o = mpi_checked(MPI_Bcast(words, 3 + SHARED_INPUT_WORDS, MPI_UINT64_T, 0, MPI_COMM_WORLD), job,
                                "MPI_Bcast of rank 0's file");
    if (o != FAN_OK || words[0] == 0) return o;
    int ok = 1, all = 0;
    if (job->rank != 0) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%llu/fd/%llu", static_cast<unsigned long long>(words[1]),
                 static_cast<unsigned long long>(words[2]));
        shared_input_id id = {};
        memcpy(id.words, words + 3, sizeof id.words);
        ok = open_shared_input(path, &id, &w->A_reader) == 0 &&
             map_shared_rows(w->A_reader, 0, m, cols, &w->A_all) == 0;
    }
    o = mpi_checked(MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD), job,
                    "MPI_Allreduce of rank 0's file");
    w->claims = o == FAN_OK && all;
    if (!w->claims) {
        free_matrix(&w->A_all);
        close_shared_reader(&w->A_reader);
    }
    return o;
}

// Claimed rows, where the pass found the window (*claimed): a rank whose
// mapping did not hold still makes rank 0 report A as changed, and every
// rank ends together. Rank 0's own mapping gets its verdict with the other
// inputs, as a held A's always does.
fan_outcome claim_rows_rank0_file(const fan_job *job, const fan_plan *plan, rank0_sends_work *w,
                                  piece_product *sink, int *claimed)
{
    fan_outcome o = pass_rows_claimed(job, plan, job->rank == 0 ? &w->A : &w->A_all, sink, claimed);
    if (o == FAN_OK && !*claimed) {
        // No window: rank 0 sends, and rank 0's file goes back now.
        free_matrix(&w->A_all);
        close_shared_reader(&w->A_reader);
    }
    if (o != FAN_OK || !*claimed) return o;
    int changed = job->rank != 0 && release_input(&w->A_all) != 0 ? 1 : 0, any = 0;
    o = mpi_checked(MPI_Allreduce(&changed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD), job,
                    "MPI_Allreduce of the read verdict");
    if (o != FAN_OK || !any) return o;
    if (job->rank == 0) report_changed_rank0(job->path_a);
    return FAN_FINALIZE;  // every rank knows
}

// Rows [s.lo, s.hi) of a matrix whose row table starts at row `base`, as a
// matrix of their own (no copy).
Matrix rows_of(const Matrix *from, size_t base, row_span s)
{
    Matrix m = *from;
    m.rows = s.hi - s.lo;
    m.row_ptr = from->row_ptr + (s.lo - base);
    m.data = m.rows > 0 ? m.row_ptr[0] : from->data;
    return m;
}

int isend_rows(const Matrix *rows, int r, MPI_Request *req)
{
    return MPI_Isend(rows->data, static_cast<int>(rows->rows * rows->cols), MPI_DOUBLE, r, 0, MPI_COMM_WORLD, req);
}

// --- Rank 0, A held: every rank's pieces posted at once ---

// Posts rank r's next piece into request slot `slot`, or leaves the slot
// empty where r has none left. MPI_SUCCESS or the Isend's error.
int post_next(const Matrix *A, rank0_sends_work *w, int r, size_t slot)
{
    w->requests[slot] = MPI_REQUEST_NULL;
    if (w->next[r] >= pieces_of(&w->cut, r)) return MPI_SUCCESS;
    const Matrix part = rows_of(A, 0, piece_of(&w->cut, r, w->next[r]++));
    return isend_rows(&part, r, &w->requests[slot]);
}

// Once every piece of rank r's is taken, its rows go back to the system
// while the others' are still copied, rather than all at the end.
void drop_sent_rows(const Matrix *A, rank0_sends_work *w, int p, int r)
{
    if (w->next[r] != pieces_of(&w->cut, r)) return;
    for (size_t d = 0; d < IN_FLIGHT; d++)
        if (w->requests[d * static_cast<size_t>(p) + static_cast<size_t>(r)] != MPI_REQUEST_NULL) return;
    drop_rows(A, static_cast<size_t>(w->cut.displs[r]), static_cast<size_t>(w->cut.counts[r]));
    w->next[r] = SIZE_MAX;  // given back: nothing left to post
}

int send_held_rank0(const fan_job *job, rank0_sends_work *w, piece_product *sink)
{
    const Matrix *A = &w->A;
    const int slots = static_cast<int>(IN_FLIGHT) * job->p;
    for (int r = 0; r < job->p; r++) w->next[r] = 0;
    // Slot d * p + r is rank r's d-th in flight: piece k of every rank is
    // posted before piece k + 1 of any.
    int rc = MPI_SUCCESS;
    for (size_t d = 0; d < IN_FLIGHT && rc == MPI_SUCCESS; d++)
        for (int r = 1; r < job->p && rc == MPI_SUCCESS; r++)
            rc = post_next(A, w, r, d * static_cast<size_t>(job->p) + static_cast<size_t>(r));
    const size_t own_end = static_cast<size_t>(w->cut.counts[0]);
    if (own_end == static_cast<size_t>(A->rows)) {
        // Nothing to send (p = 1, or rows for rank 0 alone): A is multiplied
        // as the serial program multiplies it.
        multiply_piece(sink, A, 0);
        return MPI_SUCCESS;
    }
    const size_t own = pieces_of(&w->cut, 0);
    for (size_t k = 0; rc == MPI_SUCCESS;) {
        // Rank 0's own rows between its looks at the sends; once they are
        // done, it only waits for the sends.
        int taken = 0;
        if (k < own) {
            const row_span s = piece_of(&w->cut, 0, k++);
            const Matrix part = rows_of(A, 0, s);
            // Brought in piece by piece, so that no receiver waits for the
            // whole of rank 0's rows to come in first.
            if (w->pages_on_read) bring_in_rows(A, s.lo, s.hi - s.lo);
            multiply_held_piece(sink, &part, s.lo, own_end - s.hi);
            rc = MPI_Testsome(slots, w->requests, &taken, w->done, MPI_STATUSES_IGNORE);
        } else {
            rc = MPI_Waitsome(slots, w->requests, &taken, w->done, MPI_STATUSES_IGNORE);
        }
        if (rc != MPI_SUCCESS) break;
        if (taken == MPI_UNDEFINED) {
            if (k >= own) break;  // nothing in flight and nothing of its own left
            continue;
        }
        for (int i = 0; i < taken && rc == MPI_SUCCESS; i++) {
            const int r = w->done[i] % job->p;
            rc = post_next(A, w, r, static_cast<size_t>(w->done[i]));
            if (rc == MPI_SUCCESS) drop_sent_rows(A, w, job->p, r);
        }
    }
    return rc;
}

// --- Rank 0, A streamed: each piece sent as it is read ---

// The context of the stream's sink: rank 0's own rows multiplied, the
// other ranks' rows sent, each piece's sends complete before its buffer is
// read into again (matrix_input.h: SPLIT_STREAM_BUFFERS pieces later).
struct stream_sender {
    const fan_job *job;
    rank0_sends_work *w;
    piece_product *sink;
    size_t pieces_seen;  // of the pass under way
    int mpi_rc;          // the first MPI call that failed, else MPI_SUCCESS
};

int wait_sends(stream_sender *s, size_t t)
{
    MPI_Request *slot = s->w->requests + (t % SPLIT_STREAM_BUFFERS) * static_cast<size_t>(s->job->p);
    s->mpi_rc = MPI_Waitall(s->job->p, slot, MPI_STATUSES_IGNORE);
    return s->mpi_rc == MPI_SUCCESS ? 0 : -1;
}

// The sends of every piece of the pass not yet known to be complete.
int wait_all_sends(stream_sender *s)
{
    const size_t n = s->pieces_seen;
    for (size_t t = n > SPLIT_STREAM_BUFFERS ? n - SPLIT_STREAM_BUFFERS : 0; t < n; t++)
        if (wait_sends(s, t) != 0) return -1;
    return 0;
}

int send_streamed_piece(void *ctx, const Matrix *piece, size_t at)
{
    stream_sender *s = static_cast<stream_sender *>(ctx);
    const piece_cut *cut = &s->w->cut;
    const size_t k = s->pieces_seen++;
    MPI_Request *mine = s->w->requests + (k % SPLIT_STREAM_BUFFERS) * static_cast<size_t>(s->job->p);
    for (int r = 0; r < s->job->p; r++) {
        mine[r] = MPI_REQUEST_NULL;
        // A piece of the stream spans one step of the cut's grid: the
        // cut's pieces of the one or more ranks whose rows it holds.
        const size_t first = static_cast<size_t>(cut->displs[r]), end = first + static_cast<size_t>(cut->counts[r]);
        const row_span b = {first > at ? first : at, end < at + piece->rows ? end : at + piece->rows};
        if (b.lo >= b.hi) continue;
        const Matrix part = rows_of(piece, at, b);
        if (r == 0) {
            multiply_piece(s->sink, &part, b.lo);
        } else if ((s->mpi_rc = isend_rows(&part, r, &mine[r])) != MPI_SUCCESS) {
            return -1;
        }
    }
    // The piece whose buffer is read into next.
    return k + 1 >= SPLIT_STREAM_BUFFERS ? wait_sends(s, k + 1 - SPLIT_STREAM_BUFFERS) : 0;
}

// Rank 0, either way: one pass over A. FAN_OK, or FAN_ABORT after its
// line: the other ranks wait for rows that will not come.
fan_outcome send_pass_rank0(const fan_job *job, rank0_sends_work *w, piece_product *sink)
{
    io_failure f = {};
    int rc = 0, mpi_rc = MPI_SUCCESS;
    if (!streamed(w)) {
        mpi_rc = send_held_rank0(job, w, sink);
    } else {
        stream_sender s = {job, w, sink, 0, MPI_SUCCESS};
        rc = input_stream_pass(&w->A_stream, send_streamed_piece, &s, &f);
        if (rc == 0) wait_all_sends(&s);
        mpi_rc = s.mpi_rc;
    }
    if (mpi_rc != MPI_SUCCESS) return mpi_checked_rank0(mpi_rc, job, fan_line::SENDING_ROWS_FAILED);
    if (rc == 0) return FAN_OK;
    report_io_rank0(job->path_a, f);
    return FAN_ABORT;
}

// Another rank: its pieces in the cut's order, received into two buffers
// in turn (the next one posted while this one is multiplied).
fan_outcome receive_pass(const fan_job *job, const fan_plan *plan, rank0_sends_work *w, piece_product *sink)
{
    const size_t pieces = pieces_of(&w->cut, job->rank);
    const size_t first = static_cast<size_t>(plan->displs[job->rank]);
    MPI_Request req[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    auto post = [&](size_t k) {
        const row_span s = piece_of(&w->cut, job->rank, k);
        const int elems = static_cast<int>((s.hi - s.lo) * static_cast<size_t>(plan->n));
        return MPI_Irecv(w->buf[k % 2].data, elems, MPI_DOUBLE, 0, 0, MPI_COMM_WORLD, &req[k % 2]);
    };
    int rc = pieces > 0 ? post(0) : MPI_SUCCESS;
    for (size_t k = 0; rc == MPI_SUCCESS && k < pieces; k++) {
        if (k + 1 < pieces) rc = post(k + 1);
        if (rc == MPI_SUCCESS) rc = MPI_Wait(&req[k % 2], MPI_STATUS_IGNORE);
        if (rc != MPI_SUCCESS) break;
        const row_span s = piece_of(&w->cut, job->rank, k);
        const Matrix part = rows_of(&w->buf[k % 2], s.lo, s);
        multiply_piece(sink, &part, s.lo - first);
    }
    return mpi_checked(rc, job, "receiving its rows of A");
}

}  // namespace

fan_outcome rank0_sends_begin(const fan_job *job, fan_plan *plan, fan_inputs *in, rank0_sends_work *w)
{
    fan_outcome o = job->rank == 0 ? read_inputs_rank0(job, w, plan) : FAN_OK;
    // The others wait in the dims' broadcast: it carries rank 0's failure.
    o = broadcast_inputs(job, o, &w->B, plan, in);
    if (o == FAN_OK) o = plan_rows(job, plan);
    if (o == FAN_OK) o = size_scatter(job, plan, w);
    if (o == FAN_OK) o = share_cut(job, plan, w);
    if (o == FAN_OK) o = prepare_pass(job, plan, w);
    if (o == FAN_OK) o = share_file(job, plan, w);
    return o;
}

fan_outcome rank0_sends_pass(const fan_job *job, const fan_plan *plan, rank0_sends_work *w, piece_product *sink)
{
    if (w->claims) {
        int claimed = 0;
        const fan_outcome o = claim_rows_rank0_file(job, plan, w, sink, &claimed);
        if (o != FAN_OK || claimed) return o;
    }
    return job->rank == 0 ? send_pass_rank0(job, w, sink) : receive_pass(job, plan, w, sink);
}

fan_outcome rank0_sends_verdict(const fan_job *job, const fan_plan *plan, rank0_sends_work *w, fan_inputs *in,
                                int *again)
{
    // Rank 0: 0 if what it sent was one state of A and A held still since
    // (lease or stamp: then the stream is closed), 1 if A changed meanwhile
    // and the pass is to be made again, -1 if A counts as changed. A held A
    // was proven when it was read, and its lease is given back with the
    // other inputs' at the end of the read (check_inputs).
    int verdict = 0;
    io_failure f = {};
    if (job->rank == 0 && streamed(w)) {
        verdict = input_stream_settled(&w->A_stream, &f);
        if (verdict == 0 && close_input_stream(&w->A_stream, &f) != 0) verdict = -1;
    }
    const fan_outcome o =
        mpi_checked(MPI_Bcast(&verdict, 1, MPI_INT, 0, MPI_COMM_WORLD), job, "MPI_Bcast of the read verdict");
    if (o != FAN_OK) return o;
    if (verdict < 0) {
        if (job->rank == 0) report_io_rank0(job->path_a, f);
        return FAN_FINALIZE;  // every rank knows
    }
    *again = verdict;
    if (verdict == 0 && job->rank == 0 && w->A.rows > 0) {
        // Rank 0's block is the held A cut down to its rows, kept for the
        // verdict on the input: the rest of it goes back to the system now.
        in->A_local = w->A;
        memset(&w->A, 0, sizeof w->A);
        keep_leading_rows(&in->A_local, static_cast<size_t>(plan->counts[0]));
    }
    return FAN_OK;
}

void rank0_sends_end(rank0_sends_work *w)
{
    io_failure ignored = {};
    close_input_stream(&w->A_stream, &ignored);  // on a failure: its lease goes back
    free_matrix(&w->A);
    free_matrix(&w->B);
    free(w->sendcounts);
    free(w->senddispls);
    free(w->requests);
    free(w->next);
    free(w->done);
    free_matrix(&w->buf[0]);
    free_matrix(&w->buf[1]);
    free_matrix(&w->A_all);
    close_shared_reader(&w->A_reader);
    memset(w, 0, sizeof *w);
}
