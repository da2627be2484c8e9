#!/usr/bin/env bash
# What one node gives rowdotfan, and how close each read mode comes to it.
# On a warm A (4 GiB written by gridfill, less where memory is short), in
# interleaved rounds whose order rotates: rowdot; for each p, rowdotfan in
# the default mode and with ROWDOTFAN_READ=collective, each rank bound to a
# core; rowdot-stream on the same p ranks, whose kernel way over rows of
# A's width (the median of its passes) is how fast the multipliers' kernel
# reads memory of A's shape on p cores, so A's bytes at that rate is the
# floor for a run on p cores (at 16384 columns B no longer stays in a
# core's first cache, which costs the kernel on 15 cores a tenth or more
# against rowdot-stream's default 4096); and
# rowdot-blas on 1 and p threads, the mapped file with OpenBLAS's dgemv
# that a user would pick instead (the study's --peer blas). Optionally
# `cat A > /dev/null`, the baseline the other bench scripts use. Prints one
# table of medians: per p and mode, total_s and read_s, set against rowdot,
# the floor, the p-thread peer and cat, beside the floor and the peer's
# seconds and the kernel OpenBLAS named.
# rowdot, rowdotfan and the peer are timed by their TIMING line's total_s,
# from opening A to closing C (mpirun's start-up is outside it; the wall
# column is the whole command). Every rowdotfan result must equal rowdot's
# byte for byte. The tests never run it. Needs twice A's size in memory
# and A's size of free disk (BENCH_DIR).
#   bench/one_node.sh
#   BENCH_ROWS=8192 BENCH_COLS=8192 BENCH_REPS=3 BENCH_RANKS=1,2,4 bench/one_node.sh
#   BENCH_MPIEXEC=mpich bench/one_node.sh    rowdotfan built against MPICH
#                                            (build-bench-mpich), mpiexec.mpich
#   BENCH_CAT=0 bench/one_node.sh            without the cat baseline
#   BENCH_BASELINE=DIR bench/one_node.sh     also DIR/rowdotfan (another build's, of the
#                                            same MPI) in the same rounds, as the modes
#                                            "default@base" and "collective@base"
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_setup one_node

die() { echo "one_node: $*" >&2; exit 1; }

cores=$(nproc)
flavor=${BENCH_MPIEXEC:-openmpi}
# Open MPI refuses to bind more ranks than cores unless told it may; MPICH
# needs neither that nor --oversubscribe (and refuses both).
case $flavor in
    openmpi)
        fan_bin=$bin
        launcher=(mpirun)
        [ "$(id -u)" -eq 0 ] && launcher+=(--allow-run-as-root)
        bind=(--bind-to core)
        crowded=(--bind-to core:overload-allowed --oversubscribe)
        ;;
    mpich)
        bench_build_mpich
        fan_bin=$mpich_bin
        launcher=(mpiexec.mpich)
        bind=(-bind-to core)
        crowded=(-bind-to core)
        ;;
    *) die "BENCH_MPIEXEC must be openmpi or mpich, not '$flavor'" ;;
esac
modes=(default collective)
if [ -n "${BENCH_BASELINE:-}" ]; then
    [ -x "$BENCH_BASELINE/rowdotfan" ] || die "BENCH_BASELINE: no rowdotfan in '$BENCH_BASELINE'"
    modes+=(default@base collective@base)
fi
for prog in "$bin/gridfill" "$bin/rowdot" "$bin/rowdot-blas" "$fan_bin/rowdotfan" "$fan_bin/rowdot-stream" \
    "$fan_bin/rowdot-info"; do
    [ -x "$prog" ] || die "$prog was not built"
done

# A quarter of the memory the run may use (the machine's, or its memory
# cgroup's limit): rowdot holds a copy of A beside the page cache's.
room=$(($(awk '/^MemTotal:/ {print $2}' /proc/meminfo) * 1024))
cgroup=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)
if [ -r "$cgroup/memory.max" ]; then
    limit=$(cat "$cgroup/memory.max")
    [ "$limit" != max ] && [ "$limit" -lt "$room" ] && room=$limit
fi
rows=32768
cols=16384
while [ $((8 * rows * cols)) -gt $((room / 4)) ] && [ "$rows" -gt 1024 ]; do rows=$((rows / 2)); done
rows=${BENCH_ROWS:-$rows}
cols=${BENCH_COLS:-$cols}

# 1, 2, 4, 8 and every core, none beyond the cores; as asked if asked.
if [ -n "${BENCH_RANKS:-}" ]; then
    IFS=, read -ra asked <<<"$BENCH_RANKS"
else
    asked=()
    for p in 1 2 4 8 "$cores"; do [ "$p" -le "$cores" ] && asked+=("$p"); done
