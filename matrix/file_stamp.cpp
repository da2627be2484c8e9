#include <sys/stat.h>

#include "read_steps.h"

int stamp_file(int fd, file_stamp *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    out->dev = static_cast<uint64_t>(st.st_dev);
    out->ino = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<uint64_t>(st.st_size);
    // Any write or truncation moves both; ctime also catches a writer that
    // set mtime back.
    out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
}

int same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
}
