"""The network between the hosts of a study: rowdot-link's measurements
from rank 0 to each other host, the link reference next to each size's
runs, and what each phase of a configuration would take at the links'
limits, beside what it took."""
import math
import statistics

from .launch import rank_flag
from .machine import job_entry, per_size


def spans_hosts(stream_entry):
    """Whether rowdot-stream's job of this many processes ran on more than one host."""
    return stream_entry.get("status") == "ok" and len(stream_entry.get("hosts") or []) > 1


def measure_links(programs, mpirun, ps, timeout, when, borders=()):
    """One round of rowdot-link with each process count of ps: its
    entries (job_entry()) and the problems that make a round unusable."""
    entries, problems = [], []
    for p in ps:
        entry = job_entry(mpirun + [rank_flag(mpirun), str(p), programs.link], timeout, p, when, borders)
        if entry["status"] == "ok" and len(entry.get("rank_hosts") or []) != p:
            entry.update(status="failed", reason=f"placed {len(entry.get('rank_hosts') or [])} rank(s) instead of {p}")
        if entry["status"] != "ok":
            problems.append(f"network ({when}) with {p} process(es) failed: {entry['reason']}")
        entries.append(entry)
    return entries, problems


def spread(values):
    """(max - min) / median, in %; NaN without a positive median."""
    med = statistics.median(values) if values else float("nan")
    return 100.0 * (max(values) - min(values)) / med if values and med > 0 else float("nan")


def link_reference(entries):
    """Per process count, over the valid measurements given: where each
    rank ran (the latest measurement's placement), each host's facts, and
    per other host its latency and both directions' bandwidth, every pass
    pooled: median, best, lowest and spread."""
    pooled = {}
    for e in entries:
        if e["status"] != "ok":
            continue
        r = pooled.setdefault(e["processes"], {"placement": e, "links": {}})
        r["placement"] = e
        for link in e.get("links", []):
            one = r["links"].setdefault(link["host"], {"latency": [], "out": [], "back": []})
            one["latency"].extend(link.get("latency_us_passes") or [link["latency_us_median"]])
            for way in ("out", "back"):
                one[way].extend(link[way].get("GBps_passes") or [link[way]["GBps_median"]])
    out = {}
    for p, r in pooled.items():
        links = {}
        for host, one in r["links"].items():
            links[host] = {"latency_us_median": statistics.median(one["latency"]),
                           "latency_us_min": min(one["latency"]), "latency_spread_pct": spread(one["latency"]),
                           "passes": len(one["out"])}
            for way in ("out", "back"):
                links[host].update({f"{way}_GBps_median": statistics.median(one[way]),
                                    f"{way}_GBps_best": max(one[way]), f"{way}_GBps_min": min(one[way]),
                                    f"{way}_spread_pct": spread(one[way])})
        placement = r["placement"]
        out[p] = {"hosts": placement.get("hosts", []), "rank_hosts": placement.get("rank_hosts", []),
                  "host_facts": placement.get("host_facts", []), "links": links}
    return out


def links_next_to(entries):
    """link_reference() per process count and size (per_size())."""
    return per_size(entries, link_reference)


