#!/usr/bin/env bash
# gridfill of this tree against another build's (BENCH_PROGRAMS=DIR, the
# folder of that build's programs) and against dd if=/dev/zero bs=1M of the
# same size, each writing a new file in turn, the order rotating every
# round; medians of BENCH_REPS rounds (9). New 2 MiB pieces of page cache
# are erratic on a VM: a round can take 1.5 s for either, hence the rounds.
# Never part of the tests. Needs the file's size free on BENCH_DIR's disk.
#   BENCH_PROGRAMS=/path/to/other/build/bin bench/gridfill_ab.sh
#   bench/gridfill_ab.sh              this tree against dd alone
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_REPS=${BENCH_REPS:-9}
. bench/common.sh
bench_setup gridfill-ab
declare -A t
steps=(this dd)
[ -n "${BENCH_PROGRAMS:-}" ] && steps+=(other)
bytes=$((rows * cols * 8 + 8))
for ((i = 0; i < reps; i++)); do
    for ((k = 0; k < ${#steps[@]}; k++)); do
        step=${steps[$(((k + i) % ${#steps[@]}))]}
        rm -f "$work/G.bin"; sync; s=$(now)
        case $step in
            this) "$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/G.bin" >/dev/null ;;
            other) "$BENCH_PROGRAMS/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/G.bin" >/dev/null ;;
            dd) dd if=/dev/zero of="$work/G.bin" bs=1M count=$(((bytes + 1048575) / 1048576)) status=none ;;
        esac
        t[$step]+="$(since "$s")"$'\n'
    done
done
rm -f "$work/G.bin"
med() { printf '%s' "${t[$1]}" | median; }
echo "== gridfill $rows x $cols to a new file, medians of $reps rounds; $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), Linux $(uname -r)"
printf '  %-34s %8.3f s\n' "gridfill, this tree" "$(med this)" "dd bs=1M from /dev/zero" "$(med dd)"
printf '  %-34s %8sx\n' "this tree / dd" "$(ratio "$(med this)" "$(med dd)")"
if [ -n "${BENCH_PROGRAMS:-}" ]; then
    printf '  %-34s %8.3f s\n' "gridfill, $BENCH_PROGRAMS" "$(med other)"
    printf '  %-34s %8sx\n' "this tree / the other" "$(ratio "$(med this)" "$(med other)")"
fi
