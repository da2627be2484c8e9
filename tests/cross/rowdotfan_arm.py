"""rowdotfan built for aarch64, its ranks run under qemu's user-mode emulator
and started by the host's Open MPI launcher, against the x86-64 build:

- results: p = 1, 2, 3 in both read modes on a handful of shapes (1 x 1,
  fewer rows than ranks, rows that do not divide evenly, larger ones); every
  C must be byte-identical to the x86-64 rowdot's C;
- failures: a missing input, a shape mismatch, an output that cannot be
  written, the scatter's 2^31-element limit (its block and its offset); the
  status and the program's own stderr lines must equal those of the x86-64
  rowdotfan under the same launcher, and so must the launcher's notices once
  what differs from run to run is taken out of them (see launcher_notices).

Usage: rowdotfan_arm.py X86_BIN_DIR ARM_BIN_DIR SYSROOT
X86_BIN_DIR holds the x86-64 rowdot, rowdotfan and gridfill; ARM_BIN_DIR the
aarch64 rowdotfan, linked against the arm64 Open MPI in SYSROOT (made by
arm_mpi_sysroot.py), which must be the host's Open MPI version: the host's
mpirun is the ranks' PMIx server.

Each job runs under `timeout -k 10` in a session of its own, and whatever
is left of it is killed by that session (bounded_jobs). A job whose
launcher says a rank was "exiting improperly" is run once more, and that is
reported: Open MPI 4.1's mpirun now and then says so of a rank that had
finished. Prints one line per check; exits 1 if any failed."""
import os
import re
import shutil
import stat
import struct
import sys
import tempfile

# The helper beside this script, without leaving compiled files in the tree.
sys.dont_write_bytecode = True
import bounded_jobs  # noqa: E402

LAUNCHER = "/usr/bin/mpirun.openmpi"
# Open MPI's start-up in emulated ranks takes seconds, many more on a loaded
# machine: the limit is only there so that a hung job cannot hang the run.
JOB_SECONDS = 300
READ_MODES = (None, "collective")
SHAPES = ((1, 1), (2, 5), (7, 5), (64, 48), (101, 257))
RANKS = (1, 2, 3)
DASHES = "-" * 74
GLITCH = "exiting improperly"


def mode_name(mode):
    return mode or "scatter"


