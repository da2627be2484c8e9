# Cross-building for aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu); programs built here, the tests included, run under
# qemu's user-mode emulator (qemu-user-static), with no change to the machine:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DROWDOT_MPI=OFF
#   cmake --build build-aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;/usr/aarch64-linux-gnu)

# rowdotfan too, against Debian's arm64 Open MPI unpacked into a sysroot
# (tests/cross/arm_mpi_sysroot.py prints its path); its ranks run under the
# emulator, started by the host's mpirun through a wrapper:
#   cmake -S . -B build-aarch64-mpi -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DROWDOT_ARM_MPI_SYSROOT=$(python3 tests/cross/arm_mpi_sysroot.py)
# FindMPI would otherwise ask the host's mpicxx, an x86 one. libmpi's own
# libraries (libopen-rte, libopen-pal, ...) are only in the sysroot: the
# linker is pointed there to resolve them.
if(ROWDOT_ARM_MPI_SYSROOT)
  set(_om ${ROWDOT_ARM_MPI_SYSROOT}/usr/lib/aarch64-linux-gnu/openmpi)
  set(MPI_CXX_LIB_NAMES mpi CACHE STRING "" FORCE)
  set(MPI_mpi_LIBRARY ${_om}/lib/libmpi.so CACHE FILEPATH "" FORCE)
  set(MPI_CXX_HEADER_DIR ${_om}/include CACHE PATH "" FORCE)
  set(MPI_CXX_INCLUDE_PATH ${_om}/include CACHE STRING "" FORCE)
  set(MPI_CXX_LINK_FLAGS
    "-Wl,-rpath-link,${ROWDOT_ARM_MPI_SYSROOT}/usr/lib/aarch64-linux-gnu:${ROWDOT_ARM_MPI_SYSROOT}/lib/aarch64-linux-gnu"
    CACHE STRING "" FORCE)
  set(MPIEXEC_EXECUTABLE /usr/bin/mpirun.openmpi CACHE FILEPATH "" FORCE)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;${ROWDOT_ARM_MPI_SYSROOT})
endif()
