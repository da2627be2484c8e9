// Reading a whole matrix file: mapped where the file allows it, read into
// memory of the record's own where not.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_steps.h"
#include "mapped.h"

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
    if (rc == 0) rc = map_elements(&in, rows, cols, header, &m, f);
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
