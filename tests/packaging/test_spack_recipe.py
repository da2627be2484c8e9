"""The Spack recipe in packaging/spack, without Spack: its source parses,
it declares the version CMake builds (ROWDOT_VERSION) and the licence of
LICENSE, and its cmake_args, run against a stand-in for Spack's package
API, define only settings the project's CMake files know, with the MPI
hints FindMPI needs for the MPI the package is built with."""
import ast
import os
import re
import shutil
import sys
import tempfile
import types
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RECIPE = os.path.join(ROOT, "packaging", "spack", "package.py")


def read(path):
    with open(path) as f:
        return f.read()


def calls(tree, name):
    """The literal positional and keyword arguments of every call of name()
    in the recipe's class body."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == name:
            found.append(([ast.literal_eval(a) for a in node.args],
                          {k.arg: ast.literal_eval(k.value) for k in node.keywords}))
    return found


def stand_in_spack():
    """A module with the names the recipe takes from spack.package; the
    directives do nothing, define() returns the -D argument Spack would."""
    module = types.ModuleType("spack.package")

    class CMakePackage:
        def define(self, name, value):
            value = {True: "ON", False: "OFF"}.get(value, value)
            return f"-D{name}={value}"

        def define_from_variant(self, name, variant):
            return self.define(name, "+" + variant in self.requested_variants)

    module.CMakePackage = CMakePackage
    for directive in ("version", "variant", "depends_on", "conflicts", "license"):
        setattr(module, directive, lambda *a, **k: None)
    module.join_path = os.path.join
    return module


class Recipe(unittest.TestCase):
    def setUp(self):
        self.source = read(RECIPE)
        self.tree = ast.parse(self.source, RECIPE)

    def test_declarations(self):
        classes = [n for n in self.tree.body if isinstance(n, ast.ClassDef)]
        self.assertEqual([(c.name, [b.id for b in c.bases]) for c in classes], [("Rowdot", ["CMakePackage"])])
        versions = [a[0] for a, _ in calls(self.tree, "version")]
        self.assertIn(os.environ.get("ROWDOT_VERSION") or cmake_version(), versions)
        self.assertEqual(calls(self.tree, "license"), [(["BSD-3-Clause"], {})])
        self.assertTrue(read(os.path.join(ROOT, "LICENSE")).startswith("BSD 3-Clause License"))
        variants = {a[0]: k for a, k in calls(self.tree, "variant")}
        self.assertEqual(variants["mpi"].get("default"), True)
        deps = {(a[0], k.get("when")) for a, k in calls(self.tree, "depends_on")}
        self.assertIn(("mpi", "+mpi"), deps)
        self.assertIn(("py-matplotlib", "+mpi"), deps)
        self.assertTrue(any(d.startswith("cmake@3.25") for d, _ in deps))

    def test_cmake_args_name_what_the_build_knows(self):
        sys.modules["spack.package"] = stand_in_spack()
        sys.modules.setdefault("spack", types.ModuleType("spack"))
        try:
            namespace = {}
            exec(compile(self.source, RECIPE, "exec"), namespace)
        finally:
            del sys.modules["spack.package"]
        cmake_text = "".join(read(os.path.join(d, f)) for d, _, files in os.walk(ROOT)
                             if "/build" not in d and "/.git" not in d
                             for f in files if f == "CMakeLists.txt" or f.endswith(".cmake"))
        # The Python the package depends on comes first on the build's PATH.
        python_dir = tempfile.mkdtemp(prefix="rowdot-recipe-")
        self.addCleanup(shutil.rmtree, python_dir)
        python = os.path.join(python_dir, "python3")
        with open(python, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(python, 0o755)
        cases = [  # MPI, variants, what must be defined
            ("openmpi", {"+mpi"}, {"ROWDOT_MPI": "ON", "MPI_CXX_COMPILER": "/opt/openmpi/bin/mpicxx",
                                   "MPIEXEC_EXECUTABLE": "/opt/openmpi/bin/mpiexec",
                                   "ROWDOT_SWEEP_PYTHON": python}),
            ("mpich", {"+mpi"}, {"ROWDOT_MPI": "ON", "MPI_CXX_COMPILER": "/opt/mpich/bin/mpicxx"}),
            (None, {"~mpi"}, {"ROWDOT_MPI": "OFF"}),
        ]
        for mpi, variants, want in cases:
            with self.subTest(mpi=mpi, variants=variants):
                package = namespace["Rowdot"]()
                package.requested_variants = variants
                # What the MPI package puts in its dependents' build environment.
                saved = {k: os.environ.get(k) for k in ("MPICXX", "PATH")}
                os.environ.pop("MPICXX", None)
                if mpi is not None:
                    os.environ["MPICXX"] = "/opt/" + mpi + "/bin/mpicxx"
                os.environ["PATH"] = python_dir + os.pathsep + (saved["PATH"] or "")
                try:
                    args = dict(re.fullmatch(r"-D([A-Z_]+)=(.*)", a).groups() for a in package.cmake_args())
                finally:
                    for k, v in saved.items():
                        os.environ.pop(k, None)
                        if v is not None:
                            os.environ[k] = v
                for name, value in want.items():
                    self.assertEqual(args.get(name), value, name)
                if mpi is None:
                    self.assertNotIn("MPI_CXX_COMPILER", args)
                for name in args:
                    # FindMPI's own hints, or a setting of this project.
                    self.assertTrue(name.startswith("MPI") or re.search(rf"\b{name}\b", cmake_text), name)


def cmake_version():
    found = re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", read(os.path.join(ROOT, "CMakeLists.txt")))
    return found.group(1)


if __name__ == "__main__":
    unittest.main()
