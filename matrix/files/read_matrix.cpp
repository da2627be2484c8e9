// Reading a whole matrix file, its elements held in one of two ways (the
// readers of a stream hold a piece the same ways): mapped where the file
// allows it, so that they stay in the page cache where the file already is
// instead of being copied into fresh memory (which is what costs on a
// virtual machine; only the row table is ours); else read into memory of
// the record's own, the way for any file that cannot be mapped whole (a
// pipe, a file shorter than its header claims, a file that refuses to be
// mapped).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"
#include "mapped.h"

int map_elements(watched_input *in, size_t rows, size_t cols, const int32_t header[2], int present, Matrix *m,
                 io_failure *f)
{
    // Without a lease a writer could change the pages under the kernel;
    // without the guard a truncation after the lease was broken would end
    // the process.
    if (!in->leased || !sigbus_guard_installed()) return 1;
    const int fd = fileno(in->f);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    size_t length = 0;
    // A short file goes the other way, which reports exactly what it lacks.
    if (matrix_file_bytes(rows, cols, &length) != 0 || static_cast<uint64_t>(st.st_size) < length) return 1;

    Matrix mapped = {};
    // The stream read the header under the same lease: the two must agree.
    const int rc = map_matrix_rows(fd, MATRIX_HEADER_BYTES, rows, cols, header, MATRIX_HEADER_BYTES, present, &mapped);
    if (rc == 1) return 1;
    if (rc == 2) return io_fail(f, IO_CHANGED, 0);
    if (rc != 0) {
        f->bytes = rows * sizeof(double *);
        return io_fail(f, IO_NO_MEMORY, errno);
    }
    // The lease now lives with the mapping, until the input check or
    // free_matrix.
    *m = mapped;
    in->leased = 0;
    return 0;
}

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

    // A file that held every element when it was opened, or when its copy
    // began, and ends early now was cut short meanwhile: it changed.
    size_t file_bytes = 0;
    const bool whole = available >= wanted || in->whole ||
                       (in->stamped && matrix_file_bytes(rows, cols, &file_bytes) == 0 && in->stamp.size >= file_bytes);
    const size_t got = fread(data, sizeof(double), count, f);
    if (got != count) {
        failure->expected = count;
        failure->done = got;
        if (whole && !ferror(f)) {
            io_fail(failure, IO_CHANGED, 0);
        } else {
            io_fail(failure, IO_SHORT_READ, ferror(f) ? errno : 0);
        }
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

int read_matrix_file(const char *path, Matrix *out, io_failure *f)
{
    memset(out, 0, sizeof *out);
    watched_input in = {};
    int32_t header[2] = {0, 0};
    if (open_with_header(path, &in, header, f) != 0) return -1;
    const size_t rows = static_cast<size_t>(header[0]), cols = static_cast<size_t>(header[1]);
    size_t total = 0;
    Matrix m = {};
    int rc = size_block(rows, cols, &total, f);
    // Mapped where the file allows it; read into a block of our own where not.
    if (rc == 0) rc = map_elements(&in, rows, cols, header, 1, &m, f);
    if (rc == 1) rc = read_into_block(&in, rows, cols, header, total, &m, f);
    // Closing gives back a lease the mapping did not take over.
    if (rc != 0) {
        close_watched(&in);
        return -1;
    }
    if (close_watched(&in) != 0) f->close_err = errno;
    *out = m;
    return 0;
}

int release_input(Matrix *m)
{
    // A copy of its own: nothing can change it.
    return m->storage == MATRIX_MAPPED ? mapped_file_verdict(m->mapping) : 0;
}
