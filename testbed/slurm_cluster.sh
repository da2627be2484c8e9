# Sourced after cluster.sh: Slurm on the three namespace hosts, slurmctld and
# a slurmd on host 1, a slurmd on hosts 2 and 3, one munged for all (its
# socket is a path, which every network namespace sees). Each daemon runs in
# its host's network namespace under a host name of its own, and each host's
# temporary files go to a folder of its own (TmpFS=.../%n): PMIx and Open MPI
# name theirs after the job and the host, which would otherwise collide on
# one machine. Needs root.
#   cluster_slurm_up; cluster_srun ARGS...; cluster_slurm_down

. "$TESTBED_DIR/slurm.sh"  # the folder, munge and stop steps

CLUSTER_SLURM_TAG=rowdot-cslurm

# Runs a command on host N as a daemon of that host would run.
cluster_host_exec() {
    local n=$1
    shift
    nsenter --net="/run/netns/$(cluster_ns "$n")" unshare --uts sh -c 'hostname "$0" && exec "$@"' "h$n" "$@"
}

cluster_slurm_down() {
    local dir
    for dir in /var/tmp/"$CLUSTER_SLURM_TAG".*; do slurm_stop_folder "$dir"; done
    SLC=
}

cluster_slurm_up() {
    cluster_slurm_down  # whatever an interrupted run left
    SLC=$(slurm_folder /var/tmp "$CLUSTER_SLURM_TAG") || return 1
    mkdir -p "$SLC"/spool/h{1,2,3} "$SLC"/tmp/h{1,2,3}
    local i
    {
        echo "ClusterName=rowdotcluster"
        echo "SlurmctldHost=h1($(cluster_addr 1))"
        slurm_conf_common "$SLC"
        cat <<CONF
SlurmdSpoolDir=$SLC/spool/%n
TmpFS=$SLC/tmp/%n
SlurmdPidFile=$SLC/slurmd-%n.pid
SlurmdLogFile=$SLC/log/slurmd-%n.log
SlurmdTimeout=10
MessageTimeout=5
KillWait=2
CONF
        for ((i = 1; i <= CLUSTER_HOSTS; i++)); do
            echo "NodeName=h$i NodeAddr=$(cluster_addr "$i") CPUs=2 RealMemory=2000 State=UNKNOWN"
        done
        echo "PartitionName=cluster Nodes=h[1-$CLUSTER_HOSTS] Default=YES MaxTime=INFINITE State=UP"
    } >"$SLC/slurm.conf"
    export SLURM_CONF=$SLC/slurm.conf
    slurm_start_munged "$SLC" || return 1
    cluster_host_exec 1 slurmctld -f "$SLURM_CONF" || return 1
    for ((i = 1; i <= CLUSTER_HOSTS; i++)); do cluster_host_exec "$i" slurmd -f "$SLURM_CONF" -N "h$i" || return 1; done
    local state
    for ((i = 0; i < 300; i++)); do
        state=$(cluster_on 1 sinfo -h -o %T 2>/dev/null | sort -u || true)
        [ "$state" = idle ] && [ "$(cluster_on 1 sinfo -h -o %D 2>/dev/null)" = "$CLUSTER_HOSTS" ] && return 0
        sleep 0.1
    done
    echo "slurm: the hosts did not all become idle ($state); logs:" >&2
    tail -n 5 "$SLC"/log/*.log >&2
    return 1
}

# srun from host 1 for an Open MPI program, ranks over TCP on the cluster's
# subnet; the job's steps tell srun's address from SLURM_SRUN_COMM_HOST.
# Stopped (and then killed) after CLUSTER_TIMEOUT seconds.
cluster_srun() {
    bounded "${CLUSTER_TIMEOUT:-120}" ip netns exec "$(cluster_ns 1)" \
        env TMPDIR="$CLUSTER_TMP" SLURM_SRUN_COMM_HOST="$(cluster_addr 1)" OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,tcp \
        OMPI_MCA_btl_tcp_if_include="$CLUSTER_SUBNET.0/24" OMPI_MCA_oob_tcp_if_include="$CLUSTER_SUBNET.0/24" \
        srun --mpi=pmix --kill-on-bad-exit=1 "$@"
}
