"""The study's figures and page. Figures of made-up summaries (1 to 24
configurations, times over tiny to many decades) as matplotlib lays them
out: no tick label touches another, every axis has a labelled tick beside
its data, nothing reads nan. Then a small study's index.html as a browser
lays it out: headless Chromium, 1400 px wide, no network. The key columns
are visible without scrolling, the summary's header stays in view, the
figures are drawn within the page and their tick labels do not overlap
there either, provenance reads as labelled rows, the links lead to the
study's files and nothing is fetched from outside the folder."""
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_sweep  # noqa: E402
from test_sweep import setUpModule, tearDownModule  # noqa: E402,F401 (a temporary folder of the run's own)
from sweep.common import FIGURES, SCHEMA, SCHEMA_VERSION  # noqa: E402
from sweep.figures import (cost_figure, plot_cost, plot_scaling, plot_speedup, pyplot,  # noqa: E402
                           readable_log_axis, scaling_figure, series_style, speedup_figure)
from sweep.page import write_index  # noqa: E402
from sweep.staging import Hold  # noqa: E402
from sweep.stats import label, summarize  # noqa: E402

UNDEFINED = r"(?i)\b(nan|inf|infinity)\b"


def made_up_runs(ranks, reads=("scatter",), sizes=((1000, 500),), reps=3, failed=()):
    """Timed runs of rowdot and rowdotfan for each p and read mode: compute
    halves up to p = 2, the launcher adds half a second and more with p.
    failed: (program, m) pairs whose runs all failed."""
    runs = []
    for m, n in sizes:
        configs = [("rowdot", 1, "")] + [("rowdotfan", p, read) for read in reads for p in ranks]
        for rep in range(1, reps + 1):
            for program, p, read in configs:
                compute = 8e-10 * m * n / min(p, 2) * (1 + 0.05 * rep)
                total = compute + 1e-9 * m * n
                wall = total + (0.5 * (1 + 0.1 * p) if program == "rowdotfan" else 2e-3)
                runs.append({"program": program, "p": p, "read": read, "m": m, "n": n, "repetition": rep,
                             "kind": "timed", "total_s": total, "read_s": 6e-10 * m * n, "compute_s": compute,
                             "write_s": 1e-7 * m, "wall_s": wall, "launcher_s": wall - total,
                             "status": "failed" if (program, m) in failed else "ok", "reason": ""})
    return runs


def made_up_machine(ps):
    return {p: {"GBps_median": 10.0 * p, "GBps_best": 11.0 * p, "GBps_min": 9.0 * p, "spread_pct": 20.0,
                "drift_pct": 1.0, "passes": 7, "rounds": [{"when": "before", "GBps_median": 10.0 * p}]}
            for p in ps}


def figures(runs, machine, cores):
    plt = pyplot(Hold())
    summary = summarize(runs, machine, 0.10, None, cores, 0)
    return summary, {"scaling": scaling_figure(plt, summary, runs, machine, cores),
                     "speedup": speedup_figure(plt, summary, cores),
                     "cost": cost_figure(plt, summary)}


def labelled_ticks(axis, lo, hi):
    """(value, label box) of the ticks of axis that carry a label and lie
    within [lo, hi]; the figure must have been drawn."""
    out = []
    for tick in axis.get_major_ticks():
        loc, text = tick.get_loc(), tick.label1
        if min(lo, hi) <= loc <= max(lo, hi) and tick.get_visible() and text.get_visible() and text.get_text():
            out.append((loc, text.get_window_extent()))
    return out


def touching(a, b):
    """Boxes that overlap by more than a pixel, either way."""
    return a.x0 < b.x1 - 1 and b.x0 < a.x1 - 1 and a.y0 < b.y1 - 1 and b.y0 < a.y1 - 1


