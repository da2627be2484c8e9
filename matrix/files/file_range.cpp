// Reading a range of a file by position, whatever the file's offset.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_range.h"
#include "mapped.h"

int read_file_range(int fd, uint64_t offset, void *dst, size_t bytes)
{
    char *to = static_cast<char *>(dst);
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = pread(fd, to + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int read_file_range_afresh(int fd, uint64_t offset, void *dst, size_t bytes)
{
    // Only clean pages are dropped: nothing written is lost.
    if (!file_system_is_local(fd))
        posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
    return read_file_range(fd, offset, dst, bytes);
}
