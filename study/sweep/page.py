"""The study's page, index.html: the summary, the flags and failures, the
machine measurements, the figures inlined and where it ran. The page is
page.html, shipped beside this module, with the pieces it repeats or leaves
out after it."""
import html
import math
import os
import pkgutil
import re
import shlex
from string import Template

from .common import read_text
from .stats import defined, is_peer, label, missing_reason

# What a job takes first (total_s, then the whole command), the compute
# phase after it.
KEY_COLUMNS = (("program", "program"), ("p", "p"), ("read", "read"), ("size", "m x n"), ("runs", "runs"),
               ("total_s_median", "total_s median"), ("total_s_cv", "total CV"),
               ("wall_s_median", "wall_s median"), ("launcher_s_median", "launcher_s median"),
               # Each speedup beside the efficiency of the same basis.
               ("speedup_total", "speedup (total_s)"), ("efficiency_total", "efficiency (total_s)"),
               ("speedup_wall", "speedup (wall)"), ("efficiency_wall", "efficiency (wall)"),
               ("compute_s_median", "compute_s median"), ("compute_s_cv", "compute CV"),
               ("compute_GBps", "compute GB/s"), ("machine_GBps", "machine GB/s"),
               ("compute_pct_of_machine", "compute % of machine"),
               ("speedup_compute", "speedup (compute)"), ("efficiency_compute", "efficiency (compute)"),
               ("flags", "flags"))


# Each phase beside what its limit allows, for studies whose ranks span hosts.
PHASE_COLUMNS = (("program", "program"), ("p", "p"), ("read", "read"), ("size", "m x n"),
                 ("hosts_spanned", "hosts"), ("link_GBps", "link GB/s"), ("link_latency_us", "link latency µs"),
                 ("read_s_median", "read_s median"), ("read_s_predicted", "read_s at the links' limit"),
                 ("read_pct_of_link", "read % of link"),
                 ("compute_pct_of_machine", "compute % of machine"),
                 ("write_s_median", "write_s median"), ("write_s_predicted", "write_s at the links' limit"),
                 ("write_pct_of_link", "write % of link"))

# Each phase on one host beside its own limit.
LOCAL_PHASE_COLUMNS = (("program", "program"), ("p", "p"), ("read", "read"), ("size", "m x n"),
                       ("read_s_median", "read_s median"), ("read_s_copying", "copying A at the copy rate"),
                       ("read_pct_of_copy", "read % of copying A"),
                       ("compute_s_median", "compute_s median"), ("compute_pct_of_machine", "compute % of machine"),
                       ("write_s_median", "write_s median"), ("write_s_plain", "a plain write of C"),
                       ("write_pct_of_plain", "write % of the plain write"))

# The peer beside the suite: its time, the suite's against it, and how far
# its result is from the suite's.
PEER_COLUMNS = (("program", "program"), ("p", "threads"), ("size", "m x n"), ("runs", "runs"),
                ("total_s_median", "total_s median"), ("wall_s_median", "wall_s median"),
                ("rowdot_against", "rowdot's total_s / this"), ("best_fan", "fastest rowdotfan at this p"),
                ("fan_against", "its total_s / this"), ("elements_differing", "elements of C that differ"),
                ("ulps_median", "median ulps"), ("ulps_max", "largest ulps"), ("peer_kernel", "kernel"))

# What each read mode does, for the note below the table.
READ_MODES = {
    "scatter": "scatter (rowdotfan's default): rank 0 reads A and sends every other rank its rows, a piece at a "
               "time. On one host that adds a copy of every other rank's rows through shared memory to rank 0's "
               "read, which is why it is slower there than the collective read; across hosts those rows cross the "
               "network, and the phase table below compares read_s with what the links allow",
    "collective": "collective (ROWDOTFAN_READ=collective): every rank reads its own rows from the file (every host "
                  "must see it, as on a parallel file system); no rows of A pass between ranks",
}

# The n/a of a table cell, with its reason as the tooltip: made by cell(),
# which is also called on its own, without the page.
NA_CELL = Template('<span class="na" title="$why">n/a</span>')
# The pieces follow the page in page.html, each in a <template> of its name.
PIECE = re.compile(r'<template id="(\w+)">(.*?)</template>\n', re.S)


