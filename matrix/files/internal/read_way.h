// Within the files wing, and for its tests: how the one decision on an
// input's way is taken (choose_read_way) and its tuning, the room a file
// may take, and the stream opened on its own. Not part of its face.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix_input.h"

struct stat;
struct statvfs;

// Of the pieces sampled, at least this share must be mapped with 2 MiB
// entries for a mapping to beat the stream. Measured on a 1 GiB A (an AMD
// EPYC guest, Linux 6.18): populating a mapping costs about 57 ms per GiB
// held in 4 KiB pages and the pass over it the same as over large ones, so
// mapping and streaming (42-46 ms) broke even at 3/4 of the file in large
// entries (43 ms each); 7/8 leaves room for a sample's error and a
// machine's spread.
const size_t MAPPED_SHARE_NUM = 7, MAPPED_SHARE_DEN = 8;
// Rows of fewer bytes are mapped whatever the page cache holds: a few
// thousand entries cost nothing worth sampling for.
const uint64_t MAPPED_ALWAYS_BYTES = uint64_t{8} << 20;
// The way for `bytes` of rows of `row_bytes` each, starting `offset` bytes
// into the regular file open as fd, within `budget` (host.h): `leased` says
// whether this process holds a read lease on fd (then, with the SIGBUS
// guard installed, the rows may be mapped). Never reads the file.
// `pieces`: how many pieces of the rows the host holds at once where they
// are streamed (stream_piece_for). A streamed way's piece_bytes is
// STREAM_NO_ROOM where not even pieces of one row fit in the budget.
read_plan choose_read_way(int fd, int leased, uint64_t offset, uint64_t bytes, size_t row_bytes, uint64_t budget,
                          size_t pieces);
// How an input of `bytes`, in rows of `row_bytes`, is best read within
// `budget`, where a stream holds `pieces` pieces at once (those that other
// processes of the host receive included): 0 to hold it whole (it and its
// row table, beside the pieces passed on from it, fit in seven eighths of
// the budget, which is an estimate), else the size of the pieces to stream
// it in: a few tens of MiB, less for a small budget, in whole rows, so that
// `pieces` of them with their row tables fit in the budget; STREAM_NO_ROOM
// when not even pieces of one row do.
size_t stream_piece_for(uint64_t bytes, size_t row_bytes, uint64_t budget, size_t pieces);

// The least rows a piece that stays in cache holds where they fit there
// (cached_piece_bytes, matrix_input.h).
const size_t CACHED_PIECE_ROWS = 8;

// The bytes a file may take on the file system fs describes: the blocks free
// to an unprivileged writer, plus the blocks of `existing` (null for a new
// file) that truncating it gives back. Saturates instead of overflowing.
unsigned long long free_bytes_for(const struct statvfs *fs, const struct stat *existing);

// Opens and checks the file at path. 0 with rows and cols set and the file
// watched, or -1 with *f filled and nothing held.
int open_input_stream(const char *path, input_stream *s, io_failure *f);
