"""check_network_study.py STUDY: a study whose ranks spanned the three
hosts of the test cluster recorded the network and each phase against it:
finite figures, the same in summary.csv, study.json and index.html. Prints
the links as measured; says nothing of speed. Exit 1 with the first fault."""
import csv
import html.parser
import json
import math
import os
import sys

NETWORK_KEYS = ("hosts_spanned", "link_GBps", "link_latency_us", "read_s_predicted", "read_pct_of_link",
                "write_s_predicted", "write_pct_of_link")


class Fault(Exception):
    pass


def need(ok, what):
    if not ok:
        raise Fault(what)


def finite_positive(v):
    return isinstance(v, (int, float)) and math.isfinite(v) and v > 0


class Tables(html.parser.HTMLParser):
    """The cells of every table with an id, row by row, as text."""

    def __init__(self):
        super().__init__()
        self.tables, self.current, self.row, self.text = {}, None, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table" and attrs.get("id"):
            self.current = self.tables.setdefault(attrs["id"], [])
        elif tag == "tr" and self.current is not None:
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.text = ""

    def handle_endtag(self, tag):
        if tag == "table":
            self.current = None
        elif tag == "tr" and self.row is not None:
            self.current.append(self.row)
            self.row = None
        elif tag in ("td", "th") and self.text is not None:
            self.row.append(self.text.strip())
            self.text = None

    def handle_data(self, data):
        if self.text is not None:
            self.text += data


def same_to_three_digits(shown, value):
    """A page cell (3 significant digits, or one decimal and %) against the record."""
    number = float(shown.rstrip(" %"))
    return math.isclose(number, value, rel_tol=5e-3, abs_tol=0.051 if shown.endswith("%") else 0)


def check(folder):
    with open(os.path.join(folder, "study.json")) as f:
        study = json.load(f)
    with open(os.path.join(folder, "summary.csv"), newline="") as f:
        written = list(csv.DictReader(f))
    with open(os.path.join(folder, "index.html")) as f:
        page = Tables()
        page.feed(f.read())

    rounds = study["network"]["rounds"]
    need(rounds and all(e["status"] == "ok" for e in rounds), f"network rounds missing or failed: {rounds}")
    lines = []
    for e in rounds:
        need(len(e["hosts"]) == 3 and len(e["links"]) == 2, f"a round across 3 hosts with 2 links: {e}")
        for link in e["links"]:
            for way in ("out", "back"):
                need(finite_positive(link[way]["GBps_median"]) and link[way]["GBps_passes"],
                     f"{way} bandwidth to {link['host']}: {link[way]}")
            need(finite_positive(link["latency_us_median"]), f"latency to {link['host']}: {link}")
            lines.append(f"{e['when']}, p={e['processes']}: {e['hosts'][0]} -> {link['host']} "
                         f"{link['out']['GBps_median']:.4g} GB/s out, {link['back']['GBps_median']:.4g} back, "
                         f"{link['latency_us_median']:.4g} us")
    hosts = {h["host"]: h for h in study["host_details"]}
    need(len(hosts) == 3, f"three hosts in host_details: {sorted(hosts)}")
    for h in hosts.values():
        need(finite_positive(h["cores"]) and finite_positive(h["memory_bytes"]) and h["kernel"], f"host facts: {h}")
    need(sum(1 for h in hosts.values() if h["link"]) == 2, "a link for each host but rank 0's")

    across = [r for r in study["summary"] if r["program"] == "rowdotfan" and r["p"] == 3]
    need(sorted(r["read"] for r in across) == ["collective", "scatter"], f"p = 3 both ways: {across}")
    phases = {(row[1], row[2]): row for row in page.tables.get("phases", [])[1:]}
    for r in across:
        need(r["hosts_spanned"] == 3, f"hosts_spanned of {r['read']}: {r['hosts_spanned']}")
        present = [k for k in NETWORK_KEYS if not (r["read"] == "collective" and k.startswith("read_"))]
        for k in present:
            need(finite_positive(r[k]), f"{k} of p=3 {r['read']}: {r[k]}")
        if r["read"] == "collective":
            need(r["read_s_predicted"] is None, "no read prediction for the collective read")
        row = next(w for w in written if w["program"] == "rowdotfan" and w["p"] == "3" and w["read"] == r["read"])
        cells = phases.get(("3", r["read"]))
        need(cells is not None, f"a row of p=3 {r['read']} in the page's phase table: {sorted(phases)}")
        titles = page.tables["phases"][0]
        for k in NETWORK_KEYS:
            if r[k] is None:
                need(row[k] == "", f"summary.csv {k} empty like study.json's")
                continue
            need(math.isclose(float(row[k]), r[k], rel_tol=1e-6, abs_tol=1e-9),
                 f"summary.csv {k} {row[k]} against study.json {r[k]}")
        shown = {t: cells[i] for i, t in enumerate(titles)}
        for title, k in (("read_s at the links' limit", "read_s_predicted"), ("read % of link", "read_pct_of_link"),
                         ("write_s at the links' limit", "write_s_predicted"),
                         ("write % of link", "write_pct_of_link"), ("link GB/s", "link_GBps")):
            if r[k] is None:
                need(shown[title] == "n/a", f"page {title} of {r['read']}: {shown[title]!r}, not n/a")
            else:
                need(same_to_three_digits(shown[title], r[k]), f"page {title} {shown[title]!r} against {r[k]}")
    return lines


def main():
    try:
        for line in check(sys.argv[1]):
            print(line)
    except (Fault, OSError, ValueError, KeyError, StopIteration) as e:
        print(f"{type(e).__name__}: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
