#!/usr/bin/env python3
"""Scaling study: the same problems at several sizes and rank counts, repeated.

For each size, gridfill makes A and B once; rowdot and rowdotfan (for each p)
run --reps times each; every result must be byte-identical to rowdot's. Writes
runs.csv (every run), summary.csv (medians) and scaling.png/.svg to --out.
Exit status: 0 when every run succeeded and matched, 1 otherwise.
"""
import argparse
import csv
import filecmp
import os
import shlex
import statistics
import subprocess
import sys
import time

TIMING_KEYS = ("total_s", "read_s", "compute_s", "write_s")
PHASES = ("read_s", "compute_s", "write_s")
RUN_FIELDS = ("program", "p", "m", "n", "repetition") + TIMING_KEYS + ("status",)
SUMMARY_FIELDS = ("program", "p", "m", "n", "runs") + TIMING_KEYS + ("compute_GBps",)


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


def summarize(runs):
    """Medians per (program, p, m, n) over the runs whose status is ok."""
    groups = {}
    for r in runs:
        if r["status"] == "ok":
            groups.setdefault((r["program"], int(r["p"]), int(r["m"]), int(r["n"])), []).append(r)
    rows = []
    for (program, p, m, n), group in sorted(groups.items(), key=lambda kv: (kv[0][2], kv[0][3], kv[0][0] != "rowdot", kv[0][1])):
        row = {"program": program, "p": p, "m": m, "n": n, "runs": len(group)}
        for k in TIMING_KEYS:
            row[k] = statistics.median(float(r[k]) for r in group)
        # Bytes of A the kernel streams through, per second of compute.
        row["compute_GBps"] = 8.0 * m * n / row["compute_s"] / 1e9 if row["compute_s"] > 0 else float("nan")
        rows.append(row)
    return rows


def write_csv(path, fields, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in rows:
            w.writerow({k: (f"{r[k]:.9f}" if isinstance(r[k], float) else r[k]) for k in fields})


def plot(summary, png_path, svg_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted({(r["m"], r["n"]) for r in summary})
    if not sizes:
        return
    fig, axes = plt.subplots(len(sizes), 2, figsize=(12, 4.2 * len(sizes)), squeeze=False)
    colors = {"read_s": "#4c72b0", "compute_s": "#dd8452", "write_s": "#55a868", "other": "#bbbbbb"}
    for row_axes, (m, n) in zip(axes, sizes):
        rows = [r for r in summary if (r["m"], r["n"]) == (m, n)]
        labels = ["rowdot" if r["program"] == "rowdot" else f"rowdotfan\np={r['p']}" for r in rows]
        ax = row_axes[0]
        bottom = [0.0] * len(rows)
        for phase, name in (("read_s", "read (rowdotfan: + broadcast, scatter)"), ("compute_s", "compute"), ("write_s", "write"), ("other", "other (start-up, sync)")):
            heights = [max(r["total_s"] - sum(r[k] for k in PHASES), 0.0) if phase == "other" else r[phase] for r in rows]
            ax.bar(labels, heights, bottom=bottom, label=name, color=colors[phase])
            bottom = [b + h for b, h in zip(bottom, heights)]
        ax.set_title(f"Where the time goes, A = {m} x {n} ({8 * m * n / 2**20:.0f} MiB)")
        ax.set_ylabel("median time (s)")
        ax.legend(fontsize=8)
        ax = row_axes[1]
        fan = [r for r in rows if r["program"] == "rowdotfan"]
        if fan:
            ax.plot([r["p"] for r in fan], [r["compute_GBps"] for r in fan], "o-", label="rowdotfan (slowest rank)")
            ax.set_xticks([r["p"] for r in fan])
        for r in rows:
            if r["program"] == "rowdot":
                ax.axhline(r["compute_GBps"], color="gray", linestyle="--", label="rowdot (one process)")
        ax.set_title(f"Compute bandwidth, A = {m} x {n}")
        ax.set_xlabel("ranks (p)")
        ax.set_ylabel("GB/s of A through the kernel (8·m·n / compute_s)")
        ax.set_ylim(bottom=0)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png_path, dpi=110)
    fig.savefig(svg_path)
    plt.close(fig)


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
    ap.add_argument("--reps", type=int, default=3, help="runs of each configuration (default: %(default)s)")
    ap.add_argument("--out", default=None, help="output folder (default: sweep-DATE-TIME)")
    ap.add_argument("--mpirun-args", default="", help="extra mpirun arguments, e.g. '--hostfile hosts'")
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin"),
                    help="folder holding gridfill, rowdot and rowdotfan (default: build/bin)")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds before one run is stopped (default: %(default)s)")
    args = ap.parse_args(argv)
    try:
        args.sizes = [parse_size(s) for s in args.sizes.split(",") if s]
        args.ranks = [int(p) for p in args.ranks.split(",") if p]
    except (argparse.ArgumentTypeError, ValueError) as e:
        ap.error(str(e))
    if not args.sizes or not args.ranks or min(args.ranks) < 1 or args.reps < 1:
        ap.error("need at least one size, rank counts >= 1 and --reps >= 1")
    args.out = args.out or time.strftime("sweep-%Y%m%d-%H%M%S")
    return args


