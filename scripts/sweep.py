#!/usr/bin/env python3
"""Scaling study: the same problems at several sizes and rank counts, repeated.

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
import argparse
import contextlib
import csv
import datetime
import filecmp
import html
import json
import math
import os
import platform
import re
import resource
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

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
# Which MPI a launcher or a library belongs to, from what it says of itself.
# Intel MPI derives from MPICH and names it too, so it is asked first.
MPI_FAMILIES = (("Intel MPI", r"Intel\(R\) MPI"), ("Open MPI", r"Open MPI|OpenRTE"), ("MPICH", r"MPICH|HYDRA"))


class Refusal(Exception):
    """A reason not to start or not to go on, said in one line."""


# ---------------------------------------------------------------- runs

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


def run_command(cmd, timeout, extra_env=None):
    """Runs cmd in a session of its own, so that on a timeout or an
    interrupt the launcher and everything it started are stopped by its
    process group (SIGTERM, then SIGKILL). Returns (status, stdout, stderr,
    seconds); status -1 after a timeout. An interrupt is passed on."""
    env = dict(os.environ, **extra_env) if extra_env else None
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


# ------------------------------------------------------- the machine

def measure_machine(mpirun, ps, stream_mib, timeout, when, borders=()):
    """One round of rowdot-stream with each process count: a list of
    entries (its JSON, plus when, the sizes whose runs it was taken next to,
    the count asked for and a status), and a list of problems that make the
    round unusable."""
    entries, problems = [], []
    for p in ps:
        cmd = mpirun + [rank_flag(mpirun), str(p), PROG["rowdot-stream"]] + ([str(stream_mib)] if stream_mib else [])
        got, why = run_json(cmd, timeout)
        entry = dict(got or {}, when=when, borders=list(borders), requested_processes=p, status="ok", reason="")
        if got is None:
            entry.update(status="failed", reason=why)
        elif got.get("processes") != p:
            entry.update(status="failed", reason=f"measured with {got.get('processes')} process(es) instead of {p}: "
                                                 f"the launcher does not start this build's MPI jobs")
        elif got.get("llc_bytes") and got["bytes_per_process"] < 4 * got["llc_bytes"]:
            entry["reason"] = (f"buffer of {got['bytes_per_process'] / 2**20:g} MiB per process is under 4x the "
                               f"last-level cache ({got['llc_bytes'] / 2**20:g} MiB): partly served from cache")
        if entry["status"] != "ok":
            problems.append(f"machine bandwidth ({when}) with {p} process(es) failed: {entry['reason']}")
        entries.append(entry)
    return entries, problems


def references_next_to(entries):
    """machine_reference() per process count and size, each from the
    measurements taken next to that size's runs (before, between rounds,
    after): the ceiling a configuration is judged against was measured in
    the same minutes as its runs, not a whole study away."""
    out = {}
    sizes = {size for e in entries for size in e.get("borders", [])}
    for size in sizes:
        m, n = parse_size(size)
        for p, ref in machine_reference([e for e in entries if size in e.get("borders", [])]).items():
            out[(p, m, n)] = ref
    return out


def machine_reference(entries):
    """Per process count, over every valid measurement of the study: the
    median and the best of all passes pooled, the lowest, the spread of the
    passes ((max - min) / median, in %), the drift of the rounds' own
    medians (likewise), and each round."""
    ref = {}
    for e in entries:
        if e["status"] != "ok":
            continue
        r = ref.setdefault(e["processes"], {"passes": [], "rounds": []})
        r["passes"].extend(e.get("GBps_passes") or [e["GBps_median"]])
        r["rounds"].append({"when": e["when"], "GBps_median": e["GBps_median"], "GBps_best": e["GBps_best"],
                            "GBps_min": e.get("GBps_min", e["GBps_median"])})
    out = {}
    for p, r in ref.items():
        med = statistics.median(r["passes"])
        medians = [x["GBps_median"] for x in r["rounds"]]
        out[p] = {"GBps_median": med, "GBps_best": max(r["passes"]), "GBps_min": min(r["passes"]),
                  "spread_pct": 100.0 * (max(r["passes"]) - min(r["passes"])) / med if med > 0 else float("nan"),
                  "drift_pct": 100.0 * (max(medians) - min(medians)) / med if med > 0 else float("nan"),
                  "passes": len(r["passes"]), "rounds": r["rounds"]}
    return out


# ------------------------------------------------------- statistics

def describe(values):
    """min, median, mean, max, sample standard deviation and coefficient of
    variation (std / mean). One value says nothing about how runs vary: its
    CV is NaN (n/a), not 0, which would read as perfectly steady."""
    mean = statistics.fmean(values)
    std = statistics.stdev(values) if len(values) > 1 else 0.0
    return {"min": min(values), "median": statistics.median(values), "mean": mean, "max": max(values),
            "std": std, "cv": std / mean if mean > 0 and len(values) > 1 else float("nan")}


def summarize(runs, machine=None, cv_limit=0.10, reps=None, cores=None, llc_bytes=0):
    """Statistics per (program, p, read, m, n) over the timed runs whose
    status is ok, with flags for what makes a row doubtful. machine maps a
    process count, or (process count, m, n) for the references taken next
    to that size's runs, which are preferred, to either a bandwidth in GB/s
    or a machine_reference() entry."""
    machine = {p: (v if isinstance(v, dict) else {"GBps_median": v, "GBps_best": v, "spread_pct": 0.0,
                                                  "drift_pct": 0.0})
               for p, v in (machine or {}).items()}
    groups = {}
    for r in runs:
        if r["status"] == "ok" and r["kind"] == "timed":
            key = (r["program"], int(r["p"]), r.get("read", ""), int(r["m"]), int(r["n"]))
            groups.setdefault(key, []).append(r)
    rows = []
    for (program, p, read, m, n), group in sorted(
            groups.items(), key=lambda kv: (kv[0][3] * kv[0][4], kv[0][3], kv[0][0] != "rowdot",
                                            kv[0][2] == "collective", kv[0][1])):
        row = {"program": program, "p": p, "read": read, "m": m, "n": n, "bytes_A": 8 * m * n, "runs": len(group)}
        for k in STAT_KEYS:
            # Rows from before the launcher's share was recorded lack it.
            values = [float(r[k]) if k in r else float(r["wall_s"]) - float(r["total_s"]) for r in group]
            for s, v in describe(values).items():
                row[f"{k}_{s}"] = v
        # Bytes of A the kernel streams through, per second of compute; the
        # same statistic on both sides: median against median, best against best.
        ref = machine.get((p, m, n), machine.get(p, {}))
        row["compute_GBps"] = gbps(m, n, row["compute_s_median"])
        row["compute_GBps_best"] = gbps(m, n, row["compute_s_min"])
        row["machine_GBps"] = ref.get("GBps_median", float("nan"))
        row["machine_GBps_best"] = ref.get("GBps_best", float("nan"))
        row["compute_pct_of_machine"] = pct(row["compute_GBps"], row["machine_GBps"])
        row["compute_pct_of_machine_best"] = pct(row["compute_GBps_best"], row["machine_GBps_best"])
        row["flags"] = "; ".join(row_flags(row, ref, cv_limit, reps, cores, llc_bytes))
        row["reference_invalid"] = reference_invalid(row, ref, llc_bytes)
        rows.append(row)
    add_speedup(rows)
    return rows


def gbps(m, n, seconds):
    return 8.0 * m * n / seconds / 1e9 if seconds > 0 else float("nan")


def pct(part, whole):
    return 100.0 * part / whole if whole > 0 and not math.isnan(part) else float("nan")


def above_memory_causes(row, llc_bytes):
    """Why a configuration may read faster than memory can deliver without
    the reference being wrong: its data is in cache, or it is too short to
    time."""
    causes = []
    per_rank = row["bytes_A"] / row["p"]
    if llc_bytes and per_rank <= llc_bytes:
        causes.append(f"A's rows per process ({per_rank / 2**20:.3g} MiB) fit in the last-level cache "
                      f"({llc_bytes / 2**20:.3g} MiB), so compute reads cache, not memory")
    if row["compute_s_median"] < 1e-3:
        causes.append("compute took under 1 ms, too short to time well")
    return causes


def reference_invalid(row, ref, llc_bytes):
    """The reference is meant to be a ceiling. A configuration above it by
    more than the reference's own spread, with nothing in the run to explain
    it, shows that the reference did not catch the machine at its fastest:
    then the reference is what is wrong, and this says so with both
    figures. Empty otherwise."""
    spread = ref.get("spread_pct", 0.0)
    spread = 0.0 if math.isnan(spread) else spread
    pcts = (row["compute_pct_of_machine"], row["compute_pct_of_machine_best"])
    if not any(v > 100 + spread for v in pcts) or above_memory_causes(row, llc_bytes):
        return ""
    return (f"the machine reference for {row['p']} process(es) next to {row['m']}x{row['n']} is not a ceiling: "
            f"{label(row)} computed at {row['compute_GBps']:.3g} GB/s (median; best {row['compute_GBps_best']:.3g}) "
            f"against the reference's {row['machine_GBps']:.3g} GB/s (best {row['machine_GBps_best']:.3g}), "
            f"{row['compute_pct_of_machine']:.0f} % / {row['compute_pct_of_machine_best']:.0f} %, more than its "
            f"passes' spread of {spread:.0f} % above it")


def row_flags(row, ref, cv_limit, reps, cores, llc_bytes):
    """What a reader should doubt in this row, each with its likely cause."""
    flags = []
    over = [v for v in (row["compute_pct_of_machine"], row["compute_pct_of_machine_best"]) if v > 100]
    causes = above_memory_causes(row, llc_bytes)
    if over and causes:
        flags.append(f"above 100 % of the machine (median against median {row['compute_pct_of_machine']:.0f} %, "
                     f"best against best {row['compute_pct_of_machine_best']:.0f} %): " + "; ".join(causes))
    noisy = [(k, row[f"{k}_cv"]) for k in ("compute_s", "total_s", "wall_s") if row[f"{k}_cv"] > cv_limit]
    if noisy:
        flags.append(f"high variation over {row['runs']} runs: CV of "
                     + ", ".join(f"{k.replace('_s', '')} {100 * v:.0f} %" for k, v in noisy))
    if cores and row["p"] > cores:
        flags.append(f"p > cores ({cores}): ranks share cores")
    if reps and row["runs"] < reps:
        flags.append(f"only {row['runs']} of {reps} timed runs succeeded")
    return flags


def add_speedup(rows):
    """Against rowdot of the same size: speedup = rowdot's median / this
    row's, efficiency = speedup / p; of compute alone, of the programs' own
    total_s, and end to end (wall_s, which adds the launcher's start-up)."""
    base = {(r["m"], r["n"]): r for r in rows if r["program"] == "rowdot"}
    for r in rows:
        b = base.get((r["m"], r["n"]))
        for what in ("wall", "compute", "total"):
            mine = r[f"{what}_s_median"]
            s = b[f"{what}_s_median"] / mine if b and mine > 0 else float("nan")
            r[f"speedup_{what}"], r[f"efficiency_{what}"] = s, s / r["p"]


# ------------------------------------------------------- output files

def write_csv(path, fields, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in rows:
            w.writerow({k: csv_value(r[k]) for k in fields})


def csv_value(v):
    """An undefined figure (NaN) is an empty field: spreadsheets and
    readers of the CSV take it as missing, not as a number."""
    if isinstance(v, float):
        return f"{v:.9f}" if math.isfinite(v) else ""
    return v


def label(r):
    if r["program"] == "rowdot":
        return "rowdot"
    return f"rowdotfan p={r['p']}" + (" collective" if r.get("read") == "collective" else "")


def defined(v):
    return isinstance(v, (int, float)) and math.isfinite(v)


def missing_reason(key, row):
    """Why a figure of a summary row is undefined, in words a reader can act on."""
    if key.endswith("_cv"):
        return "one timed run: nothing to vary" if row["runs"] < 2 else "mean time is 0"
    if key.startswith(("speedup_", "efficiency_")):
        basis = key.split("_", 1)[1]
        if not row[f"{basis}_s_median"] > 0:
            return f"{basis}_s median is 0, below the clock's resolution"
        return "rowdot has no successful timed run of this size"
    if key.startswith(("compute_GBps", "compute_pct", "machine_GBps")):
        best = key.endswith("_best")
        if key.startswith("compute_") and not row["compute_s_min" if best else "compute_s_median"] > 0:
            return "compute_s is 0, below the clock's resolution"
        if not defined(row.get("machine_GBps_best" if best else "machine_GBps")):
            return f"no successful machine measurement with {row['p']} process(es)"
        return "no valid machine reference for this p (see the flags)"
    return "not measured"


def summary_line(r):
    """One configuration in the study's log; an undefined figure says n/a
    and why, never nan."""
    cv = (f"CV {100 * r['compute_s_cv']:.0f} %" if defined(r["compute_s_cv"])
          else f"CV n/a: {missing_reason('compute_s_cv', r)}")
    machine = (f"{r['compute_pct_of_machine']:.1f} % of the machine (median/median)"
               if defined(r["compute_pct_of_machine"])
               else f"% of the machine n/a: {missing_reason('compute_pct_of_machine', r)}")
    return (f"{label(r)} {r['m']}x{r['n']}: compute {1e3 * r['compute_s_median']:.3g} ms median ({cv}), "
            f"wall {r['wall_s_median']:.3g} s, {machine}" + (f"  [{r['flags']}]" if r["flags"] else ""))


# Powers of two take the first six, other rank counts the rest in order.
PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22",
           "#7f7f7f", "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5", "#c49c94", "#f7b6d2", "#9edae5",
           "#dbdb8d", "#393b79")


def series_style(program, p, read=""):
    """One colour per program and p in every study: rowdot black, rowdotfan
    by p (powers of two first, then the other counts in order, so that
    p = 1 to 19 all differ); the collective read dashed."""
    if program == "rowdot":
        return {"color": "#222222", "linestyle": "-", "marker": "D"}
    if p & (p - 1) == 0:
        i = p.bit_length() - 1
    else:
        i = 6 + (p - 1) - (p - 1).bit_length()  # the how-manieth count that is not a power of two
    return {"color": PALETTE[i % len(PALETTE)], "linestyle": "--" if read == "collective" else "-",
            "marker": "s" if read == "collective" else "o"}


def tick_text(v, plain):
    """A log axis's label: plain (0.002, 1, 500) when every label of the
    axis is short that way, else in powers of ten (10⁻⁵, 2×10⁻⁵)."""
    if plain:
        return f"{v:g}"
    e = math.floor(math.log10(v) + 1e-9)
    c = round(v / 10 ** e)
    return f"$10^{{{e}}}$" if c == 1 else f"${c}\\times10^{{{e}}}$"


def readable_log_axis(ax, which, values):
    """Log scale with labels where the data is: the limits are the whole
    decades around the values, so a labelled tick sits at each end; each
    decade is labelled (a value is then at most half a decade from a label)
    up to a dozen decades, every second or third beyond; and within one or
    two decades 2 and 5 of each are labelled as well, so that a cluster of
    values inside one decade has labels beside it."""
    import matplotlib.ticker
    values = [v for v in values if defined(v) and v > 0]
    if not values:
        return
    # A value on a whole decade gets the next one too: not drawn on the frame.
    lo = math.floor(math.log10(min(values)) - 0.01)
    hi = math.ceil(math.log10(max(values)) + 0.01)
    step = max(1, math.ceil((hi - lo) / 12))
    lo, hi = step * math.floor(lo / step), step * math.ceil(hi / step)
    labelled = [10.0 ** e for e in range(lo, hi + 1, step)]
    if hi - lo <= 2:
        labelled += [c * 10.0 ** e for e in range(lo, hi) for c in (2, 5)]
    axis = ax.yaxis if which == "y" else ax.xaxis
    # Not autoscaled first: one value would give a range of zero height.
    ax.autoscale(False, axis=which)
    (ax.set_ylim if which == "y" else ax.set_xlim)(10.0 ** lo, 10.0 ** hi)
    axis.set_major_locator(matplotlib.ticker.FixedLocator(sorted(labelled)))
    plain = lo >= -3 and hi <= 4
    axis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: tick_text(v, plain)))
    axis.set_minor_locator(matplotlib.ticker.LogLocator(base=10, subs=range(1, 10) if step == 1 else (1.0,),
                                                        numticks=100))
    axis.set_minor_formatter(matplotlib.ticker.NullFormatter())


