"""One study from the command line to the last word: the checks before
anything is made, the runs, the record, the files put in place, and every
way out turned into one line and an exit status."""
import argparse
import dataclasses
import os
import shutil
import signal
import statistics
import sys
import tempfile

from .cli import WRAPPER, invocation, parse_args, suite_version, wrapper_of
from .common import PEERS, PROGRAMS, SCHEMA, SCHEMA_VERSION, STUDY_FILES, Refusal
from .launch import Programs, launcher_command, programs_in, run_json
from .machine import machine_facts, machine_reference, references_next_to
from .network import link_reference, links_next_to
from .outfolder import check_out, check_room, json_value, room_in, write_results
from .runs import now, study_runs
from .staging import Hold, Staging, stop_here
from .stats import summarize, summary_line


def log(text):
    print(f"sweep: {text}", file=sys.stderr, flush=True)


@dataclasses.dataclass(frozen=True)
class Start:
    """What the checks before anything is made found: the options, how the
    study was started (to record it), the programs, what rowdot-info says of
    their build, the launcher's command, the cores, and the files of an
    earlier study that the new one replaces."""
    args: argparse.Namespace
    ran: dict
    programs: Programs
    build: dict
    mpirun: list
    cores: int
    replaced: list


def checked_start(argv, script, wrapper):
    """Every check made before anything is made, each a Refusal when it
    fails: the options, the programs, the launcher, --out and the room its
    files need."""
    args = parse_args(argv, script, prog=f"scripts/{WRAPPER}" if wrapper else "rowdot-sweep")
    ran = invocation(argv, wrapper, script)
    programs = checked_programs(args, script)
    build, why = run_json([programs.info], args.timeout)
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
    return Start(args, ran, programs, build, mpirun, cores, replaced)


def checked_programs(args, script):
    """The programs in --bin, or a Refusal naming the first one missing and
    the folder looked in."""
    missing = [name for name in PROGRAMS if not os.access(os.path.join(args.bin, name), os.X_OK)]
    peer = PEERS.get(args.peer)
    if not missing and peer and not os.access(os.path.join(args.bin, peer), os.X_OK):
        raise Refusal(f"--peer {args.peer}: no program '{peer}' in '{os.path.abspath(args.bin)}': the suite builds "
                      f"it where OpenBLAS's development files are installed (Debian: libopenblas-dev; "
                      f"scripts/deps.sh installs them)")
    if missing:
        folder = os.path.abspath(args.bin)
        where = ((f"--bin '{args.bin}'" if folder != args.bin else "--bin") if args.bin_given else "the default --bin: "
                 + ("the checkout's build/bin" if os.path.basename(script) == "sweep.py" else
                    f"beside {os.path.basename(script)}"))
        raise Refusal(f"no program '{missing[0]}' in '{folder}' ({where}"
                      + (f"; also missing: {', '.join(missing[1:])}" if missing[1:] else "")
                      + "): build the suite first, or point --bin at the folder holding its programs")
    return programs_in(args.bin)


def main(start, staging):
    """The study, once every check has passed: its runs, its record and its
    files put in place through staging, then what it found in the log.
    Returns the exit status."""
    started = now()
    staging.begin()
    scratch = None
    try:
        stop_here("begun")
        scratch = tempfile.mkdtemp(prefix=".rowdot-sweep-scratch-", dir=start.args.scratch or staging.folder)
        underway = study_runs(start.args, start.programs, start.mpirun, scratch, log, start.cores)
        with staging.hold.held():
            shutil.rmtree(scratch, ignore_errors=True)
            scratch = None
        stop_here("measured")
        study, summary, machine = study_record(start, started, underway)
        staging.stage = "writing"
        write_results(staging.folder, study, underway.runs, summary, machine, staging.hold)
        stop_here("page")
        staging.commit()
    except BaseException:
        with staging.hold.held():
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)
            staging.left = staging.discard()
        raise
    stop_here("complete")
    return findings(start.args.out, study, underway.runs, summary, machine)


def study_record(start, started, underway):
    """study.json's content, with the summary it holds and the machine
    references the configurations are judged against."""
    args, build, entries, links = start.args, start.build, underway.entries, underway.links
    machine = machine_reference(entries)
    next_to = references_next_to(entries)
    network, network_next_to = link_reference(links), links_next_to(links)
    llc_entry = next((e for e in entries if e.get("llc_bytes")), build)
    llc = llc_entry.get("llc_bytes") or 0
    plain = {size: statistics.median(seconds) for size, seconds in underway.plain_writes.items()}
    summary = summarize(underway.runs, {**machine, **next_to}, args.cv_limit, args.reps, start.cores, llc,
                        {**network, **network_next_to}, plain)
    study = {"schema": SCHEMA, "schema_version": SCHEMA_VERSION, "suite_version": build.get("version"),
             "revision": build.get("revision"), "sweep_version": suite_version(),
             "started": started, "finished": now(), "command": start.ran["command"], "cwd": start.ran["cwd"],
             "argv": start.ran["argv"], "hosts": sorted(underway.hosts)}
    study.update(machine_facts())
    study["llc_bytes"] = llc
    study["llc_source"] = llc_entry.get("llc_source") or ("sysfs" if llc else "unknown")
    study["host_details"] = host_details(network)
    study["build"] = build
    study["launcher"] = {"command": start.mpirun[0], "arguments": start.mpirun[1:]}
    study["machine_bandwidth"] = {"rounds": entries,
                                  "reference": {str(p): v for p, v in sorted(machine.items())},
                                  "next_to": [dict(v, processes=p, size=f"{m}x{n}")
                                              for (p, m, n), v in sorted(next_to.items())],
                                  "invalid": [r["reference_invalid"] for r in summary if r["reference_invalid"]]}
    study["network"] = {"rounds": links,
                        "reference": {str(p): v for p, v in sorted(network.items())},
                        "next_to": [dict(v, processes=p, size=f"{m}x{n}")
                                    for (p, m, n), v in sorted(network_next_to.items())]}
    study["options"] = {"sizes": [f"{m}x{n}" for m, n in args.sizes], "ranks": args.ranks, "reps": args.reps,
                        "warmup": args.warmup, "read": args.read, "peer": args.peer, "stream_mib": args.stream_mib,
                        "cv_limit": args.cv_limit}
    study["plain_writes"] = [{"size": f"{m}x{n}", "seconds": seconds, "median": plain[(m, n)]}
                             for (m, n), seconds in sorted(underway.plain_writes.items())]
    study["problems"] = underway.problems
    study["files"] = list(STUDY_FILES)
    study["summary"] = [{k: json_value(v) for k, v in r.items()} for r in summary]
    return study, summary, machine


