#!/usr/bin/env bash
# Runs a command in a memory cgroup of its own, limited to LIMIT bytes (page
# cache included), and removes the cgroup when the command ends, ending any
# process the command left in it. Needs root, or a cgroup this user may make
# folders in: cgroup v1's memory controller or cgroup v2 with the memory
# controller offered to the new folder.
#   scripts/with_memory_limit.sh [--peak FILE] LIMIT COMMAND [ARGS...]
# LIMIT: bytes, or with a K, M or G suffix. --peak: the most memory the
# cgroup held (bytes, page cache included) is written to FILE. Exit status: the command's; 3 if
# the cgroup's limit was met with an out-of-memory kill; 77 if no memory
# cgroup can be made here (with one line saying why).
set -uo pipefail

usage() { echo "usage: $0 [--peak FILE] LIMIT COMMAND [ARGS...]" >&2; exit 2; }
peak_file=""
if [ "${1:-}" = --peak ]; then
    [ $# -ge 2 ] || usage
    peak_file=$2
    shift 2
fi
[ $# -ge 2 ] || usage
limit=$1
shift
case $limit in
    *[!0-9KMGkmg]* | "" | [!0-9]*) echo "$0: LIMIT must be bytes or a size like 512M, not '$limit'" >&2; exit 2 ;;
esac
bytes=$(numfmt --from=iec "${limit^^}" 2>/dev/null) || { echo "$0: cannot read the size '$limit'" >&2; exit 2; }

# The folder to make the cgroup in: below this process's own memory cgroup
# where it may, else at the mount's root.
own_path() { awk -F: -v want="$1" '$2 == want || (want == "" && $1 == "0") { print $3; exit }' /proc/self/cgroup; }
cg=""
version=""
make_under() {  # make_under ROOT VERSION
    local root=$1 v=$2 rel dir
    [ -d "$root" ] || return 1
    if [ "$v" = 1 ]; then rel=$(own_path memory); else rel=$(own_path ""); fi
    for dir in "$root${rel%/}" "$root"; do
        local try="$dir/rowdot-limit-$$-$RANDOM"
        mkdir "$try" 2>/dev/null || continue
        local limit_file=memory.max
        [ "$v" = 1 ] && limit_file=memory.limit_in_bytes
        if [ -e "$try/$limit_file" ] && echo "$bytes" >"$try/$limit_file" 2>/dev/null; then
            # v1: no swap either, where the kernel keeps a separate count of it.
            [ "$v" = 1 ] && [ -e "$try/memory.memsw.limit_in_bytes" ] &&
                echo "$bytes" >"$try/memory.memsw.limit_in_bytes" 2>/dev/null
            [ "$v" = 2 ] && [ -e "$try/memory.swap.max" ] && echo 0 >"$try/memory.swap.max" 2>/dev/null
            cg=$try
            version=$v
            return 0
        fi
        rmdir "$try" 2>/dev/null
    done
    return 1
}
if ! make_under /sys/fs/cgroup/memory 1 && ! make_under /sys/fs/cgroup 2 && ! make_under /sys/fs/cgroup/unified 2; then
    echo "$0: no memory cgroup can be made here (needs root, or a writable cgroup with the memory controller)" >&2
    exit 77
fi

cleanup() {
    [ -n "$cg" ] && [ -d "$cg" ] || return 0
    # Whatever the command left running in the cgroup is ended: it is known by
    # the cgroup, not by name.
    local pids tries=0
    while pids=$(cat "$cg/cgroup.procs" 2>/dev/null) && [ -n "$pids" ] && [ $tries -lt 50 ]; do
        kill -KILL $pids 2>/dev/null
        sleep 0.1
        tries=$((tries + 1))
    done
    rmdir "$cg" 2>/dev/null || echo "$0: could not remove the cgroup $cg" >&2
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The command runs in a child that moves itself into the cgroup first.
bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$cg" "$@" &
child=$!
wait "$child"
status=$?

if [ -n "$peak_file" ]; then
    if [ "$version" = 1 ]; then cat "$cg/memory.max_usage_in_bytes"; else cat "$cg/memory.peak" 2>/dev/null || echo unknown; fi >"$peak_file"
fi
oom=0
if [ "$version" = 1 ]; then
    oom=$(awk '$1 == "oom_kill" { print $2 }' "$cg/memory.oom_control" 2>/dev/null)
else
    oom=$(awk '$1 == "oom_kill" { print $2 }' "$cg/memory.events" 2>/dev/null)
fi
if [ "${oom:-0}" -gt 0 ]; then
    echo "$0: the memory limit of $limit was met with $oom out-of-memory kill(s)" >&2
    exit 3
fi
exit "$status"
