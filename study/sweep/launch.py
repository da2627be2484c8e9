"""Starting the programs and reading what they say: the launcher that
belongs to their MPI, a run stopped with everything it started, the TIMING
line, and why a run failed or was not one job of the ranks asked for."""
import dataclasses
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import time

from .common import TIMING_KEYS, Refusal

# Which MPI a launcher or a library belongs to, from what it says of itself.
# Intel MPI derives from MPICH and names it too, so it is asked first.
MPI_FAMILIES = (("Intel MPI", r"Intel\(R\) MPI"), ("Open MPI", r"Open MPI|OpenRTE"), ("MPICH", r"MPICH|HYDRA"))


@dataclasses.dataclass(frozen=True)
class Programs:
    """Each program's path, taken once --bin has been checked: every run
    and measurement takes the programs from the one folder that was checked."""
    gridfill: str
    rowdot: str
    rowdotfan: str
    info: str
    stream: str
    link: str
    blas: str  # there only where the suite was built with OpenBLAS


def programs_in(folder):
    return Programs(gridfill=os.path.join(folder, "gridfill"), rowdot=os.path.join(folder, "rowdot"),
                    rowdotfan=os.path.join(folder, "rowdotfan"), info=os.path.join(folder, "rowdot-info"),
                    stream=os.path.join(folder, "rowdot-stream"), link=os.path.join(folder, "rowdot-link"),
                    blas=os.path.join(folder, "rowdot-blas"))


def parse_timing(stdout):
    """The key=value pairs of the first TIMING line in a program's stdout, or None."""
    for line in stdout.splitlines():
        if line.startswith("TIMING "):
            pairs = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
            try:
                values = {k: float(pairs[k]) for k in TIMING_KEYS}
                values.update({k: int(pairs[k]) for k in ("m", "n")})
                values["p"] = int(pairs.get("p", 1))
            except (KeyError, ValueError):
                return None
            return values
    return None


# The programs' own diagnostics: "Rank0: ...", "Rank 3: ...", "Error: ...".
PROGRAM_LINE = re.compile(r"^(Rank ?\d+|Error): ")


def failure_line(stderr):
    """Why a run failed, in one line: the program's own first diagnostic
    where it printed one, else the first line anything printed. A launcher's
    notices share the stream and may come before, between or after the
    ranks' lines, in no fixed order."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    for line in lines:
        if PROGRAM_LINE.match(line):
            return line
    return lines[0] if lines else "no TIMING line"


def check_ranks(stdout, requested):
    """Why a successful run's report is not one job of `requested` ranks, or
    "" when it is. A launcher of another MPI starts each rank as a lone
    one-rank job: every one of them prints its own TIMING line with p=1."""
    lines = [line for line in stdout.splitlines() if line.startswith("TIMING ")]
    timing = parse_timing(stdout)
    if timing is None:
        return "no readable TIMING line"
    if len(lines) > 1:
        return (f"{len(lines)} TIMING lines of p={timing['p']} instead of one job of {requested} ranks: "
                f"the launcher does not start this build's MPI jobs")
    if timing["p"] != requested:
        return f"reported p={timing['p']} instead of {requested}"
    return ""


def mpi_family(text):
    for name, pattern in MPI_FAMILIES:
        if re.search(pattern, text or ""):
            return name
    return None


def launcher_command(launcher, extra, max_ranks, mpi_library, cores):
    """The launcher with the arguments it needs here, or Refusal when it is
    missing or belongs to another MPI than the programs (whose ranks would
    then run as separate one-rank jobs). Open MPI's mpirun must be allowed
    to run as root and to start more ranks than cores; MPICH's Hydra needs
    neither and refuses those flags; srun must be told the process-management
    interface of the programs' MPI, or an MPICH build silently runs as
    separate one-rank jobs."""
    if shutil.which(launcher) is None:
        raise Refusal(f"launcher '{launcher}' not found (neither a program on PATH nor an executable path)")
    built_with = mpi_family(mpi_library)
    if built_with is None:
        raise Refusal(f"cannot tell which MPI the programs use (rowdot-info says: {mpi_library!r})")
    cmd = [launcher] + shlex.split(extra)
    if os.path.basename(launcher) == "srun":
        if not any(a.startswith("--mpi") for a in cmd):
            interface = {"Open MPI": "pmix", "MPICH": "pmi2"}.get(built_with)
            if interface is None:
                raise Refusal(f"no srun --mpi= known for {built_with}: give it with --mpirun-args")
            cmd.append(f"--mpi={interface}")
        return cmd
    try:
        r = subprocess.run([launcher, "--version"], capture_output=True, text=True, timeout=60)
        says = r.stdout + r.stderr
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Refusal(f"launcher '{launcher}' did not answer --version: {e}")
    belongs = mpi_family(says)
    if belongs is None:
        raise Refusal(f"cannot tell which MPI launcher '{launcher}' belongs to: its --version names none of "
                      f"{', '.join(name for name, _ in MPI_FAMILIES)}")
    if belongs != built_with:
        raise Refusal(f"launcher '{launcher}' belongs to {belongs}, but the programs were built with {built_with}: "
                      f"its ranks would run as separate one-rank jobs; use {built_with}'s launcher "
                      f"(or --launcher srun inside a Slurm allocation)")
    if belongs == "Open MPI":
        if os.geteuid() == 0 and "--allow-run-as-root" not in cmd:
            cmd.append("--allow-run-as-root")
        if max_ranks > cores and "--oversubscribe" not in cmd and "--hostfile" not in cmd:
            cmd.append("--oversubscribe")
    return cmd


def rank_flag(cmd):
    return "-n" if os.path.basename(cmd[0]) == "srun" else "-np"


def run_command(cmd, timeout, extra_env=None, unset=()):
    """Runs cmd in a session of its own, so that on a timeout or an
    interrupt the launcher and everything it started are stopped by its
    process group (SIGTERM, then SIGKILL), with extra_env added to the
    environment and the variables named in unset taken out. Returns (status,
    stdout, stderr, seconds); status -1 after a timeout. An interrupt is
    passed on."""
    env = None
    if extra_env or unset:
        env = {k: v for k, v in dict(os.environ, **(extra_env or {})).items() if k not in unset}
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err, time.monotonic() - t0
    except subprocess.TimeoutExpired:
        stop_group(proc)
        return -1, "", f"timed out after {timeout:g} s", time.monotonic() - t0
    except BaseException:
        stop_group(proc)
        raise


def stop_group(proc):
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.communicate(timeout=wait)
            break
        except subprocess.TimeoutExpired:
            continue


def run_json(cmd, timeout):
    """A companion program's last JSON line, or (None, why not)."""
    try:
        status, out, err, _ = run_command(cmd, timeout)
    except OSError as e:
        return None, str(e)
    if status != 0:
        return None, f"status {status}: {err.strip()}"
    try:
        return json.loads(out.strip().splitlines()[-1]), None
    except (ValueError, IndexError) as e:
        return None, f"unreadable output ({e}): {out!r}"