def pyplot():
    # Threads the import starts (numpy's BLAS) inherit this thread's mask:
    # with the interrupts blocked, they never take one.
    with interrupts_held():
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    plt.rcParams.update({"font.size": 9, "svg.fonttype": "none"})
    return plt


def save(fig, plt, path_base):
    fig.savefig(path_base + ".png", dpi=100, bbox_inches="tight")
    fig.savefig(path_base + ".svg", bbox_inches="tight")
    plt.close(fig)


# Tick labels closer than this (in points) read as one.
LABEL_GAP_PT = 3.0


def label_boxes(fig, texts):
    """Where texts are drawn, in pixels; known only once the figure is drawn."""
    fig.canvas.draw()
    return [t.get_window_extent() for t in texts if t.get_visible() and t.get_text()]


def crowded(fig, boxes):
    """Whether any two of the boxes come closer than LABEL_GAP_PT."""
    gap = LABEL_GAP_PT * fig.dpi / 72
    return any(a.x0 < b.x1 + gap and b.x0 < a.x1 + gap and a.y0 < b.y1 + gap and b.y0 < a.y1 + gap
               for i, a in enumerate(boxes) for b in boxes[i + 1:])


def fit_category_labels(fig, placed, layout):
    """The configurations' names under their bars: over several lines while
    they fit side by side; upright on one line when they would touch (an
    upright name needs only its line height); the figure widened when even
    those would touch. No name is dropped or drawn over another.
    placed: (axes, positions, names over lines, names on one line)."""
    def touching():
        return any(crowded(fig, label_boxes(fig, ax.get_xticklabels())) for ax, *_ in placed)
    for upright in (False, True):
        for ax, x, wrapped, flat in placed:
            ax.set_xticks(x, flat if upright else wrapped, fontsize=8, rotation=90 if upright else 0)
        layout()
        if not touching():
            return
    for _ in range(8):
        fig.set_figwidth(fig.get_figwidth() * 1.25)
        layout()
        if not touching():
            return


