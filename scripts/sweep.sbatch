#!/usr/bin/env bash
#SBATCH --job-name=rowdot-sweep
#SBATCH --output=rowdot-sweep-%j.out
# A whole scaling study inside one allocation: rowdot-sweep with srun as the
# launcher (srun's --mpi= follows the MPI the programs were built with), so
# every run of the study uses the nodes and cores Slurm gave the job. The
# allocation must hold as many tasks as the largest rank count; without
# --ranks the study takes 1, 2, 4, ... up to the job's task count.
#
#   ROWDOT_BIN=/path/to/bin sbatch -n 8 share/rowdot/sweep.sbatch --out study-8
#   ROWDOT_BIN=... sbatch -N 4 --ntasks-per-node=2 --exclusive share/rowdot/sweep.sbatch \
#       --sizes 16384x8192,32768x16384 --reps 7 --read both --out study-4x2
#
# Any other option goes to rowdot-sweep (--help lists them); --out must be a
# new or empty folder on a file system the first node can write, and with
# --read both or collective every node must see --scratch (default: inside
# --out). ROWDOT_BIN: the folder holding the programs and rowdot-sweep
# (default: where rowdot-sweep is on PATH). The job's status is the study's.
set -euo pipefail

die() { echo "sweep.sbatch: $*" >&2; exit 1; }

if [ -n "${ROWDOT_BIN:-}" ]; then
    bin=$ROWDOT_BIN
else
    bin=$(dirname "$(command -v rowdot-sweep || die "rowdot-sweep is not on PATH; set ROWDOT_BIN")")
fi
sweep=${ROWDOT_SWEEP:-$bin/rowdot-sweep}
[ -x "$sweep" ] || die "no rowdot-sweep in $bin (set ROWDOT_BIN, or ROWDOT_SWEEP to the script)"
tasks=${SLURM_NTASKS:-}
[ -n "$tasks" ] || die "not inside a Slurm job (SLURM_NTASKS is not set): submit with sbatch"

given=0
for arg in "$@"; do
    case $arg in --ranks|--ranks=*) given=1 ;; esac
done
ranks=()
if [ "$given" -eq 0 ]; then
    list=1 p=2
    while [ "$p" -le "$tasks" ]; do list+=",$p"; p=$((p * 2)); done
    case ",$list," in *",$tasks,"*) ;; *) list+=",$tasks" ;; esac
    ranks=(--ranks "$list")
fi

echo "sweep.sbatch: $sweep --bin $bin --launcher srun ${ranks[*]} $* (job ${SLURM_JOB_ID:-?}, $tasks tasks)"
exec "$sweep" --bin "$bin" --launcher srun "${ranks[@]}" "$@"
