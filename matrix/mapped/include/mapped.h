// Inputs mapped from the page cache: the pages of a file, held still by a
// read lease, guarded against a truncation, and laid out as a record's
// elements. The files wing maps through this face; the programs install
// the guard through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix.h"

// Read leases: the kernel's promise that nobody writes to a file while we
// hold one. A read lease is granted only while no process has the file open
// for writing (a shared writable mapping counts). Once it is held, any open
// for writing and any truncation of the file waits until we give the lease
// back, or until the kernel takes it away (after
// /proc/sys/fs/lease-break-time seconds, 45 by default). So a file mapped
// under a lease holds exactly what it held when the lease was taken for as
// long as the lease is still ours, while renaming, linking, unlinking it or
// changing its owner or mode do not touch the lease at all.
//
// take_read_lease: a lease on fd (a regular file open for reading only). 0
// when held; -1 when the kernel refuses it (a writer has the file open, not
// the file's owner without CAP_LEASE, a file system without leases), with
// errno as it left it, or, with ENOLCK, on a file system that is not local
// (file_system_is_local), where a lease may hold nothing. give_back_lease: 0 if it was still ours, so nobody
// can have written to the file since it was taken; -1 if the kernel had
// taken it away to let a writer in.
int take_read_lease(int fd);
// 1 if fd's file lives on a file system whose every writer and every page
// are this kernel's (ext4, tmpfs, XFS, btrfs), else 0 (FUSE, overlay, a
// network file system, anything not known): there a lease is not taken,
// and a read may be served from pages that are not the file's any more.
int file_system_is_local(int fd);
int give_back_lease(int fd);

// Touching a mapped page past the end of a file that another process has
// truncated raises SIGBUS. While a mapping is guarded, such a fault instead
// maps zeros over the rest of the mapping and marks it as faulted, so the
// program runs on and can report the changed input rather than die without
// a word. SIGBUS from anywhere else goes to whatever handled it before.
//
// install_sigbus_guard: the process-wide handler, a program's own
// decision, made once at start-up, after any library that installs a SIGBUS
// handler of its own (MPI_Init), whose handler then still gets every SIGBUS
// outside a guarded mapping. 0, or -1 if the handler cannot be installed.
// Without it, readers copy inputs instead of mapping them.
int install_sigbus_guard();
// 1 once install_sigbus_guard has succeeded.
int sigbus_guard_installed();

// How much of bytes [offset, offset + length) of fd the kernel would map
// with 2 MiB entries now: of up to LARGE_PAGE_SAMPLES whole 2 MiB pieces of
// the range spread over it (*sampled), how many it maps so (*large). Reads
// nothing from disk (a piece that is not cached counts as small) and costs
// well under a millisecond. The caller holds a read lease on fd. 0, or -1
// if it cannot be told (no whole piece in the range, or an emulator whose
// smaps shows nothing, or the file shrank while it was looked at). Needs
// the guard: without it, -1 and nothing is touched.
const size_t LARGE_PAGE_SAMPLES = 64;
int sample_large_pages(int fd, uint64_t offset, size_t length, size_t *large, size_t *sampled);

// The pages of a file that a mapped record's elements live in: the one
// owner of the mapping, the descriptor that holds the file's read lease, and
// the verdict on whether a writer reached it.
struct mapped_file {
    void *base;    // the first mapped byte
    size_t bytes;  // how much is still mapped
    int fd;        // the file, kept open: the lease lives as long as it does
    int leased;    // 1 until mapped_file_verdict gives the lease back
};

// Lays out `rows` rows of `cols` doubles that start `offset` bytes into the
// file open as fd as the elements of *out (zeroed first), mapped from the
// page cache. fd holds a read lease, which the mapping takes over through a
// descriptor of its own (fd stays the caller's); the guard must be
// installed. With `present` set the pages are present (a read's time covers
// bringing them in); else each comes in where it is first read, by this
// process or by another that reads it out of this one's memory (an MPI's
// single-copy path), so that many processes bring their own parts in at
// once. Either way in large-page entries where the page cache allows, and
// guarded. With
// leading_bytes > 0, the file's bytes just before the rows (within their
// first page: a header) must be those at `leading`, as read before under the
// same lease. free_matrix unmaps. 0; 1 if the file cannot be mapped (the
// caller may copy it instead); 2 if the leading bytes differ; -1 if the row
// table cannot be had (errno set). Nothing is held but on 0.
int map_matrix_rows(int fd, uint64_t offset, size_t rows, size_t cols, const void *leading, size_t leading_bytes,
                    int present, Matrix *out);
// Brings the pages of rows [first, first + count) of *m in at once, where m
// is mapped and they are not yet present: the cost of a first read taken
// up front, in fewer and cheaper steps than by faults. Only a hint: nothing
// to do for memory of the record's own, and nothing lost where the kernel
// cannot (before Linux 5.14).
void bring_in_rows(const Matrix *m, size_t first, size_t count);

// Gives the lease back and says whether the mapped bytes were what the file
// held when they were mapped all along: 0, or -1 if the kernel broke the
// lease (a writer may have got in) or a page was lost to a truncation. Once
// given back, 0 ever after.
int mapped_file_verdict(mapped_file *mf);