fi
for p in "${asked[@]}"; do [[ $p =~ ^[1-9][0-9]*$ ]] || die "BENCH_RANKS must list positive counts, not '$p'"; done
mapfile -t ranks < <(printf '%s\n' "${asked[@]}" | sort -nu)
# The peer on one thread, as rowdot runs, and on as many threads as each p.
mapfile -t threads < <(printf '%s\n' 1 "${ranks[@]}" | sort -nu)

A=$work/A.bin B=$work/B.bin
"$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$A" >/dev/null
"$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$B" >/dev/null
cat "$A" >/dev/null
"$bin/rowdot" "$A" "$B" "$work/C.bin" >/dev/null
a_bytes=$(stat -c %s "$A")
# rowdot-stream's own buffer size (256 MiB, or four times the last-level
# cache where that is more), given so that its columns can be too.
llc_kib=$(cat /sys/devices/system/cpu/cpu0/cache/index*/size 2>/dev/null | sed -n 's/K$//p' | sort -n | tail -n 1)
stream_mib=$(((${llc_kib:-0} * 4 + 1023) / 1024))
[ "$stream_mib" -ge 256 ] || stream_mib=256

declare -A t core
add() { t[$1]+="$2"$'\n'; }
med() { printf '%s' "${t[$1]}" | median; }

# attempt WHAT CMD...: CMD with its output in $work/out; a failure ends the
# run with one line naming it and the first words it said.
attempt() {
    local what=$1 rc=0
    shift
    "$@" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    die "$what failed (status $rc): $(grep -m 1 '[[:alpha:]]' "$work/err" || echo 'nothing on stderr')"
}
# timing WHAT KEY: the KEY of the TIMING line in $work/out, in $val (here,
# not in a subshell, so that a missing one ends the run).
timing() {
    val=$(grep -m 1 '^TIMING ' "$work/out" | field "$2" || true)
    [ -n "$val" ] || die "$1 printed no $2 on a TIMING line"
}
# launch P: the command line that starts P ranks, each bound to a core.
launch() {
    if [ "$1" -gt "$cores" ]; then
        cmd=("${launcher[@]}" "${crowded[@]}" -np "$1")
    else
        cmd=("${launcher[@]}" "${bind[@]}" -np "$1")
    fi
}

step_cat() {
    local s
    s=$(now)
    cat "$A" >/dev/null
    add cat "$(since "$s")"
}
step_rowdot() {
    local s
    rm -f "$work/C-rowdot.bin"
    s=$(now)
    attempt rowdot "$bin/rowdot" "$A" "$B" "$work/C-rowdot.bin"
    add wall.rowdot "$(since "$s")"
    timing rowdot total_s; add total.rowdot "$val"
    timing rowdot read_s; add read.rowdot "$val"
    cmp -s "$work/C.bin" "$work/C-rowdot.bin" || die "rowdot wrote other bytes than its first run"
}
# step_fan MODE P: MODE is default (ROWDOTFAN_READ unset) or collective,
# of this build, or with "@base" of BENCH_BASELINE's.
step_fan() {
    local mode=$1 p=$2 what="rowdotfan -np $2 ($1)" s mode_env=(env -u ROWDOTFAN_READ) prog=$fan_bin/rowdotfan
    [ "${mode%@base}" = collective ] && mode_env=(env ROWDOTFAN_READ=collective)
    [ "${mode%@base}" != "$mode" ] && prog=$BENCH_BASELINE/rowdotfan
    launch "$p"
    rm -f "$work/C-fan.bin"
    s=$(now)
    attempt "$what" "${mode_env[@]}" "${cmd[@]}" "$prog" "$A" "$B" "$work/C-fan.bin"
    add "wall.$mode.$p" "$(since "$s")"
    # One job of p ranks, not p jobs of one (a launcher of another MPI).
    timing "$what" p; [ "$val" = "$p" ] || die "$what ran as $val rank(s)"
    timing "$what" total_s; add "total.$mode.$p" "$val"
    timing "$what" read_s; add "read.$mode.$p" "$val"
    cmp -s "$work/C.bin" "$work/C-fan.bin" || die "$what wrote other bytes than rowdot"
}
step_floor() {
    local p=$1 rate
    launch "$p"
    attempt "rowdot-stream -np $p" "${cmd[@]}" "$fan_bin/rowdot-stream" "$stream_mib" 7 "$cols"
    grep -q "\"processes\": $p," "$work/out" || die "rowdot-stream -np $p did not run as one job of $p ranks"
    rate=$(sed -n 's/.*"kernel": {"GBps_best": [0-9.]*, "GBps_median": \([0-9.]*\).*/\1/p' "$work/out")
    [ -n "$rate" ] || die "rowdot-stream -np $p printed no kernel rate"
    add "rate.$p" "$rate"
    add "floor.$p" "$(awk -v b="$a_bytes" -v r="$rate" 'BEGIN {print b / (r * 1e9)}')"
}
# The peer runs Debian's OpenBLAS as it chooses for this CPU: the
# workplace's OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, set for old builds,
# would pick an older kernel. Its pool holds exactly the threads it runs.
step_peer() {
    local n=$1
    attempt "rowdot-blas -t $n" env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS="$n" \
        "$bin/rowdot-blas" -t "$n" "$A" "$B" "$work/C-peer.bin"
    timing "rowdot-blas -t $n" total_s; add "peer.$n" "$val"
    core[$n]=$(sed -n 's/^BLAS kernel=\([^ ]*\) threads=\([0-9]*\).*/\1 on \2/p' "$work/out")
    config=$(sed -n 's/^BLAS kernel=.* config=//p' "$work/out")
}