def thin_tick_labels(fig, ax, ticks, texts):
    """Ticks at given values (p, sizes of A), each labelled unless its label
    would touch the previous one kept; the first and the last keep theirs.
    Call once the layout is final."""
    ax.set_xticks(ticks, texts)
    fig.canvas.draw()
    boxes = [tick.label1.get_window_extent() for tick in ax.xaxis.get_major_ticks(len(ticks))]
    kept = [0] if ticks else []
    for i in range(1, len(ticks)):
        if not crowded(fig, [boxes[kept[-1]], boxes[i]]):
            kept.append(i)
    last = len(ticks) - 1
    while len(kept) > 1 and kept[-1] != last and crowded(fig, [boxes[kept[-1]], boxes[last]]):
        kept.pop()
    if ticks and kept[-1] != last and not crowded(fig, [boxes[kept[-1]], boxes[last]]):
        kept.append(last)
    ax.set_xticks(ticks, [t if i in kept else "" for i, t in enumerate(texts)])


def not_drawn(ax, why):
    """An empty panel says why it is empty."""
    ax.text(0.5, 0.5, f"n/a: {why}", transform=ax.transAxes, ha="center", va="center", color="#777777",
            wrap=True)


def size_text(nbytes):
    for unit, scale in (("GiB", 2 ** 30), ("MiB", 2 ** 20), ("KiB", 2 ** 10)):
        if nbytes >= scale:
            return f"{nbytes / scale:.3g} {unit}"
    return f"{nbytes} B"


def timed_runs(runs, r):
    return [x for x in runs if x["status"] == "ok" and x["kind"] == "timed" and x["program"] == r["program"]
            and int(x["p"]) == r["p"] and x.get("read", "") == r["read"] and int(x["m"]) == r["m"]
            and int(x["n"]) == r["n"]]


def plot_scaling(summary, runs, machine, cores, path_base):
    plt = pyplot()
    save(scaling_figure(plt, summary, runs, machine, cores), plt, path_base)


def plot_speedup(summary, cores, path_base):
    plt = pyplot()
    save(speedup_figure(plt, summary, cores), plt, path_base)


def plot_cost(summary, path_base):
    plt = pyplot()
    save(cost_figure(plt, summary), plt, path_base)


def scaling_figure(plt, summary, runs, machine, cores):
    """Per size: where the median time goes, with every timed run as a dot
    (total and wall); and compute bandwidth against p, every run as a dot,
    beside the machine's median and its range over the study."""
    sizes = sorted({(r["m"], r["n"]) for r in summary}, key=lambda s: (s[0] * s[1], s))
    fig, axes = plt.subplots(len(sizes), 2, figsize=(13, 4.4 * len(sizes)), squeeze=False)
    colors = {"read_s": "#4c72b0", "compute_s": "#dd8452", "write_s": "#55a868", "other": "#bbbbbb",
              "launcher_s": "#ffffff"}
    names = (("read_s", "read (rowdotfan: + broadcast, scatter)"), ("compute_s", "compute"), ("write_s", "write"),
             ("other", "other (synchronisation, imbalance)"),
             ("launcher_s", "launcher and start-up (wall - total)"))
    placed, p_axes = [], []
    for row_axes, (m, n) in zip(axes, sizes):
        rows = [r for r in summary if (r["m"], r["n"]) == (m, n)]
        over = ["p > cores" if cores and r["p"] > cores else "" for r in rows]
        wrapped = [label(r).replace(" ", "\n") + (f"\n({o})" if o else "") for r, o in zip(rows, over)]
        flat = [label(r) + (f" ({o})" if o else "") for r, o in zip(rows, over)]
        ax = row_axes[0]
        x = list(range(len(rows)))
        bottom = [0.0] * len(rows)
        for phase, name in names:
            if phase == "other":
                heights = [max(r["total_s_median"] - sum(r[k + "_median"] for k in PHASES), 0.0) for r in rows]
            else:
                heights = [max(r[phase + "_median"], 0.0) for r in rows]
            ax.bar(x, heights, bottom=bottom, label=name, color=colors[phase], edgecolor="#555555",
                   linewidth=0.5, hatch="//" if phase == "launcher_s" else None)
            bottom = [b + h for b, h in zip(bottom, heights)]
        for i, r in enumerate(rows):
            mine = timed_runs(runs, r)
            ax.plot([i - 0.12] * len(mine), [float(t["total_s"]) for t in mine], "k.", markersize=5,
                    label="total_s of each run" if i == 0 else None)
            ax.plot([i + 0.12] * len(mine), [float(t["wall_s"]) for t in mine], "o", mfc="none", mec="k",
                    markersize=4, label="wall_s of each run" if i == 0 else None)
        placed.append((ax, x, wrapped, flat))
        ax.set_xlim(-0.6, len(rows) - 0.4)
        ax.set_ylim(0, max(bottom + [r["wall_s_max"] for r in rows]) * 1.08)
        ax.set_title(f"Where the time goes (medians), A = {m} x {n} ({size_text(8 * m * n)})")
        ax.set_ylabel("seconds")
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
        ax = row_axes[1]
        for r in rows:
            style = series_style(r["program"], r["p"], r["read"])
            mine = [gbps(m, n, float(t["compute_s"])) for t in timed_runs(runs, r)]
            mine = [v for v in mine if defined(v)]
            ax.plot([r["p"]] * len(mine), mine, style["marker"], color=style["color"], alpha=0.35, markersize=4)
        fan = [r for r in rows if r["program"] == "rowdotfan"]
        for read in sorted({r["read"] for r in fan}):
            line = [r for r in fan if r["read"] == read and defined(r["compute_GBps"])]
            style = series_style("rowdotfan", 1, read)
            ax.plot([r["p"] for r in line], [r["compute_GBps"] for r in line], linestyle=style["linestyle"],
                    color="#444444", linewidth=1)
            for r in line:
                st = series_style("rowdotfan", r["p"], read)
                ax.plot([r["p"]], [r["compute_GBps"]], st["marker"], color=st["color"], markersize=8,
                        label=f"{label(r)}: median")
        for r in rows:
            if r["program"] == "rowdot" and defined(r["compute_GBps"]):
                st = series_style("rowdot", 1)
                ax.plot([1], [r["compute_GBps"]], st["marker"], color=st["color"], markersize=8,
                        label="rowdot: median")
        if not any(defined(r["compute_GBps"]) for r in rows):
            not_drawn(ax, "every compute_s median is 0, below the clock's resolution")
        ps = sorted(set([1] + [r["p"] for r in fan]))
        known = [p for p in ps if p in machine]
        if known:
            ax.plot(known, [machine[p]["GBps_median"] for p in known], "--", color="black", marker="_",
                    markersize=14, label="machine: fastest read, median")
            ax.fill_between(known, [machine[p]["GBps_min"] for p in known], [machine[p]["GBps_best"] for p in known],
                            color="black", alpha=0.08, label="machine: lowest to best pass")
        if len(known) < len(ps):
            # A legend entry without a line: which p has no machine figure.
            ax.plot([], [], " ", label="machine: n/a for p = " + ", ".join(str(p) for p in ps if p not in known)
                                       + " (no successful measurement)")
        if cores and ps[-1] > cores:
            ax.axvspan(cores + 0.5, ps[-1] + 0.5, color="#d62728", alpha=0.07, label="p > cores")
        p_axes.append((ax, ps))
        ax.set_xlim(0.5, ps[-1] + 0.5)
        ax.set_title(f"Compute bandwidth (slowest rank), A = {m} x {n}")
        ax.set_xlabel("processes (p)")
        ax.set_ylabel("GB/s of A (8·m·n / compute_s)")
        ax.set_ylim(bottom=0)
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    fit_category_labels(fig, placed, fig.tight_layout)
    for ax, ps in p_axes:
        thin_tick_labels(fig, ax, ps, [str(p) for p in ps])
    return fig


