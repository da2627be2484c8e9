// A FUSE file system for one run: bindfs mirroring a folder, mounted in a
// mount namespace of the run's own, so that nothing outside the run sees
// it, and the mount and its daemon go with the run's process group however
// the run ends. bindfs serves one request at a time, so the reads of the
// mirrored files that reach the folder come in the order the run asks.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

// Starts argv (absolute paths; `mount`, an empty folder, names the mirror)
// with the folder `backing` mirrored at `mount`, and returns at once: true
// with *p, or false with *why where this machine or user cannot have such a
// mount (no /dev/fuse, no bindfs), nothing started. finish_program(*p)
// collects the run; its status is 125 where the mount failed.
bool start_on_fuse_mirror(const std::string &backing, const std::string &mount, const std::vector<std::string> &argv,
                          running_program *p, std::string *why);

// A folder to mirror and an empty one to mirror it at, both made in dir.
struct fuse_folders {
    std::string backing, mount;
};
fuse_folders make_fuse_folders(const std::string &dir);

// Runs argv (whose paths name f.mount) on the mirror while another process
// changes the matrix file `name` of n columns, a matrix of 1.0 in f.backing,
// between the server's first and second read of it: x = A(0, ABA_COL) and y
// = A(ABA_Y_ROW, ABA_COL) go to 2, one read already and one not yet
// (file_changes.h). false with *why where it cannot be done here (no
// fanotify, no FUSE mount); else true with *r, and *changed if both were set.
bool run_with_a_torn_read(const fuse_folders &f, const std::string &name, size_t n,
                          const std::vector<std::string> &argv, double timeout_s, program_result *r, bool *changed,
                          std::string *why);
