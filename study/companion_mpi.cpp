#include "companion_mpi.h"

#include <cstdio>

#include "messages.h"

int start_companion(int *argc, char ***argv, companion_job *job)
{
    // Before the rank is known, a failure can only be told as rank 0's; and
    // with MPI not started, nothing can be aborted. From here on every call
    // returns its failure to the check beside it, instead of the default
    // handler ending the job with words of its own.
    job->rank = 0;
    job->p = 1;
    if (mpi_call_failed(MPI_Init(argc, argv), job->rank, "MPI_Init")) return -1;
    checked(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN), job->rank, "MPI_Comm_set_errhandler");
    checked(MPI_Comm_rank(MPI_COMM_WORLD, &job->rank), job->rank, "MPI_Comm_rank");
    checked(MPI_Comm_size(MPI_COMM_WORLD, &job->p), job->rank, "MPI_Comm_size");
    return 0;
}

void checked(int rc, int rank, const char *what)
{
    if (mpi_call_failed(rc, rank, what)) MPI_Abort(MPI_COMM_WORLD, 1);
}

int finish_companion(const companion_job *job, const char *line, int status)
{
    if (line == nullptr) status = 1;
    if (line != nullptr && job->rank == 0) {
        begin_report();
        fputs(line, stdout);
        if (finish_report("Rank0: ") != 0) status = 1;
    }
    if (mpi_call_failed(MPI_Finalize(), job->rank, "MPI_Finalize")) status = 1;
    return status;
}
