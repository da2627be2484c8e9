"""The command line: every option read and checked into plain values, the
suite's version, where the programs are by default, and how the study was
started, to record it."""
import argparse
import math
import os
import re
import shlex
import sys
import time

from .common import PEERS, Refusal, read_text

# What --help says of the tool.
DESCRIPTION = """Scaling study: the same problems at several sizes and rank counts, repeated.

For each size, gridfill makes A and B once; rowdot and rowdotfan (for each p)
run --warmup times untimed and then --reps times each, in interleaved rounds;
every result must be byte-identical to rowdot's, and every rowdotfan run must
report one job of the p ranks asked for. Before the first size, between sizes
of a long study and after the last, rowdot-stream measures the machine's read
bandwidth with 1 process and with each p.

Writes to --out (a new or empty folder; --force replaces a study written
there before, and nothing else), all at once when every file is written, so
that an interrupted study leaves either all of it or none:
  runs.csv       every run: when it started, warm-ups marked, its status and
                 why it failed
  summary.csv    per configuration: min/median/mean/max/standard deviation/CV
                 of each phase, of the process wall time and of the launcher's
                 share; compute bandwidth against the machine's (median against
                 median, best against best); speedup and efficiency against
                 rowdot; flags for what makes a figure doubtful
  study.json     when, how and on what the study ran, every machine
                 measurement, and the summary
  scaling, speedup, cost (.png and .svg)   the figures
  index.html     one page with all of it, linking the files
Scratch matrices live in a private folder that is removed at the end, also
after a failure or an interrupt.
Exit status: 0 when every run and measurement succeeded and matched, 1
otherwise (one line on stderr for a refused start), 130 when interrupted (the
last line says whether the study was complete and is in place).
"""


