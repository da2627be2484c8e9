// The two ways a reader brings elements in (mapping a regular file, reading
// anything else into a block), giving rows back early, and inputs that
// change under a reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "mapped.h"
#include "matrix.h"
#include "matrix_file.h"
#include "read_way.h"
#include "messages.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::vector<double> wavy(size_t n)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++) v[i] = std::sin(static_cast<double>(i) + 0.25) * 1e3;
    return v;
}

int read_variant(int variant, const std::string &p, Matrix *m)
{
    return variant == 0 ? read_matrix(p.c_str(), m) : read_matrix_rank0(p.c_str(), m);
}

void expect_holds(const Matrix &m, size_t rows, size_t cols, const std::vector<double> &v)
{
    ASSERT_EQ(m.rows, rows);
    ASSERT_EQ(m.cols, cols);
    EXPECT_EQ(static_cast<void *>(m.row_ptr), m.block);
    for (size_t i = 0; i < rows; i++) {
        ASSERT_EQ(m.row_ptr[i], m.data + i * cols) << i;
        ASSERT_EQ(memcmp(m.row_ptr[i], &v[i * cols], cols * sizeof(double)), 0) << "row " << i;
    }
}

// 1 if the page holding p is mapped and resident, 0 if mapped and not, -1 if
// not mapped at all.
int page_state(const void *p)
{
    const uintptr_t page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
    unsigned char vec = 0;
    if (mincore(reinterpret_cast<void *>(page), 4096, &vec) != 0) return errno == ENOMEM ? -1 : -2;
    return vec & 1;
}

// The programs install the guard at start-up; so do these tests.
class ReadPaths : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        ASSERT_EQ(install_sigbus_guard(), 0);
    }
};

// A regular file is mapped; a pipe is read into a block. Same records.
TEST_F(ReadPaths, MappedAndStreamedReadsAgree)
{
    const size_t rows = 37, cols = 300;  // more than a pipe holds at once
    const std::vector<double> v = wavy(rows * cols);
    const std::string bytes = matrix_bytes(rows, cols, v) + "trailing";
    const std::string file = put("a.bin", bytes), fifo = path("a.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int variant = 0; variant < 2; variant++) {
        Matrix mapped = {}, streamed = {};
        ASSERT_EQ(read_variant(variant, file, &mapped), 0);
        EXPECT_EQ(mapped.storage, MATRIX_MAPPED);
        expect_holds(mapped, rows, cols, v);

        std::thread feed([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(fd);
        });
        const int rc = read_variant(variant, fifo, &streamed);
        feed.join();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(streamed.storage, MATRIX_IN_BLOCK);
        expect_holds(streamed, rows, cols, v);
        EXPECT_EQ(check_input(file.c_str(), &mapped), 0);
        EXPECT_EQ(check_input(fifo.c_str(), &streamed), 0);
        free_matrix(&mapped);
        free_matrix(&streamed);
    }
}

// More inputs open at once than can be guarded: the rest are read into
// blocks, still correct.
TEST_F(ReadPaths, ManyInputsAtOnce)
{
    const std::vector<double> v = wavy(6);
    const std::string p = put("a.bin", matrix_bytes(2, 3, v));
    std::vector<Matrix> ms(40);
    int mapped = 0;
    for (Matrix &m : ms) {
        ASSERT_EQ(read_matrix(p.c_str(), &m), 0);
        expect_holds(m, 2, 3, v);
        mapped += m.storage == MATRIX_MAPPED ? 1 : 0;
    }
    EXPECT_GT(mapped, 0);
    EXPECT_LT(mapped, 40);
    for (Matrix &m : ms) free_matrix(&m);
    Matrix again = {};
    ASSERT_EQ(read_matrix(p.c_str(), &again), 0);
    EXPECT_EQ(again.storage, MATRIX_MAPPED);  // every slot was given back
    free_matrix(&again);
}