def page_templates():
    """page.html, read where the package is (a folder, or the zip archive
    that rowdot-sweep is): the page, and its pieces by name."""
    text = pkgutil.get_data(__package__, "page.html").decode("utf-8")
    page, end, rest = text.partition("</html>\n")
    return Template(page + end), {name: Template(piece) for name, piece in PIECE.findall(rest)}


# Short names of the flags, for the table, by how their text begins.
FLAG_NAMES = (("above 100 %", "> 100 %"), ("high variation", "high CV"), ("p > cores", "p > cores"),
              ("only ", "runs lost"), ("efficiency above 1", "eff. > 1"),
              ("read_s slower than the links", "read < link"), ("write_s slower than the links", "write < link"),
              ("read_s ", "read > copy"), ("write_s ", "write > plain"))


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
            return NA_CELL.substitute(why=html.escape(why)) if why else "n/a"
        if key.endswith("_cv"):
            return f"{100 * v:.1f} %"
        if key.startswith("compute_pct") or key.endswith(("_pct_of_link", "_pct_of_copy", "_pct_of_plain")):
            return f"{v:.1f} %"
        if key in ("hosts_spanned", "elements_differing"):
            return f"{v:.0f}"
        return f"{v:.3g}"
    return html.escape(str(v))


def number(v, fmt, unit=""):
    """v formatted, or n/a where a measurement gave no number (JSON null, NaN)."""
    return f"{v:{fmt}}{unit}" if defined(v) else "n/a"


def provenance_rows(study, pieces):
    b = study.get("build") or {}
    launcher = study.get("launcher") or {}
    o = study["options"]
    llc = study.get("llc_bytes") or 0

    def code(text):
        return pieces["code"].substitute(text=html.escape(text))
    rows = [
        ("Started / finished", f"{study['started']} / {study['finished']}"),
        ("Command", code(study["command"])),
        ("Hosts", ", ".join(study["hosts"])),
        ("CPU", f"{study['cpu_model']} ({study['cores']} cores, {study['machine']})"),
        ("Memory", f"{(study['memory_bytes'] or 0) / 2**30:.1f} GiB"),
        ("Last-level cache", (f"{llc / 2**20:g} MiB (from {study.get('llc_source') or 'sysfs'})" if llc
                              else study.get("llc_source") or "unknown")),
        ("Operating system kernel", study["kernel"]),
        ("Suite version, revision", f"{study['suite_version']}, " + code(study["revision"] or "-")),
        ("Compiler, build type", f"{b.get('compiler', '?')} ({b.get('compiler_version', '?')}), "
                                 f"{b.get('build_type', '?')}"),
        ("Compile flags", code(b.get("flags", "?"))),
        ("Kernel path on this CPU", b.get("kernel_path", "?")),
        ("MPI library", b.get("mpi_library") or "none"),
        ("Launcher", code(shlex.join([launcher.get("command", "?")] + launcher.get("arguments", [])))),
        ("Sizes, rank counts, read", f"{', '.join(o['sizes'])}; p = {', '.join(map(str, o['ranks']))}; "
                                     f"{', '.join(o['read'])}"),
        ("Runs per configuration", f"{o['warmup']} untimed warm-up, {o['reps']} timed, in interleaved rounds"),
        ("Record format", f"{study['schema']} {study['schema_version']}, written by rowdot-sweep "
                          f"{study['sweep_version']}"),
    ]
    # A value with code in it is HTML already; any other is text.
    return "".join(pieces["provenance_row"].substitute(name=html.escape(k),
                                                       value=v if "<code>" in v else html.escape(v))
                   for k, v in rows)


def missing_notes(rows, columns, pieces):
    """Which reason empties which columns of a table, as its list of notes."""
    missing = {}  # reason -> the columns it empties, in table order
    for r in rows:
        for k, title in columns:
            if isinstance(r[k], float) and not math.isfinite(r[k]):
                empty = missing.setdefault(missing_reason(k, r), [])
                if title not in empty:
                    empty.append(title)
    if not missing:
        return ""
    return pieces["na_notes"].substitute(items="".join(
        pieces["na_note"].substitute(columns=html.escape(", ".join(columns)), why=html.escape(why))
        for why, columns in missing.items()))


def read_modes_note(summary, pieces):
    """What each read mode in the table does."""
    modes = [m for m in READ_MODES if any(r.get("read") == m for r in summary)]
    if not modes:
        return ""
    return pieces["read_modes"].substitute(items="".join(pieces["problem"].substitute(text=html.escape(READ_MODES[m]))
                                                         for m in modes))


