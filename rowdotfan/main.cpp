// rowdotfan: C = A * B across the ranks of an MPI job. B is broadcast, and
// A's rows reach the ranks in contiguous blocks, a piece at a time, each
// multiplied as it arrives, by one of two ways behind one protocol
// (row_source.h): rank 0 sends them (rank0_sends.cpp), or every rank reads
// its own (every_rank_reads.cpp); on one host the ranks of either way claim
// the rows in chunks as they go instead (node_claims.cpp). C is gathered
// and written by rank 0 (write_phase.cpp); what both ways share is in
// shared_steps.cpp, and a launcher not this build's MPI's is refused first
// (launcher_check.cpp).
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_lines.h"
#include "fan_state.h"
#include "host.h"
#include "kernels.h"
#include "mapped.h"
#include "matrix.h"
#include "matrix_input.h"
#include "messages.h"
#include "partition.h"
#include "row_source.h"

namespace {

void usage(const char *prog)
{
    if (prog == nullptr || prog[0] == '\0') prog = "rowdotfan";
    fprintf(stderr, fan_line::USAGE, prog);
}

// read: from the common start, rank 0's reading and validation, the
// broadcasts, the plan and every rank's rows of A by the chosen way, each
// piece multiplied as it arrives; the inputs given back with their verdict,
// and the slowest rank's kernel time on rank 0; up to the barrier after it.
fan_outcome read_phase(const fan_job *job, fan_way way, fan_plan *plan, fan_inputs *in, fan_times *t)
{
    // The second of the two barriers at the start (the first starts the
    // total), as the read has always begun; its wait is the read's.
    MPI_Barrier(MPI_COMM_WORLD);
    double kernel_s = 0.0;
    fan_outcome o = deliver_rows(way, job, plan, in, &kernel_s);
    if (o == FAN_OK) o = check_inputs(job, in);
    if (o == FAN_OK)
        o = mpi_checked(MPI_Reduce(&kernel_s, &t->compute_max, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD), job,
                        "MPI_Reduce for compute_max");
    if (o != FAN_OK) return o;
    MPI_Barrier(MPI_COMM_WORLD);
    if (job->rank == 0) t->read_end = fan_wtime();
    return FAN_OK;
}

// The phases on rank 0's clock, one after the other, so that they add up to
// total_s. Every rank's kernel ran between the barriers that bound the read
// (after all had begun it, before all had ended it), so the slowest one's
// time lies inside the read, which is the rest: reading, checking, sending
// and waiting for pieces. write_s is the gather, the file and the last
// barrier.
void print_report_rank0(const fan_job *job, const fan_plan *plan, const fan_times *t)
{
    const double total_s = t->total_end - t->total_start;
    const double read_s = t->read_end - t->total_start - t->compute_max;
    const double write_s = t->total_end - t->read_end;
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

// Rank 0 decides how A's rows reach the ranks and tells everyone: the
// environment of the other ranks (on other hosts) need not hold the
// setting. The way is chosen once, here.
// Whether A is to be streamed is rank 0's call too, from the file's size and
// its own memory: in the default way it reads all of A, and in the
// collective one the ranks on its host read A between them.
fan_outcome choose_way(fan_job *job, fan_way *way)
{
    // The read mode (UINT64_MAX: none), rank 0's memory budget and the ranks
    // on its host (every rank takes part in counting them).
    int sharing = job->p;
    fan_outcome o = ranks_sharing_host(job, &sharing);
    if (o != FAN_OK) return o;
    uint64_t choice[3] = {0, 0, static_cast<uint64_t>(sharing)};
    if (job->rank == 0) {
        const int mode = read_mode_rank0();
        choice[0] = mode < 0 ? UINT64_MAX : static_cast<uint64_t>(mode);
        if (mode >= 0 && budget_rank0(&choice[1], &job->bound) != 0) choice[0] = UINT64_MAX;
    }
    o = mpi_checked(MPI_Bcast(choice, 3, MPI_UINT64_T, 0, MPI_COMM_WORLD), job, "MPI_Bcast of the read mode");
    if (o != FAN_OK) return o;
    if (choice[0] == UINT64_MAX) return FAN_FINALIZE;  // every rank alike, before any work
    *way = choice[0] == 1 ? WAY_EVERY_RANK_READS : WAY_RANK0_SENDS;
    job->budget = choice[1];
    job->host_ranks = static_cast<int>(choice[2]);
    return FAN_OK;
}

// The phases in order; what they leave behind is freed by the caller on
// every path.
fan_outcome run_phases(fan_job *job, fan_plan *plan, fan_inputs *in)
{
    fan_way way = WAY_RANK0_SENDS;
    const fan_outcome chosen = choose_way(job, &way);
    if (chosen != FAN_OK) return chosen;
    fan_times t = {};
    // total: between the first barrier and the last, on rank 0's clock.
    MPI_Barrier(MPI_COMM_WORLD);
    t.total_start = fan_wtime();
    fan_outcome o = read_phase(job, way, plan, in, &t);
    if (o == FAN_OK) o = write_phase(job, plan, in);
    if (o != FAN_OK && o != FAN_LAST_FAILED) return o;
    MPI_Barrier(MPI_COMM_WORLD);
    t.total_end = fan_wtime();
    if (o == FAN_LAST_FAILED) return FAN_FINALIZE;  // said already; no report
    if (job->rank != 0) return FAN_OK;
    begin_report();
    print_report_rank0(job, plan, &t);
    // The job is over for the other ranks: rank 0 alone ends with status 1.
    if (finish_report("Rank0: ") != 0) return FAN_FINALIZE;
    return FAN_OK;
}

fan_outcome run(fan_job *job)
{
    fan_plan plan = {};
    fan_inputs in = {};
    const fan_outcome o = run_phases(job, &plan, &in);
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
    ignore_write_signals();
    fan_job job = {};
    job.p = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &job.p);

    fan_outcome o;
    if (started_by_another_launcher(&job)) {
        // Before anything is read or written: each of the processes started
        // would be a job of its own on the same files.
        o = FAN_FINALIZE;
    } else if (argc != 4) {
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
