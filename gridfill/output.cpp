#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "c_rand.h"
#include "fill.h"
#include "gridfill_lines.h"
#include "host.h"
#include "matrix.h"
#include "matrix_io.h"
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

// One chunk of the stream, drawn on a second thread while the previous
// chunk is written: generation and the copy into the page cache take about
// as long as each other, so the two overlap instead of adding up.
struct fill_job {
    c_rand_stream *st;
    double lower, upper;
    double *out;
    size_t count;
};

void *run_fill(void *arg)
{
    const fill_job *job = static_cast<const fill_job *>(arg);
    fill_next(job->st, job->lower, job->upper, job->out, job->count);
    return nullptr;
}

// Starts job on its own thread; where no thread can be had, runs it here.
// Returns 1 if a thread was started (join it), 0 if the job is already done.
int start_fill(pthread_t *thread, fill_job *job)
{
    if (pthread_create(thread, nullptr, run_fill, job) == 0) return 1;
    run_fill(job);
    return 0;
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

int write_chunks(int fd, const generated_matrix *g, double *bufs[2], progress_line *bar)
{
    const size_t expected = g->rows * g->cols;
    c_rand_stream st;
    c_rand_seed(&st, g->seed);
    // The first piece starts with the header, so every write covers whole,
    // aligned pieces of the file, which the page cache keeps in large pages.
    encode_matrix_header(g->rows, g->cols, bufs[0]);
    size_t lead = 1, n = expected < GENERATE_CHUNK - lead ? expected : GENERATE_CHUNK - lead;
    fill_next(&st, g->lower, g->upper, bufs[0] + lead, n);
    size_t written = 0;
    for (int k = 0;; k ^= 1) {
        // bufs[k] holds lead + n items; the stream's next ones go to the other
        // buffer while it is written. Only one thread touches the stream at a time.
        const size_t after = written + n;
        const size_t next = expected - after < GENERATE_CHUNK ? expected - after : GENERATE_CHUNK;
        fill_job job = {&st, g->lower, g->upper, bufs[k ^ 1], next};
        pthread_t thread;
        const int running = next > 0 ? start_fill(&thread, &job) : 0;
        const size_t items = lead + n;
        const size_t put =
            write_all(fd, reinterpret_cast<const char *>(bufs[k]), items * sizeof(double)) / sizeof(double);
        const int write_errno = errno;  // before the join can touch it
        if (running) pthread_join(thread, nullptr);
        if (put != items) {
            fprintf(stderr, kept_line::GRIDFILL_SHORT_WRITE, expected, written + (put > lead ? put - lead : 0),
                    strerror(write_errno));
            return -1;
        }
        written = after;
        show_progress(bar, written, expected, 0);
        if (next == 0) return 0;
        lead = 0;
        n = next;
    }
}

}  // namespace

int matrix_file_bytes(size_t rows, size_t cols, size_t *bytes)
{
    size_t count, payload;
    if (mul_size_t(rows, cols, &count) || mul_size_t(count, sizeof(double), &payload) ||
        add_size_t(payload, MATRIX_HEADER_BYTES, bytes))
        return -1;
    return 0;
}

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
    int rc = write_chunks(fd, g, bufs, &bar);
    free(bufs[0]);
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
