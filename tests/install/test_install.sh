#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs gridfill -> rowdot ->
# rowdotfan from there: the results must be byte-identical. Then a small
# study with the installed rowdot-sweep, which must use the prefix's programs.
# ROWDOT_VERSION, when set, is the version everything must report.
# Usage: test_install.sh BUILD_DIR LAUNCHER [LAUNCHER FLAGS...]
set -euo pipefail
build=$1 launcher=$2
shift 2
# shellcheck source=SCRIPTDIR/../../testbed/harness.sh
. "$(dirname "$0")/../../testbed/harness.sh"
prefix=$(mktemp -d /tmp/rowdot-install.XXXXXX)
# shellcheck disable=SC2317 # called at exit
cleanup() { rm -rf "$prefix"; }
harness_begin cleanup
# The jobs keep their temporary files (Open MPI's session folders) in the
# prefix: in the machine's, jobs of other runs create and remove the same
# top folder, and a job that loses that race fails to start.
mkdir "$prefix/tmp"
export TMPDIR=$prefix/tmp
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
# The BLAS peer wherever the build has it (OpenBLAS's files were there).
peer=()
[ -x "$build/bin/rowdot-blas" ] && peer=(rowdot-blas)
for f in gridfill rowdot rowdotfan rowdot-info rowdot-stream rowdot-link "${peer[@]}"; do
    [ -x "$bin/$f" ] || { echo "not installed: bin/$f" >&2; exit 1; }
done
for f in share/doc/rowdot/README.md share/doc/rowdot/LICENSE share/rowdot/rowdotfan.sbatch share/rowdot/sweep.sbatch \
         bin/rowdot-sweep; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# Every page the installed README reaches is installed where its link points.
/usr/bin/python3 "$(dirname "$0")/doc_links.py" "$prefix/share/doc/rowdot"
[ -x "$prefix/share/rowdot/sweep.sbatch" ] || { echo "share/rowdot/sweep.sbatch is not executable" >&2; exit 1; }
cd "$prefix"
"$bin/gridfill" -r 301 -c 77 -l -1 -u 1 -o A.bin >/dev/null
"$bin/gridfill" -r 77 -c 1 -l -1 -u 1 -o B.bin >/dev/null
"$bin/rowdot" A.bin B.bin C1.bin >/dev/null
bounded 120 "$launcher" "$@" -np 2 "$bin/rowdotfan" A.bin B.bin C2.bin >/dev/null
cmp C1.bin C2.bin
[ "$(stat -c %s C1.bin)" -eq $((8 + 8 * 301)) ]

version=${ROWDOT_VERSION:-}
for p in rowdot-info rowdot-stream rowdot-link rowdot-sweep "${peer[@]}"; do
    said=$("$bin/$p" --version)
    [ -z "$version" ] || [ "$said" = "$p (rowdot suite) $version" ] || { echo "$p --version said: $said" >&2; exit 1; }
done
# No --bin: the installed sweep takes the programs beside it.
if ! bounded 240 "$bin/rowdot-sweep" --launcher "$launcher" --mpirun-args "$*" --sizes 16x8 --ranks 2 --reps 1 --stream-mib 16 \
        --out "$prefix/study" >/dev/null 2>"$prefix/study.log"; then
    cat "$prefix/study.log" >&2
    exit 1
fi
[ -f "$prefix/study/index.html" ] || { echo "the installed sweep wrote no index.html" >&2; exit 1; }
grep -q "\"revision\"" "$prefix/study/study.json"
[ -z "$version" ] || grep -q "\"suite_version\": \"$version\"" "$prefix/study/study.json" \
    || { echo "study.json does not carry version $version" >&2; exit 1; }
echo "installed into a temporary prefix; gridfill -> rowdot -> rowdotfan -np 2 from there: identical results;" \
    "rowdot-sweep ran a study from there"