class Figures(unittest.TestCase):
    def check_axes(self, fig, name):
        """Every axis of fig that shows data: labelled ticks within its
        limits that do not touch one another; on a log axis, every value
        drawn lies within the limits and at most half a decade from a label."""
        fig.canvas.draw()
        for ax in fig.axes:
            if not ax.axison or not (ax.lines or ax.patches):
                continue
            for which, axis, (lo, hi) in (("x", ax.xaxis, ax.get_xlim()), ("y", ax.yaxis, ax.get_ylim())):
                where = f"{name}: {ax.get_title()!r}, {which}"
                ticks = labelled_ticks(axis, lo, hi)
                self.assertGreaterEqual(len(ticks), 1, where)
                for i, (_, a) in enumerate(ticks):
                    for _, b in ticks[i + 1:]:
                        self.assertFalse(touching(a, b), where)
                if axis.get_scale() != "log":
                    continue
                values = [v for line in ax.lines
                          for v in (line.get_ydata() if which == "y" else line.get_xdata()) if v > 0]
                for v in values:
                    self.assertTrue(lo < v < hi, f"{where}: {v} outside {lo}..{hi}")
                    nearest = min(abs(math.log10(v / t)) for t, _ in ticks)
                    self.assertLessEqual(nearest, 0.5 + 1e-9, f"{where}: no label within half a decade of {v}")
        for text in fig.findobj(lambda a: hasattr(a, "get_text")):
            self.assertNotRegex(text.get_text(), UNDEFINED, name)

    def test_tick_labels_readable_for_any_count_of_configurations(self):
        both = ("scatter", "collective")
        cases = [  # name, ranks, read modes, sizes, cores
            ("rowdot alone", [], ("scatter",), ((1000, 500),), 2),
            ("3 configurations", [1, 2], ("scatter",), ((1000, 500),), 2),
            ("7 configurations, both reads", [1, 2, 4], both, ((1000, 500),), 2),
            ("8 configurations, most over the cores", range(1, 8), ("scatter",), ((1000, 500),), 2),
            ("8 configurations, p up to 64", [1, 2, 4, 8, 16, 32, 64], ("scatter",), ((37, 19),), 64),
            ("16 configurations, two close sizes", range(1, 16), ("scatter",), ((4096, 4096), (4096, 4100)), 4),
            ("24 configurations, both reads, sizes over decades", list(range(1, 12)) + [16], both,
             ((37, 19), (4096, 4096), (32768, 16384)), 8),
        ]
        plt = pyplot(Hold())
        for name, ranks, reads, sizes, cores in cases:
            with self.subTest(name):
                runs = made_up_runs(list(ranks), reads, sizes)
                summary, figs = figures(runs, made_up_machine(sorted(set([1] + list(ranks)))), cores)
                try:
                    for kind, fig in figs.items():
                        self.check_axes(fig, f"{name}, {kind}")
                    # Every configuration is named under its bar; none dropped.
                    scaling = figs["scaling"]
                    for ax, (m, n) in zip(scaling.axes[::2], sorted(set(sizes), key=lambda s: s[0] * s[1])):
                        named = [t.get_text().replace("\n", " ") for t in ax.get_xticklabels()]
                        want = [label(r) for r in summary if (r["m"], r["n"]) == (m, n)]
                        self.assertEqual([x.split(" (p > cores)")[0] for x in named], want)
                finally:
                    for fig in figs.values():
                        plt.close(fig)
        colours = [series_style("rowdotfan", p)["color"] for p in range(1, 20)]
        self.assertEqual(len(set(colours)), 19)

    def test_page_says_na_and_why(self):
        # One run each; rowdot failed at 64 x 64; no machine figure for p = 2.
        runs = made_up_runs([1, 2], sizes=((64, 64), (1000, 500)), reps=1, failed=[("rowdot", 64)])
        machine = made_up_machine([1])
        study = {"started": "2024-01-01T00:00:00+00:00", "finished": "2024-01-01T00:01:00+00:00",
                 "command": "rowdot-sweep", "hosts": ["h"], "cpu_model": "c", "cores": 2, "machine": "x86_64",
                 "memory_bytes": 2 ** 30, "llc_bytes": 0, "kernel": "k", "suite_version": "0", "revision": "",
                 "build": {}, "launcher": {"command": "mpirun", "arguments": []}, "schema": SCHEMA,
                 "schema_version": SCHEMA_VERSION, "sweep_version": "0", "problems": [],
                 "options": {"sizes": ["64x64", "1000x500"], "ranks": [1, 2], "reps": 1, "warmup": 0,
                             "read": ["scatter"]},
                 "machine_bandwidth": {"rounds": [], "reference": {str(p): v for p, v in machine.items()}}}
        summary = summarize(runs, machine, 0.10, 1, 2, 0)
        with tempfile.TemporaryDirectory(prefix="rowdot-page-") as out:
            for kind, draw in (("full", True), ("nothing drawn", False)):
                with self.subTest(kind):
                    if draw:
                        hold = Hold()
                        plot_scaling(summary, runs, machine, 2, os.path.join(out, "scaling"), hold)
                        plot_speedup(summary, 2, os.path.join(out, "speedup"), hold)
                        plot_cost(summary, os.path.join(out, "cost"), hold)
                    else:
                        for name in os.listdir(out):
                            os.remove(os.path.join(out, name))
                    write_index(os.path.join(out, "index.html"), study, summary if draw else [], runs, FIGURES)
                    with open(os.path.join(out, "index.html")) as f:
                        page = f.read()
                    self.assertNotRegex(page, UNDEFINED)
                    if draw:
                        self.assertEqual(page.count("<svg"), 3)
                        for text in ("total CV, compute CV: one timed run: nothing to vary",
                                     # the default mode at p = 2: its kernel reads pieces from cache
                                     "compute % of machine: the kernel multiplied pieces just copied into cache",
                                     "rowdot has no successful timed run of this size",
                                     "no successful machine measurement with 2 process(es)",
                                     # in the speedup figure's panels of 64 x 64
                                     "n/a: rowdot has no successful timed run of this size"):
                            self.assertIn(text, page)
                    else:
                        self.assertEqual(page.count("Figure: n/a (no configuration has a successful timed run"), 3)

    def test_log_axis_labels_beside_the_data(self):
        cases = [  # name, values
            ("tiny range", [0.00201, 0.00203]),
            ("one value on a decade", [1e-4]),
            ("a cluster inside a decade", [0.3, 0.38, 0.45]),
            ("one decade", [0.05, 0.5]),
            ("start-up beside rowdot's few ms", [0.0021, 0.55, 0.61, 0.86]),
            ("three decades", [2e-4, 0.6]),
            ("many decades", [3e-8, 2e-5, 40.0]),
            ("large values", [1500.0, 2.6e5]),
        ]
        plt = pyplot(Hold())
        for name, values in cases:
            with self.subTest(name):
                fig, ax = plt.subplots(figsize=(5, 3))
                try:
                    ax.set_yscale("log")
                    ax.plot(range(len(values)), values, "o")
                    readable_log_axis(ax, "y", values)
                    self.check_axes(fig, name)
                    lo, hi = ax.get_ylim()
                    self.assertGreaterEqual(len(labelled_ticks(ax.yaxis, lo, hi)), 2, name)
                finally:
                    plt.close(fig)

