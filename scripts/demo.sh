#!/usr/bin/env bash
# Installs what is missing, builds every program and companion into
# build/bin, and runs them once: gridfill makes A and B, rowdot multiplies
# them, and rowdotfan does the same on 2 ranks in both of its read modes; all
# must write the identical file. Then it says what the figures mean.
# Size: DEMO_ROWS x DEMO_COLS (default 8192 x 4096, a 256 MiB matrix).
# DEMO_KEEP=DIR keeps the matrices and results in DIR (a new or empty
# folder); otherwise they go to a temporary folder removed at the end.
set -euo pipefail
# Relative to where the demo was started, not to the checkout it moves to.
keep=${DEMO_KEEP:+$(realpath -m -- "$DEMO_KEEP")}
cd "$(dirname "$0")/.."
. scripts/deps.sh

if [ -n "$keep" ] && [ -e "$keep" ] && { [ ! -d "$keep" ] || [ -n "$(ls -A "$keep")" ]; }; then
    echo "demo: DEMO_KEEP=$DEMO_KEEP is not a new or empty folder; nothing done" >&2
    exit 1
fi
rows=${DEMO_ROWS:-8192}
cols=${DEMO_COLS:-4096}
for v in "$rows" "$cols"; do
    [[ $v =~ ^[1-9][0-9]{0,8}$ ]] || { echo "demo: DEMO_ROWS and DEMO_COLS must be whole numbers from 1 to 999999999, not '$v'; nothing done" >&2; exit 1; }
done

ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# Everything, so that `cmake --install build` works right after the demo.
cmake --build build -j "$(nproc)"

bin=$(pwd)/build/bin
if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$keep
else
    work=$(mktemp -d)
fi
log=$(mktemp)
# shellcheck disable=SC2317 # called at exit
cleanup() { rm -f "$log"; [ -n "$keep" ] || rm -rf "$work"; }
trap cleanup EXIT
# The commands are shown as they run: in the work folder, with the build's
# programs first on PATH.
cd "$work"
export PATH=$bin:$PATH
echo
echo "In $work, with build/bin first on PATH:"

# Runs a command after showing it; its stdout is also kept in $log, and
# how long the whole command took (launcher and all) in $wall.
show() {
    echo
    echo "\$ $*"
    local start=$EPOCHREALTIME
    "$@" | tee "$log"
    wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
}
# The value of KEY in the last TIMING line shown.
timing() { sed -n "s/^TIMING .*\b$1=\([0-9.]*\).*/\1/p" "$log" | tail -n 1; }

show gridfill -r "$rows" -c "$cols" -l -1 -u 1 -o A.bin
show gridfill -r "$cols" -c 1 -l -1 -u 1 -o B.bin
show rowdot A.bin B.bin C.bin
serial_total=$(timing total_s) serial_read=$(timing read_s) serial_wall=$wall

if [ ! -x "$bin/rowdotfan" ]; then
    echo
    echo "This build has no rowdotfan (built without MPI): the demo ends here."
    exit 0
fi
# The launcher the build was configured with; Open MPI's needs to be told
# that root may start jobs, and that 2 ranks may share fewer cores.
launcher=$(sed -n 's/^MPIEXEC_EXECUTABLE:FILEPATH=//p' "$bin/../CMakeCache.txt")
[ "$(command -v "$(basename "$launcher")")" = "$launcher" ] && launcher=$(basename "$launcher")
mpi_flags=()
if "$launcher" --version 2>&1 | grep -q "Open MPI\|OpenRTE"; then
    [ "$(id -u)" -eq 0 ] && mpi_flags+=(--allow-run-as-root)
    mpi_flags+=(--oversubscribe)
fi

show "$launcher" "${mpi_flags[@]}" -np 2 rowdotfan A.bin B.bin C2.bin
fan_total=$(timing total_s) fan_read=$(timing read_s) fan_wall=$wall
show env ROWDOTFAN_READ=collective "$launcher" "${mpi_flags[@]}" -np 2 rowdotfan A.bin B.bin C3.bin
coll_total=$(timing total_s) coll_read=$(timing read_s) coll_wall=$wall

show cmp C.bin C2.bin
show cmp C.bin C3.bin
echo "identical: rowdot and rowdotfan in both read modes wrote the same bytes"

cat <<EOF

What the figures mean (total_s, of which read_s; and the whole command's wall time):
  rowdot                          ${serial_total} s, read ${serial_read} s; wall ${serial_wall} s
  rowdotfan -np 2                 ${fan_total} s, read ${fan_read} s; wall ${fan_wall} s
  rowdotfan -np 2, collective     ${coll_total} s, read ${coll_read} s; wall ${coll_wall} s
On one host nothing is sent: by default rank 1 reads its rows of A from the
page cache through the file rank 0 holds open (across hosts, rank 0 sends them
a piece at a time), with ROWDOTFAN_READ=collective through a file of its own;
either way two ranks read memory faster than one. The launcher's own
start-up and ending are outside total_s and inside the wall time: a job takes
its wall time, and beats rowdot only where its wall time does.
Which mode when: docs/running-mpi.md; what the figures should be: docs/performance.md.
EOF
if [ -n "$keep" ]; then
    echo
    echo "Kept in $work: $(echo *)"
fi
