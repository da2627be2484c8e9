#!/usr/bin/env bash
# A scaling study across the three hosts of the test cluster (network
# namespaces over TCP; needs root), once per link rate, each host's link
# shaped with a token bucket: what the study recorded of the links against
# the rate they were shaped to, and each phase of the default read against
# what the study predicted from those links. Never part of the tests.
#   bench/cluster_study.sh [ROWS COLS [REPS [RATE...]]]
# default 2048 8192 (128 MiB), 5 timed runs, 1gbit 2500mbit
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_setup clusterstudy iproute2 python3 python3-matplotlib

rows=${1:-2048} cols=${2:-8192} reps=${3:-5}
rates=("${@:4}")
[ ${#rates[@]} -gt 0 ] || rates=(1gbit 2500mbit)
bench_cluster_harness
why=$(cluster_supported) || { echo "bench/cluster_study.sh: needs network namespaces: $why" >&2; exit 1; }
cluster_up || { echo "bench/cluster_study.sh: could not build the cluster" >&2; exit 1; }
export CLUSTER_NAMES=1

echo "machine: $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, $(uname -sr)"
echo "A: $rows x $cols, p = 3 (one rank a host), $reps timed runs, read scatter (the default)"
for rate in "${rates[@]}"; do
    cluster_shape "$rate" || exit 1
    bits=$(cluster_rate_bits "$rate")
    if ! cluster_host_bounded 3600 1 env TMPDIR="$(cluster_tmp 1)" "$bin/rowdot-sweep" \
        --sizes "${rows}x$cols" --ranks 3 --warmup 1 --reps "$reps" --read scatter --stream-mib 64 \
        --launcher mpirun --mpirun-args "$(cluster_mpirun_line 1)" --out "$work/study-$rate" \
        >"$work/log-$rate" 2>&1; then
        echo "bench/cluster_study.sh: the study at $rate failed:" >&2
        tail -n 20 "$work/log-$rate" >&2
        exit 1
    fi
    python3 - "$work/study-$rate/study.json" "$rate" "$bits" <<'EOF'
import json, sys
study, rate, bits = json.load(open(sys.argv[1])), sys.argv[2], int(sys.argv[3])
shaped = bits / 8 / 1e9
for h in study["host_details"]:
    link = h["link"]
    if link:
        print(f"{rate}: {h['host']}: out {link['out_GBps_median']:.4g} GB/s = {100 * link['out_GBps_median'] / shaped:.1f} %"
              f" of the shaping (spread {link['out_spread_pct']:.1f} %), back {link['back_GBps_median']:.4g} GB/s ="
              f" {100 * link['back_GBps_median'] / shaped:.1f} %, latency {link['latency_us_median']:.4g} us")
for r in study["summary"]:
    if r["program"] != "rowdotfan" or not r.get("read_s_predicted"):
        continue
    spread = r["read_s_max"] - r["read_s_min"]
    print(f"{rate}: read_s median {r['read_s_median']:.4g} s (runs' spread {spread:.3g} s), predicted "
          f"{r['read_s_predicted']:.4g} s: measured / predicted {r['read_s_median'] / r['read_s_predicted']:.3f}; "
          f"write_s {1e3 * r['write_s_median']:.3g} ms, predicted {1e3 * r['write_s_predicted']:.3g} ms"
          + (f"; flags: {r['flags']}" if r["flags"] else ""))
EOF
done