SPEEDUP_BASES = (("compute", "^", "compute alone"), ("total", "s", "program's own total_s"),
                 ("wall", "o", "end to end (wall_s: + launcher)"))


def speedup_figure(plt, summary, cores):
    """Per size: speedup over rowdot against p, of the compute phase alone,
    of the programs' own total_s and end to end (wall), with the ideal line;
    and parallel efficiency on the same three bases."""
    sizes = sorted({(r["m"], r["n"]) for r in summary}, key=lambda s: (s[0] * s[1], s))
    fig, axes = plt.subplots(len(sizes), 2, figsize=(13, 4.0 * len(sizes)), squeeze=False)
    p_axes = []
    for row_axes, (m, n) in zip(axes, sizes):
        fan = [r for r in summary if (r["m"], r["n"]) == (m, n) and r["program"] == "rowdotfan"]
        ps = sorted(set([1] + [r["p"] for r in fan]))
        for ax, kind in zip(row_axes, ("speedup", "efficiency")):
            for read in sorted({r["read"] for r in fan}):
                for what, mk, name in SPEEDUP_BASES:
                    line = [r for r in fan if r["read"] == read and defined(r[f"{kind}_{what}"])]
                    if not line:
                        continue
                    ax.plot([r["p"] for r in line], [r[f"{kind}_{what}"] for r in line],
                            linestyle="--" if read == "collective" else "-", marker=mk, color="#444444",
                            label=f"rowdotfan{' collective' if read == 'collective' else ''}: {name}")
                    for r in line:
                        ax.plot([r["p"]], [r[f"{kind}_{what}"]], mk,
                                color=series_style("rowdotfan", r["p"], read)["color"], markersize=7)
            if not fan:
                not_drawn(ax, "no rowdotfan configuration of this size succeeded")
            elif not any(defined(r[f"{kind}_{what}"]) for r in fan for what, _, _ in SPEEDUP_BASES):
                not_drawn(ax, missing_reason(f"{kind}_wall", fan[0]))
            ideal = ps if kind == "speedup" else [1.0] * len(ps)
            ax.plot(ps, ideal, ":", color="gray", label="ideal")
            if cores and ps[-1] > cores:
                ax.axvspan(cores + 0.5, ps[-1] + 0.5, color="#d62728", alpha=0.07, label="p > cores")
            p_axes.append((ax, ps))
            ax.set_xlim(0.5, ps[-1] + 0.5)
            ax.set_ylim(bottom=0)
            ax.set_xlabel("processes (p)")
            ax.set_ylabel("rowdot median / this median" if kind == "speedup" else "speedup / p")
            ax.set_title(f"{'Speedup over rowdot' if kind == 'speedup' else 'Parallel efficiency'}, "
                         f"A = {m} x {n}")
            ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    fig.tight_layout()
    for ax, ps in p_axes:
        thin_tick_labels(fig, ax, ps, [str(p) for p in ps])
    return fig


def cost_figure(plt, summary):
    """Median time of each phase and of the launcher against the bytes of
    A, log-log, one line per program and p."""
    import matplotlib.ticker
    keys = TIMING_KEYS + ("launcher_s",)
    fig, axes = plt.subplots(3, 2, figsize=(12, 11), squeeze=False)
    configs = sorted({(r["program"] != "rowdot", r["read"] == "collective", r["p"], r["read"]) for r in summary})
    sizes = sorted({r["bytes_A"] for r in summary})
    for ax, key in zip(axes.flat, keys):
        # Log scales before the data, so that autoscaling never sees a linear
        # range of zero height.
        ax.set_xscale("log")
        ax.set_yscale("log")
        values = []
        for is_fan, _, p, read in configs:
            program = "rowdotfan" if is_fan else "rowdot"
            pts = sorted((r["bytes_A"], r[key + "_median"]) for r in summary
                         if r["program"] == program and r["p"] == p and r["read"] == read and r[key + "_median"] > 0)
            if pts:
                st = series_style(program, p, read)
                ax.plot([x for x, _ in pts], [y for _, y in pts], label=label({"program": program, "p": p,
                                                                                 "read": read}), **st)
                values += [y for _, y in pts]
        if values:
            readable_log_axis(ax, "y", values)
        else:
            not_drawn(ax, "every median is 0, below the clock's resolution")
        ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        ax.set_xlim(sizes[0] / 2, sizes[-1] * 2)
        title = "launcher and start-up (wall - total)" if key == "launcher_s" else key.replace("_s", "")
        ax.set_title(f"{title}: median against the size of A")
        ax.set_xlabel("bytes of A")
        ax.set_ylabel("seconds")
        ax.grid(True, which="both", alpha=0.3)
    axes.flat[-1].axis("off")
    handles, labels = next((a.get_legend_handles_labels() for a in axes.flat if a.get_legend_handles_labels()[0]),
                           ([], []))
    fig.tight_layout(rect=(0, 0, 0.84, 1))
    fig.legend(handles, labels, loc="center left", bbox_to_anchor=(0.85, 0.5), fontsize=9)
    for ax in axes.flat[:len(keys)]:
        thin_tick_labels(fig, ax, sizes, [size_text(b) for b in sizes])
    return fig


# ------------------------------------------------------- the page

KEY_COLUMNS = (("program", "program"), ("p", "p"), ("read", "read"), ("size", "m x n"), ("runs", "runs"),
               ("compute_pct_of_machine", "compute % of machine"),
               ("compute_GBps", "compute GB/s"), ("machine_GBps", "machine GB/s"),
               ("compute_s_median", "compute_s median"), ("compute_s_cv", "compute CV"),
               ("total_s_median", "total_s median"), ("total_s_cv", "total CV"),
               ("wall_s_median", "wall_s median"), ("launcher_s_median", "launcher_s median"),
               # Each speedup beside the efficiency of the same basis.
               ("speedup_compute", "speedup (compute)"), ("efficiency_compute", "efficiency (compute)"),
               ("speedup_total", "speedup (total_s)"), ("efficiency_total", "efficiency (total_s)"),
               ("speedup_wall", "speedup (wall)"), ("efficiency_wall", "efficiency (wall)"),
               ("flags", "flags"))


# Short names of the flags, for the table, by how their text begins.
FLAG_NAMES = (("above 100 %", "> 100 %"), ("high variation", "high CV"), ("p > cores", "p > cores"),
              ("only ", "runs lost"))


def flag_name(flag):
    """A flag's short name for the table; a flag without one is named by
    its text up to the first colon or parenthesis, so that none is hidden."""
    known = next((short for prefix, short in FLAG_NAMES if flag.startswith(prefix)), None)
    return known or re.split(r"[:(]", flag, maxsplit=1)[0].strip()


def cell(key, v, row=None):
    """A table cell's text; an undefined number is "n/a", with the reason
    as its tooltip when the row is known (the page also lists the reasons)."""
    if isinstance(v, float):
        if not math.isfinite(v):
            why = missing_reason(key, row) if row else ""
            return f'<span class="na" title="{html.escape(why)}">n/a</span>' if why else "n/a"
        if key.endswith("_cv"):
            return f"{100 * v:.1f} %"
        if key.startswith("compute_pct"):
            return f"{v:.1f} %"
        return f"{v:.3g}"
    return html.escape(str(v))


def number(v, fmt, unit=""):
    """v formatted, or n/a where a measurement gave no number (JSON null, NaN)."""
    return f"{v:{fmt}}{unit}" if defined(v) else "n/a"


