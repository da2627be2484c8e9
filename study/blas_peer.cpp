// rowdot-blas: what a user with many cores would run instead of rowdot, as
// the study's peer (rowdot-sweep --peer blas) and the bench's: A mapped
// (read-only, private, every page present) as a careful user maps it, B
// read and C written as rowdot reads and writes them, C = A * B by
// OpenBLAS's cblas_dgemv on THREADS threads, and rowdot's timing line, so
// that the figures set side by side mean the same. OpenBLAS orders each
// row's sum as it likes (split across lanes and threads): its C is close to
// the suite's, not the same bytes. A user's mapping takes no lease: a file
// changed meanwhile is not noticed, and one cut short ends the run with a
// line instead of the process with SIGBUS.
//   rowdot-blas [-t THREADS] A B C
// prints rowdot's TIMING line with p=THREADS OpenBLAS ran, then
//   BLAS kernel=K threads=T config=...
// which names what OpenBLAS picked for this CPU at load time (Debian's
// build picks per CPU, and OPENBLAS_CORETYPE overrides it).
#include <cblas.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "companion_cli.h"
#include "host.h"
#include "matrix.h"
#include "matrix_file.h"
#include "messages.h"

extern "C" void openblas_set_num_threads(int);
extern "C" int openblas_get_num_threads(void);
extern "C" char *openblas_get_corename(void);
extern "C" char *openblas_get_config(void);

namespace {

const char USAGE[] =
    "usage: rowdot-blas [-t THREADS] A B C\n"
    "C = A * B by OpenBLAS's cblas_dgemv on THREADS threads (1 unless told), timed as rowdot times its phases.\n";

// A mapped by hand: its shape, and the mapping (the header's 8 bytes first).
struct mapped_a {
    size_t rows, cols, bytes;
    void *base;
    int fd;
};

// A page of A's mapping cut away by a truncation: one line, and the run
// ends (no lease keeps writers out of a user's mapping).
void cut_short(int)
{
    static const char line[] = "Error: A was cut short while it was read\n";
    ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    _exit(1);
}

// 0 with A mapped, or -1 after one line on stderr.
int map_a(const char *path, mapped_a *a)
{
    a->fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (a->fd < 0 || fstat(a->fd, &st) != 0) {
        fprintf(stderr, "Error: cannot open '%s': %s\n", path, strerror(errno));
        return -1;
    }
    int32_t dims[2] = {0, 0};
    size_t whole = 0;
    // The format's own size rule, which refuses a size past 64 bits.
    if (!S_ISREG(st.st_mode) || pread(a->fd, dims, sizeof dims, 0) != static_cast<ssize_t>(sizeof dims) ||
        dims[0] <= 0 || dims[1] <= 0 ||
        matrix_file_bytes(static_cast<size_t>(dims[0]), static_cast<size_t>(dims[1]), &whole) != 0 ||
        static_cast<uint64_t>(st.st_size) != whole) {
        fprintf(stderr, "Error: '%s' is not a matrix file of positive dimensions whose size matches them\n", path);
        return -1;
    }
    a->rows = static_cast<size_t>(dims[0]);
    a->cols = static_cast<size_t>(dims[1]);
    a->bytes = whole;
    a->base = mmap(nullptr, a->bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, a->fd, 0);
    if (a->base == MAP_FAILED) {
        a->base = nullptr;
        fprintf(stderr, "Error: cannot map '%s': %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

void unmap_a(mapped_a *a)
{
    if (a->base != nullptr) munmap(a->base, a->bytes);
    if (a->fd >= 0) close(a->fd);
    a->base = nullptr;
    a->fd = -1;
}

struct peer_times {
    double read_s, compute_s, write_s, total_s;
};

// 0 with the thread count and where the paths start, or -1.
int parse_command_line(int argc, char **argv, int *threads, int *first)
{
    *threads = 1;
    *first = 1;
    if (argc == 6 && strcmp(argv[1], "-t") == 0) {
        unsigned long long t = 0;
        if (parse_count(argv[2], &t) != 0 || t > 1024) return -1;
        *threads = static_cast<int>(t);
        *first = 3;
    }
    return argc - *first == 3 ? 0 : -1;
}

// The phases as rowdot has them: read (A mapped, B read, C made), compute
// (the BLAS alone), write. 0, or -1 after one line on stderr.
int run(char *const paths[3], mapped_a *A, Matrix *B, Matrix *C, peer_times *t)
{
    const double start = now_sec();
    if (map_a(paths[0], A) != 0 || read_matrix(paths[1], B) != 0) return -1;
    if (B->cols != 1 || B->rows != A->cols) {
        fprintf(stderr, "Error: B is %zu x %zu and A is %zu x %zu: B must be %zu x 1\n", B->rows, B->cols, A->rows,
                A->cols, A->cols);
        return -1;
    }
    if (alloc_matrix(A->rows, 1, C) != 0) {
        fprintf(stderr, "Error: no memory for C (%zu x 1): %s\n", A->rows, strerror(errno));
        return -1;
    }
    const double compute_start = now_sec();
    // The BLAS takes int dimensions; a header's are int32.
    const double *elements = reinterpret_cast<const double *>(static_cast<const char *>(A->base) + 2 * sizeof(int32_t));
    cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(A->rows), static_cast<int>(A->cols), 1.0, elements,
                static_cast<int>(A->cols), B->data, 1, 0.0, C->data, 1);
    const double write_start = now_sec();
    if (check_input(paths[1], B) != 0 || write_matrix(paths[2], C) != 0) return -1;
    const double end = now_sec();
    *t = {compute_start - start, write_start - compute_start, end - write_start, end - start};
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = 0;
    if (answered_without_mpi(argc, argv, "rowdot-blas", USAGE, &status)) return status;
    int threads = 1, first = 1;
    if (parse_command_line(argc, argv, &threads, &first) != 0) {
        fputs(USAGE, stderr);
        return 1;
    }
    struct sigaction bus = {};
    bus.sa_handler = cut_short;
    sigaction(SIGBUS, &bus, nullptr);
    ignore_write_signals();
    openblas_set_num_threads(threads);
    mapped_a A = {0, 0, 0, nullptr, -1};
    Matrix B = {}, C = {};
    peer_times t = {};
    status = 1;
    if (run(argv + first, &A, &B, &C, &t) == 0) {
        const char *core = openblas_get_corename(), *config = openblas_get_config();
        begin_report();
        printf("TIMING total_s=%.9f read_s=%.9f compute_s=%.9f write_s=%.9f m=%zu n=%zu p=%d\n", t.total_s,
               t.read_s, t.compute_s, t.write_s, A.rows, A.cols, openblas_get_num_threads());
        printf("BLAS kernel=%s threads=%d config=%s\n", core != nullptr ? core : "?", openblas_get_num_threads(),
               config != nullptr ? config : "?");
        if (finish_report("Error: ") == 0) status = 0;
    }
    free_matrix(&C);
    free_matrix(&B);
    unmap_a(&A);
    return status;
}
