# Sourced by the bench scripts: the bench build, the size and
# rounds (BENCH_ROWS, BENCH_COLS, BENCH_REPS), a work folder under BENCH_DIR
# removed on exit, the launcher, and the helpers both print their tables with.
# Usage: bench_setup NAME EXTRA_PACKAGE...
bench_setup() {
    local name=$1
    shift
    . scripts/deps.sh
    ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev libopenblas-dev "$@"
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DROWDOT_BENCH=ON -DROWDOT_TESTS=OFF >/dev/null
    cmake --build build-bench -j "$(nproc)" >/dev/null
    bin=build-bench/bin
    rows=${BENCH_ROWS:-16384}
    cols=${BENCH_COLS:-8192}
    reps=${BENCH_REPS:-5}
    work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/rowdot-$name.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mpi=(mpirun --oversubscribe)
    [ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root)
    return 0
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {print b - a}'; }  # seconds since a now
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { sed -n "s/.*[ ]$1=\([0-9.]*\).*/\1/p"; }       # a key's value on a TIMING line
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3g", a / b}'; }
