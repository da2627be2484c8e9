#!/usr/bin/env bash
# Sourced: a Slurm cluster of the caller's own (munged, slurmctld, slurmd, as
# root) with its files in a temporary folder, its daemons started and
# stopped by pid.
#   slurm_supported      prints why not, if not
#   slurm_up localhost   one node: this machine
#   slurm_up h1 h2 h3    hosts of the namespace cluster (cluster.sh, after
#                        cluster_up): slurmctld on the first, a slurmd on each
#   cluster_srun ARGS... srun from host 1 of the namespace cluster
#   slurm_down
# slurm_up sets SLURM_DIR (the folder) and SLURM_CONF, and returns once every
# node is idle. On namespace hosts one munged serves all (its socket is a
# path, which every network namespace sees); each daemon runs in its host's
# network namespace under a host name of its own, and each host's temporary
# files go to a folder of its own (TmpFS=.../%n): PMIx and Open MPI name
# theirs after the job and the host, which would otherwise collide on one
# machine.
# Needs root; harness.sh sourced first.

SLURM_TAG=rowdot-slurm
SLURM_DIR=

slurm_supported() {
    if [ "$(id -u)" -ne 0 ]; then echo "not root (it runs daemons of its own)"; return 1; fi
    local t
    for t in munged slurmctld slurmd srun sbatch sinfo; do
        command -v "$t" >/dev/null || { echo "no $t (packages slurm-wlm, munge)"; return 1; }
    done
    command -v ss >/dev/null || { echo "no ss (package iproute2)"; return 1; }
}

# Whether process PID runs one of our daemons.
slurm_is_daemon() {
    case "$(readlink "/proc/$1/exe" 2>/dev/null)" in
        */munged | */slurmctld* | */slurmd*) return 0 ;;  # Debian's are slurmctld-wlm, slurmd-wlm
    esac
    return 1
}

# The pid in pid file F, if that process still runs one of our daemons.
slurm_daemon_pid() {
    local pid
    pid=$(cat "$1" 2>/dev/null || true)
    [ -z "$pid" ] || ! slurm_is_daemon "$pid" || echo "$pid"
    return 0
}

# Whether daemon PID is gone for good: ended and reaped. One on its way out
# has lost its program first, and then stays a zombie until init reaps it;
# a pid that another program has taken since counts as gone.
slurm_daemon_gone() {
    [ -d "/proc/$1" ] || return 0
    ! slurm_is_daemon "$1" || return 1
    [ -n "$(readlink "/proc/$1/exe" 2>/dev/null)" ] || return 1
    [ "$(sed -n 's/^State:\t\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null)" != Z ]
}

# slurm_await_daemon PID: 0 once daemon PID is gone; 1 after 10 s.
slurm_await_daemon() {
    local i
    for ((i = 0; i < 100; i++)); do
        slurm_daemon_gone "$1" && return 0
        sleep 0.1
    done
    return 1
}

