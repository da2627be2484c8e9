// A matrix file that many processes read at once, each its own rows, while
// one of them holds it still.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"
#include "mapped.h"

struct inspection {
    watched_input in;
};

struct shared_reader {
    int fd;
    int proven;  // no lease holds the file still: the rows are proven by reading them again
    size_t first;
    int streamed;
    row_stream stream;
    row_sink sink;
    void *ctx;
};

namespace {

// The words of an identity: which file (inode, size, modification time, as
// every host of a network file system sees them; the device differs from
// host to host) and whether the inspection holds a lease on it.
enum { ID_INO, ID_SIZE, ID_MTIME, ID_LEASED };

}  // namespace

int inspect_shared_input(const char *path, inspection **held, size_t *rows, size_t *cols, shared_input_id *id,
                         io_failure *f)
{
    *held = nullptr;
    watched_input in = {};
    int32_t header[2] = {0, 0};
    size_t r = 0, c = 0;
    if (open_checked(path, &in, header, &r, &c, f) != 0) return -1;
    inspection *h = static_cast<inspection *>(hold_checked(&in, sizeof(inspection), f));
    if (h == nullptr) return -1;
    file_stamp stamp = {};
    // What is held still (a lease, or the stamp) is the file as it is now.
    if (stamp_file(fileno(in.f), &stamp) != 0) stamp = {};
    h->in = in;
    *id = {};
    id->words[ID_INO] = stamp.ino;
    id->words[ID_SIZE] = stamp.size;
    id->words[ID_MTIME] = static_cast<uint64_t>(stamp.mtime_ns);
    id->words[ID_LEASED] = in.leased ? 1 : 0;
    *rows = r;
    *cols = c;
    *held = h;
    return 0;
}

int end_inspection(inspection **held)
{
    inspection *h = *held;
    if (h == nullptr) return 0;
    const int rc = end_watch(&h->in);
    close_watched(&h->in);
    free(h);
    *held = nullptr;
    return rc;
}

int shared_input_id_of(int fd, int leased, shared_input_id *id)
{
    file_stamp stamp = {};
    *id = {};
    if (stamp_file(fd, &stamp) != 0) return -1;
    id->words[ID_INO] = stamp.ino;
    id->words[ID_SIZE] = stamp.size;
    id->words[ID_MTIME] = static_cast<uint64_t>(stamp.mtime_ns);
    id->words[ID_LEASED] = leased ? 1 : 0;
    return 0;
}

int shared_input_leased(const shared_input_id *id) { return id->words[ID_LEASED] != 0 ? 1 : 0; }

int open_shared_input(const char *path, const shared_input_id *id, shared_reader **out)
{
    *out = nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    shared_reader *r = static_cast<shared_reader *>(calloc(1, sizeof *r));
    if (r == nullptr) {
        close(fd);
        return -2;
    }
    r->fd = fd;
    r->proven = !shared_input_leased(id);
    *out = r;
    // The path may name another file by now (replaced by a rename, or
    // another file system on another host): then this process would read
    // something else than was inspected.
    file_stamp mine = {};
    const file_stamp theirs = {0, id->words[ID_INO], id->words[ID_SIZE], static_cast<int64_t>(id->words[ID_MTIME]), 0};
    return stamp_file(r->fd, &mine) != 0 || !same_file_as_stamped(mine, theirs) ? 1 : 0;
}

int read_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, Matrix *rows)
{
    r->first = first;
    return read_matrix_rows(r->fd, first, count, cols, rows);
}

int map_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, Matrix *rows)
{
    memset(rows, 0, sizeof *rows);
    r->first = first;
    // Sized by the checked header: no overflow for 31-bit shapes.
    const uint64_t offset = MATRIX_HEADER_BYTES + first * cols * sizeof(double);
    struct stat st;
    if (fstat(r->fd, &st) != 0) return 2;
    if (static_cast<uint64_t>(st.st_size) < offset + count * cols * sizeof(double)) return 1;
    if (count == 0 || !sigbus_guard_installed() || take_read_lease(r->fd) != 0) return 2;
    if (map_matrix_rows(r->fd, offset, count, cols, nullptr, 0, 0, rows) == 0) return 0;
    give_back_lease(r->fd);
    return 2;
}

int stream_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, read_plan plan,
                       row_sink sink, void *ctx)
{
    r->first = first;
    r->streamed = 1;
    r->sink = sink;
    r->ctx = ctx;
    const int how = (r->proven ? ROW_STREAM_PROVE : 0) | (plan.way == READ_STREAMED ? ROW_STREAM_KEEP_CACHE : 0);
    if (open_row_stream(r->fd, first, count, cols, plan.piece_bytes, 0, how, &r->stream) != 0) return -1;
    return stream_rows(&r->stream, sink, ctx);
}

read_plan shared_rows_way(shared_reader *r, size_t first, size_t count, size_t cols)
{
    // Sized by the checked header: no overflow for 31-bit shapes.
    const size_t row_bytes = cols * sizeof(double);
    const uint64_t offset = MATRIX_HEADER_BYTES + first * row_bytes;
    // The lease only keeps the file still while its pages are looked at;
    // read_shared_rows takes its own.
    const int leased = count > 0 && take_read_lease(r->fd) == 0;
    const read_plan plan = choose_read_way(r->fd, leased, offset, count * row_bytes, row_bytes, UINT64_MAX, 2);
    if (leased) give_back_lease(r->fd);
    return plan;
}

int shared_rows_unchanged(shared_reader *r, const Matrix *rows)
{
    if (!r->proven) return 0;
    return r->streamed ? stream_unchanged(&r->stream) : same_rows_as_file(r->fd, r->first, rows);
}

int read_shared_rows_again(shared_reader *r, Matrix *rows)
{
    return r->streamed ? stream_rows(&r->stream, r->sink, r->ctx) : reread_matrix_rows(r->fd, r->first, rows);
}

void close_shared_reader(shared_reader **held)
{
    shared_reader *r = *held;
    if (r == nullptr) return;
    close_row_stream(&r->stream);
    close(r->fd);  // a mapping keeps its own descriptor
    free(r);
    *held = nullptr;
}
