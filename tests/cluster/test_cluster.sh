#!/usr/bin/env bash
# rowdotfan across three hosts (network namespaces) over TCP: identical
# results, the same failures as on one host, and a host lost mid-run; one
# list of scenarios, run as started by mpirun, then by Slurm (a slurmd on
# every host) where Slurm is installed.
# test_cluster.sh BIN_DIR. Exit 77 (skipped) where namespaces are not allowed.
set -euo pipefail
bin=$(cd "${1:?usage: test_cluster.sh BIN_DIR}" && pwd)
testbed=$(cd "$(dirname "$0")/../../testbed" && pwd)
# shellcheck source=SCRIPTDIR/../../testbed/harness.sh
. "$testbed/harness.sh"
# shellcheck source=SCRIPTDIR/../../testbed/cluster.sh
. "$testbed/cluster.sh"
# shellcheck source=SCRIPTDIR/../../testbed/slurm.sh
. "$testbed/slurm.sh"

why=$(cluster_supported) || skip "the cluster tests need network namespaces: $why"

work=$(mktemp -d /var/tmp/rowdot-cluster.XXXXXX)
# shellcheck disable=SC2317 # called at exit
cleanup() {
    slurm_down
    cluster_down
    rm -rf "$work"
}
harness_begin cleanup
cd "$work"

cluster_up || { fail "could not build the cluster"; harness_end; }

gen() { "$bin/gridfill" -r "$1" -c "$2" -l -1 -u 1 -o "$3" >/dev/null; }
gen 997 1001 "$work/A.bin"
gen 1001 1 "$work/B.bin"
gen 1 1001 "$work/row.bin"
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/serial.bin" >/dev/null

# launch LAUNCHER P PER_HOST COMMAND...: COMMAND as P ranks, PER_HOST on each
# host, started from host 1 by LAUNCHER (mpirun or slurm).
launch() {
    local launcher=$1 p=$2 per_host=$3
    shift 3
    case $launcher in
        mpirun) cluster_mpirun "$per_host" -np "$p" "$@" ;;
        slurm) cluster_srun -N "$CLUSTER_HOSTS" -n "$p" --ntasks-per-node="$per_host" "$@" ;;
    esac
}

# 1. Identical results with one and two ranks a host, both ways of reading
# A: rank 0 reads and scatters, or (collective) every rank reads its own
# rows, all hosts seeing one file system as a parallel file system would.
identical_results() {
    local launcher=$1 mode p result log rc
    for mode in scatter collective; do
        for p in 3 6; do
            result=$work/$launcher-C$p-$mode.bin log=$work/$launcher-C$p-$mode.out rc=0
            ROWDOTFAN_READ=$mode launch "$launcher" "$p" $((p / CLUSTER_HOSTS)) "$bin/rowdotfan" \
                "$work/A.bin" "$work/B.bin" "$result" >"$log" 2>&1 || rc=$?
            # The launcher's own notices share the output (PMIx now and then
            # prints a harmless error line first): look for the timing line.
            if [ $rc -eq 0 ] && grep -q "^TIMING .* p=$p\$" "$log" && cmp -s "$work/serial.bin" "$result"; then
                pass "$launcher: $mode read, p=$p over TCP across 3 hosts: byte-identical to rowdot"
            else
                fail "$launcher: $mode read, p=$p over TCP (status $rc): $(cat "$log")"
            fi
        done
    done
}

# 2. The failures that matter across hosts behave as on one host.
input_failures() {
    local launcher=$1
    expect_failure "$launcher" "unreadable input on rank 0's host" \
        "Rank0: open '$work/missing.bin' failed: No such file or directory" \
        "$work/missing.bin" "$work/B.bin" "$work/never.bin"
    expect_failure "$launcher" "1 x n vector" "Rank0: Error: B must be n x 1, but is 1 x 1001" \
        "$work/A.bin" "$work/row.bin" "$work/never.bin"
}
expect_failure() {  # LAUNCHER NAME EXPECTED-LINE ARGS...
    local launcher=$1 name=$2 line=$3 log=$work/$1-failure.out rc=0
    shift 3
    launch "$launcher" 3 1 "$bin/rowdotfan" "$@" >"$log" 2>&1 || rc=$?
    if [ $rc -eq 1 ] && grep -qxF "$line" "$log" && [ ! -e "$work/never.bin" ]; then
        pass "$launcher: $name: status 1 and its message"
    else
        fail "$launcher: $name (status $rc): $(cat "$log")"
    fi
}

