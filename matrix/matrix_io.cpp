// Reading and writing whole matrix files: the steps both programs share,
// each failure handed to the caller's reporter.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mapped.h"
#include "matrix_io.h"
#include "read_steps.h"

int io_fail(io_failure *f, io_failure_kind kind, int err)
{
    f->kind = kind;
    f->err = err;
    return -1;
}

namespace {

// A short fread is a stream error (errno says why) or plain end of file.
int read_errno(FILE *f) { return ferror(f) ? errno : 0; }

// The steps every reader starts with: open, header, dimensions. 0 with
// in->f open, watched and positioned after the header, or -1 with *f
// filled, nothing open and *in empty.
int open_with_header(const char *path, watched_input *in, int32_t header[2], io_failure *f)
{
    memset(in, 0, sizeof *in);
    in->f = fopen(path, "rb");
    if (in->f == nullptr) return io_fail(f, IO_OPEN, errno);
    watch_input(in);
    int rc = 0;
    if (fread(&header[0], sizeof header[0], 1, in->f) != 1 || fread(&header[1], sizeof header[1], 1, in->f) != 1) {
        rc = io_fail(f, IO_HEADER, read_errno(in->f));
    } else if (header[0] <= 0 || header[1] <= 0) {
        f->header[0] = header[0];
        f->header[1] = header[1];
        rc = io_fail(f, IO_DIMS, 0);
    }
    if (rc != 0) {
        fclose(in->f);
        memset(in, 0, sizeof *in);
    }
    return rc;
}

// Bytes of the one block a rows x cols matrix needs (row table, then
// elements); -1 with *f filled if that does not fit in 64 bits.
int size_block(size_t rows, size_t cols, size_t *total, io_failure *f)
{
    f->rows = rows;
    f->cols = cols;
    size_t count;
    switch (matrix_block_size(rows, cols, total, &count)) {
    case MATRIX_SIZE_OK:
        return 0;
    case MATRIX_SIZE_TOTAL:
        return io_fail(f, IO_TOTAL_SIZE, 0);
    default:  // table and count cannot overflow for 31-bit dimensions
        return io_fail(f, IO_PAYLOAD_SIZE, 0);
    }
}

// 0 with *st filled for a regular file, else -1 with *f filled.
int regular_file(FILE *file, struct stat *st, io_failure *f)
{
    if (fstat(fileno(file), st) != 0 || !S_ISREG(st->st_mode)) return io_fail(f, IO_NOT_REGULAR, 0);
    return 0;
}

// The verdict a read of an r x c matrix would reach, from the file's size
// alone: 0, or -1 with the short read in *f.
int holds_every_element(const struct stat &st, size_t r, size_t c, io_failure *f)
{
    const size_t expected = r * c;
    if (static_cast<uint64_t>(st.st_size) - 8 >= expected * sizeof(double)) return 0;
    f->expected = expected;
    f->done = (static_cast<size_t>(st.st_size) - 8) / sizeof(double);
    return io_fail(f, IO_SHORT_READ, 0);
}

int read_quiet(const char *path, Matrix *out, io_failure *f)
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
        fclose(in.f);
        return -1;
    }
    if (fclose(in.f) != 0) f->close_err = errno;
    *out = m;
    return 0;
}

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

int write_quiet(const char *path, const Matrix *m, io_failure *f)
{
    f->rows = m->rows;
    f->cols = m->cols;
    if (m->rows > INT32_MAX || m->cols > INT32_MAX) return io_fail(f, IO_WRITE_DIMS, 0);
    if (past_size_limit(path, 8 + m->rows * m->cols * sizeof(double))) return io_fail(f, IO_WRITE_OPEN, EFBIG);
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

}  // namespace

