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

slurm_up() {
    slurm_kill_leftovers
    SL=$(mktemp -d "/tmp/$SLURM_TAG.XXXXXX")
    chmod 755 "$SL"  # munged wants its socket folder reachable by all
    mkdir -p "$SL"/{munge,state,spool,log}
    chmod 755 "$SL/munge"
    head -c 1024 /dev/urandom >"$SL/munge.key"
    chmod 400 "$SL/munge.key"
    local cpus mem
    cpus=$(nproc)
    mem=$(awk '/MemTotal/ {print int($2 / 1024 * 0.8)}' /proc/meminfo)
    cat >"$SL/slurm.conf" <<CONF
ClusterName=rowdottest
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$SL/munge/munge.socket
StateSaveLocation=$SL/state
SlurmdSpoolDir=$SL/spool
SlurmctldPidFile=$SL/slurmctld.pid
SlurmdPidFile=$SL/slurmd.pid
SlurmctldLogFile=$SL/log/slurmctld.log
SlurmdLogFile=$SL/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
NodeName=localhost CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF=$SL/slurm.conf
    munged --key-file="$SL/munge.key" --socket="$SL/munge/munge.socket" --pid-file="$SL/munged.pid" \
        --log-file="$SL/log/munged.log" --seed-file="$SL/munge.seed" || return 1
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
    [ -n "${SL:-}" ] && [ -d "$SL" ] || return 0
    local f pid i
    for f in slurmd slurmctld munged; do
        pid=$(cat "$SL/$f.pid" 2>/dev/null || true)
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    for f in slurmd slurmctld munged; do
        pid=$(cat "$SL/$f.pid" 2>/dev/null || true)
        [ -n "$pid" ] || continue
        for ((i = 0; i < 100 && $(kill -0 "$pid" 2>/dev/null && echo 1 || echo 0); i++)); do sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    # Job steps that outlived their daemons.
    for pid in $(pgrep -f "$SL" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    rm -rf "$SL"
    SL=
}
