"""Statistics of the timed runs per configuration, what makes a row
doubtful, speedup against rowdot, and how an undefined figure is said."""
import math
import statistics

from .common import DIFF_KEYS, STAT_KEYS
from .network import NETWORK_KEYS, network_figures, oversubscribed_hosts


def describe(values):
    """min, median, mean, max, sample standard deviation and coefficient of
    variation (std / mean). One value says nothing about how runs vary: its
    CV is NaN (n/a), not 0, which would read as perfectly steady."""
    mean = statistics.fmean(values)
    std = statistics.stdev(values) if len(values) > 1 else 0.0
    return {"min": min(values), "median": statistics.median(values), "mean": mean, "max": max(values),
            "std": std, "cv": std / mean if mean > 0 and len(values) > 1 else float("nan")}


def summarize(runs, machine=None, cv_limit=0.10, reps=None, cores=None, llc_bytes=0, network=None,
              plain_writes=None):
    """Statistics per (program, p, read, m, n) over the timed runs whose
    status is ok, with flags for what makes a row doubtful. machine maps a
    process count, or (process count, m, n) for the references taken next
    to that size's runs, which are preferred, to either a bandwidth in GB/s
    or a machine_reference() entry; network likewise to a link_reference()
    entry, for the configurations whose ranks span hosts; plain_writes maps
    (m, n) to the median seconds of a plain write of that size's C, timed in
    the same rounds."""
    network, plain_writes = network or {}, plain_writes or {}
    machine = {p: (v if isinstance(v, dict) else {"GBps_median": v, "GBps_best": v, "spread_pct": 0.0,
                                                  "drift_pct": 0.0})
               for p, v in (machine or {}).items()}
    groups = {}
    for r in runs:
        if r["status"] == "ok" and r["kind"] == "timed":
            key = (r["program"], int(r["p"]), r.get("read", ""), int(r["m"]), int(r["n"]))
            groups.setdefault(key, []).append(r)
    rows = []
    for (program, p, read, m, n), group in sorted(
            groups.items(), key=lambda kv: (kv[0][3] * kv[0][4], kv[0][3], kv[0][0] != "rowdot",
                                            kv[0][0] not in ("rowdot", "rowdotfan"), kv[0][2] == "collective",
                                            kv[0][1])):
        row = {"program": program, "p": p, "read": read, "m": m, "n": n, "bytes_A": 8 * m * n, "runs": len(group)}
        for k in STAT_KEYS:
            # Rows from before the launcher's share was recorded lack it.
            values = [float(r[k]) if k in r else float(r["wall_s"]) - float(r["total_s"]) for r in group]
            for s, v in describe(values).items():
                row[f"{k}_{s}"] = v
        # Bytes of A the kernel streams through, per second of compute; the
        # same statistic on both sides: median against median, best against best.
        net = network.get((p, m, n), network.get(p, {}))
        # A peer runs on this host alone, whatever hosts the suite's ranks
        # spanned: a reference taken across hosts is none of its.
        row["peer_off_host"] = is_peer(row) and len(set(net.get("rank_hosts", []))) > 1
        if is_peer(row):
            net = {}
        # More ranks than cores on one host read memory no faster than the
        # cores can: the ceiling is the one those cores showed.
        row["machine_processes"] = cores if cores and p > cores and len(set(net.get("rank_hosts", []))) <= 1 else p
        q = row["machine_processes"]
        ref = {} if row["peer_off_host"] else machine.get((q, m, n), machine.get(q, {}))
        row["compute_GBps"] = gbps(m, n, row["compute_s_median"])
        row["compute_GBps_best"] = gbps(m, n, row["compute_s_min"])
        row["machine_GBps"] = ref.get("GBps_median", float("nan"))
        row["machine_GBps_best"] = ref.get("GBps_best", float("nan"))
        row["claims"] = ranks_claim(row, net)
        # Where the kernel multiplies pieces just copied to it (rowdotfan's
        # default mode on more than one rank, where its ranks do not claim
        # rows), it reads them from cache: its rate is no measure of the
        # memory, and is not set against it.
        from_cache = kernel_reads_copies(row)
        row["compute_pct_of_machine"] = float("nan") if from_cache else pct(row["compute_GBps"], row["machine_GBps"])
        row["compute_pct_of_machine_best"] = (float("nan") if from_cache
                                              else pct(row["compute_GBps_best"], row["machine_GBps_best"]))
        add_distance(row, group)
        add_local_limits(row, ref, plain_writes.get((m, n)), net)
        row["flags"] = row_flags(row, ref, cv_limit, reps, cores, llc_bytes, net)
        row["reference_invalid"] = reference_invalid(row, ref, llc_bytes)
        rows.append(row)
    add_speedup(rows)
    add_network(rows, network)
    serial = {(r["m"], r["n"]): r for r in rows if r["program"] == "rowdot"}
    for row in rows:
        base = serial.get((row["m"], row["n"]))
        # A peer faster than rowdot runs another kernel: that says nothing
        # of how the suite scales.
        faster = [] if is_peer(row) else superlinear(row, base["compute_s_cv"] if base else 0.0, llc_bytes)
        row["flags"] = "; ".join(row["flags"] + faster
                                 + every_core_cost(row, rows, cores, network))
    return rows


