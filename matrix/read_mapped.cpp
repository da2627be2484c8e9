// Reading a matrix file by mapping it: the elements stay in the page cache,
// where the file already is, instead of being copied into fresh memory
// (which is what costs on a virtual machine). Only the row table is ours.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "map_guard.h"
#include "map_large.h"
#include "read_steps.h"

namespace {

void drop_mapping(void *base, size_t length, int fd)
{
    unguard_mapping(base);
    if (fd >= 0) close(fd);
    munmap(base, length);
}

}  // namespace

int map_elements(watched_input *in, size_t rows, size_t cols, const int32_t header[2], Matrix *m, io_failure *f)
{
    // Without a lease a writer could change the pages under the kernel;
    // without the guard a truncation after the lease was broken would end
    // the process.
    if (!in->leased || !sigbus_guard_installed()) return 1;
    const int fd = fileno(in->f);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    const size_t length = 8 + rows * cols * sizeof(double);  // sized without overflow already
    // A short file goes the other way, which reports exactly what it lacks.
    if (static_cast<uint64_t>(st.st_size) < length) return 1;

    // Populated now, so that read_s covers bringing the file in and the
    // kernel finds every page in place.
    void *base = map_populated(fd, 0, length);
    if (base == MAP_FAILED) return 1;
    // Writable only after populating (a writable private mapping would be
    // populated by copying every page). Nothing here writes to it, but an
    // RDMA network registers send buffers for writing and refuses read-only
    // memory; it then gets private copies of what it registers. Failing
    // that, read-only still works everywhere else.
    mprotect(base, length, PROT_READ | PROT_WRITE);
    const int kept_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept_fd < 0 || guard_mapping(base, length) != 0) {
        drop_mapping(base, length, kept_fd);
        return 1;
    }
    // The stream read the header under the same lease: the two must agree.
    if (memcmp(base, header, 8) != 0) {
        drop_mapping(base, length, kept_fd);
        return io_fail(f, IO_CHANGED, 0);
    }
    const size_t table_bytes = rows * sizeof(double *);
    double **table = static_cast<double **>(alloc_block(table_bytes));
    if (table == nullptr) {
        f->bytes = table_bytes;
        io_fail(f, IO_NO_MEMORY, errno);
        drop_mapping(base, length, kept_fd);
        return -1;
    }
    populate_range(table, table_bytes);
    layout_rows(table, reinterpret_cast<double *>(static_cast<char *>(base) + 8), rows, cols, m);
    m->storage = MATRIX_MAPPED;
    // The kept descriptor shares the open file, and so the lease, which now
    // lives until the input check or free_matrix.
    m->mapping = {base, length, kept_fd, 1};
    in->leased = 0;
    return 0;
}