def provenance_rows(study):
    b = study.get("build") or {}
    launcher = study.get("launcher") or {}
    o = study["options"]
    llc = study.get("llc_bytes") or 0
    rows = [
        ("Started / finished", f"{study['started']} / {study['finished']}"),
        ("Command", f"<code>{html.escape(study['command'])}</code>"),
        ("Hosts", ", ".join(study["hosts"])),
        ("CPU", f"{study['cpu_model']} ({study['cores']} cores, {study['machine']})"),
        ("Memory", f"{(study['memory_bytes'] or 0) / 2**30:.1f} GiB"),
        ("Last-level cache", f"{llc / 2**20:g} MiB" if llc else "unknown"),
        ("Operating system kernel", study["kernel"]),
        ("Suite version, revision", f"{study['suite_version']}, <code>{html.escape(study['revision'] or '-')}</code>"),
        ("Compiler, build type", f"{b.get('compiler', '?')} ({b.get('compiler_version', '?')}), "
                                 f"{b.get('build_type', '?')}"),
        ("Compile flags", f"<code>{html.escape(b.get('flags', '?'))}</code>"),
        ("Kernel path on this CPU", b.get("kernel_path", "?")),
        ("MPI library", b.get("mpi_library") or "none"),
        ("Launcher", f"<code>{html.escape(shlex.join([launcher.get('command', '?')] + launcher.get('arguments', [])))}"
                     f"</code>"),
        ("Sizes, rank counts, read", f"{', '.join(o['sizes'])}; p = {', '.join(map(str, o['ranks']))}; "
                                     f"{', '.join(o['read'])}"),
        ("Runs per configuration", f"{o['warmup']} untimed warm-up, {o['reps']} timed, in interleaved rounds"),
        ("Record format", f"{study['schema']} {study['schema_version']}, written by rowdot-sweep "
                          f"{study['sweep_version']}"),
    ]
    return "".join(f"<tr><th>{html.escape(k)}</th><td>{v if '<code>' in v else html.escape(v)}</td></tr>\n"
                   for k, v in rows)


