// rowdot as a user meets it: exit status, stdout, stderr and files together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "change_in_use.h"
#include "file_changes.h"
#include "files.h"
#include "fuse_mirror.h"
#include "report.h"
#include "run_program.h"
#include "unseen_writes.h"
#include "small_fs.h"

namespace {

const std::string ROWDOT = ROWDOT_PATH;

std::string subst(std::string text, const std::string &key, const std::string &value)
{
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

// The product in the one order the programs promise: s = +0; s = b*a + s.
std::vector<double> expected_product(size_t m, size_t n, const std::vector<double> &a,
                                     const std::vector<double> &b)
{
    std::vector<double> c(m);
    for (size_t i = 0; i < m; i++) {
        double s = 0.0;
        for (size_t j = 0; j < n; j++) {
            volatile double prod = b[j] * a[i * n + j];  // rounded before the add
            s = prod + s;
        }
        c[i] = s;
    }
    return c;
}

class Rowdot : public ScratchDir {};

// rowdot with ROWDOT_MEMORY_LIMIT set for the test's runs, unset afterwards
// however the test ends.
class RowdotLimited : public Rowdot {
protected:
    void TearDown() override
    {
        unsetenv("ROWDOT_MEMORY_LIMIT");
        Rowdot::TearDown();
    }
};

TEST_F(Rowdot, ComputesTheProductBitForBitAndReports)
{
    const size_t m = 5, n = 3;
    // Values whose sums round, so a different order or a fused multiply-add
    // would change the bits.
    std::vector<double> a(m * n), b(n);
    for (size_t i = 0; i < m * n; i++) a[i] = std::sin(static_cast<double>(i) + 1.0) * 1e3;
    for (size_t j = 0; j < n; j++) b[j] = 1.0 / (static_cast<double>(j) + 3.0);
    a[0] = 1e16; a[1] = 1.0; a[2] = -1e16; b[0] = b[1] = b[2] = 1.0;
    const std::string A = put("a.bin", matrix_bytes(m, n, a));
    const std::string B = put("b.bin", matrix_bytes(n, 1, b));
    const std::string C = path("c.bin");

    const program_result r = run(ROWDOT, {A, B, C});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(C), matrix_bytes(m, 1, expected_product(m, n, a, b)));

    const std::string &t = TIME_RE;
    const std::regex report(
        "TIMING total_s=" + t + " read_s=" + t + " compute_s=" + t + " write_s=" + t + " m=5 n=3\n"
        "Matrix-Vector Multiply: A\\(5 x 3\\) \\* B\\(3 x 1\\) -> C\\(5 x 1\\)\n"
        "Elapsed times \\(seconds\\):\n"
        "  read:    " + t + "\n  compute: " + t + "\n  write:   " + t + "\n  total:   " + t + "\n");
    std::smatch got;
    ASSERT_TRUE(std::regex_match(r.out, got, report)) << r.out;
    expect_summary_repeats_timing(got);
    // The total covers the phases.
    EXPECT_GE(std::stod(got[1]), std::stod(got[2]) + std::stod(got[3]) + std::stod(got[4]) - 1e-6);
}

TEST_F(Rowdot, SmallestProblemAndOutputOverAnInput)
{
    const std::string A = put("a.bin", matrix_bytes(1, 1, {-3.0}));
    const std::string B = put("b.bin", matrix_bytes(1, 1, {0.0}));
    // C replaces A: the inputs are closed before the output is opened.
    const program_result r = run(ROWDOT, {A, B, A});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("-> C(1 x 1)\n"), std::string::npos) << r.out;
    // -3 * +0 is -0, but the sum starts at +0.
    EXPECT_EQ(read_file(A), matrix_bytes(1, 1, {0.0}));
}

