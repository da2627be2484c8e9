// The one cut of A's rows into the pieces that travel: rank 0's sender, the
// receivers and rank 0's own pass all ask it, so that they cannot disagree.
#pragma once

#include <cstddef>

// Rows [lo, hi) of A.
struct row_span {
    size_t lo, hi;
};

// Every rank's block (counts, displs: partition.h) and the piece size.
// Rank 0's rows are cut from row 0, the rows after them on one grid of
// piece_rows rows (the grid of a stream of A split after rank 0's rows:
// matrix_input.h), each rank's block cut where the grid cuts it. So a piece
// never holds two ranks' rows, and a rank's k-th piece is the k-th message
// it receives.
struct piece_cut {
    const int *counts, *displs;
    size_t piece_rows;  // at least 1
};

// How many pieces rank r's rows come in (0 for a rank without rows).
size_t pieces_of(const piece_cut *cut, int r);
// Rank r's k-th piece, k < pieces_of(cut, r).
row_span piece_of(const piece_cut *cut, int r, size_t k);
