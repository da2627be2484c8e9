#!/usr/bin/env bash
# rowdotfan under a one-node Slurm cluster of the test's own: srun with the
# MPI's own process-management interface, the shipped job script through
# sbatch --wait, a failing job, and (MPICH) the wrong interface caught.
# Usage: test_slurm.sh BIN_DIR FLAVOR(openmpi|mpich) SOURCE_DIR
# Exit 77 (skipped) when not root or Slurm/munge are missing.
set -euo pipefail
bin=$1 flavor=$2 src=$3
testbed=$(cd "$(dirname "$0")/../../testbed" && pwd)
# shellcheck source=SCRIPTDIR/../../testbed/harness.sh
. "$testbed/harness.sh"
# shellcheck source=SCRIPTDIR/../../testbed/slurm.sh
. "$testbed/slurm.sh"

case $flavor in
    openmpi) mpi=pmix wrong=pmi2 ;;
    mpich) mpi=pmi2 wrong=pmix ;;
    *) echo "unknown MPI flavor $flavor" >&2; exit 1 ;;
esac
why=$(slurm_supported) || skip "the Slurm test needs Slurm: $why"

work=$(mktemp -d /tmp/rowdot-slurmjobs.XXXXXX)
# shellcheck disable=SC2317 # called at exit
cleanup() {
    slurm_down
    rm -rf "$work"
}
harness_begin cleanup

slurm_up localhost || { fail "Slurm did not come up on this machine"; harness_end; }
echo "slurm: node idle"
cd "$work"
"$bin/gridfill" -r 203 -c 111 -l -1 -u 1 -o A.bin >/dev/null
"$bin/gridfill" -r 111 -c 1 -l -1 -u 1 -o B.bin >/dev/null
"$bin/rowdot" A.bin B.bin C1.bin >/dev/null

# srun straight, with the interface of this MPI.
bounded 120 srun --mpi=$mpi -n 2 "$bin/rowdotfan" A.bin B.bin C2.bin >srun.out 2>&1 || true
check "srun --mpi=$mpi -n 2: one job of 2 ranks" grep -q ' p=2$' srun.out
check "srun --mpi=$mpi -n 2: same bytes as rowdot" cmp -s C1.bin C2.bin

# The job script users get, through sbatch --wait.
submit() {  # submit OUTFILE [sbatch args...] -- [script args...]
    local out=$1
    shift
    ROWDOT_BIN=$bin bounded 180 sbatch --wait -o "$out" "$@"
}
status=0
submit job.out -n 2 "$src/scripts/rowdotfan.sbatch" A.bin B.bin C3.bin >/dev/null || status=$?
check "sbatch rowdotfan.sbatch: status 0" [ "$status" -eq 0 ]
check "sbatch rowdotfan.sbatch: same bytes as rowdot" cmp -s C1.bin C3.bin
check "sbatch rowdotfan.sbatch: timing line of 2 ranks" grep -q '^TIMING .* p=2$' job.out

# A failing job: a missing input.
status=0
submit fail.out -n 2 "$src/scripts/rowdotfan.sbatch" none.bin B.bin C4.bin >/dev/null || status=$?
check "missing input: the job fails" [ "$status" -ne 0 ]
check "missing input: the message is in the job's output" grep -q "Rank0: open 'none.bin' failed: No such file or directory" fail.out
check "missing input: no result" [ ! -e C4.bin ]

# The wrong interface: an MPICH build would run as lone one-rank jobs;
# rowdotfan refuses that from srun's step count, and the script must not let
# it pass either. (An Open MPI build refuses to start under the wrong one,
# which fails plainly.)
status=0
ROWDOT_SRUN_MPI=$wrong submit wrong.out -n 2 "$src/scripts/rowdotfan.sbatch" A.bin B.bin C5.bin >/dev/null || status=$?
check "srun --mpi=$wrong: the job fails" [ "$status" -ne 0 ]
if [ "$flavor" = mpich ]; then
    check "srun --mpi=$wrong: the program says why" grep -q "rowdotfan was started as one of 2 processes (SLURM_STEP_NUM_TASKS=2)" wrong.out
fi
check "srun --mpi=$wrong: no result left" [ ! -e C5.bin ]

# A scaling study inside an allocation, through srun.
status=0
bounded 300 salloc -n 2 /usr/bin/python3 "$src/scripts/sweep.py" --bin "$bin" --launcher srun \
    --sizes 16x8 --ranks 1,2 --reps 1 --stream-mib 8 --out study >study.log 2>&1 || status=$?
check "sweep --launcher srun in an allocation: status 0" [ "$status" -eq 0 ]
check "sweep --launcher srun: runs.csv records srun" [ "$(grep -c '^rowdotfan,.*,srun,' study/runs.csv)" -eq 4 ]
check "sweep --launcher srun: every run ok" [ "$(grep -c ',ok,.$' study/runs.csv)" -eq 6 ]
[ "$status" -eq 0 ] || tail -n 20 study.log >&2

# The whole-study job script: rank counts from the allocation (1, 2 for two
# tasks), srun inside, the study's status as the job's.
status=0
ROWDOT_SWEEP=$bin/rowdot-sweep submit sweepjob.out -n 2 "$src/scripts/sweep.sbatch" --sizes 16x8 --reps 1 \
    --stream-mib 8 --out study2 >/dev/null || status=$?
check "sbatch sweep.sbatch -n 2: status 0" [ "$status" -eq 0 ]
check "sbatch sweep.sbatch: p = 1 and 2 through srun, every run ok" \
    [ "$(grep -c '^rowdotfan,.*,srun,.*,ok,.$' study2/runs.csv 2>/dev/null)" -eq 4 ]
[ "$status" -eq 0 ] || tail -n 20 sweepjob.out >&2

daemons=$(slurm_daemons_running "$SLURM_DIR")
slurm_down
leftover=$(for pid in $daemons; do kill -0 "$pid" 2>/dev/null && echo "$pid"; done; true)
check "no daemon left" test -n "$daemons" -a -z "$leftover"
[ -n "$daemons" ] || echo "no daemon of this test was running before slurm_down" >&2
[ -z "$leftover" ] || echo "still running after slurm_down: $leftover" >&2
harness_end
