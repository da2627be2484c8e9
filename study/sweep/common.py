"""What the study tool's modules share: the names of the study's records
and files, the one-line refusal, what an entry of --out is when it is not a
file, and reading a text file that may be missing."""
import hashlib
import os
import stat

SCHEMA = "rowdot-study"
SCHEMA_VERSION = 3
TIMING_KEYS = ("total_s", "read_s", "compute_s", "write_s")
PHASES = ("read_s", "compute_s", "write_s")
# launcher_s: what the study waited for beyond the program's own total_s
# (starting the launcher and the ranks, MPI set-up and tear-down).
STAT_KEYS = TIMING_KEYS + ("wall_s", "launcher_s")
STATS = ("min", "median", "mean", "max", "std", "cv")
# --peer: the program each peer runs (built where its library is at hand).
PEERS = {"blas": "rowdot-blas"}
# How far a peer's C is from rowdot's: elements that differ, and the
# distance in units in the last place of each element (median, largest).
DIFF_KEYS = ("elements_differing", "ulps_median", "ulps_max")
RUN_FIELDS = (("program", "p", "read", "m", "n", "repetition", "kind", "launcher", "started")
              + STAT_KEYS + ("peer_kernel",) + DIFF_KEYS + ("status", "reason"))
SUMMARY_FIELDS = (("program", "p", "read", "m", "n", "bytes_A", "runs")
                  + tuple(f"{k}_{s}" for k in STAT_KEYS for s in STATS)
                  + ("compute_GBps", "machine_GBps", "compute_pct_of_machine",
                     "compute_GBps_best", "machine_GBps_best", "compute_pct_of_machine_best", "machine_processes",
                     "speedup_wall", "efficiency_wall", "speedup_compute", "efficiency_compute",
                     "speedup_total", "efficiency_total")
                  # Each phase on one host against its own limit: the read
                  # against copying A at the machine's copy rate, the write
                  # against a plain write of C's bytes in the same rounds.
                  + ("copy_GBps", "read_s_copying", "read_pct_of_copy", "write_s_plain", "write_pct_of_plain")
                  # What the network allowed, where the ranks span hosts.
                  + ("hosts_spanned", "link_GBps", "link_latency_us", "read_s_predicted", "read_pct_of_link",
                     "write_s_predicted", "write_pct_of_link")
                  # A peer's distance from rowdot's C, over its timed runs.
                  + DIFF_KEYS + ("peer_kernel", "flags"))
FIGURES = ("scaling", "speedup", "cost")
# Everything a study writes into --out: what --force may replace.
STUDY_FILES = (("runs.csv", "summary.csv", "study.json", "index.html")
               + tuple(f"{f}.{ext}" for f in FIGURES for ext in ("png", "svg")))
PROGRAMS = ("gridfill", "rowdot", "rowdotfan", "rowdot-info", "rowdot-stream", "rowdot-link")


class Refusal(Exception):
    """A reason not to start or not to go on, said in one line."""


# The study writes only regular files into --out: an entry of another kind
# under a study file's name is someone else's, whatever its name says.
KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a fifo"),
         (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket"))


def file_record(path):
    """What a study records of a regular file it wrote, to know it again:
    its size and SHA-256; None where it cannot be read."""
    try:
        with open(path, "rb") as f:
            return {"bytes": os.fstat(f.fileno()).st_size, "sha256": hashlib.file_digest(f, "sha256").hexdigest()}
    except OSError:
        return None


def not_a_file(path):
    """What path is when it is there and not a regular file ("a folder",
    "a symbolic link", ...), told without following a link; "" for a
    regular file or nothing at all."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return ""
    if stat.S_ISREG(mode):
        return ""
    return next((kind for test, kind in KINDS if test(mode)), "not a regular file")


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""
