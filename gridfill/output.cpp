#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_rand.h"
#include "ending_signals.h"
#include "fill.h"
#include "gridfill_lines.h"
#include "host.h"
#include "matrix.h"
#include "matrix_file.h"
#include "messages.h"
#include "output.h"

namespace {

// The output's open and close fail in the words of every matrix writer
// (messages/).
void report_write_failure(const char *path, io_failure_kind kind, int err)
{
    io_failure f = {};
    f.kind = kind;
    f.err = err;
    report_io_serial(path, f);
}

// As dd status=progress does: share done, rate, time left, on one line that
// is rewritten in place, about twice a second.
struct progress_line {
    int on, shown;
    double start, last;
};

void show_progress(progress_line *p, size_t done, size_t total, int final_line)
{
    // Only a run that lasts: the first line after half a second.
    if (!p->on || (final_line && !p->shown)) return;
    const double now = now_sec();
    if (!final_line && now - p->last < 0.5) return;
    p->last = now;
    p->shown = 1;
    const double elapsed = now - p->start, share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    const double rate = elapsed > 0 ? static_cast<double>(done) * 8.0 / elapsed / 1e6 : 0.0;
    const double left = share > 0 ? elapsed * (1.0 - share) / share : 0.0;
    fprintf(stderr, gridfill_line::PROGRESS, share * 100.0, rate, left, final_line ? "\n" : "");
}

// Writes the n bytes at buf at the file's current offset, which suits a
// pipe or a device as well as a file (pwrite would refuse a pipe). A write
// may store only part (a signal, a pipe's reader taking it in pieces); the
// rest follows. Returns the bytes stored: fewer than n leaves errno saying why.
size_t write_all(int fd, const char *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t put = write(fd, buf + done, n - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        // Nothing stored and no reason given: asking again would spin.
        if (put == 0) errno = EIO;
        break;
    }
    return done;
}

// Two workers take the chunks in turn, each drawing its chunk into its own
// buffer and then writing it: while one writes, the other draws the next.
// The stream passes from one to the other after each draw, and the writes
// go out in chunk order, so the file is what one thread would write. Each
// writes what it drew itself: the write then copies from the cache of the
// core that filled the buffer (with one thread drawing and the other
// writing, the writes took 10-15 % longer on the EPYC VM).
struct relay {
    pthread_mutex_t lock;
    pthread_cond_t moved;
    const generated_matrix *g;
    int fd;
    progress_line *bar;
    c_rand_stream st;  // held by the worker whose chunk is `drawn`
    size_t chunks;
    size_t drawn, written;  // chunks drawn, chunks written (in order)
    int failed;             // a write failed: nothing more is written
    size_t stored;          // then: the doubles that landed, and why not the rest
    int err;
};

// Chunk k: its first element, its elements, and the header before them in
// chunk 0, so that every write covers whole aligned pieces of the file.
void chunk_span(const generated_matrix *g, size_t k, size_t *first, size_t *items)
{
    const size_t expected = g->rows * g->cols, start = k == 0 ? 0 : k * GENERATE_CHUNK - 1;
    const size_t room = k == 0 ? GENERATE_CHUNK - 1 : GENERATE_CHUNK;
    *first = start;
    *items = expected - start < room ? expected - start : room;
}

// Waits, under the lock, until `count` reaches k or a write has failed.
// Returns 0 when it did, -1 when the run is over.
int wait_for(relay *r, const size_t *count, size_t k)
{
    while (*count != k && !r->failed) pthread_cond_wait(&r->moved, &r->lock);
    return r->failed ? -1 : 0;
}

struct worker {
    relay *r;
    size_t first_chunk, stride;
    double *buf;
};

void *run_worker(void *arg)
{
    const worker *w = static_cast<const worker *>(arg);
    relay *r = w->r;
    for (size_t k = w->first_chunk; k < r->chunks; k += w->stride) {
        size_t first, items;
        chunk_span(r->g, k, &first, &items);
        const size_t lead = k == 0 ? 1 : 0;
        pthread_mutex_lock(&r->lock);
        const int go = wait_for(r, &r->drawn, k);
        pthread_mutex_unlock(&r->lock);
        if (go != 0) break;
        if (k == 0) encode_matrix_header(r->g->rows, r->g->cols, w->buf);
        fill_next(&r->st, r->g->lower, r->g->upper, w->buf + lead, items);
        pthread_mutex_lock(&r->lock);
        r->drawn = k + 1;
        pthread_cond_broadcast(&r->moved);
        const int turn = wait_for(r, &r->written, k);
        pthread_mutex_unlock(&r->lock);
        if (turn != 0) break;
        // Only this worker writes until `written` moves on.
        const size_t put =
            write_all(r->fd, reinterpret_cast<const char *>(w->buf), (lead + items) * sizeof(double)) / sizeof(double);
        const int write_errno = errno;
        pthread_mutex_lock(&r->lock);
        if (put != lead + items) {
            r->failed = 1;
            r->stored = first + (put > lead ? put - lead : 0);
            r->err = write_errno;
        } else {
            r->written = k + 1;
            show_progress(r->bar, first + items, r->g->rows * r->g->cols, 0);
        }
        pthread_cond_broadcast(&r->moved);
        const int over = r->failed;
        pthread_mutex_unlock(&r->lock);
        if (over) break;
    }
    return nullptr;
}

int write_chunks(int fd, const generated_matrix *g, double *bufs[2], progress_line *bar)
{
    const size_t expected = g->rows * g->cols;
    relay r = {};
    pthread_mutex_init(&r.lock, nullptr);
    pthread_cond_init(&r.moved, nullptr);
    r.g = g;
    r.fd = fd;
    r.bar = bar;
    c_rand_seed(&r.st, g->seed);
    // The header takes one double's room in chunk 0; an empty matrix is
    // chunk 0 with the header alone.
    r.chunks = (expected + GENERATE_CHUNK) / GENERATE_CHUNK;
    worker mine = {&r, 0, 2, bufs[0]}, other = {&r, 1, 2, bufs[1]};
    pthread_t thread;
    // Where no second thread can be had, this one takes every chunk.
    const int running = r.chunks > 1 && pthread_create(&thread, nullptr, run_worker, &other) == 0;
    if (!running) mine.stride = 1;
    run_worker(&mine);
    if (running) pthread_join(thread, nullptr);
    pthread_cond_destroy(&r.moved);
    pthread_mutex_destroy(&r.lock);
    if (r.failed) {
        fprintf(stderr, kept_line::GRIDFILL_SHORT_WRITE, expected, r.stored, strerror(r.err));
        return -1;
    }
    return 0;
}

// A regular file's blocks, taken before it is written: the writes then fill
// blocks the file system has already found, instead of reserving each 4 KiB
// block as it comes (ext4 on the EPYC VM: 128 writes of 8 MiB took 0.10 s
// into a preallocated file, 0.18 s into an empty one). The file's size is
// left as it is, so that a run that fails shows as short, as before. 1 if
// blocks were asked for (some may be taken even where the call fails).
int take_blocks(int fd, const generated_matrix *g)
{
    struct stat st;
    size_t bytes = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || matrix_file_bytes(g->rows, g->cols, &bytes) != 0) return 0;
    // Where the file system cannot, the writes take the blocks as ever.
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    return 1;
}

