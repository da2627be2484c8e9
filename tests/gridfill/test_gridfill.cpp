// gridfill as a user meets it: exit status, stdout, stderr and the file.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "report.h"
#include "run_program.h"
#include "small_fs.h"

namespace {

const std::string GRIDFILL = GRIDFILL_PATH;

std::string subst(std::string text, const std::string &key, const std::string &value)
{
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

std::string usage_text()
{
    return subst("Usage:\n"
                 "  {P} -rows <num_rows> -cols <num_cols> -l <lower_bound> -u <upper_bound> -o <output_file>\n"
                 "  or\n"
                 "  {P} -r <num_rows> -c <num_cols> -l <lower_bound> -u <upper_bound> -o <output_file>\n"
                 "\n"
                 "Examples:\n"
                 "  {P} -rows 1000 -cols 512 -l -1.0 -u 1.0 -o matrix.bin\n"
                 "  {P} -r 1000 -c 512 -l -1.0 -u 1.0 -o matrix.bin\n",
                 "{P}", GRIDFILL);
}

std::string report_text(const std::string &r, const std::string &c, const std::string &range,
                        const std::string &path, const std::string &count)
{
    return "Wrote matrix: " + r + " x " + c + " (range " + range + ") to '" + path + "'\n"
           "Header: [int rows=" + r + "][int cols=" + c + "], followed by " + count + " doubles (row-major).\n";
}

// Whether got is want, where each {N} in want stands for one or more digits
// (a figure that changes from run to run, such as free space).
bool text_matches(const std::string &want, const std::string &got)
{
    size_t w = 0, g = 0;
    for (;;) {
        const size_t hole = want.find("{N}", w);
        const std::string piece = want.substr(w, hole == std::string::npos ? std::string::npos : hole - w);
        if (got.compare(g, piece.size(), piece) != 0) return false;
        g += piece.size();
        if (hole == std::string::npos) return g == got.size();
        const size_t digits = got.find_first_not_of("0123456789", g);
        const size_t end = digits == std::string::npos ? got.size() : digits;
        if (end == g) return false;
        g = end;
        w = hole + 3;
    }
}

// gridfill with args, under a file-size limit of fsize bytes (0: none) set
// by the shell (ulimit -f counts 512-byte blocks), in directory cwd.
program_result run_gridfill(const std::vector<std::string> &args, long fsize, const std::string &cwd)
{
    std::vector<std::string> argv{GRIDFILL};
    if (fsize > 0) {
        const std::string script = "ulimit -f " + std::to_string(fsize / 512) + " && exec \"$0\" \"$@\"";
        argv = {"sh", "-c", script, GRIDFILL};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(fsize > 0 ? "/bin/sh" : GRIDFILL, argv, 60.0, cwd);
}

class Gridfill : public ScratchDir {};

// Arguments -> status, stderr, stdout. {F} is a file in the scratch
// directory (also the working directory), {D} the directory, {U} the usage,
// {N} in stderr any number.
TEST_F(Gridfill, CommandLine)
{
    const std::string rows_err = "Error: -rows/-r must be a positive integer.\n";
    const std::string over = "Warning: upper - lower overflows (inf): every element will be inf or NaN\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string err, out;
        bool file;       // is {F} there afterwards
        long fsize = 0;  // file-size limit in bytes, a multiple of 512; 0: none
    } cases[] = {
        {{}, 1, "{U}", "", false},
        {{"x.txt"}, 1, rows_err, "", false},
        {{"-r", "x", "--help"}, 0, "{U}", "", false},
        {{"-h"}, 0, "{U}", "", false},
        {{"-r", "x", "-h"}, 1, "Error: invalid integer for -rows/-r: 'x'\n", "", false},
        {{"-rows=10"}, 1, "Error: invalid integer for -rows/-r: 'ows=10'\n", "", false},
        {{"-r", "0", "-c", "5", "-u", "1", "-o", "{F}"}, 1, rows_err, "", false},
        {{"-r", "-4", "-c", "5", "-u", "1", "-o", "{F}"}, 1, rows_err, "", false},
        {{"-r", "12abc"}, 1, "Error: invalid integer for -rows/-r: '12abc'\n", "", false},
        {{"-r", "99999999999999999999"}, 1, "Error: invalid integer for -rows/-r: '99999999999999999999'\n", "", false},
        {{"-r", "2", "-c", "0"}, 1, "Error: -cols/-c must be a positive integer.\n", "", false},
        {{"-cols", "x"}, 1, "Error: invalid integer for -cols/-c: 'x'\n", "", false},
        {{"-r", "2", "-c", "3", "-l", "2", "-u", "1", "-o", "{F}"}, 1, "Error: -u (upper) must be >= -l (lower).\n", "", false},
        {{"-r", "2", "-c", "3", "-o", "{F}"}, 1, "Error: -u (upper) must be >= -l (lower).\n", "", false},
        {{"-r", "2", "-c", "3", "-l", "1e999"}, 1, "Error: invalid double for -l: '1e999'\n", "", false},
        {{"-r", "2", "-c", "3", "-u", "one"}, 1, "Error: invalid double for -u: 'one'\n", "", false},
        {{"-r", "2", "-c", "3", "-l", "-1.0"}, 1, "Error: -o <output_file> is required.\n", "", false},
        {{"-r", "2", "-c", "3", "-l", "0", "-u", "1"}, 1, "Error: -o <output_file> is required.\n", "", false},
        {{"-x"}, 1, "{P}: invalid option -- 'x'\n{U}", "", false},
        {{"-r", "1", "-c", "1", "-u", "1", "-o"}, 1, "{P}: option requires an argument -- 'o'\n{U}", "", false},
        {{"-r", "1", "-c", "1", "-u", "1", "-o", "--help"}, 0, "{U}", "", false},
        {{"-r", "1", "-c", "1", "-u", "1", "-o", ""}, 1, "Error: open '' for writing failed: No such file or directory\n", "", false},
        {{"-r", "1", "-c", "1", "-u", "1", "-o", "{D}/no/m.bin"}, 1,
         "Error: open '{D}/no/m.bin' for writing failed: No such file or directory\n", "", false},
        {{"-r", "1", "-c", "2", "-u", "1", "-o", "/dev/full"}, 1,
         "Error: short write: expected 2 doubles, wrote 0: No space left on device\n", "", false},
        {{"-r", "4294967296", "-c", "4294967296", "-u", "1", "-o", "{F}"}, 1, "Error: rows*cols overflows size_t.\n", "", false},
        {{"-r", "2305843009213693952", "-c", "1", "-u", "1", "-o", "{F}"}, 1, "Error: rows*cols overflows size_t.\n", "", false},
        {{"-r", "2147483648", "-c", "1", "-u", "1", "-o", "{F}"}, 1,
         "Error: rows/cols exceed INT_MAX; cannot store in 2 x int header.\n", "", false},
        {{"-r", "1", "-c", "2147483648", "-u", "1", "-o", "{F}"}, 1,
         "Error: rows/cols exceed INT_MAX; cannot store in 2 x int header.\n", "", false},
        // What no disk or limit can hold is refused before the file is made
        // (8 EiB: generating it first would never end). A limit is set
        // anyway, checked second, so that a program that fails to refuse
        // cannot fill the disk while the test waits.
        {{"-r", "1073741824", "-c", "1073741824", "-u", "1", "-o", "{F}"}, 1,
         "Error: '{F}' needs 9223372036854775816 bytes but only {N} bytes are available on its file system\n", "",
         false, 1024},
        {{"-r", "64", "-c", "64", "-u", "1", "-o", "{F}"}, 1,
         "Error: '{F}' needs 32776 bytes but the file-size limit (ulimit -f) allows only 1024 bytes\n", "", false,
         1024},
        {{"-r", "1", "-c", "64", "-u", "1", "-o", "{F}"}, 1,
         "Error: '{F}' needs 520 bytes but the file-size limit (ulimit -f) allows only 512 bytes\n", "", false, 512},
        {{"-r", "1", "-c", "63", "-u", "1", "-o", "{F}"}, 0, "", report_text("1", "63", "0..1", "{F}", "63"), true, 512},
        // A device stores nothing: no limit applies.
        {{"-r", "64", "-c", "64", "-u", "1", "-o", "/dev/null"}, 0, "",
         report_text("64", "64", "0..1", "/dev/null", "4096"), false, 1024},
        // Bounds that give no usable values are written as asked, with a word.
        {{"-r", "1", "-c", "2", "-l", "-1e308", "-u", "1e308", "-o", "{F}"}, 0, over,
         report_text("1", "2", "-1e+308..1e+308", "{F}", "2"), true},
        {{"-r", "1", "-c", "2", "-l", "-1e308", "-u", "0", "-o", "{F}"}, 0, "",
         report_text("1", "2", "-1e+308..0", "{F}", "2"), true},
        {{"-r", "1", "-c", "2", "-l", "nan", "-u", "1", "-o", "{F}"}, 0, "Warning: -l is NaN: every element will be NaN\n",
         report_text("1", "2", "nan..1", "{F}", "2"), true},
        {{"-r", "1", "-c", "2", "-u", "nan", "-o", "{F}"}, 0, "Warning: -u is NaN: every element will be NaN\n",
         report_text("1", "2", "0..nan", "{F}", "2"), true},
        {{"-r", "1", "-c", "2", "-l", "-inf", "-u", "0", "-o", "{F}"}, 0,
         "Warning: -l is infinite: every element will be NaN\n", report_text("1", "2", "-inf..0", "{F}", "2"), true},
        {{"-r", "1", "-c", "2", "-u", "inf", "-o", "{F}"}, 0,
         "Warning: -u is infinite: every element will be inf or NaN\n", report_text("1", "2", "0..inf", "{F}", "2"),
         true},
        // A refusal comes before the warning, which is for a file being written.
        {{"-r", "1073741824", "-c", "1073741824", "-u", "inf", "-o", "{F}"}, 1,
         "Error: '{F}' needs 9223372036854775816 bytes but only {N} bytes are available on its file system\n", "",
         false, 1024},
        // Successes: spellings, attached values, operands, repeats.
        {{"-rows", "10", "-cols", "5", "-l", "0", "-u", "1", "-o", "{F}"}, 0, "", report_text("10", "5", "0..1", "{F}", "50"), true},
        {{"-r", "10", "-c", "5", "-l", "0", "-u", "1", "-o", "{F}"}, 0, "", report_text("10", "5", "0..1", "{F}", "50"), true},
        {{"-r10", "-c5", "-l-1.5", "-u1e3", "-o{F}"}, 0, "", report_text("10", "5", "-1.5..1000", "{F}", "50"), true},
        {{"x.txt", "-r", "2", "-c", "3", "-u", "1", "-o", "{F}"}, 0, "", report_text("2", "3", "0..1", "{F}", "6"), true},
        {{"-r", "5", "-r", "7", "-c", "1", "-l", "1", "-u", "1", "-o", "{F}"}, 0, "", report_text("7", "1", "1..1", "{F}", "7"), true},
        {{"-c", "1", "-r", "1", "-o", "{F}", "-l", "-1", "--", "-r", "9"}, 0, "", report_text("1", "1", "-1..-1", "{F}", "1"), true},
        {{"-r", "1", "-c", "1", "-l", "-1.0", "-o", "{F}"}, 0, "", report_text("1", "1", "-1..-1", "{F}", "1"), true},
    };
    for (const auto &c : cases) {
        // The shell that sets a limit starts the program itself, which an
        // emulator cannot follow.
        if (c.fsize > 0 && programs_run_emulated()) continue;
        const std::string F = path("m.bin");
        unlink(F.c_str());
        std::vector<std::string> args;
        for (const std::string &a : c.args) args.push_back(subst(subst(a, "{F}", F), "{D}", dir_));
        std::string label;
        for (const std::string &a : c.args) label += "'" + a + "' ";
        if (c.fsize > 0) label += "(ulimit -f " + std::to_string(c.fsize / 512) + ")";
        const program_result r = run_gridfill(args, c.fsize, dir_);
        const std::string err = subst(subst(subst(subst(c.err, "{U}", usage_text()), "{P}", GRIDFILL), "{F}", F), "{D}", dir_);
        EXPECT_EQ(r.exit_code, c.status) << label;
        EXPECT_TRUE(text_matches(err, r.err)) << label << "\n  stderr: " << r.err << "  wanted: " << err;
        EXPECT_EQ(r.out, subst(c.out, "{F}", F)) << label;
        EXPECT_EQ(file_exists(F), c.file) << label;
    }
}

TEST_F(Gridfill, OptionValuesThatLookLikeOptions)
{
    // "-o -h" names the file -h (in the working directory).
    const program_result r = run_program(GRIDFILL, {GRIDFILL, "-r", "1", "-c", "1", "-u", "1", "-o", "-h"}, 60.0, dir_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(path("-h")).size(), 16u);
    // No program name: the usage still names the program.
    const program_result bare = run_program(GRIDFILL, {});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_EQ(bare.err, subst(usage_text(), GRIDFILL, "gridfill"));
}

TEST_F(Gridfill, RefusedSizesLeaveAnExistingFileAlone)
{
    const std::string F = put("m.bin", "precious");
    const struct {
        const char *rows, *cols;
        long fsize;  // file-size limit in bytes; 0: none
    } cases[] = {
        {"2147483648", "4294967296", 0},
        {"4294967296", "4294967296", 0},
        {"1073741824", "1073741824", 1024},  // more than any disk (the limit only bounds a failure)
        {"64", "64", 1024},                  // more than the limit
    };
    for (const auto &c : cases) {
        if (c.fsize > 0 && programs_run_emulated()) continue;
        const program_result r = run_gridfill({"-r", c.rows, "-c", c.cols, "-u", "1", "-o", F}, c.fsize, "");
        EXPECT_EQ(r.exit_code, 1) << c.rows << " x " << c.cols;
        EXPECT_EQ(r.err.substr(0, 7), "Error: ") << r.err;
        EXPECT_EQ(read_file(F), "precious") << c.rows << " x " << c.cols;
    }
}

// Where the output is a link, the room asked for is on the file system the
// file lands on, at the end of the chain, there yet or not (the open
// creates it): here a tmpfs of four pages that the link is not on. A
// relative target is read from its link's folder.
TEST_F(Gridfill, TheRoomIsAskedWhereALinkLeads)
{
    const size_t P = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const struct {
        const char *name;
        std::string target;  // of the output link, beside the mount point fs; {FS}: the mount point
        const char *hop;     // a link fs/hop to this on the small file system; null: none
        size_t cols;         // a 1 x cols matrix: 8 + 8 cols bytes
        bool refused;
    } cases[] = {
        {"a dangling link", "{FS}/m.bin", nullptr, P / 2, true},
        {"a chain of relative links", "fs/hop", "m.bin", P / 2, true},
        {"a dangling link to room enough", "{FS}/m.bin", nullptr, P / 8, false},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string here = path("case" + std::to_string(i++));
        ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
        const small_fs s = make_small_fs(here);
        const std::string out = here + "/l.bin", cols = std::to_string(c.cols);
        ASSERT_EQ(symlink(subst(c.target, "{FS}", s.mount).c_str(), out.c_str()), 0);
        if (c.hop != nullptr) { ASSERT_EQ(symlink(c.hop, (s.stage + "/hop").c_str()), 0); }
        program_result r;
        std::string why;
        if (!run_on_small_fs(s, 4 * P, {GRIDFILL, "-r", "1", "-c", cols, "-l", "1", "-u", "1", "-o", out}, 60.0, &r,
                             &why))
            GTEST_SKIP() << why;
        const std::string bytes = std::to_string(8 + 8 * c.cols);
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            const std::string err =
                "Error: '" + out + "' needs " + bytes + " bytes but only {N} bytes are available on its file system\n";
            EXPECT_TRUE(text_matches(err, r.err)) << c.name << "\n  stderr: " << r.err << "  wanted: " << err;
            EXPECT_FALSE(file_exists(s.after + "/m.bin")) << c.name;
        } else {
            EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
            EXPECT_EQ(r.out, report_text("1", cols, "1..1", out, cols)) << c.name;
            EXPECT_EQ(read_file(s.after + "/m.bin").size(), 8 + 8 * c.cols) << c.name;
        }
    }
}

TEST_F(Gridfill, FileLayoutSizeAndRange)
{
    struct {
        int rows, cols;
        double lower, upper;
    } cases[] = {{2, 3, 5, 5}, {1, 1, 0, 1}, {37, 41, -1e-3, 2e-3}, {300, 7, -1e300, 1e300}};
    for (const auto &c : cases) {
        const std::string F = path("m.bin");
        const program_result r = run(GRIDFILL, {"-r", std::to_string(c.rows), "-c", std::to_string(c.cols),
                                                "-l", std::to_string(c.lower), "-u", std::to_string(c.upper), "-o", F});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string bytes = read_file(F);
        ASSERT_EQ(bytes.size(), 8u + 8u * c.rows * c.cols);
        int32_t header[2];
        memcpy(header, bytes.data(), 8);
        EXPECT_EQ(header[0], c.rows);
        EXPECT_EQ(header[1], c.cols);
        const double lo = std::stod(std::to_string(c.lower)), hi = std::stod(std::to_string(c.upper));
        std::vector<double> v = file_doubles(bytes);
        for (double x : v) {
            ASSERT_GE(x, lo);
            ASSERT_LE(x, hi);
            if (lo == hi) { ASSERT_EQ(x, lo); }
        }
        // Not one value repeated: the fill really draws (except a point range).
        if (lo != hi && v.size() > 1) { EXPECT_NE(v.front(), v.back()); }
    }
}

// The report is the product: losing it is a failure (the file is written).
TEST_F(Gridfill, ALostReportIsAFailure)
{
    for (const lost_report_case &c : LOST_REPORT_CASES) {
        const std::string out = path("g.bin");
        const program_result r =
            run_program(GRIDFILL, {GRIDFILL, "-r", "2", "-c", "3", "-u", "1", "-o", out}, 60.0, "", c.mode);
        EXPECT_EQ(r.exit_code, 1) << c.reason;
        EXPECT_EQ(r.err, std::string("Error: writing the report to stdout failed: ") + c.reason + "\n");
        EXPECT_EQ(read_file(out).size(), 8u + 6 * 8);
    }
}

// Writes that would raise SIGPIPE or SIGXFSZ fail with a message and status
// 1 instead. Each case is a shell script: $0 is gridfill, $1 the scratch
// directory, $2 a path to /dev/null long enough to make the report longer
// than 512 bytes; {N} in stderr is any number.
TEST_F(Gridfill, SignalsBecomeMessages)
{
    if (programs_run_emulated()) GTEST_SKIP() << "the shell starts the program, which an emulator cannot follow";
    // Dispositions set to ignore are inherited: the program must meet the
    // signals' default actions, or one that forgot them would pass.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    const std::string long_null = std::string(600, '/') + "dev/null";
    const struct {
        const char *name, *script;
        int status;
        std::string err, out;
    } cases[] = {
        // 8 MiB cannot all wait in the pipe: the reader is gone before the
        // write is done. The pipeline's status is head's; gridfill's is echoed.
        {"the matrix into a pipe whose reader leaves",
         "{ \"$0\" -r 1024 -c 1024 -u 1 -o /dev/stdout; echo \"status $?\" >&2; } | head -c 1 > /dev/null", 0,
         "Error: short write: expected 1048576 doubles, wrote {N}: Broken pipe\nstatus 1\n", ""},
        // A named pipe opened both ways, then its write end again, and the
        // reading end closed: a pipe no one can ever read.
        {"the report into a pipe no one reads",
         "mkfifo \"$1/p\" && exec 3<>\"$1/p\" 4>\"$1/p\" 3<&- && exec \"$0\" -r 2 -c 3 -u 1 -o /dev/null >&4 4>&-", 1,
         "Error: writing the report to stdout failed: Broken pipe\n", ""},
        // Nothing is stored in /dev/null, so nothing is checked up front; the
        // report goes to a regular file and crosses the limit.
        {"the report past the file-size limit", "ulimit -f 1 && exec \"$0\" -r 2 -c 3 -u 1 -o \"$2\"", 1,
         "Error: writing the report to stdout failed: File too large\n",
         report_text("2", "3", "0..1", long_null, "6").substr(0, 512)},
    };
    for (const auto &c : cases) {
        const program_result r = run_program("/bin/sh", {"sh", "-c", c.script, GRIDFILL, dir_, long_null}, 60.0);
        EXPECT_EQ(r.exit_code, c.status) << c.name << ": " << r.err;
        EXPECT_TRUE(text_matches(c.err, r.err)) << c.name << "\n  stderr: " << r.err << "  wanted: " << c.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// gridfill takes a regular file's blocks before it writes it. Ended by a
// signal part-way (held at its first write by stopping it there), it leaves
// a short file that holds no more of the disk than its bytes, and the
// signal still ends it.
TEST_F(Gridfill, ASignalPartWayGivesTheBlocksBack)
{
    if (programs_run_emulated()) GTEST_SKIP() << "an emulated program cannot be stopped at its first write";
    const std::string out = path("m.bin");
    const long long full = 8 + 8LL * 8192 * 8192;  // 512 MiB
    for (const int sig : {SIGTERM, SIGINT}) {
        unlink(out.c_str());
        const int ifd = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(ifd, 0);
        ASSERT_GE(inotify_add_watch(ifd, dir_.c_str(), IN_MODIFY), 0);
        const running_program p = start_program(GRIDFILL, {GRIDFILL, "-r", "8192", "-c", "8192", "-u", "1", "-o", out});
        // The first write to the file: stopped right there.
        bool written = false;
        struct pollfd pf = {ifd, POLLIN, 0};
        while (!written && poll(&pf, 1, 30000) == 1) {
            alignas(inotify_event) char buf[4096];
            const ssize_t n = read(ifd, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + at);
                written = written || (ev->len > 0 && std::string(ev->name) == "m.bin");
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        if (written) kill(p.pid, SIGSTOP);
        close(ifd);
        struct stat held = {};
        const bool part_way = written && stat(out.c_str(), &held) == 0 && held.st_size < full;
        kill(p.pid, sig);
        kill(p.pid, SIGCONT);
        const program_result r = finish_program(p, 60.0);
        ASSERT_TRUE(written) << "gridfill never wrote: " << r.err;
        if (!part_way) GTEST_SKIP() << "gridfill was done before it could be stopped";
        // The blocks were taken: a sign that the case shows what it means to.
        EXPECT_GE(static_cast<long long>(held.st_blocks) * 512, full) << "no blocks taken beforehand";
        EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
        struct stat after = {};
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_LT(after.st_size, full);
        EXPECT_LE(static_cast<long long>(after.st_blocks) * 512, after.st_size + (1 << 20))
            << "a file of " << after.st_size << " bytes holds " << after.st_blocks * 512;
    }
}

// Memory does not grow with the matrix: 512 MiB of elements are generated
// under an address-space limit of 256 MiB, and the file is complete and
// valid. (A sanitizer's shadow memory, or an emulator, does not fit such a
// limit.)
TEST_F(Gridfill, LargerThanItsMemoryLimit)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "an address-space limit and AddressSanitizer do not mix";
#endif
    // An emulator reserves the guest's whole address space up front.
    if (programs_run_emulated()) GTEST_SKIP() << "programs run through an emulator";
    const std::string F = path("big.bin");
    const std::string cmd = "ulimit -v 262144 && exec \"$0\" -r 16384 -c 4096 -l 2 -u 3 -o \"$1\"";
    const program_result r = run_program("/bin/sh", {"sh", "-c", cmd, GRIDFILL, F}, 300.0);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string bytes = read_file(F);
    ASSERT_EQ(bytes.size(), 8u + 8u * 16384 * 4096);
    EXPECT_EQ(bytes.substr(0, 8), matrix_bytes(16384, 4096, {}));
    const std::vector<double> v = file_doubles(bytes);
    size_t outside = 0;
    for (double x : v) outside += x >= 2.0 && x <= 3.0 ? 0 : 1;
    EXPECT_EQ(outside, 0u);
    EXPECT_NE(v.front(), v.back());
}

TEST_F(Gridfill, RunsAreSeededIndependently)
{
    // Two runs within the same second still differ: the seed is not the clock.
    const std::string F1 = path("a.bin"), F2 = path("b.bin");
    ASSERT_EQ(run(GRIDFILL, {"-r", "4", "-c", "4", "-u", "1", "-o", F1}).exit_code, 0);
    ASSERT_EQ(run(GRIDFILL, {"-r", "4", "-c", "4", "-u", "1", "-o", F2}).exit_code, 0);
    EXPECT_NE(read_file(F1), read_file(F2));
}

}  // namespace
