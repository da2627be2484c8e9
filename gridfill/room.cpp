#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "matrix.h"
#include "room.h"

int matrix_file_bytes(size_t rows, size_t cols, size_t *bytes)
{
    size_t count, payload;
    if (mul_size_t(rows, cols, &count) || mul_size_t(count, sizeof(double), &payload) ||
        add_size_t(payload, 2 * sizeof(int32_t), bytes))
        return -1;
    return 0;
}

unsigned long long free_bytes_for(const struct statvfs *fs, const struct stat *existing)
{
    unsigned long long bytes, back;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(fs->f_bavail),
                               static_cast<unsigned long long>(fs->f_frsize), &bytes))
        return ULLONG_MAX;
    if (existing == nullptr) return bytes;
    // st_blocks counts 512-byte units whatever the file system's block size.
    if (existing->st_blocks < 0 ||
        __builtin_mul_overflow(static_cast<unsigned long long>(existing->st_blocks), 512ull, &back) ||
        __builtin_add_overflow(bytes, back, &bytes))
        return ULLONG_MAX;
    return bytes;
}

namespace {

// The folder a new file at path goes into; null for an empty path or when
// no memory is left. The caller frees it.
char *parent_folder(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (path[0] == '\0') return nullptr;
    if (slash == nullptr) return strdup(".");
    return strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path));
}

// Fills *free_bytes with what the file system holding path (or, for a new
// file, its folder) has for it. Returns 0, or -1 when that cannot be told.
int room_on_file_system(const char *path, const struct stat *existing, unsigned long long *free_bytes)
{
    struct statvfs fs;
    int rc;
    if (existing != nullptr) {
        rc = statvfs(path, &fs);
    } else {
        char *folder = parent_folder(path);
        rc = folder != nullptr ? statvfs(folder, &fs) : -1;
        free(folder);
    }
    if (rc != 0) return -1;
    *free_bytes = free_bytes_for(&fs, existing);
    return 0;
}

}  // namespace

int check_room(const char *path, size_t bytes)
{
    struct stat st;
    const int exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return 0;
    // Anything but a plain "no such file" (a path through a file, a folder
    // that may not be read) is the open's to report; so is a dangling link,
    // whose file would be created somewhere else.
    if (!exists && (errno != ENOENT || lstat(path, &st) == 0)) return 0;

    unsigned long long available = 0;
    if (room_on_file_system(path, exists ? &st : nullptr, &available) == 0 && bytes > available) {
        fprintf(stderr, "Error: '%s' needs %zu bytes but only %llu bytes are available on its file system\n",
                path, bytes, available);
        return -1;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur) {
        fprintf(stderr, "Error: '%s' needs %zu bytes but the file-size limit (ulimit -f) allows only %llu bytes\n",
                path, bytes, static_cast<unsigned long long>(limit.rlim_cur));
        return -1;
    }
    return 0;
}
