#include "ending_signals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

const int ENDING[] = {SIGINT, SIGTERM, SIGHUP};
const int COUNT = sizeof ENDING / sizeof ENDING[0];

// The handler reads it at any moment: -1 while nothing is to be given back.
std::atomic<int> file_fd{-1};
struct sigaction before[COUNT];
bool replaced[COUNT];

void give_back_and_end(int sig)
{
    const int fd = file_fd.load();
    struct stat st;
    // fstat and ftruncate may be called from a handler. The writers append
    // pieces in order, so a size seen here is of a prefix of the file; a
    // piece that lands after it is cut off again, as the run ends short.
    if (fd >= 0 && fstat(fd, &st) == 0) (void)ftruncate(fd, st.st_size);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void give_back_blocks_on_signals(int fd)
{
    file_fd.store(fd);
    struct sigaction on = {};
    on.sa_handler = give_back_and_end;
    sigemptyset(&on.sa_mask);
    for (const int sig : ENDING) sigaddset(&on.sa_mask, sig);
    for (int i = 0; i < COUNT; i++) {
        replaced[i] = false;
        if (sigaction(ENDING[i], nullptr, &before[i]) != 0) continue;
        if ((before[i].sa_flags & SA_SIGINFO) != 0 || before[i].sa_handler != SIG_DFL) continue;
        replaced[i] = sigaction(ENDING[i], &on, nullptr) == 0;
    }
}

void stop_giving_back_blocks()
{
    for (int i = 0; i < COUNT; i++)
        if (replaced[i]) sigaction(ENDING[i], &before[i], nullptr);
    file_fd.store(-1);
}
