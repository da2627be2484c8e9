// Proving a copy of a file whole where no lease keeps writers out: a
// process can change a file's pages through a shared writable mapping
// without moving its size or times, so only the bytes themselves can tell.
//
// The proof is a second read after the copy: if every byte read again equals
// the copy, each byte held its value from the moment it was copied until it
// was read again, and all of those spans contain the instant between the end
// of the copy and the start of the second read. So the copy is the whole file
// as it was at that instant. (A writer that puts an old value back before the
// second read reaches it, an A-B-A change, cannot be told apart from none.)
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_steps.h"

namespace {

// Pieces small enough to stay in cache between the read and the compare.
constexpr size_t PROOF_PIECE = size_t{1} << 20;

}  // namespace

int same_as_file_range(int fd, uint64_t offset, const void *copy, size_t bytes)
{
    const size_t piece = bytes < PROOF_PIECE ? bytes : PROOF_PIECE;
    char *buf = static_cast<char *>(malloc(piece > 0 ? piece : 1));
    if (buf == nullptr) return -1;
    const char *from = static_cast<const char *>(copy);
    int rc = 0;
    for (size_t done = 0; rc == 0 && done < bytes; done += piece) {
        const size_t n = bytes - done < piece ? bytes - done : piece;
        rc = read_file_range_afresh(fd, offset + done, buf, n);
        if (rc == 0 && memcmp(buf, from + done, n) != 0) rc = 1;
    }
    const int saved = errno;
    free(buf);
    errno = saved;
    return rc;
}

int prove_copy(watched_input *in, const int32_t header[2], void *data, size_t bytes)
{
    const int fd = fileno(in->f);
    for (int tries = 1;; tries++) {
        // The header belongs to the snapshot too: the elements were sized by it.
        int32_t now[2] = {0, 0};
        if (read_file_range_afresh(fd, 0, now, sizeof now) != 0 || now[0] != header[0] || now[1] != header[1]) return -1;
        const int same = same_as_file_range(fd, MATRIX_HEADER_BYTES, data, bytes);
        if (same == 0) return 0;
        if (same < 0 || tries == PROOF_TRIES) return -1;
        // Copied again from a fresh stamp: end_watch then covers this copy.
        if (restamp_input(in) != 0 || read_file_range(fd, MATRIX_HEADER_BYTES, data, bytes) != 0) return -1;
    }
}