class Run:
    def __init__(self, x86_bin, arm_bin, sysroot, work):
        self.x86_bin, self.arm_bin, self.sysroot, self.work = x86_bin, arm_bin, sysroot, work
        self.failed = self.passed = 0
        self.retries = []
        self.jobs = 0
        self.tmp = os.path.join(work, "tmp")
        os.mkdir(self.tmp)
        # The launcher cannot start an aarch64 program itself (no binfmt
        # registration is assumed): it starts this, which hands the program
        # to the emulator with the sysroot as its root for libraries.
        self.arm_rank = self.wrapper("arm-rank", f'exec qemu-aarch64-static -L "{sysroot}" "$@"')
        # For the x86-64 reference of the 2^31 cases only: natively, rank 0
        # would populate its mapping of the 16 and 24 GiB sparse inputs (a
        # page-cache page for every hole) before the limit is checked; qemu
        # leaves MAP_POPULATE out, and the program's code is the same.
        self.x86_rank = self.wrapper("x86-rank", 'exec qemu-x86_64-static "$@"')

    def wrapper(self, name, line):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{line}\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    def path(self, name):
        return os.path.join(self.work, name)

    def check(self, ok, what, why=""):
        if ok:
            self.passed += 1
            print(f"PASS: {what}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL: {what}{': ' + why if why else ''}", flush=True)
        return ok

    def job(self, argv, mode=None, what=""):
        """One run of argv; a launcher glitch is retried once. Returns
        (status, stdout, stderr), or None after the time limit (reported)."""
        env = dict(os.environ, TMPDIR=self.tmp, PMIX_MCA_gds="hash")
        env.pop("ROWDOTFAN_READ", None)
        if mode is not None:
            env["ROWDOTFAN_READ"] = mode
        for attempt in (1, 2):
            self.jobs += 1
            out, err = self.path("job.out"), self.path("job.err")
            rc = bounded_jobs.run(argv, JOB_SECONDS, out, err, env=env)
            with open(out, errors="replace") as f:
                stdout = f.read()
            with open(err, errors="replace") as f:
                stderr = f.read()
            self.sweep_session_files()
            if rc in (124, 137):
                self.check(False, what, f"no end within {JOB_SECONDS} s (status {rc}); stderr: {stderr.strip()}")
                return None
            if GLITCH in stderr and attempt == 1:
                self.retries.append(what)
                print(f"RETRY: {what}: the launcher said a rank was '{GLITCH}' (status {rc}); running it once more",
                      flush=True)
                continue
            return rc, stdout, stderr
        return rc, stdout, stderr

    def sweep_session_files(self):
        # A job killed outright leaves its session folder: the next job must
        # not meet it, and the work folder goes at the end anyway.
        for name in os.listdir(self.tmp):
            p = os.path.join(self.tmp, name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p, ignore_errors=True)
            else:
                os.unlink(p)

    def fan(self, p, args, arch):
        # Same flags for both builds, so that the launcher's notices compare.
        # ob1 over shared memory and the loopback only: no probing for
        # network hardware; single copy off: qemu 7.2 lacks process_vm_readv;
        # session folders and shared-memory segments in the run's own folder;
        # waiting ranks yield the processor (emulated ranks spinning on two
        # cores slow every job), and a failed job ends without the second
        # the launcher otherwise waits before its SIGKILL.
        rank = {"arm": [self.arm_rank, os.path.join(self.arm_bin, "rowdotfan")],
                "x86": [os.path.join(self.x86_bin, "rowdotfan")],
                "x86-emulated": [self.x86_rank, os.path.join(self.x86_bin, "rowdotfan")]}[arch]
        return [LAUNCHER, "--allow-run-as-root", "--oversubscribe", "--mca", "orte_tmpdir_base", self.tmp,
                "--mca", "pml", "ob1", "--mca", "btl", "self,vader", "--mca", "btl_vader_single_copy_mechanism", "none",
                "--mca", "btl_vader_backing_directory", self.tmp, "--mca", "mpi_yield_when_idle", "1",
                "--mca", "odls_base_sigkill_timeout", "0", "-np", str(p)] + rank + list(args)

    def tool(self, argv, what):
        """A serial x86-64 program that must succeed."""
        r = self.job(argv, what=what)
        if r is None:
            return False
        if r[0] != 0:
            return self.check(False, what, f"status {r[0]}: {r[2].strip()}")
        return True


def matrix_bytes(rows, cols, values):
    return struct.pack("<ii", rows, cols) + struct.pack(f"<{len(values)}d", *values)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sparse_matrix(path, rows, cols):
    """A matrix file of the full size whose elements are all holes."""
    with open(path, "wb") as f:
        f.write(struct.pack("<ii", rows, cols))
        f.truncate(8 + 8 * rows * cols)


