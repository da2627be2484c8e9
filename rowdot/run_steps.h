// What rowdot's two ways of running share: the phase times, the checks on
// the inputs and the result's allocation (run_steps.cpp).
#pragma once

#include <cstdint>

#include "matrix.h"
#include "matrix_input.h"

// The phases follow each other on one clock, from the start of the total
// to its end, so that they add up to total_s: the read up to the kernel (or,
// streamed, up to the last piece, the kernel's time on the pieces taken
// out), the kernel, and from the kernel's end (or the last piece) the
// inputs given back and the write (write_start; write_s is worked out with
// total_s at the end).
struct phase_times {
    double read_s, compute_s, write_s, total_s;
    double write_start;
};

// "must be n x 1" and the dimension mismatch: 0, or -1 after the line.
int check_shapes(const Matrix *A, const Matrix *B);
// C as m x 1 in one block: 0, or -1 after the line.
int alloc_result(size_t m, Matrix *C);

// For an A that open_input left open to be streamed (*a; the read
// began at read_start): multiplies it a piece at a time as it is read, with
// B read whole, and writes C. A's shape is left in *A (no elements); B and
// C are the caller's to release, and *a is closed on every path. The
// kernel's time alone is compute_s; read_s is everything else from the start
// of the read to the end of the last piece. 0, or -1 after one line on
// stderr.
int run_streamed(const char *const paths[3], input_stream *a, double read_start, Matrix *A, Matrix *B, Matrix *C,
                 phase_times *t);