def phases_table(summary, pieces):
    """For a study whose ranks span hosts: each configuration's phases
    beside what the links and the memory allow, with its own notes; ""
    for a study on one host."""
    across = [r for r in summary if defined(r.get("hosts_spanned")) and r["hosts_spanned"] > 1]
    if not across:
        return ""
    rows = "".join(pieces["summary_row"].substitute(
        flagged=' class="flagged"' if any(f.startswith(("read_s slower", "write_s slower"))
                                           for f in r["flags"].split("; ")) else "",
        cells="".join(pieces["summary_cell"].substitute(text=cell(k, r[k], r)) for k, _ in PHASE_COLUMNS))
        for r in (dict(r, size=f"{r['m']} x {r['n']}") for r in summary if r["program"] != "rowdot"))
    titles = "".join(pieces["summary_title"].substitute(title=html.escape(t)) for _, t in PHASE_COLUMNS)
    notes = missing_notes([dict(r, size="") for r in summary if r["program"] != "rowdot"], PHASE_COLUMNS, pieces)
    return pieces["phases"].substitute(titles=titles, rows=rows, notes=notes)


def peer_rows(summary):
    """Each peer row with the suite's figures beside it: rowdot's total_s
    over the peer's, and the fastest rowdotfan of as many ranks as the
    peer's threads, over the peer's (above 1: the suite is slower)."""
    suite = [r for r in summary if not is_peer(r)]
    rows = []
    for r in (r for r in summary if is_peer(r)):
        same = [s for s in suite if (s["m"], s["n"]) == (r["m"], r["n"])]
        serial = next((s for s in same if s["program"] == "rowdot"), None)
        fans = [s for s in same if s["program"] == "rowdotfan" and s["p"] == r["p"]]
        best = min(fans, key=lambda s: s["total_s_median"]) if fans else None
        rows.append(dict(r, size=f"{r['m']} x {r['n']}",
                         rowdot_against=ratio(serial, r), best_fan=label(best) if best else "",
                         fan_against=ratio(best, r)))
    return rows


def ratio(suite_row, peer_row):
    if suite_row is None or not peer_row["total_s_median"] > 0:
        return float("nan")
    return suite_row["total_s_median"] / peer_row["total_s_median"]


def peer_section(summary, pieces):
    """For a study with --peer: the peer's rows beside the suite's, and what
    the suite's exactness costs against it; "" without a peer."""
    rows = peer_rows(summary)
    if not rows:
        return ""
    body = "".join(pieces["summary_row"].substitute(
        flagged="", cells="".join(pieces["summary_cell"].substitute(text=peer_cell(k, r)) for k, _ in PEER_COLUMNS))
        for r in rows)
    titles = "".join(pieces["summary_title"].substitute(title=html.escape(t)) for _, t in PEER_COLUMNS)
    return pieces["peer"].substitute(titles=titles, rows=body, cost=html.escape(exactness_cost(summary, rows)))


def peer_cell(key, r):
    v = r[key]
    if key in ("rowdot_against", "fan_against"):
        return number(v, ".2f", "x") if defined(v) else NA_CELL.substitute(why=html.escape(
            "no successful timed run of the suite's to set against it"))
    if key in ("best_fan", "peer_kernel"):
        return html.escape(v) if v else NA_CELL.substitute(why=html.escape(
            "no rowdotfan run with as many ranks" if key == "best_fan" else "the peer did not name its kernel"))
    return cell(key, v, r)


def exactness_cost(summary, rows):
    """One sentence per size: the suite's fastest total_s against the
    peer's fastest, and how far the peer's result is."""
    said = []
    for size in dict.fromkeys(r["size"] for r in rows):
        mine = [r for r in rows if r["size"] == size]
        peer = min(mine, key=lambda r: r["total_s_median"])
        suite = [s for s in summary if not is_peer(s) and f"{s['m']} x {s['n']}" == size and s["total_s_median"] > 0]
        best = min(suite, key=lambda s: s["total_s_median"]) if suite else None
        text = f"{size}: the peer's fastest is {peer['total_s_median']:.4g} s (total_s) on {peer['p']} thread(s)"
        if best and peer["total_s_median"] > 0:
            text += (f"; the suite's fastest, {label(best)}, takes {best['total_s_median']:.4g} s, "
                     f"{best['total_s_median'] / peer['total_s_median']:.2f}x the peer's time, for the exact result")
        if defined(peer["elements_differing"]):
            text += (f"; the peer's C differs from the suite's in {peer['elements_differing']:.0f} element(s), by "
                     f"{peer['ulps_median']:.3g} ulps at the median and {peer['ulps_max']:.3g} at most")
        said.append(text + ".")
    return " ".join(said)


