// How an input is read, decided in one place for every program and every
// process's share of a file: mapped where the page cache holds it in large
// pieces, streamed through pieces that stay in cache where it does not (or
// does not hold it at all), copied where no lease keeps writers out, and
// streamed past memory where it does not fit.
#include <sys/stat.h>

#include <cstring>

#include "file_steps.h"
#include "host.h"
#include "mapped.h"

size_t stream_piece_for(uint64_t bytes, size_t row_bytes, uint64_t budget, size_t pieces)
{
    // Every row also takes a pointer in its record's row table.
    const uint64_t per_row = static_cast<uint64_t>(row_bytes) + sizeof(double *);
    const uint64_t rows = bytes / row_bytes;
    if (budget == UINT64_MAX) return 0;
    // A held A is still passed on in pieces that stay in cache, which
    // every receiving process holds two of.
    const uint64_t passed = static_cast<uint64_t>(cached_piece_bytes(row_bytes)) + sizeof(double *);
    uint64_t held = 0;
    if (!__builtin_mul_overflow(static_cast<uint64_t>(pieces), passed, &held) &&
        !__builtin_add_overflow(held, rows * per_row, &held) && held <= budget - budget / 8)
        return 0;
    constexpr uint64_t most = uint64_t{16} << 20, least = uint64_t{64} << 10;
    uint64_t piece = budget / 16;
    piece = piece > most ? most : piece < least ? least : piece;
    uint64_t piece_rows = piece / row_bytes > 0 ? piece / row_bytes : 1;
    const uint64_t fit = budget / (static_cast<uint64_t>(pieces > 0 ? pieces : 1) * per_row);
    if (piece_rows > fit) piece_rows = fit;
    if (piece_rows == 0) return STREAM_NO_ROOM;
    return static_cast<size_t>(piece_rows * row_bytes);
}

size_t cached_piece_bytes(size_t row_bytes)
{
    // A quarter of the core's cache, so that the piece, B and the next piece
    // the kernel is copying in all stay there; but never fewer rows than the
    // kernel keeps in flight on data in cache, or every row waits on its own
    // chain of adds. Measured on a 1 GiB A of 64 KiB rows (AMD EPYC guest,
    // 1 MiB per core): 512 KiB pieces (eight rows) 46 ms, against 56 ms for
    // 256 KiB (four rows) and 51 ms for 1 MiB, cat 46-51 ms.
    const size_t quarter = core_cache_bytes() / 4;
    size_t rows = quarter / row_bytes;
    if (rows < CACHED_PIECE_ROWS && row_bytes <= core_cache_bytes() / CACHED_PIECE_ROWS) rows = CACHED_PIECE_ROWS;
    if (rows == 0) rows = 1;
    return rows * row_bytes;
}

read_plan choose_read_way(int fd, int leased, uint64_t offset, uint64_t bytes, size_t row_bytes, uint64_t budget,
                          size_t pieces)
{
    const size_t past = stream_piece_for(bytes, row_bytes, budget, pieces);
    if (past > 0) return {READ_PAST_MEMORY, past};
    // Without a lease a writer could change the pages under the kernel;
    // without the guard a truncation after the lease was broken would end
    // the process.
    if (!leased || !sigbus_guard_installed()) return {READ_COPIED, 0};
    if (bytes < MAPPED_ALWAYS_BYTES) return {READ_MAPPED, 0};
    size_t large = 0, sampled = 0;
    // Where nothing can be told, mapped as ever.
    if (sample_large_pages(fd, offset, static_cast<size_t>(bytes), &large, &sampled) != 0 || sampled == 0)
        return {READ_MAPPED, 0};
    if (large * MAPPED_SHARE_DEN >= sampled * MAPPED_SHARE_NUM) return {READ_MAPPED, 0};
    return {READ_STREAMED, cached_piece_bytes(row_bytes)};
}

namespace {

// The copying reader's way, for what cannot be looked at first (a pipe) or
// is shorter than its header claims (whose verdict says first what could
// not be had for it).
int copy_input(const char *path, input_stream *s, Matrix *held, io_failure *f)
{
    s->plan.way = READ_COPIED;
    const int rc = read_matrix_file(path, held, f);
    s->rows = held->rows;
    s->cols = held->cols;
    return rc;
}

}  // namespace

