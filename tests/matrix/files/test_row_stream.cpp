// Streaming an input too large to hold: the budget it is judged by, the
// pieces it is cut into, and the product and proof that come out of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_changes.h"
#include "files.h"
#include "host.h"
#include "kernels.h"
#include "matrix.h"
#include "matrix_input.h"
#include "read_way.h"
#include "row_stream.h"

namespace {

class RowStream : public ScratchDir {};

std::vector<double> wavy(size_t n, double phase)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++) v[i] = std::sin(static_cast<double>(i) * 0.37 + phase) * 1e3;
    return v;
}

double no_clock() { return 0.0; }

// The bit patterns of v: equal only where every element is, -0.0 and NaNs
// included.
std::vector<uint64_t> bits(const std::vector<double> &v)
{
    std::vector<uint64_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++) memcpy(&out[i], &v[i], sizeof(double));
    return out;
}

// C of A (rows x cols, from the file at fd) times b, streamed in pieces of
// piece_bytes; the pass's status.
int streamed_product(int fd, size_t first, size_t rows, size_t cols, size_t piece_bytes, const std::vector<double> &b,
                     std::vector<double> *c, row_stream *s)
{
    Matrix B = {}, C = {};
    EXPECT_EQ(alloc_matrix(cols, 1, &B), 0);
    EXPECT_EQ(alloc_matrix(rows, 1, &C), 0);
    memcpy(B.data, b.data(), cols * sizeof(double));
    piece_product product = {&B, &C, no_clock, 0.0};
    int rc = open_row_stream(fd, first, rows, cols, piece_bytes, 0, ROW_STREAM_PROVE, s);
    if (rc == 0) rc = stream_rows(s, multiply_piece, &product);
    c->assign(C.data, C.data + rows);
    free_matrix(&B);
    free_matrix(&C);
    return rc;
}

// The same product held whole, by the plain loop.
std::vector<double> held_product(size_t first, size_t rows, size_t cols, const std::vector<double> &a,
                                 const std::vector<double> &b)
{
    Matrix A = {}, B = {}, C = {};
    EXPECT_EQ(alloc_matrix(rows, cols, &A), 0);
    EXPECT_EQ(alloc_matrix(cols, 1, &B), 0);
    EXPECT_EQ(alloc_matrix(rows, 1, &C), 0);
    if (rows > 0) memcpy(A.data, a.data() + first * cols, rows * cols * sizeof(double));
    memcpy(B.data, b.data(), cols * sizeof(double));
    multiply_rows_ref(&A, &B, &C);
    std::vector<double> c(C.data, C.data + rows);
    free_matrix(&A);
    free_matrix(&B);
    free_matrix(&C);
    return c;
}

}  // namespace

