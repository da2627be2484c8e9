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
    watched_input A_watch;       // rank 0 of a collective read: A, held still while the ranks read
    int A_fd, A_fd_held;         // a collective read: this rank's own descriptor of A
    int rows_short;              // a collective read found fewer rows than the file held
};

// The two ways of bringing A's rows to the ranks, each with its own checks
// on rank 0, its sizing and its transfer; either fills m, n, B_all, counts,
// displs and A_local on every rank. A failure is said once, where it
// happens.
// Rank 0 reads A and B and scatters A's rows (the default).
fan_outcome distribute_by_scatter(fan_state *s);
// Rank 0 checks A and B; every rank reads its own rows of A from the file.
fan_outcome distribute_by_collective_read(fan_state *s);

// Steps both share (shared_steps.cpp).
// Two arrays of p ints; 0, or -1 if either is missing (release_all frees
// whichever was allocated).
int alloc_int_pair(int p, int **a, int **b);
// Rank 0: B is n x 1 and A has n columns; sets m and n.
fan_outcome check_shapes_rank0(fan_state *s, size_t a_rows, size_t a_cols);
// m and n from rank 0 to all; B_all on every rank (rank 0: B itself).
fan_outcome broadcast_inputs(fan_state *s);
// counts and displs: every rank's rows, the same on every rank.
fan_outcome plan_rows(fan_state *s);

// Rank 0's line for an input that changed or could not be read while in
// use.
void report_changed_rank0(const char *path);

// Rank 0: how A is to be read, from ROWDOTFAN_READ (unset or "scatter":
// rank 0 reads and scatters; "collective": every rank reads its own rows).
// 0 or 1, or -1 after one line on stderr for any other value.
int read_mode_rank0();
