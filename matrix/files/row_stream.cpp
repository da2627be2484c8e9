// Streaming rows from a file with pread into reused buffers. The page cache
// is asked to read ahead one piece (posix_fadvise WILLNEED), which the kernel
// does while the current piece is in use, and to forget a piece once it has
// been copied out (DONTNEED), unless the file was mostly cached already
// when the stream began: a file larger than memory then costs one read from
// disk per page, the run never pushes anything else out, and a file another
// run keeps warm stays warm.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_range.h"
#include "row_stream.h"

namespace {

// Bytes of piece k: its offset in the file and its row count.
struct piece_span {
    uint64_t offset;
    size_t rows, bytes;
};

piece_span span_of(const row_stream *s, size_t k)
{
    piece_span p;
    const size_t at = k * s->piece_rows;
    p.rows = s->count - at < s->piece_rows ? s->count - at : s->piece_rows;
    p.bytes = p.rows * s->cols * sizeof(double);
    p.offset = 8 + (static_cast<uint64_t>(s->first) + at) * s->cols * sizeof(double);
    return p;
}

// Whether most of a piece is in the page cache now. A mapping that nothing
// touches costs no read; mincore tells from the page cache for a file.
int mostly_cached(const row_stream *s, const piece_span &p, unsigned char *residency)
{
    const size_t page = page_size();
    const uint64_t start = p.offset & ~static_cast<uint64_t>(page - 1);
    const size_t length = static_cast<size_t>(p.offset + p.bytes - start), pages = (length + page - 1) / page;
    if (length == 0) return 0;
    void *at = mmap(nullptr, length, PROT_READ, MAP_SHARED, s->fd, static_cast<off_t>(start));
    if (at == MAP_FAILED) return 0;
    size_t cached = 0;
    if (mincore(at, length, residency) == 0)
        for (size_t i = 0; i < pages; i++) cached += residency[i] & 1;
    munmap(at, length);
    return cached * 2 > pages ? 1 : 0;
}

// The kernel tells what of a file is cached only to a process that owns it
// or could write to it; to anyone else mincore says every page is.
int residency_visible(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    if (geteuid() == 0 || geteuid() == st.st_uid) return 1;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return faccessat(AT_FDCWD, self, W_OK, AT_EACCESS) == 0 ? 1 : 0;
}

// Before anything is read: whether most of a few pieces spread over the
// rows are cached. Asked later, the answer would count the stream's own
// read-ahead, and the kernel's. Where the kernel will not say, nothing counts
// as cached: dropping what another run wanted costs it a read, keeping what
// nobody wants costs this run the memory it has not got.
int rows_mostly_cached(const row_stream *s)
{
    if (!residency_visible(s->fd)) return 0;
    constexpr size_t SAMPLES = 8;
    const size_t page = page_size();
    unsigned char *residency = static_cast<unsigned char *>(malloc(s->piece_rows * s->cols * sizeof(double) / page + 2));
    if (residency == nullptr) return 0;
    const size_t samples = s->pieces < SAMPLES ? s->pieces : SAMPLES;
    size_t cached = 0;
    for (size_t i = 0; i < samples; i++) cached += mostly_cached(s, span_of(s, i * s->pieces / samples), residency);
    free(residency);
    return samples > 0 && cached * 2 > samples ? 1 : 0;
}

void read_ahead(const row_stream *s, size_t k)
{
    if (k >= s->pieces || s->keep_cache) return;
    const piece_span p = span_of(s, k);
    posix_fadvise(s->fd, static_cast<off_t>(p.offset), static_cast<off_t>(p.bytes), POSIX_FADV_WILLNEED);
}

// Pages the kernel has only just read may not be on its lists yet, and
// DONTNEED passes them over: so each call covers the two pieces before the
// one just read, not the one itself, and the end of the pass the rest.
void drop_behind(const row_stream *s, size_t k)
{
    if (s->keep_cache || k == 0) return;
    const piece_span from = span_of(s, k >= 2 ? k - 2 : 0), to = span_of(s, k - 1);
    posix_fadvise(s->fd, static_cast<off_t>(from.offset), static_cast<off_t>(to.offset + to.bytes - from.offset),
                  POSIX_FADV_DONTNEED);
}

void drop_rest(const row_stream *s)
{
    if (s->keep_cache || s->pieces == 0) return;
    const piece_span from = span_of(s, s->pieces >= 2 ? s->pieces - 2 : 0), to = span_of(s, s->pieces - 1);
    posix_fadvise(s->fd, static_cast<off_t>(from.offset), static_cast<off_t>(to.offset + to.bytes - from.offset),
                  POSIX_FADV_DONTNEED);
}

// Not a cryptographic hash: only a writer racing the reader is to be caught,
// and any change to a word changes its lane (each step is a bijection of the
// word), so two pieces that differ sum alike only by astronomical accident.
uint64_t sum_bytes(const void *data, size_t bytes)
{
    constexpr uint64_t K1 = 0x9E3779B97F4A7C15ull, K2 = 0xC2B2AE3D27D4EB4Full;
    uint64_t lane[4] = {K1, K2, K1 ^ K2, K1 + K2};
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        for (int l = 0; l < 4; l++) {
            uint64_t w;
            memcpy(&w, p + i + 8 * l, 8);
            lane[l] = (lane[l] ^ w) * K1;
            lane[l] = (lane[l] << 31 | lane[l] >> 33) * K2;
        }
    }
    uint64_t h = bytes * K2;
    for (; i < bytes; i++) h = (h ^ p[i]) * K1;
    for (int l = 0; l < 4; l++) {
        h = (h ^ lane[l]) * K2;
        h ^= h >> 29;
    }
    return h;
}

}  // namespace

