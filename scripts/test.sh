#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Release build
# (warnings are errors), then the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the MPI tests again against MPICH, the unit and
# command-line tests of an aarch64 cross build under qemu (and its results
# against the x86-64 build's), rowdotfan built for aarch64 and run under qemu
# by the host's mpirun (against the x86-64 build), and the fuzzers briefly.
# Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

# Each step says how long it took, so that every run shows where its time goes.
step_start=$SECONDS
step() {
    [ -z "${step_name:-}" ] || echo "-- $step_name: $((SECONDS - step_start)) s"
    step_name=$1 step_start=$SECONDS
    [ -z "$1" ] || echo "== $1"
}
step "Packages (what is missing is installed)"

ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev python3 python3-matplotlib clang libclang-rt-14-dev iproute2 \
    googletest mpich libmpich-dev slurm-wlm munge g++-aarch64-linux-gnu qemu-user-static bindfs fuse3
# Headless Chromium lays out the study page in the sweep tests. A threaded
# BLAS under numpy, as most machines have one: its threads can take the
# study tool's signals, which the interrupted-study tests must see held.
ensure_packages chromium libopenblas0-pthread
jobs=$(nproc)

step "Release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DROWDOT_WERROR=ON -DROWDOT_TESTS=ON -DROWDOT_MPI=ON >/dev/null
cmake --build build -j "$jobs"

step "Sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DROWDOT_WERROR=ON -DROWDOT_TESTS=ON -DROWDOT_MPI=ON \
    -DROWDOT_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

step "MPICH build (rowdotfan and what its tests need)"
cmake -S . -B build-mpich -DCMAKE_BUILD_TYPE=Release -DROWDOT_WERROR=ON -DROWDOT_TESTS=ON -DROWDOT_MPICH=ON >/dev/null
cmake --build build-mpich -j "$jobs" --target rowdotfan_tests rowdot rowdotfan gridfill rowdot-info rowdot-stream rowdot-link \
    $(grep -q "^ROWDOT_BLAS_PEER:INTERNAL=ON" build-mpich/CMakeCache.txt && echo rowdot-blas)

step "aarch64 cross build (its tests run under qemu's user-mode emulator)"
cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DROWDOT_MPI=OFF \
    -DCMAKE_BUILD_TYPE=Release -DROWDOT_WERROR=ON -DROWDOT_TESTS=ON >/dev/null
cmake --build build-aarch64 -j "$jobs"

step "aarch64 MPI build (rowdotfan against Debian's arm64 Open MPI of the host's version, unpacked into a cache)"
# Only where those packages cannot be had (no network, or the mirror no
# longer carries the host's version) is this tier skipped; any other
# failure stops the run like every other build.
arm_sysroot_status=0
arm_sysroot=$(/usr/bin/python3 tests/cross/arm_mpi_sysroot.py) || arm_sysroot_status=$?
if [ "$arm_sysroot_status" -eq 0 ]; then
    cmake -S . -B build-aarch64-mpi -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DROWDOT_MPI=ON \
        -DROWDOT_ARM_MPI_SYSROOT="$arm_sysroot" -DCMAKE_BUILD_TYPE=Release -DROWDOT_WERROR=ON -DROWDOT_TESTS=OFF >/dev/null
    cmake --build build-aarch64-mpi -j "$jobs" --target rowdotfan
elif [ "$arm_sysroot_status" -ne 77 ]; then
    exit "$arm_sysroot_status"
fi

step "Fuzz targets (clang, libFuzzer + ASan + UBSan)"
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROWDOT_WERROR=ON -DROWDOT_FUZZ=ON \
    -DROWDOT_SANITIZE=ON -DROWDOT_TESTS=OFF -DROWDOT_MPI=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"

status=0
step "Tests, Release build"
(cd build && ctest --output-on-failure -j "$jobs") || status=1
step "Tests, sanitizer build (the cluster, Slurm and the sweep script run in the Release build only)"
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE 'cluster|script|slurm') || status=1
step "MPI tests against MPICH"
(cd build-mpich && ctest --output-on-failure -L mpi -LE cluster) || status=1
step "Tests, aarch64 build under the emulator"
(cd build-aarch64 && ctest --output-on-failure -j "$jobs" -L 'unit|cli') || status=1
step "The same result bytes from the x86-64 and the aarch64 build"
/usr/bin/python3 tests/cross/same_bytes.py build/bin build-aarch64/bin qemu-aarch64-static -L /usr/aarch64-linux-gnu \
    || status=1
step "rowdotfan for aarch64 under the emulator, started by the host's mpirun: the same bytes and failures as x86-64"
if [ "$arm_sysroot_status" -eq 0 ]; then
    /usr/bin/python3 tests/cross/rowdotfan_arm.py build/bin build-aarch64-mpi/bin "$arm_sysroot" || status=1
else
    echo "SKIPPED: rowdotfan on aarch64: the arm64 Open MPI packages could not be had (see the aarch64 MPI build)"
fi
step "Fuzz smoke runs (about 20 s each)"
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz) || status=1

step ""
if [ "$status" -eq 0 ]; then echo "All test runs passed."; else echo "Some tests FAILED." >&2; fi
exit "$status"
