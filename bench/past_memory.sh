#!/usr/bin/env bash
# Inputs larger than the memory a run may use: A is 4 times a memory limit
# set for the run (a memory cgroup, page cache included, made and removed by
# scripts/with_memory_limit.sh), read cold from disk. Each program's own
# total_s against the wall time of `cat A > /dev/null` read cold under the
# same limit (timed inside the cgroup, so neither counts the cgroup's set-up),
# medians of REPS interleaved rounds. Every C is compared with the one an
# unlimited rowdot wrote, and a run the limit killed fails the bench.
# Needs root (or a writable memory cgroup) and 4 x LIMIT of disk in BENCH_DIR.
#   bench/past_memory.sh [LIMIT [REPS]]     (default 512M, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_setup past-memory

limit=${1:-512M}
reps=${2:-5}
limited=$(pwd)/scripts/with_memory_limit.sh
bytes=$(numfmt --from=iec "${limit^^}")
cols=8192
rows=$((4 * bytes / (cols * 8)))
mpi=(mpirun)
[ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root --oversubscribe)

# Is a memory cgroup to be had here at all?
probe=0
"$limited" "$limit" true || probe=$?
if [ "$probe" -eq 77 ]; then
    echo "past_memory: skipped: no memory cgroup can be made on this machine" >&2
    exit 0
elif [ "$probe" -ne 0 ]; then
    echo "past_memory: scripts/with_memory_limit.sh cannot run a command here (status $probe)" >&2
    exit 1
fi

echo "== A: $rows x $cols ($(numfmt --to=iec $((rows * cols * 8)))B), 4 x the limit of $limit; in $work"
"$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin" >/dev/null
"$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null

evict() { dd of="$1" oflag=nocache conv=notrunc,fdatasync count=0 status=none; }
field() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p"; }
declare -A t peak
add() { t[$1]+="$2"$'\n'; }
med() { printf '%s' "${t[$1]}" | median; }

# Each step: the file dropped from the page cache, then the command under
# the limit; the cgroup's peak kept per step.
# Its stdout is left in $work/out; a failure (or a kill by the limit) ends
# the bench.
under_limit() {
    local key=$1 status=0
    shift
    evict "$work/A.bin"
    sync
    "$limited" --peak "$work/peak" "$limit" "$@" >"$work/out" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "past_memory: $key failed under the limit of $limit (status $status)" >&2
        exit 1
    fi
    local p
    p=$(cat "$work/peak")
    [ "${peak[$key]:-0}" -ge "$p" ] 2>/dev/null || peak[$key]=$p
}
step_cat() {
    under_limit cat bash -c 'a=$(date +%s%N); cat "$1" >/dev/null; b=$(date +%s%N); echo $((b - a))' _ "$work/A.bin"
    add cat "$(awk '{print $1 / 1e9}' "$work/out")"
}
# The same cat with no limit: how much the limit itself costs a plain reader.
step_cat_free() {
    evict "$work/A.bin"
    sync
    local a b
    a=$(date +%s%N)
    cat "$work/A.bin" >/dev/null
    b=$(date +%s%N)
    add cat_free "$(awk -v a="$a" -v b="$b" 'BEGIN {print (b - a) / 1e9}')"
}
check() { cmp -s "$work/C.bin" "$work/C$1.bin" || { echo "MISMATCH: $1 differs from the unlimited rowdot" >&2; exit 1; }; }
step_rowdot() {
    under_limit rowdot "$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/Crowdot.bin"
    add rowdot "$(head -n 1 "$work/out" | field total_s)"
    check rowdot
}
# As a user who gets no lease on A (root only): every pass is read twice.
step_other() {
    under_limit other setpriv --reuid 65534 --regid 65534 --clear-groups "$bin/rowdot" "$work/A.bin" "$work/B.bin" \
        "$work/out.d/Cother.bin"
    add other "$(head -n 1 "$work/out" | field total_s)"
    cp "$work/out.d/Cother.bin" "$work/Cother.bin"
    check other
}
# step_fan KEY MODE P
step_fan() {
    under_limit "$1" "${mpi[@]}" -x ROWDOTFAN_READ="$2" -np "$3" "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" \
        "$work/C$1.bin"
    add "$1" "$(head -n 1 "$work/out" | field total_s)"
    check "$1"
}
chmod 755 "$work"
chmod 644 "$work/A.bin" "$work/B.bin"
mkdir -m 777 "$work/out.d"
steps=(step_cat step_cat_free step_rowdot "step_fan fan1 scatter 1" "step_fan fan2 scatter 2" "step_fan coll2 collective 2")
[ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && steps+=(step_other)
for ((i = 0; i < reps; i++)); do
    for ((k = 0; k < ${#steps[@]}; k++)); do
        ${steps[$(((k + i) % ${#steps[@]}))]}
    done
done

cat_med=$(med cat)
printf '\n  %-40s %10s  %8s  %s\n' "under a $limit limit, A read cold" "median s" "/ cat" "cgroup peak"
show() { printf '  %-40s %10.3f  %7.2fx  %s\n' "$1" "$(med "$2")" "$(awk -v a="$(med "$2")" -v b="$cat_med" 'BEGIN {print a / b}')" "$(numfmt --to=iec "${peak[$2]}")B"; }
show "cat A > /dev/null (wall)" cat
printf '  %-40s %10.3f  %7.2fx\n' "the same cat with no limit (wall)" "$(med cat_free)" \
    "$(awk -v a="$(med cat_free)" -v b="$cat_med" 'BEGIN {print a / b}')"
show "rowdot total_s" rowdot
show "rowdotfan -np 1 total_s" fan1
show "rowdotfan -np 2 total_s" fan2
show "collective rowdotfan -np 2 total_s" coll2
[ -n "${t[other]:-}" ] && show "rowdot total_s, another user's A" other
echo "every C identical to an unlimited rowdot's; no run was killed by the limit"
