#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input_lease.h"
#include "map_guard.h"
#include "matrix_io.h"
#include "read_steps.h"

namespace {

// The serial and rank-0 variants run the same steps; only their wording and
// the way they report a block they cannot have differ.
int size_block_serial(const char *path, size_t rows, size_t cols, size_t *total)
{
    size_t count;
    switch (matrix_block_size(rows, cols, total, &count)) {
    case MATRIX_SIZE_OK:
        return 0;
    case MATRIX_SIZE_TOTAL:
        fprintf(stderr, "Error: total allocation size overflow for '%s'\n", path);
        return -1;
    default:  // table and count cannot overflow for 31-bit dimensions
        fprintf(stderr, "Error: payload size overflow for '%s'\n", path);
        return -1;
    }
}

void no_memory_serial(const char *path, size_t bytes, size_t, size_t)
{
    fprintf(stderr, "Error: malloc(%zu) failed for '%s': %s\n", bytes, path, strerror(errno));
}

void no_memory_rank0(const char *path, size_t, size_t rows, size_t cols)
{
    fprintf(stderr, "Rank0: alloc_matrix(%zu,%zu) failed for '%s'\n", rows, cols, path);
}

// Rank 0 words an unsizable block like any other allocation failure.
int size_block_rank0(const char *path, size_t rows, size_t cols, size_t *total)
{
    size_t count;
    if (matrix_block_size(rows, cols, total, &count) == MATRIX_SIZE_OK) return 0;
    no_memory_rank0(path, 0, rows, cols);
    return -1;
}

const io_variant serial_variant = {
    "Error: open '%s' failed: %s\n",
    "Error: reading header from '%s': %s\n",
    "Error: invalid dims in '%s': rows=%d cols=%d\n",
    "Error: short read on '%s': expected %zu doubles, got %zu: %s\n",
    "Warning: fclose('%s') failed: %s\n",
    "Error: input '%s' changed or could not be read while in use\n",
    "Error: '%s' is not a regular file\n",
    "Error: dims exceed INT_MAX for header: %zu x %zu\n",
    "Error: open '%s' for writing failed: %s\n",
    "Error: writing header to '%s' failed: %s\n",
    "Error: short write to '%s': expected %zu doubles, wrote %zu: %s\n",
    "Error: fclose('%s') failed: %s\n",
    size_block_serial,
    no_memory_serial,
};

const io_variant rank0_variant = {
    "Rank0: open '%s' failed: %s\n",
    "Rank0: read header from '%s' failed: %s\n",
    "Rank0: invalid dims in '%s': rows=%d cols=%d\n",
    "Rank0: short read on '%s': expected %zu doubles, got %zu: %s\n",
    "Rank0: warning: fclose('%s') failed: %s\n",
    "Rank0: input '%s' changed or could not be read while in use\n",
    "Rank0: '%s' is not a regular file: a collective read needs one\n",
    "Rank0: dims exceed INT_MAX for header: %zu x %zu\n",
    "Rank0: open '%s' for writing failed: %s\n",
    "Rank0: writing header to '%s' failed: %s\n",
    "Rank0: short write to '%s': expected %zu doubles, wrote %zu: %s\n",
    "Rank0: fclose('%s') failed: %s\n",
    size_block_rank0,
    no_memory_rank0,
};

// The steps every reader starts with: open, header, dimensions. 0 with
// in->f open, watched and positioned after the header, or -1 after a
// message, nothing open and *in empty.
int open_with_header(const io_variant &v, const char *path, watched_input *in, int32_t header[2])
{
    memset(in, 0, sizeof *in);
    in->f = fopen(path, "rb");
    if (in->f == nullptr) {
        fprintf(stderr, v.open_read, path, strerror(errno));
        return -1;
    }
    watch_input(in);
    if (fread(&header[0], sizeof header[0], 1, in->f) != 1 || fread(&header[1], sizeof header[1], 1, in->f) != 1) {
        fprintf(stderr, v.header_read, path, read_failure_reason(in->f));
        fclose(in->f);
        memset(in, 0, sizeof *in);
        return -1;
    }
    if (header[0] <= 0 || header[1] <= 0) {
        fprintf(stderr, v.dims, path, header[0], header[1]);
        fclose(in->f);
        memset(in, 0, sizeof *in);
        return -1;
    }
    return 0;
}

int read_with(const io_variant &v, const char *path, Matrix *out)
{
    memset(out, 0, sizeof *out);
    watched_input in = {};
    int32_t header[2] = {0, 0};
    if (open_with_header(v, path, &in, header) != 0) return -1;
    const size_t rows = static_cast<size_t>(header[0]), cols = static_cast<size_t>(header[1]);
    size_t total = 0;
    Matrix m = {};
    int rc = v.size_block(path, rows, cols, &total);
    // Mapped where the file allows it; read into a block of our own where not.
    if (rc == 0) rc = map_elements(v, &in, path, rows, cols, header, &m);
    if (rc == 1) rc = read_into_block(v, &in, path, rows, cols, total, &m);
    // Closing gives back a lease the mapping did not take over.
    if (rc != 0) {
        fclose(in.f);
        return -1;
    }
    if (fclose(in.f) != 0) fprintf(stderr, v.close_read, path, strerror(errno));
    *out = m;
    return 0;
}

int inspect_with(const io_variant &v, const char *path, watched_input *in, size_t *rows, size_t *cols)
{
    int32_t header[2] = {0, 0};
    if (open_with_header(v, path, in, header) != 0) return -1;
    const size_t r = static_cast<size_t>(header[0]), c = static_cast<size_t>(header[1]);
    size_t total = 0;
    struct stat st;
    int rc = v.size_block(path, r, c, &total);
    if (rc == 0 && (fstat(fileno(in->f), &st) != 0 || !S_ISREG(st.st_mode))) {
        fprintf(stderr, v.not_regular, path);
        rc = -1;
    }
    if (rc == 0 && in->writers) {
        fprintf(stderr, v.changed, path);
        rc = -1;
    }
    // The verdict a read would reach, from the size alone.
    const size_t expected = r * c;
    if (rc == 0 && static_cast<uint64_t>(st.st_size) - 8 < expected * sizeof(double)) {
        fprintf(stderr, v.short_read, path, expected, (static_cast<size_t>(st.st_size) - 8) / sizeof(double),
                "unexpected EOF");
        rc = -1;
    }
    if (rc != 0) {
        fclose(in->f);
        memset(in, 0, sizeof *in);
        return -1;
    }
    *rows = r;
    *cols = c;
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

int check_with(const io_variant &v, const char *path, Matrix *m)
{
    if (release_input(m) == 0) return 0;
    fprintf(stderr, v.changed, path);
    return -1;
}

}  // namespace

const char *read_failure_reason(FILE *f)
{
    return ferror(f) ? strerror(errno) : "unexpected EOF";
}

int read_matrix(const char *path, Matrix *out) { return read_with(serial_variant, path, out); }
int read_matrix_rank0(const char *path, Matrix *out) { return read_with(rank0_variant, path, out); }
int write_matrix(const char *path, const Matrix *m) { return write_with(serial_variant, path, m); }
int write_matrix_rank0(const char *path, const Matrix *m) { return write_with(rank0_variant, path, m); }
int release_input(Matrix *m)
{
    if (m->storage != MATRIX_MAPPED || !m->mapping.leased) return 0;  // a copy of its own: nothing can change it
    m->mapping.leased = 0;
    // Both verdicts are taken: the lease must go back in any case.
    const int lease_kept = give_back_lease(m->mapping.fd) == 0;
    return mapping_faulted(m->mapping.base) || !lease_kept ? -1 : 0;
}

int check_input(const char *path, Matrix *m) { return check_with(serial_variant, path, m); }
int check_input_rank0(const char *path, Matrix *m) { return check_with(rank0_variant, path, m); }
int inspect_matrix_rank0(const char *path, watched_input *in, size_t *rows, size_t *cols)
{
    return inspect_with(rank0_variant, path, in, rows, cols);
}

int finish_inspected_rank0(const char *path, watched_input *in)
{
    if (in->f == nullptr) return 0;
    const int rc = end_watch(in);
    if (rc != 0) report_changed_rank0(path);
    fclose(in->f);
    memset(in, 0, sizeof *in);
    return rc;
}

void report_changed_rank0(const char *path) { fprintf(stderr, rank0_variant.changed, path); }
