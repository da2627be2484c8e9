// How the MPI companions (rowdot-stream, rowdot-link) start and end a job,
// so that each main holds only its measurement: MPI started with every
// error returned to the check beside its call, the rank and size, and at
// the end rank 0's one line and every rank's finalize.
#pragma once

#include <mpi.h>

struct companion_job {
    int rank, p;
};

// MPI_Init with errors returned from then on, and *job filled. 0, or -1
// after a line (MPI could not start; nothing can be aborted then).
int start_companion(int *argc, char ***argv, companion_job *job);

// Every MPI call a companion makes is checked: a failure names the call and
// the rank, and ends the job (the other ranks may be anywhere by then).
void checked(int rc, int rank, const char *what);

// The end of a job every rank reaches: rank 0 writes `line` (its report,
// newline included) to stdout in one write, since MPICH leaves stdout
// unbuffered and ranks that a foreign launcher starts as jobs of their own
// share one pipe, where lines written piece by piece would interleave; then
// every rank finalizes. The exit status: `status`, or 1 where the report or
// the finalize failed. With a null line (a job every rank ends early alike,
// after its line) only the finalize, and status 1.
int finish_companion(const companion_job *job, const char *line, int status);
