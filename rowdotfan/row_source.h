// How A's rows reach the ranks: one protocol, one file per way behind it,
// chosen in one switch (row_source.cpp).
//
// A row source begins (rank 0 checks the inputs, the dimensions and B go
// to every rank, A is opened), then passes every rank its rows piece by
// piece into one sink that multiplies them, and then gives the verdict on
// A that every rank agrees on: held still (done), changed during a pass
// that may be made again (another pass), or changed for good (every rank
// ends together, after rank 0's line). A failure is said once, where it
// happens; whatever a way holds is freed by end_rows on every path.
#pragma once

#include <mpi.h>

#include <cstddef>

#include "fan_state.h"
#include "kernels.h"
#include "matrix.h"
#include "matrix_input.h"
#include "shared_input.h"
#include "node_claims.h"
#include "piece_cut.h"

// The ways, as the user names them: ROWDOTFAN_READ=scatter (the default)
// and ROWDOTFAN_READ=collective.
enum fan_way { WAY_RANK0_SENDS = 0, WAY_EVERY_RANK_READS = 1 };

// Rank 0 sends: it reads A and B, checks them, and sends every other rank
// its rows a piece at a time (rank0_sends.cpp).
struct rank0_sends_work {
    Matrix A, B;            // rank 0: A held whole (a mapping or a copy), or
    input_stream A_stream;  // A open to be streamed past memory
    int pages_on_read;      // a mapped A's pages come in as they are first read
    int *sendcounts, *senddispls;
    piece_cut cut;
    MPI_Request *requests;  // rank 0's sends in flight
    size_t *next;           // rank 0, A held: each rank's next piece to post (SIZE_MAX: all taken)
    int *done;              // rank 0, A held: which requests completed
    Matrix buf[2];          // another rank: the two pieces it receives into
    int claims;             // every rank reads rank 0's file and claims rows as they go (node_claims.h)
    shared_reader *A_reader;  // claims, another rank: rank 0's file, opened through rank 0
    Matrix A_all;             // claims, another rank: every row of A, mapped by this rank
};
fan_outcome rank0_sends_begin(const fan_job *job, fan_plan *plan, fan_inputs *in, rank0_sends_work *w);
fan_outcome rank0_sends_pass(const fan_job *job, const fan_plan *plan, rank0_sends_work *w, piece_product *sink);
fan_outcome rank0_sends_verdict(const fan_job *job, const fan_plan *plan, rank0_sends_work *w, fan_inputs *in,
                                int *again);
void rank0_sends_end(rank0_sends_work *w);

// Every rank reads: rank 0 checks A and holds it still while every rank
// reads its own rows from the file (every_rank_reads.cpp).
struct every_rank_reads_work {
    inspection *A_held;
    shared_input_id A_id;
    Matrix B;
    shared_reader *A_reader;
    read_plan way;   // how this rank reads its rows
    int claims;      // the ranks claim rows as they go (node_claims.h), from A_all
    Matrix A_all;    // claims: every row of A, mapped by this rank
    int rows_short;  // this rank's read found fewer rows than the file held, or a claimed chunk changed
};
fan_outcome every_rank_reads_begin(const fan_job *job, fan_plan *plan, fan_inputs *in, every_rank_reads_work *w);
fan_outcome every_rank_reads_pass(const fan_job *job, const fan_plan *plan, every_rank_reads_work *w,
                                  fan_inputs *in, piece_product *sink);
fan_outcome every_rank_reads_verdict(const fan_job *job, every_rank_reads_work *w);
void every_rank_reads_end(every_rank_reads_work *w);

// The way this job takes and what it holds.
struct row_source {
    fan_way way;
    rank0_sends_work sends;
    every_rank_reads_work reads;
};

// Every rank: its rows of C in in->C_local, each piece of A multiplied by B
// as it arrives, and the kernel's time on them in *kernel_s; then the
// verdict on A. FAN_OK once every rank knows A held still for what it
// multiplied; otherwise how this rank leaves, after the line that says why.
// Frees everything the way held but what check_inputs gives back
// (in->A_local, the rows a rank holds whole, whose release is the verdict
// on them).
fan_outcome deliver_rows(fan_way way, const fan_job *job, fan_plan *plan, fan_inputs *in, double *kernel_s);
