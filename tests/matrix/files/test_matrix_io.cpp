/*
 * Pins down, message for message and byte for byte, how matrix files are read and written: a
 * header of two 4-byte integers, rows then cols, followed by the elements as doubles. Where
 * reading and writing are tested, the same input goes to the plain function and to its rank0 twin,
 * which must return the same code and differ only in the wording on stderr. Tables hold each
 * expected message with a {P} mark, replaced by the real path just before comparing, since the
 * scratch folder is known only at run time. The later tests turn to the room check for a file
 * about to be written: the arithmetic of free bytes, the walk along symbolic links to where the
 * file would land, and the two refusal texts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "matrix.h"
#include "matrix_file.h"
#include "read_way.h"
#include "messages.h"
#include "run_program.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each search starts again from the front of the text, so the path itself must not contain {P}, or
// the loop would not end.
std::string with_path(std::string text, const std::string &path)
{
    for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, path);
    return text;
}

// Gives 0.5, 1.5, 2.5 and so on: all different, so an element in the wrong place shows, and all
// exact in binary at these sizes, so they can be compared with ==.
std::vector<double> iota_values(size_t n)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++) v[i] = 0.5 + static_cast<double>(i);
    return v;
}

class MatrixIo : public ScratchDir {};

// One fault per fixture; each must fail with its message in both variants.
TEST_F(MatrixIo, FaultyFilesAreRejected)
{
    // These sizes reach three separate limits of a 64-bit size. i31 x i31 doubles need about 2^65
    // bytes, so the payload alone overflows. i31 x p30 gives 2^64 - 2^33 bytes, which fits, but 8
    // bytes per row for the row pointers add 2^34 - 8 and pass 2^64. p30 x p30 gives 2^63 + 2^33 =
    // 9223372045444710400, which is a valid size that malloc then refuses.
    const int32_t i31 = 2147483647, p30 = 1 << 30;
    struct {
        const char *name;
        // Held as a std::string because headers contain zero bytes; the five-byte case gives its
        // length explicitly, as a plain literal would end at the first of them.
        std::string bytes;
        const char *serial;
        const char *rank0;
    } cases[] = {
        {"empty", "",
         "Error: reading header from '{P}': unexpected EOF\n",
         "Rank0: read header from '{P}' failed: unexpected EOF\n"},
        {"five-bytes", std::string("\x02\x00\x00\x00\x03", 5),
         "Error: reading header from '{P}': unexpected EOF\n",
         "Rank0: read header from '{P}' failed: unexpected EOF\n"},
        {"zero-rows", matrix_bytes(0, 5, {}),
         "Error: invalid dims in '{P}': rows=0 cols=5\n",
         "Rank0: invalid dims in '{P}': rows=0 cols=5\n"},
        {"rows-minus-one", matrix_bytes(-1, 3, {1, 2, 3}),
         "Error: invalid dims in '{P}': rows=-1 cols=3\n",
         "Rank0: invalid dims in '{P}': rows=-1 cols=3\n"},
        {"cols-negative", matrix_bytes(2, INT32_MIN, {}),
         "Error: invalid dims in '{P}': rows=2 cols=-2147483648\n",
         "Rank0: invalid dims in '{P}': rows=2 cols=-2147483648\n"},
        {"3x4-with-11", matrix_bytes(3, 4, iota_values(11)),
         "Error: short read on '{P}': expected 12 doubles, got 11: unexpected EOF\n",
         "Rank0: short read on '{P}': expected 12 doubles, got 11: unexpected EOF\n"},
        {"header-only", matrix_bytes(1, 1, {}),
         "Error: short read on '{P}': expected 1 doubles, got 0: unexpected EOF\n",
         "Rank0: short read on '{P}': expected 1 doubles, got 0: unexpected EOF\n"},
        {"payload-overflow", matrix_bytes(i31, i31, {}),
         "Error: payload size overflow for '{P}'\n",
         "Rank0: alloc_matrix(2147483647,2147483647) failed for '{P}'\n"},
        {"total-overflow", matrix_bytes(i31, p30, {}),
         "Error: total allocation size overflow for '{P}'\n",
         "Rank0: alloc_matrix(2147483647,1073741824) failed for '{P}'\n"},
        {"unallocatable", matrix_bytes(p30, p30, {}),
         "Error: malloc(9223372045444710400) failed for '{P}': Cannot allocate memory\n",
         "Rank0: alloc_matrix(1073741824,1073741824) failed for '{P}'\n"},
    };
    for (const auto &c : cases) {
        const std::string p = put(c.name, c.bytes);
        for (int variant = 0; variant < 2; variant++) {
            Matrix m;
            // Start from garbage, so that the null block and zero rows checked below can only come
            // from the reader. It has to reset the matrix on every failure, also on those met
            // before any allocation.
            memset(&m, 0xAB, sizeof m);
            CaptureStderr();
            const int rc = variant == 0 ? read_matrix(p.c_str(), &m) : read_matrix_rank0(p.c_str(), &m);
            // The huge allocation can make a sanitizer print a warning of its own; that is taken
            // out so the rest can be compared whole.
            const std::string err = without_sanitizer_notes(GetCapturedStderr());
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(err, with_path(variant == 0 ? c.serial : c.rank0, p)) << c.name;
            EXPECT_EQ(m.block, nullptr) << c.name;
            EXPECT_EQ(m.rows, 0u) << c.name;
        }
    }
}

TEST_F(MatrixIo, UnopenableInputs)
{
    const std::string missing = path("missing.bin");
    const std::string dir = path("sub");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    struct {
        std::string p;
        std::string serial, rank0;
    } cases[] = {
        {missing, "Error: open '{P}' failed: No such file or directory\n",
         "Rank0: open '{P}' failed: No such file or directory\n"},
        // A directory opens for reading; the header read is what fails.
        {dir, "Error: reading header from '{P}': Is a directory\n",
         "Rank0: read header from '{P}' failed: Is a directory\n"},
    };
    for (const auto &c : cases) {
        // One matrix serves both variants without being freed between them, because a failed read
        // leaves nothing to free.
        Matrix m = {};
        CaptureStderr();
        EXPECT_EQ(read_matrix(c.p.c_str(), &m), -1);
        EXPECT_EQ(GetCapturedStderr(), with_path(c.serial, c.p));
        CaptureStderr();
        EXPECT_EQ(read_matrix_rank0(c.p.c_str(), &m), -1);
        EXPECT_EQ(GetCapturedStderr(), with_path(c.rank0, c.p));
    }
}

TEST_F(MatrixIo, ReadsExactlyTheHeaderAndElementsIgnoringTrailingBytes)
{
    const std::vector<double> v = iota_values(12);
    // The header promises 8 + 12 * 8 = 104 bytes and the file holds 13 more. Extra bytes are no
    // error, unlike missing ones, and must not cause a message either.
    const std::string p = put("trailing.bin", matrix_bytes(3, 4, v) + "trailing junk");
    for (int variant = 0; variant < 2; variant++) {
        Matrix m = {};
        CaptureStderr();
        ASSERT_EQ(variant == 0 ? read_matrix(p.c_str(), &m) : read_matrix_rank0(p.c_str(), &m), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_EQ(m.rows, 3u);
        ASSERT_EQ(m.cols, 4u);
        // The row pointers stand at the very start of the block, so both addresses are the same.
        EXPECT_EQ(static_cast<void *>(m.row_ptr), m.block);
        for (size_t i = 0; i < 3; i++)
            for (size_t j = 0; j < 4; j++) EXPECT_EQ(m.row_ptr[i][j], v[i * 4 + j]);
        free_matrix(&m);
    }
}

TEST_F(MatrixIo, WriteProducesTheExactLayoutAndReadsBack)
{
    Matrix m = {};
    ASSERT_EQ(alloc_matrix(2, 3, &m), 0);
    // Values that a conversion on the way would spoil: a negative zero, a very large number and a
    // subnormal one. They are compared as bytes, since == would take -0.0 for 0.0.
    const std::vector<double> v = {1.5, -0.0, 3e300, -4.25, 5e-320, 6.0};
    memcpy(m.data, v.data(), 48);
    for (int variant = 0; variant < 2; variant++) {
        // Each variant writes a file of its own, so the second cannot pass on what the first left
        // behind.
        const std::string p = path("w" + std::to_string(variant) + ".bin");
        CaptureStderr();
        ASSERT_EQ(variant == 0 ? write_matrix(p.c_str(), &m) : write_matrix_rank0(p.c_str(), &m), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        const std::string bytes = read_file(p);
        ASSERT_EQ(bytes.size(), 56u);
        // The header is spelled out by hand as well, low byte first, so that the layout does not
        // rest on the matrix_bytes helper alone. The length 8 is needed because of the zero bytes.
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x02\0\0\0\x03\0\0\0", 8));
        EXPECT_EQ(bytes, matrix_bytes(2, 3, v));
        Matrix back = {};
        // The plain reader takes both files: what either writer produces is the same format.
        ASSERT_EQ(read_matrix(p.c_str(), &back), 0);
        EXPECT_EQ(memcmp(back.data, m.data, 48), 0);
        free_matrix(&back);
    }
    free_matrix(&m);
}

TEST_F(MatrixIo, WriteFailures)
{
    Matrix m = {};
    // The whole file is 8 + 2 * 8 = 24 bytes. Keep it small: a matrix larger than the stream
    // buffer would meet the full device during a write, before the close, and the message expected
    // below would no longer fit.
    ASSERT_EQ(alloc_matrix(2, 1, &m), 0);
    m.data[0] = 1.0;
    m.data[1] = 2.0;
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    struct {
        std::string p;
        std::string serial, rank0;
    } cases[] = {
        {path("no/such/dir/c.bin"), "Error: open '{P}' for writing failed: No such file or directory\n",
         "Rank0: open '{P}' for writing failed: No such file or directory\n"},
        {path("dir"), "Error: open '{P}' for writing failed: Is a directory\n",
         "Rank0: open '{P}' for writing failed: Is a directory\n"},
        // A small matrix sits in the stream buffer: only the close can tell.
        {"/dev/full", "Error: fclose('{P}') failed: No space left on device\n",
         "Rank0: fclose('{P}') failed: No space left on device\n"},
    };
    for (const auto &c : cases) {
        CaptureStderr();
        EXPECT_EQ(write_matrix(c.p.c_str(), &m), -1);
        EXPECT_EQ(GetCapturedStderr(), with_path(c.serial, c.p));
        CaptureStderr();
        EXPECT_EQ(write_matrix_rank0(c.p.c_str(), &m), -1);
        EXPECT_EQ(GetCapturedStderr(), with_path(c.rank0, c.p));
    }
    free_matrix(&m);
}

TEST_F(MatrixIo, WriteRefusesDimsBeyondTheHeaderBeforeTouchingTheFile)
{
    const std::string p = put("existing.bin", "keep me");
    // Only the dimensions are looked at before the check fails.
    Matrix m = {};
    // One more than the largest 32-bit signed integer, so the smallest row count the header cannot
    // hold.
    m.rows = 2147483648u;
    m.cols = 1;
    CaptureStderr();
    EXPECT_EQ(write_matrix(p.c_str(), &m), -1);
    EXPECT_EQ(GetCapturedStderr(), "Error: dims exceed INT_MAX for header: 2147483648 x 1\n");
    m.rows = 1;
    // 2^32 would become 0 if it were simply cut down to 32 bits. This time cols is the one out of
    // range, so both dimensions are seen to be checked.
    m.cols = 4294967296u;
    CaptureStderr();
    EXPECT_EQ(write_matrix_rank0(p.c_str(), &m), -1);
    EXPECT_EQ(GetCapturedStderr(), "Rank0: dims exceed INT_MAX for header: 1 x 4294967296\n");
    // Opening for writing would have emptied the file, so the old content shows that the check
    // comes before the open.
    EXPECT_EQ(read_file(p), "keep me");
}

// Free blocks times their size, plus what truncating an existing file gives
// back (st_blocks is in 512-byte units whatever the block size), saturated.
TEST(WriteRoom, FreeBytesCountWhatTheOldFileGivesBack)
{
    const unsigned long long MAX = ULLONG_MAX;
    // The last three rows each overflow at a different step: 2^52 blocks of 4096 are 2^64 bytes;
    // MAX - 101 free bytes still fit until the old file's 512 are added; and 2^55 old blocks of
    // 512 are 2^64 by themselves. All must stop at MAX, since a wrapped sum would report a nearly
    // full disk.
    const struct {
        unsigned long long avail, frsize;
        long long old_blocks;  // -1: no file there yet
        unsigned long long bytes;
    } cases[] = {
        {100, 4096, -1, 409600},
        {100, 4096, 16, 409600 + 16 * 512},
        {0, 4096, -1, 0},
        {0, 4096, 8, 4096},
        {0, 1024, 0, 0},
        {MAX / 4096 + 1, 4096, -1, MAX},
        {(MAX - 100) / 2, 2, 1, MAX},
        {1, 4096, MAX / 512 + 1, MAX},
    };
    for (const auto &c : cases) {
        struct statvfs fs = {};
        fs.f_bavail = static_cast<fsblkcnt_t>(c.avail);
        fs.f_frsize = static_cast<unsigned long>(c.frsize);
        struct stat old = {};
        old.st_blocks = static_cast<blkcnt_t>(c.old_blocks);
        // A null pointer stands for no old file, so the -1 stored in st_blocks above is never
        // passed on.
        EXPECT_EQ(free_bytes_for(&fs, c.old_blocks < 0 ? nullptr : &old), c.bytes)
            << c.avail << " x " << c.frsize << " + " << c.old_blocks;
    }
}

// Adds link chains of a chosen length to the scratch folder, for testing how many links the room
// check follows.
class WriteRoomPaths : public ScratchDir {
protected:
    // A chain of `links` links in dir_ named NAME0, NAME1, ..., the last
    // naming `end`; returns the first.
    std::string chain(const std::string &name, int links, const std::string &end)
    {
        // For three links named x the result is x0 to x1, x1 to x2 and x2 to end. A link may be
        // made before its target exists, so going upwards works. The count must be at least 1, or
        // the returned name would not exist.
        for (int i = 0; i < links; i++) {
            const std::string next = i + 1 < links ? name + std::to_string(i + 1) : end;
            // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a
            // function returning a string.
            EXPECT_EQ(symlink(next.c_str(), path(name + std::to_string(i)).c_str()), 0);
        }
        return path(name + "0");
    }
};

// A size no disk holds: refused wherever the file would land on a file
// system that can be asked, a link's target too, and passed where nothing
// is stored or nothing can be asked (the open then says what is wrong).
TEST_F(WriteRoomPaths, FollowsLinksToWhereTheFileLands)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    put("file", "x");
    ASSERT_EQ(symlink(path("elsewhere/m.bin").c_str(), path("dangling-nowhere").c_str()), 0);
    // The target does not exist yet but its folder does, so there is a file system to ask; the
    // link above points into a folder that is missing.
    ASSERT_EQ(symlink(path("m.bin").c_str(), path("dangling").c_str()), 0);
    // Relative targets are read from each link's own folder, not the
    // process's: from dir_, then from dir_/sub.
    ASSERT_EQ(symlink("sub/hop", path("relative").c_str()), 0);
    // The walk goes from relative to sub/hop, then to sub/../m.bin, which is m.bin in dir_.
    // Reading the second target from dir_ instead would end one folder too high.
    ASSERT_EQ(symlink("../m.bin", path("sub/hop").c_str()), 0);
    // Two links naming each other never reach a file, so the check has to give up by itself and
    // leave the error to the open.
    ASSERT_EQ(symlink("loop-b", path("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
    const struct {
        std::string p;
        int rc;
    } cases[] = {
        {"/dev/null", 0}, {"", 0}, {path("fifo"), 0}, {dir_, 0}, {path("no/such/m.bin"), 0},
        {path("file/m.bin"), 0}, {path("dangling-nowhere"), 0}, {path("loop-a"), 0},
        // One more link than the open follows.
        {chain("long", 41, "m.bin"), 0},
        {path("m.bin"), -1}, {path("file"), -1}, {path("dangling"), -1}, {path("relative"), -1},
        {chain("forty", 40, "m.bin"), -1},
    };
    for (const auto &c : cases) {
        io_failure f = {};
        EXPECT_EQ(check_write_room(c.p.c_str(), SIZE_MAX, &f), c.rc) << "'" << c.p << "'";
        EXPECT_EQ(f.kind, c.rc == 0 ? IO_OK : IO_NO_ROOM) << "'" << c.p << "'";
        if (c.rc != 0) {
            // ENOSPC marks the file system as the bound; a file-size limit is told apart by EFBIG.
            EXPECT_EQ(f.err, ENOSPC) << c.p;
            EXPECT_EQ(f.bytes, SIZE_MAX) << c.p;
        }
    }
    // Asking must not create anything. The cases depend on it too: once m.bin existed, the
    // dangling links would no longer dangle.
    EXPECT_FALSE(file_exists(path("m.bin")));
}

// The file system's bound and the file-size limit's, in each variant.
TEST(WriteRoom, Wordings)
{
    io_failure f = {};
    f.kind = IO_NO_ROOM;
    f.bytes = 32776;
    // For this kind of failure, done carries the bytes available or allowed, not an amount already
    // written.
    f.done = 16384;
    const struct {
        int err;
        const char *serial, *rank0;
    } cases[] = {
        {ENOSPC, "Error: 'c.bin' needs 32776 bytes but only 16384 bytes are available on its file system\n",
         "Rank0: 'c.bin' needs 32776 bytes but only 16384 bytes are available on its file system\n"},
        {EFBIG, "Error: 'c.bin' needs 32776 bytes but the file-size limit (ulimit -f) allows only 16384 bytes\n",
         "Rank0: 'c.bin' needs 32776 bytes but the file-size limit (ulimit -f) allows only 16384 bytes\n"},
    };
    for (const auto &c : cases) {
        // Only the error code changes between rounds, so it alone selects the wording.
        f.err = c.err;
        CaptureStderr();
        report_io_serial("c.bin", f);
        EXPECT_EQ(GetCapturedStderr(), c.serial);
        CaptureStderr();
        report_io_rank0("c.bin", f);
        EXPECT_EQ(GetCapturedStderr(), c.rank0);
    }
}

}  // namespace
