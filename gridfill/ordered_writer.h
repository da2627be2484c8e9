// Chunks filled and written in order by two workers: while one writes its
// chunk, the other fills the next into its own buffer. Each chunk is one
// write(2) straight from the buffer its worker filled (the write then copies
// from the cache of the core that filled it: with one thread filling and
// the other writing, the writes took 10-15 % longer on the EPYC VM). The
// first write that fails stops both workers, and is told once, to the
// caller.
#pragma once

#include <cstddef>

// What the chunks are: how many, how each is filled, and what follows each
// written one. fill and written are called for k = 0, 1, ... in order, never
// two fills at once nor two writes at once (a fill may run while the other
// worker writes), so state that passes from one chunk to the next (a random
// stream) needs no lock of its own.
struct chunk_source {
    size_t chunks;
    // Fills chunk k into buf (room for the caller's chunk size) and returns
    // the bytes to write from it.
    size_t (*fill)(void *ctx, size_t k, double *buf);
    // Chunk k's bytes are all stored (called under the writer's lock).
    void (*written)(void *ctx, size_t k);
    void *ctx;
};

// The one failure of a run: the chunk whose write failed, the bytes of it
// that were stored, and errno.
struct write_failure {
    size_t chunk, stored;
    int err;
};

// Writes every chunk of src to fd at its current offset, in order, with two
// workers taking the chunks in turn, each with its own buffer of bufs (one
// thread takes them all where no second can be had). A write that stores
// part, or is interrupted, is carried on. 0, or -1 with *failed filled.
int write_in_order(int fd, const chunk_source *src, double *bufs[2], write_failure *failed);
