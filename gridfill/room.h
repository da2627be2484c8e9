// Whether a matrix file can be stored where it is to be written, asked
// before the file is created or truncated.
#pragma once

#include <cstddef>

struct stat;
struct statvfs;

// Bytes of a rows x cols matrix file: the 8-byte header and 8 per element.
// Returns 0 and fills *bytes, or -1 if the size overflows; prints nothing.
int matrix_file_bytes(size_t rows, size_t cols, size_t *bytes);

// Bytes a file may take on the file system fs describes: the blocks free to
// an unprivileged writer, plus the blocks of the file `existing` (null for a
// new file) that truncating it gives back. Saturates instead of overflowing.
unsigned long long free_bytes_for(const struct statvfs *fs, const struct stat *existing);

// Refuses a file of `bytes` at path that its file system has no room for or
// that the file-size limit (RLIMIT_FSIZE) forbids. What is not a regular file
// (a pipe, a device) stores nothing and passes; so does what cannot be asked
// (a missing folder, an empty path): the open reports it. Returns 0, or -1
// after one line on stderr naming path, the bytes needed and those available.
int check_room(const char *path, size_t bytes);
