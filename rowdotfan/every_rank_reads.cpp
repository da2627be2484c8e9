// The collective way: rank 0 checks A and holds it still while every rank
// reads its own rows from the file itself, so that no rank ever holds more
// of A than its own rows; B is read by rank 0 and broadcast. Rows a rank
// holds (mapped or copied) reach the sink once they are proven, rows it
// streams as they are read (and again where the proof reads them again).
#include <mpi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_lines.h"
#include "fan_state.h"
#include "row_source.h"

namespace {

// What a collective read holds on rank 0's host beside A's elements.
run_memory collective_memory(const fan_job *job)
{
    // Every rank on the host holds B and its rows of C with their row
    // tables, and streams its rows through two pieces; rank 0 also the
    // gather's buffer and the C it writes.
    const uint64_t q = static_cast<uint64_t>(job->host_ranks > 0 ? job->host_ranks : 1);
    return {5 * sizeof(double), 2 * sizeof(double) * q, 2 * static_cast<size_t>(q)};
}

// The pieces a collective read streams A in past memory, the same on every
// rank once m and n are known: 0 to hold the rows (or stream them through
// the cache, each rank's own call).
size_t piece_bytes_past_memory(const fan_job *job, const fan_plan *plan)
{
    const run_memory beside = collective_memory(job);
    return past_memory_piece(&beside, static_cast<size_t>(plan->m), static_cast<size_t>(plan->n), job->budget,
                             job->bound);
}

// Rank 0 of a collective read: A checked, not read, and held still until
// every rank has read its rows.
fan_outcome inspect_a_rank0(const fan_job *job, every_rank_reads_work *w, fan_plan *plan)
{
    size_t a_rows = 0, a_cols = 0;
    io_failure f = {};
    if (inspect_shared_input(job->path_a, &w->A_held, &a_rows, &a_cols, &w->A_id, &f) != 0) {
        if (f.kind == IO_NOT_REGULAR) {
            fprintf(stderr, fan_line::NOT_REGULAR_FOR_COLLECTIVE, job->path_a);
        } else {
            report_io_rank0(job->path_a, f);
        }
        return FAN_ABORT;
    }
    plan->m = static_cast<int>(a_rows);  // from an int32 header
    plan->n = static_cast<int>(a_cols);
    // Refused before any rank reads where the host cannot hold the run.
    const run_memory beside = collective_memory(job);
    uint64_t left = 0;
    if (budget_for_a(&beside, a_rows, a_cols, job->budget, job->bound, &left, &f) != 0) {
        report_io_rank0(job->path_a, f);
        return FAN_ABORT;
    }
    return FAN_OK;
}

// Rank 0 of a collective read, once every rank holds A open: B read as
// always, and checked against A.
fan_outcome read_b_rank0(const fan_job *job, every_rank_reads_work *w, fan_plan *plan)
{
    if (read_matrix_rank0(job->path_b, &w->B) != 0) return FAN_ABORT;
    return check_shapes_rank0(&w->B, static_cast<size_t>(plan->m), static_cast<size_t>(plan->n), plan);
}

// Every rank opens A for itself right after rank 0 has inspected it, and
// all agree that they opened the file rank 0 inspected: from then on the
// path no longer matters (renaming or replacing it changes nothing). A rank
// that cannot open A says so, naming itself, the path and the system's error
// text, and the job is aborted; a rank that finds another file there makes
// rank 0 report A as changed and end the job.
fan_outcome open_own_file(const fan_job *job, fan_outcome rank0, every_rank_reads_work *w)
{
    // What rank 0 inspected, which it holds still (a lease, or its stamp),
    // and whether it could: a failed inspection (its line said why) ends
    // every rank together here, so that no abort overtakes that line.
    uint64_t words[SHARED_INPUT_WORDS + 1] = {};
    memcpy(words, w->A_id.words, sizeof w->A_id.words);
    words[SHARED_INPUT_WORDS] = job->rank == 0 && rank0 != FAN_OK ? 1 : 0;
    fan_outcome o = mpi_checked(MPI_Bcast(words, SHARED_INPUT_WORDS + 1, MPI_UINT64_T, 0, MPI_COMM_WORLD), job,
                                "MPI_Bcast of A's identity");
    if (o != FAN_OK) return o;
    if (words[SHARED_INPUT_WORDS] != 0) return FAN_FINALIZE;
    memcpy(w->A_id.words, words, sizeof w->A_id.words);
    const int rc = open_shared_input(job->path_a, &w->A_id, &w->A_reader);
    if (rc == -1) {
        fprintf(stderr, fan_line::SHARED_OPEN_FAILED, job->rank, job->path_a, strerror(errno));
        return FAN_ABORT;
    }
    if (rc < 0) {
        fprintf(stderr, fan_line::NO_MEMORY_FOR_SHARED_READ, job->rank, job->path_a);
        return FAN_ABORT;
    }
    int other = rc, any_other = 0;
    o = mpi_checked(MPI_Allreduce(&other, &any_other, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD), job,
                    "MPI_Allreduce of A's identity");
    if (o != FAN_OK) return o;
    if (!any_other) return FAN_OK;
    if (job->rank == 0) report_changed_rank0(job->path_a);
    return FAN_FINALIZE;  // every rank knows
}

// Every rank reads its own rows from its own reader: held in A_local
// (mapped under a lease of its own where the kernel grants one, else
// copied), or streamed into the sink. A read that falls short (the file
// shrank since rank 0 looked at it) only sets rows_short: rank 0 words that
// verdict for everyone (agree_on_rows).
fan_outcome read_own_rows(const fan_job *job, const fan_plan *plan, every_rank_reads_work *w, fan_inputs *in,
                          piece_product *sink)
{
    const int local = plan->counts[job->rank];
    const size_t first = static_cast<size_t>(plan->displs[job->rank]);
    const size_t cols = static_cast<size_t>(plan->n);
    int rc = 0;
    if (w->way.way == READ_PAST_MEMORY || w->way.way == READ_STREAMED) {
        rc = stream_shared_rows(w->A_reader, first, static_cast<size_t>(local), cols, w->way, multiply_piece, sink);
    } else {
        rc = read_shared_rows(w->A_reader, first, static_cast<size_t>(local), cols, &in->A_local);
    }
    if (rc < 0) {
        fprintf(stderr, fan_line::SHARED_ROWS_FAILED, job->rank, job->path_a, local, plan->n, strerror(errno));
        return FAN_ABORT;
    }
    w->rows_short = rc == 1 ? 1 : 0;
    return FAN_OK;
}

// Without rank 0's lease on A (another user's file, a file system without
// leases), a writer through a shared mapping changes pages without a trace
// in the file's size or times, and each rank copied its rows at its own
// pace. So the ranks compare their copies with the file again, all after a
// barrier: where every byte still matches, each held still from its copy to
// its comparison, and so at the barrier, which makes all the rows together
// one state of A. Ranks whose rows differ copy them again, and all compare
// again, a bounded number of rounds; then A counts as changed, a verdict
// every rank reaches together.
fan_outcome prove_rows_together(const fan_job *job, every_rank_reads_work *w, fan_inputs *in)
{
    if (shared_input_leased(&w->A_id)) return FAN_OK;
    for (int round = 1;; round++) {
        MPI_Barrier(MPI_COMM_WORLD);  // unexamined, as every barrier
        // A short read is rank 0's to report later (agree_on_rows).
        const int same = shared_rows_unchanged(w->A_reader, &in->A_local);
        const int differs = !w->rows_short && same != 0 ? 1 : 0;
        int any = 0;
        const fan_outcome o = mpi_checked(MPI_Allreduce(&differs, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD), job,
                        "MPI_Allreduce of the row comparison");
        if (o != FAN_OK) return o;
        if (!any) return FAN_OK;
        if (round == PROOF_TRIES) {
            if (job->rank == 0) report_changed_rank0(job->path_a);
            return FAN_FINALIZE;
        }
        if (differs && read_shared_rows_again(w->A_reader, &in->A_local) != 0)
            w->rows_short = 1;
    }
}

// After a collective read, every rank's rows are what rank 0 saw when it
// looked at A, or rank 0 says A changed and ends the job (a short read on
// any rank means the file shrank since).
fan_outcome agree_on_rows(const fan_job *job, every_rank_reads_work *w)
{
    // Rank 0 holds A still until every rank has read its rows: only then
    // does it give its lease back.
    int any_short = 0;
    fan_outcome o = mpi_checked(MPI_Allreduce(&w->rows_short, &any_short, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD),
                                job, "MPI_Allreduce of the read verdict");
    if (o != FAN_OK) return o;
    int changed = any_short;
    if (job->rank == 0 && end_inspection(&w->A_held) != 0) changed = 1;
    o = mpi_checked(MPI_Bcast(&changed, 1, MPI_INT, 0, MPI_COMM_WORLD), job, "MPI_Bcast of the read verdict");
    if (o != FAN_OK) return o;
    if (!changed) return FAN_OK;
    if (job->rank == 0) report_changed_rank0(job->path_a);
    return FAN_FINALIZE;  // every rank knows
}

// Whether the ranks claim A's rows as they go (node_claims.h) rather than
// each reading its own block: on one host; where A is held, not streamed
// past memory, and mapping it beats streaming it (a stream keeps its own
// order, and its proofs); where rank 0's lease holds A still for every rank
// (no proof by reading again) and every rank can map all of A under a lease
// of its own; where A is larger than the caches, so that how fast each core
// reaches memory decides the time (in cache, the window's own cost, a third
// of a millisecond at p = 4, is more than the blocks lose); and from three
// ranks (two lose less to each other than bringing the pages in chunk by
// chunk costs: 4 GiB on the EPYC guest, 0.069 against 0.065 s, medians of
// 5). The same verdict on every rank.
fan_outcome choose_claims(const fan_job *job, const fan_plan *plan, every_rank_reads_work *w)
{
    const size_t m = static_cast<size_t>(plan->m), cols = static_cast<size_t>(plan->n);
    if (!(job->p > 2 && job->host_ranks == job->p && shared_input_leased(&w->A_id) &&
          m * cols * sizeof(double) > SMALL_PROBLEM_BYTES))
        return FAN_OK;
    // Only where the budget holds the claims' own C as well.
    run_memory with = collective_memory(job);
    with.per_row += claims_memory_per_row(job->host_ranks);
    if (past_memory_piece(&with, m, cols, job->budget, job->bound) != 0) return FAN_OK;
    // Every rank reads from all of A, so all of A decides whether mapping
    // it beats streaming (how much of it the page cache holds in large
    // pages), as each rank's own block decides for itself below.
    const read_plan whole = shared_rows_way(w->A_reader, 0, m, cols);
    const int held = w->way.way != READ_PAST_MEMORY && whole.way != READ_STREAMED ? 1 : 0;
    int mapped = held && map_shared_rows(w->A_reader, 0, m, cols, &w->A_all) == 0 ? 1 : 0, all = 0;
    const fan_outcome o = mpi_checked(MPI_Allreduce(&mapped, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD), job,
                                      "MPI_Allreduce of the read way");
    w->claims = o == FAN_OK && all;
    // Not claimed: each rank reads its own block, anew. The mapping's lease
    // is the reader's open file's, and goes back only by its release.
    if (!w->claims) {
        release_input(&w->A_all);
        free_matrix(&w->A_all);
    }
    return o;
}

// Claimed rows: every rank takes chunks until none are left; each rank's
// block of C is then in C_local, as from its own rows, and a mapping that
// did not hold still is this rank's verdict on A.
fan_outcome claim_rows_together(const fan_job *job, const fan_plan *plan, every_rank_reads_work *w,
                                piece_product *sink, int *claimed)
{
    const fan_outcome o = pass_rows_claimed(job, plan, &w->A_all, sink, claimed);
    // Unclaimed (no window), the lease goes back before each rank reads its
    // block anew.
    if (o == FAN_OK && release_input(&w->A_all) != 0 && *claimed) w->rows_short = 1;
    return o;
}

}  // namespace