def suite_version():
    """An installed copy carries the version it was installed with; a
    source checkout reads it from the top-level CMakeLists.txt."""
    version = "@PROJECT_VERSION@"
    if not version.startswith("@"):
        return version
    text = read_text(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt"))
    found = re.search(r"project\(\s*\S+\s+VERSION\s+([0-9][0-9.]*)", text)
    return found.group(1) if found else "unknown"


def default_bin(script):
    """Installed as bin/rowdot-sweep, or as the build's bin/rowdot-sweep, the
    programs are beside it; run as scripts/sweep.py of a checkout, they are
    in the checkout's build/bin. script: the file that was run, by its
    absolute path (the package itself may be anywhere, or inside it)."""
    here = os.path.dirname(script)
    if os.path.basename(script) != "sweep.py":
        return here
    return os.path.normpath(os.path.join(here, "..", "build", "bin"))


def shown(text):
    """text as it can be printed: bytes that are not UTF-8 (which Python
    keeps as lone surrogates) as \\xNN."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def is_utf8(text):
    try:
        text.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


# ASCII only: int() and float() also take other scripts' digits, "1_000"
# and surrounding blanks, none of which a user means as a count.
WHOLE = re.compile(r"[0-9]+", re.ASCII)
DECIMAL = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?", re.ASCII)
SIZE = re.compile(r"([0-9]+)[xX]([0-9]+)", re.ASCII)
# Longer than any run should take, and short enough for the clocks and
# poll() the timeouts are handed to.
MAX_TIMEOUT = 7 * 24 * 3600
# The largest buffer rowdot-stream accepts.
MAX_STREAM_MIB = 1 << 30


def whole_number(option, text, low, high=None):
    if not WHOLE.fullmatch(text) or int(text) < low or (high is not None and int(text) > high):
        bounds = f"{option} >= {low}" if high is None else f"{low} <= {option} <= {high}"
        raise Refusal(f"{option} '{shown(text)}': need {bounds}, a whole number")
    return int(text)


def finite_number(option, text, low, unit, strict=False, high=None):
    """A decimal number from low (above it when strict) up to high."""
    value = float(text) if DECIMAL.fullmatch(text) else math.nan
    if not (math.isfinite(value) and (value > low if strict else value >= low) and (high is None or value <= high)):
        bounds = f"{option} {'>' if strict else '>='} {low:g}" + (f" and <= {high:g}" if high is not None else "")
        raise Refusal(f"{option} '{shown(text)}': need {bounds}, a finite number{unit}")
    return value


def parse_size(text):
    found = SIZE.fullmatch(text)
    if not found or int(found[1]) < 1 or int(found[2]) < 1:
        raise ValueError(f"'{shown(text)}' is not a size; a size must look like 4096x2048 (m x n, whole numbers "
                         f"from 1)")
    return int(found[1]), int(found[2])


def parse_list(option, text, parse, what):
    """A comma-separated list, every item parsed, none repeated."""
    if not text:
        raise Refusal(f"{option} '': need at least one {what}")
    items = []
    for item in text.split(","):
        try:
            value = parse(item)
        except ValueError as e:
            raise Refusal(f"{option} '{shown(text)}': {e}")
        if value in items:
            raise Refusal(f"{option} '{shown(text)}': {item} is named twice (every {what} is run once per round)")
        items.append(value)
    return items


def parse_ranks(item):
    if not WHOLE.fullmatch(item) or int(item) < 1:
        raise ValueError(f"'{shown(item)}' is not a rank count; rank counts are whole numbers >= 1")
    return int(item)


def node_ranks(cores):
    """The rank counts a study of one node takes by default: 1, 2, 4, ...
    below the host's cores, and the cores themselves."""
    ranks, p = [], 1
    while p < cores:
        ranks.append(p)
        p *= 2
    return ranks + [max(cores, 1)]


# Launcher arguments that place ranks on other hosts (Open MPI's and
# MPICH's spellings).
HOST_OPTIONS = ("--hostfile", "-hostfile", "--machinefile", "-machinefile", "-f", "--host", "-host", "-H",
                "-hosts", "--hosts")


def spans_hosts(launcher, mpirun_args):
    """Whether rowdotfan's ranks may run on other hosts than this one: under
    srun, or with a host list among the launcher's arguments."""
    if os.path.basename(launcher) == "srun":
        return True
    return any(a.split("=")[0] in HOST_OPTIONS for a in shlex.split(mpirun_args))


def parse_args(argv, script, prog="rowdot-sweep"):
    ap = argparse.ArgumentParser(prog=prog, description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)

    def refuse(message):
        raise Refusal(f"{message} (--help lists the options)")
    ap.error = refuse
    # Every value is taken as text and checked below, so that a refusal
    # names the option and the value in the tool's own words.
    ap.add_argument("--version", action="version", version=f"rowdot-sweep (rowdot suite) {suite_version()}")
    ap.add_argument("--sizes", default="4096x4096,8192x4096,8192x8192",
                    help="comma-separated m x n sizes of A (default: %(default)s)")
    ap.add_argument("--ranks", default=None,
                    help="comma-separated rank counts for rowdotfan (default: 1, 2, 4, ... up to this host's cores, "
                         "and the cores themselves: the whole node)")
    ap.add_argument("--warmup", default="1", help="untimed runs of each configuration first (default: %(default)s)")
    ap.add_argument("--reps", default="5", help="timed runs of each configuration (default: %(default)s)")
    ap.add_argument("--cv-limit", default="0.10",
                    help="flag a configuration whose coefficient of variation (std / mean) of compute, total or "
                         "wall time is above this (default: %(default)s)")
    ap.add_argument("--out", default=None,
                    help="output folder, new or empty (default: sweep-DATE-TIME)")
    ap.add_argument("--force", action="store_true",
                    help="replace the study in --out, recognised by its study.json; nothing else there is touched, "
                         "and the earlier study goes only once the new one is complete")
    ap.add_argument("--scratch", default=None,
                    help="an existing folder where the private folder for the generated matrices goes; every rank "
                         "must see it with --read collective (default: inside --out)")
    ap.add_argument("--launcher", default="mpirun",
                    help="what starts rowdotfan: mpirun (Open MPI), mpiexec.mpich (MPICH), srun (inside a Slurm "
                         "allocation; --mpi= follows the MPI the programs were built with), or a path; it must "
                         "belong to the programs' MPI (default: %(default)s)")
    ap.add_argument("--mpirun-args", default="", help="extra launcher arguments, e.g. '--hostfile hosts'")
    ap.add_argument("--bin", default=None,
                    help=f"folder holding the programs and rowdot-info, rowdot-stream (default: {default_bin(script)})")
    ap.add_argument("--read", default=None,
                    help="how rowdotfan reads A: scatter (rank 0 reads and scatters), collective (every rank reads "
                         "its own rows, ROWDOTFAN_READ=collective), or both, side by side (default: both where "
                         "every rank runs on this host; scatter under srun or with a host list in --mpirun-args, "
                         "where the other hosts may not see the files)")
    ap.add_argument("--peer", default=None,
                    help="also run, in the same rounds, what a user with many cores would run instead: blas, "
                         "rowdot-blas (the mapped file and OpenBLAS's cblas_dgemv) on 1 thread and on each p; its "
                         "result is not held to rowdot's bytes, and how far it differs is reported (default: none)")
    ap.add_argument("--stream-mib", default=None,
                    help="MiB each process streams to measure the machine's bandwidth (default: rowdot-stream's "
                         "own, 256 or 4x the last-level cache, whichever is larger)")
    ap.add_argument("--stream-every", default="60",
                    help="the machine is measured before, between and after the sizes; measure it also between "
                         "rounds of one size once this many seconds have passed since the last measurement "
                         "(default: %(default)s)")
    ap.add_argument("--timeout", default="600",
                    help=f"seconds before one run is stopped, at most {MAX_TIMEOUT} (default: %(default)s)")
    args = ap.parse_args(argv)
    # Names and values are recorded as text (study.json, the page).
    for option, value in vars(args).items():
        if isinstance(value, str) and not is_utf8(value):
            raise Refusal(f"--{option.replace('_', '-')} '{shown(value)}' is not valid UTF-8 text: the study "
                          f"records its options as text")
    if args.peer is not None and args.peer not in PEERS:
        raise Refusal(f"--peer '{shown(args.peer)}': need {', '.join(PEERS)}")
    args.peer = args.peer or ""
    args.sizes = parse_list("--sizes", args.sizes, parse_size, "size")
    args.ranks = (parse_list("--ranks", args.ranks, parse_ranks, "rank count") if args.ranks is not None
                  else node_ranks(os.cpu_count() or 1))
    args.warmup = whole_number("--warmup", args.warmup, 0)
    args.reps = whole_number("--reps", args.reps, 1)
    args.cv_limit = finite_number("--cv-limit", args.cv_limit, 0, "")
    if args.stream_mib is not None:
        args.stream_mib = whole_number("--stream-mib", args.stream_mib, 1, MAX_STREAM_MIB)
    args.stream_every = finite_number("--stream-every", args.stream_every, 0, " of seconds")
    args.timeout = finite_number("--timeout", args.timeout, 0, " of seconds", strict=True, high=MAX_TIMEOUT)
    if args.read is None:
        try:
            args.read = "scatter" if spans_hosts(args.launcher, args.mpirun_args) else "both"
        except ValueError:
            args.read = "scatter"  # refused below, with its reason
    if args.read not in ("scatter", "collective", "both"):
        raise Refusal(f"--read '{shown(args.read)}': need scatter, collective or both")
    for option in ("out", "scratch", "bin", "launcher"):
        if getattr(args, option) == "":
            raise Refusal(f"--{option} '': need a {'program' if option == 'launcher' else 'folder'}")
    if args.scratch is not None and not os.path.isdir(args.scratch):
        raise Refusal(f"--scratch '{args.scratch}' is not an existing folder")
    if args.scratch is not None and not os.access(args.scratch, os.W_OK | os.X_OK):
        raise Refusal(f"--scratch '{args.scratch}': no permission to create a folder there")
    try:
        shlex.split(args.mpirun_args)
    except ValueError:
        raise Refusal(f"--mpirun-args '{args.mpirun_args}': a quotation mark or a backslash is not closed, so it "
                      f"cannot be split into arguments")
    args.out = args.out or time.strftime("sweep-%Y%m%d-%H%M%S")
    args.bin_given, args.bin = args.bin is not None, args.bin or default_bin(script)
    args.read = ["scatter", "collective"] if args.read == "both" else [args.read]
    return args


WRAPPER = "sweep.sh"


def wrapper_of(argv, script):
    """(the wrapper's path, the user's arguments): scripts/sweep.sh starts
    this script with --invoked-as and its own path before the arguments it
    was given, so that the study records the command the user typed. Only
    the sweep.sh beside this script is believed."""
    if argv[:1] != ["--invoked-as"]:
        return None, argv
    mine = os.path.join(os.path.dirname(script), WRAPPER)
    if len(argv) < 2 or not os.path.isfile(argv[1]) or not os.path.samefile(argv[1], mine):
        raise Refusal(f"--invoked-as is for {mine} alone")
    return os.path.abspath(argv[1]), argv[2:]


def invocation(argv, wrapper, script):
    """How to run this study again as it ran: the folder it ran in, the
    program by its absolute path (with the interpreter when the script's
    own first line does not name the one that ran it) and the arguments;
    as a shell line that works from anywhere."""
    try:
        cwd = os.getcwd()
    except FileNotFoundError:
        raise Refusal("the current folder no longer exists: start the study from an existing folder")
    if not is_utf8(cwd):
        raise Refusal(f"the current folder '{shown(cwd)}' is not valid UTF-8 text: the study records where it ran")
    if wrapper:
        program = [wrapper]
    else:
        with open(script, "rb") as f:
            first = f.readline().decode("utf-8", "replace").strip()
        runs_itself = first == f"#!{sys.executable}" and os.access(script, os.X_OK)
        program = [script] if runs_itself else [sys.executable, script]
    return {"cwd": cwd, "argv": program + argv,
            "command": f"cd {shlex.quote(cwd)} && {shlex.join(program + argv)}"}
