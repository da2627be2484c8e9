// rowdotfan: C = A * B across the ranks of an MPI job. B is broadcast, A's
// rows reach the ranks in contiguous blocks by one of two ways
// (distribute_scatter.cpp, distribute_collective.cpp), C is gathered and
// written by rank 0.
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "map_guard.h"
#include "matrix.h"
#include "matrix_io.h"
#include "fan_state.h"
#include "partition.h"
#include "report_out.h"

namespace {

void usage(const char *prog)
{
    if (prog == nullptr || prog[0] == '\0') prog = "rowdotfan";
    fprintf(stderr, "Usage:\n  mpirun -np <P> %s <input A> <input B> <output C>\n", prog);
}

// read: from a common start, rank 0's reading and validation, the
// broadcasts, the plan and the distribution of A's rows by the chosen way,
// up to the barrier after it.
fan_outcome read_phase(const fan_job *job, fan_outcome (*distribute)(const fan_job *, fan_plan *, fan_inputs *),
                       fan_plan *plan, fan_inputs *in, fan_times *t)
{
    MPI_Barrier(MPI_COMM_WORLD);
    if (job->rank == 0) t->read_start = MPI_Wtime();
    const fan_outcome o = distribute(job, plan, in);
    if (o != FAN_OK) return o;
    MPI_Barrier(MPI_COMM_WORLD);
    if (job->rank == 0) t->read_end = MPI_Wtime();
    return FAN_OK;
}

// compute: each rank times the kernel alone from a common barrier; the
// slowest rank's time is what counts.
fan_outcome compute_phase(const fan_job *job, const fan_plan *plan, const fan_inputs *in, Matrix *C_local,
                          fan_times *t)
{
    const int local = plan->counts[job->rank];
    if (alloc_matrix(static_cast<size_t>(local), 1, C_local) != 0) {
        fprintf(stderr, "Rank %d: alloc_matrix C_local(%d x 1) failed.\n", job->rank, local);
        return FAN_ABORT;
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    multiply_rows(&in->A_local, &in->B_all, C_local);
    double compute_local = MPI_Wtime() - start;
    if (MPI_Reduce(&compute_local, &t->compute_max, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Reduce for compute_max failed.\n", job->rank);
        return FAN_ABORT;
    }
    return FAN_OK;
}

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
        fprintf(stderr, "Rank0: malloc recvcounts/displs for C failed.\n");
        return FAN_ABORT;
    }
    memcpy(g->recvcounts, plan->counts, sizeof(int) * static_cast<size_t>(job->p));
    memcpy(g->recvdispls, plan->displs, sizeof(int) * static_cast<size_t>(job->p));
    g->C_recvbuf = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(plan->m)));
    if (g->C_recvbuf == nullptr) {
        fprintf(stderr, "Rank0: malloc C_recvbuf(m=%d) failed.\n", plan->m);
        return FAN_ABORT;
    }
    return FAN_OK;
}

fan_outcome write_result_rank0(const fan_job *job, const fan_plan *plan, gather_buffers *g)
{
    if (alloc_matrix(static_cast<size_t>(plan->m), 1, &g->C_full) != 0) {
        fprintf(stderr, "Rank0: alloc_matrix C_full(%d x 1) failed.\n", plan->m);
        return FAN_ABORT;
    }
    // The gather lands in a plain buffer of m doubles, which becomes a
    // Matrix for the writer: a copy of C, negligible next to A, that keeps
    // the gather's buffer and the written record apart.
    memcpy(g->C_full.data, g->C_recvbuf, sizeof(double) * static_cast<size_t>(plan->m));
    if (write_matrix_rank0(job->path_c, &g->C_full) != 0) {
        fprintf(stderr, "Rank0: write_matrix('%s') failed.\n", job->path_c);
        return FAN_ABORT;
    }
    return FAN_OK;
}

