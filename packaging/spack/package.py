# Spack recipe for the rowdot suite. Copy this folder into a Spack
# repository as packages/rowdot/ (or `spack repo add` a repository holding
# it), then `spack install rowdot` (the default MPI provider) or
# `spack install rowdot ^mpich`; `spack install rowdot~mpi` builds gridfill,
# rowdot and rowdot-info only. `git` must name where the sources are
# published before a tagged version can be fetched; `spack dev-build
# rowdot@0.5.0` in a checkout needs no fetch.
import os
import shutil

from spack.package import *


class Rowdot(CMakePackage):
    """Exact dense matrix-vector multiplication, timed: gridfill writes random
    matrix files, rowdot computes C = A*B on one process and rowdotfan across
    the ranks of an MPI job, byte-identical for any number of ranks; with
    rowdot-info, rowdot-stream, rowdot-link and the rowdot-sweep scaling
    study."""

    homepage = "https://rowdot.invalid/"
    git = "https://rowdot.invalid/rowdot.git"

    license("BSD-3-Clause")

    version("0.5.0", tag="v0.5.0")

    variant("mpi", default=True,
            description="Build rowdotfan, rowdot-stream, rowdot-link and rowdot-sweep (needs an MPI)")

    depends_on("cxx", type="build")
    depends_on("cmake@3.25:", type="build")
    depends_on("mpi", when="+mpi")
    # rowdot-sweep's interpreter; also a build dependency, so that the build
    # finds the interpreter to name in its first line.
    depends_on("python@3.9:", type=("build", "run"), when="+mpi")
    # rowdot-sweep draws its figures with matplotlib.
    depends_on("py-matplotlib", type="run", when="+mpi")

    def cmake_args(self):
        args = [self.define_from_variant("ROWDOT_MPI", "mpi"), self.define("ROWDOT_TESTS", False)]
        # An MPI package names its compiler wrapper in the build environment of
        # the packages that depend on it; with ~mpi there is none.
        mpicxx = os.environ.get("MPICXX")
        if mpicxx:
            args += [
                # Both hints, so that FindMPI takes this MPI and no other on the system.
                self.define("MPI_CXX_COMPILER", mpicxx),
                self.define("MPIEXEC_EXECUTABLE", join_path(os.path.dirname(mpicxx), "mpiexec")),
            ]
            # The interpreter named in the installed rowdot-sweep's first line:
            # the Python this package depends on, first on the build's PATH.
            python = shutil.which("python3")
            if python:
                args.append(self.define("ROWDOT_SWEEP_PYTHON", python))
        return args
