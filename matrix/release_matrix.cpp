#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "matrix.h"

void free_matrix(Matrix *m)
{
    if (m->storage == MATRIX_MAPPED) unmap_file(&m->mapping);
    free(m->block);
    memset(m, 0, sizeof *m);
}

void keep_leading_rows(Matrix *m, size_t keep)
{
    if (keep >= m->rows) return;
    const uintptr_t kept_end = reinterpret_cast<uintptr_t>(m->data + keep * m->cols);
    if (m->storage == MATRIX_MAPPED) {
        shrink_mapped_file(&m->mapping, kept_end - reinterpret_cast<uintptr_t>(m->mapping.base));
    } else {
        // The block stays allocated as a whole; its dropped pages read as
        // zeros if ever touched again, and cost nothing until then.
        const uintptr_t page = page_size();
        const uintptr_t first = (kept_end + page - 1) & ~(page - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(m->data + m->rows * m->cols) & ~(page - 1);
        const int saved = errno;
        if (first < end) madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
        errno = saved;
    }
    m->rows = keep;
}
