"""The study's runs: every size and configuration, warm-ups then timed
rounds, each result checked against rowdot's, with the machine measured
around them."""
import datetime
import filecmp
import os
import shlex
import socket
import struct
import time

from .common import DIFF_KEYS, PEERS, TIMING_KEYS
from .launch import check_ranks, failure_line, parse_timing, rank_flag, run_command
from .machine import measure_machine
from .network import measure_links, spans_hosts
from .peer import BLAS_UNSET, distance


def eta(seconds):
    seconds = max(0, int(round(seconds)))
    return f"{seconds // 60} min {seconds % 60:02d} s" if seconds >= 60 else f"{seconds} s"


def now():
    return datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")


class Underway:
    """The study's runs under way: what they run with, what they found so
    far (runs, machine and network entries, problems, hosts), and how far
    they are, for the log's count and its estimate of the time left."""

    def __init__(self, args, programs, mpirun, scratch, log, cores):
        self.args, self.programs, self.mpirun, self.scratch, self.log = args, programs, mpirun, scratch, log
        self.cores = cores
        self.configs = [("rowdot", 1, "")] + [("rowdotfan", p, mode) for mode in args.read for p in args.ranks]
        # The peer on one thread, as rowdot runs, and on as many as each p.
        if args.peer:
            self.configs += [(PEERS[args.peer], t, "") for t in sorted({1, *args.ranks})]
        self.total = len(args.sizes) * (args.warmup + args.reps) * len(self.configs)
        self.runs, self.entries, self.links, self.problems, self.hosts = [], [], [], [], {socket.gethostname()}
        # Per (m, n): the seconds of each round's plain write of C.
        self.plain_writes = {}
        self.start, self.run_seconds, self.done = time.monotonic(), 0.0, 0
        self.last_measure, self.measure_seconds = time.monotonic(), 0.0


def study_runs(args, programs, mpirun, scratch, log, cores):
    """Every size, every configuration, warm-ups then timed rounds, with
    the machine measured before the first size, between sizes, after the
    last, and between rounds once --stream-every seconds have passed since
    the last measurement: each size's runs are judged against the
    measurements around them. Returns the Underway record, complete."""
    study = Underway(args, programs, mpirun, scratch, log, cores)
    names = [f"{m}x{n}" for m, n in args.sizes]
    measure(study, "before", names[:1])
    for index, (m, n) in enumerate(args.sizes):
        if index > 0:
            measure(study, f"between {names[index - 1]} and {names[index]}", names[index - 1:index + 1])
        size_runs(study, m, n)
    measure(study, "after", names[-1:])
    return study


def measure(study, when, borders):
    """One round of the machine's bandwidth, with 1 process, each p and, for
    a p above the cores, as many processes as there are cores; then of the
    network, with each p whose ranks ran on more than one host."""
    ps = sorted(set([1] + study.args.ranks + [min(p, study.cores) for p in study.args.ranks]))
    t0 = time.monotonic()
    study.log(f"machine bandwidth ({when}) with {', '.join(map(str, ps))} process(es)")
    got, bad = measure_machine(study.programs, study.mpirun, ps, study.args.stream_mib, study.args.timeout, when,
                               borders)
    for e in got:
        study.hosts.update(e.get("hosts", []))
    study.entries.extend(got)
    study.problems.extend(bad)
    across = [e["requested_processes"] for e in got if spans_hosts(e)]
    if across:
        study.log(f"network ({when}) from rank 0 to each other host, with {', '.join(map(str, across))} process(es)")
        got, bad = measure_links(study.programs, study.mpirun, across, study.args.timeout, when, borders)
        study.links.extend(got)
        study.problems.extend(bad)
    study.measure_seconds = time.monotonic() - t0
    study.last_measure = time.monotonic()


def size_runs(study, m, n):
    """One size: A and B made, then every configuration in each round (the
    machine measured between rounds when it is due), and its files removed.
    Without A or B its runs are counted as done, none run."""
    args = study.args
    a, b = os.path.join(study.scratch, "A.bin"), os.path.join(study.scratch, "B.bin")
    made = [a, b]
    if not generated(study, ((a, m, n), (b, n, 1))):
        study.done += (args.warmup + args.reps) * len(study.configs)
        remove_files(made)
        return
    for rnd in range(args.warmup + args.reps):
        if rnd > 0 and time.monotonic() - study.last_measure > args.stream_every:
            measure(study, f"during {m}x{n}", [f"{m}x{n}"])
        kind = "warmup" if rnd < args.warmup else "timed"
        rep = 0 if kind == "warmup" else rnd - args.warmup + 1
        for config in study.configs:
            study.runs.append(one_run(study, config, m, n, kind, rep, a, b, made))
        if kind == "timed":
            seconds, why = plain_write(study.scratch, m)
            if seconds is not None:
                study.plain_writes.setdefault((m, n), []).append(seconds)
            else:
                study.problems.append(f"the plain write of C for {m}x{n} failed: {why}")
                study.log(f"the plain write of C for {m}x{n} failed: {why}")
    remove_files(made)


def plain_write(scratch, m):
    """Seconds to write a result file of m rows to a new file in the
    scratch folder with nothing else to do (create, write, close): the
    limit of a write phase on this host. (seconds, "") or (None, why)."""
    path = os.path.join(scratch, "C-plain.bin")
    data = memoryview(struct.pack("=ii", m, 1) + bytes(8 * m))
    try:
        t0 = time.perf_counter()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            done = 0
            while done < len(data):
                done += os.write(fd, data[done:])
        finally:
            os.close(fd)
        return time.perf_counter() - t0, ""
    except OSError as e:
        return None, e.strerror or str(e)
    finally:
        remove_files([path])