// Pieces of one row, of a few rows that do not divide the count, of more
// rows than there are, over all rows and over a block in the middle: C is
// the held product bit for bit, whatever the cut.
TEST_F(RowStream, EveryCutGivesTheHeldProduct)
{
    const size_t m = 37, n = 129;
    const std::vector<double> a = wavy(m * n, 0.1), b = wavy(n, 2.0);
    const std::string A = put("a.bin", matrix_bytes(m, n, a));
    const int fd = open(A.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const size_t row = n * sizeof(double);
    struct {
        size_t first, rows, piece_bytes;
    } cases[] = {{0, m, 1}, {0, m, row}, {0, m, 3 * row + 5}, {0, m, 100 * row}, {5, 11, 4 * row}, {36, 1, row},
                 {3, 0, row}};
    for (const auto &c : cases) {
        row_stream s = {};
        std::vector<double> got;
        EXPECT_EQ(streamed_product(fd, c.first, c.rows, n, c.piece_bytes, b, &got, &s), 0);
        const std::vector<double> want = held_product(c.first, c.rows, n, a, b);
        EXPECT_EQ(bits(got), bits(want)) << c.first << "+" << c.rows << " in " << c.piece_bytes;
        // The pass read nothing twice, and proves itself against the file.
        EXPECT_EQ(stream_unchanged(&s), 0);
        close_row_stream(&s);
    }
    close(fd);
}

// The rows each call of a pass saw: where they start, and how many.
struct seen_pieces {
    std::vector<size_t> at, rows;
    std::vector<const double *> data;
};

int note_piece(void *ctx, const Matrix *rows, size_t at)
{
    seen_pieces *seen = static_cast<seen_pieces *>(ctx);
    seen->at.push_back(at);
    seen->rows.push_back(rows->rows);
    seen->data.push_back(rows->data);
    return 0;
}

// A stream whose first rows are cut apart reads the two parts in turn, each
// in order and at a pace in proportion to its size, covers every row once,
// and computes the held product bit for bit; four buffers take the pieces in
// turn. A held matrix is handed out in the same cut and order.
TEST_F(RowStream, ASplitStreamTakesItsPartsInTurn)
{
    const size_t m = 50, n = 16, split = 13, piece_rows = 4;  // parts of 4 and 10 pieces
    const std::vector<double> a = wavy(m * n, 0.3), b = wavy(n, 0.9);
    const std::string A = put("a.bin", matrix_bytes(m, n, a));
    const int fd = open(A.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    row_stream s = {};
    ASSERT_EQ(open_row_stream(fd, 0, m, n, piece_rows * n * sizeof(double), split, ROW_STREAM_PROVE, &s), 0);
    seen_pieces seen;
    ASSERT_EQ(stream_rows(&s, note_piece, &seen), 0);
    ASSERT_EQ(seen.at.size(), 14u);
    std::vector<int> covered(m, 0);
    size_t last_first = 0, last_rest = 0, firsts = 0, rests = 0;
    for (size_t t = 0; t < seen.at.size(); t++) {
        const bool first_part = seen.at[t] < split;
        // Never crosses from one part into the other.
        EXPECT_LE(seen.at[t] + seen.rows[t], first_part ? split : m) << t;
        if (first_part) {
            if (firsts++ > 0) {
                EXPECT_GT(seen.at[t], last_first) << t;
            }
            last_first = seen.at[t];
        } else {
            if (rests++ > 0) {
                EXPECT_GT(seen.at[t], last_rest) << t;
            }
            last_rest = seen.at[t];
        }
        // In proportion (4 pieces against 10): neither part's share done
        // runs ahead of the other's by more than one of its pieces.
        if (firsts > 0) {
            EXPECT_LE((firsts - 1) * 10, rests * 4) << t;
        }
        if (rests > 0) {
            EXPECT_LE((rests - 1) * 4, firsts * 10) << t;
        }
        for (size_t i = 0; i < seen.rows[t]; i++) covered[seen.at[t] + i]++;
        if (t >= SPLIT_STREAM_BUFFERS) {
            EXPECT_EQ(seen.data[t], seen.data[t - SPLIT_STREAM_BUFFERS]) << t;
        }
        if (t >= 1) {
            EXPECT_NE(seen.data[t], seen.data[t - 1]) << t;
        }
    }
    EXPECT_EQ(firsts, 4u);
    EXPECT_EQ(covered, std::vector<int>(m, 1));
    EXPECT_EQ(seen.at[0], 0u);
    EXPECT_EQ(seen.at[1], split);
    EXPECT_EQ(stream_unchanged(&s), 0);
    close_row_stream(&s);

    // The same cut, out of a held matrix; and its product.
    Matrix held = {}, B = {}, C = {};
    ASSERT_EQ(alloc_matrix(m, n, &held), 0);
    ASSERT_EQ(alloc_matrix(n, 1, &B), 0);
    ASSERT_EQ(alloc_matrix(m, 1, &C), 0);
    memcpy(held.data, a.data(), a.size() * sizeof(double));
    memcpy(B.data, b.data(), b.size() * sizeof(double));
    seen_pieces from_held;
    ASSERT_EQ(pass_held_rows(&held, piece_rows, split, note_piece, &from_held), 0);
    EXPECT_EQ(from_held.at, seen.at);
    EXPECT_EQ(from_held.rows, seen.rows);
    piece_product product = {&B, &C, no_clock, 0.0};
    ASSERT_EQ(pass_held_rows(&held, piece_rows, split, multiply_piece, &product), 0);
    std::vector<double> got(C.data, C.data + m);
    EXPECT_EQ(bits(got), bits(held_product(0, m, n, a, b)));
    row_stream again = {};
    std::vector<double> streamed;
    ASSERT_EQ(open_row_stream(fd, 0, m, n, piece_rows * n * sizeof(double), split, 0, &again), 0);
    Matrix C2 = {};
    ASSERT_EQ(alloc_matrix(m, 1, &C2), 0);
    piece_product product2 = {&B, &C2, no_clock, 0.0};
    ASSERT_EQ(stream_rows(&again, multiply_piece, &product2), 0);
    streamed.assign(C2.data, C2.data + m);
    EXPECT_EQ(bits(streamed), bits(got));
    close_row_stream(&again);
    free_matrix(&held);
    free_matrix(&B);
    free_matrix(&C);
    free_matrix(&C2);
    close(fd);
}

// A file that changes after the pass fails the proof; one that ends before
// the last row ends the pass (1), and so does the proof.
TEST_F(RowStream, ChangesAndShortFilesAreCaught)
{
    const size_t m = 20, n = 64;
    const std::vector<double> a = wavy(m * n, 0.5), b = wavy(n, 1.5);
    const std::string A = put("a.bin", matrix_bytes(m, n, a));
    const int fd = open(A.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (size_t at : {size_t{0}, m * n / 2, m * n - 1}) {
        row_stream s = {};
        std::vector<double> got;
        ASSERT_EQ(streamed_product(fd, 0, m, n, 3 * n * sizeof(double), b, &got, &s), 0);
        const double changed = a[at] + 1.0;
        ASSERT_EQ(pwrite(fd, &changed, sizeof changed, static_cast<off_t>(8 + at * sizeof(double))), 8);
        EXPECT_EQ(stream_unchanged(&s), 1) << at;
        ASSERT_EQ(pwrite(fd, &a[at], sizeof(double), static_cast<off_t>(8 + at * sizeof(double))), 8);
        EXPECT_EQ(stream_unchanged(&s), 0) << at;
        close_row_stream(&s);
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(8 + (m * n - 1) * sizeof(double))), 0);
    row_stream s = {};
    std::vector<double> got;
    EXPECT_EQ(streamed_product(fd, 0, m, n, 3 * n * sizeof(double), b, &got, &s), 1);
    EXPECT_EQ(stream_unchanged(&s), 1);
    close_row_stream(&s);
    close(fd);
}

// Held while it and its row table fit in seven eighths of the budget,
// streamed past that in pieces of at most 16 MiB and at least a row, all of
// the pieces held at once (with their row tables) within the budget; no way
// at all where not even pieces of one row fit.
TEST(MemoryBudget, WhenToStreamAndInWhatPieces)
{
    const uint64_t KiB = uint64_t{1} << 10, MiB = uint64_t{1} << 20;
    struct {
        uint64_t bytes;
        size_t row_bytes;
        uint64_t budget;
        size_t pieces, want;
    } cases[] = {
        {1000 * MiB, 8, UINT64_MAX, 2, 0},
        {220 * MiB, 8, 512 * MiB, 2, 0},  // and as much again in its row table, and two pieces passed on
        {225 * MiB, 8, 512 * MiB, 2, 16 * MiB},  // past 7/8 of the budget with its row table
        {440 * MiB, 64 * KiB, 512 * MiB, 2, 0},
        {2048 * MiB, 8, 64 * MiB, 2, 4 * MiB},
        {100 * MiB, 8, 256 * KiB, 2, 64 * KiB},
        {100 * MiB, 8, 256 * KiB, 4, 32 * KiB},  // four pieces of 8-byte rows and their tables
        {2048 * MiB, 5 * MiB, 64 * MiB, 2, 5 * MiB},
        {2048 * MiB, 9 * MiB, 64 * MiB, 2, 9 * MiB},  // a row at a time
        {2048 * MiB, 40 * MiB, 64 * MiB, 2, STREAM_NO_ROOM},
        {100 * MiB, 8, 1, 2, STREAM_NO_ROOM},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stream_piece_for(c.bytes, c.row_bytes, c.budget, c.pieces), c.want)
            << c.bytes << " bytes of " << c.row_bytes << "-byte rows within " << c.budget << ", " << c.pieces
            << " pieces";
}

// Holding A whole leaves room for the pieces passed on from it at the size
// they are sent in (cached_piece_bytes: eight rows where they fit in the
// core's cache, however much more that is than a quarter of it): a budget
// whose seven eighths hold exactly that holds A, one byte less streams it.
TEST(MemoryBudget, AHeldInputLeavesRoomForThePiecesPassedAtTheirSize)
{
    for (size_t row : {size_t{8}, core_cache_bytes() / 16, core_cache_bytes() / 8, core_cache_bytes() * 2}) {
        const size_t rows = 64, pieces = 32;
        const uint64_t held = pieces * (cached_piece_bytes(row) + sizeof(double *)) + rows * (row + sizeof(double *));
        uint64_t budget = held + held / 7;
        while (budget - 1 - (budget - 1) / 8 >= held) budget--;
        while (budget - budget / 8 < held) budget++;
        EXPECT_EQ(stream_piece_for(rows * row, row, budget, pieces), 0u) << row;
        EXPECT_NE(stream_piece_for(rows * row, row, budget - 1, pieces), 0u) << row;
    }
}

// ROWDOT_MEMORY_LIMIT caps the budget, in bytes or with a binary suffix;
// anything else is refused rather than ignored.
TEST(MemoryBudget, TheLimitFromTheEnvironment)
{
    const char *saved = getenv("ROWDOT_MEMORY_LIMIT");
    const std::string keep = saved != nullptr ? saved : "";
    uint64_t b = 0;
    struct {
        const char *text;
        uint64_t budget;
    } good[] = {{"12345", 12345}, {"64K", 64 << 10}, {"3m", uint64_t{3} << 20}, {"2G", uint64_t{2} << 30}};
    for (const auto &g : good) {
        setenv("ROWDOT_MEMORY_LIMIT", g.text, 1);
        budget_bound bound = BUDGET_UNBOUNDED;
        ASSERT_EQ(memory_budget(&b, &bound), 0) << g.text;
        EXPECT_EQ(bound, BUDGET_LIMIT) << g.text;
        EXPECT_EQ(b, g.budget) << g.text;
    }
    for (const char *bad : {"abc", "-5", "12Q", "1.5G", "99999999999999999999", "17179869184G", " 5"}) {
        setenv("ROWDOT_MEMORY_LIMIT", bad, 1);
        EXPECT_EQ(memory_budget(&b, nullptr), -1) << bad;
    }
    // Unset: what the system says, which is some figure, never 0 here.
    unsetenv("ROWDOT_MEMORY_LIMIT");
    budget_bound bound = BUDGET_LIMIT;
    ASSERT_EQ(memory_budget(&b, &bound), 0);
    EXPECT_GT(b, 0u);
    EXPECT_NE(bound, BUDGET_LIMIT);
    if (saved != nullptr) setenv("ROWDOT_MEMORY_LIMIT", keep.c_str(), 1);
}

namespace {

int count_pieces(void *ctx, const Matrix *, size_t)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

}  // namespace

// A whole file streamed without a lease (another user's): a pass that the
// file changed under asks for another pass, which then stands; a file that
// changes after every pass counts as changed after the fourth; and a pass
// the file ended during says so.
TEST_F(RowStream, AnInputWithoutALeaseIsPassedOverUntilItHoldsStill)
{
    const size_t m = 16, n = 32;
    const std::vector<double> a = wavy(m * n, 0.25);
    const std::string A = put("a.bin", matrix_bytes(m, n, a));
    const int writer = open(A.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    // The writer and the right to leases go back however the test ends.
    struct undo {
        int fd;
        ~undo()
        {
            close(fd);
            take_leases_back();
        }
    } undo_at_end{writer};
    if (!read_without_leases(A)) GTEST_SKIP() << "needs root to read a file as if another user's";
    const off_t last = static_cast<off_t>(8 + (m * n - 1) * sizeof(double));
    for (int changes : {0, 1, 3, 4}) {
        input_stream s = {};
        io_failure f = {};
        ASSERT_EQ(open_input_stream(A.c_str(), &s, &f), 0);
        EXPECT_EQ(s.leased, 0);
        ASSERT_EQ(plan_input_stream(&s, 5 * n * sizeof(double), &f), 0);
        int pieces = 0, settled = 1, passes = 0;
        while (settled == 1) {
            ASSERT_EQ(input_stream_pass(&s, count_pieces, &pieces, &f), 0);
            if (passes++ < changes) {
                const double v = static_cast<double>(10 * changes + passes);  // never a value it held
                ASSERT_EQ(pwrite(writer, &v, sizeof v, last), 8);
            }
            settled = input_stream_settled(&s, &f);
        }
        if (changes < 4) {
            EXPECT_EQ(settled, 0) << changes;
            EXPECT_EQ(passes, changes + 1);
            EXPECT_EQ(pieces, 4 * passes);  // 16 rows in pieces of 5
            EXPECT_EQ(close_input_stream(&s, &f), 0) << changes;
        } else {
            EXPECT_EQ(settled, -1);
            EXPECT_EQ(f.kind, IO_CHANGED);
            EXPECT_EQ(passes, 4);
            close_input_stream(&s, &f);
        }
    }
    // Cut short after it was opened: the pass ends early, as a change.
    input_stream s = {};
    io_failure f = {};
    ASSERT_EQ(open_input_stream(A.c_str(), &s, &f), 0);
    ASSERT_EQ(plan_input_stream(&s, 5 * n * sizeof(double), &f), 0);
    ASSERT_EQ(ftruncate(writer, last), 0);
    int pieces = 0;
    EXPECT_EQ(input_stream_pass(&s, count_pieces, &pieces, &f), -1);
    EXPECT_EQ(f.kind, IO_CHANGED);
    EXPECT_EQ(pieces, 3);
    close_input_stream(&s, &f);
}
