// rowdotfan under real mpirun jobs: identical files to rowdot's for every
// rank count, the report, and the failure policy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
const std::string ROWDOTFAN = ROWDOTFAN_PATH;
const double JOB_TIMEOUT_S = 60.0;

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// mpirun [test flags] -np P rowdotfan args...
std::vector<std::string> fan_argv(int p, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{MPIEXEC_PATH};
    for (const std::string &f : words(MPIEXEC_TEST_FLAGS)) argv.push_back(f);
    argv.push_back(MPIEXEC_NUMPROC_FLAG);
    argv.push_back(std::to_string(p));
    argv.push_back(ROWDOTFAN);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// mode: ROWDOTFAN_READ for the job, or null to leave it unset.
program_result run_fan(int p, const std::vector<std::string> &args, const char *mode = nullptr)
{
    const std::vector<std::string> argv = fan_argv(p, args);
    if (mode != nullptr) setenv("ROWDOTFAN_READ", mode, 1);
    program_result r = run_program(argv[0], argv, JOB_TIMEOUT_S);
    unsetenv("ROWDOTFAN_READ");
    return r;
}

// How A is read: rank 0 reads and scatters (the default), or every rank
// reads its own rows from the file.
const char *const READ_MODES[] = {nullptr, "collective"};

std::string mode_name(const char *mode) { return mode == nullptr ? "default" : mode; }

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The lines rank 0 prints right before it aborts the job, each whole and in
// order. The launcher's own notice of the abort takes another way to its
// stderr than the rank's lines, and may land before, after or between them.
// MPICH's launcher now and then drops an aborting rank's last stderr line,
// so there only what the program controls is checked (status, no result, no
// process left). Lines that rank 0 prints before the job ends together
// (finalize, not abort) arrive under every launcher: `always` checks them
// there too.
void expect_said(const std::string &err, const std::string &lines, const std::string &what, bool always = false)
{
    if (!always && std::string(ROWDOT_MPI_FLAVOR) == "mpich") return;
    size_t from = 0;
    for (size_t start = 0, end; start < lines.size(); start = end + 1) {
        end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size() - 1;
        const std::string line = lines.substr(start, end - start + 1);
        const size_t at = err.find(line, from);
        EXPECT_NE(at, std::string::npos) << what << ": '" << line << "' in order in: " << err;
        if (at == std::string::npos) return;
        from = at + line.size();
    }
}

// Ranks left running once a job has ended: they were this test's
// descendants, and a rank that outlives its launcher becomes this process's
// child (adopt_orphans), so they are found by lineage, whatever else runs
// on the machine. They have 10 s to end (a launcher may return while its
// ranks exit), then they are killed, so that none outlives the test.
int ranks_left() { return kill_leftover_children(10.0); }

// Each test adopts what its jobs leave behind. Its jobs keep their
// temporary files (Open MPI's session folders) in its scratch folder: in
// the machine's, jobs of other runs create and remove the same top folder
// at the same moments now and then, and a job that fails to create it
// fails; an aborted job's leftovers go with the scratch folder too.
class Rowdotfan : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        adopt_orphans();
        const char *tmp = getenv("TMPDIR");
        had_tmpdir_ = tmp != nullptr;
        if (had_tmpdir_) saved_tmpdir_ = tmp;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        if (had_tmpdir_) setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        else unsetenv("TMPDIR");
        // A job's daemons may still be tidying their session folders in the
        // scratch folder (a singleton's orted outlives the program): they
        // must be gone before it is removed, or a file they make meanwhile
        // keeps it from going.
        kill_leftover_children();
        ScratchDir::TearDown();
    }
    bool had_tmpdir_ = false;
    std::string saved_tmpdir_;
};

TEST_F(Rowdotfan, SameBytesAsRowdotForEveryRankCount)
{
    const struct {
        int m, n;
    } shapes[] = {{1, 1}, {3, 4}, {7, 5}, {64, 33}, {101, 257}, {601, 1023}};
    // The last is larger than the caches: there the ranks of a collective
    // read on one host claim its rows in chunks as they go, whose edges
    // fall inside every rank's block.
    for (const auto &sh : shapes) {
        // Values whose sums round, so any change of order would show.
        std::vector<double> a(static_cast<size_t>(sh.m) * sh.n), b(sh.n);
        for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(1.0 + static_cast<double>(i)) * 1e4;
        for (int j = 0; j < sh.n; j++) b[j] = std::cos(static_cast<double>(j)) / 3.0;
        const std::string A = put("a.bin", matrix_bytes(sh.m, sh.n, a));
        const std::string B = put("b.bin", matrix_bytes(sh.n, 1, b));
        const program_result serial = run(ROWDOT, {A, B, path("serial.bin")});
        ASSERT_EQ(serial.exit_code, 0) << serial.err;
        const std::string want = read_file(path("serial.bin"));
        ASSERT_EQ(want.size(), 8u + 8u * sh.m);
        for (const char *mode : READ_MODES) {
            for (int p = 1; p <= 4; p++) {
                const std::string C = path("fan" + std::to_string(p) + ".bin");
                const program_result r = run_fan(p, {A, B, C}, mode);
                ASSERT_EQ(r.exit_code, 0) << sh.m << "x" << sh.n << " p=" << p << " " << mode_name(mode) << "\n"
                                          << r.err;
                EXPECT_EQ(read_file(C), want) << sh.m << "x" << sh.n << " p=" << p << " " << mode_name(mode);
            }
        }
    }
}