def every_core_cost(row, rows, cores, network):
    """A job with a rank on every core of one host shares them with the
    system and the launcher: flagged where that measurably costs, that is
    where every run of it took longer than every run of the fastest smaller
    p of the same mode and size, with what it costs."""
    if not cores or row["program"] != "rowdotfan" or row["p"] != cores:
        return []
    net = network.get((row["p"], row["m"], row["n"]), network.get(row["p"], {}))
    if len(set(net.get("rank_hosts", []))) > 1:
        return []
    fewer = [r for r in rows if r["program"] == "rowdotfan" and r["read"] == row["read"] and r["p"] < cores
             and (r["m"], r["n"]) == (row["m"], row["n"])]
    if not fewer:
        return []
    best = min(fewer, key=lambda r: r["total_s_median"])
    if not row["total_s_min"] > best["total_s_max"]:
        return []
    cost = 100.0 * (row["total_s_median"] / best["total_s_median"] - 1.0)
    return [f"p = cores ({cores}): total_s {cost:.0f} % above p = {best['p']}'s (median against median; every run "
            f"slower than every run there): with a rank on every core, the system's own work and the launcher "
            f"share them"]


def add_network(rows, network):
    """Each row's phases against the links its ranks' data crossed; the
    write of C on one host (rowdotfan p = 1 of the same read, else rowdot,
    of the same size) is part of the write phase's prediction."""
    alone = {(r["m"], r["n"], r["read"]): r for r in rows if r["program"] == "rowdotfan" and r["p"] == 1}
    serial = {(r["m"], r["n"]): r for r in rows if r["program"] == "rowdot"}
    for row in rows:
        net = {} if is_peer(row) else network.get((row["p"], row["m"], row["n"]), network.get(row["p"], {}))
        local = alone.get((row["m"], row["n"], row["read"])) or serial.get((row["m"], row["n"]))
        figures, slow = network_figures(row, net, local)
        row.update(figures)
        row["flags"] += slow


# The figures of each phase against its own limit on one host.
LOCAL_KEYS = ("copy_GBps", "read_s_copying", "read_pct_of_copy", "write_s_plain", "write_pct_of_plain")


