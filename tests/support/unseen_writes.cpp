/*
 * Stops another process at its reads of one file with fanotify permission events, so that the file
 * can be changed at a known point. hold_reads opens the group, wait_for_held_read keeps the
 * event's descriptor in the read_hold, let_held_read_go answers it, and release_reads closes the
 * group. The two change functions run the rest of that sequence on a hold already made, and
 * release the reader even where no read came or the change failed.
 */
#include "unseen_writes.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_changes.h"
#include "files.h"

int hold_reads(const std::string &path, read_hold *h)
{
    h->event = -1;
    h->fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (h->fan < 0) return -1;
    if (fanotify_mark(h->fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
        const int saved = errno;
        close(h->fan);
        h->fan = -1;
        errno = saved;
        return -1;
    }
    return 0;
}

int wait_for_held_read(read_hold *h, double timeout_s, const running_program *run)
{
    struct pollfd p = {h->fan, POLLIN, 0};
    // In slices, to see a run that ended without reading.
    const int slice_ms = 100;
    // waited counts the slices before the current one: a timeout of 0.25 s gives up after the
    // fourth, near 400 ms, and a timeout of 0 still polls once.
    for (long waited = 0;; waited += slice_ms) {
        if (poll(&p, 1, slice_ms) == 1) break;
        if (waited >= static_cast<long>(timeout_s * 1000) || (run != nullptr && program_running(*run) == 0)) return -1;
    }
    fanotify_event_metadata ev;
    // There is room for one event only, so further reads stay queued for the next wait.
    if (read(h->fan, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev) || ev.vers != FANOTIFY_METADATA_VERSION ||
        (ev.mask & FAN_ACCESS_PERM) == 0 || ev.fd < 0)
        return -1;
    h->event = ev.fd;
    return 0;
}

void let_held_read_go(read_hold *h)
{
    // With no read held this does nothing, so callers need not check whether their wait succeeded.
    if (h->event < 0) return;
    const fanotify_response allow = {h->event, FAN_ALLOW};
    if (write(h->fan, &allow, sizeof allow) != static_cast<ssize_t>(sizeof allow)) {
        // Closing the group lets it go all the same.
    }
    close(h->event);
    h->event = -1;
}

void release_reads(read_hold *h)
{
    // The answer is written to the group's descriptor, so it has to go before the close.
    let_held_read_go(h);
    // Reads still queued are let go with the group.
    if (h->fan >= 0) close(h->fan);
    h->fan = -1;
}

namespace {

// One write through the kernel's AIO interface, waited for (at most 30 s).
int aio_pwrite(int fd, const void *buf, size_t bytes, long offset)
{
    aio_context_t ctx = 0;
    if (syscall(SYS_io_setup, 1, &ctx) != 0) return -1;
    iocb cb = {};
    cb.aio_fildes = static_cast<uint32_t>(fd);
    cb.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb.aio_buf = reinterpret_cast<uint64_t>(buf);
    cb.aio_nbytes = bytes;
    cb.aio_offset = offset;
    iocb *list[1] = {&cb};
    int rc = -1;
    if (syscall(SYS_io_submit, ctx, 1, list) == 1) {
        io_event done = {};
        const struct timespec bound = {30, 0};
        if (syscall(SYS_io_getevents, ctx, 1, 1, &done, &bound) == 1) {
            // res is the byte count or a negated errno; a short write sets no error of its own and
            // is reported as EIO.
            if (done.res == static_cast<int64_t>(bytes)) rc = 0;
            else errno = done.res < 0 ? static_cast<int>(-done.res) : EIO;
        }
    }
    const int saved = errno;
    syscall(SYS_io_destroy, ctx);
    errno = saved;
    return rc;
}

}  // namespace

int aio_write_keeping_mtime(const std::string &path, long offset, const std::string &bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat before;
    void *buf = nullptr;
    // O_DIRECT needs an aligned buffer, which the string's own bytes may not be.
    int rc = fstat(fd, &before) == 0 && posix_memalign(&buf, 4096, bytes.size()) == 0 ? 0 : -1;
    if (rc == 0) {
        memcpy(buf, bytes.data(), bytes.size());
        rc = aio_pwrite(fd, buf, bytes.size(), offset);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (rc == 0) rc = futimens(fd, times);
    const int saved = errno;
    free(buf);
    if (rc != 0) {
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

held_change_made change_at_first_read(read_hold *h, const std::string &path, held_change change, size_t m, size_t n,
                                      double timeout_s, const running_program *run)
{
    held_change_made made = {wait_for_held_read(h, timeout_s, run) == 0, -1, 0};
    if (made.held && change == HELD_TRUNCATION) {
        // Eight leading bytes stay, then four of each element's eight: 3 x 4 leaves 56 bytes, six
        // of the twelve elements.
        if (truncate(path.c_str(), static_cast<off_t>(8 + m * n * 4)) != 0) made.write_errno = errno;
    } else if (made.held) {
        const std::vector<double> twos(512, 2.0);
        // 512 doubles of 8 bytes fill 4096, and 1 MiB is a multiple of that, as the direct write
        // requires.
        made.writer = aio_write_keeping_mtime(path, 1 << 20, std::string(reinterpret_cast<const char *>(twos.data()), 4096));
        if (made.writer < 0) made.write_errno = errno;
    }
    release_reads(h);
    return made;
}

bool change_x_and_y_at_second_read(read_hold *h, const std::string &path, size_t n, double timeout_s,
                                   const running_program *run)
{
    // Each wait has timeout_s to itself, so both together may take twice that;
    // run_with_a_torn_read passes half of its own limit.
    bool changed = wait_for_held_read(h, timeout_s, run) == 0;
    let_held_read_go(h);
    changed = changed && wait_for_held_read(h, timeout_s, run) == 0 && set_element(path, n, 0, ABA_COL, 2.0) == 0 &&
              set_element(path, n, ABA_Y_ROW, ABA_COL, 2.0) == 0;
    release_reads(h);
    return changed;
}
