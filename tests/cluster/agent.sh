#!/usr/bin/env bash
# Open MPI's remote launcher for the test cluster, standing in for ssh:
# called as  agent.sh [ssh options] HOST COMMAND WORDS...  it runs the words
# through a shell inside HOST's network namespace, as ssh would on HOST.
set -u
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
exec ip netns exec "$ns" /bin/sh -c "$*"
