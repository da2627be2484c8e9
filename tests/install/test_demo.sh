#!/usr/bin/env bash
# The quick start as a newcomer meets it, in a copy of the source tree:
# scripts/demo.sh builds and runs, every command it shows runs again as
# shown with the same results, its closing figures are the programs' own,
# and `cmake --install build` right after it installs every program.
# Usage: test_demo.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=SCRIPTDIR/../../testbed/harness.sh
. "$(dirname "$0")/../../testbed/harness.sh"
top=$(mktemp -d /tmp/rowdot-demo.XXXXXX)
# shellcheck disable=SC2317 # called at exit
cleanup() { rm -rf "$top"; }
harness_begin cleanup
fail() { echo "demo test: $*" >&2; exit 1; }

mkdir "$top/src" "$top/tmp"
# The jobs' temporary files (Open MPI's session folders) stay apart from
# other runs' and go with the folder.
export TMPDIR=$top/tmp
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$top/src" -xf -

bounded 900 env DEMO_ROWS=301 DEMO_COLS=77 DEMO_KEEP="$top/kept" bash "$top/src/scripts/demo.sh" \
    >"$top/demo.out" 2>"$top/demo.err" || { cat "$top/demo.out" "$top/demo.err" >&2; fail "the demo failed"; }
out=$top/demo.out
grep -q "^identical: rowdot and rowdotfan in both read modes wrote the same bytes$" "$out" \
    || { cat "$out" >&2; fail "no line saying the results are identical"; }

# The commands as shown, run again on the kept A and B, must succeed and
# write the same results: what the demo shows is what it ran.
mapfile -t shown < <(sed -n 's/^\$ //p' "$out")
[ "${#shown[@]}" -eq 7 ] || fail "expected 7 commands shown, got ${#shown[@]}: ${shown[*]}"
[[ ${shown[3]} == *" -np 2 rowdotfan A.bin B.bin C2.bin" ]] || fail "unexpected default-mode command: ${shown[3]}"
[[ ${shown[4]} == "env ROWDOTFAN_READ=collective "*" -np 2 rowdotfan A.bin B.bin C3.bin" ]] \
    || fail "unexpected collective command: ${shown[4]}"
mkdir "$top/again"
cp "$top/kept/A.bin" "$top/kept/B.bin" "$top/again/"
for cmd in "${shown[@]:2}"; do
    (cd "$top/again" && PATH=$top/src/build/bin:$PATH bounded 120 bash -c "$cmd" >/dev/null) \
        || fail "the shown command failed when run as shown: $cmd"
done
for c in C.bin C2.bin C3.bin; do
    cmp "$top/kept/$c" "$top/again/$c" || fail "$c differs when the shown command runs again"
done

# The closing figures are the ones each program printed, beside the whole
# command's wall time, which holds its total_s.
mapfile -t totals < <(sed -n 's/^TIMING total_s=\([0-9.]*\) read_s=\([0-9.]*\) .*/\1 s, read \2 s/p' "$out")
[ "${#totals[@]}" -eq 3 ] || fail "expected 3 TIMING lines, got ${#totals[@]}"
labels=("rowdot" "rowdotfan -np 2" "rowdotfan -np 2, collective")
for i in 0 1 2; do
    line=$(grep -E "^  ${labels[$i]} +${totals[$i]}; wall [0-9]+\.[0-9]{3} s\$" "$out") \
        || { cat "$out" >&2; fail "no closing line for ${labels[$i]} with ${totals[$i]} and a wall time"; }
    awk -v l="$line" 'BEGIN { n = split(l, w, " "); total = w[n - 7]; wall = w[n - 1];
                              exit !(wall + 0.0005 >= total) }' \
        || fail "the wall time is shorter than total_s: $line"
done

cmake --install "$top/src/build" --prefix "$top/prefix" >/dev/null || fail "cmake --install after the demo failed"
# The demo installs OpenBLAS's files with the rest of what the build needs:
# the BLAS peer is built and installed too.
for p in gridfill rowdot rowdotfan rowdot-info rowdot-stream rowdot-link rowdot-sweep rowdot-blas; do
    [ -x "$top/prefix/bin/$p" ] || fail "not installed after the demo: bin/$p"
done
echo "the demo ran, its shown commands run as shown with the same results, its figures are the programs'," \
    "and cmake --install after it installed every program"