int open_row_stream(int fd, size_t first, size_t count, size_t cols, size_t piece_bytes, int prove,
                    row_stream *s)
{
    memset(s, 0, sizeof *s);
    s->fd = fd;
    s->first = first;
    s->count = count;
    s->cols = cols;
    const size_t row_bytes = cols * sizeof(double);  // a checked header's: no overflow
    s->piece_rows = piece_bytes / row_bytes > 0 ? piece_bytes / row_bytes : 1;
    if (s->piece_rows > count) s->piece_rows = count > 0 ? count : 1;
    s->pieces = (count + s->piece_rows - 1) / s->piece_rows;
    for (Matrix &b : s->buf) {
        if (alloc_matrix(s->piece_rows, cols, &b) != 0) {
            const int saved = errno;
            close_row_stream(s);
            errno = saved;
            return -1;
        }
        populate_matrix(&b);  // filled over and over: fault it in once
    }
    s->keep_cache = rows_mostly_cached(s);
    if (prove) {
        s->sums = static_cast<uint64_t *>(calloc(s->pieces > 0 ? s->pieces : 1, sizeof(uint64_t)));
        if (s->sums == nullptr) {
            close_row_stream(s);
            errno = ENOMEM;
            return -1;
        }
    }
    return 0;
}

namespace {

int pass_rows(row_stream *s, row_sink sink, void *ctx)
{
    read_ahead(s, 0);
    s->rows_done = 0;
    for (size_t k = 0; k < s->pieces; k++) {
        const piece_span p = span_of(s, k);
        Matrix view = s->buf[k % 2];
        view.rows = p.rows;
        const int rc = read_file_range(s->fd, p.offset, view.data, p.bytes);
        if (rc != 0) return rc;
        read_ahead(s, k + 1);
        drop_behind(s, k);
        if (s->sums != nullptr) s->sums[k] = sum_bytes(view.data, p.bytes);
        if (sink(ctx, &view, k * s->piece_rows) != 0) return -2;
        s->rows_done += p.rows;
    }
    return 0;
}

int compare_rows(row_stream *s)
{
    read_ahead(s, 0);
    for (size_t k = 0; k < s->pieces; k++) {
        const piece_span p = span_of(s, k);
        const int rc = read_file_range(s->fd, p.offset, s->buf[0].data, p.bytes);
        if (rc != 0) return rc;
        read_ahead(s, k + 1);
        drop_behind(s, k);
        if (s->sums == nullptr || sum_bytes(s->buf[0].data, p.bytes) != s->sums[k]) return 1;
    }
    return 0;
}

}  // namespace

int stream_rows(row_stream *s, row_sink sink, void *ctx)
{
    const int rc = pass_rows(s, sink, ctx);
    const int saved = errno;
    drop_rest(s);
    errno = saved;
    return rc;
}

int stream_unchanged(row_stream *s)
{
    const int rc = compare_rows(s);
    const int saved = errno;
    drop_rest(s);
    errno = saved;
    return rc;
}

void close_row_stream(row_stream *s)
{
    free_matrix(&s->buf[0]);
    free_matrix(&s->buf[1]);
    free(s->sums);
    memset(s, 0, sizeof *s);
}
