#!/usr/bin/env bash
# The multipliers under a memory limit they did not set themselves: a memory
# cgroup (page cache included) a quarter of A's size, made and removed by
# scripts/with_memory_limit.sh. Each program must find the limit on its own,
# stream A, write the same C as an unlimited rowdot, and stay clear of the
# limit: the cgroup's peak stays below it, so the kernel never had to push
# pages out (a mapped A would fill the cgroup to its limit). Skipped (77)
# where no memory cgroup can be made.
#   test_memory_limit.sh BIN_DIR SCRIPTS_DIR [MPIEXEC [FLAGS...]]
set -uo pipefail
bin=$1
limited=$2/with_memory_limit.sh
shift 2
mpi=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/rowdot-memlimit.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# MPI's session folders too, so that they go with it.
export TMPDIR=$work
trap 'exit 130' INT
trap 'exit 143' TERM

"$limited" 1M true
case $? in
    0) ;;
    77) echo "SKIP: no memory cgroup can be made here"; exit 77 ;;
    *) echo "FAIL: with_memory_limit.sh cannot run a command"; exit 1 ;;
esac

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_limited NAME LIMIT COMMAND...: under the limit; its C compared with the
# unlimited one, its peak with the limit.
run_limited() {
    local name=$1 limit=$2 status=0
    shift 2
    "$limited" --peak "$work/peak" "$limit" "$@" >"$work/out" 2>"$work/err" || status=$?
    local peak bytes
    peak=$(cat "$work/peak" 2>/dev/null || echo unknown)
    bytes=$(numfmt --from=iec "$limit")
    if [ "$status" -ne 0 ]; then
        fail "$name under $limit: status $status: $(cat "$work/err")"
    elif ! cmp -s "$work/C.bin" "$work/C_$name.bin"; then
        fail "$name under $limit: C differs from the unlimited run's"
    elif [ "$peak" != unknown ] && [ "$peak" -ge "$bytes" ]; then
        fail "$name under $limit: the cgroup reached its limit (peak $peak bytes): A was not streamed"
    else
        echo "ok: $name under $limit, same C, cgroup peak $(numfmt --to=iec "$peak")B"
    fi
}

# A of 192 MiB, 4 x a 48 MiB limit.
"$bin/gridfill" -r 3072 -c 8192 -l -1 -u 1 -o "$work/A.bin" >/dev/null || exit 1
"$bin/gridfill" -r 8192 -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null || exit 1
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null || exit 1
# Cold, as a file larger than memory would be.
evict() { dd of="$1" oflag=nocache conv=notrunc,fdatasync count=0 status=none; }

evict "$work/A.bin"
run_limited rowdot 48M "$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C_rowdot.bin"
# A user who gets no lease on A, and whom the kernel does not tell what of
# A is cached: the stream reads A twice (the second read proves the first)
# and still keeps clear of the limit.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    chmod 755 "$work"
    chmod 644 "$work/A.bin" "$work/B.bin"
    mkdir -m 777 "$work/other"
    evict "$work/A.bin"
    run_limited other_user 48M sh -c 'setpriv --reuid 65534 --regid 65534 --clear-groups "$1" "$2" "$3" "$4" && cp "$4" "$5"' _ \
        "$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/other/C.bin" "$work/C_other_user.bin"
fi

# A tall A, whose result and row tables outweigh it: A 32 MiB, its row table
# as much again, C and its table 64 MiB. Warm (its pages charged where
# gridfill wrote them), it would be mapped, and its row table and C alone
# fill an 88 MiB cgroup: the budget counts them, so A is streamed. The page
# cache of C as written fills the rest of the cgroup, which the kernel takes
# back; what must hold is no kill and the same C. A cgroup that cannot hold
# C at all gets one line naming it.
"$bin/gridfill" -r 4194304 -c 1 -l -1 -u 1 -o "$work/A.bin" >/dev/null || exit 1
"$bin/gridfill" -r 1 -c 1 -l -1 -u 1 -o "$work/B1.bin" >/dev/null || exit 1
"$bin/rowdot" "$work/A.bin" "$work/B1.bin" "$work/C.bin" >/dev/null || exit 1
status=0
"$limited" 88M "$bin/rowdot" "$work/A.bin" "$work/B1.bin" "$work/C_tall.bin" >"$work/out" 2>"$work/err" || status=$?
if [ "$status" -ne 0 ] || ! cmp -s "$work/C.bin" "$work/C_tall.bin"; then
    fail "tall A under 88M: status $status (3: killed at the cgroup's limit): $(cat "$work/err")"
else
    echo "ok: tall A under 88M, same C"
fi
status=0
"$limited" 48M "$bin/rowdot" "$work/A.bin" "$work/B1.bin" "$work/C_small.bin" >"$work/out" 2>"$work/err" || status=$?
if [ "$status" -ne 1 ] || [ -e "$work/C_small.bin" ] ||
    ! grep -q "^Error: a run on '$work/A.bin' needs at least [0-9]* bytes of memory .*but the memory cgroup's limit leaves [0-9]*\$" "$work/err" ||
    [ "$(wc -l <"$work/err")" -ne 1 ]; then
    fail "tall A under 48M: status $status, not refused with one line: $(cat "$work/err")"
else
    echo "ok: tall A under 48M refused: $(cat "$work/err")"
fi

if [ ${#mpi[@]} -gt 0 ] && [ -x "$bin/rowdotfan" ]; then
    # An MPI job's own processes need more room than rowdot: the limit is
    # larger, and A still four times it.
    "$bin/gridfill" -r 8192 -c 8192 -l -1 -u 1 -o "$work/A.bin" >/dev/null || exit 1
    "$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null || exit 1
    for mode in scatter collective; do
        for p in 1 2; do
            evict "$work/A.bin"
            run_limited "rowdotfan_${mode}_$p" 128M env ROWDOTFAN_READ=$mode "${mpi[@]}" -np $p \
                "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C_rowdotfan_${mode}_$p.bin"
        done
    done
fi

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
