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
rows=${2:-16384}
cols=${3:-8192}
reps=${4:-9}
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/rowdot-against.XXXXXX")
cleanup() {
    git worktree remove --force "$work/tree" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target gridfill rowdot rowdotfan >/dev/null
git worktree add --detach "$work/tree" "$rev" >/dev/null 2>&1
cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DROWDOT_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" --target rowdot rowdotfan >/dev/null
new=$(pwd)/build/bin
old=$work/build/bin
mpi=(mpirun)
[ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root --oversubscribe)

"$new/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin" >/dev/null
"$new/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null
cat "$work/A.bin" >/dev/null

field() { sed -n "s/.*\\btotal_s=\\([0-9.]*\\).*/\\1/p"; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A t
add() { t[$1]+="$2"$'\n'; }
med() { printf '%s' "${t[$1]}" | median; }
"$new/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null
# run KEY BIN_DIR: the three ways, each C compared with this tree's rowdot's.
run() {
    local key=$1 bin=$2 c
    add "rowdot_$key" "$("$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C1.bin" | head -n 1 | field)"
    add "fan2_$key" "$("${mpi[@]}" -np 2 "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C2.bin" | head -n 1 | field)"
    add "coll2_$key" "$("${mpi[@]}" -x ROWDOTFAN_READ=collective -np 2 "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" \
        "$work/C3.bin" | head -n 1 | field)"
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
