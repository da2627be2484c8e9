/*
 * Counts the grid steps a rank's block touches and clips the k-th of them to that block, by
 * arithmetic alone.
 */
#include "piece_cut.h"

size_t pieces_of(const piece_cut *cut, int r)
{
    const size_t count = static_cast<size_t>(cut->counts[r]);
    // An empty block starting at base would make the last-row subtraction below wrap.
    if (count == 0) return 0;
    const size_t pr = cut->piece_rows;
    if (r == 0) return (count + pr - 1) / pr;
    const size_t base = static_cast<size_t>(cut->counts[0]);
    const size_t first = static_cast<size_t>(cut->displs[r]);
    return (first + count - 1 - base) / pr - (first - base) / pr + 1;
}

row_span piece_of(const piece_cut *cut, int r, size_t k)
{
    const size_t first = static_cast<size_t>(cut->displs[r]);
    const size_t end = first + static_cast<size_t>(cut->counts[r]);
    const size_t pr = cut->piece_rows;
    // Rank 0's grid starts at row 0, the others' after rank 0's rows.
    const size_t base = r == 0 ? 0 : static_cast<size_t>(cut->counts[0]);
    // Counts 4, 4, 4 and piece_rows 3: rank 2's first step starts at 7, clipped to [8, 10); its
    // second is [10, 12).
    const size_t at = base + ((first - base) / pr + k) * pr;
    return {at > first ? at : first, at + pr < end ? at + pr : end};
}