// An A larger than rank 0's memory (here ROWDOT_MEMORY_LIMIT, set small)
// is streamed in both modes: rank 0 sends every rank its rows a piece at a
// time, or every rank streams its own rows; each multiplies them as they
// come. The same bytes as rowdot for every rank count, ranks without rows
// included, and the report's phases still add up to the total: 200K cuts
// pieces of 64 KiB, 3M streams rows of 160 KB one at a time. A limit that
// cannot hold the run (its C, B and a row of A per piece, on every rank of
// the host) is refused with rank 0's line before any rank reads A.
TEST_F(Rowdotfan, AnInputTooLargeToHoldIsStreamedToTheSameResult)
{
    const struct {
        int m, n;
        const char *limit;
        bool refused;
    } cases[] = {{3, 4, "1", true},          {101, 257, "1", true}, {3000, 100, "200K", false},
                 {40, 20000, "3M", false}, {2, 20000, "3M", false}};
    for (const auto &c : cases) {
        std::vector<double> a(static_cast<size_t>(c.m) * c.n), b(c.n);
        for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(1.0 + static_cast<double>(i)) * 1e4;
        for (int j = 0; j < c.n; j++) b[j] = std::cos(static_cast<double>(j)) / 3.0;
        const std::string A = put("a.bin", matrix_bytes(c.m, c.n, a));
        const std::string B = put("b.bin", matrix_bytes(c.n, 1, b));
        const program_result serial = run(ROWDOT, {A, B, path("serial.bin")});
        ASSERT_EQ(serial.exit_code, 0) << serial.err;
        const std::string want = read_file(path("serial.bin"));
        setenv("ROWDOT_MEMORY_LIMIT", c.limit, 1);
        for (const char *mode : READ_MODES) {
            for (int p = 1; p <= 3; p++) {
                const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + " limit " + c.limit +
                                         " p=" + std::to_string(p) + " " + mode_name(mode);
                const std::string C = path("fan.bin");
                unlink(C.c_str());
                const program_result r = run_fan(p, {A, B, C}, mode);
                if (c.refused) {
                    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
                    EXPECT_EQ(r.out, "") << what;
                    EXPECT_FALSE(file_exists(C)) << what;
                    // Before any rank reads: every rank ends together, and the line arrives.
                    EXPECT_TRUE(std::regex_search(r.err, std::regex("Rank0: a run on '" + A + "' needs at least "
                                                                    "[0-9]+ bytes of memory on rank 0's host .*"
                                                                    "but ROWDOT_MEMORY_LIMIT leaves 1\n")))
                        << what << "\n" << r.err;
                    EXPECT_EQ(ranks_left(), 0) << what;
                    continue;
                }
                EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
                EXPECT_EQ(read_file(C), want) << what;
                const std::string &t = TIME_RE;
                const std::regex timing("TIMING total_s=" + t + " read_s=" + t + " compute_s=" + t + " write_s=" + t +
                                        " m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                                        " p=" + std::to_string(p) + "\n[^]*");
                std::smatch got;
                ASSERT_TRUE(std::regex_match(r.out, got, timing)) << what << ": " << r.out;
                expect_phases_add_up(got, what);
            }
        }
        unsetenv("ROWDOT_MEMORY_LIMIT");
    }
}

// The single scatter's 32-bit limits hold for a streamed A too, though its
// pieces would fit: an A of more than 2^31 elements on one rank (a sparse
// 16 GiB file) is refused as a held one is, before any of it is read, so
// that the memory of the host does not decide whether a job runs. (Held, a
// native run would first map all 16 GiB; the cross tests check that case
// under the emulator.)
TEST_F(Rowdotfan, AStreamedInputKeepsTheScattersLimits)
{
    const int32_t m = 65536, n = 32769;  // 2^31 + 65536 elements
    const std::string A = path("a.bin");
    {
        const int fd = open(A.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        const int32_t header[2] = {m, n};
        ASSERT_EQ(pwrite(fd, header, 8, 0), 8);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(8 + uint64_t{8} * uint64_t(m) * uint64_t(n))), 0);
        close(fd);
    }
    const std::string B = put("b.bin", matrix_bytes(n, 1, std::vector<double>(size_t(n), 1.0)));
    setenv("ROWDOT_MEMORY_LIMIT", "1G", 1);
    const program_result r = run_fan(1, {A, B, path("c.bin")});
    unsetenv("ROWDOT_MEMORY_LIMIT");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_of(r.err, "Error: message size exceeds MPI int on rank 0.\n"), 1u) << r.err;
    EXPECT_FALSE(file_exists(path("c.bin")));
}

// A file in the page cache in 4 KiB pages (written in 4 KiB pieces), large
// enough that every rank's rows span several 2 MiB pieces and start inside
// one: each rank streams its own share (the page cache holds it in small
// pages), to the same bytes as rowdot, in both modes.
TEST_F(Rowdotfan, SameBytesForAFileInSmallPages)
{
    const int m = 1001, n = 2048;
    std::vector<double> a(static_cast<size_t>(m) * n), b(n);
    for (size_t i = 0; i < a.size(); i++) a[i] = std::sin(static_cast<double>(i) * 0.71) * 1e3;
    for (int j = 0; j < n; j++) b[j] = 1.0 / (1.0 + j);
    const std::string bytes = matrix_bytes(m, n, a), A = path("a.bin");
    const int fd = open(A.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < bytes.size(); at += 4096) {
        const size_t k = std::min<size_t>(4096, bytes.size() - at);
        ASSERT_EQ(write(fd, bytes.data() + at, k), static_cast<ssize_t>(k));
    }
    ASSERT_EQ(close(fd), 0);
    const std::string B = put("b.bin", matrix_bytes(n, 1, b));
    ASSERT_EQ(run(ROWDOT, {A, B, path("serial.bin")}).exit_code, 0);
    const std::string want = read_file(path("serial.bin"));
    for (const char *mode : READ_MODES) {
        for (int p = 1; p <= 4; p++) {
            const std::string C = path("fan.bin"), what = mode_name(mode) + " p=" + std::to_string(p);
            const program_result r = run_fan(p, {A, B, C}, mode);
            ASSERT_EQ(r.exit_code, 0) << what << "\n" << r.err;
            EXPECT_EQ(read_file(C), want) << what;
        }
    }
}

