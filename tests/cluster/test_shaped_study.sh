#!/usr/bin/env bash
# A scaling study across the three hosts of the test cluster, each host's
# link shaped to 1 Gbit/s: the network is measured next to the runs, and
# every configuration's phases are recorded beside what the links allow,
# the same in summary.csv, study.json and index.html. Nothing here depends
# on how fast anything ran.
# test_shaped_study.sh BIN_DIR. Exit 77 (skipped) where namespaces are not allowed.
set -euo pipefail
bin=$(cd "${1:?usage: test_shaped_study.sh BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
testbed=$(cd "$here/../../testbed" && pwd)
# shellcheck source=SCRIPTDIR/../../testbed/harness.sh
. "$testbed/harness.sh"
# shellcheck source=SCRIPTDIR/../../testbed/cluster.sh
. "$testbed/cluster.sh"

why=$(cluster_supported) || skip "the shaped-link study needs network namespaces: $why"
command -v tc >/dev/null 2>&1 || skip "the shaped-link study needs tc (iproute2)"

work=$(mktemp -d /var/tmp/rowdot-shaped.XXXXXX)
# shellcheck disable=SC2317 # called at exit
cleanup() {
    cluster_down
    rm -rf "$work"
}
harness_begin cleanup

cluster_up || { fail "could not build the cluster"; harness_end; }
cluster_shape 1gbit || { fail "could not shape the cluster's links"; harness_end; }

# Each host answers to its own name, so that the study can tell them apart.
export CLUSTER_NAMES=1
rc=0
cluster_host_bounded 600 1 env TMPDIR="$(cluster_tmp 1)" "$bin/rowdot-sweep" \
    --sizes 96x8192 --ranks 1,3 --warmup 0 --reps 2 --read both --stream-mib 8 --timeout 120 \
    --launcher mpirun --mpirun-args "$(cluster_mpirun_line 1)" --out "$work/study" >"$work/log" 2>&1 || rc=$?
if [ $rc -eq 0 ]; then
    pass "a study across 3 hosts at 1 Gbit/s ran"
else
    fail "the study across 3 hosts ended with status $rc: $(tail -n 20 "$work/log")"
    harness_end
fi

if out=$(python3 "$here/check_network_study.py" "$work/study" 2>&1); then
    pass "network figures recorded, finite and the same in CSV, JSON and page"
    echo "$out"
else
    fail "network figures: $out"
fi
harness_end
