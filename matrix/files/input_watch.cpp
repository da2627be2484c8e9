// Watching an input file while it is read, so that a read never mixes old
// and new contents unnoticed.
#include <sys/stat.h>

#include <cerrno>

#include "file_steps.h"
#include "mapped.h"

int stamp_file(int fd, file_stamp *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    out->dev = static_cast<uint64_t>(st.st_dev);
    out->ino = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<uint64_t>(st.st_size);
    // Any write or truncation moves it; the change time does not count, as
    // chmod, chown, link and unlink move it without touching an element.
    out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
}

int same_file_as_stamped(const file_stamp &a, const file_stamp &b)
{
    return a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

namespace {

int same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.dev == b.dev && same_file_as_stamped(a, b);
}

}  // namespace

void watch_input(watched_input *in)
{
    const int fd = fileno(in->f);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (take_read_lease(fd) == 0) {
        in->leased = 1;
        return;
    }
    in->writers = errno == EAGAIN ? 1 : 0;
    in->stamped = stamp_file(fd, &in->stamp) == 0 ? 1 : 0;
}

int restamp_input(watched_input *in)
{
    if (!in->stamped) return 0;
    return stamp_file(fileno(in->f), &in->stamp);
}

int end_watch(watched_input *in)
{
    int rc = 0;
    if (in->leased && give_back_lease(fileno(in->f)) != 0) rc = -1;
    file_stamp now = {};
    if (in->stamped && (stamp_file(fileno(in->f), &now) != 0 || !same_stamp(now, in->stamp))) rc = -1;
    in->leased = in->stamped = 0;
    return rc;
}
