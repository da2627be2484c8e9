# Sourced: a one-node Slurm cluster of its own (munged, slurmctld, slurmd)
# in a temporary folder, started and stopped by pid. Needs root.
#   slurm_up        sets SL (the folder) and SLURM_CONF, waits for an idle node
#   slurm_down      stops every daemon, removes the folder
# Leftovers of a run that was killed outright are stopped by slurm_up.

SLURM_TAG=rowdot-slurm

# A run killed outright leaves its folder, with the daemons' pid files: those
# daemons (and only those: a pid file's process must still be one of the
# three daemons) hold the ports a new cluster needs.
slurm_kill_leftovers() {
    local dir
    for dir in /tmp/"$SLURM_TAG".*; do
        [ -d "$dir" ] && slurm_stop_folder "$dir"
    done
    return 0
}

# The pid in pid file F, if that process still runs one of our daemons.
slurm_daemon_pid() {
    local pid
    pid=$(cat "$1" 2>/dev/null || true)
    [ -n "$pid" ] || return 0
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
        */munged | */slurmctld* | */slurmd*) echo "$pid" ;;  # Debian's are slurmctld-wlm, slurmd-wlm
    esac
    return 0
}

# Daemons still running from folder DIR (by their pid files).
slurm_daemons_running() {
    local f
    for f in "$1"/*.pid; do [ -e "$f" ] && slurm_daemon_pid "$f"; done
    return 0
}

# Helpers shared with the namespace cluster (slurm_cluster.sh).

# slurm_folder PARENT TAG: a fresh folder for one cluster's files (printed),
# with the sub-folders munged wants reachable by all, and a munge key.
slurm_folder() {
    local dir
    dir=$(mktemp -d "$1/$2.XXXXXX") || return 1
    chmod 755 "$dir"
    mkdir -p "$dir"/{munge,state,spool,log,tmp}
    chmod 755 "$dir/munge"
    head -c 1024 /dev/urandom >"$dir/munge.key"
    chmod 400 "$dir/munge.key"
    echo "$dir"
}

# slurm_conf_common DIR: the settings every test cluster shares; nodes and
# partitions follow.
slurm_conf_common() {
    cat <<CONF
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$1/munge/munge.socket
StateSaveLocation=$1/state
SlurmctldPidFile=$1/slurmctld.pid
SlurmctldLogFile=$1/log/slurmctld.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
CONF
}

slurm_start_munged() {
    munged --key-file="$1/munge.key" --socket="$1/munge/munge.socket" --pid-file="$1/munged.pid" \
        --log-file="$1/log/munged.log" --seed-file="$1/munge.seed"
}

# slurm_stop_folder DIR: the jobs of the cluster whose files are in DIR are
# cancelled and waited for while its daemons still run (so that no step
# outlives them), then every daemon whose pid file is in DIR gets SIGTERM,
# and SIGKILL after 10 s; then DIR goes.
slurm_stop_folder() {
    local dir=$1 pid i
    [ -d "$dir" ] || return 0
    # (A cluster of namespace hosts is not reachable from here: its steps
    # live in its namespaces, which cluster_down empties.)
    if grep -qx 'SlurmctldHost=localhost' "$dir/slurm.conf" 2>/dev/null && [ -n "$(slurm_daemons_running "$dir")" ]; then
        SLURM_CONF=$dir/slurm.conf scancel --full --quiet --user root 2>/dev/null || true
        for ((i = 0; i < 100; i++)); do
            [ -z "$(SLURM_CONF=$dir/slurm.conf squeue -h 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    for pid in $(slurm_daemons_running "$dir"); do kill "$pid" 2>/dev/null || true; done
    for pid in $(slurm_daemons_running "$dir"); do
        for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf "$dir"
}

slurm_up() {
    slurm_kill_leftovers
    SL=$(slurm_folder /tmp "$SLURM_TAG") || return 1
    local cpus mem
    cpus=$(nproc)
    mem=$(awk '/MemTotal/ {print int($2 / 1024 * 0.8)}' /proc/meminfo)
    {
        echo "ClusterName=rowdottest"
        echo "SlurmctldHost=localhost"
        slurm_conf_common "$SL"
        cat <<CONF
SlurmdSpoolDir=$SL/spool
SlurmdPidFile=$SL/slurmd.pid
SlurmdLogFile=$SL/log/slurmd.log
NodeName=localhost CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
    } >"$SL/slurm.conf"
    export SLURM_CONF=$SL/slurm.conf
    slurm_start_munged "$SL" || return 1
    slurmctld -f "$SLURM_CONF" || return 1
    slurmd -f "$SLURM_CONF" -N localhost || return 1
    local i
    for ((i = 0; i < 300; i++)); do
        [ "$(sinfo -h -o %T 2>/dev/null)" = "idle" ] && return 0
        sleep 0.1
    done
    echo "slurm: the node did not become idle; logs:" >&2
    tail -n 20 "$SL"/log/*.log >&2
    return 1
}

slurm_down() {
    [ -n "${SL:-}" ] || return 0
    slurm_stop_folder "$SL"
    SL=
}
