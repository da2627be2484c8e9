#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "fill.h"
#include "options.h"
#include "matrix_file.h"
#include "ordered_writer.h"
#include "output.h"

namespace {

// Leading blanks and a sign are accepted, but the number must run to the end of the text, so "42 "
// and "0x10" fail. 9223372036854775807 parses, and one more fails instead of being clamped.
TEST(GridfillParsers, StrictIntegers)
{
    struct {
        const char *text;
        int ok;
        int64_t value;
    } cases[] = {
        {"42", 0, 42}, {" 42", 0, 42}, {"+7", 0, 7}, {"-3", 0, -3},
        {"9223372036854775807", 0, INT64_MAX}, {"-9223372036854775808", 0, INT64_MIN},
        {"9223372036854775808", -1, 0}, {"", -1, 0}, {" ", -1, 0}, {"42 ", -1, 0},
        {"12abc", -1, 0}, {"0x10", -1, 0}, {"1e3", -1, 0}, {"ows=10", -1, 0}, {"-", -1, 0},
    };
    for (const auto &c : cases) {
        // No case expects 999, so a parser that reports success without storing a value is caught.
        int64_t v = 999;
        EXPECT_EQ(parse_long_checked(c.text, &v), c.ok) << "'" << c.text << "'";
        if (c.ok == 0) { EXPECT_EQ(v, c.value) << "'" << c.text << "'"; }
    }
}

// A written infinity is told apart from overflow: "inf" parses, while "1e999", too large for a
// double, is refused.
TEST(GridfillParsers, StrictDoubles)
{
    struct {
        const char *text;
        int ok;
        double value;
    } cases[] = {
        {"-1.0", 0, -1.0}, {" 2.5", 0, 2.5}, {"1e3", 0, 1000.0}, {"0x1p-2", 0, 0.25},
        {"inf", 0, INFINITY}, {"-Infinity", 0, -INFINITY},
        {"1e999", -1, 0}, {"", -1, 0}, {"1.5e", -1, 0}, {"1.0x", -1, 0}, {"--1", -1, 0},
    };
    for (const auto &c : cases) {
        double v = 999;
        EXPECT_EQ(parse_double_checked(c.text, &v), c.ok) << "'" << c.text << "'";
        if (c.ok == 0) { EXPECT_EQ(v, c.value) << "'" << c.text << "'"; }
    }
    // NaN compares unequal to itself, so it cannot sit in the table, whose check is EXPECT_EQ.
    double v = 0;
    ASSERT_EQ(parse_double_checked("nan", &v), 0);
    EXPECT_TRUE(std::isnan(v));
}

TEST(GridfillFill, FollowsTheCLibrarySequenceAndFormulaInFileOrder)
{
    // The span is 4.75, so a draw of 0 gives -1.25 and a draw of 2147483647 gives 4.75 - 1.25 =
    // 3.5. Both ends can be reached, hence the inclusive range checks below.
    const double lower = -1.25, upper = 3.5;
    for (uint32_t seed : {0u, 1u, 2147483647u, 4294967295u, 12345u}) {
        Matrix m = {};
        ASSERT_EQ(alloc_matrix(7, 13, &m), 0);
        fill_uniform(&m, seed, lower, upper);
        // Restarts the sequence after the fill, so the k-th rand() here must match the k-th
        // element in row order.
        srand(seed);
        for (size_t k = 0; k < 7 * 13; k++) {
            // Each operation rounded separately, in this order.
            volatile double unit = static_cast<double>(rand()) / 2147483647.0;
            // The volatile stores keep the compiler from fusing the multiplication with the
            // addition, which would skip a rounding and could change the last bit.
            volatile double span = upper - lower;
            volatile double scaled = span * unit;
            const double want = scaled + lower;
            ASSERT_EQ(std::memcmp(&m.data[k], &want, 8), 0) << "seed " << seed << " element " << k;
            ASSERT_GE(m.data[k], lower);
            ASSERT_LE(m.data[k], upper);
        }
        free_matrix(&m);
    }
}

// The warning names what the draws then are: every one NaN, or every one
// inf or NaN; bounds with a finite difference draw finite values unwarned.
TEST(GridfillFill, BoundsWarningSaysWhatTheDrawsAre)
{
    enum { FINITE, ALL_NAN, INF_OR_NAN };
    const char *overflow = "Warning: upper - lower overflows (inf): every element will be inf or NaN\n";
    const struct {
        double lower, upper;
        const char *warning;
        int draws;
    } cases[] = {
        {0, 1, nullptr, FINITE},
        {5, 5, nullptr, FINITE},
        {-1e308, 0, nullptr, FINITE},
        {0, DBL_MAX, nullptr, FINITE},
        {-DBL_MAX, -DBL_MAX, nullptr, FINITE},
        {-1e308, 1e308, overflow, INF_OR_NAN},
        {-DBL_MAX, DBL_MAX, overflow, INF_OR_NAN},
        {NAN, 1, "Warning: -l is NaN: every element will be NaN\n", ALL_NAN},
        {NAN, INFINITY, "Warning: -l is NaN: every element will be NaN\n", ALL_NAN},
        {0, NAN, "Warning: -u is NaN: every element will be NaN\n", ALL_NAN},
        {-INFINITY, 0, "Warning: -l is infinite: every element will be NaN\n", ALL_NAN},
        {-INFINITY, INFINITY, "Warning: -l is infinite: every element will be NaN\n", ALL_NAN},
        {INFINITY, INFINITY, "Warning: -l is infinite: every element will be NaN\n", ALL_NAN},
        {-INFINITY, -INFINITY, "Warning: -l is infinite: every element will be NaN\n", ALL_NAN},
        {0, INFINITY, "Warning: -u is infinite: every element will be inf or NaN\n", INF_OR_NAN},
    };
    for (const auto &c : cases) {
        const char *got = bounds_warning(c.lower, c.upper);
        // Covers the unwarned bounds too: EXPECT_STREQ takes two null pointers as equal.
        EXPECT_STREQ(got, c.warning) << c.lower << ".." << c.upper;
        srand(7);
        for (int k = 0; k < 1000; k++) {
            const double x = rand_uniform(c.lower, c.upper);
            const int kind = std::isfinite(x) ? FINITE : std::isnan(x) ? ALL_NAN : INF_OR_NAN;
            // With bounds 0 and inf, a draw of 0 gives inf * 0 = NaN and a larger one gives inf,
            // so such cases accept both. With -inf and 0, adding the lower bound makes every draw
            // NaN, and an inf would fail.
            ASSERT_TRUE(kind == c.draws || (c.draws == INF_OR_NAN && kind == ALL_NAN))
                << c.lower << ".." << c.upper << " drew " << x;
        }
    }
}

TEST(GridfillOutput, FileBytesOrOverflow)
{
    const size_t MAX = SIZE_MAX;
    const struct {
        size_t rows, cols;
        int rc;
        size_t bytes;
    } cases[] = {
        {1, 1, 0, 16},
        {2, 3, 0, 56},
        {size_t{1} << 30, size_t{1} << 30, 0, (size_t{1} << 63) + 8},
        // The largest element count whose file size fits: 8 * n + 8 = MAX - 7.
        {(MAX - 15) / 8, 1, 0, MAX - 7},
        {(MAX - 15) / 8 + 1, 1, -1, 0},
        {size_t{1} << 61, 1, -1, 0},
        {size_t{1} << 32, size_t{1} << 32, -1, 0},
    };
    for (const auto &c : cases) {
        size_t bytes = 0;
        EXPECT_EQ(matrix_file_bytes(c.rows, c.cols, &bytes), c.rc) << c.rows << " x " << c.cols;
        if (c.rc == 0) { EXPECT_EQ(bytes, c.bytes) << c.rows << " x " << c.cols; }
    }
}

class GridfillWriter : public ScratchDir {};

// The file written piece by piece holds what one fill of the whole matrix
// gives for the same seed: across piece borders (the first piece carries
// the header), for a last piece of one element, for less than a piece, and
// for pieces enough that each of the two writers takes several in turn.
TEST_F(GridfillWriter, PiecesJoinIntoTheWholeFill)
{
    const size_t C = GENERATE_CHUNK;
    const struct {
        size_t rows, cols;
    } cases[] = {{3, 1000}, {1, 2 * C - 1}, {1, 2 * C}, {2099, 1000}, {7, C - 1}};
    for (const auto &c : cases) {
        Matrix m = {};
        ASSERT_EQ(alloc_matrix(c.rows, c.cols, &m), 0);
        fill_uniform(&m, 777u, -2.0, 5.0);
        const generated_matrix g = {c.rows, c.cols, 777u, -2.0, 5.0};
        const std::string f = path("g.bin");
        ASSERT_EQ(write_generated(f.c_str(), &g, 0), 0);
        const std::string bytes = read_file(f);
        ASSERT_EQ(bytes.size(), 8 + 8 * c.rows * c.cols);
        EXPECT_EQ(bytes.substr(0, 8), matrix_bytes(static_cast<int32_t>(c.rows), static_cast<int32_t>(c.cols), {}));
        EXPECT_EQ(memcmp(bytes.data() + 8, m.data, 8 * c.rows * c.cols), 0) << c.rows << " x " << c.cols;
        free_matrix(&m);
    }
}

// A write that stores only part is carried on, and the failure of the rest
// is what is told, with the whole doubles that did land, whichever of the
// two writers meets it. Under a file-size limit of 512 bytes the first
// write of 808 stores 512 (the header and 63 doubles) and the next is
// refused; under 8 MiB + 512 the first piece lands whole and the second
// (the other writer's) stores 512 bytes more. Run in a child, which the
// limit binds.
TEST_F(GridfillWriter, APartWriteIsCarriedOnUntilItFails)
{
    const size_t C = GENERATE_CHUNK;
    const struct {
        size_t rows, cols;
        rlim_t limit;
        const char *said;
    } cases[] = {
        {1, 100, 512, "Error: short write: expected 100 doubles, wrote 63: File too large\n"},
        {3, C, 8 * C + 512, "Error: short write: expected 3145728 doubles, wrote 1048639: File too large\n"},
    };
    for (const auto &c : cases) {
        const std::string f = path("g.bin"), err = path("err.txt");
        unlink(f.c_str());
        const generated_matrix g = {c.rows, c.cols, 777u, 0.0, 1.0};
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const struct rlimit limit = {c.limit, RLIM_INFINITY};
            signal(SIGXFSZ, SIG_IGN);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            _exit(write_generated(f.c_str(), &g, 0) == -1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.limit;
        EXPECT_EQ(read_file(err), c.said);
        EXPECT_EQ(read_file(f).size(), c.limit);
        // The disk taken ahead for the whole file is given back.
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_LE(static_cast<size_t>(st.st_blocks) * 512, static_cast<size_t>(c.limit) + (size_t{1} << 20)) << c.limit;
    }
}

// The ordered writer on its own: chunks of different sizes land in order,
// each fill and each write called once, in order; a write that fails stops
// both workers and is told once, with the chunk and what of it was stored.
struct recorded_chunks {
    size_t fills[16], writes[16];
    size_t n_fills, n_writes;
};

size_t fill_recorded(void *ctx, size_t k, double *buf)
{
    recorded_chunks *c = static_cast<recorded_chunks *>(ctx);
    c->fills[c->n_fills++ % 16] = k;
    for (size_t i = 0; i <= k; i++) buf[i] = static_cast<double>(100 * k + i);
    return (k + 1) * sizeof(double);
}

void write_recorded(void *ctx, size_t k)
{
    recorded_chunks *c = static_cast<recorded_chunks *>(ctx);
    c->writes[c->n_writes++ % 16] = k;
}

TEST_F(GridfillWriter, OrderedWriterKeepsChunkOrderAndTellsOneFailure)
{
    double a[16], b[16];
    double *bufs[2] = {a, b};
    for (size_t chunks : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
        recorded_chunks c = {};
        const chunk_source src = {chunks, fill_recorded, write_recorded, &c};
        const std::string f = path("ordered.bin");
        const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        write_failure failed = {99, 99, 99};
        EXPECT_EQ(write_in_order(fd, &src, bufs, &failed), 0) << chunks;
        close(fd);
        std::string want;
        for (size_t k = 0; k < chunks; k++)
            for (size_t i = 0; i <= k; i++) {
                const double v = static_cast<double>(100 * k + i);
                want.append(reinterpret_cast<const char *>(&v), sizeof v);
            }
        EXPECT_EQ(read_file(f), want) << chunks;
        ASSERT_EQ(c.n_fills, chunks);
        ASSERT_EQ(c.n_writes, chunks);
        for (size_t k = 0; k < chunks; k++) {
            EXPECT_EQ(c.fills[k], k);
            EXPECT_EQ(c.writes[k], k);
        }
        EXPECT_EQ(failed.chunk, 99u) << "untouched on success";
    }
    // A pipe whose reader has gone: the first write fails with EPIPE, nothing
    // is written after it, and at most the other worker's chunk was filled.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    const sighandler_t before = signal(SIGPIPE, SIG_IGN);
    recorded_chunks c = {};
    const chunk_source src = {7, fill_recorded, write_recorded, &c};
    write_failure failed = {};
    EXPECT_EQ(write_in_order(pipe_fds[1], &src, bufs, &failed), -1);
    signal(SIGPIPE, before);
    close(pipe_fds[1]);
    EXPECT_EQ(failed.chunk, 0u);
    EXPECT_EQ(failed.stored, 0u);
    EXPECT_EQ(failed.err, EPIPE);
    EXPECT_EQ(c.n_writes, 0u);
    EXPECT_LE(c.n_fills, 2u);
}

}  // namespace
