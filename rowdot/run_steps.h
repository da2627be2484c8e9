// What rowdot's two ways of running share: the phase times, the checks on
// the inputs and the result's allocation (run_steps.cpp).
#pragma once

#include <cstdint>

#include "matrix.h"

struct phase_times {
    double read_s, compute_s, write_s, total_s;
};

// "must be n x 1" and the dimension mismatch: 0, or -1 after the line.
int check_shapes(const Matrix *A, const Matrix *B);
// C as m x 1 in one block: 0, or -1 after the line.
int alloc_result(size_t m, Matrix *C);

// For an A too large to hold in `budget` bytes (host.h):
// multiplies it a piece at a time as it is read, with B read whole, and
// writes C. A's shape is left in *A (no elements); B and C are the caller's
// to release. The kernel's time alone is compute_s; read_s is everything
// else from the start of the read to the end of the last piece. 0; 1 if A
// is better held after all (its rows are too long to stream), with nothing
// done; or -1 after one line on stderr.
int run_streamed(const char *const paths[3], uint64_t budget, Matrix *A, Matrix *B, Matrix *C, phase_times *t);