void encode_matrix_header(size_t rows, size_t cols, void *out)
{
    const int32_t header[2] = {static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
    memcpy(out, header, sizeof header);
}

int read_matrix(const char *path, Matrix *out)
{
    io_failure f = {};
    const int rc = read_quiet(path, out, &f);
    report_io_serial(path, f);
    return rc;
}

int read_matrix_rank0(const char *path, Matrix *out)
{
    io_failure f = {};
    const int rc = read_quiet(path, out, &f);
    report_io_rank0(path, f);
    return rc;
}

int write_matrix(const char *path, const Matrix *m)
{
    io_failure f = {};
    const int rc = write_quiet(path, m, &f);
    report_io_serial(path, f);
    return rc;
}

int write_matrix_rank0(const char *path, const Matrix *m)
{
    io_failure f = {};
    const int rc = write_quiet(path, m, &f);
    report_io_rank0(path, f);
    return rc;
}

int release_input(Matrix *m)
{
    // A copy of its own: nothing can change it.
    return m->storage == MATRIX_MAPPED ? mapped_file_verdict(m->mapping) : 0;
}

namespace {

int check_with(const char *path, Matrix *m, void (*report)(const char *, const io_failure &))
{
    if (release_input(m) == 0) return 0;
    io_failure f = {};
    io_fail(&f, IO_CHANGED, 0);
    report(path, f);
    return -1;
}

}  // namespace

int check_input(const char *path, Matrix *m) { return check_with(path, m, report_io_serial); }
int check_input_rank0(const char *path, Matrix *m) { return check_with(path, m, report_io_rank0); }

int inspect_matrix_file(const char *path, watched_input *in, size_t *rows, size_t *cols, io_failure *f)
{
    int32_t header[2] = {0, 0};
    if (open_with_header(path, in, header, f) != 0) return -1;
    const size_t r = static_cast<size_t>(header[0]), c = static_cast<size_t>(header[1]);
    size_t total = 0;
    struct stat st;
    int rc = size_block(r, c, &total, f);
    if (rc == 0) rc = regular_file(in->f, &st, f);
    if (rc == 0 && in->writers) rc = io_fail(f, IO_CHANGED, 0);
    if (rc == 0) rc = holds_every_element(st, r, c, f);
    if (rc != 0) {
        fclose(in->f);
        memset(in, 0, sizeof *in);
        return -1;
    }
    *rows = r;
    *cols = c;
    return 0;
}

int end_inspection(watched_input *in)
{
    if (in->f == nullptr) return 0;
    const int rc = end_watch(in);
    fclose(in->f);
    memset(in, 0, sizeof *in);
    return rc;
}

namespace {

// Passes a stream makes at most, where the file keeps changing under it and
// no lease keeps writers out.
constexpr int STREAM_PASSES = 4;

}  // namespace

int open_input_stream(const char *path, input_stream *s, io_failure *f)
{
    memset(s, 0, sizeof *s);
    if (open_with_header(path, &s->in, s->header, f) != 0) return -1;
    const size_t r = static_cast<size_t>(s->header[0]), c = static_cast<size_t>(s->header[1]);
    size_t total = 0;
    struct stat st;
    int rc = size_block(r, c, &total, f);
    if (rc == 0) rc = regular_file(s->in.f, &st, f);
    if (rc == 0) rc = holds_every_element(st, r, c, f);
    if (rc != 0) {
        fclose(s->in.f);
        memset(s, 0, sizeof *s);
        return -1;
    }
    s->rows = r;
    s->cols = c;
    return 0;
}

int plan_input_stream(input_stream *s, size_t piece_bytes, io_failure *f)
{
    if (open_row_stream(fileno(s->in.f), 0, s->rows, s->cols, piece_bytes, !s->in.leased, &s->pieces) == 0) return 0;
    f->rows = s->rows;
    f->cols = s->cols;
    f->bytes = 2 * piece_bytes;
    return io_fail(f, IO_NO_MEMORY, errno);
}

int input_stream_pass(input_stream *s, row_sink sink, void *ctx, io_failure *f)
{
    s->passes++;
    const int rc = stream_rows(&s->pieces, sink, ctx);
    if (rc == -2) return -2;
    if (rc == 1) return io_fail(f, IO_CHANGED, 0);
    if (rc < 0) {
        f->expected = s->rows * s->cols;
        f->done = s->pieces.rows_done * s->cols;
        return io_fail(f, IO_SHORT_READ, errno);
    }
    return 0;
}

int input_stream_settled(input_stream *s, io_failure *f)
{
    if (s->in.leased) return 0;
    // The header belongs to the snapshot too: the pieces were cut by it.
    int32_t now[2] = {0, 0};
    const int fd = fileno(s->in.f);
    if (read_file_range(fd, 0, now, sizeof now) != 0 || now[0] != s->header[0] || now[1] != s->header[1])
        return io_fail(f, IO_CHANGED, 0);
    const int same = stream_unchanged(&s->pieces);
    if (same == 0) return 0;
    if (same < 0 || s->passes >= STREAM_PASSES || restamp_input(&s->in) != 0) return io_fail(f, IO_CHANGED, 0);
    return 1;
}

int close_input_stream(input_stream *s, io_failure *f)
{
    int rc = 0;
    if (s->in.f != nullptr) {
        if (end_watch(&s->in) != 0) rc = io_fail(f, IO_CHANGED, 0);
        fclose(s->in.f);
    }
    close_row_stream(&s->pieces);
    memset(s, 0, sizeof *s);
    return rc;
}
