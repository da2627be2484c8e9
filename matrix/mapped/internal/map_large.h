// Mapping an input's pages so that the kernel can reach them in 2 MiB steps.
//
// The kernel maps a file's page cache with 2 MiB entries only where it holds
// the file in 2 MiB, 2 MiB-aligned pieces, as it does for a file written in
// aligned 2 MiB pieces (gridfill) or read in cold (readahead reads large
// pieces). A file copied with cp or dd sits in the page cache in 4 KiB
// pages; mapping those costs an entry per 4 KiB, more than reading the file
// through a buffer that stays in cache. Whether a file is held so is asked
// first (sample_large_pages, mapped.h), and such a file is not mapped.
#pragma once

#include <cstddef>

// Maps `length` bytes of fd from `offset` (page-aligned) privately and
// read-only, every page present if `present` is set, else none until read.
// Only for a file no one can write to meanwhile (under a read lease).
// Returns the mapping, or MAP_FAILED with errno set.
void *map_read_only(int fd, size_t offset, size_t length, int present);
