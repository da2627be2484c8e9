// One matrix file read by many processes at once, each its own rows (the
// collective read). Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix.h"
#include "matrix_file.h"
#include "matrix_input.h"

// A matrix file that many processes read at once, each its own rows: one
// process inspects it and holds it still (under a read lease where the
// kernel grants one, else by its stamp) while the others read; each
// process opens it for itself and checks that it opened the file that was
// inspected; without the lease, the processes prove their rows together by
// reading them again after a common point (a barrier); at the end the
// inspecting process gives its verdict.

// What the inspecting process found, as 64-bit words that it can send to
// the others as they are (which file, as every host sees it, and whether a
// lease holds it still).
const int SHARED_INPUT_WORDS = 4;
struct shared_input_id {
    uint64_t words[SHARED_INPUT_WORDS];
};
struct inspection;  // the inspecting process's hold on the file

// Checks the file at path as a reader would (open, header, dimensions,
// sizes, and a short file's verdict from its size) without reading its
// elements, and keeps it open and held still in *held. 0 with *rows, *cols,
// *id and *held set, or -1 with *f filled (also IO_NOT_REGULAR for
// anything but a regular file, and IO_CHANGED for a file some process has
// open for writing, whose writes through a shared mapping could reach the
// readers unseen) and nothing held.
int inspect_shared_input(const char *path, inspection **held, size_t *rows, size_t *cols, shared_input_id *id,
                         io_failure *f);
// Once every process has its rows: 0 if the file held still since it was
// inspected, else -1. Closes and releases it either way; safe on null.
int end_inspection(inspection **held);

// The identity of a file this process holds open as fd (under a lease,
// where `leased`), for others to open it by another way and check that it
// is the same. 0, or -1 if it cannot be looked at.
int shared_input_id_of(int fd, int leased, shared_input_id *id);

struct shared_reader;  // one process's own hold on the file and its rows

// Each process, the inspecting one too: opens the file at path for itself.
// 0 if it is the file that was inspected (renaming or replacing the path
// changes nothing from then on), 1 if the path names another file by now,
// -1 if it cannot be opened (errno set), -2 if there is no memory for the
// reader; *r is set on 0 and 1, and is closed with close_shared_reader in
// every case.
int open_shared_input(const char *path, const shared_input_id *id, shared_reader **r);
// Whether the inspection holds the file still (a lease): then the rows read
// need no proof.
int shared_input_leased(const shared_input_id *id);
// This process's rows [first, first + count) of `cols` columns, either
// into *rows (zeroed first: mapped under a lease of their own where the
// kernel grants one, else copied) or, with a sink, streamed in the pieces
// of plan (one of the streamed ways) and handed to the sink as they come (the sink sees
// `at` counted from `first`). 0; 1 if the file ends before those rows; -1 if
// they cannot be held or read (errno set).
int read_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, Matrix *rows);
// The same rows mapped whole under a read lease of this process's own, their
// pages brought in only as they are read (bring_in_rows, or faults), for a
// process that reads some of them, whichever others leave it: 0; 1 if the
// file ends before those rows; 2 if they cannot be mapped so (no lease, no
// guard): then nothing is held.
int map_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, Matrix *rows);
int stream_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, read_plan plan,
                       row_sink sink, void *ctx);
// Whether this process's rows [first, first + count) of `cols` columns are
// better streamed (READ_STREAMED, through pieces that stay in cache) than
// held by read_shared_rows: the way choose_read_way takes for them, asked
// under a read lease of this process's own where it can have one.
read_plan shared_rows_way(shared_reader *r, size_t first, size_t count, size_t cols);
// Without the lease, after the common point: whether the rows read still
// match the file (0; 1 if not, or the file ends first; -1 on an error), and
// reading them again (into *rows, or through the sink once more: 0; 1 if the
// file ends first; -1 on an error). Rows held by a mapping's lease always
// match.
int shared_rows_unchanged(shared_reader *r, const Matrix *rows);
int read_shared_rows_again(shared_reader *r, Matrix *rows);
// Closes this process's file and releases its buffers; safe on null.
void close_shared_reader(shared_reader **r);
