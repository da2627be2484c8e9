#include "map_guard.h"
#include "map_large.h"
#include "mapped.h"
#include "matrix.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The Rss and FilePmdMapped of the mapping that starts at p, in KiB, as
// /proc/self/smaps says; -1 for what it does not say.
void smaps_of(const void *p, long *rss, long *pmd)
{
    *rss = *pmd = -1;
    FILE *f = fopen("/proc/self/smaps", "re");
    if (f == nullptr) return;
    char line[512];
    bool ours = false;
    const uintptr_t want = reinterpret_cast<uintptr_t>(p);
    while (fgets(line, sizeof line, f) != nullptr && (*rss < 0 || *pmd < 0)) {
        unsigned long lo = 0, hi = 0;
        // A mapping's first line: "lo-hi perms offset dev inode path".
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, ':') > strchr(line, ' ')) {
            if (ours) break;
            ours = lo == want;
            continue;
        }
        if (ours && strncmp(line, "Rss:", 4) == 0) *rss = strtol(line + 4, nullptr, 10);
        if (ours && strncmp(line, "FilePmdMapped:", 14) == 0) *pmd = strtol(line + 14, nullptr, 10);
    }
    fclose(f);
}

// The k-th of n pieces to look at among `pieces` (n < pieces): one in each
// of n equal strata, at a place within it that the golden ratio spreads, so
// that no two are the same piece and no stride of a power of two in how the
// file was written (every 8 MiB, every 64 MiB) lines up with the sample.
size_t sample_piece(size_t k, size_t n, size_t pieces)
{
    const size_t lo = k * pieces / n, hi = (k + 1) * pieces / n;
    const double step = 0.6180339887498949 * static_cast<double>(k);
    const double within = step - static_cast<double>(static_cast<uint64_t>(step));
    return lo + static_cast<size_t>(within * static_cast<double>(hi - lo));
}

}  // namespace

void *map_read_only(int fd, size_t offset, size_t length, int present)
{
    return mmap(nullptr, length, PROT_READ, MAP_PRIVATE | (present ? MAP_POPULATE : 0), fd,
                static_cast<off_t>(offset));
}

int sample_large_pages(int fd, uint64_t offset, size_t length, size_t *large, size_t *sampled)
{
    *large = *sampled = 0;
    // Whole 2 MiB pieces of the file inside the range: only those can be
    // mapped with one entry each.
    const uint64_t first = (offset + LARGE_PAGE_BYTES - 1) / LARGE_PAGE_BYTES;
    const uint64_t end = (offset + length) / LARGE_PAGE_BYTES;
    struct stat st;
    if (end <= first || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < end * LARGE_PAGE_BYTES) return -1;
    const size_t pieces = static_cast<size_t>(end - first), bytes = pieces * LARGE_PAGE_BYTES;
    // Not populated: only the pages touched below are mapped.
    char *at = static_cast<char *>(
        mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(first * LARGE_PAGE_BYTES)));
    if (at == MAP_FAILED) return -1;
    // The file may be cut short while we look (an O_TRUNC open, even one for
    // reading only, breaks no lease): a page past its new end reads as zero
    // here instead of ending the process, and nothing can then be told.
    if (guard_mapping(at, bytes) != 0) {
        munmap(at, bytes);
        return -1;
    }
    const size_t n = pieces < LARGE_PAGE_SAMPLES ? pieces : LARGE_PAGE_SAMPLES;
    volatile char sink = 0;
    size_t touched = 0;
    for (size_t k = 0; k < n; k++) {
        char *piece = at + (n == pieces ? k : sample_piece(k, n, pieces)) * LARGE_PAGE_BYTES;
        // A piece's first page: the kernel maps a large piece with one entry
        // only from a fault at its start. Nothing is read from disk here:
        // a piece that is not cached counts as small.
        unsigned char resident = 0;
        if (mincore(piece, 1, &resident) != 0 || !(resident & 1)) continue;
        sink = sink + *piece;
        touched++;
    }
    long rss = 0, pmd = 0;
    smaps_of(at, &rss, &pmd);
    const int cut = mapping_faulted(at);
    unguard_mapping(at);
    munmap(at, bytes);
    if (cut) return -1;
    // An emulator's smaps shows nothing resident: nothing can be told.
    if (touched > 0 && (rss <= 0 || pmd < 0)) return -1;
    *sampled = n;
    *large = static_cast<size_t>(pmd) / (LARGE_PAGE_BYTES >> 10);
    if (*large > touched) *large = touched;
    return 0;
}
