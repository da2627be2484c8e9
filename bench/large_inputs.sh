#!/usr/bin/env bash
# rowdot and rowdotfan -np 2 on a large matrix (default 32768 x 32768, 8 GiB):
# both complete, their results are byte-identical, and each process's peak
# resident size is as designed (A is mapped from the page cache, not copied;
# rank 0 scatters the other ranks' rows out of it and keeps only its own).
# Needs 9 GiB of disk and about 13 GiB of memory.
#   bench/large_inputs.sh [ROWS COLS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_setup large time

rows=${1:-32768}
cols=${2:-32768}
mpi=(mpirun)
[ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root)
gib() { awk -v k="$1" 'BEGIN {printf "%.2f GiB", k / 1048576}'; }

echo "== A: $rows x $cols ($(awk -v r="$rows" -v c="$cols" 'BEGIN {printf "%.2f GiB", r * c * 8 / 2^30}')), in $work"
/usr/bin/time -f "%e s, peak %M kB" -o "$work/gen.time" \
    "$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin"
"$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null
echo "gridfill: $(cat "$work/gen.time")"

echo
echo "== rowdot"
/usr/bin/time -f "%M" -o "$work/serial.rss" "$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C1.bin" | head -n 1
echo "rowdot peak resident: $(gib "$(cat "$work/serial.rss")")"

echo
echo "== rowdotfan -np 2"
# One time(1) per rank, each writing its peak to a file named by rank.
"${mpi[@]}" -np 2 bash -c '/usr/bin/time -f "%M" -o "$1/rank$OMPI_COMM_WORLD_RANK.rss" "$2" "$3" "$4" "$5"' \
    _ "$work" "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C2.bin" | head -n 1
for r in 0 1; do echo "rank $r peak resident: $(gib "$(cat "$work/rank$r.rss")")"; done

echo
if cmp "$work/C1.bin" "$work/C2.bin"; then echo "rowdot and rowdotfan -np 2 wrote byte-identical results"; else exit 1; fi
echo "expected peaks: rowdot ~ A + B + C = $(awk -v r="$rows" -v c="$cols" 'BEGIN {printf "%.2f GiB", (r * c * 8 + r * 8 * 3) / 2^30}');" \
     "rank 0 ~ A = $(awk -v r="$rows" -v c="$cols" 'BEGIN {printf "%.2f GiB", r * c * 8 / 2^30}');" \
     "rank 1 ~ half of A = $(awk -v r="$rows" -v c="$cols" 'BEGIN {printf "%.2f GiB", r * c * 8 * 0.5 / 2^30}')"