WIDTH = 1400
# Measured in the page itself once it has loaded; the result goes into the
# DOM, which --dump-dom prints.
PROBE = """
<script>
window.addEventListener("load", () => {
  const box = e => e.getBoundingClientRect();
  const heads = [...document.querySelectorAll("#summary thead th")];
  const out = {
    viewport: window.innerWidth,
    page_width: document.documentElement.scrollWidth,
    heads: heads.map(h => ({text: h.textContent, left: box(h).left, right: box(h).right,
                            position: getComputedStyle(h).position})),
    rows: document.querySelectorAll("#summary tbody tr").length,
    // How far the summary reaches beyond its scrolling box (0: not at all).
    table_hidden: (c => c.scrollWidth - c.clientWidth)(document.querySelector("#summary").parentElement),
    flagged: document.querySelectorAll("#summary tbody tr.flagged").length,
    svgs: [...document.querySelectorAll("svg")].map(s => ({width: box(s).width, height: box(s).height,
                                                          right: box(s).right})),
    meta: [...document.querySelectorAll("table.meta tr")].map(r => [r.cells.length,
           r.querySelector("th") ? r.querySelector("th").textContent : "",
           r.querySelector("td") ? r.querySelector("td").textContent : ""]),
    links: [...document.querySelectorAll("a[href]")].map(a => a.getAttribute("href")),
    sources: [...document.querySelectorAll("[src]")].map(e => e.getAttribute("src")),
    resources: performance.getEntriesByType("resource").map(e => e.name),
    // Per figure, per axis: the box of each tick's label as drawn here, in
    // the browser's own fonts.
    ticks: [...document.querySelectorAll("svg")].map(s =>
      [...s.querySelectorAll('g[id^="matplotlib.axis"]')].map(a =>
        [...a.querySelectorAll('g[id^="xtick_"], g[id^="ytick_"]')].map(t => {
          const r = [...t.querySelectorAll("text")].map(box).filter(b => b.width > 0);
          return r.length ? {text: [...t.querySelectorAll("text")].map(e => e.textContent).join(" "),
                             left: Math.min(...r.map(b => b.left)), right: Math.max(...r.map(b => b.right)),
                             top: Math.min(...r.map(b => b.top)), bottom: Math.max(...r.map(b => b.bottom))}
                          : null;
        }).filter(t => t))),
    cells: [...document.querySelectorAll("#summary tbody tr")].map(r => [...r.cells].map(c => c.textContent)),
    words: document.body.innerText + " " + [...document.querySelectorAll("svg text")].map(t => t.textContent)
                                                 .join(" "),
  };
  const pre = document.createElement("pre");
  pre.id = "layout-probe";
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
});
</script>
"""


