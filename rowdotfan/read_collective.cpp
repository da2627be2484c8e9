#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fan_state.h"

namespace {

void report_mpi_failure(int rank, const char *what, const char *path, int code)
{
    char text[MPI_MAX_ERROR_STRING] = {};
    int length = 0;
    if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) snprintf(text, sizeof text, "MPI error %d", code);
    fprintf(stderr, "Rank %d: %s '%s' failed: %s\n", rank, what, path, text);
}

}  // namespace

int read_mode_rank0()
{
    const char *mode = getenv("ROWDOTFAN_READ");
    if (mode == nullptr || strcmp(mode, "scatter") == 0) return 0;
    if (strcmp(mode, "collective") == 0) return 1;
    fprintf(stderr, "Error: ROWDOTFAN_READ must be 'scatter' or 'collective', not '%s'.\n", mode);
    return -1;
}

fan_outcome read_own_rows(fan_state *s)
{
    const int local = s->counts[s->rank];
    if (alloc_matrix(static_cast<size_t>(local), static_cast<size_t>(s->n), &s->A_local) != 0) {
        fprintf(stderr, "Rank %d: alloc_matrix A_local(%d x %d) failed.\n", s->rank, local, s->n);
        return FAN_ABORT;
    }
    populate_matrix(&s->A_local);  // about to be filled by the read
    // File operations return their errors (MPI's default for files). A rank
    // that fails ends the whole job: the others wait in a collective call.
    MPI_File fh;
    int rc = MPI_File_open(MPI_COMM_WORLD, s->path_a, MPI_MODE_RDONLY, MPI_INFO_NULL, &fh);
    if (rc != MPI_SUCCESS) {
        report_mpi_failure(s->rank, "MPI_File_open of", s->path_a, rc);
        return FAN_ABORT;
    }
    // Counted in rows of n doubles: no count depends on the element total,
    // and the offset is 64-bit.
    MPI_Datatype row;
    MPI_Type_contiguous(s->n, MPI_DOUBLE, &row);
    MPI_Type_commit(&row);
    const MPI_Offset at = 8 + static_cast<MPI_Offset>(s->displs[s->rank]) * s->n * static_cast<MPI_Offset>(sizeof(double));
    MPI_Status status;
    rc = MPI_File_read_at_all(fh, at, s->A_local.data, local, row, &status);
    // A rank without rows still takes part; ROMIO leaves its status unset.
    int got = 0;
    if (rc == MPI_SUCCESS && local > 0) MPI_Get_count(&status, row, &got);
    MPI_Type_free(&row);
    if (rc != MPI_SUCCESS) {
        report_mpi_failure(s->rank, "reading its rows of", s->path_a, rc);
        return FAN_ABORT;
    }
    if (got != local) {
        fprintf(stderr, "Rank %d: reading its rows of '%s' failed: got %d of %d rows\n", s->rank, s->path_a, got,
                local);
        return FAN_ABORT;
    }
    if (MPI_File_close(&fh) != MPI_SUCCESS) {
        fprintf(stderr, "Rank %d: MPI_File_close of '%s' failed.\n", s->rank, s->path_a);
        return FAN_ABORT;
    }
    return FAN_OK;
}
