"""The machine: its read bandwidth as rowdot-stream measures it, the
references each configuration is judged against, and what it is (CPU,
memory, kernel)."""
import os
import platform
import socket
import statistics

from .cli import parse_size
from .common import read_text
from .launch import rank_flag, run_json


def job_entry(cmd, timeout, p, when, borders):
    """A companion job of p processes, as an entry of a round of
    measurements: its JSON line, plus when, the sizes whose runs it was
    taken next to, the count asked for and a status ("failed" with the
    reason when the job failed or was not one job of p processes)."""
    got, why = run_json(cmd, timeout)
    entry = dict(got or {}, when=when, borders=list(borders), requested_processes=p, status="ok", reason="")
    if got is None:
        entry.update(status="failed", reason=why)
    elif got.get("processes") != p:
        entry.update(status="failed", reason=f"measured with {got.get('processes')} process(es) instead of {p}: "
                                             f"the launcher does not start this build's MPI jobs")
    return entry


def measure_machine(programs, mpirun, ps, stream_mib, timeout, when, borders=()):
    """One round of rowdot-stream with each process count: a list of
    entries (job_entry()), and a list of problems that make the round
    unusable."""
    entries, problems = [], []
    for p in ps:
        cmd = mpirun + [rank_flag(mpirun), str(p), programs.stream] + ([str(stream_mib)] if stream_mib else [])
        entry = job_entry(cmd, timeout, p, when, borders)
        if entry["status"] == "ok" and entry.get("llc_bytes") and entry["bytes_per_process"] < 4 * entry["llc_bytes"]:
            entry["reason"] = (f"buffer of {entry['bytes_per_process'] / 2**20:g} MiB per process is under 4x the "
                               f"last-level cache ({entry['llc_bytes'] / 2**20:g} MiB): partly served from cache")
        if entry["status"] != "ok":
            problems.append(f"machine bandwidth ({when}) with {p} process(es) failed: {entry['reason']}")
        entries.append(entry)
    return entries, problems


def per_size(entries, reference):
    """reference() per process count and size, each from the measurements
    taken next to that size's runs (before, between rounds, after): the
    ceiling a configuration is judged against was measured in the same
    minutes as its runs, not a whole study away."""
    out = {}
    for size in {size for e in entries for size in e.get("borders", [])}:
        m, n = parse_size(size)
        for p, ref in reference([e for e in entries if size in e.get("borders", [])]).items():
            out[(p, m, n)] = ref
    return out


def references_next_to(entries):
    """machine_reference() per process count and size (per_size())."""
    return per_size(entries, machine_reference)


def machine_reference(entries):
    """Per process count, over every valid measurement of the study: the
    median and the best of all passes pooled, the lowest, the spread of the
    passes ((max - min) / median, in %), the drift of the rounds' own
    medians (likewise), each round, and the median of the copy way's
    passes."""
    ref = {}
    for e in entries:
        if e["status"] != "ok":
            continue
        r = ref.setdefault(e["processes"], {"passes": [], "rounds": [], "copy": []})
        r["passes"].extend(e.get("GBps_passes") or [e["GBps_median"]])
        # The copy way alone: how fast p processes copy memory into their
        # cache, the most a read that copies A can do.
        r["copy"].extend(((e.get("methods") or {}).get("copy") or {}).get("GBps_passes") or [])
        r["rounds"].append({"when": e["when"], "GBps_median": e["GBps_median"], "GBps_best": e["GBps_best"],
                            "GBps_min": e.get("GBps_min", e["GBps_median"])})
    out = {}
    for p, r in ref.items():
        med = statistics.median(r["passes"])
        medians = [x["GBps_median"] for x in r["rounds"]]
        out[p] = {"GBps_median": med, "GBps_best": max(r["passes"]), "GBps_min": min(r["passes"]),
                  "spread_pct": 100.0 * (max(r["passes"]) - min(r["passes"])) / med if med > 0 else float("nan"),
                  "drift_pct": 100.0 * (max(medians) - min(medians)) / med if med > 0 else float("nan"),
                  "passes": len(r["passes"]), "rounds": r["rounds"],
                  "copy_GBps_median": statistics.median(r["copy"]) if r["copy"] else float("nan")}
    return out


def machine_facts():
    cpu = next((line.split(":", 1)[1].strip() for line in read_text("/proc/cpuinfo").splitlines()
                if line.startswith("model name")), platform.processor())
    mem = next((int(line.split()[1]) * 1024 for line in read_text("/proc/meminfo").splitlines()
                if line.startswith("MemTotal:")), None)
    u = platform.uname()
    return {"host": socket.gethostname(), "cpu_model": cpu, "cores": os.cpu_count(),
            "memory_bytes": mem, "kernel": f"{u.system} {u.release} {u.version}", "machine": u.machine}
