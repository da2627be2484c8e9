#!/usr/bin/env bash
#SBATCH --job-name=rowdotfan
#SBATCH --output=rowdotfan-%j.out
# C = A * B with rowdotfan on every task of the allocation, started by srun
# with the process-management interface of the MPI the programs were built
# with (asked of rowdot-info: pmix for Open MPI, pmi2 for MPICH).
#
#   ROWDOT_BIN=/path/to/build/bin sbatch -n 8 scripts/rowdotfan.sbatch A.bin B.bin C.bin
#   ROWDOT_BIN=... sbatch -N 4 --ntasks-per-node=2 scripts/rowdotfan.sbatch -r 32768 -c 16384 A.bin B.bin C.bin
#
# -r ROWS -c COLS: first write A (ROWS x COLS) and B (COLS x 1) with gridfill.
# ROWDOT_BIN: the folder holding the programs (default: where rowdotfan is on
# PATH). ROWDOT_SRUN_MPI: force srun's --mpi= value.
# The job fails, with a message, if rowdotfan fails, or if its ranks did not
# form one job of as many ranks as Slurm started tasks (the symptom of a
# wrong --mpi: every task runs alone, and all of them "succeed").
set -euo pipefail

die() { echo "rowdotfan.sbatch: $*" >&2; exit 1; }

rows= cols=
while getopts "r:c:" opt; do
    case $opt in
        r) rows=$OPTARG ;;
        c) cols=$OPTARG ;;
        *) die "usage: [-r ROWS -c COLS] A.bin B.bin C.bin" ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 3 ] || die "usage: [-r ROWS -c COLS] A.bin B.bin C.bin"
a=$1 b=$2 c=$3
if [ -n "${ROWDOT_BIN:-}" ]; then
    bin=$ROWDOT_BIN
else
    bin=$(dirname "$(command -v rowdotfan || die "rowdotfan is not on PATH; set ROWDOT_BIN")")
fi
[ -x "$bin/rowdotfan" ] && [ -x "$bin/rowdot-info" ] || die "no rowdotfan and rowdot-info in $bin"
tasks=${SLURM_NTASKS:-}
[ -n "$tasks" ] || die "not inside a Slurm job (SLURM_NTASKS is not set): submit with sbatch"

mpi=${ROWDOT_SRUN_MPI:-}
if [ -z "$mpi" ]; then
    library=$("$bin/rowdot-info") || die "rowdot-info failed"
    case $library in
        *'Open MPI'*) mpi=pmix ;;
        *MPICH*) mpi=pmi2 ;;
        *) die "cannot tell which MPI $bin/rowdotfan uses; set ROWDOT_SRUN_MPI" ;;
    esac
fi

if [ -n "$rows$cols" ]; then
    [ -n "$rows" ] && [ -n "$cols" ] || die "-r and -c go together"
    "$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$a" >/dev/null || die "gridfill failed for A"
    "$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$b" >/dev/null || die "gridfill failed for B"
fi

echo "rowdotfan.sbatch: srun --mpi=$mpi --kill-on-bad-exit=1 -n $tasks $bin/rowdotfan $a $b $c"
out=$(mktemp "${TMPDIR:-/tmp}/rowdotfan-sbatch.XXXXXX")
trap 'rm -f "$out"' EXIT
status=0
srun --mpi="$mpi" --kill-on-bad-exit=1 -n "$tasks" "$bin/rowdotfan" "$a" "$b" "$c" >"$out" || status=$?
cat "$out"
[ "$status" -eq 0 ] || die "rowdotfan failed (srun status $status)"
lines=$(grep -c '^TIMING ' "$out" || true)
p=$(sed -n 's/^TIMING .* p=\([0-9]*\).*/\1/p' "$out" | head -n 1)
if [ "$lines" -ne 1 ] || [ "$p" != "$tasks" ]; then
    rm -f "$c"  # written by each lone rank: not the result of this job
    die "rowdotfan ran as $lines separate job(s) of p=${p:-?} instead of one job of $tasks ranks: srun --mpi=$mpi does not match the MPI it was built with"
fi