def same_results(run):
    for m, n in SHAPES:
        A, B, C = run.path(f"A_{m}x{n}.bin"), run.path(f"B_{n}.bin"), run.path(f"C_{m}x{n}.bin")
        gridfill, rowdot = os.path.join(run.x86_bin, "gridfill"), os.path.join(run.x86_bin, "rowdot")
        if not (run.tool([gridfill, "-r", str(m), "-c", str(n), "-l", "-1e3", "-u", "1e3", "-o", A], f"gridfill {m}x{n}")
                and run.tool([gridfill, "-r", str(n), "-c", "1", "-l", "-1", "-u", "1", "-o", B], f"gridfill {n}x1")
                and run.tool([rowdot, A, B, C], f"rowdot {m}x{n}")):
            continue
        want = read(C)
        for mode in READ_MODES:
            for p in RANKS:
                what = f"{m}x{n}, p={p}, {mode_name(mode)}: aarch64 rowdotfan's C is x86-64 rowdot's"
                out = run.path("fan_C.bin")
                if os.path.exists(out):
                    os.unlink(out)
                r = run.job(run.fan(p, [A, B, out], "arm"), mode, what)
                if r is None:
                    continue
                rc, stdout, stderr = r
                if rc != 0:
                    run.check(False, what, f"status {rc}: {stderr.strip()}")
                elif not stdout.startswith("TIMING ") or f" m={m} n={n} p={p}\n" not in stdout:
                    run.check(False, what, f"no TIMING line for m={m} n={n} p={p}: {stdout.strip()}")
                elif any(launcher_notices(stderr)):
                    # The program says nothing on stderr when it succeeds:
                    # anything here came from the emulated ranks' MPI.
                    run.check(False, what, f"stderr: {stderr.strip()}")
                elif not os.path.exists(out):
                    run.check(False, what, "no C written")
                else:
                    got = read(out)
                    run.check(got == want, what, f"{len(got)} bytes, differing from rowdot's {len(want)}")


def launcher_notices(stderr):
    """stderr split into the program's own lines (in order) and the
    launcher's notices (sorted), with what differs from run to run taken
    out of the notices:
    - the job id, and which rank the launcher saw end first
      (`Process name: [[JOB,1],RANK]`: ranks that all end with status 1
      race to be that one);
    - its `[host:pid]` lines: pids, how many identical help messages it has
      folded by then, and errors of its own help-message forwarding;
    - the notice of an MPI_ABORT: the aborting rank sends it to the launcher
      while the job is being torn down, and it is there or not by that
      race (natively, in about half the runs of the same job).
    The program's lines are taken as they are: both builds run on the same
    input and output paths."""
    own, notices, block = [], [], None
    for line in stderr.splitlines():
        if line == DASHES:
            if block is None:
                block = []
            else:
                if not block or not block[0].startswith("MPI_ABORT was invoked"):
                    notices.append("\n".join(block))
                block = None
        elif block is not None:
            block.append(re.sub(r"\[\[\d+,\d+\],\d+\]", "[[JOB],RANK]", line))
        elif re.match(r"^\[[^\]\s]+:\d+\] ", line):
            continue
        elif line.strip():
            own.append(line)
    if block is not None:  # an unclosed notice: kept as it is
        notices.append("\n".join(block))
    return own, sorted(notices)