// The rows kept stay as they were; the memory behind the others is gone
// (unmapped, or no longer resident) without waiting for free_matrix.
TEST_F(ReadPaths, KeepLeadingRowsGivesTheRestBack)
{
    const size_t rows = 256, cols = 8192;  // 16 MiB
    const std::vector<double> v = wavy(rows * cols);
    const std::string p = put("a.bin", matrix_bytes(rows, cols, v));
    Matrix mapped = {}, own = {};
    ASSERT_EQ(read_matrix(p.c_str(), &mapped), 0);
    ASSERT_EQ(mapped.storage, MATRIX_MAPPED);
    ASSERT_EQ(alloc_matrix(rows, cols, &own), 0);
    memcpy(own.data, v.data(), v.size() * sizeof(double));
    for (Matrix *m : {&mapped, &own}) {
        const double *tail = m->row_ptr[200];
        EXPECT_EQ(page_state(tail), 1);
        keep_leading_rows(m, 3);
        EXPECT_EQ(m->rows, 3u);
        expect_holds(*m, 3, cols, v);
        EXPECT_EQ(page_state(tail), m == &mapped ? -1 : 0);
        keep_leading_rows(m, 5);  // never grows
        EXPECT_EQ(m->rows, 3u);
    }
    EXPECT_EQ(check_input(p.c_str(), &mapped), 0);
    free_matrix(&mapped);
    free_matrix(&own);
}

// A mapped input is held under a read lease. Once the kernel takes the lease
// away (as it does when a writer has waited long enough; here it is given
// back behind the reader's back) a truncation or a rewrite can reach the
// pages: using them neither crashes nor passes unnoticed, and lost pages
// read as zeros.
TEST_F(ReadPaths, ChangedInputsAreCaught)
{
    const size_t rows = 64, cols = 1024, kept = 1000;
    const std::vector<double> v = wavy(rows * cols);
    double kept_sum = 0.0;
    for (size_t i = 0; i < kept; i++) kept_sum += v[i];
    for (int variant = 0; variant < 2; variant++) {
        for (bool truncated : {true, false}) {
            const std::string p = put("a.bin", matrix_bytes(rows, cols, v));
            Matrix m = {};
            ASSERT_EQ(read_variant(variant, p, &m), 0);
            ASSERT_EQ(m.storage, MATRIX_MAPPED);
            EXPECT_EQ(fcntl(m.mapping->fd, F_GETLEASE), F_RDLCK);
            ASSERT_EQ(fcntl(m.mapping->fd, F_SETLEASE, F_UNLCK), 0);
            if (truncated) {
                ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(8 + 8 * kept)), 0);
                double sum = 0.0;
                for (size_t i = 0; i < rows; i++)
                    for (size_t j = 0; j < cols; j++) sum += m.row_ptr[i][j];
                EXPECT_EQ(sum, kept_sum);
            } else {
                write_file(p, matrix_bytes(rows, cols, std::vector<double>(rows * cols, 1.0)));
            }
            CaptureStderr();
            const int rc = variant == 0 ? check_input(p.c_str(), &m) : check_input_rank0(p.c_str(), &m);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(GetCapturedStderr(), (variant == 0 ? "Error: input '" : "Rank0: input '") + p +
                                               "' changed or could not be read while in use\n");
            free_matrix(&m);
        }
    }
}

// The lease goes back with the verdict: afterwards a writer, the program
// itself writing its result over an input included, gets in at once.
TEST_F(ReadPaths, TheCheckGivesTheLeaseBack)
{
    const std::vector<double> v = wavy(6);
    const std::string p = put("a.bin", matrix_bytes(2, 3, v));
    Matrix m = {};
    ASSERT_EQ(read_matrix(p.c_str(), &m), 0);
    ASSERT_EQ(m.storage, MATRIX_MAPPED);
    EXPECT_EQ(check_input(p.c_str(), &m), 0);
    EXPECT_EQ(fcntl(m.mapping->fd, F_GETLEASE), F_UNLCK);
    const int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK);  // would fail with EWOULDBLOCK under a lease
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) close(fd);
    EXPECT_EQ(check_input(p.c_str(), &m), 0);  // nothing left to give back, and no false alarm
    free_matrix(&m);
}

