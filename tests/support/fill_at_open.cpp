// fill_at_open FOLDER INPUT FILL -- PROGRAM ARG...
// Runs PROGRAM and fills the file system that holds FOLDER (with the file
// FILL, until no byte more fits) at the moment PROGRAM (or a process it
// started) opens a file there to
// write its output: at its second open of INPUT (the first reads it), or its
// first open of any other file but one it opened before; that open waits
// until the file system is full. Exits with PROGRAM's status; 77 where
// fanotify is not to be had (not root), 78 where nothing was filled.
// Holds the program at a known point through fanotify's permission events,
// which need root.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const int NO_FANOTIFY = 77, NOTHING_FILLED = 78;

void fill(int fd)
{
    static char zeros[65536];
    while (write(fd, zeros, sizeof zeros) > 0) {
    }
    // The last pages that fit, a little at a time.
    while (write(fd, zeros, 512) > 0) {
    }
    fsync(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6 || strcmp(argv[4], "--") != 0) {
        fprintf(stderr, "usage: fill_at_open FOLDER INPUT FILL -- PROGRAM ARG...\n");
        return 2;
    }
    struct stat input;
    if (stat(argv[2], &input) != 0) return 2;
    // Opened before the mark: its own writes raise no event to wait on.
    const int filler = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (filler < 0) return 2;
    const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, argv[1]) != 0)
        return NO_FANOTIFY;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execv(argv[5], argv + 5);
        _exit(127);
    }
    int input_opens = 0, filled = 0;
    struct stat seen[16];
    int seen_count = 0;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            if (!filled) return NOTHING_FILLED;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        struct pollfd p = {fan, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        alignas(fanotify_event_metadata) char buf[4096];
        ssize_t n = read(fan, buf, sizeof buf);
        if (n <= 0) continue;
        for (auto *ev = reinterpret_cast<fanotify_event_metadata *>(buf); FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
            struct stat st;
            const bool known = ev->fd >= 0 && fstat(ev->fd, &st) == 0;
            bool output = false;
            // Whoever opens it: PROGRAM may be a launcher whose ranks open the files.
            if (known && !filled) {
                bool before = false;
                for (int i = 0; i < seen_count; i++)
                    before = before || (seen[i].st_dev == st.st_dev && seen[i].st_ino == st.st_ino);
                if (st.st_dev == input.st_dev && st.st_ino == input.st_ino) {
                    output = ++input_opens == 2;
                } else {
                    output = !before;
                }
                if (!before && seen_count < 16) seen[seen_count++] = st;
            }
            if (output) {
                fill(filler);
                filled = 1;
            }
            const fanotify_response allow = {ev->fd, FAN_ALLOW};
            if (write(fan, &allow, sizeof allow) != static_cast<ssize_t>(sizeof allow)) {
                // The group's close lets it go all the same.
            }
            if (ev->fd >= 0) close(ev->fd);
        }
    }
}