fan_outcome every_rank_reads_begin(const fan_job *job, fan_plan *plan, fan_inputs *in, every_rank_reads_work *w)
{
    fan_outcome o = job->rank == 0 ? inspect_a_rank0(job, w, plan) : FAN_OK;
    o = open_own_file(job, o, w);
    if (o == FAN_OK) {
        // The others wait in the dims' broadcast: it carries a failure of
        // rank 0's in reading B.
        const fan_outcome b = job->rank == 0 ? read_b_rank0(job, w, plan) : FAN_OK;
        o = broadcast_inputs(job, b, &w->B, plan, in);
    }
    if (o == FAN_OK) o = plan_rows(job, plan);
    if (o != FAN_OK) return o;
    // Too large for the memory of rank 0's host (the same call on every
    // rank), else this rank's own call from how the page cache holds its
    // rows.
    const size_t past = piece_bytes_past_memory(job, plan);
    const size_t first = static_cast<size_t>(plan->displs[job->rank]);
    const size_t local = static_cast<size_t>(plan->counts[job->rank]);
    w->way = past > 0 ? read_plan{READ_PAST_MEMORY, past}
                      : shared_rows_way(w->A_reader, first, local, static_cast<size_t>(plan->n));
    return choose_claims(job, plan, w);
}

fan_outcome every_rank_reads_pass(const fan_job *job, const fan_plan *plan, every_rank_reads_work *w,
                                  fan_inputs *in, piece_product *sink)
{
    if (w->claims) {
        int claimed = 0;
        const fan_outcome o = claim_rows_together(job, plan, w, sink, &claimed);
        if (o != FAN_OK || claimed) return o;
    }
    fan_outcome o = read_own_rows(job, plan, w, in, sink);
    if (o == FAN_OK) o = prove_rows_together(job, w, in);
    // Held rows, proven: multiplied whole, as the serial program
    // multiplies A.
    if (o == FAN_OK && in->A_local.rows > 0) multiply_piece(sink, &in->A_local, 0);
    return o;
}

fan_outcome every_rank_reads_verdict(const fan_job *job, every_rank_reads_work *w)
{
    return agree_on_rows(job, w);
}

void every_rank_reads_end(every_rank_reads_work *w)
{
    free_matrix(&w->A_all);  // a failure before the verdict (its lease goes with the reader)
    close_shared_reader(&w->A_reader);
    end_inspection(&w->A_held);  // a failure before the verdict: its lease goes back
    free_matrix(&w->B);
    memset(w, 0, sizeof *w);
}