def generated(study, matrices):
    """Whether gridfill made each of the matrices (path, rows, cols); every
    one is tried, and each failure is a problem of the study."""
    ok = True
    for path, rows, cols in matrices:
        status, _, err, _ = run_command([study.programs.gridfill, "-r", str(rows), "-c", str(cols), "-l", "-1",
                                         "-u", "1", "-o", path], study.args.timeout)
        if status != 0:
            study.problems.append(f"gridfill failed for {rows} x {cols}: {err.strip()}")
            study.log(f"gridfill failed for {rows} x {cols}: {err.strip()}")
            ok = False
    return ok


def one_run(study, config, m, n, kind, rep, a, b, made):
    """One run of a configuration, announced in the log: its row of runs.csv."""
    program, p, mode = config
    announce(study, config, m, n, kind, rep)
    reference = os.path.join(study.scratch, "C-rowdot.bin")
    peer = program not in ("rowdot", "rowdotfan")
    out = reference if program == "rowdot" else os.path.join(study.scratch, f"C-{'peer-' if peer else ''}p{p}.bin")
    made.append(out)
    env, unset = ({"ROWDOTFAN_READ": mode} if mode else None), ()
    if program == "rowdot":
        cmd = [study.programs.rowdot, a, b, out]
    elif peer:
        cmd = [study.programs.blas, "-t", str(p), a, b, out]
        env, unset = {"OPENBLAS_NUM_THREADS": str(p)}, BLAS_UNSET
    else:
        cmd = study.mpirun + [rank_flag(study.mpirun), str(p), study.programs.rowdotfan, a, b, out]
    started = now()
    status, stdout, stderr, wall = run_command(cmd, study.args.timeout, env, unset)
    study.run_seconds += wall
    row = {"program": program, "p": p, "read": mode, "m": m, "n": n, "repetition": rep, "kind": kind,
           "launcher": "" if program != "rowdotfan" else os.path.basename(study.mpirun[0]), "started": started,
           "status": "ok", "reason": "", "wall_s": wall, "peer_kernel": ""}
    row.update({k: float("nan") for k in DIFF_KEYS})
    timing = judged(study.log, row, cmd, (status, stdout, stderr), reference, out)
    row.update({k: (timing[k] if timing else float("nan")) for k in TIMING_KEYS})
    row["launcher_s"] = wall - timing["total_s"] if timing else float("nan")
    return row


def announce(study, config, m, n, kind, rep):
    """The run counted, and its line in the log: which of how many, the time
    so far and, from the second on, about how long the rest will take."""
    program, p, mode = config
    study.done += 1
    left = (study.total - study.done + 1) * (study.run_seconds / max(study.done - 1, 1)) + study.measure_seconds
    who = f"{program} p={p}" if program in ("rowdot", "rowdotfan") else f"{program} on {p} thread(s)"
    study.log(f"[{study.done}/{study.total}] {who}{' ' + mode if mode else ''} {m}x{n} "
              f"{'warm-up' if kind == 'warmup' else f'rep {rep}'}; {eta(time.monotonic() - study.start)} elapsed"
              + (f", about {eta(left)} left" if study.done > 1 else ""))


def judged(log, row, cmd, result, reference, out):
    """A run's status and reason put in its row (and any failure in the
    log): it must succeed, report one job of the ranks asked for and write
    rowdot's result. Returns its timing, or None unless it is ok."""
    status, stdout, stderr = result
    p = row["p"]
    timing = parse_timing(stdout) if status == 0 else None
    if status != 0 or timing is None:
        row.update(status="failed", reason=f"status {status}: {failure_line(stderr)}")
        log(f"FAILED: {shlex.join(cmd)} (status {status})\n{stderr}")
    elif row["program"] not in ("rowdot", "rowdotfan"):
        return judged_peer(log, row, cmd, (stdout, timing), reference, out)
    elif check_ranks(stdout, p):
        row.update(status="failed", reason=check_ranks(stdout, p))
        log(f"FAILED: {shlex.join(cmd)}: {row['reason']}")
    elif row["program"] != "rowdot" and not (os.path.exists(reference)
                                             and filecmp.cmp(reference, out, shallow=False)):
        row.update(status="mismatch", reason="result differs from rowdot's")
        log(f"MISMATCH: rowdotfan p={p} wrote a result different from rowdot's for {row['m']}x{row['n']}")
    return timing if row["status"] == "ok" else None


def judged_peer(log, row, cmd, result, reference, out):
    """A peer's run: it must succeed on the threads asked for; its result is
    set against rowdot's, not held to its bytes (a peer orders each row's
    sum its own way). Returns its timing, or None unless it is ok."""
    stdout, timing = result
    kernel = next((line.split()[1].split("=", 1)[1] for line in stdout.splitlines()
                   if line.startswith("BLAS ") and len(line.split()) > 1 and "=" in line.split()[1]), "")
    row["peer_kernel"] = kernel
    if timing["p"] != row["p"]:
        row.update(status="failed", reason=f"ran {timing['p']} thread(s) instead of {row['p']}")
        log(f"FAILED: {shlex.join(cmd)}: {row['reason']}")
        return None
    apart = distance(reference, out) if os.path.exists(reference) else None
    if apart is None:
        row.update(status="failed", reason="no result of rowdot's shape to set against rowdot's")
        log(f"FAILED: {shlex.join(cmd)}: {row['reason']}")
        return None
    row.update(apart)
    return timing


def remove_files(paths):
    for path in set(paths):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