// A file some process keeps open for writing gets no lease, and such a
// writer can change a value and put it back unseen: the reader waits for it
// to close the file, then refuses it, holding nothing.
TEST_F(ReadPaths, AFileKeptOpenForWritingIsRefused)
{
    const std::vector<double> v = wavy(8);
    const std::string p = put("a.bin", matrix_bytes(2, 4, v));
    {
        const int probe = open(p.c_str(), O_RDONLY);
        ASSERT_GE(probe, 0);
        const bool leases = take_read_lease(probe) == 0;
        close(probe);
        if (!leases) GTEST_SKIP() << "the scratch folder's file system grants no leases";
    }
    const int writer = open(p.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    Matrix m = {};
    io_failure f = {};
    EXPECT_EQ(read_matrix_file(p.c_str(), &m, &f), -1);
    EXPECT_EQ(f.kind, IO_WRITERS);
    EXPECT_EQ(m.block, nullptr);
    input_stream s = {};
    f = {};
    EXPECT_EQ(open_input_stream(p.c_str(), &s, &f), -1);
    EXPECT_EQ(f.kind, IO_WRITERS);
    EXPECT_EQ(s.state, nullptr);

    close(writer);
}

// Where no lease can be had (another user's file), every write to the file
// by a system call while it is read fails the read, also one that puts the
// old bytes back, with the file's times put back too, before the read gets
// there: nothing but the kernel's notice of the write can tell.
TEST_F(ReadPaths, WritesToAnUnleasedFileInUseAreCaught)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    const std::vector<double> v = wavy(4096);
    const std::string p = put("a.bin", matrix_bytes(512, 8, v));
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (int writes : {0, 1}) {
        const int writer = open(p.c_str(), O_RDWR);
        ASSERT_GE(writer, 0);
        int opened[2], go[2];
        ASSERT_EQ(pipe(opened), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The reader: nobody, with no lease on root's file, held after
            // its open until the writer is done.
            alarm(60);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(10);
            input_stream s = {};
            io_failure f = {};
            if (open_input_stream(p.c_str(), &s, &f) != 0 || s.leased) _exit(11);
            char c = 'o';
            if (write(opened[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(12);
            if (plan_input_stream(&s, 4096, &f) != 0) _exit(13);
            struct count {
                static int piece(void *, const Matrix *, size_t) { return 0; }
            };
            if (input_stream_pass(&s, count::piece, nullptr, &f) != 0) _exit(14);
            if (input_stream_settled(&s, &f) != 0) _exit(15);
            const int closed = close_input_stream(&s, &f);
            _exit(closed == 0 ? 0 : f.kind == IO_CHANGED ? 1 : 16);
        }
        close(opened[1]);
        close(go[0]);
        char c = 0;
        EXPECT_EQ(read(opened[0], &c, 1), 1);
        if (writes) {
            // A value changed and put back, and the times with it.
            struct stat before;
            ASSERT_EQ(fstat(writer, &before), 0);
            const double was = v[100], other = -was;
            EXPECT_EQ(pwrite(writer, &other, 8, 8 + 100 * 8), 8);
            EXPECT_EQ(pwrite(writer, &was, 8, 8 + 100 * 8), 8);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            EXPECT_EQ(futimens(writer, times), 0);
        }
        // The writer stays open past the read: its close would be a notice of its own.
        EXPECT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(writer);
        close(opened[0]);
        close(go[1]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), writes) << "writes " << writes;
    }
}

// The guard absorbs faults only inside guarded input mappings: a SIGBUS
// anywhere else (a mapping of its own past the end of its file, or one sent
// by another process) still ends the process as it would without it.
TEST_F(ReadPaths, ASigbusOutsideAGuardedMappingStillEndsTheProcess)
{
    const std::string p = put("short.bin", std::string(100, 'x'));
    for (bool sent : {false, true}) {
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(p.c_str(), O_RDONLY);
            // Two pages of a 100-byte file: the second lies past its end.
            volatile const char *m =
                static_cast<const char *>(mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
            if (m == MAP_FAILED) _exit(2);
            if (sent) kill(getpid(), SIGBUS);
            (void)m[4096];
            _exit(0);  // survived: the guard swallowed what it should not
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (sent ? "sent" : "fault");
#ifndef __SANITIZE_ADDRESS__
        // (AddressSanitizer's own SIGBUS handler, before ours, reports and
        // exits instead.)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << (sent ? "sent" : "fault") << " status "
                                                                          << status;
#endif
    }
}

}  // namespace
