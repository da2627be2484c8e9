// Writing a matrix file, and whether it can be stored before anything is
// truncated. An output that is one of the run's inputs is written beside it
// and renamed over it once whole: a write that fails part-way (a disk that
// fills meanwhile) then keeps the input.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"

namespace {

// As many links as Linux itself follows in one lookup before ELOOP.
const int MAX_LINK_HOPS = 40;

// Where the link at `link` leads: its target, read from the link's folder
// if relative. Null if it cannot be read or no memory is left; the caller
// frees it.
char *link_target(const char *link)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) == sizeof target) return nullptr;
    target[n] = '\0';
    const char *slash = strrchr(link, '/');
    if (target[0] == '/' || slash == nullptr) return strdup(target);
    const size_t folder = static_cast<size_t>(slash - link) + 1;  // the slash kept
    char *joined = static_cast<char *>(malloc(folder + static_cast<size_t>(n) + 1));
    if (joined == nullptr) return nullptr;
    memcpy(joined, link, folder);
    memcpy(joined + folder, target, static_cast<size_t>(n) + 1);
    return joined;
}

// Where the open of path, which names nothing there yet, creates the file:
// path, or the end of the chain of links it names (the open creates a
// dangling link's target). Null where that cannot be told (a link that
// cannot be read, more links than the open follows); the caller frees it.
char *created_name(const char *path)
{
    char *at = strdup(path);
    for (int hop = 0; at != nullptr; hop++) {
        struct stat st;
        if (lstat(at, &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        char *next = hop < MAX_LINK_HOPS ? link_target(at) : nullptr;
        free(at);
        at = next;
    }
    return nullptr;
}

// The folder a new file named `name` goes into; null for an empty name or
// when no memory is left. The caller frees it.
char *folder_of(const char *name)
{
    const char *slash = strrchr(name, '/');
    if (name[0] == '\0') return nullptr;
    if (slash == nullptr) return strdup(".");
    return strndup(name, slash == name ? 1 : static_cast<size_t>(slash - name));
}

// What the file system holding `name` (or, for a new file, its folder) has
// for it in *room. 0, or -1 when that cannot be told.
int room_on_file_system(const char *name, const struct stat *existing, unsigned long long *room)
{
    struct statvfs fs;
    int rc;
    if (existing != nullptr) {
        rc = statvfs(name, &fs);
    } else {
        char *folder = folder_of(name);
        rc = folder != nullptr ? statvfs(folder, &fs) : -1;
        free(folder);
    }
    // A file system that reports no size (proc, sysfs) stores no file of
    // ours: what the open or the write says is the reason.
    if (rc != 0 || fs.f_blocks == 0) return -1;
    *room = free_bytes_for(&fs, existing);
    return 0;
}

int no_room(io_failure *f, size_t bytes, unsigned long long room, int why)
{
    f->bytes = bytes;
    f->done = room > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(room);
    return io_fail(f, IO_NO_ROOM, why);
}

// The file at name (existing: its stat; null for a new one) against the
// room on its file system and the file-size limit.
int check_bounds(const char *name, const struct stat *existing, size_t bytes, io_failure *f)
{
    unsigned long long room = 0;
    if (room_on_file_system(name, existing, &room) != 0) return 0;
    if (bytes > room) return no_room(f, bytes, room, ENOSPC);
    // The limit would stop the write part-way, after the open has truncated
    // the file.
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && bytes > lim.rlim_cur)
        return no_room(f, bytes, lim.rlim_cur, EFBIG);
    return 0;
}

}  // namespace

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

int check_write_room(const char *path, size_t bytes, io_failure *f)
{
    // What is there is found as the open finds it, links of /proc included
    // (/dev/stdout leads to "pipe:[...]", which is no name to follow).
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return 0;
        // An input stays whole until its replacement is: nothing given back.
        if (!is_input_file(&st)) return check_bounds(path, &st, bytes, f);
        char *real = realpath(path, nullptr);
        const int rc = real != nullptr ? check_bounds(real, nullptr, bytes, f) : 0;
        free(real);
        return rc;
    }
    // Anything but a plain "no such file" (a path through a file, a folder
    // that may not be searched, a loop of links) is the open's to report.
    if (errno != ENOENT) return 0;
    char *name = created_name(path);
    const int rc = name != nullptr ? check_bounds(name, nullptr, bytes, f) : 0;
    free(name);
    return rc;
}

