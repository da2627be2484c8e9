// The steps both of rowdot's ways of running take: the checks on the
// inputs' shapes and the result's allocation.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rowdot_lines.h"
#include "run_steps.h"

int check_shapes(const Matrix *A, const Matrix *B)
{
    if (B->cols != 1) {
        fprintf(stderr, rowdot_line::B_NOT_A_VECTOR, B->rows, B->cols);
        return -1;
    }
    if (A->cols != B->rows) {
        fprintf(stderr, rowdot_line::SHAPES_MISMATCH, A->rows, A->cols, B->rows, B->cols);
        return -1;
    }
    return 0;
}

// C is m x 1 for a 31-bit m, so its size cannot overflow.
int alloc_result(size_t m, Matrix *C)
{
    size_t total, count;
    matrix_block_size(m, 1, &total, &count);
    void *block = alloc_block(total);
    if (block == nullptr) {
        fprintf(stderr, rowdot_line::NO_MEMORY_FOR_C, total, strerror(errno));
        return -1;
    }
    layout_matrix(block, m, 1, C);
    return 0;
}
