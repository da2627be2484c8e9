// How an input is read: each kind of input gets its way, whatever the way
// the elements are the file's, and the pieces a stream reads stay in cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_changes.h"
#include "files.h"
#include "host.h"
#include "mapped.h"
#include "matrix.h"
#include "matrix_input.h"
#include "read_way.h"

// The file that the next mincore call cuts short once it has answered, as
// an O_TRUNC open (for reading only, which breaks no lease) by another
// process would between a look at the page cache and a touch of the pages
// it found there; "" for none. Stands in for the C library's mincore in
// this test program, the library's calls included.
static std::string cut_after_mincore;

extern "C" int mincore(void *start, size_t length, unsigned char *vec) noexcept
{
    const long rc = syscall(SYS_mincore, start, length, vec);
    if (rc == 0 && !cut_after_mincore.empty()) {
        const int fd = open(cut_after_mincore.c_str(), O_RDONLY | O_TRUNC);
        if (fd >= 0) close(fd);
        cut_after_mincore.clear();
    }
    return static_cast<int>(rc);
}

namespace {

std::vector<double> wavy(size_t n)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++) v[i] = std::sin(static_cast<double>(i) * 0.61) * 1e3;
    return v;
}

class ReadWay : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        ASSERT_EQ(install_sigbus_guard(), 0);
    }
};

// A sink that copies each piece into its place in a flat vector.
struct gathered {
    std::vector<double> *out;
    size_t cols;
};

int gather_piece(void *ctx, const Matrix *rows, size_t at)
{
    gathered *g = static_cast<gathered *>(ctx);
    for (size_t i = 0; i < rows->rows; i++)
        memcpy(g->out->data() + (at + i) * g->cols, rows->row_ptr[i], g->cols * sizeof(double));
    return 0;
}

// What open_input gives for path, as the elements it makes available (held,
// or streamed once), and its way.
read_way elements_via_open_input(const std::string &path, uint64_t budget, std::vector<double> *got)
{
    opened_input in = {};
    io_failure f = {};
    const run_memory beside = {16, 16, 2};
    EXPECT_EQ(open_input(path.c_str(), budget, BUDGET_LIMIT, &beside, INPUT_PRESENT, &in, &f), 0) << path << " " << f.kind;
    input_stream &s = in.stream;
    Matrix &held = in.held;
    got->assign(in.rows * in.cols, -1.0);
    const read_way way = in.plan.way;
    // The record says which of its two parts is live.
    EXPECT_EQ(input_is_held(&in), s.state == nullptr ? 1 : 0) << path;
    EXPECT_EQ(way, s.plan.way) << path;
    if (s.state == nullptr) {
        for (size_t i = 0; i < held.rows; i++)
            memcpy(got->data() + i * held.cols, held.row_ptr[i], held.cols * sizeof(double));
        EXPECT_EQ(release_input(&held), 0);
        EXPECT_TRUE(way == READ_MAPPED || way == READ_COPIED) << path;
        EXPECT_EQ(held.storage == MATRIX_MAPPED, way == READ_MAPPED) << path;
    } else {
        EXPECT_TRUE(way == READ_STREAMED || way == READ_PAST_MEMORY) << path;
        EXPECT_EQ(plan_input_stream(&s, s.plan.piece_bytes, &f), 0);
        gathered g = {got, s.cols};
        EXPECT_EQ(input_stream_pass(&s, gather_piece, &g, &f), 0);
        EXPECT_EQ(input_stream_settled(&s, &f), 0);
        EXPECT_EQ(close_input_stream(&s, &f), 0);
    }
    free_matrix(&held);
    return way;
}

void write_in_pieces(const std::string &path, const std::string &bytes, size_t piece)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t k = std::min(piece, bytes.size() - at);
        ASSERT_EQ(write(fd, bytes.data() + at, k), static_cast<ssize_t>(k));
    }
    ASSERT_EQ(close(fd), 0);
}

}  // namespace

