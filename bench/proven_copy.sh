#!/usr/bin/env bash
# What an input costs when no lease can be had, against the owner's mapped
# path, in the same run: rowdot on a warm 1 GiB A (a) as its owner, mapped
# under a lease, and (b) as a user who does not own A (as on a cluster's
# shared data sets), who gets no lease, so that A is copied and the copy is
# read again and compared before it counts. `cat A` is the page cache's own
# read, for scale. Prints median read_s and total_s of each, and the ratios
# to the owner's. Needs root (to run as the system's unprivileged user).
# Never part of the tests.
#   bench/proven_copy.sh [ROWS COLS [REPS]]      default 16384 8192 (1 GiB), 7
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "bench/proven_copy.sh: needs root, to run rowdot as another user" >&2; exit 1; }
. bench/common.sh
bench_setup provencopy

rows=${1:-16384} cols=${2:-8192} reps=${3:-7}
trap 'exit 130' INT TERM
chmod 0755 "$work"
mkdir "$work/out" && chown 65534:65534 "$work/out"
"$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin" >/dev/null
"$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null
chmod 0644 "$work/A.bin" "$work/B.bin"
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null  # warms the page cache

owner_read="" owner_total="" other_read="" other_total="" cat_s=""
for ((i = 0; i < reps; i++)); do
    line=$("$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C-owner.bin" | head -n 1)
    owner_read+="$(field read_s <<<"$line")"$'\n'
    owner_total+="$(field total_s <<<"$line")"$'\n'
    line=$(setpriv --reuid=65534 --regid=65534 --clear-groups -- \
        "$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/out/C.bin" | head -n 1)
    other_read+="$(field read_s <<<"$line")"$'\n'
    other_total+="$(field total_s <<<"$line")"$'\n'
    start=$(date +%s.%N)
    cat "$work/A.bin" >/dev/null
    cat_s+="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {print e - s}')"$'\n'
    cmp -s "$work/C.bin" "$work/C-owner.bin" && cmp -s "$work/C.bin" "$work/out/C.bin" ||
        { echo "MISMATCH: the results differ" >&2; exit 1; }
done
or=$(printf '%s' "$owner_read" | median) ot=$(printf '%s' "$owner_total" | median)
xr=$(printf '%s' "$other_read" | median) xt=$(printf '%s' "$other_total" | median)
cs=$(printf '%s' "$cat_s" | median)
echo "== A: $rows x $cols ($(awk -v r="$rows" -v c="$cols" 'BEGIN {printf "%.2f GiB", r * c * 8 / 2^30}')), warm, medians of $reps, interleaved"
printf '  %-40s read_s %7.3f  total_s %7.3f\n' "owner (mapped under a lease)" "$or" "$ot"
printf '  %-40s read_s %7.3f  total_s %7.3f  (%.2fx, %.2fx the owner)\n' "another user (copied, proven)" "$xr" "$xt" \
    "$(awk -v a="$xr" -v b="$or" 'BEGIN {print a / b}')" "$(awk -v a="$xt" -v b="$ot" 'BEGIN {print a / b}')"
printf '  %-40s wall   %7.3f  (owner total_s is %.2fx, another user %.2fx)\n' "cat A > /dev/null" "$cs" \
    "$(awk -v a="$ot" -v b="$cs" 'BEGIN {print a / b}')" "$(awk -v a="$xt" -v b="$cs" 'BEGIN {print a / b}')"
echo "All results byte-identical."
