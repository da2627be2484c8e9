// The one wording of a failed MPI call.
#include <cstdio>

#include "messages.h"

int mpi_call_failed(int rc, int rank, const char *what)
{
    if (rc == 0) return 0;
    fprintf(stderr, "Rank %d: %s failed.\n", rank, what);
    return 1;
}
