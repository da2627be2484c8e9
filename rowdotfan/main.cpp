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

void release_all(fan_state *s)
{
    free_matrix(&s->A);
    free_matrix(&s->B);
    free_matrix(&s->B_all);
    free_matrix(&s->A_local);
    free_matrix(&s->C_local);
    free_matrix(&s->C_full);
    free(s->counts);
    free(s->displs);
    free(s->sendcounts);
    free(s->senddispls);
    free(s->recvcounts);
    free(s->recvdispls);
    free(s->C_recvbuf);
    if (s->A_watch.f != nullptr) fclose(s->A_watch.f);  // gives its lease back
    memset(&s->A_watch, 0, sizeof s->A_watch);
    if (s->A_fd_held) close(s->A_fd);
    s->A_fd_held = 0;
    s->counts = s->displs = s->sendcounts = s->senddispls = s->recvcounts = s->recvdispls = nullptr;
    s->C_recvbuf = nullptr;
}

// read: from a common start, rank 0's reading and validation, the
// broadcasts, the plan and the distribution of A's rows by the chosen way,
// up to the barrier after it.
fan_outcome read_phase(fan_state *s, fan_outcome (*distribute)(fan_state *))
{
    MPI_Barrier(MPI_COMM_WORLD);
    if (s->rank == 0) s->read_start = MPI_Wtime();
    const fan_outcome o = distribute(s);
    if (o != FAN_OK) return o;
    MPI_Barrier(MPI_COMM_WORLD);
    if (s->rank == 0) s->read_end = MPI_Wtime();
    return FAN_OK;
}

// compute: each rank times the kernel alone from a common barrier; the
// slowest rank's time is what counts.
fan_outcome compute_phase(fan_state *s)
{
    const int local = s->counts[s->rank];
    if (alloc_matrix(static_cast<size_t>(local), 1, &s->C_local) != 0) {
        fprintf(stderr, "Rank %d: alloc_matrix C_local(%d x 1) failed.\n", s->rank, local);
        return FAN_ABORT;
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    multiply_rows(&s->A_local, &s->B_all, &s->C_local);
    s->compute_local = MPI_Wtime() - start;
    if (MPI_Reduce(&s->compute_local, &s->compute_max, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD) !=
        MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Reduce for compute_max failed.\n", s->rank);
        return FAN_ABORT;
    }
    return FAN_OK;
}

fan_outcome alloc_gather_buffers_rank0(fan_state *s)
{
    if (alloc_int_pair(s->p, &s->recvcounts, &s->recvdispls) != 0) {
        fprintf(stderr, "Rank0: malloc recvcounts/displs for C failed.\n");
        return FAN_ABORT;
    }
    memcpy(s->recvcounts, s->counts, sizeof(int) * static_cast<size_t>(s->p));
    memcpy(s->recvdispls, s->displs, sizeof(int) * static_cast<size_t>(s->p));
    s->C_recvbuf = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(s->m)));
    if (s->C_recvbuf == nullptr) {
        fprintf(stderr, "Rank0: malloc C_recvbuf(m=%d) failed.\n", s->m);
        return FAN_ABORT;
    }
    return FAN_OK;
}

fan_outcome write_result_rank0(fan_state *s)
{
    if (alloc_matrix(static_cast<size_t>(s->m), 1, &s->C_full) != 0) {
        fprintf(stderr, "Rank0: alloc_matrix C_full(%d x 1) failed.\n", s->m);
        return FAN_ABORT;
    }
    // The gather lands in a plain buffer of m doubles, which becomes a
    // Matrix for the writer: a copy of C, negligible next to A, that keeps
    // the gather's buffer and the written record apart.
    memcpy(s->C_full.data, s->C_recvbuf, sizeof(double) * static_cast<size_t>(s->m));
    if (write_matrix_rank0(s->path_c, &s->C_full) != 0) {
        fprintf(stderr, "Rank0: write_matrix('%s') failed.\n", s->path_c);
        return FAN_ABORT;
    }
    free_matrix(&s->C_full);
    free(s->C_recvbuf);
    free(s->recvcounts);
    free(s->recvdispls);
    s->C_recvbuf = nullptr;
    s->recvcounts = s->recvdispls = nullptr;
    return FAN_OK;
}

