/*
 * Adds and multiplies sizes with an overflow flag, and chains those checks to size a matrix's
 * single block.
 */
#include "matrix.h"

int mul_size_t(size_t a, size_t b, size_t *out)
{
    // The builtin stores the wrapped product too, which callers may print.
    return __builtin_mul_overflow(a, b, out) ? 1 : 0;
}

int add_size_t(size_t a, size_t b, size_t *out)
{
    return __builtin_add_overflow(a, b, out) ? 1 : 0;
}

matrix_size_status matrix_block_size(size_t rows, size_t cols, size_t *total, size_t *count)
{
    // Locals hold each step, so *total and *count stay untouched on overflow. For 3 x 2: 24 + 6 *
    // 8 = 72 bytes.
    size_t table, n, payload, sum;
    if (mul_size_t(rows, sizeof(double *), &table)) return MATRIX_SIZE_TABLE;
    if (mul_size_t(rows, cols, &n)) return MATRIX_SIZE_COUNT;
    if (mul_size_t(n, sizeof(double), &payload)) return MATRIX_SIZE_PAYLOAD;
    if (add_size_t(table, payload, &sum)) return MATRIX_SIZE_TOTAL;
    *total = sum;
    *count = n;
    return MATRIX_SIZE_OK;
}
