#include "map_large.h"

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

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace {

const size_t HUGE_PAGE = size_t{2} << 20;

void *map_once(int fd, size_t offset, size_t length)
{
    void *p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return p;
    // Before the first fault: readahead for this mapping then brings the
    // file in as 2 MiB pieces where it is not cached yet.
    madvise(p, length, MADV_HUGEPAGE);
    if (madvise(p, length, MADV_POPULATE_READ) != 0) {
        // An older kernel: one touch per page does the same.
        const long page = sysconf(_SC_PAGESIZE);
        volatile const char *c = static_cast<const char *>(p);
        for (size_t at = 0; at < length; at += static_cast<size_t>(page)) (void)c[at];
    }
    return p;
}

// Kilobytes of the mapping at p that the kernel maps with 2 MiB entries, as
// /proc/self/smaps says; -1 if it cannot be told.
long pmd_mapped_kb(const void *p)
{
    FILE *f = fopen("/proc/self/smaps", "re");
    if (f == nullptr) return -1;
    char line[512];
    bool ours = false;
    long kb = -1;
    const uintptr_t want = reinterpret_cast<uintptr_t>(p);
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        // A mapping's first line: "lo-hi perms offset dev inode path".
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, ':') > strchr(line, ' ')) {
            ours = lo == want;
            continue;
        }
        if (ours && strncmp(line, "FilePmdMapped:", 14) == 0) {
            kb = strtol(line + 14, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kb;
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
    if (p == MAP_FAILED || length < 2 * HUGE_PAGE || pmd_mapped_kb(p) != 0 || lives_in_memory(fd)) return p;
    const int saved = errno;
    munmap(p, length);
    // Only clean pages leave the page cache, and no writer can come in
    // while the caller holds its lease: what is read again is what was there.
    fdatasync(fd);
    posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    errno = saved;
    return map_once(fd, offset, length);
}