TEST_F(Rowdot, TrailingBytesInAnInputAreIgnored)
{
    const std::string A = put("a.bin", matrix_bytes(1, 2, {2.0, 3.0}) + "xyz");
    const std::string B = put("b.bin", matrix_bytes(2, 1, {5.0, 7.0}) + std::string(8, '\0'));
    const program_result r = run(ROWDOT, {A, B, path("c.bin")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(path("c.bin")), matrix_bytes(1, 1, {31.0}));
}

// Every failure: one line on stderr, status 1, nothing on stdout, and no
// output file unless the failure is in the write itself.
TEST_F(Rowdot, FailuresReportOneLineAndStatusOne)
{
    const std::string good_a = matrix_bytes(2, 3, {1, 2, 3, 4, 5, 6});
    const std::string good_b = matrix_bytes(3, 1, {1, 1, 1});
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    struct {
        const char *name;
        std::string a, b;  // contents; "" for A/B means the named path below
        std::string a_path, b_path, c_path;
        std::string err;
        bool output_created;
    } cases[] = {
        {"A missing", "", good_b, "{D}/none.bin", "", "", "Error: open '{A}' failed: No such file or directory\n", false},
        {"B missing", good_a, "", "", "{D}/none.bin", "", "Error: open '{B}' failed: No such file or directory\n", false},
        {"A is a directory", "", good_b, "{D}/dir", "", "", "Error: reading header from '{A}': Is a directory\n", false},
        {"A truncated header", std::string("\x01\x00", 2), good_b, "", "", "", "Error: reading header from '{A}': unexpected EOF\n", false},
        {"B zero cols", good_a, matrix_bytes(3, 0, {}), "", "", "", "Error: invalid dims in '{B}': rows=3 cols=0\n", false},
        {"B short", good_a, matrix_bytes(3, 1, {1, 1}), "", "", "", "Error: short read on '{B}': expected 3 doubles, got 2: unexpected EOF\n", false},
        {"B is a row", good_a, matrix_bytes(1, 3, {1, 1, 1}), "", "", "", "Error: Input B must be n x 1, but is 1 x 3\n", false},
        {"dims mismatch", matrix_bytes(4, 3, std::vector<double>(12, 1.0)), matrix_bytes(5, 1, std::vector<double>(5, 1.0)), "", "", "",
         "Error: Dimension mismatch: A=4 x 3, B=5 x 1 (need A.cols==B.rows)\n", false},
        {"A unallocatable", matrix_bytes(1 << 30, 1 << 30, {}), good_b, "", "", "",
         "Error: malloc(9223372045444710400) failed for '{A}': Cannot allocate memory\n", false},
        {"output dir missing", good_a, good_b, "", "", "{D}/no/c.bin", "Error: open '{C}' for writing failed: No such file or directory\n", false},
        {"output is a directory", good_a, good_b, "", "", "{D}/dir", "Error: open '{C}' for writing failed: Is a directory\n", true},
        {"output device full", good_a, good_b, "", "", "/dev/full", "Error: fclose('{C}') failed: No space left on device\n", true},
        // A file system that reports no size: the open's reason, not a want of room.
        {"output on sysfs", good_a, good_b, "", "", "/sys/kernel/notes", "Error: open '{C}' for writing failed: Permission denied\n", true},
    };
    for (const auto &c : cases) {
        const std::string A = c.a_path.empty() ? put("a.bin", c.a) : subst(c.a_path, "{D}", dir_);
        const std::string B = c.b_path.empty() ? put("b.bin", c.b) : subst(c.b_path, "{D}", dir_);
        const std::string C = c.c_path.empty() ? path("c.bin") : subst(c.c_path, "{D}", dir_);
        unlink(path("c.bin").c_str());
        const program_result r = run(ROWDOT, {A, B, C});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, subst(subst(subst(c.err, "{A}", A), "{B}", B), "{C}", C)) << c.name;
        EXPECT_EQ(file_exists(C), c.output_created) << c.name;
    }
}

// A file-size limit (ulimit -f) and a pipe whose reader has gone end a
// writer by signal unless it says otherwise: rowdot says why instead. C past
// the limit is refused before the file is touched, so an input named as the
// output survives.
TEST_F(Rowdot, WritesPastTheLimitOrIntoABrokenPipeFailWithAMessage)
{
    const size_t m = 1000, n = 3;  // C: 8008 bytes
    const std::string A = put("a.bin", matrix_bytes(m, n, std::vector<double>(m * n, 1.0)));
    const std::string B = put("b.bin", matrix_bytes(n, 1, {1, 1, 1}));
    const std::string a_bytes = read_file(A), C = path("c.bin");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    for (const std::string &out : {C, A}) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const program_result r = run(ROWDOT, {A, B, out});
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(r.exit_code, 1) << out;
        EXPECT_EQ(r.out, "") << out;
        EXPECT_EQ(r.err, "Error: '" + out + "' needs 8008 bytes but the file-size limit (ulimit -f) allows only 4096 "
                         "bytes\n") << out;
    }
    EXPECT_FALSE(file_exists(C));
    EXPECT_EQ(read_file(A), a_bytes);
    // C into stdout, a pipe nobody reads any more.
    const program_result r = run_program(ROWDOT, {ROWDOT, A, B, "/dev/stdout"}, 60.0, "", STDOUT_BROKEN_PIPE);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: [^\n]*'/dev/stdout'[^\n]*: Broken pipe\n"))) << r.err;
}

