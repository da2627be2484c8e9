// Memory for matrices: page sizes, blocks aligned for large pages, and
// backing a block with memory in one call.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "matrix.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it harmlessly
#endif

namespace {

// Below this a block faults in quickly enough on its own.
const size_t LARGE_BLOCK = size_t{8} << 20;

}  // namespace

size_t page_size()
{
    static const size_t size = [] {
        const long ps = sysconf(_SC_PAGESIZE);
        return ps > 0 ? static_cast<size_t>(ps) : size_t{4096};
    }();
    return size;
}

void *alloc_block(size_t bytes)
{
    if (bytes < LARGE_BLOCK) return malloc(bytes);
    // Aligned to 2 MiB and marked for 2 MiB pages, so the kernel can back it
    // with a few hundred large pages instead of hundreds of thousands of
    // small ones. A hint: if the kernel declines, the block works as usual.
    void *block = nullptr;
    const int rc = posix_memalign(&block, LARGE_PAGE_BYTES, bytes);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    const int saved = errno;
    madvise(block, bytes & ~(page_size() - 1), MADV_HUGEPAGE);
    errno = saved;
    return block;
}

void populate_range(void *start, size_t bytes)
{
    // Faulting a fresh block in one call costs a fraction of taking one page
    // fault per page inside fread or a receive, which is slow on a virtual
    // machine. Only whole pages of a large range; failure changes nothing.
    if (start == nullptr || bytes < LARGE_BLOCK) return;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page_size() - 1) & ~(page_size() - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page_size() - 1);
    const int saved = errno;
    madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
    errno = saved;
}

void populate_matrix(const Matrix *m)
{
    const uintptr_t end = reinterpret_cast<uintptr_t>(m->data + m->rows * m->cols);
    populate_range(m->block, end - reinterpret_cast<uintptr_t>(m->block));
}
