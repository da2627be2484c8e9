// What the ways of reading a matrix file share: the steps that fill an
// io_failure instead of printing, and how an input is watched while it is
// read.
#pragma once

#include <cstdint>
#include <cstdio>

#include "io_failure.h"
#include "matrix.h"
#include "matrix_io.h"

// Sets f's kind and errno; returns -1 for the caller to pass on.
int io_fail(io_failure *f, io_failure_kind kind, int err);

// Reads the elements of a rows x cols matrix from in->f, positioned just
// past the header (header[0] x header[1] as read), into a block of `total`
// bytes, and ends the watch on the file; a copy taken without a lease is
// proven whole (prove_copy). 0 with *m filled, or -1 with *f filled, *m untouched and nothing
// held.
int read_into_block(watched_input *in, size_t rows, size_t cols, const int32_t header[2], size_t total, Matrix *m,
                    io_failure *f);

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
// A file watched by its stamp (no lease) that is about to be read again from
// the start: the stamp is taken anew, so that end_watch covers the new read.
// 0, or -1 if the file cannot be looked at.
int restamp_input(watched_input *in);
// Ends the watch: 0 if nothing can have changed the file since watch_input,
// else -1. Gives the lease back; the file stays open.
int end_watch(watched_input *in);

// For a file read into memory without a lease (in->stamped): shows that the
// copy of its elements at data (bytes long, read from just past the header
// header[0] x header[1]) is the whole file as it was at one instant, by
// reading the file again and comparing; where that differs, copies it again
// (restamping the watch) a bounded number of times. 0 once proven, or -1 if
// the file kept changing, changed its header, ended early or could not be
// read. Prints nothing; holds at most one small buffer while it runs.
int prove_copy(watched_input *in, const int32_t header[2], void *data, size_t bytes);
