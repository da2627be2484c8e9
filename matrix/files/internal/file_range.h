// Within the files wing: a range of a file read by position (pread), so
// that readers sharing a descriptor never move each other's offset.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes [offset, offset + bytes) of the file open as fd, read into dst with
// pread: 0; 1 if the file ends first; -1 on a read error (errno set).
int read_file_range(int fd, uint64_t offset, void *dst, size_t bytes);
