# Sourced by every bench script: the bench build of this tree's programs
# (build-bench, $bin), the size and rounds (BENCH_ROWS, BENCH_COLS,
# BENCH_REPS; a script with sizes of its own sets them after), a work folder
# under BENCH_DIR removed on exit, the launcher, another commit's build for
# a script that compares with one, and the helpers the scripts print their
# tables with (median, field, ratio).
# Usage: bench_setup NAME EXTRA_PACKAGE...
bench_setup() {
    local name=$1
    shift
    . scripts/deps.sh
    ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev libopenblas-dev "$@"
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DROWDOT_BENCH=ON -DROWDOT_TESTS=OFF >/dev/null
    cmake --build build-bench -j "$(nproc)" >/dev/null
    bin=$(pwd)/build-bench/bin
    rows=${BENCH_ROWS:-16384}
    cols=${BENCH_COLS:-8192}
    reps=${BENCH_REPS:-5}
    work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/rowdot-$name.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mpi=(mpirun --oversubscribe)
    [ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root)
    return 0
}

# bench_build_commit REV: REV's rowdot and rowdotfan, built in a worktree
# inside $work ($other_bin), which goes with $work on exit.
bench_build_commit() {
    trap 'git worktree remove --force "$work/tree" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    git worktree add --detach "$work/tree" "$1" >/dev/null 2>&1
    cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DROWDOT_TESTS=OFF >/dev/null
    cmake --build "$work/build" -j "$(nproc)" --target rowdot rowdotfan >/dev/null
    other_bin=$work/build/bin
}

# bench_cluster_harness: the test cluster's helpers (hosts made of network
# namespaces, testbed/cluster.sh) for a script that may build it: whatever
# it builds comes down on exit, and $work goes with it.
bench_cluster_harness() {
    . testbed/harness.sh
    . testbed/cluster.sh
    bench_cluster_cleanup() {
        cluster_down
        rm -rf "$work"
    }
    harness_begin bench_cluster_cleanup
}

# bench_build_mpich: rowdotfan and its companions built against MPICH
# (build-bench-mpich, $mpich_bin), for a script that runs them under
# mpiexec.mpich.
bench_build_mpich() {
    ensure_packages mpich libmpich-dev
    cmake -S . -B build-bench-mpich -DCMAKE_BUILD_TYPE=Release -DROWDOT_MPICH=ON -DROWDOT_TESTS=OFF >/dev/null
    cmake --build build-bench-mpich -j "$(nproc)" --target rowdotfan rowdot-stream rowdot-info >/dev/null
    mpich_bin=$(pwd)/build-bench-mpich/bin
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {print b - a}'; }  # seconds since a now
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { sed -n "s/.*[ ]$1=\([0-9.]*\).*/\1/p"; }       # a key's value on a TIMING line
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3g", a / b}'; }
