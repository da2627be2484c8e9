// The first steps of every reader: opening, the header, the sizes, and what
// the file's size alone says.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"

// Leaves the other fields as they are, so a caller can store rows, bytes or counts before or after
// this call. The constant -1 lets it record a failure and return in one statement.
int io_fail(io_failure *f, io_failure_kind kind, int err)
{
    f->kind = kind;
    f->err = err;
    return -1;
}

namespace {

// A short fread is a stream error (errno says why) or plain end of file.
int read_errno(FILE *f) { return ferror(f) ? errno : 0; }

}  // namespace

int open_with_header(const char *path, watched_input *in, int32_t header[2], io_failure *f)
{
    memset(in, 0, sizeof *in);
    in->f = fopen(path, "rb");
    if (in->f == nullptr) return io_fail(f, IO_OPEN, errno);
    note_input_file(fileno(in->f));
    // Starts before the first read, so the header is read under the watch too.
    watch_input(in);
    int rc = 0;
    if (in->writers) {
        rc = io_fail(f, IO_WRITERS, 0);
    } else if (in->unwatchable != 0) {
        rc = io_fail(f, IO_UNWATCHED, in->unwatchable);
    } else if (fread(&header[0], sizeof header[0], 1, in->f) != 1 || fread(&header[1], sizeof header[1], 1, in->f) != 1) {
        // A 6-byte file passes the first fread and fails the second; with no stream error, err is
        // 0, meaning the file ended.
        rc = io_fail(f, IO_HEADER, read_errno(in->f));
    } else if (header[0] <= 0 || header[1] <= 0) {
        // Zero and negative sizes stop here because open_checked casts both to size_t, where -1
        // would become a huge count.
        f->header[0] = header[0];
        f->header[1] = header[1];
        rc = io_fail(f, IO_DIMS, 0);
    }
    if (rc != 0) {
        close_watched(in);
        memset(in, 0, sizeof *in);
    }
    return rc;
}

int size_block(size_t rows, size_t cols, size_t *total, io_failure *f)
{
    // Stored even on success: a later IO_NO_MEMORY from hold_checked adds just bytes and err.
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

int regular_file(FILE *file, struct stat *st, io_failure *f)
{
    if (fstat(fileno(file), st) != 0 || !S_ISREG(st->st_mode)) return io_fail(f, IO_NOT_REGULAR, 0);
    return 0;
}

int holds_every_element(const struct stat &st, size_t r, size_t c, io_failure *f)
{
    const size_t expected = r * c;
    size_t bytes = 0;
    if (matrix_file_bytes(r, c, &bytes) == 0 && static_cast<uint64_t>(st.st_size) >= bytes) return 0;
    f->expected = expected;
    // Whole elements after the header: a 3 x 4 matrix needs 8 + 96 = 104 bytes, so a 60-byte file
    // gives (60 - 8) / 8 = 6 of 12.
    f->done = (static_cast<size_t>(st.st_size) - MATRIX_HEADER_BYTES) / sizeof(double);
    return io_fail(f, IO_SHORT_READ, 0);
}

int open_checked(const char *path, watched_input *in, int32_t header[2], size_t *rows, size_t *cols,
                 io_failure *f)
{
    if (open_with_header(path, in, header, f) != 0) return -1;
    const size_t r = static_cast<size_t>(header[0]), c = static_cast<size_t>(header[1]);
    size_t total = 0;
    struct stat st;
    int rc = size_block(r, c, &total, f);
    // Each step runs only if the one before passed, so f keeps the first failure and st is filled
    // before its size is used.
    if (rc == 0) rc = regular_file(in->f, &st, f);
    if (rc == 0) rc = holds_every_element(st, r, c, f);
    // Short now, whole when it was opened (its stamp): cut short meanwhile.
    size_t whole = 0;
    if (rc != 0 && f->kind == IO_SHORT_READ && in->stamped && matrix_file_bytes(r, c, &whole) == 0 &&
        in->stamp.size >= whole)
        io_fail(f, IO_CHANGED, 0);
    if (rc != 0) {
        close_watched(in);  // gives the lease back
        memset(in, 0, sizeof *in);
        return -1;
    }
    in->whole = 1;
    *rows = r;
    *cols = c;
    return 0;
}

// On failure this also closes and zeroes *in, so the caller must not use the input again.
void *hold_checked(watched_input *in, size_t bytes, io_failure *f)
{
    void *record = calloc(1, bytes);
    if (record != nullptr) return record;
    f->bytes = bytes;
    // Takes errno before close_watched, whose own calls could overwrite it.
    io_fail(f, IO_NO_MEMORY, errno);
    close_watched(in);  // gives the lease back
    memset(in, 0, sizeof *in);
    return nullptr;
}
