#!/usr/bin/env bash
# Sourced: a three-host cluster on one machine, for tests: network namespaces
# ${CLUSTER_PREFIX}h1..h3 with addresses 10.231.77.1..3/24 on veth links to a
# bridge that has no address, so nothing can leave the machine. Open MPI's
# daemons reach the other hosts through agent.sh; ranks talk TCP only.
#   cluster_up; cluster_mpirun ARGS...; cluster_down
# Needs root and iproute2; harness.sh sourced first (for bounded).

# Every name the cluster takes carries the pid of the shell that made it:
# runs sharing the machine each have clusters of their own, and a cluster
# whose maker is gone (killed outright) is known as a leftover.
CLUSTER_PREFIX=rd$$
CLUSTER_SUBNET=10.231.77
CLUSTER_HOSTS=3
# The hosts' temporary files: Open MPI's session folders (under TMPDIR) go
# here and go with the cluster, where a killed daemon leaves its own. Each
# host has a folder of its own, as each machine has its own /tmp: the hosts
# share one file system and one host name, and the daemons of one job name
# their session folders alike, so in one folder they would collide.
CLUSTER_TMP=/tmp/rowdot-$CLUSTER_PREFIX
TESTBED_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export CLUSTER_PREFIX CLUSTER_SUBNET CLUSTER_TMP

cluster_ns() { echo "${CLUSTER_PREFIX}h$1"; }
cluster_addr() { echo "$CLUSTER_SUBNET.$1"; }
cluster_tmp() { echo "$CLUSTER_TMP/h$1"; }

# Whether this machine lets us build the cluster; prints why not.
cluster_supported() {
    if [ "$(id -u)" -ne 0 ]; then echo "not root"; return 1; fi
    if ! command -v ip >/dev/null 2>&1; then echo "no ip command (iproute2)"; return 1; fi
    local probe="${CLUSTER_PREFIX}probe"
    if ! ip netns add "$probe" 2>/dev/null; then echo "cannot create network namespaces"; return 1; fi
    ip netns delete "$probe"
}

cluster_down() { cluster_teardown "$CLUSTER_PREFIX"; }

# cluster_teardown PREFIX: everything of the cluster named PREFIX gone: the
# processes on its hosts, its namespaces, links and temporary folder.
cluster_teardown() {
    local path
    for path in /run/netns/"$1"h* /run/netns/"$1"probe; do
        [ -e "$path" ] || continue
        cluster_empty "${path##*/}"
        ip netns delete "${path##*/}" 2>/dev/null || true
    done
    # A host's link goes with its namespace; one left of a half-built host
    # does not.
    for path in /sys/class/net/"$1"v* /sys/class/net/"$1"br0; do
        if [ -e "$path" ]; then ip link delete "${path##*/}" 2>/dev/null || true; fi
    done
    rm -rf "/tmp/rowdot-$1"
}

