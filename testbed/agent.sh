#!/usr/bin/env bash
# Open MPI's remote launcher for the test cluster, standing in for ssh:
# called as  agent.sh [ssh options] HOST COMMAND WORDS...  it runs the words
# through a shell inside HOST's network namespace, as ssh would on HOST.
set -euo pipefail
while [ $# -gt 0 ]; do
    case $1 in
        -[oplicFJEBeDLRWw]) shift 2 ;;  # ssh options that take a value
        -*) shift ;;
        *) break ;;
    esac
done
host=${1:?agent.sh: no host}
shift
case $host in
    "$CLUSTER_SUBNET".[0-9]*) ns="${CLUSTER_PREFIX}h${host##*.}" ;;
    *) echo "agent.sh: unknown host $host" >&2; exit 255 ;;
esac
# The host's own temporary folder (cluster.sh), where its daemon keeps its
# session folders; the daemon tells its ranks where they are.
export TMPDIR="$CLUSTER_TMP/h${host##*.}"
# CLUSTER_HIDE: a folder this host must not see (an empty one over it), as a
# file that is on host 1's disk only. ip netns exec runs in a mount namespace
# of its own, so the cover stays on this host.
if [ -n "${CLUSTER_HIDE:-}" ]; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec ip netns exec "$ns" /bin/sh -c 'mount -t tmpfs -o size=1m tmpfs "$0" && exec /bin/sh -c "$1"' "$CLUSTER_HIDE" "$*"
fi
# CLUSTER_NAMES=1: the host answers to its own name (hN), as a real machine
# does, in a UTS namespace of its own.
if [ "${CLUSTER_NAMES:-}" = 1 ]; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec ip netns exec "$ns" unshare --uts /bin/sh -c 'hostname "$0" && exec /bin/sh -c "$1"' "h${host##*.}" "$*"
fi
exec ip netns exec "$ns" /bin/sh -c "$*"