namespace {

// The header and the elements, flushed: every byte has reached the file
// once this returns 0 (out stays open).
int write_rows(FILE *out, const Matrix *m, io_failure *f)
{
    unsigned char header[MATRIX_HEADER_BYTES];
    encode_matrix_header(m->rows, m->cols, header);
    if (fwrite(header, 1, sizeof header, out) != sizeof header) return io_fail(f, IO_WRITE_HEADER, errno);
    f->expected = m->rows * m->cols;
    f->done = fwrite(m->data, sizeof(double), f->expected, out);
    if (f->done != f->expected) return io_fail(f, IO_SHORT_WRITE, errno);
    // Buffered bytes reach the file only here: a failing flush lost data.
    if (fflush(out) != 0) return io_fail(f, IO_WRITE_CLOSE, errno);
    return 0;
}

// A name beside `real` that nothing has: real.new-<pid>-<k>. Null when no
// memory is left; the caller frees it.
char *fresh_name_beside(const char *real)
{
    const size_t room = strlen(real) + 48;
    char *name = static_cast<char *>(malloc(room));
    if (name == nullptr) return nullptr;
    for (unsigned k = 0;; k++) {
        snprintf(name, room, "%s.new-%ld-%u", real, static_cast<long>(getpid()), k);
        struct stat st;
        if (lstat(name, &st) != 0 && errno == ENOENT) return name;
        if (k == 1000) {
            free(name);
            errno = EEXIST;
            return nullptr;
        }
    }
}

// Replaces the input that the regular file `real` (no link) is by m:
// written into a file of its own in the same folder with the input's mode
// (and, for root, its owner), then renamed over it. A file without a name
// until it is whole (O_TMPFILE) where the file system has them, so that
// nothing is left behind however the write ends; else a named one, removed
// if the write fails.
int replace_input(const char *real, const struct stat *input, const Matrix *m, io_failure *f)
{
    const mode_t mode = input->st_mode & 07777;
    char *folder = folder_of(real);
    if (folder == nullptr) return io_fail(f, IO_WRITE_OPEN, ENOMEM);
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    free(folder);
    const bool unnamed = fd >= 0;
    char *name = unnamed ? nullptr : fresh_name_beside(real);
    if (!unnamed) {
        if (name == nullptr) return io_fail(f, IO_WRITE_OPEN, errno);
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            const int saved = errno;
            free(name);
            return io_fail(f, IO_WRITE_OPEN, saved);
        }
    }
    // The mode as the input had it, whatever the umask; root keeps its
    // owner (where that fails, the file stays root's: no reason to refuse).
    int rc = fchmod(fd, mode) == 0 ? 0 : io_fail(f, IO_WRITE_OPEN, errno);
    if (rc == 0 && geteuid() == 0 && fchown(fd, input->st_uid, input->st_gid) != 0) {
        // The new file stays root's.
    }
    FILE *out = rc == 0 ? fdopen(fd, "wb") : nullptr;
    if (rc == 0 && out == nullptr) rc = io_fail(f, IO_WRITE_OPEN, errno);
    if (rc == 0) rc = write_rows(out, m, f);
    if (rc == 0 && unnamed) {
        // Whole: a name of its own, from the descriptor, before it goes.
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        name = fresh_name_beside(real);
        if (name == nullptr || linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) {
            rc = io_fail(f, IO_WRITE_REPLACE, errno);
            free(name);
            name = nullptr;
        }
    }
    if (out != nullptr ? fclose(out) != 0 : close(fd) != 0) {
        if (rc == 0) rc = io_fail(f, IO_WRITE_CLOSE, errno);
    }
    if (rc == 0 && rename(name, real) != 0) rc = io_fail(f, IO_WRITE_REPLACE, errno);
    if (rc != 0 && name != nullptr) unlink(name);
    free(name);
    return rc;
}

}  // namespace

int write_matrix_file(const char *path, const Matrix *m, io_failure *f)
{
    f->rows = m->rows;
    f->cols = m->cols;
    if (m->rows > INT32_MAX || m->cols > INT32_MAX) return io_fail(f, IO_WRITE_DIMS, 0);
    // Asked right before the open: what is there now is what it truncates.
    size_t bytes = 0;
    if (matrix_file_bytes(m->rows, m->cols, &bytes) != 0) return io_fail(f, IO_WRITE_DIMS, 0);
    if (check_write_room(path, bytes, f) != 0) return -1;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && is_input_file(&st)) {
        char *real = realpath(path, nullptr);
        if (real == nullptr) return io_fail(f, IO_WRITE_OPEN, errno);
        const int rc = replace_input(real, &st, m, f);
        free(real);
        return rc;
    }
    FILE *out = fopen(path, "wb");
    if (out == nullptr) return io_fail(f, IO_WRITE_OPEN, errno);
    const int rc = write_rows(out, m, f);
    if (fclose(out) != 0 && rc == 0) return io_fail(f, IO_WRITE_CLOSE, errno);
    return rc;
}

int matrix_file_bytes(size_t rows, size_t cols, size_t *bytes)
{
    size_t count, payload;
    if (mul_size_t(rows, cols, &count) || mul_size_t(count, sizeof(double), &payload) ||
        add_size_t(payload, MATRIX_HEADER_BYTES, bytes))
        return -1;
    return 0;
}

void encode_matrix_header(size_t rows, size_t cols, void *out)
{
    const int32_t header[2] = {static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
    memcpy(out, header, sizeof header);
}
