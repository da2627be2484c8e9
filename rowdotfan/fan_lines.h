// Every line rowdotfan prints on stderr beyond a matrix file's failures
// (those are worded in messages/) and a failed MPI call (mpi_call_failed):
// one literal format each, which the compiler checks against its arguments
// at every use. Rank 0's lines about its own work begin "Rank0: ", a line
// any rank may print "Rank %d: "; the wordings kept outside that rule are
// named in messages.h (kept_line).
#pragma once

namespace fan_line {

constexpr char USAGE[] = "Usage:\n  mpirun -np <P> %s <input A> <input B> <output C>\n";

// Rank 0's own work.
constexpr char NOT_REGULAR_FOR_COLLECTIVE[] = "Rank0: '%s' is not a regular file: a collective read needs one\n";
constexpr char SENDING_ROWS_FAILED[] = "Rank0: sending rows of A failed.\n";
constexpr char NO_MEMORY_FOR_SEND_REQUESTS[] = "Rank0: malloc of the send requests failed.\n";
constexpr char NO_MEMORY_FOR_GATHER_COUNTS[] = "Rank0: malloc recvcounts/displs for C failed.\n";
constexpr char NO_MEMORY_FOR_GATHER[] = "Rank0: malloc C_recvbuf(m=%d) failed.\n";
constexpr char NO_MEMORY_FOR_C[] = "Rank0: alloc_matrix C_full(%d x 1) failed.\n";
constexpr char WRITE_FAILED[] = "Rank0: write_matrix('%s') failed.\n";

// Any rank's.
constexpr char NO_MEMORY_FOR_B[] = "Rank %d: alloc_matrix for B(%d x 1) failed.\n";
constexpr char NO_MEMORY_FOR_COUNTS[] = "Rank %d: malloc counts/displs failed.\n";
constexpr char NO_MEMORY_FOR_SEND_COUNTS[] = "Rank %d: malloc sendcounts/displs for A failed.\n";
constexpr char NO_MEMORY_FOR_PIECES[] = "Rank %d: alloc_matrix for its pieces of A (%zu x %d) failed.\n";
constexpr char NO_MEMORY_FOR_C_LOCAL[] = "Rank %d: alloc_matrix C_local(%d x 1) failed.\n";
constexpr char SHARED_OPEN_FAILED[] = "Rank %d: open '%s' failed: %s\n";
constexpr char NO_MEMORY_FOR_SHARED_READ[] = "Rank %d: malloc for reading '%s' failed.\n";
constexpr char SHARED_ROWS_FAILED[] = "Rank %d: reading its rows of '%s' (%d x %d) failed: %s\n";

}  // namespace fan_line
