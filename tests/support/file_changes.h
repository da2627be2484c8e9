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

// Writers that race a reader which holds no lease (the writer keeps the file
// open for writing, so none is granted until it is done): the owner waits
// for the writer to go, another user copies the file and shows its copy
// whole; either may fail instead.
enum racing_write {
    RACE_SHARED_MAP,  // every element set to `value` through the mapping, last first
    RACE_PWRITE,      // the same with pwrite, in pieces, last first
    RACE_TRUNCATE,    // the file cut to half its elements
};

// Forks a writer that maps the matrix file at path shared and writable,
// dirties every page of it (writing back the bytes it holds, so that later
// writes move neither size nor times), and then waits until some process
// opens path (inotify); delay_ms after that open it makes the change. Returns
// the writer's pid once its mapping is held and it is watching, -1 on
// failure. finish_writer collects it (status 0 once the change is made, 2 if
// nobody opened the file within a minute).
int start_racing_writer(const std::string &path, racing_write how, int delay_ms, double value);
// Writes bytes to path anew (readable by every user) and starts a racing
// writer on it that sets the elements to 2.0; its pid, or -1.
int race_on_new_file(const std::string &path, const std::string &bytes, racing_write how, int delay_ms);

// The matrix a racing writer works on: m x n elements of 1.0, which it sets
// to 2.0; with B of n elements of 1.0, every element of C is n for A as it
// was and 2n for A as the writer left it (all exact), anything else for a
// mix of the two.
std::string ones_matrix_bytes(size_t m, size_t n);
// Judges a run that raced such a writer: "" for the two sound outcomes
// (status 0 and C, at c_path, of one whole state of A; or status 1, no C,
// and the line saying A changed, fell short or was kept open for writing),
// else what was wrong.
// message_may_vanish: a launcher that can drop an aborting job's last line
// (MPICH's) may leave stderr empty on status 1.
std::string raced_run_fault(int exit_code, const std::string &err, const std::string &c_path, size_t m, size_t n,
                            bool message_may_vanish = false);

struct racing_case {
    racing_write how;
    const char *name;
};
extern const std::vector<racing_case> RACING_WRITES;
// How long after the program opens A each race starts, in milliseconds:
// from at once to well into the copy.
extern const std::vector<int> RACE_DELAYS_MS;

// Running a program as a user who owns none of the test's files (the
// system's unprivileged user: nothing to create, nothing left behind), who
// gets no lease on them. Only root can; never under an emulator, nor where
// that user cannot reach the build (a clone in root's home).
bool can_run_as_other_user();
// argv prefixed with the command that drops to that user.
std::vector<std::string> as_other_user(const std::vector<std::string> &argv);
// Opens dir to that user for reading and returns a folder inside it that
// the user may write to.
std::string other_user_out_dir(const std::string &dir);

// A writer that changes two elements and puts them back, forever, so that
// one state of the file never exists: x = A(0, ABA_COL) and y =
// A(ABA_Y_ROW, ABA_COL) of a matrix of 1.0 go to 2 in the order x, y
// ("publish") and back to 1 in the order y, x ("retract"), with period_us
// between the steps (0: none). Through a shared writable mapping held from
// before its pid is returned (such a writer keeps any lease away), or with
// pwrite. stop_aba_writer ends it: 0 if it ran until then.
const size_t ABA_COL = 10, ABA_Y_ROW = 3000;
int start_aba_writer(const std::string &path, bool through_map, int period_us);
int stop_aba_writer(int pid);
// Judges a run against such a writer on an m x n A of 1.0 (m > ABA_Y_ROW,
// n > ABA_COL) with B of n elements of 1.0: "" for status 0 with a C of one
// of the file's states, or status 1 with no C and a line that A changed or
// was kept open for writing; else what was wrong (the state x = 1, y = 2 is
// one the file never had).
std::string aba_run_fault(int exit_code, const std::string &err, const std::string &c_path, size_t m, size_t n,
                          bool message_may_vanish = false);

// Reading in this process as if it did not own the file at path: the file
// goes to the system's unprivileged user and the process sets aside its
// right to lease any file (CAP_LEASE, from its effective set only), so that
// the kernel grants it no lease, as it would not another user. Only root
// can: false where it cannot (the case is then to be skipped).
// take_leases_back restores the right.
bool read_without_leases(const std::string &path);
void take_leases_back();