def failures(run):
    good_a = matrix_bytes(2, 3, [1, 2, 3, 4, 5, 6])
    good_b = matrix_bytes(3, 1, [1, 1, 1])
    A, B, C = run.path("fail_A.bin"), run.path("fail_B.bin"), run.path("fail_C.bin")
    missing, no_dir = run.path("none.bin"), run.path("no/c.bin")
    # (name, A bytes or a sparse shape, B bytes, paths, ranks, modes, what rank 0 must say, arch of the reference)
    limit_b = matrix_bytes(32768, 1, [1.0] * 32768)
    cases = []
    for mode in READ_MODES:
        cases += [
            ("missing input", good_a, good_b, [missing, B, C], 2, mode, f"open '{missing}' failed", "x86"),
            ("shape mismatch", matrix_bytes(4, 3, [1.0] * 12), matrix_bytes(5, 1, [1.0] * 5), [A, B, C], 2, mode,
             "mismatch (need A.cols==B.rows)", "x86"),
            ("output folder missing", good_a, good_b, [A, B, no_dir], 3, mode, f"open '{no_dir}' for writing failed",
             "x86"),
            ("output device full", good_a, good_b, [A, B, "/dev/full"], 2, mode, "fclose('/dev/full') failed", "x86"),
        ]
    # The scatter's counts and offsets are 32-bit: a block of 2^31 elements
    # (one rank, 65536 x 32768) and a block starting at element 2^31 (three
    # ranks of 32768 rows of 32768). Sparse files, which rank 0 maps before
    # the check: under the emulator without reading a page.
    cases += [
        ("2^31-element block", (65536, 32768), limit_b, [A, B, C], 1, None, "exceeds MPI int on rank 0",
         "x86-emulated"),
        ("block at element 2^31", (98304, 32768), limit_b, [A, B, C], 3, None, "exceeds MPI int on rank 2",
         "x86-emulated"),
    ]
    for name, a, b, args, p, mode, said, reference in cases:
        what = f"{name}, p={p}, {mode_name(mode)}"
        if isinstance(a, tuple):
            sparse_matrix(A, *a)
        else:
            write(A, a)
        write(B, b)
        results = {}
        for arch in (reference, "arm"):
            if os.path.exists(C):
                os.unlink(C)
            r = run.job(run.fan(p, args, arch), mode, f"{what} ({arch})")
            if r is None:
                break
            rc, stdout, stderr = r
            own, notices = launcher_notices(stderr)
            results[arch] = (rc, stdout, own, notices, os.path.exists(C))
        os.unlink(A)  # the sparse ones are 16 and 24 GiB to a reader
        if len(results) != 2:
            continue
        x, y = results[reference], results["arm"]
        where = "the x86-64 build" + (" (run through qemu-x86_64)" if reference == "x86-emulated" else "")
        # Both failing the same wrong way would prove nothing.
        if not run.check(x[0] == 1 and any(said in line for line in x[2]), f"{what}: the x86-64 reference fails as it should",
                         f"status {x[0]}, its lines {x[2]}"):
            continue
        differ = [f"{aspect}: {b!r} against {a!r}"
                  for aspect, a, b in zip(("status", "stdout", "stderr lines", "launcher notices", "C written"), x, y)
                  if a != b]
        run.check(not differ, f"{what}: status {y[0]}, {len(y[2])} stderr line(s), {len(y[3])} launcher notice(s), "
                  f"{'a' if y[4] else 'no'} C, as with {where}", "; ".join(differ))


def main(argv):
    if len(argv) != 4:
        print("usage: rowdotfan_arm.py X86_BIN_DIR ARM_BIN_DIR SYSROOT", file=sys.stderr)
        return 2
    x86_bin, arm_bin, sysroot = (os.path.abspath(a) for a in argv[1:])
    for f in (os.path.join(x86_bin, "rowdot"), os.path.join(x86_bin, "rowdotfan"), os.path.join(x86_bin, "gridfill"),
              os.path.join(arm_bin, "rowdotfan")):
        if not os.access(f, os.X_OK):
            print(f"error: no program {f}", file=sys.stderr)
            return 2
    if not os.path.exists(os.path.join(sysroot, "lib/ld-linux-aarch64.so.1")):
        print(f"error: {sysroot} is no arm64 sysroot (made by arm_mpi_sysroot.py)", file=sys.stderr)
        return 2
    bounded_jobs.stop_on_signals()
    work = None
    try:
        work = tempfile.mkdtemp(prefix="rowdot-armfan-")
        run = Run(x86_bin, arm_bin, sysroot, work)
        same_results(run)
        failures(run)
    finally:
        bounded_jobs.end_all()
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{run.passed} passed, {run.failed} failed, {run.jobs} jobs"
          + (f", {len(run.retries)} run again after a launcher glitch: {'; '.join(run.retries)}" if run.retries else ""))
    return 0 if run.failed == 0 and run.passed > 0 else 1


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except bounded_jobs.Stopped as e:
        print(f"rowdotfan_arm: stopped by {e}; its jobs and files are gone", file=sys.stderr)
        sys.exit(130 if e.signum == 2 else 143)
    except Exception as e:  # noqa: BLE001 - one line, never a traceback
        print(f"error: rowdotfan_arm: {e}", file=sys.stderr)
        sys.exit(1)
