// Reading a range of a file by position, whatever the file's offset.
#include <unistd.h>

#include <cerrno>

#include "file_range.h"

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
