// One rank's state in rowdotfan, shared by the driver's files.
#pragma once

#include "matrix.h"

// How a rank leaves: together with every other rank (finalize, status 1), or
// by taking the whole job down, for a failure the others cannot see and would
// otherwise wait on forever.
enum fan_outcome { FAN_OK, FAN_FINALIZE, FAN_ABORT };

// Everything one rank holds. Zeroed at the start; release_all frees what is
// there, whatever point the run reached.
struct fan_state {
    int rank, p;
    int m, n;
    const char *path_a, *path_b, *path_c;
    Matrix A, B;                 // rank 0: the inputs as read, until taken over below
    Matrix B_all;                // every rank's copy of B (rank 0: B itself)
    Matrix A_local, C_local;     // this rank's rows of A (rank 0: A cut down) and of C
    Matrix C_full;               // rank 0: the result handed to the writer
    int *counts, *displs;        // rows per rank, first row per rank
    int *sendcounts, *senddispls;
    int *recvcounts, *recvdispls;  // rank 0: the gather's copies
    double *C_recvbuf;           // rank 0: m doubles
    double total_start, read_start, read_end, write_start, write_end, total_end;
    double compute_local, compute_max;
    int collective;              // every rank reads its own rows of A (ROWDOTFAN_READ)
};

// Collective read: every rank reads its own rows of A from the file with
// MPI-IO (rank 0 has checked the file), into A_local. A rank that cannot
// open or read its part says so, naming itself, the path and MPI's error
// text, and the job is aborted (status 1).
fan_outcome read_own_rows(fan_state *s);

// Rank 0: how A is to be read, from ROWDOTFAN_READ (unset or "scatter":
// rank 0 reads and scatters; "collective": every rank reads its own rows).
// 0 or 1, or -1 after one line on stderr for any other value.
int read_mode_rank0();