# 3. The collective read of a file that only host 1 can see ends the job
# with status 1, naming the ranks that could not open it. The other hosts
# lose sight of it under an empty folder the ssh stand-in mounts over it;
# slurmd starts its ranks itself, so under Slurm every host sees it.
hidden_input() {
    local launcher=$1 log=$work/$1-hidden.out rc=0
    if [ "$launcher" != mpirun ]; then
        note_skip "$launcher: a file only host 1 sees (only mpirun's ssh stand-in can hide it from a host)"
        return 0
    fi
    mkdir -p "$work/host1only"
    cp "$work/A.bin" "$work/host1only/A.bin"
    CLUSTER_HIDE=$work/host1only ROWDOTFAN_READ=collective launch "$launcher" 3 1 "$bin/rowdotfan" \
        "$work/host1only/A.bin" "$work/B.bin" "$work/never.bin" >"$log" 2>&1 || rc=$?
    if [ $rc -eq 1 ] && grep -Eq "^Rank [12]: open '$work/host1only/A.bin' failed: " "$log" \
        && [ ! -e "$work/never.bin" ]; then
        pass "$launcher: collective read, A missing on the other hosts: status 1, the rank and path named"
    else
        fail "$launcher: collective read, A missing on the other hosts (status $rc): $(cat "$log")"
    fi
}

