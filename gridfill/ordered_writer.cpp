// Two workers pass the chunks between them: a worker waits for `filled` to
// reach its chunk (the one before it is filled, so the source's state is
// the next chunk's), fills its buffer, hands the fill on, then waits for
// `written` to reach its chunk and writes it.
#include "ordered_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace {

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

// What the workers share. Every field below `lock` is read and written
// under it, but for `src`, `fd` and `chunks`, which are set before the
// workers start and never change.
struct relay {
    pthread_mutex_t lock;
    pthread_cond_t moved;    // broadcast whenever filled, written or failed changes
    const chunk_source *src;
    int fd;
    size_t chunks;
    size_t filled, written;  // chunks filled and written so far, each in order
    int failed;              // a write failed: no worker fills or writes again
    write_failure failure;   // the first and only failure, once failed
};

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
        pthread_mutex_lock(&r->lock);
        const int go = wait_for(r, &r->filled, k);
        pthread_mutex_unlock(&r->lock);
        if (go != 0) break;
        // Only this worker fills until `filled` moves on.
        const size_t bytes = r->src->fill(r->src->ctx, k, w->buf);
        pthread_mutex_lock(&r->lock);
        r->filled = k + 1;
        pthread_cond_broadcast(&r->moved);
        const int turn = wait_for(r, &r->written, k);
        pthread_mutex_unlock(&r->lock);
        if (turn != 0) break;
        // Only this worker writes until `written` moves on.
        const size_t put = write_all(r->fd, reinterpret_cast<const char *>(w->buf), bytes);
        const int write_errno = errno;
        pthread_mutex_lock(&r->lock);
        if (put != bytes) {
            r->failed = 1;
            r->failure = {k, put, write_errno};
        } else {
            r->written = k + 1;
            if (r->src->written != nullptr) r->src->written(r->src->ctx, k);
        }
        pthread_cond_broadcast(&r->moved);
        const int over = r->failed;
        pthread_mutex_unlock(&r->lock);
        if (over) break;
    }
    return nullptr;
}

}  // namespace

int write_in_order(int fd, const chunk_source *src, double *bufs[2], write_failure *failed)
{
    relay r = {};
    pthread_mutex_init(&r.lock, nullptr);
    pthread_cond_init(&r.moved, nullptr);
    r.src = src;
    r.fd = fd;
    r.chunks = src->chunks;
    worker mine = {&r, 0, 2, bufs[0]}, other = {&r, 1, 2, bufs[1]};
    pthread_t thread;
    // Where no second thread can be had, this one takes every chunk.
    const int running = r.chunks > 1 && pthread_create(&thread, nullptr, run_worker, &other) == 0;
    if (!running) mine.stride = 1;
    run_worker(&mine);
    if (running) pthread_join(thread, nullptr);
    pthread_cond_destroy(&r.moved);
    pthread_mutex_destroy(&r.lock);
    if (!r.failed) return 0;
    *failed = r.failure;
    return -1;
}