def add_local_limits(row, ref, plain_write_s, net):
    """Where every rank ran on one host, the read and the write against
    their own limits: A's bytes at the rate the machine copies memory into
    cache with as many processes (no read that copies A can be faster), and
    a plain write of C's bytes to the same folder in the same rounds (what
    writing C costs with nothing else to do). A percentage is the limit's
    time over the phase's: 100 % is at the limit."""
    nan = float("nan")
    one_host = len(set(net.get("rank_hosts", []))) <= 1
    copy = ref.get("copy_GBps_median", nan) if one_host else nan
    row["copy_GBps"] = copy
    row["read_s_copying"] = row["bytes_A"] / (copy * 1e9) if defined(copy) and copy > 0 else nan
    row["read_pct_of_copy"] = pct(row["read_s_copying"], row["read_s_median"])
    # Faster than any copy of A: A was mapped, and the read is what mapping
    # it cost, no measure of a copy (the default mode's receivers do copy:
    # theirs is flagged instead).
    row["read_mapped"] = row["read_pct_of_copy"] > 100 and not kernel_reads_copies(row)
    if row["read_mapped"]:
        row["read_pct_of_copy"] = nan
    row["write_s_plain"] = plain_write_s if one_host and plain_write_s is not None else nan
    row["write_pct_of_plain"] = pct(row["write_s_plain"], row["write_s_median"])


def local_limit_flags(row):
    """A phase faster than its limit, with why it can be."""
    flags = []
    if row["read_pct_of_copy"] > 100 and kernel_reads_copies(row):
        # The receivers copy their rows while rank 0 multiplies its own from
        # its mapping: fewer cores copy at once than the reference had.
        flags.append(f"read_s {row['read_pct_of_copy']:.0f} % of copying A: only the {row['p'] - 1} receiver(s) "
                     f"copy, each its share, while rank 0 multiplies its own rows, so fewer cores copy at once "
                     f"than in the machine's copy measurement with {row['machine_processes']}")
    if row["write_pct_of_plain"] > 100:
        flags.append(f"write_s {row['write_pct_of_plain']:.0f} % of a plain write of C's bytes: the plain write (a "
                     f"new file each round, from the study's own process) took longer than this row's write")
    return flags


def kernel_reads_copies(row):
    """Whether the slowest kernel of the configuration multiplied pieces of A
    just copied into its buffers (rank 0 sends them), not A in memory."""
    return (row["program"] == "rowdotfan" and row["read"] == "scatter" and row["p"] > 1
            and not row.get("claims", False))


# rowdotfan's ranks claim A's rows in chunks as they go, rather than each
# multiplying a fixed block, where every rank is on rank 0's host and A is
# larger than the caches (rowdotfan/node_claims.h): in the default mode from
# two ranks, in the collective read from three; both where A is mapped,
# as a warm file written by gridfill is.
CLAIMS_ABOVE_BYTES = 4 << 20


def ranks_claim(row, net):
    """Whether the configuration's ranks claimed A's rows as they went."""
    if row["program"] != "rowdotfan" or row["bytes_A"] <= CLAIMS_ABOVE_BYTES:
        return False
    if len(set(net.get("rank_hosts", []))) > 1:
        return False
    return row["p"] >= (2 if row["read"] == "scatter" else 3)


def gbps(m, n, seconds):
    return 8.0 * m * n / seconds / 1e9 if seconds > 0 else float("nan")


def pct(part, whole):
    return 100.0 * part / whole if whole > 0 and not math.isnan(part) else float("nan")


def above_memory_causes(row, llc_bytes):
    """Why a configuration may read faster than memory can deliver without
    the reference being wrong: its data is in cache, or it is too short to
    time."""
    causes = []
    per_rank = row["bytes_A"] / row["p"]
    if llc_bytes and per_rank <= llc_bytes:
        causes.append(f"A's rows per process ({per_rank / 2**20:.3g} MiB) fit in the last-level cache "
                      f"({llc_bytes / 2**20:.3g} MiB), so compute reads cache, not memory")
    if row["compute_s_median"] < 1e-3:
        causes.append("compute took under 1 ms, too short to time well")
    if row.get("claims"):
        causes.append("the ranks claimed A's rows as they went, so the cores that reach memory faster took more "
                      "of them, where the reference gives every process the same share and ends with its slowest")
    return causes


