"""The study's page, index.html: the summary, the flags and failures, the
machine measurements, the figures inlined and where it ran."""
import html
import math
import os
import re
import shlex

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
            return f'<span class="na" title="{html.escape(why)}">n/a</span>' if why else "n/a"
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
        ("Command", f"<code>{html.escape(study['command'])}</code>"),
        ("Hosts", ", ".join(study["hosts"])),
        ("CPU", f"{study['cpu_model']} ({study['cores']} cores, {study['machine']})"),
        ("Memory", f"{(study['memory_bytes'] or 0) / 2**30:.1f} GiB"),
        ("Last-level cache", f"{llc / 2**20:g} MiB" if llc else "unknown"),
        ("Operating system kernel", study["kernel"]),
        ("Suite version, revision", f"{study['suite_version']}, <code>{html.escape(study['revision'] or '-')}</code>"),
        ("Compiler, build type", f"{b.get('compiler', '?')} ({b.get('compiler_version', '?')}), "
                                 f"{b.get('build_type', '?')}"),
        ("Compile flags", f"<code>{html.escape(b.get('flags', '?'))}</code>"),
        ("Kernel path on this CPU", b.get("kernel_path", "?")),
        ("MPI library", b.get("mpi_library") or "none"),
        ("Launcher", f"<code>{html.escape(shlex.join([launcher.get('command', '?')] + launcher.get('arguments', [])))}"
                     f"</code>"),
        ("Sizes, rank counts, read", f"{', '.join(o['sizes'])}; p = {', '.join(map(str, o['ranks']))}; "
                                     f"{', '.join(o['read'])}"),
        ("Runs per configuration", f"{o['warmup']} untimed warm-up, {o['reps']} timed, in interleaved rounds"),
        ("Record format", f"{study['schema']} {study['schema_version']}, written by rowdot-sweep "
                          f"{study['sweep_version']}"),
    ]
    return "".join(f"<tr><th>{html.escape(k)}</th><td>{v if '<code>' in v else html.escape(v)}</td></tr>\n"
                   for k, v in rows)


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
        return f'<p class="na">Figure: n/a ({html.escape(why)}).</p>'


    def link(name):
        return f'<a href="{html.escape(name)}">{html.escape(name)}</a>'

    table = "<thead><tr>" + "".join(f"<th>{html.escape(t)}</th>" for _, t in KEY_COLUMNS) + "</tr></thead>\n<tbody>"
    notes = ""
    missing = {}  # reason -> the columns it empties, in table order
    for r in summary:
        r = dict(r, size=f"{r['m']} x {r['n']}")
        flags = [f for f in r["flags"].split("; ") if f]
        # The table names each flag; the list below the table says why.
        # One flag per line when the column is narrow; none broken inside.
        short = ", ".join(f'<span class="flag">{html.escape(flag_name(f))}</span>' for f in flags)
        flagged = ' class="flagged"' if flags else ""
        table += f"<tr{flagged}>" + "".join(
            f'<td class="flags">{short}</td>' if k == "flags" else f"<td>{cell(k, r[k], r)}</td>"
            for k, _ in KEY_COLUMNS) + "</tr>\n"
        for k, title in KEY_COLUMNS:
            if isinstance(r[k], float) and not math.isfinite(r[k]):
                columns = missing.setdefault(missing_reason(k, r), [])
                if title not in columns:
                    columns.append(title)
        if flags:
            notes += f"<li><b>{html.escape(label(r))}, {r['m']} x {r['n']}</b>: {html.escape('; '.join(flags))}</li>"
    table += "</tbody>"
    if missing:
        notes = ("<h3>n/a in the table</h3><ul class=\"notes\">" + "".join(
            f"<li>{html.escape(', '.join(columns))}: {html.escape(why)}</li>" for why, columns in missing.items())
            + "</ul>") + (f"<h3>Flags</h3><ul class=\"notes\">{notes}</ul>" if notes else "")
    elif notes:
        notes = f"<h3>Flags</h3><ul class=\"notes\">{notes}</ul>"
    bad = [r for r in runs if r["status"] != "ok"]
    failures = ""
    if bad or study["problems"]:
        failures = "<h2>What failed</h2><ul>" + "".join(
            f"<li>{html.escape(label(dict(r, p=int(r['p']))))}, {r['m']} x {r['n']}, {r['kind']} "
            f"{r['repetition']}: <b>{html.escape(r['status'])}</b>: {html.escape(r['reason'])}</li>"
            for r in bad) + "".join(f"<li>{html.escape(p)}</li>" for p in study["problems"]) + "</ul>"
    mrows = "".join(
        f"<tr><td>{html.escape(e['when'])}</td><td>{e['requested_processes']}</td>"
        f"<td>{cell('', e.get('GBps_median', float('nan')))}</td><td>{cell('', e.get('GBps_best', float('nan')))}</td>"
        f"<td>{cell('', e.get('GBps_min', float('nan')))}</td>"
        f"<td>{cell('', e.get('bytes_per_process', 0) / 2**20)}</td>"
        f"<td>{html.escape(e['status'] + (': ' + e['reason'] if e['reason'] else ''))}</td></tr>\n"
        for e in study["machine_bandwidth"]["rounds"])
    spread = "".join(
        f"<li>{p} process(es): median {number(ref['GBps_median'], '.3g')} GB/s over {ref['passes']} passes, "
        f"lowest {number(ref['GBps_min'], '.3g')}, best {number(ref['GBps_best'], '.3g')}; passes spread over "
        f"{number(ref['spread_pct'], '.0f', ' %')} of the median; the rounds' medians ("
        + ", ".join(f"{html.escape(x['when'])} {number(x['GBps_median'], '.3g')}" for x in ref["rounds"])
        + f") moved by {number(ref['drift_pct'], '.0f', ' %')}</li>"
        for p, ref in sorted(study["machine_bandwidth"]["reference"].items(), key=lambda kv: int(kv[0])))
    # A reference that a run beat is reported as the reference's fault.
    spread += "".join(f"<li><b>{html.escape(text)}</b></li>"
                      for text in study["machine_bandwidth"].get("invalid", []))
    # Figures are drawn only when some configuration succeeded.
    files = " ".join(link(f) for f in ("runs.csv", "summary.csv", "study.json")
                     + tuple(f"{f}.{e}" for f in figures for e in ("svg", "png"))
                     if os.path.exists(os.path.join(folder, f)))
    o = study["options"]
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>rowdot scaling study {html.escape(study['started'])}</title>
<style>
body{{font-family:sans-serif;margin:1em;max-width:100%;box-sizing:border-box}}
table{{border-collapse:collapse;font-size:0.78em}}
td,th{{border:1px solid #ccc;padding:2px 4px;text-align:right}}
th{{background:#f3f3f3;font-size:0.92em}}
.scroll{{overflow:auto;max-height:32em;max-width:100%}}
.scroll thead th{{position:sticky;top:0;z-index:1}}
.scroll td{{white-space:nowrap}}
td.flags{{text-align:left;white-space:normal;min-width:4.5em}}
.flag{{white-space:nowrap}}
.na{{color:#777}}
.notes{{font-size:0.9em}}
tr.flagged td{{background:#fff4e0}}
.meta th,.meta td{{text-align:left}}
.meta th{{white-space:nowrap}}
.meta td{{overflow-wrap:anywhere}}
svg{{max-width:100%;height:auto}}
</style></head><body>
<h1>Scaling study</h1>
<p>{html.escape(study['started'])} on {html.escape(', '.join(study['hosts']))}: {html.escape(study['cpu_model'])},
{study['cores']} cores. Per configuration {o['warmup']} untimed warm-up run(s), then {o['reps']} timed runs;
every rowdotfan run had to report one job of the p ranks asked for, and every result had to be byte-identical to
rowdot's (runs.csv says otherwise where not). Compute bandwidth is 8·m·n bytes of A over compute_s;
"compute % of machine" compares it with the fastest read of memory rowdot-stream shows by as many processes (the
best of a vector sum, piecewise copies and the kernel itself), median against median (best against best in
summary.csv), measured next to each size's runs. Rows with flags are shaded; the list below the table says why.
Files: {files}.</p>
<h2>Summary</h2>
<div class="scroll"><table id="summary">{table}</table></div>
{notes}
{failures}
<h2>The machine's read bandwidth</h2>
<ul>{spread}</ul>
<div class="scroll"><table><thead><tr><th>when</th><th>processes</th><th>median GB/s</th><th>best GB/s</th>
<th>lowest GB/s</th><th>MiB per process</th><th>status</th></tr></thead><tbody>{mrows}</tbody></table></div>
<h2>Where the time goes, and bandwidth</h2>
<p>Bars are medians; dots are every timed run. The hatched segment is what the launcher and MPI start-up add to
the program's own total_s (wall_s - total_s).</p>{svg(figures[0] + '.svg')}
<h2>Speedup and efficiency</h2>{svg(figures[1] + '.svg')}
<h2>Cost against the size of A</h2>{svg(figures[2] + '.svg')}
<h2>How and where it ran</h2>
<table class="meta">{provenance_rows(study)}</table>
</body></html>
"""
    with open(path, "w") as f:
        f.write(page)