def main(argv):
    args = parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    data = os.path.join(args.out, "data")
    os.makedirs(data, exist_ok=True)
    prog = {name: os.path.join(args.bin, name) for name in ("gridfill", "rowdot", "rowdotfan")}
    mpirun = ["mpirun"] + shlex.split(args.mpirun_args)
    if os.geteuid() == 0 and "--allow-run-as-root" not in mpirun:
        mpirun.append("--allow-run-as-root")
    if max(args.ranks) > (os.cpu_count() or 1) and "--oversubscribe" not in mpirun and "--hostfile" not in mpirun:
        mpirun.append("--oversubscribe")

    total_runs = len(args.sizes) * args.reps * (1 + len(args.ranks))
    done, failed, start = 0, False, time.monotonic()
    runs = []

    def run(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(cmd, -1, e.stdout or "", f"timed out after {args.timeout} s")

    for m, n in args.sizes:
        a, b = os.path.join(data, "A.bin"), os.path.join(data, "B.bin")
        gen_ok = True
        for path, rows, cols in ((a, m, n), (b, n, 1)):
            r = run([prog["gridfill"], "-r", str(rows), "-c", str(cols), "-l", "-1", "-u", "1", "-o", path])
            if r.returncode != 0:
                print(f"sweep: gridfill failed for {rows} x {cols}:\n{r.stderr}", file=sys.stderr)
                gen_ok = False
        if not gen_ok:
            failed = True
            done += args.reps * (1 + len(args.ranks))
            continue
        reference = os.path.join(data, "C-rowdot.bin")
        configs = [("rowdot", 1)] + [("rowdotfan", p) for p in args.ranks]
        for rep in range(1, args.reps + 1):
            for program, p in configs:
                done += 1
                print(f"sweep: [{done}/{total_runs}] {program} p={p} {m}x{n} rep {rep}, "
                      f"{time.monotonic() - start:.1f} s elapsed", file=sys.stderr)
                out = reference if program == "rowdot" else os.path.join(data, f"C-p{p}.bin")
                if program == "rowdot":
                    cmd = [prog["rowdot"], a, b, out]
                else:
                    cmd = mpirun + ["-np", str(p), prog["rowdotfan"], a, b, out]
                r = run(cmd)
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
                row = {"program": program, "p": p, "m": m, "n": n, "repetition": rep, "status": status}
                row.update({k: (timing[k] if timing else float("nan")) for k in TIMING_KEYS})
                runs.append(row)
        for name in os.listdir(data):
            os.remove(os.path.join(data, name))
    os.rmdir(data)

    summary = summarize(runs)
    write_csv(os.path.join(args.out, "runs.csv"), RUN_FIELDS, runs)
    write_csv(os.path.join(args.out, "summary.csv"), SUMMARY_FIELDS, summary)
    plot(summary, os.path.join(args.out, "scaling.png"), os.path.join(args.out, "scaling.svg"))
    print(f"sweep: {len(runs)} runs in {time.monotonic() - start:.1f} s; results in {args.out}/ "
          f"(runs.csv, summary.csv, scaling.png, scaling.svg)", file=sys.stderr)
    if failed:
        print("sweep: some runs FAILED or did not match rowdot (see above and the status column of runs.csv)",
              file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