TEST_F(Rowdotfan, ReportsTimingLineAndSummary)
{
    const std::string A = put("a.bin", matrix_bytes(5, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const std::string B = put("b.bin", matrix_bytes(2, 1, {1, -1}));
    const program_result r = run_fan(3, {A, B, path("c.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string &t = TIME_RE;
    const std::regex report(
        "TIMING total_s=" + t + " read_s=" + t + " compute_s=" + t + " write_s=" + t + " m=5 n=2 p=3\n"
        "MPI Matrix-Vector Multiply \\(p=3\\): A\\(5 x 2\\) \\* B\\(2 x 1\\) -> C\\(5 x 1\\)\n"
        "Elapsed times \\(seconds\\):\n"
        "  read \\(I/O \\+ dist\\): " + t + "\n"
        "  compute \\(max\\):     " + t + "\n"
        "  write \\(gather\\+I/O\\):" + t + "\n"
        "  total:             " + t + "\n");
    std::smatch got;
    ASSERT_TRUE(std::regex_match(r.out, got, report)) << r.out;
    expect_summary_repeats_timing(got);
    EXPECT_EQ(read_file(path("c.bin")), matrix_bytes(5, 1, {-1, -1, -1, -1, -1}));
}

// Failures of rank 0's own work while the others wait for it end the job
// together: its message is there under every launcher (it reaches the
// others through the collective they wait in, so no abort overtakes it),
// the job's status is 1, nothing goes to stdout and no result file appears
// (unless the failure was in writing it).
TEST_F(Rowdotfan, RankZeroFailuresEndTheJobWithTheirLine)
{
    const std::string good_a = matrix_bytes(2, 3, {1, 2, 3, 4, 5, 6});
    const std::string good_b = matrix_bytes(3, 1, {1, 1, 1});
    struct {
        const char *name;
        std::string a, b;
        std::string c_path;  // "" for a file in the scratch directory
        std::string err;     // what rank 0 prints, before the launcher's notice
        bool output_created;
    } cases[] = {
        {"A truncated", std::string("\x02", 1), good_b, "", "Rank0: read header from '{A}' failed: unexpected EOF\n", false},
        {"A short", matrix_bytes(3, 4, std::vector<double>(11, 1.0)), good_b, "",
         "Rank0: short read on '{A}': expected 12 doubles, got 11: unexpected EOF\n", false},
        {"B bad dims", good_a, matrix_bytes(-1, 1, {}), "", "Rank0: invalid dims in '{B}': rows=-1 cols=1\n", false},
        {"B is a row", good_a, matrix_bytes(1, 3, {1, 1, 1}), "", "Rank0: Error: B must be n x 1, but is 1 x 3\n", false},
        {"mismatch", matrix_bytes(4, 3, std::vector<double>(12, 1.0)), matrix_bytes(5, 1, std::vector<double>(5, 1.0)), "",
         "Rank0: Error: A(4 x 3) and B(5 x 1) mismatch (need A.cols==B.rows)\n", false},
        {"output dir missing", good_a, good_b, "{D}/no/c.bin",
         "Rank0: open '{C}' for writing failed: No such file or directory\nRank0: write_matrix('{C}') failed.\n", false},
        {"output device full", good_a, good_b, "/dev/full",
         "Rank0: fclose('{C}') failed: No space left on device\nRank0: write_matrix('{C}') failed.\n", true},
    };
    for (const char *mode : READ_MODES) {
    for (const auto &c : cases) {
        const std::string A = put("a.bin", c.a), B = put("b.bin", c.b);
        std::string C = c.c_path.empty() ? path("c.bin") : c.c_path;
        if (C.rfind("{D}", 0) == 0) C = dir_ + C.substr(3);
        std::string err = c.err;
        for (auto kv : {std::make_pair("{A}", A), std::make_pair("{B}", B), std::make_pair("{C}", C)})
            for (size_t at; (at = err.find(kv.first)) != std::string::npos;) err.replace(at, 3, kv.second);
        unlink(path("c.bin").c_str());  // only ever the scratch file: some cases write to devices
        const std::string what = std::string(c.name) + ", " + mode_name(mode);
        const program_result r = run_fan(2, {A, B, C}, mode);
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.out, "") << what;
        expect_said(r.err, err, what, true);
        EXPECT_EQ(file_exists(C), c.output_created) << what;
        EXPECT_EQ(ranks_left(), 0) << what;
    }
    // Same with a missing input, on more ranks than rows.
    const program_result r = run_fan(4, {path("none.bin"), put("b.bin", good_b), path("c.bin")}, mode);
    EXPECT_EQ(r.exit_code, 1);
    expect_said(r.err, "Rank0: open '" + path("none.bin") + "' failed: No such file or directory\n", mode_name(mode),
                true);
    }
}

// A job started and not yet waited for; mode as for run_fan.
running_program start_fan(int p, const std::vector<std::string> &args, const char *mode)
{
    const std::vector<std::string> argv = fan_argv(p, args);
    if (mode != nullptr) setenv("ROWDOTFAN_READ", mode, 1);
    running_program job = start_program(argv[0], argv);
    unsetenv("ROWDOTFAN_READ");
    return job;
}

// A problem whose every element counts, as in the rowdot tests: a change to
// any part of A would change C. Just larger than the caches, so that the
// ranks of a collective read claim its rows as they go.
struct in_use_problem {
    static constexpr int m = 520, n = 1024;
    std::string a_bytes, b_bytes, c_bytes;
    in_use_problem()
    {
        std::vector<double> a(static_cast<size_t>(m) * n), b(n), c(m);
        for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<double>(i % 7) - 3.0;
        for (int j = 0; j < n; j++) b[j] = static_cast<double>(j % 5) + 0.5;
        // Small integers and halves: every sum is exact in any order.
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++) c[i] += a[static_cast<size_t>(i) * n + j] * b[j];
        a_bytes = matrix_bytes(m, n, a);
        b_bytes = matrix_bytes(n, 1, b);
        c_bytes = matrix_bytes(m, 1, c);
    }
};

// A held A is read before B as always: replacing the file at A's path while
// rank 0 waits for B (a named pipe) changes nothing, and C is the product
// of the A that was there (the replacement has the same size and another
// shape).
TEST_F(Rowdotfan, AnInputHeldIsTheOneChecked)
{
    const int m = 2, n = 16384;  // rows of 128 KiB
    std::vector<double> a(size_t{m} * n), other(size_t{m} * n), b(n, 1.0);
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<double>(i % 5);
    for (size_t i = 0; i < other.size(); i++) other[i] = 1000.0 + static_cast<double>(i % 3);
    const std::string A = path("a.bin"), B = path("b.fifo"), C = path("c.bin");
    write_file(path("b.bin"), matrix_bytes(n, 1, b));
    ASSERT_EQ(run(ROWDOT, {put("a0.bin", matrix_bytes(m, n, a)), path("b.bin"), path("want.bin")}).exit_code, 0);
    const std::string want = read_file(path("want.bin"));
    for (int p : {1, 2}) {
        const std::string what = "p=" + std::to_string(p);
        write_file(A, matrix_bytes(m, n, a));
        unlink(B.c_str());
        unlink(C.c_str());
        ASSERT_EQ(mkfifo(B.c_str(), 0600), 0);
        const running_program job = start_fan(p, {A, B, C}, nullptr);
        const int fd = open_fifo_writer(B, job);
        ASSERT_GE(fd, 0) << what << ": " << finish_program(job).err;
        write_file(path("a.new"), matrix_bytes(2 * m, n / 2, other));
        ASSERT_EQ(rename(path("a.new").c_str(), A.c_str()), 0);
        EXPECT_EQ(write_all(fd, matrix_bytes(n, 1, b)), 0);
        close(fd);
        const program_result r = finish_program(job, JOB_TIMEOUT_S);
        EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
        EXPECT_EQ(read_file(C), want) << what;
        EXPECT_EQ(ranks_left(), 0) << what;
    }
}

// While rank 0 reads B through a named pipe (after it has opened A, and in
// either mode before any rank has read A's rows), another process changes A.
// Harmless changes pass; writers wait until the job has used A: C is what A
// held when the job opened it, and each writer gets its turn afterwards.
// Three ranks, as many as it takes for the receivers to bring their own rows
// in (default mode) and for a collective read to claim its rows as it goes.
TEST_F(Rowdotfan, ChangesToAnInputInUseNeverReachTheResult)
{
    const in_use_problem pr;
    for (const std::string &dir : file_systems()) {
        for (const char *mode : READ_MODES) {
            for (const file_change_case &c : FILE_CHANGES) {
                const std::string what = dir + " " + mode_name(mode) + " " + c.name;
                change_in_use got;
                std::string why;
                const auto start = [mode](const std::string &A, const std::string &B, const std::string &C) {
                    return start_fan(3, {A, B, C}, mode);
                };
                ASSERT_EQ(change_while_in_use(dir, pr.a_bytes, pr.b_bytes, c, start, JOB_TIMEOUT_S, &got, &why), 0)
                    << what << ": " << why;
                expect_one_state_of_a(got, c, pr.a_bytes, pr.c_bytes, what);
            }
        }
    }
}

// A held open for writing through a shared mapping, whose writes need not
// move the file's times and can put a value back between any two reads:
// rank 0 waits for the writer to close it and, in both modes, refuses A
// with its line before any rank reads it; the job ends together.
TEST_F(Rowdotfan, AnInputKeptOpenForWritingIsRefused)
{
    const in_use_problem pr;
    for (const char *mode : READ_MODES) {
        const std::string A = put("a.bin", pr.a_bytes), C = path("c.bin");
        unlink(C.c_str());
        const int afd = open(A.c_str(), O_RDWR);
        ASSERT_GE(afd, 0);
        char *shared = static_cast<char *>(mmap(nullptr, pr.a_bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, afd, 0));
        close(afd);
        ASSERT_NE(shared, MAP_FAILED);
        const std::string what = mode_name(mode);
        const program_result r = run_fan(2, {A, put("b.bin", pr.b_bytes), C}, mode);
        munmap(shared, pr.a_bytes.size());
        EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.out, "") << what;
        // Before any rank reads: every rank ends together, and the line arrives.
        EXPECT_NE(r.err.find("Rank0: input '" + A + "' is open for writing elsewhere (waited "), std::string::npos)
            << what << "\n" << r.err;
        EXPECT_FALSE(file_exists(C)) << what;
        EXPECT_EQ(ranks_left(), 0) << what;
    }
}

// A build for one MPI started by another launcher would be one job of one
// process per process started, each reading A and writing C: each process
// says so in one line (it is rank 0 of its own job: a process that the
// launcher did not count first, started alone, has nobody to speak for
// it), every one ends with status 1, and nothing is opened or written.
// Shown with the other MPI's launcher where it is installed, and, started
// alone, with what each launcher puts in a process's environment; a job of
// one process that a launcher (or an allocation's counts) started as one
// still runs.
TEST_F(Rowdotfan, AnotherLaunchersJobIsRefusedBeforeAnythingIsOpened)
{
    const std::string A = path("none.bin"), B = path("b.bin"), C = path("c.bin");  // A is never there
    const std::string said = "Error: rowdotfan was started as one of 2 processes (";
    const bool mpich = std::string(ROWDOT_MPI_FLAVOR) == "mpich";
    const std::string other = mpich ? "/usr/bin/mpirun.openmpi" : "/usr/bin/mpiexec.mpich";
    if (access(other.c_str(), X_OK) == 0) {
        std::vector<std::string> argv = {other};
        if (mpich && geteuid() == 0) argv.push_back("--allow-run-as-root");
        for (const std::string &a : {std::string("-np"), std::string("2"), std::string(ROWDOTFAN), A, B, C})
            argv.push_back(a);
        const program_result r = run_program(argv[0], argv, JOB_TIMEOUT_S);
        EXPECT_EQ(r.exit_code, 1) << other << ": " << r.err;
        EXPECT_EQ(r.out, "") << other;
        EXPECT_NE(r.err.find(said + (mpich ? "OMPI_COMM_WORLD_SIZE=2)" : "PMI_SIZE=2)")), std::string::npos) << r.err;
        size_t lines = 0;
        for (size_t at = r.err.find(said); at != std::string::npos; at = r.err.find(said, at + 1)) lines++;
        EXPECT_EQ(lines, size_t{2}) << "one line from each process: " << r.err;
        EXPECT_EQ(r.err.find("open '"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(C));
        EXPECT_EQ(ranks_left(), 0);
    }
    // Each launcher's variables as the other MPI's launchers set them, so
    // that this build's own start-up ignores them.
    struct {
        const char *size, *rank, *rank_value;
        bool refused;
    } cases[] = {
        {mpich ? "OMPI_COMM_WORLD_SIZE" : "PMI_SIZE", mpich ? "OMPI_COMM_WORLD_RANK" : "PMI_RANK", "0", true},
        {mpich ? "OMPI_COMM_WORLD_SIZE" : "PMI_SIZE", mpich ? "OMPI_COMM_WORLD_RANK" : "PMI_RANK", "1", true},
        {"SLURM_STEP_NUM_TASKS", "SLURM_PROCID", "0", true},
        {"SLURM_STEP_NUM_TASKS", "SLURM_PROCID", "3", true},
        {"SLURM_NTASKS", "SLURM_PROCID", "0", false},  // an allocation's count: run directly in it
    };
    write_file(B, matrix_bytes(1, 1, {1.0}));
    for (const auto &c : cases) {
        const std::string what = std::string(c.size) + "=2 " + c.rank + "=" + c.rank_value;
        setenv(c.size, "2", 1);
        setenv(c.rank, c.rank_value, 1);
        const program_result r = run_program(ROWDOTFAN, {ROWDOTFAN, A, B, C}, JOB_TIMEOUT_S);
        unsetenv(c.size);
        unsetenv(c.rank);
        EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_FALSE(file_exists(C)) << what;
        if (c.refused) {
            EXPECT_EQ(r.err.find("open '"), std::string::npos) << what << ": " << r.err;
            EXPECT_NE(r.err.find(said + c.size + "=2)"), std::string::npos) << what << ": " << r.err;
        } else {
            // Runs, and meets the missing A.
            EXPECT_NE(r.err.find("Rank0: open '" + A + "' failed"), std::string::npos) << what << ": " << r.err;
        }
        EXPECT_EQ(ranks_left(), 0) << what;
    }
}

// A failed write of C is rank 0's alone, after every rank is done: its two
// lines reach stderr before the job ends, in every run.
TEST_F(Rowdotfan, AFailedWriteIsAlwaysReported)
{
    const std::string A = put("a.bin", matrix_bytes(2, 3, {1, 2, 3, 4, 5, 6}));
    const std::string B = put("b.bin", matrix_bytes(3, 1, {1, 1, 1}));
    const std::string said = "Rank0: fclose('/dev/full') failed: No space left on device\n"
                             "Rank0: write_matrix('/dev/full') failed.\n";
    for (const char *mode : READ_MODES) {
        for (int run = 0; run < 5; run++) {
            const std::string what = mode_name(mode) + " run " + std::to_string(run);
            const program_result r = run_fan(2, {A, B, "/dev/full"}, mode);
            EXPECT_EQ(r.exit_code, 1) << what;
            EXPECT_EQ(r.out, "") << what;
            expect_said(r.err, said, what, true);
            EXPECT_EQ(ranks_left(), 0) << what;
        }
    }
}

// Under a file-size limit C is refused before it is touched, with rank 0's
// two lines, and the job ends without a signal or an abort. (The MPI
// runtime's own files need a few MiB under the limit.)
TEST_F(Rowdotfan, ACIsRefusedPastTheFileSizeLimit)
{
    const size_t m = size_t{1} << 21;  // C: 16 MiB + 8 bytes
    const std::string A = put("a.bin", matrix_bytes(m, 1, std::vector<double>(m, 1.0)));
    const std::string B = put("b.bin", matrix_bytes(1, 1, {1})), C = path("c.bin");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = size_t{16} << 20;
    for (const char *mode : READ_MODES) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const program_result r = run_fan(2, {A, B, C}, mode);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(r.exit_code, 1) << mode_name(mode);
        expect_said(r.err, "Rank0: '" + C + "' needs 16777224 bytes but the file-size limit (ulimit -f) allows only " +
                    "16777216 bytes\nRank0: write_matrix('" + C + "') failed.\n", mode_name(mode), true);
        EXPECT_FALSE(file_exists(C));
        EXPECT_EQ(ranks_left(), 0);
    }
}

// B named as C on a file system (a tmpfs of four pages, B on one) that
// cannot hold C beside B (B stays until C is whole): refused before
// anything is written, with rank 0's two lines, and the job ends together.
TEST_F(Rowdotfan, ACItsFileSystemCannotHoldLeavesAnInputNamedAsCAlone)
{
    const size_t P = static_cast<size_t>(sysconf(_SC_PAGESIZE)), m = P / 2;  // C: 8 + 4P bytes
    const std::string A = put("a.bin", matrix_bytes(static_cast<int32_t>(m), 1, std::vector<double>(m, 1.0)));
    const std::string b_bytes = matrix_bytes(1, 1, {2.0});
    const small_fs s = make_small_fs(dir_);
    write_file(s.stage + "/b.bin", b_bytes);
    const std::string B = s.mount + "/b.bin";
    program_result r;
    std::string why;
    if (!run_on_small_fs(s, 4 * P, fan_argv(2, {A, B, B}), JOB_TIMEOUT_S, &r, &why)) GTEST_SKIP() << why;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    expect_said(r.err, "Rank0: '" + B + "' needs " + std::to_string(8 + 4 * P) + " bytes but only " +
                std::to_string(3 * P) + " bytes are available on its file system\nRank0: write_matrix('" + B +
                "') failed.\n", "C is B", true);
    const std::string b_after = read_file(s.after + "/b.bin");
    EXPECT_TRUE(b_after == b_bytes) << "B is now " << b_after.size() << " bytes";
    EXPECT_EQ(ranks_left(), 0);
}

// A file system that fills between the room check and the write: B, named
// as C, stays whole, rank 0 says why, and nothing is left beside B (both
// modes). Another process fills a tmpfs of the job's own at the moment rank
// 0 opens its output, and holds that open until it is full.
TEST_F(Rowdotfan, AnInputNamedAsCSurvivesADiskThatFillsDuringTheWrite)
{
    const size_t m = 4096, n = 64;
    const std::string A = put("a.bin", ones_matrix_bytes(m, n)), b_bytes = ones_matrix_bytes(n, 1);
    const small_fs s = make_small_fs(dir_);
    const std::string B = s.mount + "/b.bin";
    for (const char *mode : READ_MODES) {
        write_file(s.stage + "/b.bin", b_bytes);
        if (mode != nullptr) setenv("ROWDOTFAN_READ", mode, 1);
        std::vector<std::string> argv = {FILL_AT_OPEN_PATH, s.mount, B, s.mount + "/fill", "--"};
        for (const std::string &w : fan_argv(2, {A, B, B})) argv.push_back(w);
        program_result r;
        std::string why;
        const bool ran = run_on_small_fs(s, 64 * 4096, argv, JOB_TIMEOUT_S, &r, &why);
        unsetenv("ROWDOTFAN_READ");
        if (!ran) GTEST_SKIP() << why;
        if (r.exit_code == 77) GTEST_SKIP() << "no fanotify to hold the open at (needs root)";
        ASSERT_NE(r.exit_code, 78) << mode_name(mode) << ": rank 0 never opened its output: " << r.err;
        EXPECT_EQ(r.exit_code, 1) << mode_name(mode) << ": " << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << mode_name(mode) << ": " << r.err;
        const std::string b_after = read_file(s.after + "/b.bin");
        EXPECT_TRUE(b_after == b_bytes) << mode_name(mode) << ": B is now " << b_after.size() << " bytes";
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator(s.after)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"b.bin", "fill"})) << mode_name(mode);
        std::filesystem::remove_all(s.after);
        mkdir(s.after.c_str(), 0755);
        EXPECT_EQ(ranks_left(), 0) << mode_name(mode);
    }
}

