// Within the files wing: a range of a file read by position (pread), so
// that readers sharing a descriptor never move each other's offset.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes [offset, offset + bytes) of the file open as fd, read into dst with
// pread: 0; 1 if the file ends first; -1 on a read error (errno set).
int read_file_range(int fd, uint64_t offset, void *dst, size_t bytes);
// The same, read from the file itself rather than from pages this kernel
// kept of it, where the two may differ (a file system that is not local:
// FUSE, network), so that a second read that proves a copy sees what the
// file holds now. Elsewhere the page cache is the file, and it is left as
// it is.
int read_file_range_afresh(int fd, uint64_t offset, void *dst, size_t bytes);