def reference_invalid(row, ref, llc_bytes):
    """The reference is meant to be a ceiling. A configuration above it by
    more than the reference's own spread, with nothing in the run to explain
    it, shows that the reference did not catch the machine at its fastest:
    then the reference is what is wrong, and this says so with both
    figures. Empty otherwise."""
    spread = ref.get("spread_pct", 0.0)
    spread = 0.0 if math.isnan(spread) else spread
    pcts = (row["compute_pct_of_machine"], row["compute_pct_of_machine_best"])
    if not any(v > 100 + spread for v in pcts) or above_memory_causes(row, llc_bytes):
        return ""
    return (f"the machine reference for {row['p']} process(es) next to {row['m']}x{row['n']} is not a ceiling: "
            f"{label(row)} computed at {row['compute_GBps']:.3g} GB/s (median; best {row['compute_GBps_best']:.3g}) "
            f"against the reference's {row['machine_GBps']:.3g} GB/s (best {row['machine_GBps_best']:.3g}), "
            f"{row['compute_pct_of_machine']:.0f} % / {row['compute_pct_of_machine_best']:.0f} %, more than its "
            f"passes' spread of {spread:.0f} % above it")


def row_flags(row, ref, cv_limit, reps, cores, llc_bytes, net):
    """What a reader should doubt in this row, each with its likely cause."""
    flags = []
    over = [v for v in (row["compute_pct_of_machine"], row["compute_pct_of_machine_best"]) if v > 100]
    causes = above_memory_causes(row, llc_bytes)
    if over:
        flags.append(f"above 100 % of the machine (median against median {row['compute_pct_of_machine']:.0f} %, "
                     f"best against best {row['compute_pct_of_machine_best']:.0f} %): "
                     + ", and ".join(causes or [unexplained_excess(row, ref)]))
    noisy = [(k, row[f"{k}_cv"]) for k in ("compute_s", "total_s", "wall_s") if row[f"{k}_cv"] > cv_limit]
    if noisy:
        flags.append(f"high variation over {row['runs']} runs: CV of "
                     + ", ".join(f"{k.replace('_s', '')} {100 * v:.0f} %" for k, v in noisy))
    crowded = oversubscribed_hosts(net)
    if crowded:
        flags.append(f"p > cores on {', '.join(crowded)}: ranks share cores")
    elif cores and row["p"] > cores and row["machine_processes"] == cores:
        flags.append(f"p > cores ({cores}): ranks share cores, and compute is compared with the machine as {cores} "
                     f"process(es) read it")
    if reps and row["runs"] < reps:
        flags.append(f"only {row['runs']} of {reps} timed runs succeeded")
    return flags + local_limit_flags(row)


def unexplained_excess(row, ref):
    """Why a row computed faster than the machine reference where neither
    cache nor a short run explains it: the reference's own spread, or a
    reference that missed the machine at its fastest (study.json lists it
    as invalid)."""
    spread = ref.get("spread_pct", 0.0)
    spread = 0.0 if math.isnan(spread) else spread
    if max(row["compute_pct_of_machine"], row["compute_pct_of_machine_best"]) <= 100 + spread:
        return (f"within the machine reference's own spread (its passes spread over {spread:.0f} % of their "
                f"median): the machine measured slower then than in this row's runs")
    return (f"more than the reference's spread ({spread:.0f} %) above it: the reference did not catch the machine "
            f"at its fastest, and is listed as invalid in study.json")


def superlinear(row, base_cv, llc_bytes):
    """A compute efficiency above 1 by more than twice the variation of the
    runs compared (and at least 5 %) is more than the ranks' share of the
    work can explain: it says why it may be."""
    variation = sum(v for v in (row["compute_s_cv"], base_cv) if defined(v))
    if not row["efficiency_compute"] > 1 + max(0.05, 2 * variation):
        return []
    causes = above_memory_causes(row, llc_bytes) or [
        "rowdot's own compute was slow in its runs (its pages, the machine's load then)"]
    return [f"efficiency above 1 (compute {row['efficiency_compute']:.2f}): " + ", and ".join(causes)]


