#!/usr/bin/env bash
# Installs what is missing, builds the Release programs into build/bin, and
# runs them once: gridfill makes A and B, rowdot multiplies them, and
# rowdotfan does the same on 2 ranks and must write the identical file.
# Size: DEMO_ROWS x DEMO_COLS (default 8192 x 4096, a 256 MiB matrix).
# DEMO_KEEP=DIR keeps A.bin, B.bin, C.bin and C2.bin in DIR (a new or empty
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

ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target gridfill rowdot rowdotfan

rows=${DEMO_ROWS:-8192}
cols=${DEMO_COLS:-4096}
if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$keep
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bin=build/bin

echo
echo "\$ gridfill -r $rows -c $cols -l -1 -u 1 -o A.bin"
"$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin"
echo "\$ gridfill -r $cols -c 1 -l -1 -u 1 -o B.bin"
"$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin"

echo
echo "\$ rowdot A.bin B.bin C.bin"
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin"

if [ -x "$bin/rowdotfan" ]; then
    mpi_flags=()
    [ "$(id -u)" -eq 0 ] && mpi_flags+=(--allow-run-as-root)
    echo
    echo "\$ mpirun -np 2 rowdotfan A.bin B.bin C2.bin"
    mpirun "${mpi_flags[@]}" --oversubscribe -np 2 "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C2.bin"
    echo
    echo "\$ cmp C.bin C2.bin"
    cmp "$work/C.bin" "$work/C2.bin" && echo "identical: rowdot and rowdotfan wrote the same bytes"
fi
if [ -n "$keep" ]; then
    echo
    echo "Kept in $work: $(cd "$work" && echo *)"
fi