def host_details(network):
    """Each host the study's ranks ran on, as rowdot-link found it (its CPU,
    cores, memory and kernel) with its link from rank 0's host as measured
    over the whole study; [] when every rank ran on one host."""
    hosts = {}
    for p, ref in sorted(network.items()):
        for facts in ref["host_facts"]:
            one = hosts.setdefault(facts["host"], dict(facts, ranks={}, link=None))
            one["ranks"][str(p)] = sum(1 for h in ref["rank_hosts"] if ref["hosts"][h] == facts["host"])
        for name, link in ref["links"].items():
            if name in hosts and (hosts[name]["link"] is None or link["passes"] > hosts[name]["link"]["passes"]):
                hosts[name]["link"] = link
    return list(hosts.values())


def findings(out, study, runs, summary, machine):
    """What a complete study found, in the log: each configuration, the
    machine, where the files are, and what failed. Returns the exit status:
    1 when any run or measurement failed or did not match."""
    for r in summary:
        log(summary_line(r))
    for p, ref in sorted(machine.items()):
        log(f"machine, {p} process(es): median {ref['GBps_median']:.3g} GB/s, "
            + ", ".join(f"{x['when']} {x['GBps_median']:.3g}" for x in ref["rounds"])
            + f"; passes spread {ref['spread_pct']:.0f} %, medians moved {ref['drift_pct']:.0f} %")
    failed = [r for r in runs if r["status"] != "ok"]
    log(f"{len(runs)} runs; results in {out}/ ("
        + ", ".join(f for f in STUDY_FILES if os.path.exists(os.path.join(out, f)) and not f.endswith(".png"))
        + "; figures also as PNG)")
    for text in study["machine_bandwidth"]["invalid"]:
        log(text)
    problems = study["problems"]
    for text in problems:
        log(text)
    if failed or problems:
        log(f"{len(failed)} run(s) FAILED or did not match rowdot, {len(problems)} other problem(s): see above, "
            f"the status and reason columns of runs.csv, and index.html")
        return 1
    return 0


def entry(argv, script):
    """The checks, then main(), with every way out turned into one line and
    a status. script: the file that was run (scripts/sweep.py, or
    rowdot-sweep as built or installed), by its absolute path."""
    hold = Hold()
    take_interrupts(hold)
    # The study under way, for the last word on an interrupt or a failure.
    staging = None
    try:
        try:
            wrapper, argv = wrapper_of(argv, script)
            start = checked_start(argv, script, wrapper)
            staging = Staging(start.args.out, start.replaced, hold)
            return main(start, staging)
        finally:
            # From here on an interrupt changes nothing: what is said below
            # is what happened.
            hold.forever()
    except Refusal as e:
        return said(str(e), 1, staging)
    except KeyboardInterrupt:
        return said(why_interrupted(staging), 130, staging)
    except OSError as e:
        return said(f"{e.strerror or e}{': ' + repr(e.filename) if e.filename else ''}", 1, staging)
    except Exception as e:  # a fault of the tool itself: still one line
        return said(f"internal error: {type(e).__name__}: {e}", 1, staging)


def take_interrupts(hold):
    """SIGTERM, SIGINT and SIGHUP end the study as Ctrl-C does, once no
    hold is on."""
    taken = []

    def interrupted(signum, frame):
        if hold.postponed(signum):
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


def why_interrupted(staging):
    """Why an interrupted study ended, by how far it had come."""
    if staging is None:
        return "interrupted before the study began: nothing was written"
    if staging.stage == "complete":
        return (f"interrupted after the study was complete: it is in place in '{staging.out}'"
                + (", and the earlier study it replaces is removed" if staging.replaced else ""))
    if staging.stage == "writing":
        return ("interrupted while the results were being written: none of them was put in place, the "
                "scratch files are removed" + staging.aftermath())
    return ("interrupted before any result was written: nothing was written, the scratch files are removed"
            + staging.aftermath())


def said(reason, status, staging):
    """The last word: why the study ended, and what it left where (staging:
    the study under way, None before it began)."""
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