// A C that its file system cannot hold is refused before anything is
// truncated: an input named as C, or the C already there, stays as it was
// (an input named as C is kept until the new C is whole, so its pages do not
// count as room).
// Each case has a tmpfs of four pages of its own, B on it (one page); C
// fits where the old C's pages, which the truncation gives back, make the
// room.
TEST_F(Rowdot, ACItsFileSystemCannotHoldIsRefusedBeforeAnythingIsTruncated)
{
    const size_t P = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string b_bytes = matrix_bytes(1, 1, {2.0});
    const struct {
        const char *name;
        size_t c_bytes;     // 8 + 8m: A is m x 1
        size_t old_c;       // bytes of the C there before; 0: C is B
        size_t room;        // what the line says there is; 0: C is written
    } cases[] = {
        {"C is B", 8 + 4 * P, 0, 3 * P},                       // 3 pages free; B stays until C is whole
        {"an existing C", 8 + 4 * P, 16, 3 * P},               // 2 free, the old C's back
        {"the old C's pages make the room", 3 * P, 3 * P, 0},  // none free, 3 back
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string here = path("case" + std::to_string(i++));
        ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
        const small_fs s = make_small_fs(here);
        const size_t m = (c.c_bytes - 8) / 8;
        const std::string A = here + "/a.bin", B = s.mount + "/b.bin";
        write_file(A, matrix_bytes(static_cast<int32_t>(m), 1, std::vector<double>(m, 1.0)));
        write_file(s.stage + "/b.bin", b_bytes);
        const std::string old_c(c.old_c, 'c');
        if (c.old_c > 0) write_file(s.stage + "/c.bin", old_c);
        const std::string C = c.old_c > 0 ? s.mount + "/c.bin" : B;
        program_result r;
        std::string why;
        if (!run_on_small_fs(s, 4 * P, {ROWDOT, A, B, C}, 60.0, &r, &why)) GTEST_SKIP() << why;
        // Compared whole, told by size: a file's bytes would fill the log.
        const std::string b_after = read_file(s.after + "/b.bin");
        EXPECT_TRUE(b_after == b_bytes) << c.name << ": B is now " << b_after.size() << " bytes";
        const std::string c_after = read_file(s.after + (c.old_c > 0 ? "/c.bin" : "/b.bin"));
        if (c.room == 0) {
            EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
            EXPECT_TRUE(c_after == matrix_bytes(static_cast<int32_t>(m), 1, std::vector<double>(m, 2.0))) << c.name;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "Error: '" + C + "' needs " + std::to_string(c.c_bytes) + " bytes but only " +
                             std::to_string(c.room) + " bytes are available on its file system\n")
            << c.name;
        EXPECT_TRUE(c_after == (c.old_c > 0 ? old_c : b_bytes))
            << c.name << ": C is now " << c_after.size() << " bytes";
    }
}

// A file system that fills between the room check and the write: an input
// named as C stays whole (C is written beside it and takes its place only
// once whole), with one line and status 1; nothing is left beside it.
// Another process fills a tmpfs of the run's own at the moment rowdot opens
// its output, and holds that open until it is full.
TEST_F(Rowdot, AnInputNamedAsCSurvivesADiskThatFillsDuringTheWrite)
{
    const size_t m = 4096, n = 64;
    std::vector<double> a(m * n), b(n);
    for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(static_cast<double>(i));
    for (size_t j = 0; j < n; j++) b[j] = std::cos(static_cast<double>(j));
    const std::string b_bytes = matrix_bytes(static_cast<int32_t>(n), 1, b);
    const std::string c_bytes = matrix_bytes(static_cast<int32_t>(m), 1, expected_product(m, n, a, b));
    const small_fs s = make_small_fs(dir_);
    const std::string A = put("a.bin", matrix_bytes(static_cast<int32_t>(m), static_cast<int32_t>(n), a));
    const std::string B = s.mount + "/b.bin";
    write_file(s.stage + "/b.bin", b_bytes);
    program_result r;
    std::string why;
    if (!run_on_small_fs(s, 64 * 4096, {FILL_AT_OPEN_PATH, s.mount, B, s.mount + "/fill", "--", ROWDOT, A, B, B}, 60.0,
                         &r, &why))
        GTEST_SKIP() << why;
    if (r.exit_code == 77) GTEST_SKIP() << "no fanotify to hold the open at (needs root)";
    ASSERT_NE(r.exit_code, 78) << "rowdot never opened its output: " << r.err;
    const std::string b_after = read_file(s.after + "/b.bin");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(b_after == b_bytes) << "B is now " << b_after.size() << " bytes";
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: [^\n]*'" + B + "'[^\n]*No space left on device\n"))) << r.err;
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(s.after)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"b.bin", "fill"}));
    // With room, B becomes C.
    ASSERT_TRUE(run_on_small_fs(s, 64 * 4096, {ROWDOT, A, B, B}, 60.0, &r, &why)) << why;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(s.after + "/b.bin") == c_bytes);
}

TEST_F(Rowdot, AHeaderClaimingMoreThanTheFileHoldsCostsNoMemory)
{
    const struct {
        int32_t rows, cols;
        size_t held;          // doubles the file really holds
        double claimed_bytes; // what the header asks for, row table included
    } cases[] = {
        {20000, 20000, 100, 3.2e9 + 20000 * 8.0},
        // The row table alone would be 8 GB.
        {1000000000, 1, 10, 16e9},
    };
    for (const auto &c : cases) {
        const std::string A = put("a.bin", matrix_bytes(c.rows, c.cols, std::vector<double>(c.held, 1.0)));
        const program_result r = run(ROWDOT, {A, put("b.bin", matrix_bytes(1, 1, {1.0})), path("c.bin")});
        EXPECT_EQ(r.exit_code, 1) << c.rows;
        EXPECT_EQ(r.err, "Error: short read on '" + A + "': expected " +
                             std::to_string(static_cast<size_t>(c.rows) * static_cast<size_t>(c.cols)) +
                             " doubles, got " + std::to_string(c.held) + ": unexpected EOF\n");
        long limit_kb = 256 * 1024;
#ifdef __SANITIZE_ADDRESS__
        limit_kb += static_cast<long>(c.claimed_bytes / 8 / 1024);  // the sanitizer's shadow of the block
#endif
        EXPECT_LT(r.max_rss_kb, limit_kb) << c.rows << ": memory was backed that the file could never fill";
    }
}

