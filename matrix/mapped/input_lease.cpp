#include "mapped.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

namespace {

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

int take_read_lease(int fd)
{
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
