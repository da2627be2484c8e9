"""The study's page, index.html: the summary, the flags and failures, the
machine measurements, the figures inlined and where it ran. The page is
page.html, shipped beside this module; its pieces are the templates below."""
import html
import math
import os
import pkgutil
import re
import shlex
from string import Template

from .common import read_text
from .stats import defined, label, missing_reason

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


# The page's repeated pieces. Every value put in is already HTML: text is
# escaped where it is taken from the study, so that a name with < or &
# in it reads as written.
NA_CELL = Template('<span class="na" title="$why">n/a</span>')
CODE = Template("<code>$text</code>")
PROVENANCE_ROW = Template("<tr><th>$name</th><td>$value</td></tr>\n")
NO_FIGURE = Template('<p class="na">Figure: n/a ($why).</p>')
LINK = Template('<a href="$name">$name</a>')
HEADER = Template("<thead><tr>$titles</tr></thead>\n<tbody>")
TITLE = Template("<th>$title</th>")
ROW = Template("<tr$flagged>$cells</tr>\n")
CELL = Template("<td>$text</td>")
FLAGS_CELL = Template('<td class="flags">$names</td>')
FLAG = Template('<span class="flag">$name</span>')
FLAG_NOTE = Template("<li><b>$config, $m x $n</b>: $flags</li>")
NA_NOTES = Template('<h3>n/a in the table</h3><ul class="notes">$items</ul>')
NA_NOTE = Template("<li>$columns: $why</li>")
FLAG_NOTES = Template('<h3>Flags</h3><ul class="notes">$items</ul>')
FAILURES = Template("<h2>What failed</h2><ul>$items</ul>")
FAILED_RUN = Template("<li>$config, $m x $n, $kind $repetition: <b>$status</b>: $reason</li>")
ITEM = Template("<li>$text</li>")
STRONG_ITEM = Template("<li><b>$text</b></li>")
ROUND = Template("<tr><td>$when</td><td>$processes</td><td>$median</td><td>$best</td><td>$lowest</td><td>$mib</td>"
                 "<td>$status</td></tr>\n")
REFERENCE = Template("<li>$p process(es): median $median GB/s over $passes passes, lowest $lowest, best $best; "
                     "passes spread over $spread of the median; the rounds' medians ($rounds) moved by $drift</li>")
ROUND_MEDIAN = Template("$when $median")


def page_template():
    """page.html, read where the package is: a folder, or the zip archive
    that rowdot-sweep is."""
    return Template(pkgutil.get_data(__package__, "page.html").decode("utf-8"))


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
            return NA_CELL.substitute(why=html.escape(why)) if why else "n/a"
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
        ("Command", CODE.substitute(text=html.escape(study["command"]))),
        ("Hosts", ", ".join(study["hosts"])),
        ("CPU", f"{study['cpu_model']} ({study['cores']} cores, {study['machine']})"),
        ("Memory", f"{(study['memory_bytes'] or 0) / 2**30:.1f} GiB"),
        ("Last-level cache", f"{llc / 2**20:g} MiB" if llc else "unknown"),
        ("Operating system kernel", study["kernel"]),
        ("Suite version, revision",
         f"{study['suite_version']}, " + CODE.substitute(text=html.escape(study["revision"] or "-"))),
        ("Compiler, build type", f"{b.get('compiler', '?')} ({b.get('compiler_version', '?')}), "
                                 f"{b.get('build_type', '?')}"),
        ("Compile flags", CODE.substitute(text=html.escape(b.get("flags", "?")))),
        ("Kernel path on this CPU", b.get("kernel_path", "?")),
        ("MPI library", b.get("mpi_library") or "none"),
        ("Launcher", CODE.substitute(
            text=html.escape(shlex.join([launcher.get("command", "?")] + launcher.get("arguments", []))))),
        ("Sizes, rank counts, read", f"{', '.join(o['sizes'])}; p = {', '.join(map(str, o['ranks']))}; "
                                     f"{', '.join(o['read'])}"),
        ("Runs per configuration", f"{o['warmup']} untimed warm-up, {o['reps']} timed, in interleaved rounds"),
        ("Record format", f"{study['schema']} {study['schema_version']}, written by rowdot-sweep "
                          f"{study['sweep_version']}"),
    ]
    # A value with code in it is HTML already; any other is text.
    return "".join(PROVENANCE_ROW.substitute(name=html.escape(k), value=v if "<code>" in v else html.escape(v))
                   for k, v in rows)


