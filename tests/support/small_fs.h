// A file system of a few pages for a run to fill: a tmpfs mounted in a mount
// namespace of the run's own, so that nothing outside the run sees it, and
// the mount goes with the run's last process however the run ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "run_program.h"

// Folders in a scratch folder: what is put on the file system before the
// run, where it is mounted, and where all it holds is copied once the run
// is over (the mount is gone by the time the test looks).
struct small_fs {
    std::string stage, mount, after;
};

// Makes the three folders in dir, an existing folder.
small_fs make_small_fs(const std::string &dir);

// Runs argv[0] with argv (absolute paths; s.mount names the file system)
// with a tmpfs of `bytes` (whole pages) mounted at s.mount, holding a copy of
// s.stage (links copied as links); then copies all it holds to s.after.
// Returns false with *why where this machine or user cannot have such a
// mount (nothing was run), else true with *r.
bool run_on_small_fs(const small_fs &s, size_t bytes, const std::vector<std::string> &argv, double timeout_s,
                     program_result *r, std::string *why);