// What another process does to A while rowdot still needs it. B comes
// through a named pipe: rowdot opens it only once A is in, so every change
// lands at a known point without any sleeping.
struct in_use_problem {
    static constexpr int32_t m = 512, n = 1024;  // 4 MiB: many pages past any cut
    std::vector<double> a, b;
    std::string a_bytes, b_bytes, c_bytes;
    in_use_problem() : a(size_t{m} * n), b(n)
    {
        for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(static_cast<double>(i)) * 100.0;
        for (size_t j = 0; j < n; j++) b[j] = std::cos(static_cast<double>(j));
        a_bytes = matrix_bytes(m, n, a);
        b_bytes = matrix_bytes(n, 1, b);
        c_bytes = matrix_bytes(m, 1, expected_product(m, n, a, b));
    }
};

// Harmless changes pass, and writers wait on rowdot's lease until it has
// used A: either way C is what A held when rowdot opened it, and each writer
// gets its turn afterwards.
TEST_F(Rowdot, ChangesToAnInputInUseNeverReachTheResult)
{
    const in_use_problem p;
    for (const std::string &dir : file_systems()) {
        for (const file_change_case &c : FILE_CHANGES) {
            const std::string what = dir + " " + c.name;
            change_in_use got;
            std::string why;
            const auto start = [](const std::string &A, const std::string &B, const std::string &C) {
                return start_program(ROWDOT, {ROWDOT, A, B, C});
            };
            ASSERT_EQ(change_while_in_use(dir, p.a_bytes, p.b_bytes, c, start, 60.0, &got, &why), 0)
                << what << ": " << why;
            expect_one_state_of_a(got, c, p.a_bytes, p.c_bytes, what);
            EXPECT_EQ(got.run.err, "") << what;
        }
    }
}

// A process that holds an input open through a shared writable mapping can
// change a value and put it back between any two reads, which no comparison
// of reads can see: rowdot waits for it to close the file, and where it does
// not, refuses that input with one line and writes no C (A held or
// streamed, or B).
TEST_F(Rowdot, AnInputKeptOpenForWritingIsRefused)
{
    const in_use_problem p;
    for (const std::string &dir : file_systems()) {
        for (int which : {1, 2}) {
            for (const char *limit : {static_cast<const char *>(nullptr), "1M"}) {
                if (which == 2 && limit != nullptr) continue;
                const std::string A = dir + "/a.bin", B = dir + "/b.bin", C = dir + "/c.bin";
                const std::string what = dir + (which == 1 ? " A" : " B") + (limit != nullptr ? " streamed" : "");
                write_file(A, p.a_bytes);
                write_file(B, p.b_bytes);
                unlink(C.c_str());
                const std::string &held = which == 1 ? A : B;
                const int fd = open(held.c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                const size_t size = which == 1 ? p.a_bytes.size() : p.b_bytes.size();
                void *shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                close(fd);
                ASSERT_NE(shared, MAP_FAILED);
                if (limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", limit, 1);
                const program_result r = run_program(ROWDOT, {ROWDOT, A, B, C}, 60.0);
                unsetenv("ROWDOT_MEMORY_LIMIT");
                munmap(shared, size);
                EXPECT_EQ(r.exit_code, 1) << what;
                EXPECT_EQ(r.out, "") << what;
                EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: input '" + held +
                                                               "' is open for writing elsewhere \\(waited [0-9]+ ms "
                                                               "for the writer to close it\\)\n")))
                    << what << ": " << r.err;
                EXPECT_FALSE(file_exists(C)) << what;
            }
        }
    }
}

