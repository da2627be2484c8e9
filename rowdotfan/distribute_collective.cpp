// The collective way of distributing A: rank 0 checks A and holds it still
// while every rank reads its own rows from the file itself, so that no rank
// ever holds more of A than its own rows; B is read by rank 0 and broadcast.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_state.h"

namespace {

// Rank 0 of a collective read: A checked, not read, and held still until
// every rank has read its rows.
fan_outcome inspect_a_rank0(fan_state *s)
{
    size_t a_rows = 0, a_cols = 0;
    io_failure f = {};
    if (inspect_matrix_file(s->path_a, &s->A_watch, &a_rows, &a_cols, &f) != 0) {
        if (f.kind == IO_NOT_REGULAR) {
            fprintf(stderr, "Rank0: '%s' is not a regular file: a collective read needs one\n", s->path_a);
        } else {
            report_io_rank0(s->path_a, f);
        }
        return FAN_ABORT;
    }
    s->m = static_cast<int>(a_rows);  // from an int32 header
    s->n = static_cast<int>(a_cols);
    return FAN_OK;
}

// Rank 0 of a collective read, once every rank holds A open: B read as
// always, and checked against A.
fan_outcome read_b_rank0(fan_state *s)
{
    if (read_matrix_rank0(s->path_b, &s->B) != 0) return FAN_ABORT;
    return check_shapes_rank0(s, static_cast<size_t>(s->m), static_cast<size_t>(s->n));
}

// Every rank opens A for itself right after rank 0 has inspected it, and
// all agree that they opened the file rank 0 inspected: from then on the
// path no longer matters (renaming or replacing it changes nothing). A rank
// that cannot open A says so, naming itself, the path and the system's error
// text, and the job is aborted; a rank that finds another file there makes
// rank 0 report A as changed and end the job.
fan_outcome open_own_file(fan_state *s)
{
    // What rank 0 inspected, which it holds still (a lease, or its stamp):
    // inode, size and modification time, as every host sees them.
    file_stamp inspected = {};
    if (s->rank == 0 && stamp_file(fileno(s->A_watch.f), &inspected) != 0) inspected = {};
    uint64_t id[3] = {inspected.ino, inspected.size, static_cast<uint64_t>(inspected.mtime_ns)};
    if (MPI_Bcast(id, 3, MPI_UINT64_T, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Bcast of A's identity failed.\n", s->rank);
        return FAN_ABORT;
    }
    s->A_fd = open(s->path_a, O_RDONLY | O_CLOEXEC);
    if (s->A_fd < 0) {
        fprintf(stderr, "Rank %d: open '%s' failed: %s\n", s->rank, s->path_a, strerror(errno));
        return FAN_ABORT;
    }
    s->A_fd_held = 1;
    // The path may name another file by now (replaced by a rename, or
    // another file system on another host): then this rank would read
    // something else than rank 0 checked.
    file_stamp mine = {};
    const file_stamp theirs = {0, id[0], id[1], static_cast<int64_t>(id[2])};
    int other = stamp_file(s->A_fd, &mine) != 0 || !same_file_as_stamped(mine, theirs) ? 1 : 0, any_other = 0;
    if (MPI_Allreduce(&other, &any_other, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Allreduce of A's identity failed.\n", s->rank);
        return FAN_ABORT;
    }
    if (any_other && s->rank == 0) {
        report_changed_rank0(s->path_a);
        return FAN_ABORT;
    }
    return FAN_OK;
}

// Every rank reads its own rows from its descriptor into A_local, mapped
// under a lease of its own where the kernel grants one, else copied. A read
// that falls short (the file shrank since rank 0 looked at it) only sets
// rows_short: rank 0 words that verdict for everyone (agree_on_rows).
fan_outcome read_own_rows(fan_state *s)
{
    const int local = s->counts[s->rank];
    const int rc = read_matrix_rows(s->A_fd, static_cast<size_t>(s->displs[s->rank]), static_cast<size_t>(local),
                                    static_cast<size_t>(s->n), &s->A_local);
    const int saved = errno;
    close(s->A_fd);  // a mapping keeps its own descriptor
    s->A_fd_held = 0;
    if (rc < 0) {
        fprintf(stderr, "Rank %d: reading its rows of '%s' (%d x %d) failed: %s\n", s->rank, s->path_a, local, s->n,
                strerror(saved));
        return FAN_ABORT;
    }
    s->rows_short = rc == 1 ? 1 : 0;
    return FAN_OK;
}

// After a collective read, every rank's rows are what rank 0 saw when it
// looked at A, or rank 0 says A changed and ends the job (a short read on
// any rank means the file shrank since).
fan_outcome agree_on_rows(fan_state *s)
{
    int any_short = 0;
    if (MPI_Allreduce(&s->rows_short, &any_short, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_Allreduce of the read verdict failed.\n", s->rank);
        return FAN_ABORT;
    }
    if (s->rank != 0) return FAN_OK;  // rank 0 ends the job if it must
    if (end_inspection(&s->A_watch) != 0 || any_short) {
        report_changed_rank0(s->path_a);
        return FAN_ABORT;
    }
    return FAN_OK;
}

}  // namespace

fan_outcome distribute_by_collective_read(fan_state *s)
{
    fan_outcome o = s->rank == 0 ? inspect_a_rank0(s) : FAN_OK;
    if (o == FAN_OK) o = open_own_file(s);
    if (o == FAN_OK && s->rank == 0) o = read_b_rank0(s);
    if (o == FAN_OK) o = broadcast_inputs(s);
    if (o == FAN_OK) o = plan_rows(s);
    if (o == FAN_OK) o = read_own_rows(s);
    if (o == FAN_OK) o = agree_on_rows(s);
    return o;
}