namespace {

// What a run needs beside A's elements (*others), and the least it needs
// in all: that, and its pieces of A one row each, with their row tables.
// Both saturate instead of overflowing.
void least_needs(const run_memory *beside, size_t rows, size_t cols, uint64_t *others, uint64_t *least)
{
    const uint64_t row = static_cast<uint64_t>(cols) * sizeof(double) + sizeof(double *);
    uint64_t by_rows, by_cols, pieces;
    if (__builtin_mul_overflow(beside->per_row, static_cast<uint64_t>(rows), &by_rows) ||
        __builtin_mul_overflow(beside->per_col, static_cast<uint64_t>(cols), &by_cols) ||
        __builtin_add_overflow(by_rows, by_cols, others))
        *others = UINT64_MAX;
    if (__builtin_mul_overflow(static_cast<uint64_t>(beside->pieces), row, &pieces) ||
        __builtin_add_overflow(*others, pieces, least))
        *least = UINT64_MAX;
}

// A run that cannot fit: IO_PAST_BUDGET with the least it needs.
int past_budget(size_t rows, size_t cols, uint64_t least, uint64_t budget, budget_bound bound, io_failure *f)
{
    f->rows = rows;
    f->cols = cols;
    f->bytes = least;
    f->limit = budget;
    f->bound = bound;
    return io_fail(f, IO_PAST_BUDGET, 0);
}

}  // namespace

int budget_for_a(const run_memory *beside, size_t rows, size_t cols, uint64_t budget, budget_bound bound,
                 uint64_t *left, io_failure *f)
{
    // The result, B and the rest come first: only what they leave is A's.
    // A run is refused below the least a stream of A needs, even where so
    // small an A could be held, so that the least said is the least taken.
    *left = budget;
    if (budget == UINT64_MAX) return 0;
    uint64_t others = 0, least = 0;
    least_needs(beside, rows, cols, &others, &least);
    if (budget < least) return past_budget(rows, cols, least, budget, bound, f);
    *left = budget - others;
    return 0;
}

namespace {

// open_input's steps, into the record's two parts.
int open_input_parts(const char *path, uint64_t budget, budget_bound bound, const run_memory *beside,
                     input_presence presence, input_stream *s, Matrix *held, io_failure *f)
{
    memset(held, 0, sizeof *held);
    memset(s, 0, sizeof *s);
    // Only a regular file can be looked at before it is read; anything else
    // is opened once, by the copying reader. A path that changes kind in
    // between is refused by the stream's own check.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return copy_input(path, s, held, f);
    if (open_input_stream(path, s, f) != 0) {
        if (f->kind != IO_SHORT_READ) return -1;
        // It held every element its header claims when looked at before the
        // open, and holds fewer now: cut short meanwhile.
        size_t whole = 0;
        if (matrix_file_bytes(f->rows, f->cols, &whole) == 0 && static_cast<uint64_t>(st.st_size) >= whole)
            return io_fail(f, IO_CHANGED, 0);
        *f = {};
        return copy_input(path, s, held, f);
    }
    const size_t row_bytes = s->cols * sizeof(double);  // a checked header's: no overflow
    // Without a lease a stream keeps a sum of every piece for its proof: up
    // to one per row.
    run_memory all = *beside;
    if (!s->leased) all.per_row += sizeof(uint64_t);
    uint64_t left = 0;
    int rc = budget_for_a(&all, s->rows, s->cols, budget, bound, &left, f);
    if (rc == 0) {
        s->plan = choose_read_way(input_stream_fd(s), s->leased, MATRIX_HEADER_BYTES, s->rows * row_bytes,
                                  row_bytes, left, all.pieces);
        // What is left holds pieces of one row by the check above.
        if (s->plan.piece_bytes == STREAM_NO_ROOM) rc = past_budget(s->rows, s->cols, 0, budget, bound, f);
    }
    if (rc != 0) {
        io_failure ignored = {};
        close_input_stream(s, &ignored);
        return -1;
    }
    if (s->plan.way == READ_MAPPED || s->plan.way == READ_COPIED) return hold_input_stream(s, presence == INPUT_PRESENT, held, f);
    return 0;
}

}  // namespace

size_t past_memory_piece(const run_memory *beside, size_t rows, size_t cols, uint64_t budget, budget_bound bound)
{
    uint64_t left = 0;
    io_failure f = {};
    if (budget_for_a(beside, rows, cols, budget, bound, &left, &f) != 0) left = 0;
    const size_t row = cols * sizeof(double);  // a checked header's: no overflow
    const size_t piece = stream_piece_for(static_cast<uint64_t>(rows) * row, row, left, beside->pieces);
    return piece == STREAM_NO_ROOM ? row : piece;
}

int input_is_held(const opened_input *in) { return in->plan.way == READ_MAPPED || in->plan.way == READ_COPIED; }

int open_input(const char *path, uint64_t budget, budget_bound bound, const run_memory *beside, input_presence presence,
               opened_input *in, io_failure *f)
{
    memset(in, 0, sizeof *in);
    const int rc = open_input_parts(path, budget, bound, beside, presence, &in->stream, &in->held, f);
    if (rc != 0) {
        memset(in, 0, sizeof *in);
        return rc;
    }
    in->plan = in->stream.plan;
    in->rows = in->stream.rows;
    in->cols = in->stream.cols;
    return 0;
}
