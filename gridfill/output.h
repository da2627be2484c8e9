// Writing a generated matrix straight to its file.
#pragma once

#include <cstddef>
#include <cstdint>

// What to generate: rows x cols elements drawn as fill_next draws them from
// a stream seeded with seed.
struct generated_matrix {
    size_t rows, cols;  // each at most INT32_MAX (the caller checks)
    uint32_t seed;
    double lower, upper;
};

// Doubles in each of the two buffers the writer reuses (one is written while
// the next chunk is drawn into the other, each by its own thread): peak
// memory does not grow with the matrix.
const size_t GENERATE_CHUNK = size_t{1} << 20;

// Generates g and writes it to path (created or truncated, mode 0666 less
// the umask) as a matrix file, one chunk of GENERATE_CHUNK doubles at a time
// (two threads in turn, each drawing a chunk and writing it, one drawing
// while the other writes; the writes go out in order). Each chunk is one
// write(2) of its own, unbuffered, covering one aligned 8 MiB piece of the
// file (the header travels with the first; only the last may be shorter), so
// the page cache can hold the file in 2 MiB pages that a reader's mapping
// takes whole. A write that stores part, or is interrupted, is carried on.
// path may name a pipe or a device. With progress != 0, a line on stderr
// shows how far it got while it runs.
// Returns 0, or -1 after one line on stderr; the file may be left partial.
// A failing close is an error: the data may not have landed.
int write_generated(const char *path, const generated_matrix *g, int progress);
