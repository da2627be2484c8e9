#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs gridfill -> rowdot ->
# rowdotfan from there: the results must be byte-identical.
# Usage: test_install.sh BUILD_DIR LAUNCHER [LAUNCHER FLAGS...]
set -euo pipefail
build=$1 launcher=$2
shift 2
prefix=$(mktemp -d /tmp/rowdot-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
for f in gridfill rowdot rowdotfan rowdot-info rowdot-stream; do
    [ -x "$bin/$f" ] || { echo "not installed: bin/$f" >&2; exit 1; }
done
[ -f "$prefix/share/doc/rowdot/README.md" ] || { echo "not installed: share/doc/rowdot/README.md" >&2; exit 1; }
cd "$prefix"
"$bin/gridfill" -r 301 -c 77 -l -1 -u 1 -o A.bin >/dev/null
"$bin/gridfill" -r 77 -c 1 -l -1 -u 1 -o B.bin >/dev/null
"$bin/rowdot" A.bin B.bin C1.bin >/dev/null
timeout -k 10 120 "$launcher" "$@" -np 2 "$bin/rowdotfan" A.bin B.bin C2.bin >/dev/null
cmp C1.bin C2.bin
[ "$(stat -c %s C1.bin)" -eq $((8 + 8 * 301)) ]
echo "installed into a temporary prefix; gridfill -> rowdot -> rowdotfan -np 2 from there: identical results"
