"""An arm64 sysroot holding Debian's Open MPI of the host's own version, for
building rowdotfan for aarch64 and running its ranks under qemu.

Usage: arm_mpi_sysroot.py
Prints the sysroot's path on stdout (and nothing else there). Exits 0; 77
with a `SKIPPED: ` line on stderr where the packages cannot be had (no network, or the mirror no longer carries the
host's version); 1 on any other failure.

Debian's arm64 Open MPI cannot be installed beside the amd64 one, and the
machine's package database is not ours to change: the packages are fetched
with a private apt state (arm64 only, an empty dpkg status, copies of the
machine's source lists) and unpacked with dpkg-deb -x. The host's mpirun is
the ranks' PMIx server, so the arm64 libopenmpi3 must be the host's version
exactly; the rest of the run-time closure comes at the mirror's current
versions. The result is cached per version in
${XDG_CACHE_HOME:-~/.cache}/rowdot/arm64-openmpi-VERSION: made in a
temporary folder beside it under a lock, and renamed into place only once
complete, so a reader never sees half a sysroot."""
import fcntl
import glob
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The helper beside this script, without leaving compiled files in the tree.
sys.dont_write_bytecode = True
import bounded_jobs  # noqa: E402

# Besides libopenmpi3's own closure: the C++ run time the program links.
RUNTIME_ROOTS = ["libopenmpi3", "libstdc++6"]
# Generous: a slow mirror on a loaded machine; a hung one is cut off.
APT_SECONDS = 600
LOCK_WAIT_SECONDS = 1800
MARKER = ".rowdot-sysroot"


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def host_openmpi_version():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libopenmpi3:amd64"], capture_output=True, text=True)
    version = r.stdout.strip() if r.returncode == 0 else ""
    if not version:
        raise Failure("libopenmpi3:amd64 is not installed (scripts/deps.sh installs it)")
    return version


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "rowdot")


def complete(sysroot, version):
    try:
        with open(os.path.join(sysroot, MARKER)) as f:
            return f.readline().strip() == f"libopenmpi3 {version}"
    except OSError:
        return False


def tail(path, lines=3):
    with open(path, errors="replace") as f:
        text = [line.rstrip() for line in f if line.strip()]
    return " / ".join(text[-lines:])


def apt(work, args, what, cwd=None):
    """One apt command with the private state; Skip when it fails: apt fails
    where the network or the mirror cannot give what is asked."""
    out, err = os.path.join(work, "apt.out"), os.path.join(work, "apt.err")
    env = dict(os.environ, APT_CONFIG=os.path.join(work, "apt.conf"), DEBIAN_FRONTEND="noninteractive")
    rc = bounded_jobs.run(args, APT_SECONDS, out, err, env=env, cwd=cwd)
    if rc in (124, 137):
        raise Skip(f"{what}: apt did not finish in {APT_SECONDS} s")
    if rc != 0:
        raise Skip(f"{what}: {tail(err) or tail(out) or f'apt status {rc}'}")
    with open(out, errors="replace") as f:
        return f.read()


def private_apt(work):
    """apt.conf and source lists for an arm64-only apt of our own."""
    for d in ("state/lists/partial", "cache/archives/partial", "sources.list.d", "debs"):
        os.makedirs(os.path.join(work, d))
    open(os.path.join(work, "state/status"), "w").close()
    sources = sorted(glob.glob("/etc/apt/sources.list.d/*.list") + glob.glob("/etc/apt/sources.list.d/*.sources"))
    if os.path.exists("/etc/apt/sources.list"):
        sources.append("/etc/apt/sources.list")
    for i, src in enumerate(sources):
        name = os.path.basename(src)
        shutil.copyfile(src, os.path.join(work, "sources.list.d", f"{i:02d}-{name}" if name != "sources.list"
                                          else f"{i:02d}-sources.list"))
    # apt drops to the _apt user for downloads when it runs as root, and that
    # user may not reach a folder under root's home.
    sandbox = pwd.getpwuid(os.getuid()).pw_name
    with open(os.path.join(work, "apt.conf"), "w") as f:
        f.write(f'''APT::Architecture "arm64";
APT::Architectures {{ "arm64"; }};
Dir::State "{work}/state";
Dir::State::status "{work}/state/status";
Dir::Cache "{work}/cache";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "{work}/sources.list.d";
APT::Install-Recommends "false";
APT::Sandbox::User "{sandbox}";
''')


def closure(work):
    text = apt(work, ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                      "--no-breaks", "--no-replaces", "--no-enhances"] + RUNTIME_ROOTS,
               "the arm64 run-time closure of libopenmpi3")
    names = set()
    for line in text.splitlines():
        # Package names start a line; virtual packages are in angle brackets.
        if line and not line[0].isspace() and not line.startswith("<"):
            names.add(line.strip().split(":")[0])
    if "libopenmpi3" not in names:
        raise Skip("the mirror's arm64 indices have no libopenmpi3")
    return sorted(names - {"libopenmpi3", "libopenmpi-dev"})


