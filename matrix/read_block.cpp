// Reading a matrix file's elements into memory of our own: the way for any
// file that cannot be mapped whole (a pipe, a file shorter than its header
// claims, a file that refuses to be mapped).
#include <sys/stat.h>

#include <cstdlib>

#include "read_steps.h"

namespace {

// Bytes of elements the file can still supply; 0 when that is unknown (a
// pipe) or nothing.
size_t available_bytes(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 8) return 0;
    return static_cast<size_t>(st.st_size) - 8;
}

}  // namespace

int read_into_block(const io_variant &v, watched_input *in, const char *path, size_t rows, size_t cols,
                    size_t total, Matrix *m)
{
    FILE *f = in->f;
    void *block = alloc_block(total);
    if (block == nullptr) {
        v.report_no_memory(path, total, rows, cols);
        return -1;
    }
    // Nothing of the block is touched before the file has delivered: a
    // header may claim far more than the file holds, and only what arrives
    // may cost memory (the row table is written last for that reason).
    const size_t table = rows * sizeof(double *);
    const size_t count = rows * cols;
    double *data = reinterpret_cast<double *>(static_cast<char *>(block) + table);
    const size_t available = available_bytes(f), wanted = count * sizeof(double);
    populate_range(data, available < wanted ? available : wanted);

    const size_t got = fread(data, sizeof(double), count, f);
    if (got != count) {
        fprintf(stderr, v.short_read, path, count, got, read_failure_reason(f));
        free(block);
        return -1;
    }
    // A regular file written to during the read would leave a mix of old
    // and new elements.
    if (end_watch(in) != 0) {
        fprintf(stderr, v.changed, path);
        free(block);
        return -1;
    }
    populate_range(block, table);
    layout_matrix(block, rows, cols, m);
    return 0;
}
