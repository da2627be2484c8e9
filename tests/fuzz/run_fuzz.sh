#!/usr/bin/env bash
# run_fuzz.sh TARGET SEED_CORPUS SECONDS [extra libFuzzer flags]
# Runs a fuzz target on a scratch copy of the seed corpus (which keeps the
# committed one unchanged; crash inputs found once live there as regression
# fixtures) and fails on any finding. -malloc_limit_mb is lifted because
# headers legitimately ask for huge blocks; -rss_limit_mb still catches
# memory really used.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds/." "$work/"
# Headers may ask for any size: blocks over 64 MiB fail as they would on a
# small machine (a path the readers report cleanly) instead of making the
# sanitizer map, poison and quarantine gigabytes on every run.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
"$target" -max_total_time="$seconds" -rss_limit_mb=4096 -malloc_limit_mb=1000000000 -timeout=30 -close_fd_mask=2 \
    -artifact_prefix="$work/" -print_final_stats=1 "$@" "$work" 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
if ls "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-* >/dev/null 2>&1; then
    echo "finding kept in: $(ls "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-* 2>/dev/null)" >&2
    for f in "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-*; do
        [ -e "$f" ] && od -A x -t x1z "$f" | head -n 8 >&2
    done
fi
exit "$status"
