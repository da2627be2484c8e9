"""The study's runs: every size and configuration, warm-ups then timed
rounds, each result checked against rowdot's, with the machine measured
around them."""
import datetime
import filecmp
import os
import shlex
import socket
import time

from .common import TIMING_KEYS
from .launch import PROG, check_ranks, failure_line, parse_timing, rank_flag, run_command
from .machine import measure_machine


def eta(seconds):
    seconds = max(0, int(round(seconds)))
    return f"{seconds // 60} min {seconds % 60:02d} s" if seconds >= 60 else f"{seconds} s"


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
