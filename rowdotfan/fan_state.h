// One rank's state in rowdotfan, shared by the driver's files.
#pragma once

#include "matrix.h"
#include "matrix_io.h"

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
    watched_input A_watch;       // rank 0 of a collective read: A, held still while the ranks read
    int A_fd, A_fd_held;         // a collective read: this rank's own descriptor of A
    int rows_short;              // a collective read found fewer rows than the file held
};

// Collective read, first step, right after rank 0 has inspected A (into
// A_watch): every rank opens A for itself, and all agree that they opened
// the file rank 0 inspected. From then on the path no longer matters
// (renaming or replacing it changes nothing). A rank that cannot open A
// says so, naming itself, the path and the system's error text, and the job
// is aborted (status 1); a rank that finds another file there makes rank 0
// report A as changed and end the job.
fan_outcome open_own_file(fan_state *s);

// Collective read, second step: every rank reads its own rows from its
// descriptor into A_local, mapped under a lease of its own where the kernel
// grants one, else copied. A read that falls short (the file shrank since
// rank 0 looked at it) only sets rows_short: rank 0 words that verdict for
// everyone. Any other failure: one line naming the rank, then abort.
fan_outcome read_own_rows(fan_state *s);

// Rank 0's line for an input that changed or could not be read while in
// use.
void report_changed_rank0(const char *path);

// Rank 0: how A is to be read, from ROWDOTFAN_READ (unset or "scatter":
// rank 0 reads and scatters; "collective": every rank reads its own rows).
// 0 or 1, or -1 after one line on stderr for any other value.
int read_mode_rank0();
