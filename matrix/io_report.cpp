// The two wordings of a failed read or write, each with literal formats.
#include <cstdio>
#include <cstring>

#include "io_failure.h"

namespace {

// A short read or header is either a stream error or plain end of file.
const char *reason(const io_failure &f) { return f.err != 0 ? strerror(f.err) : "unexpected EOF"; }

}  // namespace

// Every kind returns from its own case and there is no default, so a kind added to io_failure_kind
// without a case here prints nothing. The same holds for report_io_rank0, and the two switches
// have to grow together.
void report_io_serial(const char *path, const io_failure &f)
{
    switch (f.kind) {
    case IO_OK:
        // Looked at only under IO_OK: when the read itself failed, a failed close on top of it
        // goes unmentioned.
        if (f.close_err != 0) fprintf(stderr, "Warning: fclose('%s') failed: %s\n", path, strerror(f.close_err));
        return;
    case IO_OPEN:
        fprintf(stderr, "Error: open '%s' failed: %s\n", path, strerror(f.err));
        return;
    case IO_HEADER:
        // An err of 0 means the file ended, so reason() words it; strerror(0) would give a text
        // for no error at all.
        fprintf(stderr, "Error: reading header from '%s': %s\n", path, reason(f));
        return;
    case IO_DIMS:
        // The values as read, still signed: a stored -1 prints as -1, where a size_t would show a
        // huge count.
        fprintf(stderr, "Error: invalid dims in '%s': rows=%d cols=%d\n", path, f.header[0], f.header[1]);
        return;
    case IO_PAYLOAD_SIZE:
        fprintf(stderr, "Error: payload size overflow for '%s'\n", path);
        return;
    case IO_TOTAL_SIZE:
        fprintf(stderr, "Error: total allocation size overflow for '%s'\n", path);
        return;
    case IO_NO_MEMORY:
        fprintf(stderr, "Error: malloc(%zu) failed for '%s': %s\n", f.bytes, path, strerror(f.err));
        return;
    case IO_SHORT_READ:
        // Counts are elements, not bytes: a file that ends after 10 of 12 doubles gives "expected
        // 12 doubles, got 10: unexpected EOF".
        fprintf(stderr, "Error: short read on '%s': expected %zu doubles, got %zu: %s\n", path, f.expected, f.done,
                reason(f));
        return;
    case IO_CHANGED:
        fprintf(stderr, "Error: input '%s' changed or could not be read while in use\n", path);
        return;
    case IO_NOT_REGULAR:
        fprintf(stderr, "Error: '%s' is not a regular file\n", path);
        return;
    case IO_WRITE_DIMS:
        // Printed from the size_t fields because such a dimension does not fit the int32_t header:
        // 3000000000 rows exceed 2147483647. The path is not part of this message.
        fprintf(stderr, "Error: dims exceed INT_MAX for header: %zu x %zu\n", f.rows, f.cols);
        return;
    case IO_WRITE_OPEN:
        fprintf(stderr, "Error: open '%s' for writing failed: %s\n", path, strerror(f.err));
        return;
    case IO_WRITE_HEADER:
        fprintf(stderr, "Error: writing header to '%s' failed: %s\n", path, strerror(f.err));
        return;
    case IO_SHORT_WRITE:
        // Unlike a short read, a write has no end of file to tell apart, so err goes straight to
        // strerror.
        fprintf(stderr, "Error: short write to '%s': expected %zu doubles, wrote %zu: %s\n", path, f.expected, f.done,
                strerror(f.err));
        return;
    case IO_WRITE_CLOSE:
        // An error here but a warning after a read: buffered output may reach the file only at
        // fclose, so a failed close can mean lost data.
        fprintf(stderr, "Error: fclose('%s') failed: %s\n", path, strerror(f.err));
        return;
    }
}

void report_io_rank0(const char *path, const io_failure &f)
{
    switch (f.kind) {
    case IO_OK:
        if (f.close_err != 0) fprintf(stderr, "Rank0: warning: fclose('%s') failed: %s\n", path, strerror(f.close_err));
        return;
    case IO_OPEN:
        fprintf(stderr, "Rank0: open '%s' failed: %s\n", path, strerror(f.err));
        return;
    case IO_HEADER:
        fprintf(stderr, "Rank0: read header from '%s' failed: %s\n", path, reason(f));
        return;
    case IO_DIMS:
        fprintf(stderr, "Rank0: invalid dims in '%s': rows=%d cols=%d\n", path, f.header[0], f.header[1]);
        return;
    // All three kinds carry rows and cols, the only fields this message uses; bytes and err, which
    // the serial wording prints for IO_NO_MEMORY, are dropped.
    case IO_PAYLOAD_SIZE:
    case IO_TOTAL_SIZE:
    case IO_NO_MEMORY:
        // Rank 0 words a block it cannot size like one it cannot allocate.
        fprintf(stderr, "Rank0: alloc_matrix(%zu,%zu) failed for '%s'\n", f.rows, f.cols, path);
        return;
    case IO_SHORT_READ:
        fprintf(stderr, "Rank0: short read on '%s': expected %zu doubles, got %zu: %s\n", path, f.expected, f.done,
                reason(f));
        return;
    case IO_CHANGED:
        fprintf(stderr, "Rank0: input '%s' changed or could not be read while in use\n", path);
        return;
    case IO_NOT_REGULAR:
        fprintf(stderr, "Rank0: '%s' is not a regular file\n", path);
        return;
    case IO_WRITE_DIMS:
        fprintf(stderr, "Rank0: dims exceed INT_MAX for header: %zu x %zu\n", f.rows, f.cols);
        return;
    case IO_WRITE_OPEN:
        fprintf(stderr, "Rank0: open '%s' for writing failed: %s\n", path, strerror(f.err));
        return;
    case IO_WRITE_HEADER:
        fprintf(stderr, "Rank0: writing header to '%s' failed: %s\n", path, strerror(f.err));
        return;
    case IO_SHORT_WRITE:
        fprintf(stderr, "Rank0: short write to '%s': expected %zu doubles, wrote %zu: %s\n", path, f.expected, f.done,
                strerror(f.err));
        return;
    case IO_WRITE_CLOSE:
        fprintf(stderr, "Rank0: fclose('%s') failed: %s\n", path, strerror(f.err));
        return;
    }
}
