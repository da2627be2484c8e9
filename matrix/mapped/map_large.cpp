#include "map_large.h"
#include "matrix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void *map_once(int fd, size_t offset, size_t length)
{
    // Where the file is not cached yet, the readahead that populating
    // starts brings it in as large pieces.
    return mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(offset));
}

// 1 if the mapping at p is resident and the kernel maps none of it with
// 2 MiB entries, as /proc/self/smaps says; 0 if it maps some that way, or if
// that cannot be told (an emulator's smaps shows nothing resident).
int resident_in_small_pages(const void *p)
{
    FILE *f = fopen("/proc/self/smaps", "re");
    if (f == nullptr) return 0;
    char line[512];
    bool ours = false;
    long rss = -1, pmd = -1;
    const uintptr_t want = reinterpret_cast<uintptr_t>(p);
    while (fgets(line, sizeof line, f) != nullptr && (rss < 0 || pmd < 0)) {
        unsigned long lo = 0, hi = 0;
        // A mapping's first line: "lo-hi perms offset dev inode path".
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, ':') > strchr(line, ' ')) {
            if (ours) break;
            ours = lo == want;
            continue;
        }
        if (ours && strncmp(line, "Rss:", 4) == 0) rss = strtol(line + 4, nullptr, 10);
        if (ours && strncmp(line, "FilePmdMapped:", 14) == 0) pmd = strtol(line + 14, nullptr, 10);
    }
    fclose(f);
    return rss > 0 && pmd == 0 ? 1 : 0;
}

// tmpfs and ramfs keep a file only in the page cache: nothing to read again.
bool lives_in_memory(int fd)
{
    struct statfs sf;
    return fstatfs(fd, &sf) != 0 || sf.f_type == TMPFS_MAGIC || sf.f_type == RAMFS_MAGIC;
}

}  // namespace

void *map_populated(int fd, size_t offset, size_t length)
{
    void *p = map_once(fd, offset, length);
    if (p == MAP_FAILED || length < 2 * LARGE_PAGE_BYTES || !resident_in_small_pages(p) || lives_in_memory(fd)) return p;
    const int saved = errno;
    munmap(p, length);
    // Only clean pages leave the page cache, and no writer can come in
    // while the caller holds its lease: what is read again is what was there.
    fdatasync(fd);
    posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    errno = saved;
    return map_once(fd, offset, length);
}
