"""One study from the command line to the last word: the checks before
anything is made, the runs, the record, the files put in place, and every
way out turned into one line and an exit status."""
import os
import shutil
import signal
import sys
import tempfile

from .cli import WRAPPER, invocation, parse_args, suite_version, wrapper_of
from .common import PROGRAMS, SCHEMA, SCHEMA_VERSION, STUDY_FILES, Refusal
from .launch import PROG, launcher_command, run_json
from .machine import machine_facts, machine_reference, references_next_to
from .outfolder import check_out, check_room, json_value, room_in, write_results
from .runs import now, study_runs
from .staging import HOLD, INTERRUPTS, Staging, interrupts_held, stop_here
from .stats import summarize, summary_line


def main(argv, script, wrapper=None):
    def log(text):
        print(f"sweep: {text}", file=sys.stderr, flush=True)

    args = parse_args(argv, script, prog=f"scripts/{WRAPPER}" if wrapper else "rowdot-sweep")
    ran = invocation(argv, wrapper, script)
    missing = [name for name in PROGRAMS if not os.access(os.path.join(args.bin, name), os.X_OK)]
    if missing:
        folder = os.path.abspath(args.bin)
        where = ((f"--bin '{args.bin}'" if folder != args.bin else "--bin") if args.bin_given else "the default --bin: "
                 + ("the checkout's build/bin" if os.path.basename(script) == "sweep.py" else
                    f"beside {os.path.basename(script)}"))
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


def entry(argv, script):
    """main() with every way out turned into one line and a status. script:
    the file that was run (scripts/sweep.py, or rowdot-sweep as built or
    installed), by its absolute path."""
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
            wrapper, argv = wrapper_of(argv, script)
            return main(argv, script, wrapper)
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
