// A file's pages as a record's elements: the mapping, its guard and its
// lease, owned by the record until free_matrix gives them back.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "map_guard.h"
#include "map_large.h"
#include "mapped.h"

namespace {

// Maps `length` bytes of fd from `offset` (page-aligned) into *out, fd
// holding a read lease that the mapping takes over through a descriptor of
// its own. 0, or -1 (errno set) with nothing held.
int map_file_range(int fd, size_t offset, size_t length, int present, mapped_file *out)
{
    *out = {};
    void *base = map_read_only(fd, offset, length, present);
    if (base == MAP_FAILED) return -1;
    // Writable only after populating (a writable private mapping would be
    // populated by copying every page; read faults map the page cache's own
    // pages, as here). Nothing here writes to it, but an
    // RDMA network registers send buffers for writing and refuses read-only
    // memory; it then gets private copies of what it registers. Failing
    // that, read-only still works everywhere else.
    mprotect(base, length, PROT_READ | PROT_WRITE);
    const int kept_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept_fd < 0 || guard_mapping(base, length) != 0) {
        const int saved = errno;
        if (kept_fd >= 0) close(kept_fd);
        munmap(base, length);
        errno = saved;
        return -1;
    }
    // The kept descriptor shares the open file, and so the lease.
    *out = {base, length, kept_fd, 1};
    return 0;
}

// Unmaps, stops guarding and closes (which ends a lease not given back).
void unmap_file(mapped_file *mf)
{
    if (mf->base != nullptr) {
        unguard_mapping(mf->base);
        if (mf->bytes > 0) munmap(mf->base, mf->bytes);
        close(mf->fd);
    }
    *mf = {};
}

void unmap_after(mapped_file *mf, const void *end)
{
    const uintptr_t page = page_size();
    const uintptr_t base = reinterpret_cast<uintptr_t>(mf->base);
    const uintptr_t kept_end = (reinterpret_cast<uintptr_t>(end) + page - 1) & ~(page - 1),
                    mapped_end = base + mf->bytes;
    if (kept_end >= mapped_end) return;
    const int saved = errno;
    shrink_guard(mf->base, kept_end - base);
    munmap(reinterpret_cast<void *>(kept_end), mapped_end - kept_end);
    errno = saved;
    mf->bytes = kept_end - base;
}

void unmap_and_free(mapped_file *mf)
{
    unmap_file(mf);
    free(mf);
}

const mapping_hooks hooks = {unmap_after, unmap_and_free};

}  // namespace

int map_matrix_rows(int fd, uint64_t offset, size_t rows, size_t cols, const void *leading, size_t leading_bytes,
                    int present, Matrix *out)
{
    *out = {};
    // Sized by the caller's checked header: no overflow for 31-bit shapes.
    const size_t page = page_size(), start = offset & ~(page - 1);
    const size_t length = offset + rows * cols * sizeof(double) - start;
    // Without room for this small record the file is copied instead, which
    // then says what it could not have.
    mapped_file *mf = static_cast<mapped_file *>(calloc(1, sizeof *mf));
    if (mf == nullptr) return 1;
    if (map_file_range(fd, start, length, present, mf) != 0) {
        free(mf);
        return 1;
    }
    char *const first = static_cast<char *>(mf->base) + (offset - start);
    if (leading_bytes > 0 && memcmp(first - leading_bytes, leading, leading_bytes) != 0) {
        unmap_and_free(mf);
        return 2;
    }
    const size_t table_bytes = rows * sizeof(double *);
    double **table = static_cast<double **>(alloc_block(table_bytes));
    if (table == nullptr) {
        const int saved = errno;
        unmap_and_free(mf);
        errno = saved;
        return -1;
    }
    populate_range(table, table_bytes);
    layout_rows(table, reinterpret_cast<double *>(first), rows, cols, out);
    out->storage = MATRIX_MAPPED;
    out->mapping = mf;
    out->hooks = &hooks;
    return 0;
}

void bring_in_rows(const Matrix *m, size_t first, size_t count)
{
    if (m->storage != MATRIX_MAPPED || count == 0 || first + count > m->rows) return;
    const uintptr_t page = page_size();
    const uintptr_t lo = reinterpret_cast<uintptr_t>(m->row_ptr[first]) & ~(page - 1);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(m->row_ptr[first + count - 1] + m->cols);
#ifdef MADV_POPULATE_READ
    const int saved = errno;
    madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_POPULATE_READ);
    errno = saved;
#else
    (void)lo;
    (void)hi;
#endif
}

int mapped_file_verdict(mapped_file *mf)
{
    if (!mf->leased) return 0;
    mf->leased = 0;
    // Both verdicts are taken: the lease must go back in any case.
    const int lease_kept = give_back_lease(mf->fd) == 0;
    return mapping_faulted(mf->base) || !lease_kept ? -1 : 0;
}
