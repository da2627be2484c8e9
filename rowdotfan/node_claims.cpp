// Rows claimed as they go, off one counter in shared memory (node_claims.h).
#include "node_claims.h"

#include <cstdlib>
#include <cstring>

#include "mapped.h"

namespace {

// The counter has a cache line of its own.
const size_t COUNTER_BYTES = 64;

struct node_claims {
    MPI_Win win;  // valid where `open`
    int open;
    uint64_t *next;  // the first row no rank has claimed yet, in rank 0's window
    double *C;       // all m rows of C, this rank's own: the rows it took, zero bits elsewhere
    size_t chunk_rows;
};

}  // namespace

size_t claim_rows(size_t m, size_t cols, int p)
{
    const size_t row_bytes = cols * sizeof(double);
    size_t rows = row_bytes > 0 ? CLAIM_BYTES / row_bytes : 1;
    const size_t share = m / (CLAIMS_PER_RANK * static_cast<size_t>(p > 0 ? p : 1));
    if (rows > share) rows = share;
    return rows > 0 ? rows : 1;
}

uint64_t claims_memory_per_row(int host_ranks)
{
    // Each rank: its C of all m rows, the row table of its mapping of all of
    // A, and the reduce-scatter's own buffer of m elements (both MPIs' ways
    // of it keep one).
    return 3 * sizeof(double) * static_cast<uint64_t>(host_ranks > 0 ? host_ranks : 1);
}

namespace {

fan_outcome open_node_claims(const fan_job *job, const fan_plan *plan, node_claims *c)
{
    *c = {};
    c->C = static_cast<double *>(calloc(static_cast<size_t>(plan->m), sizeof(double)));
    const MPI_Aint bytes = job->rank == 0 ? static_cast<MPI_Aint>(COUNTER_BYTES) : 0;
    void *mine = nullptr;
    const int rc = MPI_Win_allocate_shared(bytes, 1, MPI_INFO_NULL, MPI_COMM_WORLD, &mine, &c->win);
    // Freeing a window is collective: where some ranks have one and others
    // not, the job cannot go on together, and ends (the ranks without one
    // say why). made: the least of `allocated` over the ranks, and the
    // greatest, negated.
    const int allocated = rc == MPI_SUCCESS ? 1 : 0;
    int made[2] = {allocated, -allocated}, agreed[2] = {0, 0};
    fan_outcome o = mpi_checked(MPI_Allreduce(made, agreed, 2, MPI_INT, MPI_MIN, MPI_COMM_WORLD), job,
                                "MPI_Allreduce of the shared window");
    if (o == FAN_OK && agreed[0] == 0 && agreed[1] == -1)
        o = allocated ? FAN_ABORT : mpi_checked(rc, job, "MPI_Win_allocate_shared");
    if (o != FAN_OK) {
        free(c->C);
        *c = {};
        return o;
    }
    int ok = allocated;
    // The window's calls return their errors too, as the world's do.
    if (ok) ok = MPI_Win_set_errhandler(c->win, MPI_ERRORS_RETURN) == MPI_SUCCESS;
    MPI_Aint size = 0;
    int unit = 0;
    void *base = nullptr;
    if (ok) ok = MPI_Win_shared_query(c->win, 0, &size, &unit, &base) == MPI_SUCCESS && base != nullptr;
    if (c->C == nullptr) ok = 0;
    // Every rank learns whether every rank has the window and its C; where
    // one has not, the fixed blocks serve and no rank touches the window.
    int all = 0;
    o = mpi_checked(MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD), job,
                    "MPI_Allreduce of the shared window");
    if (o != FAN_OK || !all) {
        if (allocated) MPI_Win_free(&c->win);
        free(c->C);
        *c = {};
        return o;
    }
    c->next = static_cast<uint64_t *>(base);
    c->chunk_rows = claim_rows(static_cast<size_t>(plan->m), static_cast<size_t>(plan->n), job->p);
    // Loads and stores of the window's memory, made visible to the other
    // ranks by the syncs around the barriers.
    o = mpi_checked(MPI_Win_lock_all(MPI_MODE_NOCHECK, c->win), job, "MPI_Win_lock_all");
    if (o != FAN_OK) {
        free(c->C);
        c->C = nullptr;
        return o;  // the job ends
    }
    if (job->rank == 0) __atomic_store_n(c->next, 0, __ATOMIC_SEQ_CST);
    MPI_Win_sync(c->win);
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Win_sync(c->win);
    c->open = 1;
    return FAN_OK;
}

void pass_claimed_rows(node_claims *c, const Matrix *A, piece_product *sink)
{
    const size_t m = A->rows;
    Matrix C_all = {};
    C_all.rows = m;
    C_all.cols = 1;
    C_all.data = c->C;
    piece_product into_all = {sink->B, &C_all, sink->clock, 0.0};
    for (;;) {
        const size_t lo = static_cast<size_t>(__atomic_fetch_add(c->next, c->chunk_rows, __ATOMIC_RELAXED));
        if (lo >= m) break;
        Matrix chunk = *A;
        chunk.rows = m - lo < c->chunk_rows ? m - lo : c->chunk_rows;
        chunk.row_ptr = A->row_ptr + lo;
        chunk.data = chunk.row_ptr[0];
        bring_in_rows(A, lo, chunk.rows);
        multiply_held_piece(&into_all, &chunk, lo, 0);
    }
    sink->kernel_s += into_all.kernel_s;
}

fan_outcome close_node_claims(const fan_job *job, const fan_plan *plan, node_claims *c, Matrix *C_local)
{
    // As bits: every row is one rank's, and zero on every other.
    const fan_outcome o = mpi_checked(MPI_Reduce_scatter(c->C, C_local->data, plan->counts, MPI_UINT64_T, MPI_BOR,
                                                         MPI_COMM_WORLD),
                                      job, "MPI_Reduce_scatter of C");
    MPI_Win_unlock_all(c->win);
    MPI_Win_free(&c->win);
    free(c->C);
    *c = {};
    return o;
}

}  // namespace

fan_outcome pass_rows_claimed(const fan_job *job, const fan_plan *plan, const Matrix *A, piece_product *sink,
                              int *claimed)
{
    node_claims c = {};
    *claimed = 0;
    const fan_outcome o = open_node_claims(job, plan, &c);
    if (o != FAN_OK || !c.open) return o;
    *claimed = 1;
    pass_claimed_rows(&c, A, sink);
    return close_node_claims(job, plan, &c, sink->C);
}
