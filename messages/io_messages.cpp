// The two wordings of a failed read or write, from one table. Each row
// holds the failure's kind, then the serial program's printf arguments and
// rank 0's, each a literal format, so that the compiler checks every one of
// them against its arguments.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "messages.h"

namespace {

// A short read or header is either a stream error or plain end of file.
const char *reason(const io_failure &f) { return f.err != 0 ? strerror(f.err) : "unexpected EOF"; }

// A file refused for want of room: the bound it meets is its file
// system's, or the file-size limit's (EFBIG). gridfill says it in the same
// words.
#define NO_ROOM_FORMAT(prefix)                                                                                   \
    (f.err == EFBIG ? prefix "'%s' needs %zu bytes but the file-size limit (ulimit -f) allows only %llu bytes\n" \
                    : prefix "'%s' needs %zu bytes but only %llu bytes are available on its file system\n")
// For IO_NO_ROOM, `done` holds the bytes the bound still allows, not the doubles transferred as in
// the short read and short write rows. Returning it as unsigned long long matches the %llu in both
// wordings. With err EFBIG, bytes 8000 and done 4096, the line says the file needs 8000 bytes but
// the file-size limit allows only 4096; any other err puts the same two numbers into the file
// system wording.
unsigned long long room(const io_failure &f) { return f.done; }

// A uint64_t is unsigned long on some platforms and unsigned long long on others, while %llu takes
// only the latter. The cast keeps the IO_PAST_BUDGET formats matched to their arguments on both.
unsigned long long bytes_of(uint64_t n) { return static_cast<unsigned long long>(n); }

// What set the memory budget a run did not fit in.
const char *bound_name(int bound)
{
    // The result fills the %s in "but %s leaves %llu", so each phrase has to read as the subject
    // of that sentence. The default takes every value without a case of its own, so the caller
    // gets a printable string whatever `bound` holds; a newly added bound would be worded as the
    // machine's memory until it has a case here.
    switch (bound) {
    case BUDGET_LIMIT:
        return "ROWDOT_MEMORY_LIMIT";
    case BUDGET_CGROUP:
        return "the memory cgroup's limit";
    default:
        return "the machine's available memory";
    }
}

// Rank 0 words a block it cannot size like one it cannot allocate.
#define IO_MESSAGES(X)                                                                                             \
    X(IO_OPEN, ("Error: open '%s' failed: %s\n", path, strerror(f.err)),                                            \
      ("Rank0: open '%s' failed: %s\n", path, strerror(f.err)))                                                     \
    X(IO_HEADER, ("Error: reading header from '%s': %s\n", path, reason(f)),                                        \
      ("Rank0: read header from '%s' failed: %s\n", path, reason(f)))                                               \
    X(IO_DIMS, ("Error: invalid dims in '%s': rows=%d cols=%d\n", path, f.header[0], f.header[1]),                  \
      ("Rank0: invalid dims in '%s': rows=%d cols=%d\n", path, f.header[0], f.header[1]))                           \
    X(IO_PAYLOAD_SIZE, ("Error: payload size overflow for '%s'\n", path),                                           \
      ("Rank0: alloc_matrix(%zu,%zu) failed for '%s'\n", f.rows, f.cols, path))                                     \
    X(IO_TOTAL_SIZE, ("Error: total allocation size overflow for '%s'\n", path),                                    \
      ("Rank0: alloc_matrix(%zu,%zu) failed for '%s'\n", f.rows, f.cols, path))                                     \
    X(IO_NO_MEMORY, ("Error: malloc(%zu) failed for '%s': %s\n", f.bytes, path, strerror(f.err)),                   \
      ("Rank0: alloc_matrix(%zu,%zu) failed for '%s'\n", f.rows, f.cols, path))                                     \
    X(IO_SHORT_READ,                                                                                                \
      ("Error: short read on '%s': expected %zu doubles, got %zu: %s\n", path, f.expected, f.done, reason(f)),      \
      ("Rank0: short read on '%s': expected %zu doubles, got %zu: %s\n", path, f.expected, f.done, reason(f)))      \
    X(IO_CHANGED, ("Error: input '%s' changed or could not be read while in use\n", path),                          \
      ("Rank0: input '%s' changed or could not be read while in use\n", path))                                      \
    X(IO_NOT_REGULAR, ("Error: '%s' is not a regular file\n", path), ("Rank0: '%s' is not a regular file\n", path)) \
    X(IO_PAST_BUDGET,                                                                                               \
      ("Error: a run on '%s' needs at least %llu bytes of memory (A a row at a time, B, C and their row tables), "   \
       "but %s leaves %llu\n", path, bytes_of(f.bytes), bound_name(f.bound), bytes_of(f.limit)),                    \
      ("Rank0: a run on '%s' needs at least %llu bytes of memory on rank 0's host (A a row at a time, B, C and "     \
       "their row tables), but %s leaves %llu\n", path, bytes_of(f.bytes), bound_name(f.bound), bytes_of(f.limit)))  \
    X(IO_WRITERS,                                                                                                   \
      ("Error: input '%s' is open for writing elsewhere (waited %ld ms for the writer to close it)\n", path,          \
       WRITER_WAIT_MS),                                                                                             \
      ("Rank0: input '%s' is open for writing elsewhere (waited %ld ms for the writer to close it)\n", path,          \
       WRITER_WAIT_MS))                                                                                             \
    X(IO_UNWATCHED, ("Error: input '%s' cannot be watched for changes while in use: %s\n", path, strerror(f.err)),   \
      ("Rank0: input '%s' cannot be watched for changes while in use: %s\n", path, strerror(f.err)))                 \
    X(IO_WRITE_DIMS, ("Error: dims exceed INT_MAX for header: %zu x %zu\n", f.rows, f.cols),                        \
      ("Rank0: dims exceed INT_MAX for header: %zu x %zu\n", f.rows, f.cols))                                       \
    X(IO_NO_ROOM, (NO_ROOM_FORMAT("Error: "), path, f.bytes, room(f)),                                              \
      (NO_ROOM_FORMAT("Rank0: "), path, f.bytes, room(f)))                                                          \
    X(IO_WRITE_OPEN, ("Error: open '%s' for writing failed: %s\n", path, strerror(f.err)),                          \
      ("Rank0: open '%s' for writing failed: %s\n", path, strerror(f.err)))                                         \
    X(IO_WRITE_HEADER, ("Error: writing header to '%s' failed: %s\n", path, strerror(f.err)),                       \
      ("Rank0: writing header to '%s' failed: %s\n", path, strerror(f.err)))                                        \
    X(IO_SHORT_WRITE,                                                                                               \
      ("Error: short write to '%s': expected %zu doubles, wrote %zu: %s\n", path, f.expected, f.done,               \
       strerror(f.err)),                                                                                            \
      ("Rank0: short write to '%s': expected %zu doubles, wrote %zu: %s\n", path, f.expected, f.done,               \
       strerror(f.err)))                                                                                            \
    X(IO_WRITE_CLOSE, ("Error: fclose('%s') failed: %s\n", path, strerror(f.err)),                                  \
      ("Rank0: fclose('%s') failed: %s\n", path, strerror(f.err)))                                                 \
    X(IO_WRITE_REPLACE, ("Error: the new '%s' could not take the input's place: %s\n", path, strerror(f.err)),      \
      ("Rank0: the new '%s' could not take the input's place: %s\n", path, strerror(f.err)))

// Used without parentheses of its own: a table row's wording is already a parenthesised argument
// list, so `LINE serial` turns into a complete fprintf call. Those parentheses also keep the
// commas inside a wording from splitting it into several macro arguments.
#define LINE(...) fprintf(stderr, __VA_ARGS__)
// Turns one table row into one case. IO_OPEN, for example, becomes `case IO_OPEN:` with an fprintf
// of the "Rank0: open" line in one branch and of the "Error: open" line in the other, and only the
// chosen branch evaluates its arguments. The rows name `path` and `f`, and the macro names
// `at_rank0`, so it expands only where all three are in scope. The closing return keeps one row
// from falling into the next, and a kind listed twice would not compile.
#define CASE(kind, serial, rank0) \
    case kind:                    \
        if (at_rank0) {           \
            LINE rank0;           \
        } else {                  \
            LINE serial;          \
        }                         \
        return;

// Prints at most one line for each call and returns nothing, so callers keep the operation's own
// result code. A kind that is neither IO_OK nor a row of the table matches no case and prints
// nothing; a new kind therefore needs a row in IO_MESSAGES, and no change here.
void report_io(const char *path, const io_failure &f, bool at_rank0)
{
    switch (f.kind) {
    case IO_OK:
        // Success without a close error is silent, which lets callers report after every operation
        // without testing the result first. A close error under IO_OK is worded as a warning
        // because the operation itself succeeded; a close that fails a write has its own kind,
        // IO_WRITE_CLOSE, worded as an error.
        if (f.close_err == 0) return;
        if (at_rank0) {
            LINE("Rank0: warning: fclose('%s') failed: %s\n", path, strerror(f.close_err));
        } else {
            LINE("Warning: fclose('%s') failed: %s\n", path, strerror(f.close_err));
        }
        // Without this return, a success with a close warning would run on into the first
        // generated case and also print that the open failed.
        return;
        // Expands to the remaining cases in table order. No semicolon follows, since each
        // expansion already ends in its own return statement.
        IO_MESSAGES(CASE)
    }
}

}  // namespace

// Both entry points share one signature, so either can be passed as a function pointer to code
// that does not care which program is speaking.
void report_io_serial(const char *path, const io_failure &f) { report_io(path, f, false); }
void report_io_rank0(const char *path, const io_failure &f) { report_io(path, f, true); }
