// What a careful user writes instead of rowdot, as its peer in
// bench/writers.sh and bench/one_node.sh: A mapped (read-only, private,
// every page present), B read with fread, OpenBLAS's cblas_dgemv on T
// threads (one unless told; it orders each row's sum as it likes), C
// written with one fwrite. Timed as rowdot times its total: from opening A
// to closing C.
//   mmap_dgemv [-t T] A B C     prints "seconds=S", then
//                               "corename=K threads=T config=..."
// The second line says what OpenBLAS really ran: Debian's build picks its
// kernel per CPU at load time (and OPENBLAS_CORETYPE overrides the pick), and
// may run fewer threads than asked.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cblas.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"

extern "C" void openblas_set_num_threads(int);
extern "C" int openblas_get_num_threads(void);
extern "C" char *openblas_get_corename(void);
extern "C" char *openblas_get_config(void);

namespace {

// The thread count of "-t T": 0 for a whole decimal number from 1 to 1024,
// else -1.
int parse_threads(const char *text, int *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 1024) return -1;
    *out = static_cast<int>(v);
    return 0;
}

int run(const char *a_path, const char *b_path, const char *c_path)
{
    const int fd = open(a_path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    void *a = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (a == MAP_FAILED) return 1;
    int32_t dims[2], bdims[2];
    memcpy(dims, a, sizeof dims);
    const size_t m = static_cast<size_t>(dims[0]), n = static_cast<size_t>(dims[1]);
    FILE *bf = fopen(b_path, "rb");
    if (bf == nullptr || fread(bdims, 4, 2, bf) != 2 || static_cast<size_t>(bdims[0]) != n) return 1;
    double *b = static_cast<double *>(malloc(n * sizeof(double)));
    double *c = static_cast<double *>(malloc(m * sizeof(double)));
    if (b == nullptr || c == nullptr || fread(b, sizeof(double), n, bf) != n) return 1;
    fclose(bf);
    cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), 1.0,
                reinterpret_cast<const double *>(static_cast<const char *>(a) + 8), static_cast<int>(n), b, 1, 0.0, c,
                1);
    FILE *cf = fopen(c_path, "wb");
    const int32_t cdims[2] = {dims[0], 1};
    if (cf == nullptr || fwrite(cdims, 4, 2, cf) != 2 || fwrite(c, sizeof(double), m, cf) != m || fclose(cf) != 0)
        return 1;
    munmap(a, static_cast<size_t>(st.st_size));
    close(fd);
    free(b);
    free(c);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // One thread unless told, as rowdot has.
    int threads = 1, first = 1;
    if (argc == 6 && strcmp(argv[1], "-t") == 0 && parse_threads(argv[2], &threads) == 0) first = 3;
    if (argc - first != 3) {
        fprintf(stderr, "usage: mmap_dgemv [-t THREADS] A B C\n");
        return 2;
    }
    openblas_set_num_threads(threads);
    const double start = now_sec();
    if (run(argv[first], argv[first + 1], argv[first + 2]) != 0) {
        fprintf(stderr, "mmap_dgemv: failed\n");
        return 1;
    }
    const double seconds = now_sec() - start;
    const char *core = openblas_get_corename(), *config = openblas_get_config();
    printf("seconds=%.6f\n", seconds);
    printf("corename=%s threads=%d config=%s\n", core != nullptr ? core : "?", openblas_get_num_threads(),
           config != nullptr ? config : "?");
    return 0;
}
