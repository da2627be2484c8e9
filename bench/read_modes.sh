#!/usr/bin/env bash
# rowdotfan's two ways of reading A, side by side in the same run: rank 0
# reads and scatters (default) or every rank reads its own rows
# (ROWDOTFAN_READ=collective). On one host, and on three hosts made of
# network namespaces over TCP (needs root; skipped otherwise). Prints, per
# mode and p, the median read_s and total_s and each rank's median peak
# resident size. Never part of the tests.
#   bench/read_modes.sh [ROWS COLS [REPS]]      default 16384 8192 (1 GiB), 5
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_setup readmodes time iproute2

rows=${1:-16384} cols=${2:-8192} reps=${3:-5}
bench_cluster_harness

"$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin" >/dev/null
"$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null
declare -A t

# one LAUNCH-FUNCTION KEY P MODE: one run, every rank under time(1).
one() {
    local launch=$1 key=$2 p=$3 mode=$4 line r
    rm -f "$work"/rss.*
    line=$(ROWDOTFAN_READ=$mode $launch "$p" bash -c \
        '/usr/bin/time -f %M -o "$1/rss.${OMPI_COMM_WORLD_RANK:-0}" "${@:2}"' _ "$work" \
        "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C-$key.bin" | head -n 1)
    cmp -s "$work/C.bin" "$work/C-$key.bin" || { echo "MISMATCH: $key" >&2; exit 1; }
    t[$key.read]+="$(field read_s <<<"$line")"$'\n'
    t[$key.total]+="$(field total_s <<<"$line")"$'\n'
    for ((r = 0; r < p; r++)); do t[$key.rss$r]+="$(cat "$work/rss.$r")"$'\n'; done
}
report() {  # report KEY P
    local key=$1 p=$2 r rss=""
    for ((r = 0; r < p; r++)); do
        rss+=" $(printf '%s' "${t[$key.rss$r]}" | median | awk '{printf "%.0f", $1 / 1024}')"
    done
    printf '  %-28s read_s %8.3f  total_s %8.3f  peak MiB per rank:%s\n' "$key" \
        "$(printf '%s' "${t[$key.read]}" | median)" "$(printf '%s' "${t[$key.total]}" | median)" "$rss"
}

local_launch() { mpirun --allow-run-as-root --oversubscribe -np "$@"; }
cluster_launch() { local p=$1; shift; cluster_mpirun $(((p + 2) / 3)) -np "$p" "$@"; }

# measure LAUNCH-FUNCTION WHERE: both modes at p = 3 and 6, interleaved.
measure() {
    local i p mode
    for ((i = 0; i < reps; i++)); do
        for p in 3 6; do
            for mode in scatter collective; do one "$1" "$2-p$p-$mode" "$p" "$mode"; done
        done
    done
    for p in 3 6; do for mode in scatter collective; do report "$2-p$p-$mode" "$p"; done; done
}

echo "== A: $rows x $cols ($(awk -v r="$rows" -v c="$cols" 'BEGIN {printf "%.2f GiB", r * c * 8 / 2^30}')), medians of $reps"
measure local_launch one-host

if why=$(cluster_supported); then
    cluster_up || { echo "could not build the three hosts" >&2; exit 1; }
    measure cluster_launch 3-hosts
else
    echo "three hosts skipped: $why"
fi
echo "All results byte-identical to rowdot's."
