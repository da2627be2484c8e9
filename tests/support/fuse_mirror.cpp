#include "fuse_mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unseen_writes.h"

namespace {

// Run inside the namespace: the daemon in the foreground (a daemon of its
// own would leave the process group, and outlive a run that is killed),
// the program once the mirror is there (at most 10 s), then the unmount,
// which ends the daemon. 125: no mirror.
const char *const ON_FUSE_MIRROR =
    "backing=$1 mnt=$2; shift 2\n"
    "bindfs -f \"$backing\" \"$mnt\" & daemon=$!\n"
    "tries=0\n"
    "until mountpoint -q \"$mnt\"; do\n"
    "  tries=$((tries + 1))\n"
    "  if [ $tries -gt 200 ] || ! kill -0 $daemon 2>/dev/null; then kill $daemon 2>/dev/null; exit 125; fi\n"
    "  sleep 0.05\n"
    "done\n"
    "\"$@\"\n"
    "rc=$?\n"
    "fusermount3 -u \"$mnt\" 2>/dev/null || umount \"$mnt\"\n"
    "wait $daemon\n"
    "exit $rc\n";

}  // namespace

bool start_on_fuse_mirror(const std::string &backing, const std::string &mount, const std::vector<std::string> &argv,
                          running_program *p, std::string *why)
{
    if (programs_run_emulated()) {
        *why = "the programs run through an emulator, which this shell would not start";
        return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "no /dev/fuse here";
        return false;
    }
    if (access("/usr/bin/bindfs", X_OK) != 0) {
        *why = "no bindfs here (the test command installs it)";
        return false;
    }
    // Root needs only the mount namespace; anyone else maps themselves to
    // root in a user namespace of their own, which may mount FUSE.
    std::vector<std::string> words{"/bin/sh", "-c", "exec unshare \"$@\"", "sh"};
    if (geteuid() != 0) {
        words.push_back("--user");
        words.push_back("--map-root-user");
    }
    for (const std::string &w : {std::string("--mount"), std::string("--propagation"), std::string("private"),
                                 std::string("/bin/sh"), std::string("-c"), std::string(ON_FUSE_MIRROR),
                                 std::string("sh"), backing, mount})
        words.push_back(w);
    words.insert(words.end(), argv.begin(), argv.end());
    *p = start_program(words[0], words);
    if (p->pid < 0) {
        *why = "the shell could not be started";
        return false;
    }
    return true;
}

fuse_folders make_fuse_folders(const std::string &dir)
{
    const fuse_folders f = {dir + "/backing", dir + "/mirror"};
    mkdir(f.backing.c_str(), 0755);
    mkdir(f.mount.c_str(), 0755);
    return f;
}

bool run_with_a_torn_read(const fuse_folders &f, const std::string &name, size_t n,
                          const std::vector<std::string> &argv, double timeout_s, program_result *r, bool *changed,
                          std::string *why)
{
    const std::string backed = f.backing + "/" + name;
    read_hold hold;
    if (hold_reads(backed, &hold) != 0) {
        *why = std::string("no fanotify to hold the server's reads at: ") + strerror(errno);
        return false;
    }
    running_program proc;
    if (!start_on_fuse_mirror(f.backing, f.mount, argv, &proc, why)) {
        release_reads(&hold);
        return false;
    }
    *changed = change_x_and_y_at_second_read(&hold, backed, n, timeout_s / 2, &proc);
    *r = finish_program(proc, timeout_s);
    if (r->exit_code == 125) {
        *why = "no FUSE mount in a mount namespace here: " + r->err;
        return false;
    }
    return true;
}
