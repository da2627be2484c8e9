#include "small_fs.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Run inside the namespace: mount, fill, the program, copy out. The `ready`
// file says the program was started; 125 is a copy that failed.
const char *const ON_SMALL_FS =
    "stage=$1 fs=$2 after=$3 size=$4 ready=$5; shift 5\n"
    "mount -t tmpfs -o size=\"$size\" rowdot-test \"$fs\" && cp -a \"$stage/.\" \"$fs/\" || exit 125\n"
    ": > \"$ready\"\n"
    "\"$@\"\n"
    "rc=$?\n"
    "cp -a \"$fs/.\" \"$after/\" || exit 125\n"
    "exit $rc\n";

}  // namespace

small_fs make_small_fs(const std::string &dir)
{
    const small_fs s = {dir + "/stage", dir + "/fs", dir + "/after"};
    for (const std::string &d : {s.stage, s.mount, s.after}) mkdir(d.c_str(), 0755);
    return s;
}

bool run_on_small_fs(const small_fs &s, size_t bytes, const std::vector<std::string> &argv, double timeout_s,
                     program_result *r, std::string *why)
{
    if (programs_run_emulated()) {
        *why = "the programs run through an emulator, which this shell would not start";
        return false;
    }
    // Root needs only the mount namespace; anyone else maps themselves to
    // root in a user namespace of their own, which may then mount a tmpfs.
    // Private propagation keeps the mount from reaching any other namespace.
    std::vector<std::string> words{"sh", "-c", "exec unshare \"$@\"", "sh"};
    if (geteuid() != 0) {
        words.push_back("--user");
        words.push_back("--map-root-user");
    }
    const std::string ready = s.after + ".ready";
    for (const std::string &w : {std::string("--mount"), std::string("--propagation"), std::string("private"),
                                 std::string("/bin/sh"), std::string("-c"), std::string(ON_SMALL_FS),
                                 std::string("sh"), s.stage, s.mount, s.after, std::to_string(bytes), ready})
        words.push_back(w);
    words.insert(words.end(), argv.begin(), argv.end());
    unlink(ready.c_str());
    *r = run_program("/bin/sh", words, timeout_s);
    struct stat st;
    if (stat(ready.c_str(), &st) != 0) {
        *why = "no tmpfs in a mount namespace of its own here (status " + std::to_string(r->exit_code) +
               "): " + r->err;
        return false;
    }
    unlink(ready.c_str());
    return true;
}
