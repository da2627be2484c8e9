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
from .stats import defined, label, missing_reason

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
              ("read_s slower than the links", "read < link"), ("write_s slower than the links", "write < link"))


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
        if key.startswith("compute_pct") or key.endswith("_pct_of_link"):
            return f"{v:.1f} %"
        if key == "hosts_spanned":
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
        phases=phases_table(summary, pieces), hosts_section=hosts_section(study, pieces),
        scaling=svg(figures[0] + ".svg"), speedup=svg(figures[1] + ".svg"), cost=svg(figures[2] + ".svg"),
        provenance=provenance_rows(study, pieces))
    with open(path, "w") as f:
        f.write(text)
