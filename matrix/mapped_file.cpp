#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "input_lease.h"
#include "map_guard.h"
#include "map_large.h"
#include "matrix.h"

int map_file_range(int fd, size_t offset, size_t length, mapped_file *out)
{
    *out = {};
    void *base = map_populated(fd, offset, length);
    if (base == MAP_FAILED) return -1;
    // Writable only after populating (a writable private mapping would be
    // populated by copying every page). Nothing here writes to it, but an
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

void shrink_mapped_file(mapped_file *mf, size_t keep)
{
    const uintptr_t page = page_size();
    const uintptr_t base = reinterpret_cast<uintptr_t>(mf->base);
    const uintptr_t kept_end = (base + keep + page - 1) & ~(page - 1), end = base + mf->bytes;
    if (kept_end >= end) return;
    const int saved = errno;
    shrink_guard(mf->base, kept_end - base);
    munmap(reinterpret_cast<void *>(kept_end), end - kept_end);
    errno = saved;
    mf->bytes = kept_end - base;
}

int mapped_file_verdict(mapped_file *mf)
{
    if (!mf->leased) return 0;
    mf->leased = 0;
    // Both verdicts are taken: the lease must go back in any case.
    const int lease_kept = give_back_lease(mf->fd) == 0;
    return mapping_faulted(mf->base) || !lease_kept ? -1 : 0;
}

void unmap_file(mapped_file *mf)
{
    if (mf->base != nullptr) {
        unguard_mapping(mf->base);
        if (mf->bytes > 0) munmap(mf->base, mf->bytes);
        close(mf->fd);
    }
    *mf = {};
}