// Rank 0's inputs may be mapped and were read by the scatter and the
// kernel: a file a writer reached meanwhile means a result that must not be
// written. Their leases go back here, before C (maybe one of them) is.
// Every rank that mapped its rows (a collective read) holds a lease of its
// own: all give them back, and rank 0 speaks for them.
fan_outcome check_inputs(fan_state *s)
{
    int a_changed = release_input(&s->A_local) != 0 ? 1 : 0, any_a = 0;
    const int b_changed = s->rank == 0 && release_input(&s->B_all) != 0;
    if (MPI_Allreduce(&a_changed, &any_a, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Allreduce of the input verdict failed.\n", s->rank);
        return FAN_ABORT;
    }
    if (s->rank != 0) return FAN_OK;  // rank 0 ends the job if it must
    if (any_a) report_changed_rank0(s->path_a);
    if (b_changed) report_changed_rank0(s->path_b);
    return any_a || b_changed ? FAN_ABORT : FAN_OK;
}

// write: rank 0's gather buffers, the gather, C_full and the file.
fan_outcome write_phase(fan_state *s)
{
    if (check_inputs(s) != FAN_OK) return FAN_ABORT;
    if (s->rank == 0) {
        s->write_start = MPI_Wtime();
        if (alloc_gather_buffers_rank0(s) != FAN_OK) return FAN_ABORT;
    }
    if (MPI_Gatherv(s->C_local.data, s->counts[s->rank], MPI_DOUBLE, s->C_recvbuf, s->recvcounts,
                    s->recvdispls, MPI_DOUBLE, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Gatherv of C failed.\n", s->rank);
        return FAN_ABORT;
    }
    if (s->rank == 0) {
        if (write_result_rank0(s) != FAN_OK) return FAN_ABORT;
        s->write_end = MPI_Wtime();
    }
    return FAN_OK;
}

void print_report_rank0(const fan_state *s)
{
    const double total_s = s->total_end - s->total_start;
    const double read_s = s->read_end - s->read_start;
    const double write_s = s->write_end - s->write_start;
    printf("TIMING total_s=%.9f read_s=%.9f compute_s=%.9f write_s=%.9f m=%d n=%d p=%d\n", total_s,
           read_s, s->compute_max, write_s, s->m, s->n, s->p);
    printf("MPI Matrix-Vector Multiply (p=%d): A(%d x %d) * B(%d x 1) -> C(%d x 1)\n"
           "Elapsed times (seconds):\n"
           "  read (I/O + dist): %.9f\n"
           "  compute (max):     %.9f\n"
           "  write (gather+I/O):%.9f\n"
           "  total:             %.9f\n",
           s->p, s->m, s->n, s->n, s->m, read_s, s->compute_max, write_s, total_s);
}

// Rank 0 decides how A is distributed and tells everyone: the environment
// of the other ranks (on other hosts) need not hold the setting. The way is
// chosen once, here.
fan_outcome choose_distribution(fan_state *s, fan_outcome (**distribute)(fan_state *))
{
    int mode = s->rank == 0 ? read_mode_rank0() : 0;
    if (MPI_Bcast(&mode, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Bcast of the read mode failed.\n", s->rank);
        return FAN_ABORT;
    }
    if (mode < 0) return FAN_FINALIZE;  // every rank alike, before any work
    *distribute = mode == 1 ? distribute_by_collective_read : distribute_by_scatter;
    return FAN_OK;
}

fan_outcome run(fan_state *s)
{
    fan_outcome (*distribute)(fan_state *) = nullptr;
    const fan_outcome chosen = choose_distribution(s, &distribute);
    if (chosen != FAN_OK) return chosen;
    // total: between the first barrier and the last, on rank 0's clock.
    MPI_Barrier(MPI_COMM_WORLD);
    s->total_start = MPI_Wtime();
    fan_outcome o = read_phase(s, distribute);
    if (o == FAN_OK) o = compute_phase(s);
    if (o == FAN_OK) o = write_phase(s);
    if (o != FAN_OK) return o;
    MPI_Barrier(MPI_COMM_WORLD);
    s->total_end = MPI_Wtime();
    if (s->rank != 0) return FAN_OK;
    begin_report();
    print_report_rank0(s);
    // The job is over for the other ranks: rank 0 alone ends with status 1.
    if (finish_report("Rank0: ") != 0) return FAN_FINALIZE;
    return FAN_OK;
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
    fan_state s = {};
    s.p = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &s.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &s.p);

    fan_outcome o;
    if (argc != 4) {
        if (s.rank == 0) usage(argc > 0 ? argv[0] : nullptr);
        o = FAN_FINALIZE;
    } else {
        s.path_a = argv[1];
        s.path_b = argv[2];
        s.path_c = argv[3];
        o = run(&s);
    }
    release_all(&s);
    if (o == FAN_ABORT) {
        MPI_Abort(MPI_COMM_WORLD, 1);
        return 1;
    }
    MPI_Finalize();
    return o == FAN_OK ? 0 : 1;
}
