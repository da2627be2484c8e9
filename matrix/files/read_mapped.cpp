// Reading a matrix file by mapping it: the elements stay in the page cache,
// where the file already is, instead of being copied into fresh memory
// (which is what costs on a virtual machine). Only the row table is ours.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"
#include "mapped.h"

int map_elements(watched_input *in, size_t rows, size_t cols, const int32_t header[2], Matrix *m, io_failure *f)
{
    // Without a lease a writer could change the pages under the kernel;
    // without the guard a truncation after the lease was broken would end
    // the process.
    if (!in->leased || !sigbus_guard_installed()) return 1;
    const int fd = fileno(in->f);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    const size_t length = MATRIX_HEADER_BYTES + rows * cols * sizeof(double);  // sized without overflow already
    // A short file goes the other way, which reports exactly what it lacks.
    if (static_cast<uint64_t>(st.st_size) < length) return 1;

    Matrix mapped = {};
    // The stream read the header under the same lease: the two must agree.
    const int rc = map_matrix_rows(fd, MATRIX_HEADER_BYTES, rows, cols, header, MATRIX_HEADER_BYTES, &mapped);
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