def build(work, version):
    private_apt(work)
    apt(work, ["apt-get", "-q", "update"], "apt-get update for arm64")
    # apt-get update says a failed fetch with a warning and status 0.
    with open(os.path.join(work, "apt.err"), errors="replace") as f:
        failed = [line.strip() for line in f if "Failed to fetch" in line]
    if failed:
        raise Skip(f"apt-get update for arm64: {failed[0]}")
    debs = os.path.join(work, "debs")
    apt(work, ["apt-get", "-q", "download"] + closure(work) + [f"libopenmpi3={version}", f"libopenmpi-dev={version}"],
        f"downloading the arm64 packages (Open MPI {version})", cwd=debs)
    sysroot = os.path.join(work, "sysroot")
    os.mkdir(sysroot)
    files = sorted(glob.glob(os.path.join(debs, "*.deb")))
    got = {}
    for deb in files:
        out, err = os.path.join(work, "dpkg.out"), os.path.join(work, "dpkg.err")
        if bounded_jobs.run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"], 60, out, err) != 0:
            raise Failure(f"dpkg-deb -f {os.path.basename(deb)}: {tail(err)}")
        with open(out) as f:
            fields = dict(line.split(": ", 1) for line in f.read().splitlines() if ": " in line)
        got[fields.get("Package")] = fields.get("Version")
        if fields.get("Architecture") not in ("arm64", "all"):
            raise Failure(f"{os.path.basename(deb)} is for {fields.get('Architecture')}, not arm64")
        if bounded_jobs.run(["dpkg-deb", "-x", deb, sysroot], 300, out, err) != 0:
            raise Failure(f"dpkg-deb -x {os.path.basename(deb)}: {tail(err)}")
    for pkg in ("libopenmpi3", "libopenmpi-dev"):
        if got.get(pkg) != version:
            raise Failure(f"downloaded {pkg} {got.get(pkg)}, not {version}")
    om = os.path.join(sysroot, "usr/lib/aarch64-linux-gnu/openmpi")
    for need in ("lib/libmpi.so", "include/mpi.h"):
        if not os.path.exists(os.path.join(om, need)):
            raise Failure(f"the unpacked Open MPI has no {need}")
    with open(os.path.join(sysroot, MARKER), "w") as f:
        f.write(f"libopenmpi3 {version}\n")
        for pkg in sorted(got):
            f.write(f"{pkg} {got[pkg]}\n")
    return sysroot, len(files)


def main():
    bounded_jobs.stop_on_signals()
    version = host_openmpi_version()
    root = cache_root()
    name = "arm64-openmpi-" + re.sub(r"[^A-Za-z0-9.+~-]", "_", version)
    target = os.path.join(root, name)
    if complete(target, version):
        print(target)
        return 0
    os.makedirs(root, exist_ok=True)
    work = None
    with open(os.path.join(root, name + ".lock"), "w") as lock:
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise Failure(f"another run has held {lock.name} for {LOCK_WAIT_SECONDS} s")
                time.sleep(1)
        # Another run may have made it while this one waited.
        if complete(target, version):
            print(target)
            return 0
        try:
            # A folder of this name is only ever a run of this script's, and
            # runs of it build only under the lock held here: one left now
            # is from a run that was killed outright.
            for stale in glob.glob(os.path.join(root, f".building-{name}-*")):
                shutil.rmtree(stale, ignore_errors=True)
            if os.path.lexists(target):
                # Incomplete: never renamed into place by this script, which
                # renames only what is complete. Not ours to delete.
                raise Failure(f"{target} exists but is not a complete sysroot: remove it by hand")
            work = tempfile.mkdtemp(prefix=f".building-{name}-", dir=root)
            started = time.monotonic()
            sysroot, count = build(work, version)
            os.rename(sysroot, target)
            print(f"arm64 sysroot for Open MPI {version}: {count} packages unpacked into {target} "
                  f"in {time.monotonic() - started:.0f} s", file=sys.stderr)
        finally:
            bounded_jobs.end_all()
            if work is not None:
                shutil.rmtree(work, ignore_errors=True)
    print(target)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Skip as e:
        print(f"SKIPPED: rowdotfan on aarch64: the arm64 Open MPI packages cannot be had ({e})", file=sys.stderr)
        sys.exit(77)
    except Failure as e:
        print(f"error: arm64 sysroot: {e}", file=sys.stderr)
        sys.exit(1)
    except bounded_jobs.Stopped as e:
        print(f"arm64 sysroot: stopped by {e}", file=sys.stderr)
        sys.exit(130 if e.signum == 2 else 143)
    except Exception as e:  # noqa: BLE001 - one line, never a traceback
        print(f"error: arm64 sysroot: {e}", file=sys.stderr)
        sys.exit(1)