# Clusters that runs killed outright left: those whose maker's pid no longer
# runs. (A pid taken again since by another process keeps its leftover: a
# cluster that is still in use is never taken down.)
cluster_sweep() {
    local path name pid
    for path in /run/netns/rd* /sys/class/net/rd* /tmp/rowdot-rd*; do
        [ -e "$path" ] || continue
        name=${path##*/}
        [[ ${name#rowdot-} =~ ^rd([0-9]+)(h[0-9]+|probe|v[0-9]+|br0)?$ ]] || continue
        pid=${BASH_REMATCH[1]}
        kill -0 "$pid" 2>/dev/null || cluster_teardown "rd$pid"
    done
}

# Kills every process in namespace NS, again until none is left: one that
# was being forked while the others were killed escapes the first round.
cluster_empty() {
    local pids tries
    for ((tries = 0; tries < 100; tries++)); do
        pids=$(ip netns pids "$1" 2>/dev/null || true)
        [ -n "$pids" ] || return 0
        # shellcheck disable=SC2086 # one pid a word
        kill -9 $pids 2>/dev/null || true
        sleep 0.1
    done
    echo "cluster: processes left in $1: $pids" >&2
}

cluster_up() {
    cluster_sweep
    cluster_down  # ours, if an earlier cluster_up failed half-way
    mkdir -m 700 "$CLUSTER_TMP" || return 1
    ip link add "${CLUSTER_PREFIX}br0" type bridge || return 1
    ip link set "${CLUSTER_PREFIX}br0" up || return 1
    local i ns
    for ((i = 1; i <= CLUSTER_HOSTS; i++)); do
        ns=$(cluster_ns "$i")
        ip netns add "$ns" || return 1
        ip link add "${CLUSTER_PREFIX}v$i" type veth peer name eth0 netns "$ns" || return 1
        ip link set "${CLUSTER_PREFIX}v$i" master "${CLUSTER_PREFIX}br0" up || return 1
        ip -n "$ns" link set lo up || return 1
        ip -n "$ns" addr add "$(cluster_addr "$i")/24" dev eth0 || return 1
        ip -n "$ns" link set eth0 up || return 1
        mkdir -m 700 "$(cluster_tmp "$i")" || return 1
    done
}

# cluster_lose_host N: host N vanishes as a machine does. Everything on it
# stops where it is, so no process of it ends and reports an exit (its ssh
# stand-in among them), then its link goes down, so nothing answers for it
# either: the others learn of the loss only from their own time-outs. What
# was on it stays, stopped, until cluster_restart_host or cluster_down.
cluster_lose_host() {
    local ns pids pid tries running
    ns=$(cluster_ns "$1")
    for ((tries = 0; tries < 100; tries++)); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        # shellcheck disable=SC2086 # one pid a word
        [ -z "$pids" ] || kill -STOP $pids 2>/dev/null || true
        # Again until every one is stopped: one that was being forked
        # meanwhile escapes a round.
        running=
        for pid in $(ip netns pids "$ns" 2>/dev/null || true); do
            case $(sed -n 's/^State:\t\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null) in
                T | t | Z | X | "") ;;
                *) running+=" $pid" ;;
            esac
        done
        [ -n "$running" ] || break
    done
    [ -z "$running" ] || echo "cluster: processes still running on $ns:$running" >&2
    ip link set "${CLUSTER_PREFIX}v$1" down
}

# cluster_restart_host N: a lost host back as if rebooted: nothing running
# on it, its link up again.
cluster_restart_host() {
    cluster_empty "$(cluster_ns "$1")"
    ip link set "${CLUSTER_PREFIX}v$1" up
}

# cluster_running BIN [N...]: pids of processes running the program at path
# BIN on hosts N... (all by default): found by namespace (only this
# cluster's processes live there), never by name across the machine. The
# program is matched as a file (device and inode), not by the path its link
# in /proc shows: a process that `ip netns exec` started inside a chroot
# has a mount namespace of its own, and the kernel names its files from
# the real root, outside the chroot.
cluster_running() {
    local bin=$1 i pid on
    shift
    on=("$@")
    [ $# -gt 0 ] || for ((i = 1; i <= CLUSTER_HOSTS; i++)); do on+=("$i"); done
    for i in "${on[@]}"; do
        for pid in $(ip netns pids "$(cluster_ns "$i")" 2>/dev/null || true); do
            [ ! "/proc/$pid/exe" -ef "$bin" ] || echo "$pid"
        done
    done
}

# Runs a command on host N.
cluster_on() {
    local n=$1
    shift
    ip netns exec "$(cluster_ns "$n")" "$@"
}

# Runs a command on host N as a daemon of that host would run: in its
# namespace, under host name hN.
cluster_host_exec() {
    local n=$1
    shift
    # shellcheck disable=SC2016 # expanded by the inner shell
    nsenter --net="/run/netns/$(cluster_ns "$n")" unshare --uts sh -c 'hostname "$0" && exec "$@"' "h$n" "$@"
}

# cluster_host_bounded SECONDS N COMMAND...: cluster_host_exec, bounded as
# the harness bounds any command (stopped after SECONDS).
cluster_host_bounded() {
    local seconds=$1 n=$2
    shift 2
    # shellcheck disable=SC2016 # expanded by the inner shell
    bounded "$seconds" nsenter --net="/run/netns/$(cluster_ns "$n")" unshare --uts \
        sh -c 'hostname "$0" && exec "$@"' "h$n" "$@"
}

# mpirun from host 1 (whose addresses count as the local host) with SLOTS
# ranks a host at most, over TCP only; remaining arguments as for mpirun.
# Stopped (and then killed) after CLUSTER_TIMEOUT seconds, so no test hangs.
# rtc_hwloc_vmhole none: a remote daemon otherwise maps hwloc's shared
# topology into an address-space hole it guesses, and now and then crashes
# at start-up (seen here: a SIGSEGV in hwloc_shmem_topology_write).
# Waiting ranks yield the processor, and a failed job ends without the
# second the launcher otherwise waits before its SIGKILL, as in the tests
# on one host.
cluster_mpirun() {
    local slots=$1 args
    shift
    mapfile -t args < <(cluster_mpirun_words "$slots")
    bounded "${CLUSTER_TIMEOUT:-120}" ip netns exec "$(cluster_ns 1)" env TMPDIR="$(cluster_tmp 1)" \
        mpirun "${args[@]}" "$@"
}

# The words cluster_mpirun hands mpirun before its own arguments, one a line.
cluster_mpirun_words() {
    local hosts="" i
    for ((i = 1; i <= CLUSTER_HOSTS; i++)); do hosts+="${hosts:+,}$(cluster_addr "$i"):$1"; done
    printf '%s\n' --allow-run-as-root --oversubscribe --host "$hosts" \
        --mca plm_rsh_agent "$TESTBED_DIR/agent.sh" \
        --mca pml ob1 --mca btl self,tcp --mca rtc_hwloc_vmhole none \
        --mca btl_tcp_if_include "$CLUSTER_SUBNET.0/24" --mca oob_tcp_if_include "$CLUSTER_SUBNET.0/24" \
        --mca oob_tcp_keepalive_time 2 --mca oob_tcp_keepalive_intvl 1 --mca oob_tcp_keepalive_probes 3 \
        --mca mpi_yield_when_idle 1 --mca odls_base_sigkill_timeout 0
}

# The same words as one line a shell (or rowdot-sweep's --mpirun-args)
# splits back into them.
cluster_mpirun_line() {
    local words
    mapfile -t words < <(cluster_mpirun_words "$1")
    printf '%q ' "${words[@]}"
}

# cluster_shape RATE: every host's link limited to RATE (as tc writes it:
# 1gbit, 2500mbit) in both directions, on both ends of its veth, by a token
# bucket whose burst holds 1 ms at that rate and at least 512 KiB; shaped
# so, the links delivered 96-98 % of the rate here (bench/cluster_study.sh).
# A rate set again replaces the one before.
cluster_shape() {
    local bits burst i
    bits=$(cluster_rate_bits "$1") || { echo "cluster_shape: '$1' is not a rate (e.g. 1gbit, 2500mbit)" >&2; return 1; }
    burst=$((bits / 8 / 1000))
    [ "$burst" -ge $((512 * 1024)) ] || burst=$((512 * 1024))
    for ((i = 1; i <= CLUSTER_HOSTS; i++)); do
        tc qdisc replace dev "${CLUSTER_PREFIX}v$i" root tbf rate "$1" burst "$burst" latency 100ms || return 1
        tc -n "$(cluster_ns "$i")" qdisc replace dev eth0 root tbf rate "$1" burst "$burst" latency 100ms || return 1
    done
}

# Bits per second of a rate written as tc takes it (a whole number with
# kbit, mbit or gbit).
cluster_rate_bits() {
    [[ $1 =~ ^([0-9]+)(kbit|mbit|gbit)$ ]] || return 1
    case ${BASH_REMATCH[2]} in
        kbit) echo $((BASH_REMATCH[1] * 1000)) ;;
        mbit) echo $((BASH_REMATCH[1] * 1000000)) ;;
        gbit) echo $((BASH_REMATCH[1] * 1000000000)) ;;
    esac
}
