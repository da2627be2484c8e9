#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "output.h"

int write_generated(const char *path, const Matrix *m)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr) {
        fprintf(stderr, "Error: open '%s' for writing failed: %s\n", path, strerror(errno));
        return -1;
    }
    // The caller has checked that both dimensions fit the int32 header.
    const int32_t rows = static_cast<int32_t>(m->rows), cols = static_cast<int32_t>(m->cols);
    if (fwrite(&rows, sizeof rows, 1, f) != 1 || fwrite(&cols, sizeof cols, 1, f) != 1) {
        fprintf(stderr, "Error: writing header to '%s' failed: %s\n", path, strerror(errno));
        fclose(f);
        return -1;
    }
    const size_t expected = m->rows * m->cols;
    const size_t written = fwrite(m->data, sizeof(double), expected, f);
    if (written != expected) {
        fprintf(stderr, "Error: short write: expected %zu doubles, wrote %zu: %s\n", expected, written,
                strerror(errno));
        fclose(f);
        return -1;
    }
    if (fclose(f) != 0) {
        fprintf(stderr, "Error: fclose('%s') failed: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}