# Daemons still running from folder DIR (by their pid files).
slurm_daemons_running() {
    local f
    for f in "$1"/*.pid; do
        [ ! -e "$f" ] || slurm_daemon_pid "$f"
    done
}

# slurm_on HOST COMMAND...: COMMAND where HOST's daemons run (localhost: here).
slurm_on() {
    local host=$1
    shift
    if [ "$host" = localhost ]; then "$@"; else cluster_host_exec "${host#h}" "$@"; fi
}

# slurm_ports: two TCP ports no one listens on here, for slurmctld and
# slurmd on this machine: Slurm's own (6817, 6818) would be taken by the
# first of the runs that share the machine. The search starts at a pair the
# caller's pid picks, so that runs starting together seldom try the same;
# below the kernel's range for outgoing connections. (Namespace hosts have
# ports of their own.)
slurm_ports() {
    local tries port
    for ((tries = 0; tries < 10000; tries++)); do
        port=$((10000 + 2 * (($$ + tries) % 10000)))
        if [ -z "$(ss -Hltn "( sport = :$port or sport = :$((port + 1)) )")" ]; then
            echo "$port $((port + 1))"
            return 0
        fi
    done
    echo "slurm: no two free ports" >&2
    return 1
}

# slurm_conf HOST...: the configuration; the folder is SLURM_DIR.
slurm_conf() {
    local dir=$SLURM_DIR host nodes ports
    echo "ClusterName=rowdottest"
    if [ "$1" = localhost ]; then
        echo "SlurmctldHost=localhost"
        ports=$(slurm_ports) || return 1
        echo "SlurmctldPort=${ports% *}"
        echo "SlurmdPort=${ports#* }"
    else
        echo "SlurmctldHost=$1($(cluster_addr "${1#h}"))"
    fi
    cat <<CONF
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmctldPidFile=$dir/slurmctld.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdSpoolDir=$dir/spool/%n
TmpFS=$dir/tmp/%n
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmdLogFile=$dir/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
CONF
    if [ "$1" != localhost ]; then
        # Hosts are lost on purpose there: Slurm is to notice within seconds.
        printf '%s\n' SlurmdTimeout=10 MessageTimeout=5 KillWait=2
    fi
    for host; do
        if [ "$host" = localhost ]; then
            echo "NodeName=localhost CPUs=$(nproc)" \
                "RealMemory=$(awk '/MemTotal/ {print int($2 / 1024 * 0.8)}' /proc/meminfo) State=UNKNOWN"
        else
            echo "NodeName=$host NodeAddr=$(cluster_addr "${host#h}") CPUs=2 RealMemory=2000 State=UNKNOWN"
        fi
    done
    nodes=$(IFS=,; echo "$*")
    echo "PartitionName=test Nodes=$nodes Default=YES MaxTime=INFINITE State=UP"
}

# slurm_stop_folder DIR: the jobs of the cluster whose files are in DIR are
# cancelled and waited for while its daemons still run (so that no step
# outlives them), then every daemon whose pid file is in DIR gets SIGTERM,
# and SIGKILL after 10 s; it returns once they are gone, reaped too; then
# DIR goes.
slurm_stop_folder() {
    local dir=$1 pid pids i
    [ -d "$dir" ] || return 0
    # (Namespace hosts are not reachable from here: their steps live in
    # their namespaces, which cluster_down empties.)
    if [ "$(head -n 1 "$dir/hosts" 2>/dev/null)" = localhost ] && [ -n "$(slurm_daemons_running "$dir")" ]; then
        SLURM_CONF=$dir/slurm.conf scancel --full --quiet --user root 2>/dev/null || true
        for ((i = 0; i < 100; i++)); do
            [ -n "$(SLURM_CONF=$dir/slurm.conf squeue -h 2>/dev/null || true)" ] || break
            sleep 0.1
        done
    fi
    pids=$(slurm_daemons_running "$dir")
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do
        slurm_await_daemon "$pid" && continue
        ! slurm_is_daemon "$pid" || kill -9 "$pid" 2>/dev/null || true
        slurm_await_daemon "$pid" || echo "slurm: daemon $pid did not end" >&2
    done
    rm -rf "$dir"
}

# Clusters that runs killed outright left: their daemons would run on for
# ever. Only those whose maker's pid no longer runs are stopped; one of a
# run still going, or whose maker is not (yet) written down, is left alone.
slurm_sweep() {
    local dir pid
    for dir in /tmp/"$SLURM_TAG".*; do
        pid=$(cat "$dir/owner" 2>/dev/null || true)
        [[ $pid =~ ^[0-9]+$ ]] || continue
        kill -0 "$pid" 2>/dev/null || slurm_stop_folder "$dir"
    done
}

slurm_up() {
    local host i state
    [ $# -gt 0 ] || { echo "slurm_up: no hosts" >&2; return 1; }
    for host; do
        [[ $host =~ ^h[0-9]+$ ]] || [ "$host $#" = "localhost 1" ] \
            || { echo "slurm_up: hosts are localhost alone or namespace hosts hN, not $*" >&2; return 1; }
    done
    slurm_sweep
    slurm_down  # ours, if an earlier slurm_up failed half-way
    SLURM_DIR=$(mktemp -d "/tmp/$SLURM_TAG.XXXXXX") || return 1
    echo "$$" >"$SLURM_DIR/owner"
    printf '%s\n' "$@" >"$SLURM_DIR/hosts"
    # munged wants the folders up to its socket reachable by all.
    chmod 755 "$SLURM_DIR"
    mkdir -p "$SLURM_DIR"/{munge,state,log}
    chmod 755 "$SLURM_DIR/munge"
    for host; do mkdir -p "$SLURM_DIR/spool/$host" "$SLURM_DIR/tmp/$host"; done
    head -c 1024 /dev/urandom >"$SLURM_DIR/munge.key"
    chmod 400 "$SLURM_DIR/munge.key"
    slurm_conf "$@" >"$SLURM_DIR/slurm.conf" || return 1
    export SLURM_CONF=$SLURM_DIR/slurm.conf
    munged --key-file="$SLURM_DIR/munge.key" --socket="$SLURM_DIR/munge/munge.socket" \
        --pid-file="$SLURM_DIR/munged.pid" --log-file="$SLURM_DIR/log/munged.log" \
        --seed-file="$SLURM_DIR/munge.seed" || return 1
    slurm_on "$1" slurmctld -f "$SLURM_CONF" || return 1
    for host; do slurm_on "$host" slurmd -f "$SLURM_CONF" -N "$host" || return 1; done
    for ((i = 0; i < 300; i++)); do
        state=$(slurm_client sinfo -h -o '%T %D' 2>/dev/null | sort -u || true)
        [ "$state" != "idle $#" ] || return 0
        sleep 0.1
    done
    echo "slurm: the nodes did not all become idle (${state:-no answer}); logs:" >&2
    tail -n 20 "$SLURM_DIR"/log/*.log >&2 || true
    return 1
}

slurm_down() {
    [ -n "$SLURM_DIR" ] || return 0
    slurm_stop_folder "$SLURM_DIR"
    SLURM_DIR=
}

# slurm_client COMMAND...: a Slurm command where the controller is reached:
# on this machine, or on the first namespace host.
slurm_client() {
    local first
    first=$(head -n 1 "$SLURM_DIR/hosts")
    if [ "$first" = localhost ]; then "$@"; else cluster_on "${first#h}" "$@"; fi
}

# srun from host 1 for an Open MPI program, ranks over TCP on the cluster's
# subnet, their session folders in the cluster's; the job's steps tell
# srun's address from SLURM_SRUN_COMM_HOST. Stopped (and then killed) after
# CLUSTER_TIMEOUT seconds.
# MPI_Init's fence carries no addresses (pmix_base_collect_data off): each
# rank fetches a peer's when it first needs it, from a peer that has
# published it before the fence. Without the fence (pmix_base_async_modex
# on) a rank may ask before the peer has published, and Slurm's PMIx
# answers "Not found": MPI_Init fails ("PML add procs failed"), measured
# in 3 of 40 jobs of 6 ranks on the 3 hosts here, none in 460 with the
# fence (150 + 150 idle, 80 + 80 beside a busy loop, with and without the
# addresses collected). With both at their defaults, 3 SIGSEGVs in MPI_Init
# were once seen in 100 jobs; not seen again since.
cluster_srun() {
    bounded "${CLUSTER_TIMEOUT:-120}" ip netns exec "$(cluster_ns 1)" \
        env TMPDIR="$CLUSTER_TMP" SLURM_SRUN_COMM_HOST="$(cluster_addr 1)" OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,tcp \
        OMPI_MCA_btl_tcp_if_include="$CLUSTER_SUBNET.0/24" OMPI_MCA_oob_tcp_if_include="$CLUSTER_SUBNET.0/24" \
        OMPI_MCA_pmix_base_collect_data=0 \
        srun --mpi=pmix --kill-on-bad-exit=1 "$@"
}
