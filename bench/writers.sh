#!/usr/bin/env bash
# Every writer, first run included: A written by gridfill, cp, dd bs=4k and a
# numpy-like writer (an 8-byte header write, then large writes from offset
# 8), each followed at once by a first rowdot run (its pages still dirty),
# then the later runs of rowdot, of what a careful user writes instead (mmap
# + one-thread OpenBLAS dgemv: rowdot-blas) and of rowdotfan on 1
# and 2 ranks in both read modes, each against `cat A > /dev/null` of the
# same warm file in the same round. Then gridfill against dd writing as many
# bytes to a new file, and how much of each writer's file the page cache
# holds in 2 MiB pieces right after it was written. Medians of BENCH_REPS
# rounds (5), interleaved: the writers' order rotates every round. Every
# result is compared byte for byte. Never part of the tests. Needs about
# 3 GiB of free disk (BENCH_DIR) and memory.
#   bench/writers.sh                 16384 x 8192 (1 GiB)
#   BENCH_ROWS=4096 BENCH_COLS=4096 BENCH_REPS=3 bench/writers.sh
#   BENCH_PROGRAMS=DIR bench/writers.sh   gridfill, rowdot and rowdotfan from
#                                    DIR (another build, for a before and after)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_setup writers
prog=${BENCH_PROGRAMS:-$bin}

row() { printf '  %-46s %10.4f s  %-28s %10.4f s  %6sx\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"; }

declare -A t
add() { t[$1]+="$2"$'\n'; }
med() { printf '%s' "${t[$1]}" | median; }

"$prog/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A0.bin" >/dev/null
"$prog/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null
"$prog/rowdot" "$work/A0.bin" "$work/B.bin" "$work/C0.bin" >/dev/null

# write KIND: A.bin anew, as that writer makes it (gridfill draws a new A).
write() {
    rm -f "$work/A.bin"
    case $1 in
        gridfill) "$prog/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin" >/dev/null ;;
        cp) cp "$work/A0.bin" "$work/A.bin" ;;
        dd4k) dd if="$work/A0.bin" of="$work/A.bin" bs=4k status=none ;;
        numpy)
            dd if="$work/A0.bin" of="$work/A.bin" bs=8 count=1 status=none
            dd if="$work/A0.bin" of="$work/A.bin" bs=64M iflag=skip_bytes skip=8 oflag=seek_bytes seek=8 \
                conv=notrunc status=none ;;
    esac
}
# The share of A.bin the kernel maps with 2 MiB entries, populated now.
large_share() {
    "$bin/io_bench" large-share "$work/A.bin" | sed -n 's/^share=//p'
}
# same KIND: the result just written is the reference's (gridfill's own A
# has its own reference, rowdot's first result).
same() {
    local want=$work/C0.bin
    [ "$1" = gridfill ] && want=$work/Cref.bin
    cmp -s "$want" "$work/C.bin" || { echo "MISMATCH: $2 on the $1 file" >&2; exit 1; }
}
rowdot_total() { "$prog/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" | head -n 1 | field total_s; }
fan_total() {
    "${mpi[@]}" -x ROWDOTFAN_READ="$2" -np "$1" "$prog/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C.bin" |
        head -n 1 | field total_s
}

writers=(gridfill cp dd4k numpy)
for ((i = 0; i < reps; i++)); do
    for ((w = 0; w < ${#writers[@]}; w++)); do
        kind=${writers[$(((w + i) % ${#writers[@]}))]}
        sync
        write "$kind"
        add "first_$kind" "$(rowdot_total)"
        [ "$kind" = gridfill ] && cp "$work/C.bin" "$work/Cref.bin"
        same "$kind" "the first rowdot run"
        s=$(now); cat "$work/A.bin" >/dev/null; add "cat_$kind" "$(since "$s")"
        add "later_$kind" "$(rowdot_total)"
        same "$kind" rowdot
        add "peer_$kind" "$(OPENBLAS_NUM_THREADS=1 "$bin/rowdot-blas" "$work/A.bin" "$work/B.bin" "$work/Cpeer.bin" |
            grep -m 1 '^TIMING ' | field total_s)"
        add "fan1_$kind" "$(fan_total 1 scatter)"
        same "$kind" "rowdotfan -np 1"
        add "fan2_$kind" "$(fan_total 2 scatter)"
        same "$kind" "rowdotfan -np 2"
        add "coll2_$kind" "$(fan_total 2 collective)"
        same "$kind" "rowdotfan -np 2, collective"
        s=$(now); cat "$work/A.bin" >/dev/null; add "cat_$kind" "$(since "$s")"
    done
    # gridfill against dd of as many bytes, each to a new file, in turn: in
    # 1 MiB writes (the page cache takes them in pieces of up to 1 MiB) and
    # in 8 MiB ones (2 MiB pieces, as gridfill's).
    steps=(gridfill dd dd8)
    for ((k = 0; k < 3; k++)); do
        step=${steps[$(((k + i) % 3))]}
        rm -f "$work/G.bin"; sync; s=$(now)
        case $step in
            gridfill) "$prog/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/G.bin" >/dev/null ;;
            dd) dd if=/dev/zero of="$work/G.bin" bs=1M count=$(((rows * cols * 8 + 8 + 1048575) / 1048576)) status=none ;;
            dd8) dd if=/dev/zero of="$work/G.bin" bs=8M count=$(((rows * cols * 8 + 8 + 8388607) / 8388608)) status=none ;;
        esac
        add "gen_$step" "$(since "$s")"
    done
    rm -f "$work/G.bin"
done
# Right after each writer, without any run in between.
for kind in "${writers[@]}"; do sync; write "$kind"; add "share_$kind" "$(large_share)"; done

echo "== $rows x $cols, medians of $reps rounds; $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), Linux $(uname -r)"
printf '\n  %-46s %12s  %-28s %12s  %7s\n' "measured" "median" "baseline (same rounds)" "median" "ratio"
for kind in "${writers[@]}"; do
    c=$(med "cat_$kind")
    echo "-- A written by $kind (right after writing: $(med "share_$kind") of it in 2 MiB entries)"
    row "first rowdot run right after the write" "$(med "first_$kind")" "cat A > /dev/null" "$c"
    row "rowdot, later runs" "$(med "later_$kind")" "cat A > /dev/null" "$c"
    row "rowdot, later runs" "$(med "later_$kind")" "mmap + one-thread dgemv" "$(med "peer_$kind")"
    row "rowdotfan -np 1" "$(med "fan1_$kind")" "cat A > /dev/null" "$c"
    row "rowdotfan -np 2 (rank 0 reads and sends)" "$(med "fan2_$kind")" "cat A > /dev/null" "$c"
    row "rowdotfan -np 2, collective" "$(med "coll2_$kind")" "cat A > /dev/null" "$c"
done
echo
row "gridfill to a new file" "$(med gen_gridfill)" "dd bs=1M from /dev/zero" "$(med gen_dd)"
row "gridfill to a new file" "$(med gen_gridfill)" "dd bs=8M from /dev/zero" "$(med gen_dd8)"
echo
echo "Every result was byte-identical to rowdot's on the same A."