def local_phases_table(summary, pieces):
    """Each configuration whose ranks ran on one host, every phase beside its
    own limit; "" where none has a limit to show."""
    mine = [dict(r, size=f"{r['m']} x {r['n']}") for r in summary
            if defined(r.get("read_pct_of_copy")) or defined(r.get("write_pct_of_plain"))]
    if not mine:
        return ""
    rows = "".join(pieces["summary_row"].substitute(
        flagged=' class="flagged"' if any(f.startswith(("read_s ", "write_s ")) for f in r["flags"].split("; "))
        else "", cells="".join(pieces["summary_cell"].substitute(text=cell(k, r[k], r))
                               for k, _ in LOCAL_PHASE_COLUMNS)) for r in mine)
    titles = "".join(pieces["summary_title"].substitute(title=html.escape(t)) for _, t in LOCAL_PHASE_COLUMNS)
    notes = missing_notes([dict(r, size="") for r in mine], LOCAL_PHASE_COLUMNS, pieces)
    return pieces["local_phases"].substitute(titles=titles, rows=rows, notes=notes)


def hosts_section(study, pieces):
    """Each host the ranks ran on, with its CPU, memory and link as
    measured; "" for a study on one host."""
    hosts = study.get("host_details") or []
    if len(hosts) < 2:
        return ""
    rows = ""
    for h in hosts:
        link = h.get("link")
        ranks = ", ".join(f"{k}: {v}" for k, v in sorted(h.get("ranks", {}).items(), key=lambda kv: int(kv[0])))
        if link:
            latency = f"{number(link['latency_us_median'], '.3g')} (spread {number(link['latency_spread_pct'], '.0f', ' %')})"
            out = f"{number(link['out_GBps_median'], '.3g')} (best {number(link['out_GBps_best'], '.3g')}, spread " \
                  f"{number(link['out_spread_pct'], '.0f', ' %')})"
            back = f"{number(link['back_GBps_median'], '.3g')} (best {number(link['back_GBps_best'], '.3g')}, " \
                   f"spread {number(link['back_spread_pct'], '.0f', ' %')})"
        else:
            latency = out = back = "rank 0's host"
        rows += pieces["host_row"].substitute(
            host=html.escape(h["host"]), cpu=html.escape(h.get("cpu_model") or "?"), cores=h.get("cores") or "?",
            memory=number((h.get("memory_bytes") or float("nan")) / 2**30, ".1f", " GiB"),
            kernel=html.escape(h.get("kernel") or "?"), ranks=html.escape(ranks), latency=latency, out=out,
            back=back)
    return pieces["hosts"].substitute(rows=rows)


def summary_table(summary, pieces):
    """The summary's key columns: their titles, one row per configuration,
    and the notes below the table: which reason empties which columns, and
    each row's flags."""
    rows = ""
    flag_notes = ""
    for r in summary:
        r = dict(r, size=f"{r['m']} x {r['n']}")
        flags = [f for f in r["flags"].split("; ") if f]
        # The table names each flag; the list below the table says why.
        # One flag per line when the column is narrow; none broken inside.
        short = ", ".join(pieces["flag"].substitute(name=html.escape(flag_name(f))) for f in flags)
        cells = "".join(pieces["flags_cell"].substitute(names=short) if k == "flags"
                        else pieces["summary_cell"].substitute(text=cell(k, r[k], r)) for k, _ in KEY_COLUMNS)
        rows += pieces["summary_row"].substitute(flagged=' class="flagged"' if flags else "", cells=cells)
        if flags:
            flag_notes += pieces["flag_note"].substitute(config=html.escape(label(r)), m=r["m"], n=r["n"],
                                                         flags=html.escape("; ".join(flags)))
    titles = "".join(pieces["summary_title"].substitute(title=html.escape(t)) for _, t in KEY_COLUMNS)
    notes = (read_modes_note(summary, pieces)
             + missing_notes([dict(r, size="") for r in summary], KEY_COLUMNS, pieces)
             + (pieces["flag_notes"].substitute(items=flag_notes) if flag_notes else ""))
    return titles, rows, notes


