// Writing a matrix file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "file_steps.h"

namespace {

// A file-size limit (ulimit -f) would stop the write part-way, after the
// open had already truncated the file, which may be an input of the run:
// such a write is refused before the file is touched. Only regular files
// (or a path not there yet) are bound by the limit. Sizes come from a
// checked header, so they fit.
int past_size_limit(const char *path, uint64_t bytes)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || bytes <= lim.rlim_cur) return 0;
    struct stat st;
    return stat(path, &st) != 0 || S_ISREG(st.st_mode) ? 1 : 0;
}

}  // namespace

int write_matrix_file(const char *path, const Matrix *m, io_failure *f)
{
    f->rows = m->rows;
    f->cols = m->cols;
    if (m->rows > INT32_MAX || m->cols > INT32_MAX) return io_fail(f, IO_WRITE_DIMS, 0);
    if (past_size_limit(path, MATRIX_HEADER_BYTES + m->rows * m->cols * sizeof(double)))
        return io_fail(f, IO_WRITE_OPEN, EFBIG);
    FILE *out = fopen(path, "wb");
    if (out == nullptr) return io_fail(f, IO_WRITE_OPEN, errno);
    unsigned char header[MATRIX_HEADER_BYTES];
    encode_matrix_header(m->rows, m->cols, header);
    if (fwrite(header, 1, sizeof header, out) != sizeof header) {
        io_fail(f, IO_WRITE_HEADER, errno);
        fclose(out);
        return -1;
    }
    f->expected = m->rows * m->cols;
    f->done = fwrite(m->data, sizeof(double), f->expected, out);
    if (f->done != f->expected) {
        io_fail(f, IO_SHORT_WRITE, errno);
        fclose(out);
        return -1;
    }
    // Buffered bytes reach the file only here: a failing close lost data.
    if (fclose(out) != 0) return io_fail(f, IO_WRITE_CLOSE, errno);
    return 0;
}

void encode_matrix_header(size_t rows, size_t cols, void *out)
{
    const int32_t header[2] = {static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
    memcpy(out, header, sizeof header);
}