// A writer that holds A open for writing keeps any lease away: rowdot waits
// for it to go, and as a user who gets no lease on A at all, copies A
// while the writer changes it (through its mapping, which moves neither size
// nor times, with pwrite, or by truncating it). Whatever the moment, C is the
// product of one whole state of A, or the run fails with no C, on the
// build's file system and on tmpfs.
void race_a_writer(bool other_user, const std::vector<std::string> &dirs, const char *memory_limit = nullptr)
{
    // A streamed A (the limit well below its size) is proven the same way,
    // by a second read after each pass.
    if (memory_limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", memory_limit, 1);
    const size_t m = 4096, n = 4096;  // 128 MiB: the copy takes a while
    const std::string a_bytes = ones_matrix_bytes(m, n), b_bytes = ones_matrix_bytes(n, 1);
    for (const std::string &dir : dirs) {
        const std::string A = dir + "/a.bin", B = dir + "/b.bin";
        write_file(B, b_bytes);
        const std::string out = other_user ? other_user_out_dir(dir) : dir;
        ASSERT_NE(out, "");
        chmod(B.c_str(), 0644);
        for (const racing_case &c : RACING_WRITES) {
            for (int delay : RACE_DELAYS_MS) {
                const std::string what = dir + " " + c.name + " after " + std::to_string(delay) + " ms";
                const std::string C = out + "/c.bin";
                unlink(C.c_str());
                const int writer = race_on_new_file(A, a_bytes, c.how, delay);
                ASSERT_GE(writer, 0) << what;
                const std::vector<std::string> argv = {ROWDOT, A, B, C};
                const program_result r = other_user ? run_program("/usr/bin/setpriv", as_other_user(argv), 120.0)
                                                    : run_program(ROWDOT, argv, 120.0);
                EXPECT_EQ(finish_writer(writer), 0) << what;
                EXPECT_EQ(raced_run_fault(r.exit_code, r.err, C, m, n), "") << what;
            }
        }
    }
}

TEST_F(Rowdot, AWriterRacingTheCopyNeverTearsC) { race_a_writer(false, file_systems()); }

TEST_F(Rowdot, AWriterRacingANonOwnersCopyNeverTearsC)
{
    if (!can_run_as_other_user()) GTEST_SKIP() << "needs root, and a build the unprivileged user can reach, to run rowdot as another user";
    race_a_writer(true, file_systems());
}

TEST_F(RowdotLimited, AWriterRacingAStreamedReadNeverTearsC) { race_a_writer(false, file_systems(), "16M"); }

TEST_F(RowdotLimited, AWriterRacingANonOwnersStreamedReadNeverTearsC)
{
    if (!can_run_as_other_user()) GTEST_SKIP() << "needs root, and a build the unprivileged user can reach, to run rowdot as another user";
    race_a_writer(true, file_systems(), "16M");
}

// A writer that changes two elements and puts them back, forever, so that
// one state of A never exists. The owner's run finds the writer there (its
// shared mapping keeps the lease away) and refuses A; another user's run
// sees its writes (pwrite: a mapping's writes before such a run are beyond
// what a reader without a lease can see) and fails, or gives a C of a state
// A had. Held and streamed, at several periods.
TEST_F(Rowdot, AWriterThatPutsValuesBackNeverYieldsAStateThatNeverWas)
{
    const size_t m = 4096, n = 512;  // 16 MiB
    const std::string a_bytes = ones_matrix_bytes(m, n), b_bytes = ones_matrix_bytes(n, 1);
    for (const std::string &dir : file_systems()) {
        const std::string A = dir + "/a.bin", B = dir + "/b.bin";
        write_file(A, a_bytes);
        write_file(B, b_bytes);
        chmod(A.c_str(), 0644);
        chmod(B.c_str(), 0644);
        for (bool other_user : {false, true}) {
            if (other_user && !can_run_as_other_user()) continue;
            const std::string out = other_user ? other_user_out_dir(dir) : dir;
            ASSERT_NE(out, "");
            for (const char *limit : {static_cast<const char *>(nullptr), "4M"}) {
                for (int period_us : {0, 100, 1000}) {
                    if (!other_user && period_us == 100) continue;  // refused alike: one wait is enough
                    const std::string what = dir + (other_user ? " as another user" : " as owner") +
                                             (limit != nullptr ? " streamed" : " held") + " period " +
                                             std::to_string(period_us) + " us";
                    const int writer = start_aba_writer(A, !other_user, period_us);
                    ASSERT_GE(writer, 0) << what;
                    const std::string C = out + "/c.bin";
                    const std::vector<std::string> argv = {ROWDOT, A, B, C};
                    if (limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", limit, 1);
                    for (int run = 0; run < (other_user ? 20 : 1); run++) {
                        unlink(C.c_str());
                        const program_result r = other_user ? run_program("/usr/bin/setpriv", as_other_user(argv), 60.0)
                                                            : run_program(ROWDOT, argv, 60.0);
                        EXPECT_EQ(aba_run_fault(r.exit_code, r.err, C, m, n), "") << what << " run " << run;
                        if (!other_user) {
                            EXPECT_EQ(r.exit_code, 1) << what;
                        }
                    }
                    unsetenv("ROWDOT_MEMORY_LIMIT");
                    EXPECT_EQ(stop_aba_writer(writer), 0) << what;
                }
            }
        }
    }
}

// On FUSE the kernel grants a lease that sees only its own opens, not a
// process that writes the file the server serves: such a file is read as
// one without a lease. bindfs mirrors a folder; rowdot, the owner, reads A
// through the mirror, and between the server's first and second read of A's
// backing file (held there) another process changes two elements of it, one
// already read and one not yet: C is of one state A had, or the run fails
// with the changed line (held and streamed).
TEST_F(Rowdot, LeasesOnFuseAreNotTrusted)
{
    const size_t m = 4096, n = 1024;  // 32 MiB: y is read long after x
    const fuse_folders f = make_fuse_folders(dir_);
    write_file(f.backing + "/b.bin", ones_matrix_bytes(n, 1));
    for (const char *limit : {static_cast<const char *>(nullptr), "8M"}) {
        const std::string what = limit != nullptr ? "streamed" : "held";
        write_file(f.backing + "/a.bin", ones_matrix_bytes(m, n));
        unlink((f.backing + "/c.bin").c_str());
        if (limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", limit, 1);
        program_result r;
        bool changed = false;
        std::string why;
        const bool ran = run_with_a_torn_read(f, "a.bin", n, {ROWDOT, f.mount + "/a.bin", f.mount + "/b.bin",
                                                             f.mount + "/c.bin"}, 120.0, &r, &changed, &why);
        unsetenv("ROWDOT_MEMORY_LIMIT");
        if (!ran) GTEST_SKIP() << why;
        ASSERT_TRUE(changed) << what << ": the server read A fewer than twice, or A could not be changed: " << r.err;
        EXPECT_EQ(aba_run_fault(r.exit_code, r.err, f.backing + "/c.bin", m, n), "") << what;
    }
}

// Changes made while another user's run is held at its first read of A,
// just after it opened A: a writer that the kernel's notices do not report
// while it writes (Linux AIO with O_DIRECT: no notice until its descriptor
// closes, which it keeps open past the run) and that puts the modification
// time back; and a truncation to half of A. Either way the run fails with
// the changed line, held and streamed.
TEST_F(Rowdot, ChangesWhileAnotherUsersRunReadsAreSeen)
{
    if (!can_run_as_other_user()) GTEST_SKIP() << "needs root, and a build the unprivileged user can reach, to run rowdot as another user";
    const size_t m = 512, n = 1024;  // 4 MiB
    const std::string A = path("a.bin"), B = path("b.bin"), out = other_user_out_dir(dir_);
    ASSERT_NE(out, "");
    write_file(B, ones_matrix_bytes(n, 1));
    chmod(B.c_str(), 0644);
    for (const held_change change : {HELD_AIO_WRITE, HELD_TRUNCATION}) {
        for (const char *limit : {static_cast<const char *>(nullptr), "1M"}) {
            const std::string what = std::string(change == HELD_TRUNCATION ? "truncated" : "AIO write") +
                                     (limit != nullptr ? ", streamed" : ", held"),
                              C = out + "/c.bin";
            write_file(A, ones_matrix_bytes(m, n));
            chmod(A.c_str(), 0644);
            unlink(C.c_str());
            read_hold hold;
            if (hold_reads(A, &hold) != 0) GTEST_SKIP() << "no fanotify to hold the read at: " << strerror(errno);
            if (limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", limit, 1);
            const running_program proc = start_program("/usr/bin/setpriv", as_other_user({ROWDOT, A, B, C}));
            unsetenv("ROWDOT_MEMORY_LIMIT");
            const held_change_made made = change_at_first_read(&hold, A, change, m, n, 30.0, &proc);
            const program_result r = finish_program(proc);
            ASSERT_TRUE(made.held) << what << ": " << r.err;
            if (made.write_errno != 0) GTEST_SKIP() << what << " could not be made: " << strerror(made.write_errno);
            if (made.writer >= 0) close(made.writer);
            EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
            EXPECT_EQ(raced_run_fault(r.exit_code, r.err, C, m, n), "") << what;
            EXPECT_NE(r.err.find("changed or could not be read while in use"), std::string::npos) << what << ": " << r.err;
        }
    }
}

// A writer that waits longer than the kernel lets a lease holder keep it
// waiting (/proc/sys/fs/lease-break-time) gets in while rowdot still needs A:
// rowdot then reports A as changed and writes no C. Both writers wait out the
// same seconds side by side.
TEST_F(Rowdot, AWriterTheKernelLetsInFailsTheRun)
{
    const int break_s = std::stoi(read_file("/proc/sys/fs/lease-break-time") + "0") / 10;
    if (break_s > 90) GTEST_SKIP() << "lease-break-time is " << break_s << " s";
    const in_use_problem p;
    struct run {
        file_change change;
        std::string A, B, C;
        running_program proc;
        int fd, writer;
    };
    std::vector<run> runs;
    for (file_change c : {CHANGE_TRUNCATE, CHANGE_PWRITE}) {
        const std::string d = path(std::to_string(c));
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        run r{c, d + "/a.bin", d + "/b.fifo", d + "/c.bin", {}, -1, -1};
        write_file(r.A, p.a_bytes);
        ASSERT_EQ(mkfifo(r.B.c_str(), 0600), 0);
        r.proc = start_program(ROWDOT, {ROWDOT, r.A, r.B, r.C});
        r.fd = open_fifo_writer(r.B, r.proc);
        ASSERT_GE(r.fd, 0) << finish_program(r.proc).err;
        r.writer = start_change(c, r.A);
        ASSERT_EQ(wait_until_writer_waits(r.A, r.writer), 0);
        runs.push_back(r);
    }
    for (run &r : runs) EXPECT_EQ(finish_writer(r.writer, break_s + 60.0), 0) << r.change;
    for (run &r : runs) {
        EXPECT_EQ(write_all(r.fd, p.b_bytes), 0);
        close(r.fd);
        const program_result got = finish_program(r.proc);
        EXPECT_EQ(got.exit_code, 1) << r.change;
        EXPECT_EQ(got.out, "") << r.change;
        EXPECT_EQ(got.err, "Error: input '" + r.A + "' changed or could not be read while in use\n") << r.change;
        EXPECT_FALSE(file_exists(r.C)) << r.change;
    }
}

// Writes bytes to path in pieces of `piece` bytes, as dd bs=... does.
void write_in_pieces(const std::string &path, const std::string &bytes, size_t piece)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < bytes.size(); at += piece)
        ASSERT_EQ(write(fd, bytes.data() + at, std::min(piece, bytes.size() - at)),
                  static_cast<ssize_t>(std::min(piece, bytes.size() - at)));
    ASSERT_EQ(close(fd), 0);
}

// The page cache holds a file in 4 KiB pages or in large ones depending on
// how it was written: a file in small pages is streamed, one in large ones
// mapped. Every way gives the same C, on the first run and the next.
TEST_F(Rowdot, TheSameResultHoweverTheInputWasWritten)
{
    const int32_t m = 1024, n = 2048;  // 16 MiB: several 2 MiB pieces
    std::vector<double> a(size_t{m} * n), b(n);
    for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(static_cast<double>(i) * 0.37) * 7.0;
    for (int32_t j = 0; j < n; j++) b[j] = std::cos(static_cast<double>(j) * 1.3);
    const std::string a_bytes = matrix_bytes(m, n, a), B = put("b.bin", matrix_bytes(n, 1, b));
    const std::string want = matrix_bytes(m, 1, expected_product(m, n, a, b));
    for (const std::string &dir : file_systems()) {
        const std::string one = dir + "/one.bin", kb4 = dir + "/4k.bin", mb1 = dir + "/1M.bin", cp = dir + "/cp.bin";
        write_in_pieces(one, a_bytes, a_bytes.size());
        write_in_pieces(kb4, a_bytes, 4096);
        write_in_pieces(mb1, a_bytes, 1 << 20);
        std::filesystem::copy_file(one, cp);
        for (const std::string &A : {one, kb4, mb1, cp}) {
            for (int run = 0; run < 2; run++) {
                const std::string C = path("c.bin");
                const program_result r = run_program(ROWDOT, {ROWDOT, A, B, C});
                EXPECT_EQ(r.exit_code, 0) << A << " run " << run << ": " << r.err;
                EXPECT_EQ(read_file(C), want) << A << " run " << run;
                EXPECT_EQ(read_file(A), a_bytes) << A;  // read again, never written
            }
        }
    }
}

// An A larger than the memory the run may use is read a piece at a time and
// multiplied as it comes: the same bytes of C, and a report whose phases
// still add up to the total, for rows shorter and longer than a piece, a
// single element, and as a user who gets no lease on A (each pass is then
// read again and compared). The least limit the run fits in (C and B with
// their row tables, and two pieces of one row of A) streams A a row at a
// time; a byte less is refused with one line naming what it needs, before
// anything is written; 200K cuts pieces of 64 KiB.
TEST_F(RowdotLimited, AnInputTooLargeToHoldIsStreamedToTheSameResult)
{
    const bool other = can_run_as_other_user();
    struct {
        int32_t m, n;
    } shapes[] = {{1, 1}, {37, 129}, {3000, 100}, {5, 20000}};
    for (const std::string &dir : file_systems()) {
        const std::string out = other ? other_user_out_dir(dir) : dir;
        ASSERT_NE(out, "");
        for (const auto &sh : shapes) {
            std::vector<double> a(size_t(sh.m) * size_t(sh.n)), b(size_t(sh.n));
            for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(static_cast<double>(i) * 0.37) * 7.0;
            for (size_t j = 0; j < b.size(); j++) b[j] = std::cos(static_cast<double>(j) * 1.3);
            const std::string A = dir + "/a.bin", B = dir + "/b.bin", C = out + "/c.bin";
            write_file(A, matrix_bytes(sh.m, sh.n, a));
            write_file(B, matrix_bytes(sh.n, 1, b));
            chmod(A.c_str(), 0644);
            chmod(B.c_str(), 0644);
            const std::string want = matrix_bytes(sh.m, 1, expected_product(size_t(sh.m), size_t(sh.n), a, b));
            const uint64_t row = 8 * uint64_t(sh.n) + 8, least = 16 * uint64_t(sh.m) + 16 * uint64_t(sh.n) + 2 * row;
            {
                setenv("ROWDOT_MEMORY_LIMIT", std::to_string(least - 1).c_str(), 1);
                unlink(C.c_str());
                const program_result r = run_program(ROWDOT, {ROWDOT, A, B, C});
                const std::string what = dir + " " + std::to_string(sh.m) + "x" + std::to_string(sh.n);
                EXPECT_EQ(r.exit_code, 1) << what;
                EXPECT_EQ(r.out, "") << what;
                EXPECT_EQ(r.err, "Error: a run on '" + A + "' needs at least " + std::to_string(least) +
                                     " bytes of memory (A a row at a time, B, C and their row tables), but "
                                     "ROWDOT_MEMORY_LIMIT leaves " + std::to_string(least - 1) + "\n")
                    << what;
                EXPECT_FALSE(file_exists(C)) << what;
            }
            // Without a lease the stream also keeps a sum of every piece for
            // its proof: 8 bytes more per row.
            const uint64_t least_unleased = least + 8 * uint64_t(sh.m);
            for (const char *kind : {"least", "200K"}) {
                for (bool as_other : {false, true}) {
                    if (as_other && !other) continue;
                    const uint64_t need = as_other ? least_unleased : least;
                    if (std::string(kind) == "200K" && need > 200 * 1024) continue;  // refused, as above
                    const std::string limit = std::string(kind) == "least" ? std::to_string(need) : kind;
                    setenv("ROWDOT_MEMORY_LIMIT", limit.c_str(), 1);
                    const std::string what = dir + " " + std::to_string(sh.m) + "x" + std::to_string(sh.n) +
                                              " limit " + limit + (as_other ? " as another user" : "");
                    unlink(C.c_str());
                    const std::vector<std::string> argv = {ROWDOT, A, B, C};
                    const program_result r =
                        as_other ? run_program("/usr/bin/setpriv", as_other_user(argv)) : run_program(ROWDOT, argv);
                    EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
                    EXPECT_EQ(r.err, "") << what;
                    EXPECT_EQ(read_file(C), want) << what;
                    const std::string &t = TIME_RE;
                    const std::regex timing("TIMING total_s=" + t + " read_s=" + t + " compute_s=" + t +
                                            " write_s=" + t + " m=" + std::to_string(sh.m) +
                                            " n=" + std::to_string(sh.n) + "\n[^]*");
                    std::smatch got;
                    ASSERT_TRUE(std::regex_match(r.out, got, timing)) << what << ": " << r.out;
                    expect_phases_add_up(got, what);
                }
            }
        }
    }
}

// A limit that is not a size is said so, before anything is read or
// written.
TEST_F(RowdotLimited, AMemoryLimitThatIsNotASizeIsRefused)
{
    const std::string A = put("a.bin", matrix_bytes(1, 1, {2.0})), B = put("b.bin", matrix_bytes(1, 1, {3.0}));
    for (const char *bad : {"lots", "12Q", "-1", "1.5G"}) {
        setenv("ROWDOT_MEMORY_LIMIT", bad, 1);
        const program_result r = run_program(ROWDOT, {ROWDOT, A, B, path("c.bin")});
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_EQ(r.err, std::string("Error: ROWDOT_MEMORY_LIMIT must be a number of bytes, optionally with K, M or "
                                     "G, not '") + bad + "'\n")
            << bad;
        EXPECT_FALSE(file_exists(path("c.bin"))) << bad;
    }
}

// Pipes cannot be mapped: they are read as a stream, to the same result.
TEST_F(Rowdot, InputsFromPipes)
{
    const size_t m = 300, n = 700;  // larger than a pipe's buffer
    std::vector<double> a(m * n), b(n);
    for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(static_cast<double>(i) + 0.5) * 1e3;
    for (size_t j = 0; j < n; j++) b[j] = 1.0 / (static_cast<double>(j) + 1.0);
    const std::string A = path("a.fifo"), B = path("b.fifo"), C = path("c.bin");
    ASSERT_EQ(mkfifo(A.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(B.c_str(), 0600), 0);
    const running_program proc = start_program(ROWDOT, {ROWDOT, A, B, C});
    for (const auto &[fifo, bytes] : {std::make_pair(A, matrix_bytes(m, n, a)), std::make_pair(B, matrix_bytes(n, 1, b))}) {
        const int fd = open_fifo_writer(fifo, proc);
        ASSERT_GE(fd, 0) << finish_program(proc).err;
        EXPECT_EQ(write_all(fd, bytes), 0);
        close(fd);
    }
    const program_result r = finish_program(proc);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(C), matrix_bytes(m, 1, expected_product(m, n, a, b)));
}

// The report is the product: a report that cannot be written is a failure,
// though C has been written by then.
TEST_F(Rowdot, ALostReportIsAFailure)
{
    const std::string A = put("a.bin", matrix_bytes(1, 2, {2.0, 3.0}));
    const std::string B = put("b.bin", matrix_bytes(2, 1, {5.0, 7.0}));
    for (const lost_report_case &c : LOST_REPORT_CASES) {
        const program_result r = run_program(ROWDOT, {ROWDOT, A, B, path("c.bin")}, 60.0, "", c.mode);
        EXPECT_EQ(r.exit_code, 1) << c.reason;
        EXPECT_EQ(r.err, std::string("Error: writing the report to stdout failed: ") + c.reason + "\n");
        EXPECT_EQ(read_file(path("c.bin")), matrix_bytes(1, 1, {31.0}));
    }
}

TEST_F(Rowdot, WrongArgumentCountPrintsUsage)
{
    const std::string usage_for = "Usage:\n  {P} <input matrix A> <input vector B> <output C>\n"
                                  "  - A: m x n, B: n x 1, C: m x 1\n";
    const std::string C = path("c.bin");
    const std::vector<std::vector<std::string>> argvs = {
        {ROWDOT}, {ROWDOT, "a"}, {ROWDOT, "a", "b"}, {ROWDOT, "a", "b", C, "d"}};
    for (const auto &argv : argvs) {
        const program_result r = run_program(ROWDOT, argv);
        EXPECT_EQ(r.exit_code, 1) << argv.size();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, subst(usage_for, "{P}", ROWDOT)) << argv.size();
    }
    EXPECT_FALSE(file_exists(C));
    // No program name at all: the usage still names the program.
    const program_result r = run_program(ROWDOT, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, subst(usage_for, "{P}", "rowdot"));
}

}  // namespace
