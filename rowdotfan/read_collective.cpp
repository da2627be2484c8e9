// The collective read: every rank reads its own rows of A from the file
// itself, so that no rank ever holds more of A than its own rows.
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_state.h"

int read_mode_rank0()
{
    const char *mode = getenv("ROWDOTFAN_READ");
    if (mode == nullptr || strcmp(mode, "scatter") == 0) return 0;
    if (strcmp(mode, "collective") == 0) return 1;
    fprintf(stderr, "Error: ROWDOTFAN_READ must be 'scatter' or 'collective', not '%s'.\n", mode);
    return -1;
}

void report_changed_rank0(const char *path)
{
    io_failure f = {};
    f.kind = IO_CHANGED;
    report_io_rank0(path, f);
}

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
