// Every line rowdot prints on stderr beyond a matrix file's failures (those
// are worded in messages/): one literal format each, which the compiler
// checks against its arguments at every use. All follow the prefix rule of
// messages.h ("Error: ").
#pragma once

namespace rowdot_line {

constexpr char USAGE[] = "Usage:\n  %s <input matrix A> <input vector B> <output C>\n"
                         "  - A: m x n, B: n x 1, C: m x 1\n";
constexpr char MEMORY_LIMIT[] =
    "Error: ROWDOT_MEMORY_LIMIT must be a number of bytes, optionally with K, M or G, not '%s'\n";
constexpr char B_NOT_A_VECTOR[] = "Error: Input B must be n x 1, but is %zu x %zu\n";
constexpr char SHAPES_MISMATCH[] = "Error: Dimension mismatch: A=%zu x %zu, B=%zu x %zu (need A.cols==B.rows)\n";
constexpr char NO_MEMORY_FOR_C[] = "Error: malloc(%zu) for C failed: %s\n";

}  // namespace rowdot_line
