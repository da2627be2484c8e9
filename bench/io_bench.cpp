// The straightforward versions of each I/O phase, as baselines for
// bench/run.sh, and the library's own reader and writer timed the same way.
//   io_bench read-plain FILE        one fread into a fresh malloc block
//   io_bench read-faulted FILE      the same into a block already written once
//   io_bench read-lib FILE          read_matrix
//   io_bench write-lib FILE OUT     write_matrix of FILE's matrix (read untimed)
//   io_bench write-plain FILE OUT   one fwrite of a fresh malloc block holding it
//   io_bench fill-plain R C L U OUT srand/rand loop, one fwrite (timed whole)
// Each prints "seconds=S" for the timed part.
//   io_bench large-share FILE       the share of FILE that a populated
//                                   mapping gets in 2 MiB entries ("share=F")
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host.h"
#include "matrix.h"
#include "matrix_input.h"
#include "messages.h"

namespace {

int read_plain(const char *path, bool prefault)
{
    FILE *f = fopen(path, "rb");
    int32_t dims[2];
    if (f == nullptr || fread(dims, 4, 2, f) != 2) return 1;
    const size_t count = static_cast<size_t>(dims[0]) * static_cast<size_t>(dims[1]);
    const size_t bytes = count * 8 + static_cast<size_t>(dims[0]) * 8;
    double start = now_sec();
    char *block = static_cast<char *>(malloc(bytes));
    if (block == nullptr) return 1;
    if (prefault) {
        memset(block, 1, bytes);  // not 0: malloc+memset(0) may become calloc
        start = now_sec();
    }
    const size_t got = fread(block + static_cast<size_t>(dims[0]) * 8, 8, count, f);
    const double s = now_sec() - start;
    fclose(f);
    free(block);
    printf("seconds=%.6f\n", s);
    return got == count ? 0 : 1;
}

int write_plain(const char *path, const char *out)
{
    FILE *f = fopen(path, "rb");
    int32_t dims[2];
    if (f == nullptr || fread(dims, 4, 2, f) != 2) return 1;
    const size_t count = static_cast<size_t>(dims[0]) * static_cast<size_t>(dims[1]);
    double *data = static_cast<double *>(malloc(count * 8));
    if (data == nullptr || fread(data, 8, count, f) != count) return 1;
    fclose(f);
    const double start = now_sec();
    FILE *o = fopen(out, "wb");
    const bool ok = o != nullptr && fwrite(dims, 4, 2, o) == 2 && fwrite(data, 8, count, o) == count;
    if (o == nullptr || fclose(o) != 0 || !ok) return 1;
    printf("seconds=%.6f\n", now_sec() - start);
    free(data);
    return 0;
}

int fill_plain(int rows, int cols, double lower, double upper, const char *path)
{
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    const double start = now_sec();
    double *data = static_cast<double *>(malloc(count * 8));
    if (data == nullptr) return 1;
    srand(static_cast<unsigned>(time(nullptr)));
    for (size_t k = 0; k < count; k++)
        data[k] = (upper - lower) * (static_cast<double>(rand()) / 2147483647.0) + lower;
    FILE *f = fopen(path, "wb");
    const int32_t dims[2] = {rows, cols};
    const bool ok = f != nullptr && fwrite(dims, 4, 2, f) == 2 && fwrite(data, 8, count, f) == count;
    if (f != nullptr && fclose(f) != 0) return 1;
    free(data);
    printf("seconds=%.6f\n", now_sec() - start);
    return ok ? 0 : 1;
}

// What /proc/self/smaps says of the mapping that starts at p: FilePmdMapped
// over Rss.
int large_share(const char *path)
{
    const int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) return 1;
    FILE *f = fopen("/proc/self/smaps", "r");
    char line[512];
    bool ours = false;
    long rss = -1, pmd = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, ':') > strchr(line, ' ')) {
            if (ours) break;
            ours = lo == reinterpret_cast<uintptr_t>(p);
        } else if (ours && strncmp(line, "Rss:", 4) == 0) {
            rss = strtol(line + 4, nullptr, 10);
        } else if (ours && strncmp(line, "FilePmdMapped:", 14) == 0) {
            pmd = strtol(line + 14, nullptr, 10);
        }
    }
    if (f != nullptr) fclose(f);
    munmap(p, static_cast<size_t>(st.st_size));
    close(fd);
    if (rss <= 0 || pmd < 0) return 1;
    printf("share=%.2f\n", static_cast<double>(pmd) / static_cast<double>(rss));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "read-plain") == 0) return read_plain(argv[2], false);
    if (argc == 3 && strcmp(argv[1], "read-faulted") == 0) return read_plain(argv[2], true);
    if (argc == 3 && strcmp(argv[1], "read-lib") == 0) {
        Matrix m = {};
        const double start = now_sec();
        if (read_matrix(argv[2], &m) != 0) return 1;
        printf("seconds=%.6f\n", now_sec() - start);
        free_matrix(&m);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "write-lib") == 0) {
        Matrix m = {};
        if (read_matrix(argv[2], &m) != 0) return 1;
        const double start = now_sec();
        const int rc = write_matrix(argv[3], &m);
        printf("seconds=%.6f\n", now_sec() - start);
        free_matrix(&m);
        return rc == 0 ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "write-plain") == 0) return write_plain(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "large-share") == 0) return large_share(argv[2]);
    if (argc == 7 && strcmp(argv[1], "fill-plain") == 0)
        return fill_plain(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), atof(argv[5]), argv[6]);
    fprintf(stderr, "usage: see the comment at the top of bench/io_bench.cpp\n");
    return 2;
}