def failures_list(study, runs, pieces):
    """Every run that failed or did not match, with its reason, and every
    other problem; nothing when there is none."""
    bad = [r for r in runs if r["status"] != "ok"]
    if not bad and not study["problems"]:
        return ""
    return pieces["failures"].substitute(items="".join(
        pieces["failed_run"].substitute(config=html.escape(label(dict(r, p=int(r["p"])))), m=r["m"], n=r["n"],
                                        kind=r["kind"], repetition=r["repetition"],
                                        status=html.escape(r["status"]), reason=html.escape(r["reason"]))
        for r in bad) + "".join(pieces["problem"].substitute(text=html.escape(p)) for p in study["problems"]))


def machine_rounds(study, pieces):
    """Each measurement of the machine, a row of the table."""
    return "".join(
        pieces["machine_round"].substitute(
            when=html.escape(e["when"]), processes=e["requested_processes"],
            median=cell("", e.get("GBps_median", float("nan"))), best=cell("", e.get("GBps_best", float("nan"))),
            lowest=cell("", e.get("GBps_min", float("nan"))), mib=cell("", e.get("bytes_per_process", 0) / 2**20),
            status=html.escape(e["status"] + (": " + e["reason"] if e["reason"] else "")))
        for e in study["machine_bandwidth"]["rounds"])


def machine_references(study, pieces):
    """Per process count, the reference the configurations are judged
    against and how steady it was; then each reference a run beat, as the
    reference's fault."""
    bandwidth = study["machine_bandwidth"]
    return "".join(
        pieces["machine_reference"].substitute(
            p=p, median=number(ref["GBps_median"], ".3g"), passes=ref["passes"],
            lowest=number(ref["GBps_min"], ".3g"), best=number(ref["GBps_best"], ".3g"),
            spread=number(ref["spread_pct"], ".0f", " %"),
            rounds=", ".join(f"{html.escape(x['when'])} {number(x['GBps_median'], '.3g')}" for x in ref["rounds"]),
            drift=number(ref["drift_pct"], ".0f", " %"))
        for p, ref in sorted(bandwidth["reference"].items(), key=lambda kv: int(kv[0]))) + "".join(
        pieces["invalid_reference"].substitute(text=html.escape(text)) for text in bandwidth.get("invalid", []))


def write_index(path, study, summary, runs, figures):
    """One page: the key columns of the summary first, the flags spelled
    out, failures with their reasons, the machine measurements, the figures
    inlined as SVG, provenance as labelled rows, and links to every file."""
    folder = os.path.dirname(path)
    page, pieces = page_templates()

    def svg(name):
        text = read_text(os.path.join(folder, name))
        if "<svg" in text:
            return text[text.find("<svg"):]
        why = ("no configuration has a successful timed run, so there is nothing to draw" if not summary
               else f"{name} was not written")
        return pieces["no_figure"].substitute(why=html.escape(why))

    titles, rows, notes = summary_table(summary, pieces)
    # Figures are drawn only when some configuration succeeded.
    files = " ".join(pieces["link"].substitute(name=html.escape(f)) for f in ("runs.csv", "summary.csv", "study.json")
                     + tuple(f"{f}.{e}" for f in figures for e in ("svg", "png"))
                     if os.path.exists(os.path.join(folder, f)))
    o = study["options"]
    text = page.substitute(
        started=html.escape(study["started"]), hosts=html.escape(", ".join(study["hosts"])),
        cpu_model=html.escape(study["cpu_model"]), cores=study["cores"], warmup=o["warmup"], reps=o["reps"],
        files=files, titles=titles, rows=rows, notes=notes, failures=failures_list(study, runs, pieces),
        references=machine_references(study, pieces), rounds=machine_rounds(study, pieces),
        phases=phases_table(summary, pieces), local_phases=local_phases_table(summary, pieces),
        peer=peer_section(summary, pieces),
        hosts_section=hosts_section(study, pieces),
        scaling=svg(figures[0] + ".svg"), speedup=svg(figures[1] + ".svg"), cost=svg(figures[2] + ".svg"),
        provenance=provenance_rows(study, pieces))
    with open(path, "w") as f:
        f.write(text)
