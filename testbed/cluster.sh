#!/usr/bin/env bash
# Sourced: a three-host cluster on one machine, for tests: network namespaces
# ${CLUSTER_PREFIX}h1..h3 with addresses 10.231.77.1..3/24 on veth links to a
# bridge that has no address, so nothing can leave the machine. Open MPI's
# daemons reach the other hosts through agent.sh; ranks talk TCP only.
#   cluster_up; cluster_mpirun ARGS...; cluster_down
# Needs root and iproute2; harness.sh sourced first (for bounded).

CLUSTER_PREFIX=${CLUSTER_PREFIX:-rdc}
CLUSTER_SUBNET=10.231.77
CLUSTER_HOSTS=3
TESTBED_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export CLUSTER_PREFIX CLUSTER_SUBNET

cluster_ns() { echo "${CLUSTER_PREFIX}h$1"; }
cluster_addr() { echo "$CLUSTER_SUBNET.$1"; }

# Whether this machine lets us build the cluster; prints why not.
cluster_supported() {
    if [ "$(id -u)" -ne 0 ]; then echo "not root"; return 1; fi
    if ! command -v ip >/dev/null 2>&1; then echo "no ip command (iproute2)"; return 1; fi
    local probe="${CLUSTER_PREFIX}probe$$"
    if ! ip netns add "$probe" 2>/dev/null; then echo "cannot create network namespaces"; return 1; fi
    ip netns delete "$probe"
}

cluster_down() {
    local i ns
    for ((i = 1; i <= CLUSTER_HOSTS; i++)); do
        ns=$(cluster_ns "$i")
        if [ -e "/run/netns/$ns" ]; then
            cluster_empty "$ns"
            ip netns delete "$ns" 2>/dev/null || true
        fi
        ip link delete "${CLUSTER_PREFIX}v$i" 2>/dev/null || true
    done
    ip link delete "${CLUSTER_PREFIX}br0" 2>/dev/null || true
    # Session folders that killed daemons leave behind.
    if [ -n "${CLUSTER_SESSIONS_BEFORE+x}" ]; then
        local d
        for d in /tmp/ompi.*; do
            [ -e "$d" ] || continue
            grep -qxF "$d" <<<"$CLUSTER_SESSIONS_BEFORE" || rm -rf "$d"
        done
    fi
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
    CLUSTER_SESSIONS_BEFORE=$(ls -d /tmp/ompi.* 2>/dev/null || true)
    cluster_down  # whatever an interrupted run left
    CLUSTER_SESSIONS_BEFORE=$(ls -d /tmp/ompi.* 2>/dev/null || true)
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
    done
}

# cluster_running BIN [N...]: pids of processes running the program at path
# BIN on hosts N... (all by default): found by namespace (only this
# cluster's processes live there), never by name across the machine.
cluster_running() {
    local bin i pid on
    bin=$(readlink -f "$1")
    shift
    on=("$@")
    [ $# -gt 0 ] || for ((i = 1; i <= CLUSTER_HOSTS; i++)); do on+=("$i"); done
    for i in "${on[@]}"; do
        for pid in $(ip netns pids "$(cluster_ns "$i")" 2>/dev/null || true); do
            [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != "$bin" ] || echo "$pid"
        done
    done
}

# Runs a command on host N.
cluster_on() {
    local n=$1
    shift
    ip netns exec "$(cluster_ns "$n")" "$@"
}

# mpirun from host 1 (whose addresses count as the local host) with SLOTS
# ranks a host at most, over TCP only; remaining arguments as for mpirun.
# Stopped (and then killed) after CLUSTER_TIMEOUT seconds, so no test hangs.
# rtc_hwloc_vmhole none: a remote daemon otherwise maps hwloc's shared
# topology into an address-space hole it guesses, and now and then crashes
# at start-up (seen here: a SIGSEGV in hwloc_shmem_topology_write).
cluster_mpirun() {
    local slots=$1
    shift
    local hosts="" i
    for ((i = 1; i <= CLUSTER_HOSTS; i++)); do hosts+="${hosts:+,}$(cluster_addr "$i"):$slots"; done
    bounded "${CLUSTER_TIMEOUT:-120}" ip netns exec "$(cluster_ns 1)" \
        mpirun --allow-run-as-root --oversubscribe --host "$hosts" \
        --mca plm_rsh_agent "$TESTBED_DIR/agent.sh" \
        --mca pml ob1 --mca btl self,tcp --mca rtc_hwloc_vmhole none \
        --mca btl_tcp_if_include "$CLUSTER_SUBNET.0/24" --mca oob_tcp_if_include "$CLUSTER_SUBNET.0/24" \
        --mca oob_tcp_keepalive_time 2 --mca oob_tcp_keepalive_intvl 1 --mca oob_tcp_keepalive_probes 3 \
        "$@"
}
