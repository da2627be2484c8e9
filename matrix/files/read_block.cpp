// Reading a matrix file's elements into memory of our own: the way for any
// file that cannot be mapped whole (a pipe, a file shorter than its header
// claims, a file that refuses to be mapped).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "file_steps.h"

namespace {

// Bytes of elements the file can still supply; 0 when that is unknown (a
// pipe) or nothing.
size_t available_bytes(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= static_cast<off_t>(MATRIX_HEADER_BYTES))
        return 0;
    return static_cast<size_t>(st.st_size) - MATRIX_HEADER_BYTES;
}

}  // namespace

int read_into_block(watched_input *in, size_t rows, size_t cols, const int32_t header[2], size_t total, Matrix *m,
                    io_failure *failure)
{
    FILE *f = in->f;
    void *block = alloc_block(total);
    if (block == nullptr) {
        failure->bytes = total;
        return io_fail(failure, IO_NO_MEMORY, errno);
    }
    // Nothing of the block is touched before the file has delivered: a
    // header may claim far more than the file holds, and only what arrives
    // may cost memory (the row table is written last for that reason).
    const size_t table = rows * sizeof(double *);
    const size_t count = rows * cols;
    double *data = reinterpret_cast<double *>(static_cast<char *>(block) + table);
    const size_t available = available_bytes(f), wanted = count * sizeof(double);
    populate_range(data, available < wanted ? available : wanted);

    const size_t got = fread(data, sizeof(double), count, f);
    if (got != count) {
        failure->expected = count;
        failure->done = got;
        io_fail(failure, IO_SHORT_READ, ferror(f) ? errno : 0);
        free(block);
        return -1;
    }
    // A regular file written to during the read would leave a mix of old
    // and new elements. Without a lease, a writer through a shared mapping
    // moves neither size nor times: the copy itself must be shown whole.
    if ((in->stamped && prove_copy(in, header, data, wanted) != 0) || end_watch(in) != 0) {
        io_fail(failure, IO_CHANGED, 0);
        free(block);
        return -1;
    }
    populate_range(block, table);
    layout_matrix(block, rows, cols, m);
    return 0;
}
