// gridfill's output, step by step: the file opened, its blocks taken before
// the first write, the matrix drawn and written a chunk at a time in order
// (ordered_writer.h) under a progress line, the blocks past a short file's
// end given back after a failure or an ending signal, and the file closed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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
#include "ordered_writer.h"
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

// Chunk k: its first element, its elements, and the header before them in
// chunk 0, so that every write covers whole aligned pieces of the file.
void chunk_span(const generated_matrix *g, size_t k, size_t *first, size_t *items)
{
    const size_t expected = g->rows * g->cols, start = k == 0 ? 0 : k * GENERATE_CHUNK - 1;
    const size_t room = k == 0 ? GENERATE_CHUNK - 1 : GENERATE_CHUNK;
    *first = start;
    *items = expected - start < room ? expected - start : room;
}

// The matrix as chunks for the ordered writer: the random stream passes
// from each chunk to the next, and the progress line follows the writes.
struct generated_chunks {
    const generated_matrix *g;
    c_rand_stream st;
    progress_line *bar;
};

size_t fill_chunk(void *ctx, size_t k, double *buf)
{
    generated_chunks *c = static_cast<generated_chunks *>(ctx);
    size_t first, items;
    chunk_span(c->g, k, &first, &items);
    const size_t lead = k == 0 ? 1 : 0;
    if (k == 0) encode_matrix_header(c->g->rows, c->g->cols, buf);
    fill_next(&c->st, c->g->lower, c->g->upper, buf + lead, items);
    return (lead + items) * sizeof(double);
}

void chunk_written(void *ctx, size_t k)
{
    const generated_chunks *c = static_cast<const generated_chunks *>(ctx);
    size_t first, items;
    chunk_span(c->g, k, &first, &items);
    show_progress(c->bar, first + items, c->g->rows * c->g->cols, 0);
}

int write_chunks(int fd, const generated_matrix *g, double *bufs[2], progress_line *bar)
{
    const size_t expected = g->rows * g->cols;
    generated_chunks c = {g, {}, bar};
    c_rand_seed(&c.st, g->seed);
    // The header takes one double's room in chunk 0; an empty matrix is
    // chunk 0 with the header alone.
    const chunk_source src = {(expected + GENERATE_CHUNK) / GENERATE_CHUNK, fill_chunk, chunk_written, &c};
    write_failure failed = {};
    if (write_in_order(fd, &src, bufs, &failed) == 0) return 0;
    // The elements that landed: those of the chunks before, and the part of
    // the failed one past its header.
    size_t first, items;
    chunk_span(g, failed.chunk, &first, &items);
    const size_t put = failed.stored / sizeof(double), lead = failed.chunk == 0 ? 1 : 0;
    fprintf(stderr, kept_line::GRIDFILL_SHORT_WRITE, expected, first + (put > lead ? put - lead : 0),
            strerror(failed.err));
    return -1;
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