def write_index(path, study, summary, runs, figures):
    """One page: the key columns of the summary first, the flags spelled
    out, failures with their reasons, the machine measurements, the figures
    inlined as SVG, provenance as labelled rows, and links to every file."""
    folder = os.path.dirname(path)

    def svg(name):
        text = read_text(os.path.join(folder, name))
        if "<svg" in text:
            return text[text.find("<svg"):]
        why = ("no configuration has a successful timed run, so there is nothing to draw" if not summary
               else f"{name} was not written")
        return f'<p class="na">Figure: n/a ({html.escape(why)}).</p>'


    def link(name):
        return f'<a href="{html.escape(name)}">{html.escape(name)}</a>'

    table = "<thead><tr>" + "".join(f"<th>{html.escape(t)}</th>" for _, t in KEY_COLUMNS) + "</tr></thead>\n<tbody>"
    notes = ""
    missing = {}  # reason -> the columns it empties, in table order
    for r in summary:
        r = dict(r, size=f"{r['m']} x {r['n']}")
        flags = [f for f in r["flags"].split("; ") if f]
        # The table names each flag; the list below the table says why.
        # One flag per line when the column is narrow; none broken inside.
        short = ", ".join(f'<span class="flag">{html.escape(flag_name(f))}</span>' for f in flags)
        flagged = ' class="flagged"' if flags else ""
        table += f"<tr{flagged}>" + "".join(
            f'<td class="flags">{short}</td>' if k == "flags" else f"<td>{cell(k, r[k], r)}</td>"
            for k, _ in KEY_COLUMNS) + "</tr>\n"
        for k, title in KEY_COLUMNS:
            if isinstance(r[k], float) and not math.isfinite(r[k]):
                columns = missing.setdefault(missing_reason(k, r), [])
                if title not in columns:
                    columns.append(title)
        if flags:
            notes += f"<li><b>{html.escape(label(r))}, {r['m']} x {r['n']}</b>: {html.escape('; '.join(flags))}</li>"
    table += "</tbody>"
    if missing:
        notes = ("<h3>n/a in the table</h3><ul class=\"notes\">" + "".join(
            f"<li>{html.escape(', '.join(columns))}: {html.escape(why)}</li>" for why, columns in missing.items())
            + "</ul>") + (f"<h3>Flags</h3><ul class=\"notes\">{notes}</ul>" if notes else "")
    elif notes:
        notes = f"<h3>Flags</h3><ul class=\"notes\">{notes}</ul>"
    bad = [r for r in runs if r["status"] != "ok"]
    failures = ""
    if bad or study["problems"]:
        failures = "<h2>What failed</h2><ul>" + "".join(
            f"<li>{html.escape(label(dict(r, p=int(r['p']))))}, {r['m']} x {r['n']}, {r['kind']} "
            f"{r['repetition']}: <b>{html.escape(r['status'])}</b>: {html.escape(r['reason'])}</li>"
            for r in bad) + "".join(f"<li>{html.escape(p)}</li>" for p in study["problems"]) + "</ul>"
    mrows = "".join(
        f"<tr><td>{html.escape(e['when'])}</td><td>{e['requested_processes']}</td>"
        f"<td>{cell('', e.get('GBps_median', float('nan')))}</td><td>{cell('', e.get('GBps_best', float('nan')))}</td>"
        f"<td>{cell('', e.get('GBps_min', float('nan')))}</td>"
        f"<td>{cell('', e.get('bytes_per_process', 0) / 2**20)}</td>"
        f"<td>{html.escape(e['status'] + (': ' + e['reason'] if e['reason'] else ''))}</td></tr>\n"
        for e in study["machine_bandwidth"]["rounds"])
    spread = "".join(
        f"<li>{p} process(es): median {number(ref['GBps_median'], '.3g')} GB/s over {ref['passes']} passes, "
        f"lowest {number(ref['GBps_min'], '.3g')}, best {number(ref['GBps_best'], '.3g')}; passes spread over "
        f"{number(ref['spread_pct'], '.0f', ' %')} of the median; the rounds' medians ("
        + ", ".join(f"{html.escape(x['when'])} {number(x['GBps_median'], '.3g')}" for x in ref["rounds"])
        + f") moved by {number(ref['drift_pct'], '.0f', ' %')}</li>"
        for p, ref in sorted(study["machine_bandwidth"]["reference"].items(), key=lambda kv: int(kv[0])))
    # A reference that a run beat is reported as the reference's fault.
    spread += "".join(f"<li><b>{html.escape(text)}</b></li>"
                      for text in study["machine_bandwidth"].get("invalid", []))
    # Figures are drawn only when some configuration succeeded.
    files = " ".join(link(f) for f in ("runs.csv", "summary.csv", "study.json")
                     + tuple(f"{f}.{e}" for f in figures for e in ("svg", "png"))
                     if os.path.exists(os.path.join(folder, f)))
    o = study["options"]
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>rowdot scaling study {html.escape(study['started'])}</title>
<style>
body{{font-family:sans-serif;margin:1em;max-width:100%;box-sizing:border-box}}
table{{border-collapse:collapse;font-size:0.78em}}
td,th{{border:1px solid #ccc;padding:2px 4px;text-align:right}}
th{{background:#f3f3f3;font-size:0.92em}}
.scroll{{overflow:auto;max-height:32em;max-width:100%}}
.scroll thead th{{position:sticky;top:0;z-index:1}}
.scroll td{{white-space:nowrap}}
td.flags{{text-align:left;white-space:normal;min-width:4.5em}}
.flag{{white-space:nowrap}}
.na{{color:#777}}
.notes{{font-size:0.9em}}
tr.flagged td{{background:#fff4e0}}
.meta th,.meta td{{text-align:left}}
.meta th{{white-space:nowrap}}
.meta td{{overflow-wrap:anywhere}}
svg{{max-width:100%;height:auto}}
</style></head><body>
<h1>Scaling study</h1>
<p>{html.escape(study['started'])} on {html.escape(', '.join(study['hosts']))}: {html.escape(study['cpu_model'])},
{study['cores']} cores. Per configuration {o['warmup']} untimed warm-up run(s), then {o['reps']} timed runs;
every rowdotfan run had to report one job of the p ranks asked for, and every result had to be byte-identical to
rowdot's (runs.csv says otherwise where not). Compute bandwidth is 8·m·n bytes of A over compute_s;
"compute % of machine" compares it with the fastest read of memory rowdot-stream shows by as many processes (the
best of a vector sum, piecewise copies and the kernel itself), median against median (best against best in
summary.csv), measured next to each size's runs. Rows with flags are shaded; the list below the table says why.
Files: {files}.</p>
<h2>Summary</h2>
<div class="scroll"><table id="summary">{table}</table></div>
{notes}
{failures}
<h2>The machine's read bandwidth</h2>
<ul>{spread}</ul>
<div class="scroll"><table><thead><tr><th>when</th><th>processes</th><th>median GB/s</th><th>best GB/s</th>
<th>lowest GB/s</th><th>MiB per process</th><th>status</th></tr></thead><tbody>{mrows}</tbody></table></div>
<h2>Where the time goes, and bandwidth</h2>
<p>Bars are medians; dots are every timed run. The hatched segment is what the launcher and MPI start-up add to
the program's own total_s (wall_s - total_s).</p>{svg(figures[0] + '.svg')}
<h2>Speedup and efficiency</h2>{svg(figures[1] + '.svg')}
<h2>Cost against the size of A</h2>{svg(figures[2] + '.svg')}
<h2>How and where it ran</h2>
<table class="meta">{provenance_rows(study)}</table>
</body></html>
"""
    with open(path, "w") as f:
        f.write(page)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def machine_facts():
    cpu = next((line.split(":", 1)[1].strip() for line in read_text("/proc/cpuinfo").splitlines()
                if line.startswith("model name")), platform.processor())
    mem = next((int(line.split()[1]) * 1024 for line in read_text("/proc/meminfo").splitlines()
                if line.startswith("MemTotal:")), None)
    u = platform.uname()
    return {"host": socket.gethostname(), "cpu_model": cpu, "cores": os.cpu_count(),
            "memory_bytes": mem, "kernel": f"{u.system} {u.release} {u.version}", "machine": u.machine}


def json_value(v):
    return None if isinstance(v, float) and math.isnan(v) else v


# ------------------------------------------------------- options, folders

def suite_version():
    """An installed copy carries the version it was installed with; a
    source checkout reads it from the top-level CMakeLists.txt."""
    version = "@PROJECT_VERSION@"
    if not version.startswith("@"):
        return version
    text = read_text(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt"))
    found = re.search(r"project\(\s*\S+\s+VERSION\s+([0-9][0-9.]*)", text)
    return found.group(1) if found else "unknown"


def default_bin():
    """Installed as bin/rowdot-sweep, or as the build's bin/rowdot-sweep, the
    programs are beside it; run as scripts/sweep.py of a checkout, they are
    in the checkout's build/bin."""
    here = os.path.dirname(os.path.abspath(__file__))
    if os.path.basename(__file__) != "sweep.py":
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


def parse_args(argv, prog="rowdot-sweep"):
    ap = argparse.ArgumentParser(prog=prog, description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)

    def refuse(message):
        raise Refusal(f"{message} (--help lists the options)")
    ap.error = refuse
    # Every value is taken as text and checked below, so that a refusal
    # names the option and the value in the tool's own words.
    ap.add_argument("--version", action="version", version=f"rowdot-sweep (rowdot suite) {suite_version()}")
    ap.add_argument("--sizes", default="4096x4096,8192x4096,8192x8192",
                    help="comma-separated m x n sizes of A (default: %(default)s)")
    ap.add_argument("--ranks", default="1,2", help="comma-separated rank counts for rowdotfan (default: %(default)s)")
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
                    help=f"folder holding the programs and rowdot-info, rowdot-stream (default: {default_bin()})")
    ap.add_argument("--read", default="scatter",
                    help="how rowdotfan reads A: scatter (rank 0 reads and scatters), collective (every rank reads "
                         "its own rows, ROWDOTFAN_READ=collective), or both, side by side (default: %(default)s)")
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
    args.sizes = parse_list("--sizes", args.sizes, parse_size, "size")
    args.ranks = parse_list("--ranks", args.ranks, parse_ranks, "rank count")
    args.warmup = whole_number("--warmup", args.warmup, 0)
    args.reps = whole_number("--reps", args.reps, 1)
    args.cv_limit = finite_number("--cv-limit", args.cv_limit, 0, "")
    if args.stream_mib is not None:
        args.stream_mib = whole_number("--stream-mib", args.stream_mib, 1, MAX_STREAM_MIB)
    args.stream_every = finite_number("--stream-every", args.stream_every, 0, " of seconds")
    args.timeout = finite_number("--timeout", args.timeout, 0, " of seconds", strict=True, high=MAX_TIMEOUT)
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
    args.bin_given, args.bin = args.bin is not None, args.bin or default_bin()
    args.read = ["scatter", "collective"] if args.read == "both" else [args.read]
    return args


def check_out(out, force):
    """Refusal unless --out is absent (then its parent must exist), an empty
    folder, or, with force, a folder holding only a study this tool wrote.
    Returns the files of an earlier study that writing will replace."""
    if not os.path.lexists(out):
        parent = os.path.dirname(os.path.abspath(out))
        if not os.path.isdir(parent):
            raise Refusal(f"cannot create --out '{out}': its parent is not an existing folder")
        return []
    if not os.path.isdir(out) or os.path.islink(out):
        raise Refusal(f"--out '{out}' exists and is not a folder")
    entries = sorted(os.listdir(out))
    if not entries:
        return []
    if not force:
        raise Refusal(f"--out '{out}' is not empty (it holds {', '.join(entries[:3])}"
                      f"{', ...' if len(entries) > 3 else ''}): give a new or empty folder, or --force to replace "
                      f"a study written there")
    try:
        with open(os.path.join(out, "study.json")) as f:
            earlier = json.load(f)
        ours = isinstance(earlier, dict) and earlier.get("schema") == SCHEMA
    except (OSError, ValueError):
        ours = False
    if not ours:
        raise Refusal(f"--force: '{out}' holds no study.json of a study this tool wrote; not replacing anything")
    foreign = [e for e in entries if e not in STUDY_FILES]
    if foreign:
        raise Refusal(f"--force: '{out}' also holds what a study does not write ({', '.join(foreign[:3])}); "
                      f"not replacing anything")
    return entries


def matrix_file_bytes(rows, cols):
    """A matrix file's size: the 8-byte header and 8 bytes per element."""
    return 8 + 8 * rows * cols


def check_room(sizes, ranks, folder, free, limit):
    """Refusal unless the scratch files of every size fit in the `free`
    bytes of folder's file system and A fits under the file-size limit
    (either None when it cannot be told or there is none). A size's files
    (A, B, rowdot's C and one C per rank count) are removed before the next
    size is made, so the largest size is what must fit."""
    results = 1 + len(set(ranks))
    need, (m, n) = max((matrix_file_bytes(m, n) + matrix_file_bytes(n, 1) + results * matrix_file_bytes(m, 1), (m, n))
                       for m, n in sizes)
    if free is not None and need > free:
        raise Refusal(f"--sizes {m}x{n} needs {need} bytes at once in '{folder}' (A, B and {results} results) "
                      f"but only {free} bytes are available on its file system")
    biggest, (m, n) = max((matrix_file_bytes(m, n), (m, n)) for m, n in sizes)
    if limit is not None and biggest > limit:
        raise Refusal(f"A of --sizes {m}x{n} needs {biggest} bytes but the file-size limit (ulimit -f) allows "
                      f"only {limit} bytes")


def room_in(folder):
    """The bytes free to this user on folder's file system (None when it
    cannot be asked: the later steps say why) and the file-size limit (None
    when there is none)."""
    try:
        free = shutil.disk_usage(folder).free
    except OSError:
        free = None
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    return free, None if limit == resource.RLIM_INFINITY else limit


WRAPPER = "sweep.sh"


def wrapper_of(argv):
    """(the wrapper's path, the user's arguments): scripts/sweep.sh starts
    this script with --invoked-as and its own path before the arguments it
    was given, so that the study records the command the user typed. Only
    the sweep.sh beside this script is believed."""
    if argv[:1] != ["--invoked-as"]:
        return None, argv
    mine = os.path.join(os.path.dirname(os.path.abspath(__file__)), WRAPPER)
    if len(argv) < 2 or not os.path.isfile(argv[1]) or not os.path.samefile(argv[1], mine):
        raise Refusal(f"--invoked-as is for {mine} alone")
    return os.path.abspath(argv[1]), argv[2:]


def invocation(argv, wrapper):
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
        script = os.path.abspath(__file__)
        with open(script, "rb") as f:
            first = f.readline().decode("utf-8", "replace").strip()
        runs_itself = first == f"#!{sys.executable}" and os.access(script, os.X_OK)
        program = [script] if runs_itself else [sys.executable, script]
    return {"cwd": cwd, "argv": program + argv,
            "command": f"cd {shlex.quote(cwd)} && {shlex.join(program + argv)}"}


def eta(seconds):
    seconds = max(0, int(round(seconds)))
    return f"{seconds // 60} min {seconds % 60:02d} s" if seconds >= 60 else f"{seconds} s"


# ------------------------------------------------------- the study

PROG = {}


def now():
    return datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")


def study_runs(args, mpirun, scratch, log):
    """Every size, every configuration, warm-ups then timed rounds, with
    the machine measured before the first size, between sizes, after the
    last, and between rounds once --stream-every seconds have passed since
    the last measurement: each size's runs are judged against the
    measurements around them. Returns (runs, machine entries, problems,
    hosts)."""
    ps = sorted(set([1] + args.ranks))
    configs = [("rowdot", 1, "")] + [("rowdotfan", p, mode) for mode in args.read for p in args.ranks]
    total = len(args.sizes) * (args.warmup + args.reps) * len(configs)
    runs, entries, problems, hosts = [], [], [], {socket.gethostname()}
    start, run_seconds, done = time.monotonic(), 0.0, 0
    last_measure, measure_seconds = time.monotonic(), 0.0

    def measure(when, borders):
        nonlocal last_measure, measure_seconds
        t0 = time.monotonic()
        log(f"machine bandwidth ({when}) with {', '.join(map(str, ps))} process(es)")
        got, bad = measure_machine(mpirun, ps, args.stream_mib, args.timeout, when, borders)
        for e in got:
            hosts.update(e.get("hosts", []))
        entries.extend(got)
        problems.extend(bad)
        measure_seconds = time.monotonic() - t0
        last_measure = time.monotonic()

    names = [f"{m}x{n}" for m, n in args.sizes]
    measure("before", names[:1])
    for index, (m, n) in enumerate(args.sizes):
        if index > 0:
            measure(f"between {names[index - 1]} and {names[index]}", names[index - 1:index + 1])
        a, b = os.path.join(scratch, "A.bin"), os.path.join(scratch, "B.bin")
        made, generated = [], True
        for path, rows, cols in ((a, m, n), (b, n, 1)):
            status, _, err, _ = run_command([PROG["gridfill"], "-r", str(rows), "-c", str(cols), "-l", "-1", "-u", "1",
                                             "-o", path], args.timeout)
            if status != 0:
                problems.append(f"gridfill failed for {rows} x {cols}: {err.strip()}")
                log(f"gridfill failed for {rows} x {cols}: {err.strip()}")
                generated = False
            made.append(path)
        reference = os.path.join(scratch, "C-rowdot.bin")
        if not generated:
            done += (args.warmup + args.reps) * len(configs)
            remove_files(made)
            continue
        for rnd in range(args.warmup + args.reps):
            if rnd > 0 and time.monotonic() - last_measure > args.stream_every:
                measure(f"during {names[index]}", names[index:index + 1])
            kind = "warmup" if rnd < args.warmup else "timed"
            rep = 0 if kind == "warmup" else rnd - args.warmup + 1
            for program, p, mode in configs:
                done += 1
                left = (total - done + 1) * (run_seconds / max(done - 1, 1)) + measure_seconds
                log(f"[{done}/{total}] {program} p={p}{' ' + mode if mode else ''} {m}x{n} "
                    f"{'warm-up' if kind == 'warmup' else f'rep {rep}'}; {eta(time.monotonic() - start)} elapsed"
                    + (f", about {eta(left)} left" if done > 1 else ""))
                out = reference if program == "rowdot" else os.path.join(scratch, f"C-p{p}.bin")
                made.append(out)
                if program == "rowdot":
                    cmd = [PROG["rowdot"], a, b, out]
                else:
                    cmd = mpirun + [rank_flag(mpirun), str(p), PROG["rowdotfan"], a, b, out]
                started = now()
                status, stdout, stderr, wall = run_command(cmd, args.timeout, {"ROWDOTFAN_READ": mode} if mode else None)
                run_seconds += wall
                timing = parse_timing(stdout) if status == 0 else None
                row = {"program": program, "p": p, "read": mode, "m": m, "n": n, "repetition": rep, "kind": kind,
                       "launcher": "" if program == "rowdot" else os.path.basename(mpirun[0]), "started": started,
                       "status": "ok", "reason": "", "wall_s": wall}
                if status != 0 or timing is None:
                    row.update(status="failed", reason=f"status {status}: {failure_line(stderr)}")
                    log(f"FAILED: {shlex.join(cmd)} (status {status})\n{stderr}")
                elif check_ranks(stdout, p):
                    row.update(status="failed", reason=check_ranks(stdout, p))
                    log(f"FAILED: {shlex.join(cmd)}: {row['reason']}")
                elif program != "rowdot" and not (os.path.exists(reference)
                                                  and filecmp.cmp(reference, out, shallow=False)):
                    row.update(status="mismatch", reason="result differs from rowdot's")
                    log(f"MISMATCH: rowdotfan p={p} wrote a result different from rowdot's for {m}x{n}")
                if row["status"] != "ok":
                    timing = None
                row.update({k: (timing[k] if timing else float("nan")) for k in TIMING_KEYS})
                row["launcher_s"] = wall - timing["total_s"] if timing else float("nan")
                runs.append(row)
        remove_files(made)
    measure("after", names[-1:])
    return runs, entries, problems, hosts


def remove_files(paths):
    for path in set(paths):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def write_results(folder, study, runs, summary, machine):
    """The result files, into the study's private folder."""
    write_csv(os.path.join(folder, "runs.csv"), RUN_FIELDS, runs)
    write_csv(os.path.join(folder, "summary.csv"), SUMMARY_FIELDS, summary)
    with open(os.path.join(folder, "study.json"), "w") as f:
        json.dump(study, f, indent=2)
        f.write("\n")
    stop_here("data")
    if summary:
        plot_scaling(summary, runs, machine, study["cores"], os.path.join(folder, "scaling"))
        stop_here("figures")
        plot_speedup(summary, study["cores"], os.path.join(folder, "speedup"))
        plot_cost(summary, os.path.join(folder, "cost"))
    write_index(os.path.join(folder, "index.html"), study, summary, runs, FIGURES)


# ------------------------------------------------------- complete or absent

INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


# How deep the holds go, and the interrupt that came during one. Blocking
# the signals holds them only for the main thread: a thread of a numeric
# library (OpenBLAS starts its own when matplotlib loads numpy) may take a
# process's signal meanwhile, and Python then runs the handler in the main
# thread all the same. So the handler itself also waits while a hold is on.
HOLD = {"depth": 0, "pending": None}


@contextlib.contextmanager
def interrupts_held():
    """Steps that must not be cut in half: an interrupt arriving meanwhile
    takes effect when they are done."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
    HOLD["depth"] += 1
    try:
        yield
    finally:
        HOLD["depth"] -= 1
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        pending = HOLD["pending"]
        if HOLD["depth"] == 0 and pending is not None:
            HOLD["pending"] = None
            os.kill(os.getpid(), pending)  # now handled as it would have been


def stop_here(point):
    """For the tests: with ROWDOT_SWEEP_STOP_AT=POINT the tool stops itself
    (SIGSTOP) at POINT, so that a test can interrupt it at a known moment
    and then let it go on (SIGCONT)."""
    if point in os.environ.get("ROWDOT_SWEEP_STOP_AT", "").split(","):
        os.kill(os.getpid(), signal.SIGSTOP)


class Staging:
    """Where a study's files are written before they are in place. They go
    into a private folder inside --out and are moved into --out only once
    all of them are written, with interrupts held while they move: whenever
    the study is interrupted, --out holds either the complete new study or
    none of it, and the earlier study a --force replaces stays until the new
    one is in place. Inside --out, the moves are renames within one file
    system, and --out itself (a mount point, someone's current folder, its
    permissions) stays the folder it was. An --out that does not exist is
    made at the start, so that the study's place is taken, and removed again
    when the study does not complete."""

    def __init__(self, out, replaced):
        self.out, self.replaced = out, replaced
        # made: this study made --out; created: and it is still there.
        self.made = self.created = False
        self.folder = None
        self.stage = "running"  # then: writing, complete
        self.kept = False
        self.left = []

    def begin(self):
        with interrupts_held():
            if not os.path.lexists(self.out):
                os.mkdir(self.out)
                self.made = self.created = True
            try:
                self.folder = tempfile.mkdtemp(prefix=".rowdot-sweep-", dir=self.out)
            except BaseException:
                self.left = self.discard()
                raise

    def commit(self):
        """Moves the files written into place, the earlier study's aside
        first (back again if a move fails), then removes the private folder
        with the earlier study in it."""
        names = [n for n in STUDY_FILES if os.path.exists(os.path.join(self.folder, n))]
        with interrupts_held():
            clash = [n for n in names if n not in self.replaced and os.path.lexists(os.path.join(self.out, n))]
            if clash:
                self.kept = True
                raise Refusal(f"'{self.out}' now holds {', '.join(clash)}, which this study did not write: nothing "
                              f"there is replaced")
            aside = os.path.join(self.folder, "replaced")
            os.mkdir(aside)
            moved = []
            try:
                for name in self.replaced:
                    move = (os.path.join(self.out, name), os.path.join(aside, name))
                    if os.path.lexists(move[0]):
                        os.rename(*move)
                        moved.append(move)
                for i, name in enumerate(names):
                    move = (os.path.join(self.folder, name), os.path.join(self.out, name))
                    os.rename(*move)
                    moved.append(move)
                    if i == 0:
                        stop_here("moving")
            except OSError:
                for source, target in reversed(moved):
                    try:
                        os.rename(target, source)
                    except OSError:
                        # Then the private folder holds files that belong
                        # in --out: it must stay.
                        self.kept = True
                raise
            self.stage = "complete"
            self.left = self.discard()

    def discard(self):
        """Removes the private folder (mode 0700: nobody else put anything
        there) unless it keeps a complete study, and --out when this study
        made it and it holds nothing else. Returns what could not be removed."""
        left = []
        with interrupts_held():
            if self.folder and not self.kept:
                shutil.rmtree(self.folder, ignore_errors=True)
                if os.path.lexists(self.folder):
                    left.append(self.folder)
                self.folder = None
            if self.created and self.stage != "complete":
                try:
                    os.rmdir(self.out)
                    self.created = False
                except FileNotFoundError:
                    self.created = False
                except OSError:
                    left.append(self.out)
        return left

    def aftermath(self):
        """What an unfinished study left, as clauses to follow the reason."""
        if self.created:
            said = f"'{self.out}', made for this study, now holds what the study did not write and is left"
        elif self.made:
            said = f"'{self.out}', made for this study, is removed"
        elif self.replaced:
            said = f"the earlier study in '{self.out}' is untouched"
        else:
            said = f"'{self.out}' is left as it was"
        left = [x for x in self.left if x != self.out]
        return "; " + said + (f"; could not remove {', '.join(repr(x) for x in left)}" if left else "")


def main(argv, wrapper=None):
    def log(text):
        print(f"sweep: {text}", file=sys.stderr, flush=True)

    args = parse_args(argv, prog=f"scripts/{WRAPPER}" if wrapper else "rowdot-sweep")
    ran = invocation(argv, wrapper)
    missing = [name for name in PROGRAMS if not os.access(os.path.join(args.bin, name), os.X_OK)]
    if missing:
        folder = os.path.abspath(args.bin)
        where = ((f"--bin '{args.bin}'" if folder != args.bin else "--bin") if args.bin_given else "the default --bin: "
                 + ("the checkout's build/bin" if os.path.basename(__file__) == "sweep.py" else
                    f"beside {os.path.basename(__file__)}"))
        raise Refusal(f"no program '{missing[0]}' in '{folder}' ({where}"
                      + (f"; also missing: {', '.join(missing[1:])}" if missing[1:] else "")
                      + "): build the suite first, or point --bin at the folder holding its programs")
    for name in PROGRAMS:
        PROG[name] = os.path.join(args.bin, name)
    build, why = run_json([PROG["rowdot-info"]], args.timeout)
    if build is None:
        raise Refusal(f"rowdot-info failed: {why}")
    cores = os.cpu_count() or 1
    mpirun = launcher_command(args.launcher, args.mpirun_args, max(args.ranks), build.get("mpi_library") or "", cores)
    replaced = check_out(args.out, args.force)
    created = not os.path.exists(args.out)
    # Measured before anything is made: a mistyped size must not fill a
    # shared disk first.
    room = args.scratch or (os.path.dirname(os.path.abspath(args.out)) if created else args.out)
    check_room(args.sizes, args.ranks, room, *room_in(room))
    started = now()
    staging = STAGING[0] = Staging(args.out, replaced)
    staging.begin()
    scratch = None
    try:
        stop_here("begun")
        scratch = tempfile.mkdtemp(prefix=".rowdot-sweep-scratch-", dir=args.scratch or staging.folder)
        runs, entries, problems, hosts = study_runs(args, mpirun, scratch, log)
        with interrupts_held():
            shutil.rmtree(scratch, ignore_errors=True)
            scratch = None
        stop_here("measured")

        machine = machine_reference(entries)
        next_to = references_next_to(entries)
        llc = next((e["llc_bytes"] for e in entries if e.get("llc_bytes")), build.get("llc_bytes") or 0)
        summary = summarize(runs, {**machine, **next_to}, args.cv_limit, args.reps, cores, llc)
        invalid = [r["reference_invalid"] for r in summary if r["reference_invalid"]]
        study = {"schema": SCHEMA, "schema_version": SCHEMA_VERSION, "suite_version": build.get("version"),
                 "revision": build.get("revision"), "sweep_version": suite_version(),
                 "started": started, "finished": now(), "command": ran["command"], "cwd": ran["cwd"],
                 "argv": ran["argv"], "hosts": sorted(hosts)}
        study.update(machine_facts())
        study["llc_bytes"] = llc
        study["build"] = build
        study["launcher"] = {"command": mpirun[0], "arguments": mpirun[1:]}
        study["machine_bandwidth"] = {"rounds": entries,
                                      "reference": {str(p): v for p, v in sorted(machine.items())},
                                      "next_to": [dict(v, processes=p, size=f"{m}x{n}")
                                                  for (p, m, n), v in sorted(next_to.items())],
                                      "invalid": invalid}
        study["options"] = {"sizes": [f"{m}x{n}" for m, n in args.sizes], "ranks": args.ranks, "reps": args.reps,
                            "warmup": args.warmup, "read": args.read, "stream_mib": args.stream_mib,
                            "cv_limit": args.cv_limit}
        study["problems"] = problems
        study["files"] = list(STUDY_FILES)
        study["summary"] = [{k: json_value(v) for k, v in r.items()} for r in summary]
        staging.stage = "writing"
        write_results(staging.folder, study, runs, summary, machine)
        stop_here("page")
        staging.commit()
    except BaseException:
        with interrupts_held():
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)
            staging.left = staging.discard()
        raise
    stop_here("complete")

    for r in summary:
        log(summary_line(r))
    for p, ref in sorted(machine.items()):
        log(f"machine, {p} process(es): median {ref['GBps_median']:.3g} GB/s, "
            + ", ".join(f"{x['when']} {x['GBps_median']:.3g}" for x in ref["rounds"])
            + f"; passes spread {ref['spread_pct']:.0f} %, medians moved {ref['drift_pct']:.0f} %")
    failed = [r for r in runs if r["status"] != "ok"]
    log(f"{len(runs)} runs; results in {args.out}/ ("
        + ", ".join(f for f in STUDY_FILES if os.path.exists(os.path.join(args.out, f)) and not f.endswith(".png"))
        + "; figures also as PNG)")
    for text in invalid:
        log(text)
    for text in problems:
        log(text)
    if failed or problems:
        log(f"{len(failed)} run(s) FAILED or did not match rowdot, {len(problems)} other problem(s): see above, "
            f"the status and reason columns of runs.csv, and index.html")
        return 1
    return 0


# The study under way, for the last word on an interrupt or a failure.
STAGING = [None]


def entry(argv):
    """main() with every way out turned into one line and a status."""
    taken = []

    def interrupted(signum, frame):
        if HOLD["depth"] > 0:
            HOLD["pending"] = HOLD["pending"] or signum
            return
        # Only the first interrupt ends the study; later ones would cut
        # short the cleaning up it started.
        if not taken:
            taken.append(signum)
            raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    # Under nohup a hang-up is meant to be ignored: only a study that would
    # die of it cleans up instead.
    if signal.getsignal(signal.SIGHUP) is not signal.SIG_IGN:
        signal.signal(signal.SIGHUP, interrupted)
    try:
        try:
            wrapper, argv = wrapper_of(argv)
            return main(argv, wrapper)
        finally:
            # From here on an interrupt changes nothing: what is said below
            # is what happened (a hold that never ends).
            signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
            HOLD["depth"] += 1
    except Refusal as e:
        return said(str(e), 1)
    except KeyboardInterrupt:
        staging = STAGING[0]
        if staging is None:
            return said("interrupted before the study began: nothing was written", 130)
        if staging.stage == "complete":
            return said(f"interrupted after the study was complete: it is in place in '{staging.out}'"
                        + (", and the earlier study it replaces is removed" if staging.replaced else ""), 130)
        if staging.stage == "writing":
            return said("interrupted while the results were being written: none of them was put in place, the "
                        "scratch files are removed" + staging.aftermath(), 130)
        return said("interrupted before any result was written: nothing was written, the scratch files are removed"
                    + staging.aftermath(), 130)
    except OSError as e:
        return said(f"{e.strerror or e}{': ' + repr(e.filename) if e.filename else ''}", 1)
    except Exception as e:  # a fault of the tool itself: still one line
        return said(f"internal error: {type(e).__name__}: {e}", 1)


def said(reason, status):
    """The last word: why the study ended, and what it left where."""
    staging = STAGING[0]
    if staging is not None and staging.kept:
        reason += f"; the study's files are left in '{staging.folder}'"
    elif staging is not None and status != 130:
        if staging.stage == "complete":
            reason += f"; the study is complete and in place in '{staging.out}'"
        else:
            reason += "; no result was put in place" + staging.aftermath()
    if staging is not None and staging.stage == "complete" and staging.left:
        reason += f"; could not remove {', '.join(repr(x) for x in staging.left)}"
    print(f"sweep: {reason}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(entry(sys.argv[1:]))
