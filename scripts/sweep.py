#!/usr/bin/env python3
"""Scaling study: the same problems at several sizes and rank counts, repeated.

For each size, gridfill makes A and B once; rowdot and rowdotfan (for each p)
run once untimed (warm-up) and then --reps times each, in interleaved rounds;
every result must be byte-identical to rowdot's. Once per study, rowdot-stream
measures the machine's read bandwidth with 1 process and with each p.

Writes to --out:
  runs.csv       every run, warm-ups marked, with its status
  summary.csv    per configuration: min/median/max of each phase and of the
                 process wall time, the runs counted, compute bandwidth and its
                 percentage of the machine's bandwidth for as many processes
  study.json     when, how and on what the study ran, and the summary
  scaling.png/.svg, cost.png/.svg   the figures
  index.html     one self-contained page with all of it
Exit status: 0 when every run succeeded and matched, 1 otherwise.
"""
import argparse
import csv
import datetime
import filecmp
import html
import json
import math
import os
import platform
import shlex
import socket
import statistics
import subprocess
import sys
import time

TIMING_KEYS = ("total_s", "read_s", "compute_s", "write_s")
PHASES = ("read_s", "compute_s", "write_s")
STAT_KEYS = TIMING_KEYS + ("wall_s",)
RUN_FIELDS = ("program", "p", "read", "m", "n", "repetition", "kind", "launcher") + STAT_KEYS + ("status",)
SUMMARY_FIELDS = (("program", "p", "read", "m", "n", "bytes_A", "runs")
                  + tuple(f"{k}_{s}" for k in STAT_KEYS for s in ("min", "median", "max"))
                  + ("compute_GBps", "machine_GBps", "compute_pct_of_machine"))


def parse_timing(stdout):
    """The key=value pairs of the TIMING line in a program's stdout, or None."""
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


def summarize(runs, machine=None):
    """Statistics per (program, p, m, n) over the timed runs whose status is
    ok; machine maps a process count to the machine's bandwidth in GB/s."""
    machine = machine or {}
    groups = {}
    for r in runs:
        if r["status"] == "ok" and r["kind"] == "timed":
            groups.setdefault((r["program"], int(r["p"]), r.get("read", ""), int(r["m"]), int(r["n"])), []).append(r)
    rows = []
    for (program, p, read, m, n), group in sorted(
            groups.items(), key=lambda kv: (kv[0][3] * kv[0][4], kv[0][3], kv[0][0] != "rowdot", kv[0][2] == "collective", kv[0][1])):
        row = {"program": program, "p": p, "read": read, "m": m, "n": n, "bytes_A": 8 * m * n, "runs": len(group)}
        for k in STAT_KEYS:
            values = [float(r[k]) for r in group]
            row[f"{k}_min"], row[f"{k}_median"], row[f"{k}_max"] = min(values), statistics.median(values), max(values)
        # Bytes of A the kernel streams through, per second of compute.
        c = row["compute_s_median"]
        row["compute_GBps"] = 8.0 * m * n / c / 1e9 if c > 0 else float("nan")
        row["machine_GBps"] = machine.get(p, float("nan"))
        row["compute_pct_of_machine"] = 100.0 * row["compute_GBps"] / row["machine_GBps"] \
            if row["machine_GBps"] > 0 else float("nan")
        rows.append(row)
    return rows


