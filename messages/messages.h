// What the programs say: how they word what went wrong with a matrix file
// (the library below says only what happened, as an io_failure; the words
// live here, once, for both programs), and their report on stdout.
//
// Prefixes: a line of the serial program starts with "Error: " (or
// "Warning: " when the run goes on); a line of rank 0 of the parallel
// program, about what rank 0 alone does (reading and writing the files),
// starts with "Rank0: "; a line about what any rank does (an MPI call, its
// own share of A) starts with "Rank %d: " and the rank. Each program's
// other lines are in its own table of literal formats (rowdot_lines.h,
// fan_lines.h, gridfill_lines.h), which keep to this rule; the wordings that
// users and their scripts match and that break it stay as they are, named
// below.
#pragma once

#include "matrix_file.h"

// The exceptions to the prefix rule, kept word for word.
namespace kept_line {

// rowdotfan, rank 0's checks of the inputs' shapes: both prefixes.
constexpr char FAN_B_NOT_A_VECTOR[] = "Rank0: Error: B must be n x 1, but is %zu x %zu\n";
constexpr char FAN_SHAPES_MISMATCH[] = "Rank0: Error: A(%zu x %zu) and B(%zu x %zu) mismatch (need A.cols==B.rows)\n";
// rowdotfan, rank 0 when the dimensions' broadcast fails: no prefix.
constexpr char FAN_DIMS_BROADCAST[] = "MPI_Bcast of dims failed.\n";
// rowdotfan, rank 0 for a share of A past an MPI count: the serial prefix.
constexpr char FAN_PAST_MPI_INT[] = "Error: message size exceeds MPI int on rank %d.\n";
// rowdotfan, settings of the whole job, refused before any rank's work:
// the serial prefix (the study tool reads them as the job's reason).
constexpr char FAN_READ_MODE[] = "Error: ROWDOTFAN_READ must be 'scatter' or 'collective', not '%s'.\n";
constexpr char FAN_MEMORY_LIMIT[] =
    "Error: ROWDOT_MEMORY_LIMIT must be a number of bytes, optionally with K, M or G, not '%s'.\n";
constexpr char FAN_OTHER_LAUNCHER[] =
    "Error: rowdotfan was started as one of %ld processes (%s=%ld), but its MPI sees a job of one: %s\n";
// gridfill, a short write of its output: the prefix kept, the path left out
// (the readers' and rowdotfan's line names it).
constexpr char GRIDFILL_SHORT_WRITE[] = "Error: short write: expected %zu doubles, wrote %zu: %s\n";

}  // namespace kept_line

// One line on stderr for f, naming path (nothing for IO_OK without a close
// warning): the serial program's wording, and rank 0's.
void report_io_serial(const char *path, const io_failure &f);
void report_io_rank0(const char *path, const io_failure &f);

// The file operations with their line: 0, or -1 after the line (a failing
// close after a complete read is only a warning). See matrix_file.h for what
// each does.
int read_matrix(const char *path, Matrix *out);
int read_matrix_rank0(const char *path, Matrix *out);
int write_matrix(const char *path, const Matrix *m);
int write_matrix_rank0(const char *path, const Matrix *m);
// check_write_room with its line, in the serial wording: for a writer of
// its own (gridfill) that asks before it opens the file.
int check_output_room(const char *path, size_t bytes);
// release_input with its verdict worded: "changed or could not be read
// while in use", naming path.
int check_input(const char *path, Matrix *m);
int check_input_rank0(const char *path, Matrix *m);

// The programs' report on stdout is their product: losing it is a failure.
// begin_report: call right before printing the report; forgets earlier
// errors, so that a failed write of the report can be told and named.
// finish_report: flushes stdout and checks that everything printed to it
// since arrived. 0, or -1 after one line on stderr: `who` (the program's
// prefix, "Error: " or "Rank0: "), then "writing the report to stdout
// failed: " and the error text.
void begin_report();
int finish_report(const char *who);

// An MPI call's result, as every MPI program of the suite checks it: 0 for
// success (MPI_SUCCESS, which the MPI standard fixes at 0), else 1 after
// "Rank %d: <what> failed." on stderr, naming the call and the rank; the
// caller then ends the job its own way (all ranks finalize together, or it
// aborts).
int mpi_call_failed(int rc, int rank, const char *what);
