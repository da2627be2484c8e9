// Streaming rows from a file with pread into reused buffers. Past memory,
// the page cache is asked to fetch the next piece from disk (posix_fadvise
// WILLNEED: prefetch_piece), which the kernel does while the current piece
// is in use, and to forget a piece once it has been copied out (DONTNEED),
// unless the file was mostly cached already when the stream began: a file
// larger than memory then costs one read from disk per page, the run never
// pushes anything else out, and a file another run keeps warm stays warm. A stream that keeps
// the cache (ROW_STREAM_KEEP_CACHE: a file that fits) leaves all of that to
// the kernel's own readahead.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "file_range.h"
#include "row_stream.h"

namespace {

// Bytes of piece k: its first row (from `first`), its offset in the file
// and its row count.
struct piece_span {
    size_t at;
    uint64_t offset;
    size_t rows, bytes;
};

piece_span span_of(const row_stream *s, size_t k)
{
    piece_span p;
    // The first part's pieces, then the rest's, each cut from its own start.
    const size_t start = k < s->split_pieces ? 0 : s->split, end = k < s->split_pieces ? s->split : s->count;
    p.at = start + (k < s->split_pieces ? k : k - s->split_pieces) * s->piece_rows;
    p.rows = end - p.at < s->piece_rows ? end - p.at : s->piece_rows;
    p.bytes = p.rows * s->cols * sizeof(double);
    p.offset = MATRIX_HEADER_BYTES + (static_cast<uint64_t>(s->first) + p.at) * s->cols * sizeof(double);
    return p;
}

// Cuts rows [0, count) of `cols` columns into pieces of piece_rows (the
// first `split` rows apart, where 0 < split < count).
void cut_rows(row_stream *s, size_t count, size_t cols, size_t piece_rows, size_t split)
{
    s->count = count;
    s->cols = cols;
    s->piece_rows = piece_rows > count ? (count > 0 ? count : 1) : (piece_rows > 0 ? piece_rows : 1);
    s->split = split < count ? split : 0;
    s->split_pieces = (s->split + s->piece_rows - 1) / s->piece_rows;
    s->pieces = s->split_pieces + (count - s->split + s->piece_rows - 1) / s->piece_rows;
}

// The order a pass reads the pieces in: the two parts in turn, the first
// part's share read never ahead of the second's (done_a / split_pieces <=
// done_b / rest), so that both end together.
struct pass_order {
    size_t done_a, done_b;
};

size_t next_piece(const row_stream *s, pass_order *o)
{
    const size_t a = s->split_pieces, b = s->pieces - s->split_pieces;
    if (o->done_a < a && (o->done_b >= b || o->done_a * b <= o->done_b * a)) return o->done_a++;
    return a + o->done_b++;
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

// Asks the page cache to fetch piece k from disk while the current one is
// in use (not the kernels' read_ahead, which touches the next rows' lines
// in the processor's caches).
void prefetch_piece(const row_stream *s, size_t k)
{
    if (k >= s->pieces || s->keep_cache) return;
    const piece_span p = span_of(s, k);
    posix_fadvise(s->fd, static_cast<off_t>(p.offset), static_cast<off_t>(p.bytes), POSIX_FADV_WILLNEED);
}

// Drops pieces [from, to] of one part (whole rows, contiguous in the file)
// as one range: a page, or a large folio, that two pieces share goes too.
void drop_pieces(const row_stream *s, size_t from, size_t to)
{
    if (s->keep_cache || from >= s->pieces || to >= s->pieces) return;
    const piece_span a = span_of(s, from), z = span_of(s, to);
    posix_fadvise(s->fd, static_cast<off_t>(a.offset), static_cast<off_t>(z.offset + z.bytes - a.offset),
                  POSIX_FADV_DONTNEED);
}

// The last two pieces read of each part (of a split stream; one part
// otherwise), latest first: pages the kernel has only just read may not be
// on its lists yet, and DONTNEED passes them over, so each step drops the two
// pieces of its part read before the one just read, not that one itself,
// and the end of the pass the rest.
struct read_behind {
    size_t k[2][2];
};

void drop_behind(const row_stream *s, read_behind *b, size_t k)
{
    size_t *last = b->k[k < s->split_pieces ? 0 : 1];
    if (last[0] != SIZE_MAX) drop_pieces(s, last[1] != SIZE_MAX ? last[1] : last[0], last[0]);
    last[1] = last[0];
    last[0] = k;
}

void drop_rest(const row_stream *s, const read_behind &b)
{
    for (const size_t *last : b.k)
        if (last[0] != SIZE_MAX) drop_pieces(s, last[1] != SIZE_MAX ? last[1] : last[0], last[0]);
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

int open_row_stream(int fd, size_t first, size_t count, size_t cols, size_t piece_bytes, size_t split, int how,
                    row_stream *s)
{
    memset(s, 0, sizeof *s);
    s->fd = fd;
    s->first = first;
    const size_t row_bytes = cols * sizeof(double);  // a checked header's: no overflow
    cut_rows(s, count, cols, piece_bytes / row_bytes, split);
    s->buffers = s->split > 0 ? SPLIT_STREAM_BUFFERS : 2;
    for (size_t i = 0; i < s->buffers; i++) {
        Matrix &b = s->buf[i];
        if (alloc_matrix(s->piece_rows, cols, &b) != 0) {
            const int saved = errno;
            close_row_stream(s);
            errno = saved;
            return -1;
        }
        populate_matrix(&b);  // filled over and over: fault it in once
    }
    s->keep_cache = (how & ROW_STREAM_KEEP_CACHE) != 0 || rows_mostly_cached(s);
    if (how & ROW_STREAM_PROVE) {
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

// The pass in its order; *behind says what it read last.
int pass_rows(row_stream *s, row_sink sink, void *ctx, read_behind *behind)
{
    pass_order order = {}, ahead = {};
    prefetch_piece(s, next_piece(s, &ahead));
    s->rows_done = 0;
    for (size_t t = 0; t < s->pieces; t++) {
        const size_t k = next_piece(s, &order);
        const piece_span p = span_of(s, k);
        Matrix view = s->buf[t % s->buffers];
        view.rows = p.rows;
        const int rc = read_file_range(s->fd, p.offset, view.data, p.bytes);
        if (rc != 0) return rc;
        prefetch_piece(s, next_piece(s, &ahead));
        drop_behind(s, behind, k);
        if (s->sums != nullptr) s->sums[k] = sum_bytes(view.data, p.bytes);
        if (sink(ctx, &view, p.at) != 0) return -2;
        s->rows_done += p.rows;
    }
    return 0;
}

int compare_rows(row_stream *s, read_behind *behind)
{
    prefetch_piece(s, 0);
    for (size_t k = 0; k < s->pieces; k++) {
        const piece_span p = span_of(s, k);
        const int rc = read_file_range_afresh(s->fd, p.offset, s->buf[0].data, p.bytes);
        if (rc != 0) return rc;
        prefetch_piece(s, k + 1);
        drop_behind(s, behind, k);
        if (s->sums == nullptr || sum_bytes(s->buf[0].data, p.bytes) != s->sums[k]) return 1;
    }
    return 0;
}

}  // namespace

int stream_rows(row_stream *s, row_sink sink, void *ctx)
{
    read_behind behind = {{{SIZE_MAX, SIZE_MAX}, {SIZE_MAX, SIZE_MAX}}};
    const int rc = pass_rows(s, sink, ctx, &behind);
    const int saved = errno;
    drop_rest(s, behind);
    errno = saved;
    return rc;
}

int stream_unchanged(row_stream *s)
{
    read_behind behind = {{{SIZE_MAX, SIZE_MAX}, {SIZE_MAX, SIZE_MAX}}};
    const int rc = compare_rows(s, &behind);
    const int saved = errno;
    drop_rest(s, behind);
    errno = saved;
    return rc;
}

void close_row_stream(row_stream *s)
{
    for (Matrix &b : s->buf) free_matrix(&b);
    free(s->sums);
    memset(s, 0, sizeof *s);
}

int pass_held_rows(const Matrix *rows, size_t piece_rows, size_t split, row_sink sink, void *ctx)
{
    // The stream's cut and order, without a file or buffers of its own.
    row_stream cut = {};
    cut_rows(&cut, rows->rows, rows->cols, piece_rows, split);
    pass_order order = {};
    for (size_t t = 0; t < cut.pieces; t++) {
        const piece_span p = span_of(&cut, next_piece(&cut, &order));
        Matrix view = *rows;
        view.rows = p.rows;
        view.row_ptr = rows->row_ptr + p.at;
        view.data = rows->row_ptr[p.at];
        if (sink(ctx, &view, p.at) != 0) return -2;
    }
    return 0;
}
