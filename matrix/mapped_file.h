// A range of an input file mapped from the page cache: the one owner of the
// mapping, its guard against SIGBUS, the descriptor that holds the file's
// read lease, and the verdict on whether a writer reached it.
#pragma once

#include <cstddef>

struct mapped_file {
    void *base;    // the first mapped byte
    size_t bytes;  // how much is still mapped
    int fd;        // the file, kept open: the lease lives as long as it does
    int leased;    // 1 until mapped_file_verdict gives the lease back
};

// Maps `length` bytes of fd from `offset` (page-aligned), fd holding a read
// lease that the mapping takes over (through a descriptor of its own; fd
// stays the caller's). The pages are present (read_s covers bringing them
// in), in 2 MiB entries where the page cache allows (map_large.h), and
// guarded: a truncation after the lease was broken turns them into zeros,
// not a crash. 0 with *out filled, or -1 (errno set) with nothing held.
// Needs install_sigbus_guard.
int map_file_range(int fd, size_t offset, size_t length, mapped_file *out);

// Keeps the first `keep` bytes (rounded up to whole pages) and unmaps the
// rest at once.
void shrink_mapped_file(mapped_file *mf, size_t keep);

// Gives the lease back and says whether the mapped bytes were what the
// file held when it was mapped all along: 0, or -1 if the kernel broke the
// lease (a writer may have got in) or a page was lost to a truncation.
// Once given back, 0 ever after.
int mapped_file_verdict(mapped_file *mf);

// Unmaps, stops guarding and closes (which ends a lease not given back).
// Safe on an all-zero record.
void unmap_file(mapped_file *mf);