def chromium_dump(page, profile):
    """The DOM of `page` after load, from headless Chromium in a process
    group of its own, which is stopped whole when done (its helpers too)."""
    chromium = shutil.which("chromium")
    if chromium is None:
        raise AssertionError("chromium is not installed (scripts/test.sh installs it)")
    cmd = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--host-resolver-rules=MAP * ~NOTFOUND", "--allow-file-access-from-files",
           f"--user-data-dir={profile}", f"--window-size={WIDTH},1000", "--virtual-time-budget=10000",
           "--dump-dom", "file://" + page]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    return proc.returncode, out, err


@unittest.skipUnless(os.environ.get("ROWDOT_BIN_DIR"), "ROWDOT_BIN_DIR not set")
class Page(unittest.TestCase):
    def test_layout_in_chromium(self):
        # p = 3 on this 2-core test machine marks a configuration with p > cores.
        self.study_in_chromium(["--sizes", "37x19,64x64", "--ranks", "1,2,3", "--reps", "2"], rows=8)

    def test_eight_configurations_of_one_run_each(self):
        # rowdot and p = 1 to 7: the longest names under the bars, most of
        # them over the cores; one run each, so no CV anywhere.
        log = self.study_in_chromium(["--sizes", "24x16", "--ranks", "1,2,3,4,5,6,7", "--reps", "1",
                                      "--warmup", "0"], rows=8, flagged=max(0, 7 - os.cpu_count()))
        self.assertIn("(CV n/a: one timed run: nothing to vary)", log)

    def study_in_chromium(self, args, rows, flagged=2):
        """A study made with args, its page laid out and checked; the
        study's log."""
        with tempfile.TemporaryDirectory(prefix="rowdot-page-") as d:
            out, profile = os.path.join(d, "study"), os.path.join(d, "profile")
            os.mkdir(profile)
            r = test_sweep.run_sweep(os.environ["ROWDOT_BIN_DIR"], out, *args)
            self.assertIn(r.returncode, (0, 1), r.stderr)
            self.assertNotIn("Traceback", r.stderr)
            self.assertNotRegex(r.stderr, UNDEFINED)
            with open(os.path.join(out, "index.html")) as f:
                page = f.read()
            probe = os.path.join(out, "layout-probe.html")
            with open(probe, "w") as f:
                f.write(page.replace("</body>", PROBE + "</body>"))
            status, dom, err = chromium_dump(probe, profile)
            self.assertEqual(status, 0, err)
            found = re.search(r'<pre id="layout-probe">(.*?)</pre>', dom, re.S)
            self.assertIsNotNone(found, dom[-2000:] + err[-2000:])
            got = json.loads(found.group(1).replace("&quot;", '"').replace("&lt;", "<").replace("&gt;", ">")
                             .replace("&amp;", "&"))
            self.check(got, out, rows, flagged)
            return r.stderr

    def check(self, got, out, rows, flagged):
        self.assertEqual(got["viewport"], WIDTH)
        # Nothing makes the page itself scroll sideways.
        self.assertLessEqual(got["page_width"], WIDTH)
        heads = {h["text"]: h for h in got["heads"]}
        texts = [h["text"] for h in got["heads"]]
        # What a job takes leads: total_s, then the whole command's wall time.
        self.assertEqual(texts[:8], ["program", "p", "read", "m x n", "runs", "total_s median", "total CV",
                                     "wall_s median"])
        for key in ("program", "p", "m x n", "compute % of machine", "compute CV", "flags"):
            self.assertGreaterEqual(heads[key]["left"], 0, key)
            self.assertLessEqual(heads[key]["right"], WIDTH, key)
        self.assertTrue(all(h["position"] == "sticky" for h in got["heads"]))
        # Every column, not just the key ones, without scrolling sideways.
        self.assertEqual(got["table_hidden"], 0)
        # Speedup and efficiency side by side on one basis each: the
        # programs' own total_s, wall (with the launcher's start-up), then compute.
        for basis in ("total_s", "wall", "compute"):
            at = texts.index(f"speedup ({basis})")
            self.assertEqual(texts[at + 1], f"efficiency ({basis})")
        for key in ("speedup (wall)", "efficiency (wall)"):
            self.assertLessEqual(heads[key]["right"], WIDTH, key)
        self.assertEqual(got["rows"], rows)  # rowdot and each p, for each size
        self.assertGreaterEqual(got["flagged"], flagged)  # at least the p > cores
        self.assertEqual(len(got["svgs"]), 3)
        for s in got["svgs"]:
            self.assertGreater(s["width"], 300)
            self.assertGreater(s["height"], 200)
            self.assertLessEqual(s["right"], WIDTH)
        labels = [th for _, th, _ in got["meta"]]
        for name in ("Command", "CPU", "Last-level cache", "Suite version, revision", "Compile flags", "MPI library",
                     "Launcher"):
            self.assertIn(name, labels)
        for cells, th, td in got["meta"]:
            self.assertEqual(cells, 2, th)  # a label and its value
            self.assertFalse(td.lstrip().startswith(("{", "[")), f"{th}: {td}")
        for name in ("runs.csv", "summary.csv", "study.json", "scaling.svg", "speedup.svg", "cost.svg"):
            self.assertIn(name, got["links"])
        for href in got["links"] + got["sources"]:
            self.assertNotRegex(href, r"^[a-z]+:|^//|\.\.")
            self.assertTrue(os.path.isfile(os.path.join(out, href)), href)
        self.assertEqual(got["resources"], [])
        # Tick labels as the browser draws them: some on every axis, none
        # over another.
        self.assertEqual(len(got["ticks"]), 3)
        for figure, axes in zip(("scaling", "speedup", "cost"), got["ticks"]):
            self.assertTrue(axes, figure)
            for ticks in axes:
                self.assertTrue(ticks, figure)
                for i, a in enumerate(ticks):
                    for b in ticks[i + 1:]:
                        apart = (a["right"] <= b["left"] + 1 or b["right"] <= a["left"] + 1
                                 or a["bottom"] <= b["top"] + 1 or b["bottom"] <= a["top"] + 1)
                        self.assertTrue(apart, f"{figure}: {a} and {b}")
        self.assertNotRegex(got["words"], UNDEFINED)
        cv = [texts.index(key) for key in ("compute CV", "total CV")]
        for cells in got["cells"]:
            self.assertEqual(len(cells), len(texts))
            for i in cv:
                self.assertRegex(cells[i], r"^(\d+\.\d %|n/a)$")


if __name__ == "__main__":
    unittest.main()
