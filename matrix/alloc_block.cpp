#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "matrix.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it harmlessly
#endif

namespace {

const size_t HUGE_PAGE = size_t{2} << 20;
// Below this a block faults in quickly enough on its own.
const size_t PREFAULT_MIN = size_t{8} << 20;

}  // namespace

void *alloc_block(size_t bytes)
{
    if (bytes < PREFAULT_MIN) return malloc(bytes);
    // A fresh block would otherwise be faulted in one 4 KiB page at a time
    // by whatever first writes it (fread, a scatter, the fill), at several
    // microseconds a fault on a virtual machine. Asking for 2 MiB pages and
    // populating them in one call does the same work in bulk. Both requests
    // are hints: if the kernel declines, the block still works as usual.
    void *block = nullptr;
    const int rc = posix_memalign(&block, HUGE_PAGE, bytes);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    const size_t whole_pages = bytes & ~(size_t{4096} - 1);
    const int saved = errno;
    madvise(block, whole_pages, MADV_HUGEPAGE);
    madvise(block, whole_pages, MADV_POPULATE_WRITE);
    errno = saved;
    return block;
}
