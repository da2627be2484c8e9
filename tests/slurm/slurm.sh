# Sourced: a one-node Slurm cluster of its own (munged, slurmctld, slurmd)
# in a temporary folder, started and stopped by pid. Needs root.
#   slurm_up        sets SL (the folder) and SLURM_CONF, waits for an idle node
#   slurm_down      stops every daemon, removes the folder
# Leftovers of a run that was killed outright are stopped by slurm_up.

SLURM_TAG=rowdot-slurm

slurm_kill_leftovers() {
    local pid
    for pid in $(pgrep -f "/tmp/$SLURM_TAG\." 2>/dev/null); do
        [ "$pid" = "$$" ] || kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf /tmp/"$SLURM_TAG".* 2>/dev/null || true
}

# Helpers shared with the namespace cluster (tests/cluster/slurm_cluster.sh).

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

# slurm_stop_folder DIR: every daemon whose pid file is in DIR (SIGTERM, then
# SIGKILL after 10 s), whatever still runs from DIR, then DIR itself.
slurm_stop_folder() {
    local dir=$1 f pid i
    [ -d "$dir" ] || return 0
    for f in "$dir"/*.pid; do
        pid=$(cat "$f" 2>/dev/null || true)
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    for f in "$dir"/*.pid; do
        pid=$(cat "$f" 2>/dev/null || true)
        [ -n "$pid" ] || continue
        for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    # Job steps that outlived their daemons.
    for pid in $(pgrep -f "$dir" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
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