def is_peer(row):
    """A row of what a user would run instead (--peer), not of the suite."""
    return row["program"] not in ("rowdot", "rowdotfan")


def add_distance(row, group):
    """A peer's distance from rowdot's C over its timed runs: the most
    elements that differed in a run, the median of the runs' median ulps,
    the largest ulps of any run, and the kernel it ran; undefined for the
    suite's own rows, whose bytes are rowdot's."""
    # An infinite distance (a NaN against a number) counts: only missing
    # figures are left out.
    values = {k: [v for v in (as_number(r.get(k)) for r in group) if not math.isnan(v)] for k in DIFF_KEYS}
    counts = values["elements_differing"]
    row["elements_differing"] = int(max(counts)) if counts else float("nan")
    row["ulps_median"] = statistics.median(values["ulps_median"]) if values["ulps_median"] else float("nan")
    row["ulps_max"] = max(values["ulps_max"], default=float("nan"))
    row["peer_kernel"] = next((r.get("peer_kernel") for r in group if r.get("peer_kernel")), "")


def as_number(v):
    """A run's figure as a float: NaN where it is missing or empty (a row
    read back from runs.csv, or from before the figure was recorded)."""
    try:
        return float(v)
    except (TypeError, ValueError):
        return float("nan")


def add_speedup(rows):
    """Against rowdot of the same size: speedup = rowdot's median / this
    row's, efficiency = speedup / p; of compute alone, of the programs' own
    total_s, and end to end (wall_s, which adds the launcher's start-up)."""
    base = {(r["m"], r["n"]): r for r in rows if r["program"] == "rowdot"}
    for r in rows:
        b = base.get((r["m"], r["n"]))
        for what in ("wall", "compute", "total"):
            mine = r[f"{what}_s_median"]
            s = b[f"{what}_s_median"] / mine if b and mine > 0 else float("nan")
            r[f"speedup_{what}"], r[f"efficiency_{what}"] = s, s / r["p"]


def label(r):
    if r["program"] == "rowdot":
        return "rowdot"
    if is_peer(r):
        return f"{r['program']} {r['p']} thread(s)"
    return f"rowdotfan p={r['p']}" + (" collective" if r.get("read") == "collective" else "")


def defined(v):
    return isinstance(v, (int, float)) and math.isfinite(v)


def missing_reason(key, row):
    """Why a figure of a summary row is undefined, in words a reader can act on."""
    if key in NETWORK_KEYS:
        return network_missing_reason(key, row)
    if key.endswith("_cv"):
        return "one timed run: nothing to vary" if row["runs"] < 2 else "mean time is 0"
    if key.startswith(("speedup_", "efficiency_")):
        basis = key.split("_", 1)[1]
        if not row[f"{basis}_s_median"] > 0:
            return f"{basis}_s median is 0, below the clock's resolution"
        return "rowdot has no successful timed run of this size"
    if row.get("peer_off_host") and key in LOCAL_KEYS + ("compute_pct_of_machine", "compute_pct_of_machine_best",
                                                          "machine_GBps", "machine_GBps_best"):
        return (f"the machine was measured with {row['p']} processes across hosts, and the peer runs on this host "
                f"alone: there is no reference of this host with as many")
    if key in LOCAL_KEYS:
        return local_missing_reason(key, row)
    if key in DIFF_KEYS and is_peer(row):
        if math.isinf(row.get(key, 0.0)):
            return "infinitely far: a NaN in one result against a number in the other"
        return "no timed run of the peer set its result against rowdot's"
    if key in DIFF_KEYS:
        return "the suite's own result: byte-identical to rowdot's (any other would have failed the run)"
    if key.startswith("compute_pct") and kernel_reads_copies(row):
        return ("the kernel multiplied pieces just copied into cache as they arrived: its rate is no measure of "
                "the memory's, so it is not set against the machine (total_s is)")
    if key.startswith(("compute_GBps", "compute_pct", "machine_GBps")):
        best = key.endswith("_best")
        if key.startswith("compute_") and not row["compute_s_min" if best else "compute_s_median"] > 0:
            return "compute_s is 0, below the clock's resolution"
        if not defined(row.get("machine_GBps_best" if best else "machine_GBps")):
            return f"no successful machine measurement with {row['p']} process(es)"
        return "no valid machine reference for this p (see the flags)"
    return "not measured"