// A small file is mapped; a file of several 2 MiB pieces that the page cache
// holds in 4 KiB pages (written 4 KiB at a time) is streamed, in pieces that
// fit the core's cache, where the kernel says how it maps it; one too large
// for the budget is streamed past memory; one some process has open for
// writing (no lease) is copied, and so is a pipe. Every way hands out the
// file's elements.
TEST_F(ReadWay, EachInputGetsItsWay)
{
    const size_t small_rows = 37, cols = 2048, large_rows = 1024;  // 592 KiB and 16 MiB
    const std::vector<double> small = wavy(small_rows * cols), large = wavy(large_rows * cols);
    const std::string small_path = put("small.bin", matrix_bytes(small_rows, cols, small));
    const std::string large_path = path("large.bin");
    write_in_pieces(large_path, matrix_bytes(large_rows, cols, large), 4096);
    std::vector<double> got;

    EXPECT_EQ(elements_via_open_input(small_path, UINT64_MAX, &got), READ_MAPPED);
    EXPECT_EQ(got, small);

    // Under an emulator nothing can be told of the mapping, which is then
    // taken as ever.
    const int fd = open(large_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(take_read_lease(fd), 0);
    size_t large_pieces = 0, sampled = 0;
    const bool told = sample_large_pages(fd, MATRIX_HEADER_BYTES, large.size() * sizeof(double), &large_pieces,
                                         &sampled) == 0;
    give_back_lease(fd);
    close(fd);
    // A file system that backs files with large pages itself (tmpfs with
    // huge=always) holds even this one in large pieces: then it is mapped.
    const bool in_large_pieces = told && large_pieces * MAPPED_SHARE_DEN >= sampled * MAPPED_SHARE_NUM;
    if (told) {
        EXPECT_EQ(sampled, size_t{7});  // whole 2 MiB pieces after the header's
    }
    EXPECT_EQ(elements_via_open_input(large_path, UINT64_MAX, &got),
              told && !in_large_pieces ? READ_STREAMED : READ_MAPPED);
    EXPECT_EQ(got, large);

    EXPECT_EQ(elements_via_open_input(large_path, 1 << 20, &got), READ_PAST_MEMORY);
    EXPECT_EQ(got, large);

    // Another user's file gets no lease: copied, and proven.
    if (read_without_leases(large_path)) {
        const read_way way = elements_via_open_input(large_path, UINT64_MAX, &got);
        take_leases_back();
        EXPECT_EQ(way, READ_COPIED);
        EXPECT_EQ(got, large);
    }

    const std::string fifo = path("a.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = matrix_bytes(small_rows, cols, small);
    std::thread feeder([&] { write_file(fifo, bytes); });
    EXPECT_EQ(elements_via_open_input(fifo, UINT64_MAX, &got), READ_COPIED);
    feeder.join();
    EXPECT_EQ(got, small);
}

// A stream's pieces: whole rows, at most a quarter of the core's cache but
// at least CACHED_PIECE_ROWS rows where they fit in it, and one row at least.
TEST(CachedPieces, WholeRowsThatFitTheCache)
{
    const size_t cache = core_cache_bytes();
    ASSERT_GT(cache, 0u);
    for (size_t row : {size_t{8}, size_t{1000}, size_t{64} << 10, cache / CACHED_PIECE_ROWS, cache / 2, cache * 3}) {
        const size_t piece = cached_piece_bytes(row);
        EXPECT_EQ(piece % row, 0u) << row;
        EXPECT_GE(piece, row) << row;
        if (row * CACHED_PIECE_ROWS <= cache) {
            EXPECT_GE(piece / row, CACHED_PIECE_ROWS) << row;
            EXPECT_LE(piece, std::max(cache / 4, row * CACHED_PIECE_ROWS)) << row;
        } else {
            EXPECT_LE(piece, std::max(cache / 4, row)) << row;
        }
    }
}

// A file cut short while the page cache is sampled, after the look at which
// pieces it holds and before their first pages are touched: the process
// runs on, and nothing is told of the file (reading it then finds it
// changed). The sample runs in a child, so that a SIGBUS ends it alone and
// this process cleans up and reports.
TEST_F(ReadWay, FileCutShortWhileSampledLeavesTheProcessRunning)
{
    const size_t rows = 1024, cols = 2048;  // 16 MiB, cached as just written
    const std::string cut = put("cut.bin", matrix_bytes(rows, cols, wavy(rows * cols)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 0: told nothing, and the file was cut after the look; 1: the sample
        // answered; 2: it never looked; 3: the set-up failed.
        const int fd = open(cut.c_str(), O_RDONLY);
        if (fd < 0 || take_read_lease(fd) != 0) _exit(3);
        size_t large = 0, sampled = 0;
        cut_after_mincore = cut;
        const int rc = sample_large_pages(fd, MATRIX_HEADER_BYTES, rows * cols * sizeof(double), &large, &sampled);
        const bool looked = cut_after_mincore.empty();
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size != 0) _exit(3);
        _exit(!looked ? 2 : rc != -1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the sample ended the process with signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the sample never looked at the page cache";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the set-up failed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the sample told something of a file cut short";
}
