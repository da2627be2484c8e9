#!/usr/bin/env bash
# Scaling study in one command; options: scripts/sweep.sh --help.
# Installs what is missing (Python 3 with matplotlib from Debian), builds the
# Release programs into build/bin if they are missing there (unless --bin
# names another folder), then runs scripts/sweep.py, which takes build/bin
# by default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
# Debian's interpreter: the one python3-matplotlib is installed for. The
# study records the command as given to this script: sweep.py believes
# --invoked-as only when it names the sweep.sh beside it.
run_sweep() { exec /usr/bin/python3 "$root/scripts/sweep.py" --invoked-as "$root/scripts/sweep.sh" "$@"; }

# Help and version answer at once: they need neither packages nor a build.
for arg in "$@"; do
    case $arg in
        -h|--help|--version)
            [ -x /usr/bin/python3 ] && run_sweep "$@"
            echo "sweep.sh: $arg needs /usr/bin/python3, which is not installed; without $arg this script installs it" >&2
            exit 1 ;;
    esac
done

. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" python3 python3-matplotlib
own_bin=1
for arg in "$@"; do
    case $arg in --bin|--bin=*) own_bin=0 ;; esac
done
programs=(gridfill rowdot rowdotfan rowdot-info rowdot-stream rowdot-link)
if [ "$own_bin" -eq 1 ]; then
    for p in "${programs[@]}"; do
        if [ ! -x "$root/build/bin/$p" ]; then
            cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
            cmake --build "$root/build" -j "$(nproc)" --target "${programs[@]}" >/dev/null
            break
        fi
    done
fi
run_sweep "$@"
