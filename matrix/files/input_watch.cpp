// Watching an input file while it is read, so that a read never mixes old
// and new contents unnoticed, nor hands out a state the file never had.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_steps.h"
#include "mapped.h"

int stamp_file(int fd, file_stamp *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    out->dev = static_cast<uint64_t>(st.st_dev);
    out->ino = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<uint64_t>(st.st_size);
    // Any write or truncation moves the modification time, but its owner
    // can put it back (futimens); nobody can put back the change time.
    out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
}

int same_file_as_stamped(const file_stamp &a, const file_stamp &b)
{
    return a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

namespace {

// The change time moves with every write, also with one that raises no
// notice (a write through Linux AIO gives none until its descriptor is
// closed) and whose modification time was put back; also with chmod, chown,
// link and unlink, which nothing tells apart from such a write.
int same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.dev == b.dev && a.ctime_ns == b.ctime_ns && same_file_as_stamped(a, b);
}

// The kernel refuses a read lease while any process has the file open for
// writing (a writable shared mapping keeps it so). A writer that is about to
// finish gets a little time; one that stays would be read around, and no
// comparison of reads can see a value it changes and puts back.
int lease_once_writers_go(int fd)
{
    const long step_ms = 20;
    for (long waited = 0;; waited += step_ms) {
        if (take_read_lease(fd) == 0) return 0;
        if (errno != EAGAIN || waited >= WRITER_WAIT_MS) return -1;
        const struct timespec step = {0, step_ms * 1000000};
        nanosleep(&step, nullptr);
    }
}

// Every write to the file by a system call (write, truncate, fallocate, a
// copy into it: the kernel reports each as a modification), every close of
// a descriptor open for writing, and every change of its times, mode, owner
// or links (a writer that raises no notice of its own and then puts the
// modification time back raises this one), from now on. Any reader may ask,
// so it is what watches a file that cannot be leased. -1 if it cannot be had.
int notice_writes(int fd)
{
    const int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return -1;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Through the descriptor's own link: the file opened, whatever its path
    // names by now.
    if (inotify_add_watch(ifd, self, IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        const int saved = errno;
        close(ifd);
        errno = saved;
        return -1;
    }
    return ifd;
}

// 1 if a write was noticed since the last call (or the notices could not be
// read, or overflowed), else 0; the queue is left empty either way.
int writes_noticed(int ifd)
{
    alignas(inotify_event) char buf[4096];
    int seen = 0;
    for (;;) {
        const ssize_t n = read(ifd, buf, sizeof buf);
        if (n > 0) {
            seen = 1;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) seen = 1;
        return seen;
    }
}

void stop_noticing(watched_input *in)
{
    if (!in->noticing) return;
    close(in->notice_fd);
    in->noticing = 0;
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
    // EAGAIN only from a local file system: a writer has the file open.
    if (errno == EAGAIN) {
        if (lease_once_writers_go(fd) == 0) {
            in->leased = 1;
            return;
        }
        if (errno == EAGAIN) {
            in->writers = 1;
            return;
        }
    }
    in->stamped = stamp_file(fd, &in->stamp) == 0 ? 1 : 0;
    const int ifd = notice_writes(fd);
    if (ifd < 0) {
        in->unwatchable = errno != 0 ? errno : EINVAL;
        return;
    }
    in->notice_fd = ifd;
    in->noticing = 1;
}

int restamp_input(watched_input *in)
{
    if (!in->stamped) return 0;
    // A new read is judged by what happens from here on.
    if (in->noticing) writes_noticed(in->notice_fd);
    return stamp_file(fileno(in->f), &in->stamp);
}

int end_watch(watched_input *in)
{
    int rc = 0;
    if (in->leased && give_back_lease(fileno(in->f)) != 0) rc = -1;
    file_stamp now = {};
    if (in->stamped && (stamp_file(fileno(in->f), &now) != 0 || !same_stamp(now, in->stamp))) rc = -1;
    if (in->noticing && writes_noticed(in->notice_fd)) rc = -1;
    stop_noticing(in);
    in->leased = in->stamped = 0;
    return rc;
}

int close_watched(watched_input *in)
{
    stop_noticing(in);
    const int rc = in->f != nullptr ? fclose(in->f) : 0;
    in->f = nullptr;
    return rc;
}