def write_csv(path, fields, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in rows:
            w.writerow({k: (f"{r[k]:.9f}" if isinstance(r[k], float) else r[k]) for k in fields})


def label(r):
    if r["program"] == "rowdot":
        return "rowdot"
    return f"rowdotfan p={r['p']}" + (" collective" if r.get("read") == "collective" else "")


def plot_scaling(summary, machine, path_base):
    """Per size: where the median time goes (min-max of the total as a
    whisker), and compute bandwidth against p with the machine's."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted({(r["m"], r["n"]) for r in summary}, key=lambda s: (s[0] * s[1], s))
    fig, axes = plt.subplots(len(sizes), 2, figsize=(14, 4.2 * len(sizes)), squeeze=False)
    colors = {"read_s": "#4c72b0", "compute_s": "#dd8452", "write_s": "#55a868", "other": "#bbbbbb"}
    names = (("read_s", "read (rowdotfan: + broadcast, scatter)"), ("compute_s", "compute"),
             ("write_s", "write"), ("other", "other (start-up, sync)"))
    for row_axes, (m, n) in zip(axes, sizes):
        rows = [r for r in summary if (r["m"], r["n"]) == (m, n)]
        labels = [label(r).replace(" ", "\n") for r in rows]
        ax = row_axes[0]
        bottom = [0.0] * len(rows)
        for phase, name in names:
            heights = [max(r["total_s_median"] - sum(r[k + "_median"] for k in PHASES), 0.0) if phase == "other"
                       else r[phase + "_median"] for r in rows]
            ax.bar(labels, heights, bottom=bottom, label=name, color=colors[phase])
            bottom = [b + h for b, h in zip(bottom, heights)]
        totals = [r["total_s_median"] for r in rows]
        ax.errorbar(labels, totals, yerr=[[t - r["total_s_min"] for t, r in zip(totals, rows)],
                                          [r["total_s_max"] - t for t, r in zip(totals, rows)]],
                    fmt="none", ecolor="black", capsize=4, label="total: min to max")
        ax.set_ylim(0, max(bottom + [r["total_s_max"] for r in rows]) * 1.08)
        ax.set_title(f"Where the time goes, A = {m} x {n} ({8 * m * n / 2**20:.3g} MiB)")
        ax.set_ylabel("median time (s)")
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
        ax = row_axes[1]
        fan = [r for r in rows if r["program"] == "rowdotfan"]
        for read in sorted({r["read"] for r in fan}):
            line = [r for r in fan if r["read"] == read]
            ax.plot([r["p"] for r in line], [r["compute_GBps"] for r in line], "o-",
                    label=f"rowdotfan{', ' + read + ' read' if read == 'collective' else ''} (slowest rank)")
        ps = sorted(set([1] + [r["p"] for r in fan]))
        known = [p for p in ps if p in machine]
        if known:
            ax.plot(known, [machine[p] for p in known], "s--", color="black", label="machine: streaming read")
        for r in rows:
            if r["program"] == "rowdot":
                ax.plot([1], [r["compute_GBps"]], "D", color="gray", label="rowdot (one process)")
        ax.set_xticks(ps)
        ax.set_title(f"Compute bandwidth, A = {m} x {n}")
        ax.set_xlabel("processes (p)")
        ax.set_ylabel("GB/s of A (8·m·n / compute_s)")
        ax.set_ylim(bottom=0)
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    fig.tight_layout()
    fig.savefig(path_base + ".png", dpi=100, bbox_inches="tight")
    fig.savefig(path_base + ".svg", bbox_inches="tight")
    plt.close(fig)


def plot_cost(summary, path_base):
    """Median time of each phase against the bytes of A, log-log, one line
    per program and p."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    fig, axes = plt.subplots(2, 2, figsize=(12, 8.5), squeeze=False)
    configs = sorted({(r["program"] != "rowdot", r["p"], label(r)) for r in summary})
    for ax, key in zip(axes.flat, TIMING_KEYS):
        for _, _, name in configs:
            pts = sorted((r["bytes_A"], r[key + "_median"]) for r in summary
                         if label(r) == name and r[key + "_median"] > 0)
            if pts:
                ax.plot([x for x, _ in pts], [y for _, y in pts], "o-", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        sizes = sorted({r["bytes_A"] for r in summary})
        ax.set_xticks(sizes)
        ax.set_xticklabels([f"{b / 2**20:.0f} MiB" for b in sizes])
        ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        ax.set_title(f"{key.replace('_s', '')}: median against the size of A")
        ax.set_xlabel("bytes of A")
        ax.set_ylabel("seconds")
        ax.grid(True, which="both", alpha=0.3)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.tight_layout(rect=(0, 0, 0.84, 1))
    fig.legend(handles, labels, loc="center left", bbox_to_anchor=(0.85, 0.5), fontsize=9)
    fig.savefig(path_base + ".png", dpi=100, bbox_inches="tight")
    fig.savefig(path_base + ".svg", bbox_inches="tight")
    plt.close(fig)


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


def run_json(cmd, timeout):
    """A companion program's one JSON line, or (None, why not)."""
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, str(e)
    if r.returncode != 0:
        return None, f"status {r.returncode}: {r.stderr.strip()}"
    try:
        return json.loads(r.stdout.strip().splitlines()[-1]), None
    except (ValueError, IndexError) as e:
        return None, f"unreadable output ({e}): {r.stdout!r}"


def launcher_command(launcher, extra, max_ranks, mpi_library):
    """The launcher with the arguments it needs here. Open MPI's mpirun must
    be allowed to run as root and to start more ranks than cores; MPICH's
    Hydra needs neither and refuses those flags; srun must be told the
    process-management interface of the MPI the programs use, or an MPICH
    build silently runs as separate one-rank jobs."""
    cmd = [launcher] + shlex.split(extra)
    if os.path.basename(launcher) == "srun":
        if not any(a.startswith("--mpi") for a in cmd):
            if "MPICH" in mpi_library:
                cmd.append("--mpi=pmi2")
            elif "Open MPI" in mpi_library:
                cmd.append("--mpi=pmix")
        return cmd
    try:
        says = subprocess.run([launcher, "--version"], capture_output=True, text=True, timeout=60)
        says = says.stdout + says.stderr
    except (OSError, subprocess.TimeoutExpired):
        says = ""
    if "Open MPI" in says or "OpenRTE" in says:
        if os.geteuid() == 0 and "--allow-run-as-root" not in cmd:
            cmd.append("--allow-run-as-root")
        if max_ranks > (os.cpu_count() or 1) and "--oversubscribe" not in cmd and "--hostfile" not in cmd:
            cmd.append("--oversubscribe")
    return cmd


def rank_flag(cmd):
    return "-n" if os.path.basename(cmd[0]) == "srun" else "-np"


def json_value(v):
    return None if isinstance(v, float) and math.isnan(v) else v


def write_index(path, study, summary, figures):
    """One page, readable offline: the figures inlined as SVG, the summary as
    a table, the metadata."""
    def svg(name):
        text = read_text(os.path.join(os.path.dirname(path), name))
        return text[text.find("<svg"):] if "<svg" in text else "<p>(figure missing)</p>"

    def cell(v):
        if isinstance(v, float):
            return "" if math.isnan(v) else f"{v:.4g}"
        return html.escape(str(v))

    cols = ("program", "p", "read", "m", "n", "runs", "total_s_min", "total_s_median", "total_s_max", "read_s_median",
            "compute_s_median", "write_s_median", "wall_s_median", "compute_GBps", "machine_GBps",
            "compute_pct_of_machine")
    table = "<tr>" + "".join(f"<th>{html.escape(c)}</th>" for c in cols) + "</tr>\n"
    table += "".join("<tr>" + "".join(f"<td>{cell(r[c])}</td>" for c in cols) + "</tr>\n" for r in summary)
    facts = {k: v for k, v in study.items() if k != "summary"}
    meta = "".join(f"<tr><th>{html.escape(k)}</th><td><code>{html.escape(json.dumps(v))}</code></td></tr>\n"
                   for k, v in facts.items())
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>rowdot scaling study {html.escape(study['started'])}</title>
<style>body{{font-family:sans-serif;margin:2em}} table{{border-collapse:collapse;font-size:0.8em}}
.wide{{overflow-x:auto}}
td,th{{border:1px solid #ccc;padding:3px 6px;text-align:right}} th{{background:#f3f3f3}}
.meta td{{text-align:left}} svg{{max-width:100%;height:auto}}</style></head><body>
<h1>Scaling study</h1>
<p>{html.escape(study['started'])} to {html.escape(study['finished'])} on {html.escape(', '.join(study['hosts']))}:
{html.escape(study['cpu_model'])}, {study['cores']} cores. Medians over {study['options']['reps']} timed runs per
configuration after one untimed warm-up; every result byte-identical to rowdot's unless runs.csv says otherwise.
Compute bandwidth is 8·m·n bytes of A over the median compute_s; the machine's is a plain streaming read by as many
processes (rowdot-stream, best of its passes).</p>
<h2>Summary</h2><div class="wide"><table>{table}</table></div>
<h2>Where the time goes, and bandwidth</h2>{svg(figures[0])}
<h2>Cost against the size of A</h2>{svg(figures[1])}
<h2>How and where it ran</h2><div class="wide"><table class="meta">{meta}</table></div>
<p>Files: runs.csv (every run), summary.csv, study.json, {' '.join(figures)} (also as PNG).</p>
</body></html>
"""
    with open(path, "w") as f:
        f.write(page)


def parse_size(text):
    m, _, n = text.lower().partition("x")
    if not (m.isdigit() and n.isdigit() and int(m) > 0 and int(n) > 0):
        raise argparse.ArgumentTypeError(f"size must look like 4096x2048, got '{text}'")
    return int(m), int(n)


def parse_args(argv):
    ap = argparse.ArgumentParser(prog="sweep.sh", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="4096x4096,8192x4096,8192x8192",
                    help="comma-separated m x n sizes of A (default: %(default)s)")
    ap.add_argument("--ranks", default="1,2", help="comma-separated rank counts for rowdotfan (default: %(default)s)")
    ap.add_argument("--reps", type=int, default=3, help="timed runs of each configuration (default: %(default)s)")
    ap.add_argument("--out", default=None, help="output folder (default: sweep-DATE-TIME)")
    ap.add_argument("--launcher", default="mpirun",
                    help="what starts rowdotfan: mpirun (Open MPI), mpiexec.mpich (MPICH), srun (inside a Slurm "
                         "allocation; --mpi= follows the MPI the programs were built with), or a path "
                         "(default: %(default)s)")
    ap.add_argument("--mpirun-args", default="", help="extra launcher arguments, e.g. '--hostfile hosts'")
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin"),
                    help="folder holding the programs and rowdot-info, rowdot-stream (default: build/bin)")
    ap.add_argument("--read", choices=("scatter", "collective", "both"), default="scatter",
                    help="how rowdotfan reads A: rank 0 reads and scatters, every rank reads its own rows "
                         "(ROWDOTFAN_READ=collective), or both, side by side (default: %(default)s)")
    ap.add_argument("--stream-mib", type=int, default=256,
                    help="MiB each process streams to measure the machine's bandwidth (default: %(default)s)")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds before one run is stopped (default: %(default)s)")
    args = ap.parse_args(argv)
    try:
        args.sizes = [parse_size(s) for s in args.sizes.split(",") if s]
        args.ranks = [int(p) for p in args.ranks.split(",") if p]
    except (argparse.ArgumentTypeError, ValueError) as e:
        ap.error(str(e))
    if not args.sizes or not args.ranks or min(args.ranks) < 1 or args.reps < 1 or args.stream_mib < 1:
        ap.error("need at least one size, rank counts >= 1, --reps >= 1 and --stream-mib >= 1")
    args.out = args.out or time.strftime("sweep-%Y%m%d-%H%M%S")
    args.read = ["scatter", "collective"] if args.read == "both" else [args.read]
    return args


def main(argv):
    args = parse_args(argv)
    started = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    os.makedirs(args.out, exist_ok=True)
    data = os.path.join(args.out, "data")
    os.makedirs(data, exist_ok=True)
    prog = {name: os.path.join(args.bin, name)
            for name in ("gridfill", "rowdot", "rowdotfan", "rowdot-info", "rowdot-stream")}
    build, why = run_json([prog["rowdot-info"]], args.timeout)
    if build is None:
        print(f"sweep: rowdot-info failed: {why}", file=sys.stderr)
    mpirun = launcher_command(args.launcher, args.mpirun_args, max(args.ranks), (build or {}).get("mpi_library") or "")

    # The machine's own read bandwidth, with 1 process and with each p.
    machine, stream_runs, hosts = {}, [], {socket.gethostname()}
    for p in sorted(set([1] + args.ranks)):
        print(f"sweep: machine bandwidth with {p} process(es)", file=sys.stderr)
        got, why = run_json(mpirun + [rank_flag(mpirun), str(p), prog["rowdot-stream"], str(args.stream_mib)],
                            args.timeout)
        if got is None:
            print(f"sweep: rowdot-stream with {p} process(es) failed: {why}", file=sys.stderr)
            continue
        machine[p] = got["GBps_best"]
        stream_runs.append(got)
        hosts.update(got.get("hosts", []))

    configs_per_size = 1 + len(args.ranks) * len(args.read)
    total_runs = len(args.sizes) * (args.reps + 1) * configs_per_size
    done, failed, start = 0, False, time.monotonic()
    runs = []

    def run(cmd, extra_env=None):
        t0 = time.monotonic()
        env = dict(os.environ, **extra_env) if extra_env else None
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout, env=env)
        except subprocess.TimeoutExpired as e:
            r = subprocess.CompletedProcess(cmd, -1, e.stdout or "", f"timed out after {args.timeout} s")
        return r, time.monotonic() - t0

    for m, n in args.sizes:
        a, b = os.path.join(data, "A.bin"), os.path.join(data, "B.bin")
        gen_ok = True
        for path, rows, cols in ((a, m, n), (b, n, 1)):
            r, _ = run([prog["gridfill"], "-r", str(rows), "-c", str(cols), "-l", "-1", "-u", "1", "-o", path])
            if r.returncode != 0:
                print(f"sweep: gridfill failed for {rows} x {cols}:\n{r.stderr}", file=sys.stderr)
                gen_ok = False
        if not gen_ok:
            failed = True
            done += (args.reps + 1) * configs_per_size
            continue
        reference = os.path.join(data, "C-rowdot.bin")
        configs = [("rowdot", 1, "")] + [("rowdotfan", p, mode) for mode in args.read for p in args.ranks]
        # Round 0 warms every configuration up; rounds 1.. are timed.
        for rep in range(0, args.reps + 1):
            kind = "warmup" if rep == 0 else "timed"
            for program, p, mode in configs:
                done += 1
                print(f"sweep: [{done}/{total_runs}] {program} p={p}{' ' + mode if mode else ''} {m}x{n} "
                      f"{'warm-up' if rep == 0 else f'rep {rep}'}, {time.monotonic() - start:.1f} s elapsed",
                      file=sys.stderr)
                out = reference if program == "rowdot" else os.path.join(data, f"C-p{p}.bin")
                if program == "rowdot":
                    cmd = [prog["rowdot"], a, b, out]
                else:
                    cmd = mpirun + [rank_flag(mpirun), str(p), prog["rowdotfan"], a, b, out]
                r, wall = run(cmd, {"ROWDOTFAN_READ": mode} if mode else None)
                timing = parse_timing(r.stdout) if r.returncode == 0 else None
                status = "ok"
                if timing is None:
                    status = "failed"
                    print(f"sweep: FAILED: {' '.join(cmd)} (status {r.returncode})\n{r.stderr}", file=sys.stderr)
                elif program != "rowdot" and not (os.path.exists(reference) and filecmp.cmp(reference, out, shallow=False)):
                    status = "mismatch"
                    print(f"sweep: MISMATCH: rowdotfan p={p} wrote a result different from rowdot's for {m}x{n}",
                          file=sys.stderr)
                failed |= status != "ok"
                row = {"program": program, "p": p, "read": mode, "m": m, "n": n, "repetition": rep, "kind": kind,
                       "launcher": "" if program == "rowdot" else os.path.basename(mpirun[0]),
                       "status": status, "wall_s": wall}
                row.update({k: (timing[k] if timing else float("nan")) for k in TIMING_KEYS})
                runs.append(row)
        for name in os.listdir(data):
            os.remove(os.path.join(data, name))
    os.rmdir(data)

    summary = summarize(runs, machine)
    write_csv(os.path.join(args.out, "runs.csv"), RUN_FIELDS, runs)
    write_csv(os.path.join(args.out, "summary.csv"), SUMMARY_FIELDS, summary)
    study = {"started": started,
             "finished": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
             "command": os.environ.get("ROWDOT_SWEEP_COMMAND") or shlex.join([sys.argv[0]] + argv),
             "hosts": sorted(hosts)}
    study.update(machine_facts())
    study["build"] = build
    study["launcher"] = {"command": mpirun[0], "arguments": mpirun[1:]}
    study["machine_bandwidth"] = stream_runs
    study["options"] = {"sizes": [f"{m}x{n}" for m, n in args.sizes], "ranks": args.ranks, "reps": args.reps,
                        "read": args.read,
                        "warmup_runs": 1, "stream_mib": args.stream_mib}
    study["summary"] = [{k: json_value(v) for k, v in r.items()} for r in summary]
    with open(os.path.join(args.out, "study.json"), "w") as f:
        json.dump(study, f, indent=2)
        f.write("\n")
    figures = ("scaling.svg", "cost.svg")
    if summary:
        plot_scaling(summary, machine, os.path.join(args.out, "scaling"))
        plot_cost(summary, os.path.join(args.out, "cost"))
    write_index(os.path.join(args.out, "index.html"), study, summary, figures)
    print(f"sweep: {len(runs)} runs in {time.monotonic() - start:.1f} s; results in {args.out}/ (runs.csv, "
          f"summary.csv, study.json, scaling.png/.svg, cost.png/.svg, index.html)", file=sys.stderr)
    if failed:
        print("sweep: some runs FAILED or did not match rowdot (see above and the status column of runs.csv)",
              file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
