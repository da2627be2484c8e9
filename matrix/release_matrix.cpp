#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "map_guard.h"
#include "matrix.h"

namespace {


uintptr_t page_up(uintptr_t a) { return (a + page_size() - 1) & ~(page_size() - 1); }

}  // namespace

void free_matrix(Matrix *m)
{
    if (m->storage == MATRIX_MAPPED) {
        unguard_mapping(m->mapping.base);
        if (m->mapping.bytes > 0) munmap(m->mapping.base, m->mapping.bytes);
        close(m->mapping.fd);
    }
    free(m->block);
    memset(m, 0, sizeof *m);
}

void keep_leading_rows(Matrix *m, size_t keep)
{
    if (keep >= m->rows) return;
    const uintptr_t kept_end = page_up(reinterpret_cast<uintptr_t>(m->data + keep * m->cols));
    const int saved = errno;
    if (m->storage == MATRIX_MAPPED) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(m->mapping.base);
        const uintptr_t end = base + m->mapping.bytes;
        if (kept_end < end) {
            shrink_guard(m->mapping.base, kept_end - base);
            munmap(reinterpret_cast<void *>(kept_end), end - kept_end);
            m->mapping.bytes = kept_end - base;
        }
    } else {
        // The block stays allocated as a whole; its dropped pages read as
        // zeros if ever touched again, and cost nothing until then.
        const uintptr_t end = reinterpret_cast<uintptr_t>(m->data + m->rows * m->cols) & ~(page_size() - 1);
        if (kept_end < end) madvise(reinterpret_cast<void *>(kept_end), end - kept_end, MADV_DONTNEED);
    }
    errno = saved;
    m->rows = keep;
}
