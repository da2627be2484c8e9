"""The --out folder: whether a study may write there, whether its files
fit, and the result files written into the study's private folder."""
import csv
import json
import math
import os
import resource

from .common import FIGURES, RUN_FIELDS, SCHEMA, STUDY_FILES, SUMMARY_FIELDS, Refusal, file_record, not_a_file
from .figures import plot_cost, plot_scaling, plot_speedup
from .page import write_index
from .stats import is_peer
from .staging import stop_here


def check_out(out, force):
    """Refusal unless --out is absent (then its parent must exist), an empty
    folder, or, with force, a folder holding only a study this tool wrote:
    its study.json and, under the study's names, nothing but the regular
    files that study.json records the study writing, as it recorded them
    (size and SHA-256). Returns the files of an earlier study that writing
    will replace."""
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
        written = earlier.get("written") if isinstance(earlier, dict) and earlier.get("schema") == SCHEMA else None
    except (OSError, ValueError):
        written = None
    if not isinstance(written, dict):
        raise Refusal(f"--force: '{out}' holds no study.json of a study this tool wrote; not replacing anything")
    foreign = [e for e in entries if e not in STUDY_FILES]
    if foreign:
        raise Refusal(f"--force: '{out}' also holds what a study does not write ({', '.join(foreign[:3])}); "
                      f"not replacing anything")
    for name in entries:
        kind = not_a_file(os.path.join(out, name))
        if kind:
            raise Refusal(f"--force: '{out}' holds '{name}', which is {kind}, not a file this tool wrote; "
                          f"not replacing anything")
    # A study.json copied beside files of the user's own names them not.
    changed = [e for e in entries if e != "study.json" and file_record(os.path.join(out, e)) != written.get(e)]
    if changed:
        raise Refusal(f"--force: '{out}' holds {', '.join(changed[:3])}, which the study there did not write as it "
                      f"is now; not replacing anything")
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
    cannot be asked, or reports no size, as proc and sysfs do: the later
    steps say why) and the file-size limit (None when there is none)."""
    try:
        fs = os.statvfs(folder)
        free = fs.f_bavail * fs.f_frsize if fs.f_blocks > 0 else None
    except OSError:
        free = None
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    return free, None if limit == resource.RLIM_INFINITY else limit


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


def json_value(v):
    """A figure as strict JSON holds it: an undefined or infinite one is null."""
    return None if isinstance(v, float) and not math.isfinite(v) else v


def write_results(folder, study, runs, summary, machine, hold):
    """The result files, into the study's private folder; hold: the
    study's, under which the figures' library is loaded."""
    write_csv(os.path.join(folder, "runs.csv"), RUN_FIELDS, runs)
    write_csv(os.path.join(folder, "summary.csv"), SUMMARY_FIELDS, summary)
    with open(os.path.join(folder, "study.json"), "w") as f:
        json.dump(study, f, indent=2)
        f.write("\n")
    stop_here("data")
    # The figures draw the suite's own configurations; a peer's are in the
    # tables, with how far its result is from the suite's.
    drawn = [r for r in summary if not is_peer(r)]
    if drawn:
        plot_scaling(drawn, [r for r in runs if not is_peer(r)], machine, study["cores"],
                     os.path.join(folder, "scaling"), hold)
        stop_here("figures")
        plot_speedup(drawn, study["cores"], os.path.join(folder, "speedup"), hold)
        plot_cost(drawn, os.path.join(folder, "cost"), hold)
    write_index(os.path.join(folder, "index.html"), study, summary, runs, FIGURES)
    record_written(folder, study)


def record_written(folder, study):
    """study.json, written again with what the study wrote beside it (each
    file's size and SHA-256): what a later --force may replace, and nothing
    else."""
    study["written"] = {name: file_record(os.path.join(folder, name)) for name in STUDY_FILES
                        if name != "study.json" and os.path.exists(os.path.join(folder, name))}
    with open(os.path.join(folder, "study.json"), "w") as f:
        json.dump(study, f, indent=2)
        f.write("\n")
