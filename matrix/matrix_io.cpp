#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "matrix_io.h"

namespace {

// The serial and rank-0 variants run the same steps; only their wording and
// the way the reader obtains its block differ.
struct io_variant {
    const char *open_read;      // path, error text
    const char *header_read;    // path, reason
    const char *dims;           // path, rows, cols
    const char *short_read;     // path, expected, got, reason
    const char *close_read;     // path, error text (a warning)
    const char *dims_write;     // rows, cols
    const char *open_write;     // path, error text
    const char *header_write;   // path, error text
    const char *short_write;    // path, expected, written, error text
    const char *close_write;    // path, error text
    int (*obtain_block)(const char *path, size_t rows, size_t cols, Matrix *out);
};

int obtain_block_serial(const char *path, size_t rows, size_t cols, Matrix *out)
{
    size_t total, count;
    switch (matrix_block_size(rows, cols, &total, &count)) {
    case MATRIX_SIZE_OK:
        break;
    case MATRIX_SIZE_TOTAL:
        fprintf(stderr, "Error: total allocation size overflow for '%s'\n", path);
        return -1;
    default:  // table and count cannot overflow for 31-bit dimensions
        fprintf(stderr, "Error: payload size overflow for '%s'\n", path);
        return -1;
    }
    void *block = alloc_block(total);
    if (block == nullptr) {
        fprintf(stderr, "Error: malloc(%zu) failed for '%s': %s\n", total, path, strerror(errno));
        return -1;
    }
    layout_matrix(block, rows, cols, out);
    return 0;
}

int obtain_block_rank0(const char *path, size_t rows, size_t cols, Matrix *out)
{
    if (alloc_matrix(rows, cols, out) != 0) {
        fprintf(stderr, "Rank0: alloc_matrix(%zu,%zu) failed for '%s'\n", rows, cols, path);
        return -1;
    }
    return 0;
}

const io_variant serial_variant = {
    "Error: open '%s' failed: %s\n",
    "Error: reading header from '%s': %s\n",
    "Error: invalid dims in '%s': rows=%d cols=%d\n",
    "Error: short read on '%s': expected %zu doubles, got %zu: %s\n",
    "Warning: fclose('%s') failed: %s\n",
    "Error: dims exceed INT_MAX for header: %zu x %zu\n",
    "Error: open '%s' for writing failed: %s\n",
    "Error: writing header to '%s' failed: %s\n",
    "Error: short write to '%s': expected %zu doubles, wrote %zu: %s\n",
    "Error: fclose('%s') failed: %s\n",
    obtain_block_serial,
};

const io_variant rank0_variant = {
    "Rank0: open '%s' failed: %s\n",
    "Rank0: read header from '%s' failed: %s\n",
    "Rank0: invalid dims in '%s': rows=%d cols=%d\n",
    "Rank0: short read on '%s': expected %zu doubles, got %zu: %s\n",
    "Rank0: warning: fclose('%s') failed: %s\n",
    "Rank0: dims exceed INT_MAX for header: %zu x %zu\n",
    "Rank0: open '%s' for writing failed: %s\n",
    "Rank0: writing header to '%s' failed: %s\n",
    "Rank0: short write to '%s': expected %zu doubles, wrote %zu: %s\n",
    "Rank0: fclose('%s') failed: %s\n",
    obtain_block_rank0,
};

// Backs as much of the element area as the file can fill: a header may
// claim far more than the file holds.
void populate_from_file(FILE *f, const Matrix *m)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 8) return;
    const size_t available = static_cast<size_t>(st.st_size) - 8;
    const size_t wanted = m->rows * m->cols * sizeof(double);
    const size_t table = m->rows * sizeof(double *);
    populate_block(m->block, table + (available < wanted ? available : wanted));
}

// A short fread is either a stream error (errno says why) or plain EOF.
const char *read_failure_reason(FILE *f)
{
    return ferror(f) ? strerror(errno) : "unexpected EOF";
}

int read_with(const io_variant &v, const char *path, Matrix *out)
{
    memset(out, 0, sizeof *out);
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, v.open_read, path, strerror(errno));
        return -1;
    }
    int32_t rows = 0, cols = 0;
    if (fread(&rows, sizeof rows, 1, f) != 1 || fread(&cols, sizeof cols, 1, f) != 1) {
        fprintf(stderr, v.header_read, path, read_failure_reason(f));
        fclose(f);
        return -1;
    }
    if (rows <= 0 || cols <= 0) {
        fprintf(stderr, v.dims, path, rows, cols);
        fclose(f);
        return -1;
    }
    Matrix m = {};
    if (v.obtain_block(path, static_cast<size_t>(rows), static_cast<size_t>(cols), &m) != 0) {
        fclose(f);
        return -1;
    }
    populate_from_file(f, &m);
    const size_t expected = m.rows * m.cols;
    const size_t got = fread(m.data, sizeof(double), expected, f);
    if (got != expected) {
        fprintf(stderr, v.short_read, path, expected, got, read_failure_reason(f));
        free_matrix(&m);
        fclose(f);
        return -1;
    }
    if (fclose(f) != 0) fprintf(stderr, v.close_read, path, strerror(errno));
    *out = m;
    return 0;
}

int write_with(const io_variant &v, const char *path, const Matrix *m)
{
    if (m->rows > INT32_MAX || m->cols > INT32_MAX) {
        fprintf(stderr, v.dims_write, m->rows, m->cols);
        return -1;
    }
    FILE *f = fopen(path, "wb");
    if (f == nullptr) {
        fprintf(stderr, v.open_write, path, strerror(errno));
        return -1;
    }
    const int32_t header[2] = {static_cast<int32_t>(m->rows), static_cast<int32_t>(m->cols)};
    if (fwrite(&header[0], sizeof header[0], 1, f) != 1 ||
        fwrite(&header[1], sizeof header[1], 1, f) != 1) {
        fprintf(stderr, v.header_write, path, strerror(errno));
        fclose(f);
        return -1;
    }
    const size_t expected = m->rows * m->cols;
    const size_t written = fwrite(m->data, sizeof(double), expected, f);
    if (written != expected) {
        fprintf(stderr, v.short_write, path, expected, written, strerror(errno));
        fclose(f);
        return -1;
    }
    // Buffered bytes reach the file only here: a failing close lost data.
    if (fclose(f) != 0) {
        fprintf(stderr, v.close_write, path, strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int read_matrix(const char *path, Matrix *out) { return read_with(serial_variant, path, out); }
int read_matrix_rank0(const char *path, Matrix *out) { return read_with(rank0_variant, path, out); }
int write_matrix(const char *path, const Matrix *m) { return write_with(serial_variant, path, m); }
int write_matrix_rank0(const char *path, const Matrix *m) { return write_with(rank0_variant, path, m); }