// Rank 0's inputs may be mapped and were read by the scatter and the
// kernel: a file a writer reached meanwhile means a result that must not be
// written. Their leases go back here, before C (maybe one of them) is.
// Every rank that mapped its rows (a collective read) holds a lease of its
// own: all give them back, and rank 0 speaks for them.
fan_outcome check_inputs(const fan_job *job, fan_inputs *in)
{
    int a_changed = release_input(&in->A_local) != 0 ? 1 : 0, any_a = 0;
    const int b_changed = job->rank == 0 && release_input(&in->B_all) != 0;
    if (MPI_Allreduce(&a_changed, &any_a, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Allreduce of the input verdict failed.\n", job->rank);
        return FAN_ABORT;
    }
    if (job->rank != 0) return FAN_OK;  // rank 0 ends the job if it must
    if (any_a) report_changed_rank0(job->path_a);
    if (b_changed) report_changed_rank0(job->path_b);
    return any_a || b_changed ? FAN_ABORT : FAN_OK;
}

// write: rank 0's gather buffers, the gather, C_full and the file.
fan_outcome gather_and_write(const fan_job *job, const fan_plan *plan, const Matrix *C_local, gather_buffers *g,
                             fan_times *t)
{
    if (job->rank == 0) {
        t->write_start = MPI_Wtime();
        if (alloc_gather_buffers_rank0(job, plan, g) != FAN_OK) return FAN_ABORT;
    }
    if (MPI_Gatherv(C_local->data, plan->counts[job->rank], MPI_DOUBLE, g->C_recvbuf, g->recvcounts,
                    g->recvdispls, MPI_DOUBLE, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Gatherv of C failed.\n", job->rank);
        return FAN_ABORT;
    }
    if (job->rank == 0) {
        if (write_result_rank0(job, plan, g) != FAN_OK) return FAN_ABORT;
        t->write_end = MPI_Wtime();
    }
    return FAN_OK;
}

fan_outcome write_phase(const fan_job *job, const fan_plan *plan, fan_inputs *in, const Matrix *C_local,
                        fan_times *t)
{
    if (check_inputs(job, in) != FAN_OK) return FAN_ABORT;
    gather_buffers g = {};
    const fan_outcome o = gather_and_write(job, plan, C_local, &g, t);
    free_gather_buffers(&g);
    return o;
}

void print_report_rank0(const fan_job *job, const fan_plan *plan, const fan_times *t)
{
    const double total_s = t->total_end - t->total_start;
    const double read_s = t->read_end - t->read_start;
    const double write_s = t->write_end - t->write_start;
    printf("TIMING total_s=%.9f read_s=%.9f compute_s=%.9f write_s=%.9f m=%d n=%d p=%d\n", total_s,
           read_s, t->compute_max, write_s, plan->m, plan->n, job->p);
    printf("MPI Matrix-Vector Multiply (p=%d): A(%d x %d) * B(%d x 1) -> C(%d x 1)\n"
           "Elapsed times (seconds):\n"
           "  read (I/O + dist): %.9f\n"
           "  compute (max):     %.9f\n"
           "  write (gather+I/O):%.9f\n"
           "  total:             %.9f\n",
           job->p, plan->m, plan->n, plan->n, plan->m, read_s, t->compute_max, write_s, total_s);
}

using distribute_fn = fan_outcome (*)(const fan_job *, fan_plan *, fan_inputs *);

// Rank 0 decides how A is distributed and tells everyone: the environment
// of the other ranks (on other hosts) need not hold the setting. The way is
// chosen once, here.
fan_outcome choose_distribution(const fan_job *job, distribute_fn *distribute)
{
    int mode = job->rank == 0 ? read_mode_rank0() : 0;
    if (MPI_Bcast(&mode, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Bcast of the read mode failed.\n", job->rank);
        return FAN_ABORT;
    }
    if (mode < 0) return FAN_FINALIZE;  // every rank alike, before any work
    *distribute = mode == 1 ? distribute_by_collective_read : distribute_by_scatter;
    return FAN_OK;
}

// The phases in order; what they leave behind is freed by the caller on
// every path.
fan_outcome run_phases(const fan_job *job, fan_plan *plan, fan_inputs *in, Matrix *C_local)
{
    distribute_fn distribute = nullptr;
    const fan_outcome chosen = choose_distribution(job, &distribute);
    if (chosen != FAN_OK) return chosen;
    fan_times t = {};
    // total: between the first barrier and the last, on rank 0's clock.
    MPI_Barrier(MPI_COMM_WORLD);
    t.total_start = MPI_Wtime();
    fan_outcome o = read_phase(job, distribute, plan, in, &t);
    if (o == FAN_OK) o = compute_phase(job, plan, in, C_local, &t);
    if (o == FAN_OK) o = write_phase(job, plan, in, C_local, &t);
    if (o != FAN_OK) return o;
    MPI_Barrier(MPI_COMM_WORLD);
    t.total_end = MPI_Wtime();
    if (job->rank != 0) return FAN_OK;
    begin_report();
    print_report_rank0(job, plan, &t);
    // The job is over for the other ranks: rank 0 alone ends with status 1.
    if (finish_report("Rank0: ") != 0) return FAN_FINALIZE;
    return FAN_OK;
}

fan_outcome run(const fan_job *job)
{
    fan_plan plan = {};
    fan_inputs in = {};
    Matrix C_local = {};
    const fan_outcome o = run_phases(job, &plan, &in, &C_local);
    free_matrix(&C_local);
    free_inputs(&in);
    free_plan(&plan);
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    // MPI errors on MPI_COMM_WORLD come back as return codes, so that every
    // failed call is named by the rank that saw it; that rank then ends the
    // job: finalize with status 1 where every rank reached the same verdict,
    // MPI_Abort (status 1, the launcher's own notice) where the others would
    // wait for it forever. A rank or host that dies outright is the
    // launcher's to report: it ends the job with its own non-zero status.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    // After MPI_Init, which may install a SIGBUS handler of its own: ours
    // passes every SIGBUS outside a guarded input mapping on to it.
    install_sigbus_guard();
    fan_job job = {};
    job.p = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &job.p);

    fan_outcome o;
    if (argc != 4) {
        if (job.rank == 0) usage(argc > 0 ? argv[0] : nullptr);
        o = FAN_FINALIZE;
    } else {
        job.path_a = argv[1];
        job.path_b = argv[2];
        job.path_c = argv[3];
        o = run(&job);
    }
    if (o == FAN_ABORT) {
        MPI_Abort(MPI_COMM_WORLD, 1);
        return 1;
    }
    MPI_Finalize();
    return o == FAN_OK ? 0 : 1;
}
