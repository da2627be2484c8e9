#include "mapped.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/vfs.h>

#include <cerrno>

namespace {

// File systems that keep a file's pages and its writers in this kernel:
// every open for writing, truncation and write reaches the lease code of
// this kernel's VFS, and the page cache is the file. Elsewhere a lease may
// be granted and still hold nothing: a FUSE server serves a file that
// processes it does not report can write (its backing file), an overlay a
// lower layer that can change beneath it, a network file system other
// hosts. ext4 and tmpfs are tested to keep every writer out under a lease,
// XFS and btrfs were tried so (FUSE, through bindfs, is tested not to).
const unsigned long LOCAL_FILE_SYSTEMS[] = {
    0xEF53UL,      // ext2, ext3, ext4
    0x01021994UL,  // tmpfs
    0x58465342UL,  // XFS
    0x9123683EUL,  // btrfs
};

// A writer that waits on our lease makes the kernel send SIGIO, whose
// default action ends the process. We need no notice (the lease is given
// back when the input has been used, and the writer waits until then), so
// the signal is ignored, unless someone already handles it.
int keep_sigio_harmless()
{
    struct sigaction now = {};
    if (sigaction(SIGIO, nullptr, &now) != 0) return -1;
    if (now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO) != 0) return 0;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGIO, &ignore, nullptr);
}

}  // namespace

int file_system_is_local(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 0;
    for (const unsigned long type : LOCAL_FILE_SYSTEMS)
        if (static_cast<unsigned long>(fs.f_type) == type) return 1;
    return 0;
}

int take_read_lease(int fd)
{
    if (!file_system_is_local(fd)) {
        errno = ENOLCK;
        return -1;
    }
    if (keep_sigio_harmless() != 0) return -1;
    return fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : -1;
}

int give_back_lease(int fd)
{
    // The kernel answers EAGAIN when there is no lease left to give back:
    // it broke the lease itself once a writer had waited long enough.
    const int saved = errno;
    const int rc = fcntl(fd, F_SETLEASE, F_UNLCK);
    errno = saved;
    return rc == 0 ? 0 : -1;
}
