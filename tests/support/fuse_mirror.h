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