# 4. A host lost mid-run: the job ends by itself, non-zero, with a message,
# no rank left anywhere, and the result file as it was. The run is held at
# a known point while the host goes: B is a named pipe, which rank 0 reads
# after A while the other ranks wait for it, and it is fed only once host 3
# is gone. Under mpirun an existing result must stay untouched, and nothing
# at all may be left running; under Slurm no result may appear, and the
# daemons stay. Host 3 comes back without its daemons, so this comes last.
# Open MPI 4.1's mpirun, now and then (2 runs in 18 here), takes the loss
# for a daemon that failed to start ("ORTE was unable to reliably start one
# or more daemons") and then hangs, the ranks on the other hosts left
# running: a fault of the launcher, not of the job. Such a run is cleared
# away and made once more, with a RETRY: line; a second time is a failure.
LAUNCH_GLITCH="ORTE was unable to reliably start one or more daemons"
lost_host() {
    local launcher=$1 try=${2:-1} result=$work/$1-result.bin log=$work/$1-lost.out fifo=$work/$1-B.fifo
    local job fd held=0 bound=60 left start tick rc elapsed says hung
    # What each launcher says when a host stops answering.
    if [ "$launcher" = mpirun ]; then
        echo precious >"$result"
        says="ORTE has lost communication with a remote daemon"
    else
        bound=90
        says="Node failure on h3"
    fi
    rm -f "$fifo"
    mkfifo "$fifo"
    # Held open here for reading and writing: rank 0's open returns at once
    # and its read waits for the bytes. The job gets no copy, so closing it
    # here is the end of B.
    exec {fd}<>"$fifo"
    start=$(date +%s)
    launch "$launcher" 3 1 "$bin/rowdotfan" "$work/A.bin" "$fifo" "$result" >"$log" 2>&1 {fd}>&- &
    job=$!
    if rank0_reads "$fifo" $job; then
        held=1
        cluster_lose_host 3
    fi
    cat "$work/B.bin" >&"$fd"
    exec {fd}>&-
    # A hang is said below, once it is known not to be the launcher's glitch
    # that earns the run a second try.
    wait_for_job $job "$bound" "$launcher: lost host" hold

    # What is left on the lost host is no longer the job's: only the hosts
    # that remain count.
    case $launcher in
        mpirun)
            left=$(for ((tick = 1; tick < CLUSTER_HOSTS; tick++)); do ip netns pids "$(cluster_ns "$tick")" || true; done)
            ;;
        slurm)
            # Steps end their tasks with SIGTERM, then SIGKILL (KillWait): give them that long.
            for ((tick = 0; tick < 100; tick++)); do
                [ -z "$(cluster_running "$bin/rowdotfan" 1 2)" ] && break
                sleep 0.1
            done
            left=$(cluster_running "$bin/rowdotfan" 1 2)
            ;;
    esac
    cluster_restart_host 3
    if [ "$launcher" = mpirun ] && [ "$try" -eq 1 ] && [ $held -eq 1 ] && [ "$rc" -ne 0 ] \
        && grep -qF "$LAUNCH_GLITCH" "$log" && ! grep -qF "$says" "$log"; then
        echo "RETRY: $launcher: lost host: the launcher said '$LAUNCH_GLITCH' (status $rc$([ "$hung" -eq 1 ] &&
            echo ", and hung until killed after $bound s")); running it once more"
        for ((tick = 1; tick < CLUSTER_HOSTS; tick++)); do cluster_empty "$(cluster_ns "$tick")"; done
        lost_host "$launcher" 2
        return
    fi
    [ "$hung" -eq 0 ] || fail "$launcher: lost host: the job was still running after $bound s"
    if [ $held -ne 1 ]; then
        fail "$launcher: lost host: rank 0 never came to read B (status $rc): $(cat "$log")"
    elif [ "$launcher" = mpirun ]; then
        if [ "$rc" -ne 0 ] && grep -qF "$says" "$log" && [ -z "$left" ] && [ "$(cat "$result")" = precious ]; then
            pass "$launcher: lost host: job ended by itself in ${elapsed} s with status $rc and a message, nothing left running, result file untouched"
        else
            fail "$launcher: lost host: status $rc, left running: '${left}', result: $(head -c 20 "$result" | od -c | head -n 1): $(cat "$log")"
        fi
    elif [ "$rc" -ne 0 ] && grep -qF "$says" "$log" && [ -z "$left" ] && [ ! -e "$result" ]; then
        pass "$launcher: lost host: job ended by itself in ${elapsed} s with status $rc and a message, no rank left, no result"
    else
        fail "$launcher: lost host: status $rc, ranks left: '${left}', result written: $([ -e "$result" ] && echo yes || echo no): $(cat "$log")"
    fi
}
# rank0_reads FIFO JOB: 0 once rank 0 (on host 1) holds FIFO open, where it
# waits for B (the same file, whatever path /proc names it by); 1 if job JOB
# ended first. Bounded by the clock, not by rounds, which a loaded machine
# stretches: a run that hangs elsewhere does not hang the suite, and the
# job's own bound is not reached first.
rank0_reads() {
    local until=$((SECONDS + 60)) pid open_fd
    while [ "$SECONDS" -lt "$until" ]; do
        for pid in $(cluster_running "$bin/rowdotfan" 1); do
            for open_fd in /proc/"$pid"/fd/*; do
                [ ! "$open_fd" -ef "$1" ] || return 0
            done
        done
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
# wait_for_job JOB SECONDS NAME [hold]: the job must end on its own; the
# bound only keeps a broken run from hanging the suite. Sets rc, elapsed
# (from start) and hung (1 if the job was killed at the bound, which is a
# failure said here, or left to the caller to say with "hold").
wait_for_job() {
    local tick
    hung=0
    for ((tick = 0; tick < $2 * 10; tick++)); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$1" 2>/dev/null; then
        hung=1
        [ "${4:-}" = hold ] || fail "$3: the job was still running after $2 s"
        kill -9 "$1" 2>/dev/null || true
    fi
    rc=0
    wait "$1" || rc=$?
    elapsed=$(($(date +%s) - start))
}

for launcher in mpirun slurm; do
    if [ "$launcher" = slurm ]; then
        if ! why=$(slurm_supported); then
            note_skip "the cluster tests under Slurm need Slurm: $why"
            continue
        fi
        hosts=()
        for ((i = 1; i <= CLUSTER_HOSTS; i++)); do hosts+=("h$i"); done
        slurm_up "${hosts[@]}" || { fail "slurm: the three hosts did not come up"; continue; }
    fi
    identical_results "$launcher"
    input_failures "$launcher"
    hidden_input "$launcher"
    lost_host "$launcher"
done
harness_end