def summary_table(summary):
    """The summary's key columns, one row per configuration, and the notes
    below it: which reason empties which columns, and each row's flags."""
    rows = ""
    flag_notes = ""
    missing = {}  # reason -> the columns it empties, in table order
    for r in summary:
        r = dict(r, size=f"{r['m']} x {r['n']}")
        flags = [f for f in r["flags"].split("; ") if f]
        # The table names each flag; the list below the table says why.
        # One flag per line when the column is narrow; none broken inside.
        short = ", ".join(FLAG.substitute(name=html.escape(flag_name(f))) for f in flags)
        rows += ROW.substitute(flagged=' class="flagged"' if flags else "", cells="".join(
            FLAGS_CELL.substitute(names=short) if k == "flags" else CELL.substitute(text=cell(k, r[k], r))
            for k, _ in KEY_COLUMNS))
        for k, title in KEY_COLUMNS:
            if isinstance(r[k], float) and not math.isfinite(r[k]):
                columns = missing.setdefault(missing_reason(k, r), [])
                if title not in columns:
                    columns.append(title)
        if flags:
            flag_notes += FLAG_NOTE.substitute(config=html.escape(label(r)), m=r["m"], n=r["n"],
                                               flags=html.escape("; ".join(flags)))
    table = HEADER.substitute(titles="".join(TITLE.substitute(title=html.escape(t)) for _, t in KEY_COLUMNS))
    table += rows + "</tbody>"
    notes = FLAG_NOTES.substitute(items=flag_notes) if flag_notes else ""
    if missing:
        notes = NA_NOTES.substitute(items="".join(
            NA_NOTE.substitute(columns=html.escape(", ".join(columns)), why=html.escape(why))
            for why, columns in missing.items())) + notes
    return table, notes


def failures_list(study, runs):
    """Every run that failed or did not match, with its reason, and every
    other problem; nothing when there is none."""
    bad = [r for r in runs if r["status"] != "ok"]
    if not bad and not study["problems"]:
        return ""
    return FAILURES.substitute(items="".join(
        FAILED_RUN.substitute(config=html.escape(label(dict(r, p=int(r["p"])))), m=r["m"], n=r["n"], kind=r["kind"],
                              repetition=r["repetition"], status=html.escape(r["status"]),
                              reason=html.escape(r["reason"]))
        for r in bad) + "".join(ITEM.substitute(text=html.escape(p)) for p in study["problems"]))


def machine_rounds(study):
    """Each measurement of the machine, a row of the table."""
    return "".join(
        ROUND.substitute(when=html.escape(e["when"]), processes=e["requested_processes"],
                         median=cell("", e.get("GBps_median", float("nan"))),
                         best=cell("", e.get("GBps_best", float("nan"))),
                         lowest=cell("", e.get("GBps_min", float("nan"))),
                         mib=cell("", e.get("bytes_per_process", 0) / 2**20),
                         status=html.escape(e["status"] + (": " + e["reason"] if e["reason"] else "")))
        for e in study["machine_bandwidth"]["rounds"])


def machine_references(study):
    """Per process count, the reference the configurations are judged
    against and how steady it was; then each reference a run beat, as the
    reference's fault."""
    bandwidth = study["machine_bandwidth"]
    return "".join(
        REFERENCE.substitute(p=p, median=number(ref["GBps_median"], ".3g"), passes=ref["passes"],
                             lowest=number(ref["GBps_min"], ".3g"), best=number(ref["GBps_best"], ".3g"),
                             spread=number(ref["spread_pct"], ".0f", " %"),
                             rounds=", ".join(ROUND_MEDIAN.substitute(when=html.escape(x["when"]),
                                                                      median=number(x["GBps_median"], ".3g"))
                                              for x in ref["rounds"]),
                             drift=number(ref["drift_pct"], ".0f", " %"))
        for p, ref in sorted(bandwidth["reference"].items(), key=lambda kv: int(kv[0]))) + "".join(
        STRONG_ITEM.substitute(text=html.escape(text)) for text in bandwidth.get("invalid", []))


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
        return NO_FIGURE.substitute(why=html.escape(why))

    table, notes = summary_table(summary)
    # Figures are drawn only when some configuration succeeded.
    files = " ".join(LINK.substitute(name=html.escape(f)) for f in ("runs.csv", "summary.csv", "study.json")
                     + tuple(f"{f}.{e}" for f in figures for e in ("svg", "png"))
                     if os.path.exists(os.path.join(folder, f)))
    o = study["options"]
    page = page_template().substitute(
        started=html.escape(study["started"]), hosts=html.escape(", ".join(study["hosts"])),
        cpu_model=html.escape(study["cpu_model"]), cores=study["cores"], warmup=o["warmup"], reps=o["reps"],
        files=files, table=table, notes=notes, failures=failures_list(study, runs),
        references=machine_references(study), rounds=machine_rounds(study),
        scaling=svg(figures[0] + ".svg"), speedup=svg(figures[1] + ".svg"), cost=svg(figures[2] + ".svg"),
        provenance=provenance_rows(study))
    with open(path, "w") as f:
        f.write(page)
