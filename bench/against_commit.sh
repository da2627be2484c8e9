#!/usr/bin/env bash
# This tree's programs against another commit's, on an input that fits in
# memory (warm in the page cache): each program's own total_s, the two
# builds in turn, medians and the ratio this/other (below 1: this tree is
# faster). For checking that a change leaves the in-memory path as fast.
# rowdotfan -np 2 in the default mode receives half of A into fresh memory,
# whose cost on a virtual machine swings between runs of either build
# (0.16 s and 0.7 s, back to back): its ratio needs many rounds.
# The other commit is built in a temporary worktree, removed afterwards.
#   bench/against_commit.sh REV [ROWS COLS [REPS]]   (default 16384 8192 9)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 REV [ROWS COLS [REPS]]" >&2; exit 2; }
rev=$(git rev-parse --verify "$1^{commit}") || { echo "$0: '$1' is not a commit here" >&2; exit 2; }
. bench/common.sh
bench_setup against
bench_build_commit "$rev"
rows=${2:-16384}
cols=${3:-8192}
reps=${4:-9}
new=$bin
old=$other_bin
mpi=(mpirun)
[ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root --oversubscribe)

"$new/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin" >/dev/null
"$new/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null
cat "$work/A.bin" >/dev/null

declare -A t
add() { t[$1]+="$2"$'\n'; }
med() { printf '%s' "${t[$1]}" | median; }
"$new/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null
# run KEY BIN_DIR: the three ways, each C compared with this tree's rowdot's.
run() {
    local key=$1 bin=$2 c
    add "rowdot_$key" "$("$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C1.bin" | head -n 1 | field total_s)"
    add "fan2_$key" "$("${mpi[@]}" -np 2 "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C2.bin" | head -n 1 | field total_s)"
    add "coll2_$key" "$("${mpi[@]}" -x ROWDOTFAN_READ=collective -np 2 "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" \
        "$work/C3.bin" | head -n 1 | field total_s)"
    for c in C1 C2 C3; do
        cmp -s "$work/C.bin" "$work/$c.bin" || { echo "MISMATCH: $key's $c differs from this tree's rowdot" >&2; exit 1; }
        rm -f "$work/$c.bin"
    done
}
for ((i = 0; i < reps; i++)); do
    if ((i % 2)); then run old "$old"; run new "$new"; else run new "$new"; run old "$old"; fi
done
printf '\n  %-36s %12s %12s %8s\n' "A $rows x $cols, warm; total_s" "this tree" "${rev:0:10}" "ratio"
for k in rowdot fan2 coll2; do
    printf '  %-36s %12.4f %12.4f %7.2fx\n' "$k" "$(med "${k}_new")" "$(med "${k}_old")" \
        "$(awk -v a="$(med "${k}_new")" -v b="$(med "${k}_old")" 'BEGIN {print a / b}')"
done
