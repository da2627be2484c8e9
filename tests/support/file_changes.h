// Another process's changes to an input file while a program uses it.
#pragma once

#include <string>
#include <vector>

enum file_change {
    // Changes that leave every element where it was; made at once.
    CHANGE_CHMOD,             // chmod 600
    CHANGE_LINK,              // ln A A.link
    CHANGE_UNLINK,            // rm A
    CHANGE_RENAME,            // mv A A.old
    CHANGE_REPLACE,           // cp A A.new; mv A.new A
    CHANGE_TOUCH,             // new times, same bytes
    // Writers, each in a process of its own, which must wait while the
    // program holds a lease on the file.
    CHANGE_APPEND,            // bytes after the last element
    CHANGE_PWRITE,            // every element rewritten in place as 2.0
    CHANGE_TRUNCATE,          // cut to 8 + 8 * 1000 bytes
    CHANGE_SHARED_MAP,        // every element set to 2.0 through a shared writable mapping
    CHANGE_REWRITE,           // opened with truncation and written anew (2.0)
};

struct file_change_case {
    file_change change;
    const char *name;
};
// Every change above, in order.
extern const std::vector<file_change_case> FILE_CHANGES;

bool is_writer(file_change c);

// Makes the change to the file at path (a harmless one at once, returning 0)
// or starts a process that makes it (returning its pid); -1 if that fails.
int start_change(file_change c, const std::string &path);

// 0 once a process waits to write to the file at path while someone holds a
// lease on it (the kernel lists that lease as breaking), -1 if the writer
// `pid` ended first or timeout_s passed.
int wait_until_writer_waits(const std::string &path, int pid, double timeout_s = 30.0);

// The exit status of the writer `pid` once it is done (-1 if it was killed
// after timeout_s).
int finish_writer(int pid, double timeout_s = 120.0);

// What the file at path holds once the change is done, given what it held
// before; for CHANGE_UNLINK and CHANGE_RENAME, what A.old holds.
std::string bytes_after(file_change c, const std::string &before);