def block_rows(m, p):
    """Each rank's rows, in rank order: m / p each, the first m % p ranks one more."""
    return [m // p + (1 if r < m % p else 0) for r in range(p)]


def remote_ranks(ref):
    """(rank, host name) of every rank that is not on rank 0's host."""
    placement, hosts = ref.get("rank_hosts", []), ref.get("hosts", [])
    if not placement:
        return []
    return [(r, hosts[h]) for r, h in enumerate(placement) if h != placement[0] and h < len(hosts)]


def predicted_phases(m, n, p, ref):
    """(read_s, write_s) at the links' limits for the default read: rank 0
    sends each rank on another host B and its rows of A, one rank after
    another, and gathers each one's rows of C; each transfer costs the
    link's latency and its bytes over the link's bandwidth in that
    direction, at the medians measured. Ranks on rank 0's host cost the
    network nothing. NaN where a host's link was not measured."""
    rows = block_rows(m, p)
    read = write = 0.0
    for rank, host in remote_ranks(ref):
        link = ref["links"].get(host)
        if link is None:
            return float("nan"), float("nan")
        latency = 1e-6 * link["latency_us_median"]
        out_bps, back_bps = 1e9 * link["out_GBps_median"], 1e9 * link["back_GBps_median"]
        if not (out_bps > 0 and back_bps > 0):
            return float("nan"), float("nan")
        read += latency + 8.0 * n * (rows[rank] + 1) / out_bps
        write += latency + 8.0 * rows[rank] / back_bps
    return read, write


def ranks_per_host(ref):
    counts = {}
    for h in ref.get("rank_hosts", []):
        counts[h] = counts.get(h, 0) + 1
    return counts


def oversubscribed_hosts(ref):
    """Names of the hosts that run more ranks than they have cores."""
    facts = ref.get("host_facts", [])
    return [facts[h]["host"] for h, count in sorted(ranks_per_host(ref).items())
            if h < len(facts) and facts[h].get("cores") and count > facts[h]["cores"]]


# What a summary row says of the network, all NaN (empty, n/a) where no
# data of the configuration crosses it.
NETWORK_KEYS = ("hosts_spanned", "link_GBps", "link_latency_us", "read_s_predicted", "read_pct_of_link",
                "write_s_predicted", "write_pct_of_link")


# The model leaves out what each message costs beyond one latency, and rank
# 0's own read of A while it sends: a phase within this share of its
# prediction is at the links' limit.
MODEL_MARGIN = 0.05


def network_figures(row, ref, local_write=None):
    """The network's figures of one summary row (see NETWORK_KEYS) and the
    flags for a phase slower than its prediction by more than the runs'
    own spread (and the model's margin), each with the reasons it may have.
    local_write: the summary row of the same program writing the same C
    without a network (p = 1), whose write_s the gather adds to; None when
    there is none (then the prediction is the gather's alone)."""
    figures = {k: float("nan") for k in NETWORK_KEYS}
    if row["program"] != "rowdotfan" or not ref:
        return figures, []
    remote = remote_ranks(ref)
    figures["hosts_spanned"] = len(set(ref.get("rank_hosts", []))) or float("nan")
    if not remote:
        return figures, []
    links = [ref["links"][h] for h in {h for _, h in remote} if h in ref["links"]]
    if links:
        figures["link_GBps"] = min(x["out_GBps_median"] for x in links)
        figures["link_latency_us"] = max(x["latency_us_median"] for x in links)
    read, write = predicted_phases(row["m"], row["n"], row["p"], ref)
    write_spread = 0.0
    if local_write:
        write += local_write["write_s_median"]
        write_spread = local_write["write_s_max"] - local_write["write_s_min"]
    if row.get("read") != "collective":
        figures["read_s_predicted"] = read
        figures["read_pct_of_link"] = percent(read, row["read_s_median"])
    figures["write_s_predicted"] = write
    figures["write_pct_of_link"] = percent(write, row["write_s_median"])
    flags = []
    for phase, own_spread in (("read", 0.0), ("write", write_spread)):
        predicted = figures[f"{phase}_s_predicted"]
        measured = row[f"{phase}_s_median"]
        allowed = max(row[f"{phase}_s_max"] - row[f"{phase}_s_min"] + own_spread, MODEL_MARGIN * predicted)
        if math.isfinite(predicted) and measured > predicted + allowed:
            flags.append(f"{phase}_s slower than the links allow: median {1e3 * measured:.3g} ms against "
                         f"{1e3 * predicted:.3g} ms predicted ({figures[f'{phase}_pct_of_link']:.0f} % of link), "
                         f"beyond the runs' spread and the model's margin ({1e3 * allowed:.3g} ms). It may be "
                         + ", or ".join(slow_causes(phase, row, ref, links, remote)))
    return figures, flags


def percent(predicted, measured):
    return 100.0 * predicted / measured if measured > 0 and math.isfinite(predicted) else float("nan")


def slow_causes(phase, row, ref, links, remote):
    """Why a phase may be slower than the links allow, likeliest first."""
    causes = []
    crowded = oversubscribed_hosts(ref)
    if crowded:
        causes.append(f"more ranks than cores on {', '.join(crowded)}: ranks wait for a core")
    moved = [x[f"{'out' if phase == 'read' else 'back'}_spread_pct"] for x in links]
    if any(v > 10 for v in moved):
        causes.append(f"the links' own rate moved by up to {max(moved):.0f} % between passes")
    rows = block_rows(row["m"], row["p"])
    per_rank = min(8.0 * (rows[r] * row["n"] if phase == "read" else rows[r]) for r, _ in remote)
    latency = max(x["latency_us_median"] for x in links) if links else 0.0
    bandwidth = min(x["out_GBps_median"] for x in links) if links else 0.0
    if bandwidth > 0 and per_rank / (bandwidth * 1e3) < 10 * latency:
        causes.append(f"small transfers ({per_rank / 1024:.3g} KiB a rank): start-up costs beyond one latency "
                      f"weigh on them")
    if phase == "read":
        causes.append("rank 0 reads A from its file while it sends: a read slower than the link (from disk, or "
                      "from a page cache in 4 KiB pieces) holds the sends back")
    causes.append("other traffic on the links, or ranks that busy-poll for messages on shared cores")
    return causes
