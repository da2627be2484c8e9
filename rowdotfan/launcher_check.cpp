// A build for one MPI started by the other's launcher (or by srun without
// the MPI plug-in it needs) does not fail: every process it starts becomes a
// job of one, and each would read A and write C. The launchers say in the
// environment how many processes they started; where that is more than the
// one MPI sees, the launcher was not this build's.
#include <mpi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fan_state.h"
#include "messages.h"

namespace {

// What a launcher sets in each process it starts: how many. The launcher nearest the process comes first (mpirun and Hydra
// start their helpers through srun inside an allocation, where the step's
// count is of helpers, not processes). Counts Slurm sets for the whole
// allocation (SLURM_NTASKS) say nothing of how this process was started.
const char *const LAUNCHER_COUNTS[] = {
    "OMPI_COMM_WORLD_SIZE",  // Open MPI's mpirun
    "PMI_SIZE",              // MPICH's mpiexec (Hydra), srun --mpi=pmi2
    "SLURM_STEP_NUM_TASKS",  // srun
};

// A count in the environment, or -1 where it is not set or not a number.
long count_in(const char *name)
{
    const char *text = getenv(name);
    if (text == nullptr || text[0] == '\0') return -1;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    return errno != 0 || *end != '\0' || v < 0 ? -1 : v;
}

#if defined(OPEN_MPI)
const char *const OWN_LAUNCHER = "this build is for Open MPI: start it with Open MPI's mpirun, or srun --mpi=pmix";
#elif defined(MPICH)
const char *const OWN_LAUNCHER = "this build is for MPICH: start it with mpiexec.mpich, or srun --mpi=pmi2";
#else
const char *const OWN_LAUNCHER = "start it with the launcher of the MPI it was built with";
#endif

}  // namespace

int started_by_another_launcher(const fan_job *job)
{
    if (job->p != 1) return 0;
    for (const char *size : LAUNCHER_COUNTS) {
        const long started = count_in(size);
        if (started < 0) continue;
        if (started <= 1) return 0;
        // Every such process is rank 0 of its own job, and says so itself:
        // which of them the launcher counts first is no sign that the
        // others have someone to speak for them (a lone process started
        // with a launcher's variables left in its environment has not).
        fprintf(stderr, kept_line::FAN_OTHER_LAUNCHER, started, size, started, OWN_LAUNCHER);
        return 1;
    }
    return 0;
}
