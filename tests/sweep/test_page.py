"""A small study's index.html as a browser lays it out: headless Chromium,
1400 px wide, no network. The key columns are visible without scrolling,
the summary's header stays in view, the figures are drawn within the page,
provenance reads as labelled rows, the links lead to the study's files and
nothing is fetched from outside the folder."""
import json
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
    flagged: document.querySelectorAll("#summary tbody tr.flagged").length,
    svgs: [...document.querySelectorAll("svg")].map(s => ({width: box(s).width, height: box(s).height,
                                                          right: box(s).right})),
    meta: [...document.querySelectorAll("table.meta tr")].map(r => [r.cells.length,
           r.querySelector("th") ? r.querySelector("th").textContent : "",
           r.querySelector("td") ? r.querySelector("td").textContent : ""]),
    links: [...document.querySelectorAll("a[href]")].map(a => a.getAttribute("href")),
    sources: [...document.querySelectorAll("[src]")].map(e => e.getAttribute("src")),
    resources: performance.getEntriesByType("resource").map(e => e.name),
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
        with tempfile.TemporaryDirectory(prefix="rowdot-page-") as d:
            out, profile = os.path.join(d, "study"), os.path.join(d, "profile")
            os.mkdir(profile)
            # p = 3 on this 2-core test machine marks a configuration with p > cores.
            r = test_sweep.run_sweep(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "37x19,64x64",
                                     "--ranks", "1,2,3", "--reps", "2")
            self.assertIn(r.returncode, (0, 1), r.stderr)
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
            self.check(got, out)

    def check(self, got, out):
        self.assertEqual(got["viewport"], WIDTH)
        # Nothing makes the page itself scroll sideways.
        self.assertLessEqual(got["page_width"], WIDTH)
        heads = {h["text"]: h for h in got["heads"]}
        texts = [h["text"] for h in got["heads"]]
        self.assertEqual(texts[:6], ["program", "p", "read", "m x n", "runs", "compute % of machine"])
        for key in ("program", "p", "m x n", "compute % of machine", "compute CV", "flags"):
            self.assertGreaterEqual(heads[key]["left"], 0, key)
            self.assertLessEqual(heads[key]["right"], WIDTH, key)
        self.assertTrue(all(h["position"] == "sticky" for h in got["heads"]))
        # Speedup and efficiency side by side on one basis each: compute,
        # the programs' own total_s, and wall (with the launcher's start-up).
        for basis in ("compute", "total_s", "wall"):
            at = texts.index(f"speedup ({basis})")
            self.assertEqual(texts[at + 1], f"efficiency ({basis})")
        for key in ("speedup (wall)", "efficiency (wall)"):
            self.assertLessEqual(heads[key]["right"], WIDTH, key)
        self.assertEqual(got["rows"], 8)  # rowdot, p = 1, 2, 3 for each of two sizes
        self.assertGreaterEqual(got["flagged"], 2)  # at least p = 3 > cores, at each size
        self.assertEqual(len(got["svgs"]), 3)
        for s in got["svgs"]:
            self.assertGreater(s["width"], 300)
            self.assertGreater(s["height"], 200)
            self.assertLessEqual(s["right"], WIDTH)
        labels = [th for _, th, _ in got["meta"]]
        for label in ("Command", "CPU", "Last-level cache", "Suite version, revision", "Compile flags", "MPI library",
                      "Launcher"):
            self.assertIn(label, labels)
        for cells, th, td in got["meta"]:
            self.assertEqual(cells, 2, th)  # a label and its value
            self.assertFalse(td.lstrip().startswith(("{", "[")), f"{th}: {td}")
        for name in ("runs.csv", "summary.csv", "study.json", "scaling.svg", "speedup.svg", "cost.svg"):
            self.assertIn(name, got["links"])
        for href in got["links"] + got["sources"]:
            self.assertNotRegex(href, r"^[a-z]+:|^//|\.\.")
            self.assertTrue(os.path.isfile(os.path.join(out, href)), href)
        self.assertEqual(got["resources"], [])


if __name__ == "__main__":
    unittest.main()