// A writer that holds A open for writing keeps any lease away: rank 0 waits
// for it to go. A user who does not own A gets no lease at all, so A is
// copied, by rank 0 (default mode) or by every rank, its own rows
// (collective mode), while the writer changes it. Whatever the moment, C is
// the product of one whole state of A, or the job fails with no C.
TEST_F(Rowdotfan, AWriterRacingTheCopiesNeverTearsC)
{
    const size_t m = 2048, n = 4096;  // 64 MiB
    const std::string a_bytes = ones_matrix_bytes(m, n), b_bytes = ones_matrix_bytes(n, 1);
    // A streamed A (a memory limit well below its size) is proven the same
    // way, by a second read after each pass.
    struct {
        const char *mode;
        bool other_user;
        bool every_writer;  // else only the shared mapping
        const char *memory_limit;
    } runs[] = {{nullptr, false, true, nullptr},     {"collective", false, false, nullptr},
                {nullptr, true, true, nullptr},      {"collective", true, false, nullptr},
                {nullptr, false, false, "16M"},      {"collective", true, false, "16M"}};
    for (const std::string &dir : file_systems()) {
        const std::string A = dir + "/a.bin", B = dir + "/b.bin";
        write_file(B, b_bytes);
        chmod(B.c_str(), 0644);
        for (const auto &run : runs) {
            if (run.other_user && !can_run_as_other_user()) continue;
            const std::string out = run.other_user ? other_user_out_dir(dir) : dir;
            ASSERT_NE(out, "");
            for (const racing_case &c : RACING_WRITES) {
                if (!run.every_writer && c.how != RACE_SHARED_MAP) continue;
                for (int delay : RACE_DELAYS_MS) {
                    const std::string what = dir + " " + mode_name(run.mode) + (run.other_user ? " as another user " : " ") +
                                             (run.memory_limit != nullptr ? "streamed " : "") + c.name + " after " +
                                             std::to_string(delay) + " ms";
                    const std::string C = out + "/c.bin";
                    unlink(C.c_str());
                    const int writer = race_on_new_file(A, a_bytes, c.how, delay);
                    ASSERT_GE(writer, 0) << what;
                    std::vector<std::string> argv = fan_argv(2, {A, B, C});
                    if (run.other_user) {
                        // The launcher's temporary files go where that user may write.
                        argv.insert(argv.begin(), {"/usr/bin/env", "TMPDIR=" + out});
                        argv = as_other_user(argv);
                    }
                    if (run.mode != nullptr) setenv("ROWDOTFAN_READ", run.mode, 1);
                    if (run.memory_limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", run.memory_limit, 1);
                    const program_result r = run_program(argv[0], argv, JOB_TIMEOUT_S);
                    unsetenv("ROWDOTFAN_READ");
                    unsetenv("ROWDOT_MEMORY_LIMIT");
                    EXPECT_EQ(finish_writer(writer), 0) << what;
                    // A short read on rank 0 aborts the job, whose last line MPICH may drop.
                    EXPECT_EQ(raced_run_fault(r.exit_code, r.err, C, m, n, std::string(ROWDOT_MPI_FLAVOR) == "mpich"),
                              "")
                        << what;
                    EXPECT_EQ(ranks_left(), 0) << what;
                }
            }
        }
    }
}

// On FUSE the kernel grants a lease that sees only its own opens, not a
// process that writes the file the server serves: such a file is read as
// one without a lease. bindfs mirrors a folder; the job reads A through the
// mirror, and between the server's first and second read of A's backing
// file (held there) another process changes two elements of it, one
// already read and one not yet: C is of one state A had, or the job fails
// with the changed line (both modes, held and streamed).
TEST_F(Rowdotfan, LeasesOnFuseAreNotTrusted)
{
    const size_t m = 4096, n = 1024;  // 32 MiB: y is read long after x
    const fuse_folders f = make_fuse_folders(dir_);
    write_file(f.backing + "/b.bin", ones_matrix_bytes(n, 1));
    const bool mpich = std::string(ROWDOT_MPI_FLAVOR) == "mpich";
    for (const char *mode : READ_MODES) {
        for (const char *limit : {static_cast<const char *>(nullptr), "8M"}) {
            const std::string what = mode_name(mode) + (limit != nullptr ? " streamed" : " held");
            write_file(f.backing + "/a.bin", ones_matrix_bytes(m, n));
            unlink((f.backing + "/c.bin").c_str());
            if (mode != nullptr) setenv("ROWDOTFAN_READ", mode, 1);
            if (limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", limit, 1);
            program_result r;
            bool changed = false;
            std::string why;
            const bool ran = run_with_a_torn_read(
                f, "a.bin", n, fan_argv(2, {f.mount + "/a.bin", f.mount + "/b.bin", f.mount + "/c.bin"}),
                JOB_TIMEOUT_S, &r, &changed, &why);
            unsetenv("ROWDOTFAN_READ");
            unsetenv("ROWDOT_MEMORY_LIMIT");
            if (!ran) GTEST_SKIP() << why;
            ASSERT_TRUE(changed) << what << ": the server read A fewer than twice, or A could not be changed: " << r.err;
            EXPECT_EQ(aba_run_fault(r.exit_code, r.err, f.backing + "/c.bin", m, n, mpich), "") << what;
            EXPECT_EQ(ranks_left(), 0) << what;
        }
    }
}

// Changes made while another user's job is held at rank 0's first read of
// A, just after it opened A: a writer that the kernel's notices do not
// report while it writes (Linux AIO with O_DIRECT, its descriptor kept open
// past the job) and that puts the modification time back; and a truncation
// to half of A. Either way the job fails with the changed line, in both
// modes, held and streamed.
TEST_F(Rowdotfan, ChangesWhileAnotherUsersJobReadsAreSeen)
{
    if (!can_run_as_other_user()) GTEST_SKIP() << "needs root, and a build the unprivileged user can reach";
    const size_t m = 512, n = 1024;  // 4 MiB
    const std::string A = path("a.bin"), B = path("b.bin"), out = other_user_out_dir(dir_);
    ASSERT_NE(out, "");
    write_file(B, ones_matrix_bytes(n, 1));
    chmod(B.c_str(), 0644);
    const bool mpich = std::string(ROWDOT_MPI_FLAVOR) == "mpich";
    for (const held_change change : {HELD_AIO_WRITE, HELD_TRUNCATION}) {
        for (const char *mode : READ_MODES) {
            for (const char *limit : {static_cast<const char *>(nullptr), "1M"}) {
                const std::string what = std::string(change == HELD_TRUNCATION ? "truncated, " : "AIO write, ") + mode_name(mode) +
                                         (limit != nullptr ? " streamed" : " held"),
                                  C = out + "/c.bin";
                write_file(A, ones_matrix_bytes(m, n));
                chmod(A.c_str(), 0644);
                unlink(C.c_str());
                read_hold hold;
                if (hold_reads(A, &hold) != 0) GTEST_SKIP() << "no fanotify to hold the read at: " << strerror(errno);
                std::vector<std::string> argv = fan_argv(2, {A, B, C});
                argv.insert(argv.begin(), {"/usr/bin/env", "TMPDIR=" + out});
                argv = as_other_user(argv);
                if (mode != nullptr) setenv("ROWDOTFAN_READ", mode, 1);
                if (limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", limit, 1);
                const running_program proc = start_program(argv[0], argv);
                unsetenv("ROWDOTFAN_READ");
                unsetenv("ROWDOT_MEMORY_LIMIT");
                const held_change_made made = change_at_first_read(&hold, A, change, m, n, JOB_TIMEOUT_S / 2, &proc);
                const program_result r = finish_program(proc, JOB_TIMEOUT_S);
                ASSERT_TRUE(made.held) << what << ": " << r.err;
                if (made.write_errno != 0) GTEST_SKIP() << what << " could not be made: " << strerror(made.write_errno);
                if (made.writer >= 0) close(made.writer);
                EXPECT_NE(r.exit_code, 0) << what << ": " << r.err;
                EXPECT_EQ(raced_run_fault(r.exit_code, r.err, C, m, n, mpich), "") << what;
                if (!(mpich && r.err.empty())) {
                    EXPECT_NE(r.err.find("changed or could not be read while in use"), std::string::npos)
                        << what << ": " << r.err;
                }
                EXPECT_EQ(ranks_left(), 0) << what;
            }
        }
    }
}

// A writer that changes two elements and puts them back, forever, so that
// one state of A never exists: the owner's job finds it there and refuses A;
// another user's job sees its writes (pwrite) and fails, or gives a C of a
// state A had. Both modes, held and streamed, at two periods.
TEST_F(Rowdotfan, AWriterThatPutsValuesBackNeverYieldsAStateThatNeverWas)
{
    const size_t m = 4096, n = 512;  // 16 MiB
    const std::string a_bytes = ones_matrix_bytes(m, n), b_bytes = ones_matrix_bytes(n, 1);
    const std::string A = path("a.bin"), B = path("b.bin");
    write_file(A, a_bytes);
    write_file(B, b_bytes);
    chmod(A.c_str(), 0644);
    chmod(B.c_str(), 0644);
    const bool mpich = std::string(ROWDOT_MPI_FLAVOR) == "mpich";
    for (bool other_user : {false, true}) {
        if (other_user && !can_run_as_other_user()) continue;
        const std::string out = other_user ? other_user_out_dir(dir_) : dir_;
        ASSERT_NE(out, "");
        for (const char *mode : READ_MODES) {
            for (const char *limit : {static_cast<const char *>(nullptr), "4M"}) {
                for (int period_us : {0, 1000}) {
                    if (!other_user && period_us != 0) continue;  // refused alike: one wait is enough
                    const std::string what = mode_name(mode) + (other_user ? " as another user" : " as owner") +
                                             (limit != nullptr ? " streamed" : "") + " period " +
                                             std::to_string(period_us) + " us";
                    const int writer = start_aba_writer(A, !other_user, period_us);
                    ASSERT_GE(writer, 0) << what;
                    const std::string C = out + "/c.bin";
                    std::vector<std::string> argv = fan_argv(2, {A, B, C});
                    if (other_user) {
                        argv.insert(argv.begin(), {"/usr/bin/env", "TMPDIR=" + out});
                        argv = as_other_user(argv);
                    }
                    if (mode != nullptr) setenv("ROWDOTFAN_READ", mode, 1);
                    if (limit != nullptr) setenv("ROWDOT_MEMORY_LIMIT", limit, 1);
                    for (int run = 0; run < (other_user ? 3 : 1); run++) {
                        unlink(C.c_str());
                        const program_result r = run_program(argv[0], argv, JOB_TIMEOUT_S);
                        EXPECT_EQ(aba_run_fault(r.exit_code, r.err, C, m, n, mpich), "") << what << " run " << run;
                        if (!other_user) {
                            EXPECT_EQ(r.exit_code, 1) << what;
                        }
                    }
                    unsetenv("ROWDOTFAN_READ");
                    unsetenv("ROWDOT_MEMORY_LIMIT");
                    EXPECT_EQ(stop_aba_writer(writer), 0) << what;
                    // The writer is this test's child too: counted once it is gone.
                    EXPECT_EQ(ranks_left(), 0) << what;
                }
            }
        }
    }
}

// A writer that waits longer than the kernel lets a lease holder keep it
// waiting (/proc/sys/fs/lease-break-time) gets in while the job still needs
// A: a rewrite after rank 0 mapped A (default mode), a truncation before the
// ranks read their rows (collective mode: their reads fall short). The job
// ends by itself with rank 0's line, status 1, no result and no rank left.
// Both jobs wait out the same seconds side by side.
TEST_F(Rowdotfan, AWriterTheKernelLetsInEndsTheJob)
{
    const int break_s = std::stoi(read_file("/proc/sys/fs/lease-break-time") + "0") / 10;
    if (break_s > 90) GTEST_SKIP() << "lease-break-time is " << break_s << " s";
    const in_use_problem pr;
    struct run {
        const char *mode;
        file_change change;
        std::string A, B, C;
        running_program job;
        int fd, writer;
    };
    std::vector<run> runs;
    for (const char *mode : READ_MODES) {
        const file_change c = mode == nullptr ? CHANGE_PWRITE : CHANGE_TRUNCATE;
        const std::string d = path(mode_name(mode));
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        run r{mode, c, d + "/a.bin", d + "/b.fifo", d + "/c.bin", {}, -1, -1};
        write_file(r.A, pr.a_bytes);
        ASSERT_EQ(mkfifo(r.B.c_str(), 0600), 0);
        r.job = start_fan(2, {r.A, r.B, r.C}, mode);
        r.fd = open_fifo_writer(r.B, r.job, JOB_TIMEOUT_S);
        ASSERT_GE(r.fd, 0) << finish_program(r.job).err;
        r.writer = start_change(c, r.A);
        ASSERT_EQ(wait_until_writer_waits(r.A, r.writer), 0);
        runs.push_back(r);
    }
    for (run &r : runs) EXPECT_EQ(finish_writer(r.writer, break_s + 60.0), 0) << mode_name(r.mode);
    for (run &r : runs) {
        const std::string what = mode_name(r.mode);
        EXPECT_EQ(write_all(r.fd, pr.b_bytes), 0);
        close(r.fd);
        const program_result got = finish_program(r.job, JOB_TIMEOUT_S);
        EXPECT_EQ(got.exit_code, 1) << what << "\n" << got.err;
        EXPECT_FALSE(got.timed_out) << what;
        EXPECT_EQ(got.out, "") << what;
        expect_said(got.err, "Rank0: input '" + r.A + "' changed or could not be read while in use\n", what);
        EXPECT_FALSE(file_exists(r.C)) << what;
    }
    EXPECT_EQ(ranks_left(), 0);
}

// Rank 0's report is the product. Under a launcher its stdout is the
// launcher's pipe; started as a singleton (no launcher) it is the one given.
TEST_F(Rowdotfan, ALostReportIsAFailure)
{
    const std::string A = put("a.bin", matrix_bytes(1, 2, {2.0, 3.0}));
    const std::string B = put("b.bin", matrix_bytes(2, 1, {5.0, 7.0}));
    for (const lost_report_case &c : LOST_REPORT_CASES) {
        const program_result r =
            run_program(ROWDOTFAN, {ROWDOTFAN, A, B, path("c.bin")}, JOB_TIMEOUT_S, "", c.mode);
        EXPECT_EQ(r.exit_code, 1) << c.reason;
        EXPECT_NE(r.err.find(std::string("Rank0: writing the report to stdout failed: ") + c.reason + "\n"),
                  std::string::npos) << r.err;
        EXPECT_EQ(read_file(path("c.bin")), matrix_bytes(1, 1, {31.0}));
    }
}

// A read mode that does not exist: said once, by rank 0, before any work;
// every rank ends with status 1, no abort, no result.
TEST_F(Rowdotfan, AnUnknownReadModeEndsEveryRank)
{
    const std::string A = put("a.bin", matrix_bytes(2, 1, {1, 2})), B = put("b.bin", matrix_bytes(1, 1, {3}));
    const program_result r = run_fan(3, {A, B, path("c.bin")}, "Collective");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: ROWDOTFAN_READ must be 'scatter' or 'collective', not 'Collective'.\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "ROWDOTFAN_READ"), 1u) << r.err;
    EXPECT_EQ(r.err.find("MPI_ABORT"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(path("c.bin")));
    // "scatter" names the default explicitly.
    const program_result s = run_fan(2, {A, B, path("c.bin")}, "scatter");
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(read_file(path("c.bin")), matrix_bytes(2, 1, {3, 6}));
    // So does a memory limit that is not a size, in either mode.
    unlink(path("c.bin").c_str());
    setenv("ROWDOT_MEMORY_LIMIT", "2 GiB", 1);
    for (const char *mode : READ_MODES) {
        const program_result l = run_fan(3, {A, B, path("c.bin")}, mode);
        EXPECT_EQ(l.exit_code, 1) << mode_name(mode);
        EXPECT_EQ(l.out, "") << mode_name(mode);
        EXPECT_EQ(count_of(l.err, "Error: ROWDOT_MEMORY_LIMIT must be a number of bytes, optionally with K, M or G, "
                                  "not '2 GiB'.\n"),
                  1u)
            << l.err;
        EXPECT_EQ(l.err.find("MPI_ABORT"), std::string::npos) << l.err;
        EXPECT_FALSE(file_exists(path("c.bin"))) << mode_name(mode);
    }
    unsetenv("ROWDOT_MEMORY_LIMIT");
}

TEST_F(Rowdotfan, WrongArgumentCountFinalizesEveryRank)
{
    const std::string usage = "Usage:\n  mpirun -np <P> " + ROWDOTFAN + " <input A> <input B> <output C>\n";
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"a", "b", "c", "d"}}) {
        const program_result r = run_fan(3, args);
        EXPECT_EQ(r.exit_code, 1) << args.size();
        EXPECT_EQ(r.out, "");
        // Printed once, by rank 0 only; the job ends without an abort.
        EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "Usage:"), 1u) << r.err;
        EXPECT_EQ(r.err.find("MPI_ABORT"), std::string::npos) << r.err;
    }
}

}  // namespace
