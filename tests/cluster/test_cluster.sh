#!/usr/bin/env bash
# rowdotfan across three hosts (network namespaces) over TCP: identical
# results, the same failures as on one host, and a host lost mid-run; first
# started by mpirun, then by Slurm (a slurmd on every host), where Slurm is
# installed.
# test_cluster.sh BIN_DIR. Exit 77 (skipped) where namespaces are not allowed.
set -u
bin=$(cd "${1:?usage: test_cluster.sh BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testbed/cluster.sh"
. "$here/../../testbed/slurm_cluster.sh"

if ! why=$(cluster_supported); then
    echo "SKIPPED: the cluster tests need network namespaces: $why"
    exit 77
fi

work=$(mktemp -d /var/tmp/rowdot-cluster.XXXXXX)
cleanup() {
    cluster_slurm_down
    cluster_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

passed=0 failed=0
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }

cluster_up || { echo "FAIL: could not build the cluster"; exit 1; }

gen() { "$bin/gridfill" -r "$1" -c "$2" -l -1 -u 1 -o "$3" >/dev/null; }

# 1. Identical results with one and two ranks a host.
gen 997 1001 "$work/A.bin"
gen 1001 1 "$work/B.bin"
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/serial.bin" >/dev/null
# Both ways of reading A: rank 0 reads and scatters, or (collective) every
# rank reads its own rows, all hosts seeing one file system as a parallel
# file system would.
for mode in scatter collective; do
    for case in "3 1" "6 2"; do
        set -- $case
        out=$(ROWDOTFAN_READ=$mode cluster_mpirun "$2" -np "$1" "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" \
            "$work/C$1-$mode.bin" 2>&1)
        rc=$?
        # The launcher's own notices share the output (PMIx now and then
        # prints a harmless error line first): look for the timing line.
        if [ $rc -eq 0 ] && grep -q "^TIMING .* p=$1\$" <<<"$out" &&
            cmp -s "$work/serial.bin" "$work/C$1-$mode.bin"; then
            pass "$mode read, p=$1 over TCP across 3 hosts: byte-identical to rowdot"
        else
            fail "$mode read, p=$1 over TCP (status $rc): $out"
        fi
    done
done

# 2. The failures that matter across hosts behave as on one host.
expect_failure() {  # name expected-line args...
    local name=$1 line=$2
    shift 2
    local out rc
    out=$(cluster_mpirun 1 -np 3 "$bin/rowdotfan" "$@" 2>&1)
    rc=$?
    if [ $rc -eq 1 ] && grep -qxF "$line" <<<"$out" && [ ! -e "$work/never.bin" ]; then
        pass "$name: status 1 and its message"
    else
        fail "$name (status $rc): $out"
    fi
}
expect_failure "unreadable input on rank 0's host" \
    "Rank0: open '$work/missing.bin' failed: No such file or directory" \
    "$work/missing.bin" "$work/B.bin" "$work/never.bin"
gen 1 1001 "$work/row.bin"
expect_failure "1 x n vector" "Rank0: Error: B must be n x 1, but is 1 x 1001" \
    "$work/A.bin" "$work/row.bin" "$work/never.bin"

# 3. The collective read of a file that only host 1 can see ends the job
# with status 1, naming the ranks that could not open it.
mkdir "$work/host1only"
cp "$work/A.bin" "$work/host1only/A.bin"
out=$(CLUSTER_HIDE=$work/host1only ROWDOTFAN_READ=collective cluster_mpirun 1 -np 3 "$bin/rowdotfan" \
    "$work/host1only/A.bin" "$work/B.bin" "$work/never.bin" 2>&1)
rc=$?
if [ $rc -eq 1 ] && grep -Eq "^Rank [12]: open '$work/host1only/A.bin' failed: " <<<"$out" \
    && [ ! -e "$work/never.bin" ]; then
    pass "collective read, A missing on the other hosts: status 1, the rank and path named"
else
    fail "collective read, A missing on the other hosts (status $rc): $out"
fi

# 4. A host lost while A is on the wire: the job ends by itself, non-zero,
# nothing left running anywhere, and an existing result file untouched.
gen 8000 16000 "$work/bigA.bin"
gen 16000 1 "$work/bigB.bin"
echo "precious" >"$work/result.bin"
# Wait for the scatter to be under way: rank 0 (on host 1) has written more
# than 64 MiB to its sockets, of the 680 MB it sends to the other ranks; then
# kill everything on host 3. 0 if that happened before job JOB ended.
lose_host_when_scattering() {
    local tick pid wchar
    for ((tick = 0; tick < 6000; tick++)); do
        for pid in $(ip netns pids "$(cluster_ns 1)" 2>/dev/null); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = rowdotfan ] || continue
            wchar=$(sed -n 's/^wchar: //p' "/proc/$pid/io" 2>/dev/null)
            if [ "${wchar:-0}" -gt $((64 << 20)) ]; then
                kill -9 $(ip netns pids "$(cluster_ns 3)") 2>/dev/null
                return 0
            fi
        done
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}
# wait_for_job JOB SECONDS NAME: the job must end on its own; the bound only
# keeps a broken run from hanging the suite. Sets rc and elapsed (from start).
wait_for_job() {
    local tick
    for ((tick = 0; tick < $2 * 10; tick++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$1" 2>/dev/null; then
        fail "$3: the job was still running after $2 s"
        kill -9 "$1" 2>/dev/null
    fi
    wait "$1"
    rc=$?
    elapsed=$(($(date +%s) - start))
}
start=$(date +%s)
cluster_mpirun 1 -np 3 "$bin/rowdotfan" "$work/bigA.bin" "$work/bigB.bin" "$work/result.bin" \
    >"$work/lost.out" 2>&1 &
job=$!
killed=0
lose_host_when_scattering $job && killed=1
wait_for_job $job 60 "lost host"
left=""
for ((i = 1; i <= CLUSTER_HOSTS; i++)); do left+=$(ip netns pids "$(cluster_ns "$i")"); done
if [ $killed -ne 1 ]; then
    fail "lost host: the run ended before the transfer could be interrupted: $(cat "$work/lost.out")"
elif [ $rc -ne 0 ] && [ -z "$left" ] && [ "$(cat "$work/result.bin")" = precious ]; then
    pass "lost host: job ended by itself in ${elapsed} s with status $rc, nothing left running, result file untouched"
else
    fail "lost host: status $rc, left running: '${left}', result: $(head -c 20 "$work/result.bin" | od -c | head -n 1)"
fi

# 5. The same under Slurm: srun from host 1, ranks started by each host's
# slurmd, over TCP.
if ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
    echo "SKIPPED: the Slurm part needs slurm-wlm and munge"
elif ! cluster_slurm_up; then
    fail "Slurm: the three hosts did not come up"
else
    swork=$work/slurm
    mkdir "$swork"
    ln -s ../A.bin ../B.bin ../serial.bin ../bigA.bin ../bigB.bin "$swork/"
    for case in "3 1" "6 2"; do
        set -- $case
        out=$(cd "$swork" && cluster_srun -N 3 -n "$1" --ntasks-per-node="$2" "$bin/rowdotfan" A.bin B.bin "C$1.bin" 2>&1)
        rc=$?
        if [ $rc -eq 0 ] && grep -q "^TIMING .* p=$1\$" <<<"$out" && cmp -s "$swork/serial.bin" "$swork/C$1.bin"; then
            pass "Slurm, srun -N 3 -n $1: byte-identical to rowdot"
        else
            fail "Slurm, srun -N 3 -n $1 (status $rc): $out"
        fi
    done
    start=$(date +%s)
    (cd "$swork" && cluster_srun -N 3 -n 3 "$bin/rowdotfan" bigA.bin bigB.bin result.bin >lost.out 2>&1) &
    job=$!
    killed=0
    lose_host_when_scattering $job && killed=1
    wait_for_job $job 90 "Slurm, lost host"
    # Steps end their tasks with SIGTERM, then SIGKILL (KillWait): give them that long.
    for ((tick = 0; tick < 100; tick++)); do [ -z "$(cluster_running "$bin/rowdotfan")" ] && break; sleep 0.1; done
    left=$(cluster_running "$bin/rowdotfan")
    if [ $killed -ne 1 ]; then
        fail "Slurm, lost host: the run ended before the transfer could be interrupted: $(cat "$swork/lost.out")"
    elif [ $rc -ne 0 ] && [ -z "$left" ] && [ ! -e "$swork/result.bin" ]; then
        pass "Slurm, lost host: job ended by itself in ${elapsed} s with status $rc, no rank left, no result"
    else
        fail "Slurm, lost host: status $rc, ranks left: '${left}', result written: $([ -e "$swork/result.bin" ] && echo yes || echo no)"
    fi
    cluster_slurm_down
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
