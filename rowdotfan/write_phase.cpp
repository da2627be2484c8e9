// The write phase: the gather of C to rank 0, which writes it.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_lines.h"
#include "fan_state.h"

namespace {

// Rank 0's side of the gather: where C's pieces land, and the record the
// writer takes.
struct gather_buffers {
    int *recvcounts, *recvdispls;
    double *C_recvbuf;  // m doubles
    Matrix C_full;
};

void free_gather_buffers(gather_buffers *g)
{
    free(g->recvcounts);
    free(g->recvdispls);
    free(g->C_recvbuf);
    free_matrix(&g->C_full);
}

fan_outcome alloc_gather_buffers_rank0(const fan_job *job, const fan_plan *plan, gather_buffers *g)
{
    if (alloc_int_pair(job->p, &g->recvcounts, &g->recvdispls) != 0) {
        fputs(fan_line::NO_MEMORY_FOR_GATHER_COUNTS, stderr);
        return FAN_ABORT;
    }
    memcpy(g->recvcounts, plan->counts, sizeof(int) * static_cast<size_t>(job->p));
    memcpy(g->recvdispls, plan->displs, sizeof(int) * static_cast<size_t>(job->p));
    g->C_recvbuf = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(plan->m)));
    if (g->C_recvbuf == nullptr) {
        fprintf(stderr, fan_line::NO_MEMORY_FOR_GATHER, plan->m);
        return FAN_ABORT;
    }
    return FAN_OK;
}

// After the gather: nobody waits on rank 0 but at the last barrier.
fan_outcome write_result_rank0(const fan_job *job, const fan_plan *plan, gather_buffers *g)
{
    if (alloc_matrix(static_cast<size_t>(plan->m), 1, &g->C_full) != 0) {
        fprintf(stderr, fan_line::NO_MEMORY_FOR_C, plan->m);
        return FAN_LAST_FAILED;
    }
    // The gather lands in a plain buffer of m doubles, which becomes a
    // Matrix for the writer: a copy of C, negligible next to A, that keeps
    // the gather's buffer and the written record apart.
    memcpy(g->C_full.data, g->C_recvbuf, sizeof(double) * static_cast<size_t>(plan->m));
    if (write_matrix_rank0(job->path_c, &g->C_full) != 0) {
        fprintf(stderr, fan_line::WRITE_FAILED, job->path_c);
        return FAN_LAST_FAILED;
    }
    return FAN_OK;
}

// write: rank 0's gather buffers, the gather, C_full and the file.
fan_outcome gather_and_write(const fan_job *job, const fan_plan *plan, const Matrix *C_local, gather_buffers *g)
{
    if (job->rank == 0 && alloc_gather_buffers_rank0(job, plan, g) != FAN_OK) return FAN_ABORT;
    const fan_outcome gathered = mpi_checked(MPI_Gatherv(C_local->data, plan->counts[job->rank], MPI_DOUBLE,
                                                         g->C_recvbuf, g->recvcounts, g->recvdispls, MPI_DOUBLE, 0,
                                                         MPI_COMM_WORLD),
                                             job, "MPI_Gatherv of C");
    if (gathered != FAN_OK) return gathered;
    return job->rank == 0 ? write_result_rank0(job, plan, g) : FAN_OK;
}

}  // namespace

fan_outcome write_phase(const fan_job *job, const fan_plan *plan, fan_inputs *in)
{
    gather_buffers g = {};
    const fan_outcome o = gather_and_write(job, plan, &in->C_local, &g);
    free_gather_buffers(&g);
    return o;
}
