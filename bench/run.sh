#!/usr/bin/env bash
# Measures every phase against a baseline taken in the same run and prints
# medians and ratios (below 1: faster than the baseline). Never part of the
# tests. Needs about 4 GiB of free disk (BENCH_DIR) and 4 GiB of memory.
# End to end, every multiplier run is set against `cat A > /dev/null` of the
# same (warm) file in the same round, and each process's peak resident size
# against the size of A.
#   bench/run.sh                 16384 x 8192 (1 GiB), 5 runs each
#   BENCH_ROWS=4096 BENCH_COLS=4096 BENCH_REPS=3 bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_setup bench time

seconds() { sed -n 's/^seconds=//p'; }
row() { printf '  %-44s %10.4f s  %-30s %10.4f s  %6sx\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"; }

echo "== Kernel (Google Benchmark; ratios of medians at the end)"
"$bin/kernel_bench" --benchmark_color=false 2>&1 | sed -n '/^kernel medians/,$p'

echo
echo "== Phases on a $rows x $cols matrix, medians of $reps runs, in $work"
"$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/A.bin" >/dev/null
"$bin/gridfill" -r "$cols" -c 1 -l -1 -u 1 -o "$work/B.bin" >/dev/null

# rowdot's result, which every rowdotfan result must equal byte for byte.
"$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" >/dev/null

# The same bytes written the ways users get their matrices: cp, dd with
# large and small blocks, and a file read cold from disk. The first rowdot
# run on each copy, right after it was made, is shown on its own
# (bench/writers.sh does the same for every writer, every round).
cp "$work/A.bin" "$work/Acp.bin"
dd if="$work/A.bin" of="$work/Add1M.bin" bs=1M status=none
dd if="$work/A.bin" of="$work/Add4k.bin" bs=4k status=none
cp "$work/A.bin" "$work/Acold.bin"
sync
declare -A first copy=([cp]=$work/Acp.bin [dd1M]=$work/Add1M.bin [dd4k]=$work/Add4k.bin)
for kind in cp dd1M dd4k; do
    f=${copy[$kind]}
    first[$kind]=$("$bin/rowdot" "$f" "$work/B.bin" "$work/C$kind.bin" | head -n 1 | sed -n 's/.*total_s=\([0-9.]*\).*/\1/p')
    cmp -s "$work/C.bin" "$work/C$kind.bin" || { echo "MISMATCH: rowdot on the $kind copy" >&2; exit 1; }
done
# Drops a file from the page cache (clean pages only; written back first).
evict() { dd of="$1" oflag=nocache conv=notrunc,fdatasync count=0 status=none; }

declare -A t
add() { t[$1]+="$2"$'\n'; }
med() { printf '%s' "${t[$1]}" | median; }

for ((i = 0; i < reps; i++)); do
    # Dirty pages of an earlier step being written back would slow whichever
    # step comes next: flush them before each timed step.
    # Fill: the whole gridfill run against the straightforward rand() loop.
    rm -f "$work/G.bin"; sync; s=$(now)
    "$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/G.bin" >/dev/null
    add gridfill "$(awk -v a="$s" -v b="$(now)" 'BEGIN {print b - a}')"
    rm -f "$work/G.bin"; sync; s=$(now)
    "$bin/io_bench" fill-plain "$rows" "$cols" -1 1 "$work/G.bin" >/dev/null
    add fill_plain "$(awk -v a="$s" -v b="$(now)" 'BEGIN {print b - a}')"
    rm -f "$work/G.bin"; sync; s=$(now)
    dd if=/dev/zero of="$work/G.bin" bs=8M count=$(((rows * cols * 8 + 8 + 8388607) / 8388608)) status=none
    add gen_dd "$(awk -v a="$s" -v b="$(now)" 'BEGIN {print b - a}')"
    rm -f "$work/G.bin"; sync
    /usr/bin/time -f %M -o "$work/rss" "$bin/gridfill" -r "$rows" -c "$cols" -l -1 -u 1 -o "$work/G.bin" >/dev/null
    add rss_gridfill "$(cat "$work/rss")"
    rm -f "$work/G.bin"

    # Read: the plain fread into a fresh block and into a block already
    # faulted in, against rowdot's read phase (timed with the end-to-end
    # runs below).
    rm -f "$work/G.bin"; sync
    add read_plain "$("$bin/io_bench" read-plain "$work/A.bin" | seconds)"
    add read_faulted "$("$bin/io_bench" read-faulted "$work/A.bin" | seconds)"

    # Write: the matrix writer against one plain fwrite of the same matrix
    # from an ordinary malloc block, both in a process that already holds
    # the matrix (as gridfill does), and against dd writing as many bytes
    # with no matrix in memory; in rotating order.
    write_lib() {
        rm -f "$work/W.bin"; sync
        add write_lib "$("$bin/io_bench" write-lib "$work/A.bin" "$work/W.bin" | seconds)"
    }
    write_dd() {
        rm -f "$work/W.bin"; sync; s=$(now)
        dd if=/dev/zero of="$work/W.bin" bs=8M count=$(((rows * cols * 8 + 8 + 8388607) / 8388608)) status=none
        add dd "$(awk -v a="$s" -v b="$(now)" 'BEGIN {print b - a}')"
    }
    write_plain() {
        rm -f "$work/W.bin"; sync
        add write_plain "$("$bin/io_bench" write-plain "$work/A.bin" "$work/W.bin" | seconds)"
    }
    case $((i % 3)) in
        0) write_lib; write_plain; write_dd ;;
        1) write_plain; write_dd; write_lib ;;
        2) write_dd; write_lib; write_plain ;;
    esac

    # End to end: cat of the warm file, rowdot, rowdotfan on 1, 2 and 4
    # ranks, and on 2 ranks with each of Open MPI's shared-memory transfer
    # mechanisms, in an order that rotates every round. Each process runs
    # under time(1) for its peak resident size.
    rm -f "$work/W.bin"; sync
    e2e_cat() {
        s=$(now); cat "$work/A.bin" >/dev/null
        add cat "$(awk -v a="$s" -v b="$(now)" 'BEGIN {print b - a}')"
    }
    e2e_rowdot() {
        line=$(/usr/bin/time -f %M -o "$work/rss" "$bin/rowdot" "$work/A.bin" "$work/B.bin" "$work/C.bin" | head -n 1)
        add read_rowdot "$(field read_s <<<"$line")"
        add compute_rowdot "$(field compute_s <<<"$line")"
        add total_rowdot "$(field total_s <<<"$line")"
        add rss_rowdot "$(cat "$work/rss")"
    }
    # e2e_copy KIND FILE: rowdot on one of the copies, warm.
    e2e_copy() {
        line=$("$bin/rowdot" "$2" "$work/B.bin" "$work/C$1.bin" | head -n 1)
        add "total_$1" "$(field total_s <<<"$line")"
        cmp -s "$work/C.bin" "$work/C$1.bin" || { echo "MISMATCH: rowdot on the $1 copy" >&2; exit 1; }
    }
    # Cold: rowdot and cat each on the file just dropped from the page cache.
    e2e_cold() {
        evict "$work/Acold.bin"; s=$(now); cat "$work/Acold.bin" >/dev/null
        add cat_cold "$(awk -v a="$s" -v b="$(now)" 'BEGIN {print b - a}')"
        evict "$work/Acold.bin"
        line=$("$bin/rowdot" "$work/Acold.bin" "$work/B.bin" "$work/Ccold.bin" | head -n 1)
        add total_cold "$(field total_s <<<"$line")"
    }
    # e2e_fan KEY P [mpirun options]
    e2e_fan() {
        local key=$1 p=$2
        shift 2
        rm -f "$work"/rss.rank*
        line=$("${mpi[@]}" "$@" -x ROWDOTFAN_READ="${read_mode:-scatter}" -np "$p" bash -c \
            '/usr/bin/time -f %M -o "$1/rss.rank${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-0}}" "${@:2}"' \
            _ "$work" "$bin/rowdotfan" "$work/A.bin" "$work/B.bin" "$work/C$key.bin" | head -n 1)
        add "read_$key" "$(field read_s <<<"$line")"
        add "compute_$key" "$(field compute_s <<<"$line")"
        add "total_$key" "$(field total_s <<<"$line")"
        add "rss0_$key" "$(cat "$work/rss.rank0")"
        [ "$p" -gt 1 ] && add "rss1_$key" "$(cat "$work/rss.rank1")"
        cmp -s "$work/C.bin" "$work/C$key.bin" || { echo "MISMATCH: rowdotfan ($key) differs from rowdot" >&2; exit 1; }
    }
    e2e_coll() { read_mode=collective e2e_fan "$@"; }
    steps=(e2e_cat e2e_rowdot "e2e_fan fan1 1" "e2e_fan fan2 2"
           "e2e_fan fan2none 2 --mca btl_vader_single_copy_mechanism none"
           "e2e_fan fan2emu 2 --mca btl_vader_single_copy_mechanism emulated" "e2e_fan fan4 4"
           "e2e_coll coll1 1" "e2e_coll coll2 2"
           "e2e_copy cp $work/Acp.bin" "e2e_copy dd1M $work/Add1M.bin" "e2e_copy dd4k $work/Add4k.bin" e2e_cold)
    for ((k = 0; k < ${#steps[@]}; k++)); do
        ${steps[$(((k + i) % ${#steps[@]}))]}
    done
done

a_kb=$(awk -v r="$rows" -v c="$cols" 'BEGIN {print (8 + r * c * 8) / 1024}')
printf '\n  %-44s %12s  %-30s %12s  %7s\n' "measured" "median" "baseline (same run)" "median" "ratio"
row "gridfill, whole run" "$(med gridfill)" "plain rand() fill, whole run" "$(med fill_plain)"
row "gridfill, whole run" "$(med gridfill)" "dd bs=8M of the same size" "$(med gen_dd)"
row "rowdot read_s" "$(med read_rowdot)" "fread into a fresh malloc block" "$(med read_plain)"
row "rowdot read_s" "$(med read_rowdot)" "fread into a faulted-in block" "$(med read_faulted)"
row "rowdot read_s" "$(med read_rowdot)" "cat A > /dev/null" "$(med cat)"
row "write_matrix of A" "$(med write_lib)" "one fwrite from a malloc block" "$(med write_plain)"
row "write_matrix of A" "$(med write_lib)" "dd of the same size" "$(med dd)"
row "rowdotfan -np 1 compute_s" "$(med compute_fan1)" "rowdot compute_s" "$(med compute_rowdot)"
row "rowdotfan -np 2 compute_s" "$(med compute_fan2)" "rowdotfan -np 1 compute_s" "$(med compute_fan1)"

echo
echo "== End to end, warm page cache, medians of $reps rounds (ratios to cat in the same rounds)"
row "rowdot total_s" "$(med total_rowdot)" "cat A > /dev/null" "$(med cat)"
row "rowdotfan -np 1 total_s" "$(med total_fan1)" "cat A > /dev/null" "$(med cat)"
row "rowdotfan -np 2 total_s" "$(med total_fan2)" "cat A > /dev/null" "$(med cat)"
# Named for what it faces on this machine: four ranks share fewer cores only where there are fewer.
four="rowdotfan -np 4 total_s"
[ "$(nproc)" -lt 4 ] && four+=" ($(nproc) cores)"
row "$four" "$(med total_fan4)" "cat A > /dev/null" "$(med cat)"
row "rowdotfan -np 1 total_s" "$(med total_fan1)" "rowdot total_s" "$(med total_rowdot)"
row "collective -np 1 total_s" "$(med total_coll1)" "rowdot total_s" "$(med total_rowdot)"
row "collective -np 2 total_s" "$(med total_coll2)" "rowdot total_s" "$(med total_rowdot)"
row "collective -np 2 total_s" "$(med total_coll2)" "rowdotfan -np 2 total_s (scatter)" "$(med total_fan2)"
echo
echo "== The input written other ways, rowdot total_s (ratios to cat of the warm file in the same rounds)"
row "A made with cp" "$(med total_cp)" "cat A > /dev/null" "$(med cat)"
row "A made with dd bs=1M" "$(med total_dd1M)" "cat A > /dev/null" "$(med cat)"
row "A made with dd bs=4k" "$(med total_dd4k)" "cat A > /dev/null" "$(med cat)"
row "A read cold from disk" "$(med total_cold)" "cat A, cold from disk" "$(med cat_cold)"
for kind in cp dd1M dd4k; do
    row "first run on the $kind copy" "${first[$kind]}" "cat A > /dev/null" "$(med cat)"
done
echo
echo "== One host, rowdotfan -np 2 under each btl_vader_single_copy_mechanism: where rank 0 maps A, every"
echo "   rank reads it from the page cache and nothing is sent, so the setting should change nothing; it"
echo "   moves A's rows only where a rank cannot read rank 0's file"
row "read_s, none (copy through shared buffers)" "$(med read_fan2none)" "read_s, cma (default)" "$(med read_fan2)"
row "read_s, emulated" "$(med read_fan2emu)" "read_s, cma (default)" "$(med read_fan2)"
row "total_s, none" "$(med total_fan2none)" "total_s, cma (default)" "$(med total_fan2)"
row "total_s, emulated" "$(med total_fan2emu)" "total_s, cma (default)" "$(med total_fan2)"
echo
echo "== Peak resident size, medians (A is $(awk -v k="$a_kb" 'BEGIN {printf "%.1f MiB", k / 1024}'))"
echo "   (pages of A a process maps count in its resident size: where the ranks of one host read A"
echo "   from the page cache, each counts those it read, which the host holds once)"
mib() { awk -v k="$1" -v a="$a_kb" 'BEGIN {printf "  %-44s %10.1f MiB  %6.3fx A\n", ENVIRON["what"], k / 1024, k / a}'; }
what="rowdot" mib "$(med rss_rowdot)"
what="gridfill" mib "$(med rss_gridfill)"
for p in 1 2; do what="collective -np $p, rank 0" mib "$(med "rss0_coll$p")"; done
what="collective -np 2, rank 1" mib "$(med "rss1_coll2")"
for p in 1 2 4; do what="rowdotfan -np $p, rank 0" mib "$(med "rss0_fan$p")"; done
for p in 2 4; do what="rowdotfan -np $p, rank 1" mib "$(med "rss1_fan$p")"; done
echo
echo "All rowdotfan results were byte-identical to rowdot's."
