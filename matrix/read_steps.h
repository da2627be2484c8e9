// What the ways of reading a matrix file share: the steps that fill an
// io_failure instead of printing, and how an input is watched while it is
// read.
#pragma once

#include <cstdio>

#include "io_failure.h"
#include "matrix.h"
#include "matrix_io.h"

// Sets f's kind and errno; returns -1 for the caller to pass on.
int io_fail(io_failure *f, io_failure_kind kind, int err);

// Reads the elements of a rows x cols matrix from in->f, positioned just
// past the header, into a block of `total` bytes, and ends the watch on the
// file. 0 with *m filled, or -1 with *f filled, *m untouched and nothing
// held.
int read_into_block(watched_input *in, size_t rows, size_t cols, size_t total, Matrix *m, io_failure *f);

// Maps the elements of a rows x cols matrix straight from in->f's file,
// whose header said header[0] x header[1]. Only under a lease and with the
// SIGBUS guard installed: the mapping takes the lease over. 0 with *m
// filled; 1 if the file cannot be mapped whole (no lease, no guard, not a
// regular file, shorter than its header claims, refused), with nothing
// done; -1 with *f filled.
int map_elements(watched_input *in, size_t rows, size_t cols, const int32_t header[2], Matrix *m, io_failure *f);

// Starts watching in->f, just opened and not yet read from, so that all that
// is read comes from the file as it was now: a regular file gets a read
// lease if the kernel grants one, else a stamp; a pipe needs nothing.
void watch_input(watched_input *in);
// Ends the watch: 0 if nothing can have changed the file since watch_input,
// else -1. Gives the lease back; the file stays open.
int end_watch(watched_input *in);
