#!/usr/bin/env bash
# Runs each fuzz target for SECONDS (default 600) on a copy of its seed
# corpus; findings are printed and kept. scripts/fuzz.sh [SECONDS] [TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
seconds=${1:-600}
only=${2:-}
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROWDOT_FUZZ=ON \
    -DROWDOT_SANITIZE=ON -DROWDOT_TESTS=OFF -DROWDOT_MPI=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
status=0
for pair in fuzz_read_matrix:reader fuzz_parse_numbers:numbers; do
    target=${pair%%:*} corpus=${pair##*:}
    [ -n "$only" ] && [ "$only" != "$target" ] && continue
    echo "== $target for $seconds s"
    tests/fuzz/run_fuzz.sh "build-fuzz/bin/$target" "tests/fuzz/corpus/$corpus" "$seconds" || status=1
done
exit "$status"
