#!/usr/bin/env bash
# Scaling study in one command; options: scripts/sweep.sh --help.
# Installs what is missing (Python 3 with matplotlib from Debian), builds the
# Release programs into build/bin if they are missing there (unless --bin
# names another folder), then runs scripts/sweep.py.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

ensure_packages "${BUILD_PACKAGES[@]}" python3 python3-matplotlib
own_bin=1
for arg in "$@"; do
    case $arg in --bin|--bin=*) own_bin=0 ;; esac
done
programs=(gridfill rowdot rowdotfan rowdot-info rowdot-stream)
if [ "$own_bin" -eq 1 ]; then
    for p in "${programs[@]}"; do
        if [ ! -x "$root/build/bin/$p" ]; then
            cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
            cmake --build "$root/build" -j "$(nproc)" --target "${programs[@]}" >/dev/null
            break
        fi
    done
fi
# Recorded in study.json quoted, so that it can be run again as written.
printf -v quoted ' %q' "$@"
export ROWDOT_SWEEP_COMMAND="scripts/sweep.sh${*:+$quoted}"
# Debian's interpreter: the one python3-matplotlib is installed for.
exec /usr/bin/python3 "$root/scripts/sweep.py" --bin "$root/build/bin" "$@"
