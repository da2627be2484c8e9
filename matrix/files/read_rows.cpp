// Reading some rows of a matrix file that is already open: what each rank
// of a collective read does with its own share of A.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"
#include "mapped.h"

int read_matrix_rows(int fd, size_t first, size_t count, size_t cols, Matrix *out)
{
    memset(out, 0, sizeof *out);
    // Sized by the caller's checked header: no overflow for 31-bit shapes.
    const size_t offset = MATRIX_HEADER_BYTES + first * cols * sizeof(double), bytes = count * cols * sizeof(double);
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (static_cast<uint64_t>(st.st_size) < offset + bytes) return 1;
    if (count > 0 && sigbus_guard_installed() && take_read_lease(fd) == 0) {
        if (map_matrix_rows(fd, offset, count, cols, nullptr, 0, 1, out) == 0) return 0;
        give_back_lease(fd);
    }
    if (alloc_matrix(count, cols, out) != 0) return -1;
    populate_matrix(out);  // about to be filled
    const int rc = read_file_range(fd, offset, out->data, bytes);
    if (rc != 0) {
        const int saved = errno;
        free_matrix(out);
        errno = saved;
    }
    return rc;
}

namespace {

uint64_t rows_offset(size_t first, const Matrix *rows)
{
    return MATRIX_HEADER_BYTES + first * rows->cols * sizeof(double);
}

}  // namespace

int same_rows_as_file(int fd, size_t first, const Matrix *rows)
{
    if (rows->storage == MATRIX_MAPPED || rows->rows == 0) return 0;
    return same_as_file_range(fd, rows_offset(first, rows), rows->data, rows->rows * rows->cols * sizeof(double));
}

int reread_matrix_rows(int fd, size_t first, Matrix *rows)
{
    if (rows->storage == MATRIX_MAPPED || rows->rows == 0) return 0;
    return read_file_range(fd, rows_offset(first, rows), rows->data, rows->rows * rows->cols * sizeof(double));
}