def local_missing_reason(key, row):
    if defined(row.get("hosts_spanned")) and row["hosts_spanned"] > 1:
        return "its ranks span hosts: the links are the phases' limit (see the phase table)"
    if key.startswith(("copy_", "read_s_copying")) or (key == "read_pct_of_copy" and not defined(row["copy_GBps"])):
        return f"no copy rate of the machine measured with {row['machine_processes']} process(es)"
    if key == "read_pct_of_copy" and row.get("read_mapped"):
        return ("read_s is under the time to copy A at the machine's copy rate, so it holds no copy of A: A was "
                "mapped, and the kernel reads its pages in compute_s (or the copy rate measured slower than the "
                "machine copied during the run)")
    if key == "read_pct_of_copy":
        return "read_s median is 0, below the clock's resolution"
    if key == "write_s_plain" or not defined(row["write_s_plain"]):
        return "no plain write of C measured for this size"
    return "write_s median is 0, below the clock's resolution"


def network_missing_reason(key, row):
    if row["program"] == "rowdot":
        return "rowdot is one process: nothing crosses a network"
    if is_peer(row):
        return "the peer is one process on this host: nothing crosses a network"
    if not defined(row.get("hosts_spanned")):
        return f"no network measurement with {row['p']} process(es): its ranks ran on one host, or rowdot-link failed"
    if row["hosts_spanned"] <= 1:
        return "every rank ran on rank 0's host: nothing crosses the network"
    if key.startswith("read_") and row.get("read") == "collective":
        return "collective read: every rank reads its own rows from the shared file system, so no A crosses the network"
    if key.endswith("_pct_of_link"):
        return f"{key.split('_')[0]}_s median is 0, below the clock's resolution"
    return "a host's link was not measured"


def summary_line(r):
    """One configuration in the study's log; an undefined figure says n/a
    and why, never nan."""
    cv = (f"CV {100 * r['compute_s_cv']:.0f} %" if defined(r["compute_s_cv"])
          else f"CV n/a: {missing_reason('compute_s_cv', r)}")
    machine = (f"{r['compute_pct_of_machine']:.1f} % of the machine (median/median)"
               if defined(r["compute_pct_of_machine"])
               else f"% of the machine n/a: {missing_reason('compute_pct_of_machine', r)}")
    network = "".join(
        f", {phase} {1e3 * r[f'{phase}_s_median']:.3g} ms against {1e3 * r[f'{phase}_s_predicted']:.3g} ms at the "
        f"links' limit ({r[f'{phase}_pct_of_link']:.0f} % of link)"
        for phase in ("read", "write") if defined(r.get(f"{phase}_pct_of_link")))
    apart = (f", C differs from rowdot's in {r['elements_differing']:.0f} element(s), median {r['ulps_median']:.3g} "
             f"ulps, largest {r['ulps_max']:.3g}" if is_peer(r) and defined(r["elements_differing"]) else "")
    return (f"{label(r)} {r['m']}x{r['n']}: compute {1e3 * r['compute_s_median']:.3g} ms median ({cv}), "
            f"wall {r['wall_s_median']:.3g} s, {machine}{network}{apart}"
            + (f"  [{r['flags']}]" if r["flags"] else ""))
