// Runs a program to completion (or a timeout) and captures what it said.
#pragma once

#include <string>
#include <vector>

struct program_result {
    int exit_code;   // exit status, or 128 + signal, or -1 if it timed out
    bool timed_out;
    long max_rss_kb;  // peak resident size of the process (not of its children)
    std::string out;
    std::string err;
};

// Where a started program's stdout goes: captured (program_result::out), a
// closed descriptor, a device that is always full, or a pipe whose reader
// has gone (the program starts with SIGPIPE at its default action).
enum stdout_mode { STDOUT_CAPTURED, STDOUT_CLOSED, STDOUT_FULL, STDOUT_BROKEN_PIPE };

// A program started and not yet waited for.
struct running_program {
    int pid;  // -1 if it could not be started
    std::string out_path, err_path;
};

// Starts path with argv (as run_program does) and returns at once.
running_program start_program(const std::string &path, const std::vector<std::string> &argv,
                              const std::string &cwd = "", stdout_mode out = STDOUT_CAPTURED);
// 1 while p runs, 0 once it has ended (it is not reaped: finish_program does).
int program_running(const running_program &p);
// Waits for p (killing its process group after timeout_s) and collects what
// it said.
program_result finish_program(const running_program &p, double timeout_s = 60.0);

// Opens the named pipe at path for writing as soon as `reader` has opened
// it for reading, which tells how far the reader got. -1 if the reader ends
// first or timeout_s passes. Writing to a pipe whose reader has gone fails
// with EPIPE instead of killing the test.
int open_fifo_writer(const std::string &path, const running_program &reader, double timeout_s = 60.0);
// Writes all of bytes to fd; 0, or -1.
int write_all(int fd, const std::string &bytes);

// Runs path with argv (argv[0] included, may be empty: then the program sees
// argc == 0) in directory cwd ("" for the current one). The whole process
// group is killed after timeout_s seconds.
program_result run_program(const std::string &path, const std::vector<std::string> &argv,
                           double timeout_s = 60.0, const std::string &cwd = "",
                           stdout_mode out = STDOUT_CAPTURED);

// Makes this process the reaper of its orphans: a process that a started
// program leaves behind (an MPI rank that outlives its launcher) becomes its
// child, so that it can be found by lineage, not by name.
void adopt_orphans();
// This process's children that are still running once they have had
// timeout_s to end (zombies are reaped), killed (SIGKILL) and reaped before
// returning: how many there were. Call when no program of this process is
// meant to be running.
int kill_leftover_children(double timeout_s = 10.0);

// True where the programs run through an emulator (a cross build's tests):
// then they can only be started through run_program and start_program.
bool programs_run_emulated();

// Drops the sanitizer runtime's own notes (a sanitizer build prints one when
// an impossible allocation fails, which the program then reports itself).
std::string without_sanitizer_notes(const std::string &err);

// Same, with argv[0] = path.
program_result run(const std::string &path, const std::vector<std::string> &args,
                   double timeout_s = 60.0);
