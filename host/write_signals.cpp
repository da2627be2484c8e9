#include "host.h"

#include <signal.h>

int ignore_write_signals()
{
    // Both signals end a process without a word by default; ignored, the
    // write that would have raised them fails with EPIPE or EFBIG instead,
    // and the caller names the file.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return -1;
    return sigaction(SIGXFSZ, &ignore, nullptr);
}