steps=(step_rowdot)
[ "${BENCH_CAT:-1}" != 0 ] && steps+=(step_cat)
for p in "${ranks[@]}"; do
    for mode in "${modes[@]}"; do steps+=("step_fan $mode $p"); done
    steps+=("step_floor $p")
done
for n in "${threads[@]}"; do steps+=("step_peer $n"); done
for ((i = 0; i < reps; i++)); do
    echo "round $((i + 1)) of $reps" >&2
    for ((k = 0; k < ${#steps[@]}; k++)); do
        ${steps[$(((k + i) % ${#steps[@]}))]}
    done
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p;T;q' /proc/cpuinfo)
[ -n "$cpu" ] || cpu=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p;T;q')
info=$("$fan_bin/rowdot-info")
# MPICH's string runs to its whole configure line: its version and device
# are what tell one run from another.
mpi_library=$(sed -n 's/.*"mpi_library": "\([^"]*\)".*/\1/p' <<<"$info" | sed 's/\\u000a/\n/g; s/\\u0009/ /g' |
    awk 'NR == 1 || /^MPICH Device/ {printf "%s%s", (n++ ? ", " : ""), $0} END {print ""}')
kernel_path=$(sed -n 's/.*"kernel_path": "\([^"]*\)".*/\1/p' <<<"$info")
rd=$(med total.rowdot)
[ "${BENCH_CAT:-1}" != 0 ] && c=$(med cat) || c=

echo "== One node: ${cpu:-unknown CPU}, $cores cores, Linux $(uname -r)"
echo "   MPI: $mpi_library; ${launcher[*]} ${bind[*]} -np P"
gib=$(awk -v b="$a_bytes" 'BEGIN {printf "%.2f GiB", b / 2^30}')
echo "   A: $rows x $cols ($gib, warm), medians of $reps rounds; rowdot's kernel: $kernel_path"
echo "   OpenBLAS: $config"
printf '   rowdot total_s %.4f (read_s %.4f, wall %.3f s)' "$rd" "$(med read.rowdot)" "$(med wall.rowdot)"
[ -n "$c" ] && printf '; cat A > /dev/null %.4f s' "$c"
echo
echo "   x rowdot, x floor, x peer, x cat: total_s against rowdot's, the floor on p cores (A at rowdot-stream's"
echo "   kernel rate on p ranks, over rows of A's $cols columns), rowdot-blas on p threads and cat, medians all"
echo "   (below 1: faster)"
echo
printf '  %4s  %-15s %9s %9s %8s  %8s %8s %8s %8s  %9s %8s  %9s %9s  %s\n' p mode total_s read_s wall_s \
    "x rowdot" "x floor" "x peer" "x cat" floor_s "GB/s" peer_1t_s peer_pt_s "peer kernel (threads)"
for p in "${ranks[@]}"; do
    floor=$(med "floor.$p") peer=$(med "peer.$p")
    for mode in "${modes[@]}"; do
        total=$(med "total.$mode.$p")
        printf '  %4s  %-15s %9.4f %9.4f %8.3f  %8s %8s %8s %8s' "$([ "$mode" = default ] && echo "$p")" "$mode" \
            "$total" "$(med "read.$mode.$p")" "$(med "wall.$mode.$p")" "$(ratio "$total" "$rd")" \
            "$(ratio "$total" "$floor")" "$(ratio "$total" "$peer")" "$([ -n "$c" ] && ratio "$total" "$c" || echo -)"
        if [ "$mode" = default ]; then
            printf '  %9.4f %8.1f  %9.4f %9.4f  %s\n' "$floor" "$(med "rate.$p")" "$(med peer.1)" "$peer" "${core[$p]}"
        else
            echo
        fi
    done
done
echo
echo "Every rowdotfan result was byte-identical to rowdot's."