// After a failed run: the blocks taken past what was written go back (a
// truncation to the file's own size frees them), so that a short file
// holds no more of the disk than its bytes. 0, or -1 where they stay taken
// (the run has failed already; the file is as short either way).
int give_back_blocks(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && ftruncate(fd, st.st_size) == 0 ? 0 : -1;
}

}  // namespace

int write_generated(const char *path, const generated_matrix *g, int progress)
{
    double *bufs[2] = {static_cast<double *>(malloc(2 * GENERATE_CHUNK * sizeof(double))), nullptr};
    if (bufs[0] == nullptr) {
        fprintf(stderr, gridfill_line::NO_MEMORY, 2 * GENERATE_CHUNK * sizeof(double), strerror(errno));
        return -1;
    }
    bufs[1] = bufs[0] + GENERATE_CHUNK;
    // Each piece goes to the file in one write straight from its buffer, on
    // the 2 MiB borders the page cache keeps whole in large pages; stdio
    // would write the first 4 KiB of each piece on its own.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        report_write_failure(path, IO_WRITE_OPEN, errno);
        free(bufs[0]);
        return -1;
    }
    progress_line bar = {progress, 0, now_sec(), now_sec()};
    // Killed part-way, a run leaves the file short; the blocks past its end
    // go back all the same (from before any is taken).
    give_back_blocks_on_signals(fd);
    const int took = take_blocks(fd, g);
    int rc = write_chunks(fd, g, bufs, &bar);
    free(bufs[0]);
    if (rc != 0 && took) (void)give_back_blocks(fd);
    stop_giving_back_blocks();
    if (rc == 0) show_progress(&bar, g->rows * g->cols, g->rows * g->cols, 1);
    // Not retried on EINTR: Linux has released the descriptor either way,
    // and a second close could hit one opened since. Where the file system
    // reports a lost write only here (NFS), this is where it shows.
    // Worded as the stdio version was: users' scripts match the line.
    if (close(fd) != 0 && rc == 0) {
        report_write_failure(path, IO_WRITE_CLOSE, errno);
        rc = -1;
    }
    return rc;
}
