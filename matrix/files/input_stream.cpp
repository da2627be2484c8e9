// A whole matrix file streamed a piece at a time, watched from its open to
// its last piece, and each pass proven where no lease holds the file still.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"

struct stream_state {
    watched_input in;
    int32_t header[2];
    row_stream pieces;
    int passes;
};

int open_input_stream(const char *path, input_stream *s, io_failure *f)
{
    memset(s, 0, sizeof *s);
    watched_input in = {};
    int32_t header[2] = {0, 0};
    size_t r = 0, c = 0;
    if (open_checked(path, &in, header, &r, &c, f) != 0) return -1;
    stream_state *st = static_cast<stream_state *>(hold_checked(&in, sizeof(stream_state), f));
    if (st == nullptr) return -1;
    st->in = in;
    st->header[0] = header[0];
    st->header[1] = header[1];
    s->rows = r;
    s->cols = c;
    s->leased = in.leased;
    s->state = st;
    return 0;
}

int plan_input_stream(input_stream *s, size_t piece_bytes, io_failure *f)
{
    stream_state *st = s->state;
    const int how = (st->in.leased ? 0 : ROW_STREAM_PROVE) | (s->plan.way == READ_STREAMED ? ROW_STREAM_KEEP_CACHE : 0);
    if (open_row_stream(fileno(st->in.f), 0, s->rows, s->cols, piece_bytes, s->split, how, &st->pieces) == 0) {
        s->pieces = st->pieces.pieces;
        return 0;
    }
    f->rows = s->rows;
    f->cols = s->cols;
    f->bytes = (s->split > 0 ? SPLIT_STREAM_BUFFERS : 2) * piece_bytes;
    return io_fail(f, IO_NO_MEMORY, errno);
}

int input_stream_pass(input_stream *s, row_sink sink, void *ctx, io_failure *f)
{
    stream_state *st = s->state;
    st->passes++;
    const int rc = stream_rows(&st->pieces, sink, ctx);
    if (rc == -2) return -2;
    if (rc == 1) return io_fail(f, IO_CHANGED, 0);
    if (rc < 0) {
        f->expected = s->rows * s->cols;
        f->done = st->pieces.rows_done * s->cols;
        return io_fail(f, IO_SHORT_READ, errno);
    }
    return 0;
}

int input_stream_settled(input_stream *s, io_failure *f)
{
    stream_state *st = s->state;
    if (st->in.leased) return 0;
    // The header belongs to the snapshot too: the pieces were cut by it.
    int32_t now[2] = {0, 0};
    const int fd = fileno(st->in.f);
    if (read_file_range(fd, 0, now, sizeof now) != 0 || now[0] != st->header[0] || now[1] != st->header[1])
        return io_fail(f, IO_CHANGED, 0);
    const int same = stream_unchanged(&st->pieces);
    if (same == 0) return 0;
    if (same < 0 || st->passes >= PROOF_TRIES || restamp_input(&st->in) != 0) return io_fail(f, IO_CHANGED, 0);
    return 1;
}

int input_stream_fd(const input_stream *s) { return fileno(s->state->in.f); }

int hold_input_stream(input_stream *s, int present, Matrix *held, io_failure *f)
{
    stream_state *st = s->state;
    size_t total = 0;
    Matrix m = {};
    int rc = size_block(s->rows, s->cols, &total, f);
    if (rc == 0 && s->plan.way == READ_MAPPED) rc = map_elements(&st->in, s->rows, s->cols, st->header, present, &m, f);
    if (rc == 1 || (rc == 0 && s->plan.way == READ_COPIED)) {
        s->plan.way = READ_COPIED;
        // Just past the header, where the copying reader starts.
        if (fseek(st->in.f, static_cast<long>(MATRIX_HEADER_BYTES), SEEK_SET) == 0) {
            rc = read_into_block(&st->in, s->rows, s->cols, st->header, total, &m, f);
        } else {
            f->expected = s->rows * s->cols;
            f->done = 0;
            rc = io_fail(f, IO_SHORT_READ, errno);
        }
    }
    // The reads above ended the watch, or the mapping took the lease over:
    // closing the file has no verdict to give but its own error.
    const int close_failed = close_watched(&st->in) != 0 ? errno : 0;
    free(st);
    // Closed: only the shape and the way stay.
    const input_stream closed = {s->rows, s->cols, 0, 0, nullptr, s->plan, 0};
    *s = closed;
    if (rc != 0) return -1;
    if (close_failed != 0) f->close_err = close_failed;
    *held = m;
    return 0;
}

int close_input_stream(input_stream *s, io_failure *f)
{
    int rc = 0;
    stream_state *st = s->state;
    if (st != nullptr) {
        if (end_watch(&st->in) != 0) rc = io_fail(f, IO_CHANGED, 0);
        close_watched(&st->in);
        close_row_stream(&st->pieces);
        free(st);
    }
    memset(s, 0, sizeof *s);
    return rc;
}
