"""What the study tool's modules share: the names of the study's records
and files, the one-line refusal, and reading a text file that may be
missing."""

SCHEMA = "rowdot-study"
SCHEMA_VERSION = 2
TIMING_KEYS = ("total_s", "read_s", "compute_s", "write_s")
PHASES = ("read_s", "compute_s", "write_s")
# launcher_s: what the study waited for beyond the program's own total_s
# (starting the launcher and the ranks, MPI set-up and tear-down).
STAT_KEYS = TIMING_KEYS + ("wall_s", "launcher_s")
STATS = ("min", "median", "mean", "max", "std", "cv")
RUN_FIELDS = (("program", "p", "read", "m", "n", "repetition", "kind", "launcher", "started")
              + STAT_KEYS + ("status", "reason"))
SUMMARY_FIELDS = (("program", "p", "read", "m", "n", "bytes_A", "runs")
                  + tuple(f"{k}_{s}" for k in STAT_KEYS for s in STATS)
                  + ("compute_GBps", "machine_GBps", "compute_pct_of_machine",
                     "compute_GBps_best", "machine_GBps_best", "compute_pct_of_machine_best",
                     "speedup_wall", "efficiency_wall", "speedup_compute", "efficiency_compute",
                     "speedup_total", "efficiency_total", "flags"))
FIGURES = ("scaling", "speedup", "cost")
# Everything a study writes into --out: what --force may replace.
STUDY_FILES = (("runs.csv", "summary.csv", "study.json", "index.html")
               + tuple(f"{f}.{ext}" for f in FIGURES for ext in ("png", "svg")))
PROGRAMS = ("gridfill", "rowdot", "rowdotfan", "rowdot-info", "rowdot-stream")


class Refusal(Exception):
    """A reason not to start or not to go on, said in one line."""


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""
