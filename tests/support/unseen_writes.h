// Writes that no notice of the kernel's reports while they happen, and a
// reader held at a known point to make them at.
#pragma once

#include <string>

#include "run_program.h"

// Every read of one file, held by the kernel until the test lets it go
// (fanotify's permission events).
struct read_hold {
    int fan;    // the fanotify group, -1 once let go
    int event;  // the read being held: its event's descriptor, -1 for none
};

// Holds every read of the file at path from now on. 0, or -1 with errno
// where this machine or user cannot (fanotify needs root).
int hold_reads(const std::string &path, read_hold *h);
// 0 once some process's read of the file is held (it stays held), -1 if none
// came within timeout_s, or `run` (where given) ended first.
int wait_for_held_read(read_hold *h, double timeout_s = 30.0, const running_program *run = nullptr);
// Lets the held read go, and holds the next one again.
void let_held_read_go(read_hold *h);
// Lets the held read go, and every later one.
void release_reads(read_hold *h);

// Writes bytes at offset (both multiples of 4096) into the file at path
// through Linux AIO with O_DIRECT, which raises no notice until the
// descriptor is closed, and then puts the file's modification and access
// times back as they were. Returns the descriptor, still open (the caller
// closes it once the reader is done), or -1 with errno where the file
// system takes no such write.
int aio_write_keeping_mtime(const std::string &path, long offset, const std::string &bytes);

// What is done to a file of m x n ones while a reader is held at its first
// read of it, just after it opened it: a page of 2.0 written 1 MiB in by
// aio_write_keeping_mtime, or a truncation to half its elements.
enum held_change { HELD_AIO_WRITE, HELD_TRUNCATION };
struct held_change_made {
    bool held;       // a read came (else nothing was done)
    int writer;      // the AIO writer's descriptor, for the caller to close after the run; -1 for none
    int write_errno; // where the AIO write could not be made (then writer is -1)
};
// Waits for the first read of the file at path (h holds its reads), makes
// the change and lets every read go.
held_change_made change_at_first_read(read_hold *h, const std::string &path, held_change change, size_t m, size_t n,
                                      double timeout_s, const running_program *run);

// Lets the first read of the matrix file at path (of n columns; h holds its
// reads) go and, at the second, sets x = A(0, ABA_COL) and y = A(ABA_Y_ROW,
// ABA_COL) to 2 (file_changes.h), one read already and one not yet where
// the reads go in file order; then lets every read go. true if the second
// read came and both were set.
bool change_x_and_y_at_second_read(read_hold *h, const std::string &path, size_t n, double timeout_s,
                                   const running_program *run);
