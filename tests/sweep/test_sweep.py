"""The sweep's parsing, checks and statistics on fixed inputs, and small
end-to-end studies against the real programs (ROWDOT_BIN_DIR)."""
import atexit
import csv
import datetime
import hashlib
import json
import math
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, os.path.join(HERE, "..", "..", "study"))
from sweep.common import (PROGRAMS, SCHEMA, SCHEMA_VERSION, STAT_KEYS, STUDY_FILES, SUMMARY_FIELDS,  # noqa: E402
                          Refusal)
from sweep.launch import check_ranks, failure_line, launcher_command, mpi_family, parse_timing  # noqa: E402
from sweep.machine import machine_reference, references_next_to  # noqa: E402
from sweep.network import link_reference, links_next_to, predicted_phases  # noqa: E402
from sweep.cli import node_ranks, parse_args  # noqa: E402
from sweep.common import file_record  # noqa: E402
from sweep.outfolder import check_out, check_room, json_value, room_in, write_csv  # noqa: E402
from sweep.page import cell  # noqa: E402
from sweep.peer import distance  # noqa: E402
from sweep.staging import Hold, Staging  # noqa: E402
from sweep.stats import label, missing_reason, summarize, summary_line  # noqa: E402

_saved_tmpdir = None


def setUpModule():
    """The tests' folders and their jobs' temporary files (Open MPI's session
    folders) go in a temporary folder of this run's own: in the machine's,
    jobs of other runs create and remove the same top folder, and a job that
    loses that race fails to start."""
    global _saved_tmpdir
    _saved_tmpdir = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = tempfile.mkdtemp(prefix="rowdot-sweep-tests-")
    tempfile.tempdir = None
    # Stopped by SIGTERM, the tests unwind as on Ctrl-C: every test's
    # finally and with-blocks end its processes and remove its folders, and
    # the run's own temporary folder goes at exit.
    if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _terminated)
    atexit.register(shutil.rmtree, os.environ["TMPDIR"], ignore_errors=True)


def _terminated(signum, frame):
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    raise KeyboardInterrupt


def tearDownModule():
    shutil.rmtree(os.environ["TMPDIR"], ignore_errors=True)
    if _saved_tmpdir is None:
        del os.environ["TMPDIR"]
    else:
        os.environ["TMPDIR"] = _saved_tmpdir
    tempfile.tempdir = None

SERIAL = "TIMING total_s=0.500000000 read_s=0.300000000 compute_s=0.100000000 write_s=0.050000000 m=4 n=8\n"
LAUNCHER = os.environ.get("ROWDOT_LAUNCHER", "mpirun")
FAN = "TIMING total_s=0.700000000 read_s=0.400000000 compute_s=0.050000000 write_s=0.060000000 m=4 n=8 p=2\n"
LONE = FAN.replace(" p=2", " p=1")


class ParseTiming(unittest.TestCase):
    def test_lines(self):
        cases = [
            (SERIAL + "Matrix-Vector Multiply: ...\n", {"total_s": 0.5, "read_s": 0.3, "compute_s": 0.1,
                                                       "write_s": 0.05, "m": 4, "n": 8, "p": 1}),
            ("noise\n" + FAN, {"total_s": 0.7, "read_s": 0.4, "compute_s": 0.05, "write_s": 0.06,
                               "m": 4, "n": 8, "p": 2}),
            ("", None),
            ("TIMING total_s=1 read_s=x compute_s=1 write_s=1 m=1 n=1\n", None),
            ("TIMING total_s=1 compute_s=1 write_s=1 m=1 n=1\n", None),
            ("Usage: ...\n", None),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(parse_timing(text), want)

    def test_a_run_must_be_one_job_of_the_ranks_asked_for(self):
        cases = [  # stdout, requested p, what the reason must say ("" = valid)
            (SERIAL, 1, ""),
            (FAN, 2, ""),
            ("x\n" + FAN + "summary\n", 2, ""),
            (LONE + LONE, 2, "2 TIMING lines of p=1 instead of one job of 2 ranks"),
            (LONE, 2, "reported p=1 instead of 2"),
            (FAN, 4, "reported p=2 instead of 4"),
            (SERIAL, 2, "reported p=1 instead of 2"),
            ("", 1, "no readable TIMING line"),
        ]
        for stdout, p, want in cases:
            with self.subTest(stdout=stdout, p=p):
                got = check_ranks(stdout, p)
                self.assertIn(want, got) if want else self.assertEqual(got, "")

    def test_a_failed_run_is_named_by_the_programs_own_line(self):
        banner = ("-" * 74 + "\nMPI_ABORT was invoked on rank 0 in communicator MPI_COMM_WORLD\n"
                  "with errorcode 1.\n" + "-" * 74 + "\n")
        said = "Rank0: open 'a.bin' failed: No such file or directory\n"
        cases = [  # stderr, the reason's line
            (said + banner, said.strip()),
            (banner + said, said.strip()),
            ("[vm:123] PMIX ERROR: harmless\n" + said, said.strip()),
            ("Rank0: fclose('c') failed: x\n" + banner + "Rank0: write_matrix('c') failed.\n",
             "Rank0: fclose('c') failed: x"),
            ("Rank 2: open 'a.bin' failed: y\n", "Rank 2: open 'a.bin' failed: y"),
            ("\nError: ROWDOTFAN_READ must be 'scatter' or 'collective', not 'x'.\n",
             "Error: ROWDOTFAN_READ must be 'scatter' or 'collective', not 'x'."),
            ("\nbroken on purpose\n", "broken on purpose"),
            (banner, "-" * 74),
            ("", "no TIMING line"),
        ]
        for stderr, want in cases:
            with self.subTest(stderr=stderr):
                self.assertEqual(failure_line(stderr), want)

    def test_mpi_family_from_what_a_launcher_or_library_says(self):
        cases = [
            ("mpirun (Open MPI) 4.1.4\n\nReport bugs to http://www.open-mpi.org/community/help/", "Open MPI"),
            ("Open MPI v4.1.4, package: Debian OpenMPI, ident: 4.1.4", "Open MPI"),
            ("HYDRA build details:\n    Version:                                 4.0.2", "MPICH"),
            ("MPICH Version:      4.0.2\nMPICH Release date: Thu Apr  7 12:34:45 CDT 2022", "MPICH"),
            ("Intel(R) MPI Library for Linux* OS, Version 2021.9 (based on MPICH 3.4)", "Intel MPI"),
            ("slurm 22.05.8", None),
            ("", None),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(mpi_family(text), want)


def write_result(path, values, cols=1):
    """A result file as the programs write it: the int32 header, then the
    doubles, in native order."""
    with open(path, "wb") as f:
        f.write(struct.pack("=ii", len(values) // cols, cols) + struct.pack(f"={len(values)}d", *values))


class PeerDistance(unittest.TestCase):
    def test_elements_and_ulps(self):
        one = 1.0
        after = struct.unpack("=d", struct.pack("=q", struct.unpack("=q", struct.pack("=d", one))[0] + 3))[0]
        tiny = 5e-324  # the least subnormal: one ulp from zero on either side
        nan = float("nan")
        cases = [  # reference, peer's, (elements differing, median ulps, largest ulps), or None
            ([1.0, -2.5, 0.0], [1.0, -2.5, 0.0], (0, 0, 0)),
            ([1.0, -2.5, 0.0], [after, -2.5, -0.0], (1, 0, 3)),  # -0 is +0
            ([tiny, -tiny, 2.0], [-tiny, tiny, 2.0], (2, 2, 2)),  # across zero: two ulps
            ([nan, 1.0], [nan, 1.0], (0, 0, 0)),
            ([nan, 1.0], [1.0, 1.0], (1, math.inf, math.inf)),
            ([], [], (0, 0, 0)),
            ([1.0, 2.0], [1.0], None),  # another shape
        ]
        with tempfile.TemporaryDirectory(prefix="rowdot-peer-") as d:
            ref, mine = os.path.join(d, "ref"), os.path.join(d, "mine")
            for a, b, want in cases:
                with self.subTest(a=a, b=b):
                    write_result(ref, a)
                    write_result(mine, b)
                    got = distance(ref, mine)
                    self.assertEqual(None if got is None else
                                     (got["elements_differing"], got["ulps_median"], got["ulps_max"]), want)
            # Not a result: a matrix of two columns, a file cut short, no file.
            write_result(mine, [1.0, 2.0], cols=2)
            self.assertIsNone(distance(ref, mine))
            write_result(ref, [1.0, 2.0])
            with open(mine, "wb") as f, open(ref, "rb") as g:
                f.write(g.read()[:-1])
            self.assertIsNone(distance(ref, mine))
            self.assertIsNone(distance(ref, os.path.join(d, "none")))


def run_row(program, p, rep, total, compute, status="ok", kind="timed", wall=1.0, m=1000, n=500, read=""):
    return {"program": program, "p": p, "read": read, "m": m, "n": n, "repetition": rep, "kind": kind,
            "total_s": total, "read_s": 0.1, "compute_s": compute, "write_s": 0.01, "wall_s": wall,
            "status": status}


class Summarize(unittest.TestCase):
    def test_statistics_skip_warmups_and_failed_runs(self):
        runs = [
            run_row("rowdot", 1, 0, 9.0, 0.001, kind="warmup", wall=9.0),
            run_row("rowdotfan", 2, 0, 9.0, 0.001, kind="warmup"),
            run_row("rowdotfan", 2, 1, 1.0, 0.004),
            run_row("rowdot", 1, 1, 3.0, 0.010, wall=3.5),
            run_row("rowdot", 1, 2, 1.0, 0.002, wall=1.5),
            run_row("rowdot", 1, 3, 2.0, 0.004, wall=2.5),
            run_row("rowdotfan", 2, 2, float("nan"), float("nan"), status="failed"),
            run_row("rowdotfan", 2, 3, 0.5, 0.1, status="mismatch"),
        ]
        rows = summarize(runs, {1: 10.0, 2: 16.0})
        self.assertEqual([(r["program"], r["p"], r["runs"]) for r in rows], [("rowdot", 1, 3), ("rowdotfan", 2, 1)])
        serial, fan = rows
        self.assertEqual((serial["total_s_min"], serial["total_s_median"], serial["total_s_max"]), (1.0, 2.0, 3.0))
        self.assertEqual((serial["compute_s_min"], serial["compute_s_median"], serial["compute_s_max"]),
                         (0.002, 0.004, 0.010))
        self.assertEqual((serial["wall_s_min"], serial["wall_s_median"], serial["wall_s_max"]), (1.5, 2.5, 3.5))
        self.assertEqual(serial["read_s_median"], 0.1)
        self.assertEqual(serial["bytes_A"], 8 * 1000 * 500)
        self.assertAlmostEqual(serial["compute_GBps"], 8 * 1000 * 500 / 0.004 / 1e9)
        self.assertAlmostEqual(serial["compute_pct_of_machine"], 100 * serial["compute_GBps"] / 10.0)
        self.assertEqual(fan["total_s_median"], 1.0)
        self.assertEqual(fan["machine_GBps"], 16.0)
        self.assertAlmostEqual(fan["compute_pct_of_machine"], 100 * 1.0 / 16.0)
        # Mean, sample standard deviation and CV of 1, 2, 3: 2, 1, 0.5.
        self.assertEqual((serial["total_s_mean"], serial["total_s_std"], serial["total_s_cv"]), (2.0, 1.0, 0.5))
        # The launcher's share is wall - total per run: 0.5 each time.
        self.assertEqual((serial["launcher_s_min"], serial["launcher_s_max"], serial["launcher_s_std"]), (0.5, 0.5, 0))
        # One run: no spread, and no CV to speak of (n/a, not a steady 0 %).
        self.assertEqual(fan["total_s_std"], 0.0)
        self.assertTrue(math.isnan(fan["total_s_cv"]))
        # Speedup over rowdot: wall 2.5 / 1.0; compute 0.004 / 0.004; efficiency per p = 2.
        self.assertEqual((fan["speedup_wall"], fan["efficiency_wall"]), (2.5, 1.25))
        self.assertEqual((fan["speedup_compute"], fan["efficiency_compute"]), (1.0, 0.5))
        self.assertEqual((serial["speedup_wall"], serial["efficiency_wall"]), (1.0, 1.0))
        # The programs' own total_s: rowdot's median 2.0 / 1.0.
        self.assertEqual((fan["speedup_total"], fan["efficiency_total"]), (2.0, 1.0))
        self.assertEqual((serial["speedup_total"], serial["efficiency_total"]), (1.0, 1.0))

    def test_every_core_flagged_where_it_costs(self):
        # On 4 cores: p = 4 slower in every run than p = 2 is flagged with
        # what it costs; within p = 2's spread, or in the other mode, not.
        runs = [run_row("rowdot", 1, k, 1.0, 0.5) for k in (1, 2)]
        for read, slow in (("scatter", (0.9, 1.1)), ("collective", (0.55, 0.62))):
            runs += [run_row("rowdotfan", 2, k, t, 0.2, read=read) for k, t in ((1, 0.5), (2, 0.6))]
            runs += [run_row("rowdotfan", 4, k, t, 0.1, read=read) for k, t in zip((1, 2), slow)]
        rows = {(r["p"], r["read"]): r for r in summarize(runs, cores=4)}
        self.assertIn("p = cores (4): total_s 82 % above p = 2's", rows[(4, "scatter")]["flags"])
        self.assertNotIn("p = cores", rows[(4, "collective")]["flags"])
        self.assertNotIn("p = cores", rows[(2, "scatter")]["flags"])
        # Ranks on other hosts do not share one host's cores.
        spread = summarize(runs, cores=4, network={4: {"rank_hosts": [0, 1, 0, 1], "hosts": ["a", "b"], "links": {}}})
        self.assertFalse(any("p = cores" in r["flags"] for r in spread))

    def test_unknown_machine_bandwidth_and_all_failed(self):
        rows = summarize([run_row("rowdot", 1, 1, 1.0, 0.5)])
        self.assertTrue(math.isnan(rows[0]["compute_pct_of_machine"]))
        self.assertEqual(summarize([run_row("rowdot", 1, 1, 1, 1, status="failed"),
                                    run_row("rowdot", 1, 0, 1, 1, kind="warmup")]), [])

    def test_undefined_figures_say_na_and_why(self):
        # One timed run each; no machine measurement with 2 processes; at
        # 64 x 64 rowdot failed, so rowdotfan has nothing to be faster than.
        runs = [run_row("rowdot", 1, 1, 1.0, 0.004, wall=1.2), run_row("rowdotfan", 2, 1, 0.6, 0.002),
                run_row("rowdot", 1, 1, 1.0, 1.0, status="failed", m=64, n=64),
                run_row("rowdotfan", 2, 1, 0.5, 0.001, m=64, n=64)]
        rows = summarize(runs, {1: 10.0})
        with tempfile.TemporaryDirectory(prefix="rowdot-csv-") as d:
            write_csv(os.path.join(d, "summary.csv"), SUMMARY_FIELDS, rows)
            written = read_csv(os.path.join(d, "summary.csv"))
        index = {(r["program"], r["m"]): i for i, r in enumerate(rows)}
        cases = [  # row, what its log line says, column -> what its cell's reason says
            (("rowdot", 1000), ["CV n/a: one timed run", "% of the machine (median/median)"],
             {"compute_s_cv": "one timed run", "total_s_cv": "one timed run"}),
            (("rowdotfan", 1000), ["CV n/a: one timed run", "% of the machine n/a: no successful machine measurement with 2 process(es)"],
             {"compute_pct_of_machine": "no successful machine measurement with 2", "machine_GBps": "with 2"}),
            (("rowdotfan", 64), ["CV n/a"], {"speedup_wall": "rowdot has no successful timed run of this size",
                             "efficiency_compute": "rowdot has no successful timed run"}),
        ]
        self.assertEqual(len(index), 3)
        for key, said, reasons in cases:
            i = index[key]
            with self.subTest(row=label(rows[i]) + f" {rows[i]['m']}x{rows[i]['n']}"):
                line = summary_line(rows[i])
                for text in said:
                    self.assertIn(text, line)
                cells = {k: cell(k, rows[i][k], rows[i]) for k in rows[i]}
                for k, why in reasons.items():
                    self.assertIn(">n/a<", cells[k])
                    self.assertIn(why, cells[k])
                    self.assertEqual(written[i][k], "")  # an empty field in the CSV
                for text in [line] + list(cells.values()) + list(written[i].values()):
                    self.assertNotRegex(text, r"(?i)\b(nan|inf)\b")
                self.assertEqual(written[i]["compute_s_std"], "0.000000000")

    def test_same_statistic_on_both_sides(self):
        # compute 0.004 s median, 0.002 s best, for 4 MB: 1 GB/s median, 2 GB/s best.
        runs = [run_row("rowdot", 1, i, 1.0, c) for i, c in enumerate((0.002, 0.004, 0.006), 1)]
        ref = {1: {"GBps_median": 4.0, "GBps_best": 5.0, "GBps_min": 3.0, "spread_pct": 50.0, "drift_pct": 0.0}}
        row = summarize(runs, ref)[0]
        self.assertAlmostEqual(row["compute_pct_of_machine"], 100 * 1.0 / 4.0)
        self.assertAlmostEqual(row["compute_pct_of_machine_best"], 100 * 2.0 / 5.0)

    def test_flags_name_their_cause(self):
        mib = 2 ** 20
        steady = {"GBps_median": 1.0, "GBps_best": 1.0, "spread_pct": 5.0, "drift_pct": 2.0}
        moving = dict(steady, drift_pct=40.0, spread_pct=90.0)
        cases = [  # name, runs, reference, cores, llc, flags that must appear, flags that must not,
                   # what the verdict on the reference must say ([] for none)
            ("in cache: A per process fits the LLC", [run_row("rowdot", 1, 1, 1.0, 0.0002, m=128, n=1024)],
             {1: steady}, 8, 8 * mib, ["above 100 % of the machine", "fit in the last-level cache"],
             ["high variation", "p > cores"], []),
            ("too short to time", [run_row("rowdot", 1, 1, 1.0, 0.0005, m=1024, n=1024)],
             {1: steady}, 8, 0, ["above 100 %", "under 1 ms"], [], []),
            # Nothing in the run explains it: the reference was no ceiling,
            # which the verdict says with both figures, and the row's flag
            # names as its cause.
            ("above its reference by more than the reference's spread",
             [run_row("rowdot", 1, 1, 1.0, 0.1, m=4096, n=4096)], {1: steady}, 8, 8 * mib,
             ["above 100 % of the machine (median against median 134 %", "did not catch the machine at its fastest"],
             ["within the machine reference's own spread"],
             ["is not a ceiling", "rowdot computed at 1.34 GB/s", "reference's 1 GB/s", "134 %", "spread of 5 %"]),
            ("above, but within a moving reference's spread", [run_row("rowdot", 1, 1, 1.0, 0.1, m=4096, n=4096)],
             {1: moving}, 8, 8 * mib, ["above 100 %", "within the machine reference's own spread (its passes spread "
                                       "over 90 %"], ["did not catch"], []),
            # Ranks on one host that claim rows as they go are not held to a
            # reference of equal shares, and a default-mode kernel that
            # claims reads memory, not copies (128 MiB of A; 4 MB, below, do not claim).
            ("claimed rows, default mode", [run_row("rowdotfan", 2, 1, 1.0, 0.05, m=4096, n=4096, read="scatter")],
             {2: steady}, 8, 8 * mib, ["above 100 % of the machine", "the ranks claimed A's rows as they went"],
             ["did not catch"], []),
            ("claimed rows, collective read", [run_row("rowdotfan", 3, 1, 1.0, 0.05, m=4096, n=4096,
                                                       read="collective")],
             {3: steady}, 8, 8 * mib, ["the ranks claimed A's rows"], ["did not catch"], []),
            ("two ranks of the collective read keep their blocks",
             [run_row("rowdotfan", 2, 1, 1.0, 0.05, m=4096, n=4096, read="collective")], {2: steady}, 8, 8 * mib,
             ["did not catch"], ["claimed"], ["is not a ceiling"]),
            ("below 100 %: nothing", [run_row("rowdot", 1, 1, 1.0, 1.0)], {1: steady}, 8, 0, [], ["above 100 %"], []),
            ("high CV", [run_row("rowdot", 1, i, t, 1.0) for i, t in enumerate((1.0, 2.0, 3.0), 1)], {1: steady},
             8, 0, ["high variation over 3 runs", "total 50 %"], ["compute", "above"], []),
            ("oversubscribed", [run_row("rowdotfan", 4, 1, 1.0, 1.0)], {4: steady}, 2, 0,
             ["p > cores (2)"], ["above"], []),
            ("runs lost", [run_row("rowdot", 1, 1, 1.0, 1.0), run_row("rowdot", 1, 2, 1.0, 1.0, status="failed")],
             {1: steady}, 8, 0, ["only 1 of 2 timed runs succeeded"], [], []),
        ]
        for name, runs, ref, cores, llc, want, unwanted, verdict in cases:
            with self.subTest(name):
                row = summarize(runs, ref, cv_limit=0.10, reps=len(runs), cores=cores, llc_bytes=llc)[0]
                for text in want:
                    self.assertIn(text, row["flags"])
                for text in unwanted:
                    self.assertNotIn(text, row["flags"])
                for text in verdict:
                    self.assertIn(text, row["reference_invalid"])
                if not verdict:
                    self.assertEqual(row["reference_invalid"], "")

    def test_each_phase_against_its_own_limit(self):
        # A of 1000 x 500 (4 MB); read_s 0.1 s and write_s 0.01 s in every run
        # (run_row); the machine copies at 0.02 GB/s with 1 process (4 MB in
        # 0.2 s), 0.4 GB/s with 2 (0.01 s).
        ref = {p: {"GBps_median": 1.0, "GBps_best": 1.0, "spread_pct": 5.0, "drift_pct": 0.0, "copy_GBps_median": c}
               for p, c in ((1, 0.02), (2, 0.4))}
        runs = [run_row("rowdot", 1, 1, 1.0, 1.0), run_row("rowdotfan", 2, 1, 1.0, 1.0, read="scatter"),
                run_row("rowdotfan", 2, 1, 1.0, 1.0, read="collective"), run_row("rowdotfan", 2, 1, 1.0, 1.0, m=8)]
        rows = {(r["p"], r["read"], r["m"]): r for r in summarize(runs, ref, plain_writes={(1000, 500): 0.002})}
        serial, scatter, collective, small = rows[(1, "", 1000)], rows[(2, "scatter", 1000)], rows[
            (2, "collective", 1000)], rows[(2, "", 8)]
        self.assertAlmostEqual(serial["read_s_copying"], 0.2)
        self.assertAlmostEqual(scatter["read_pct_of_copy"], 10.0)
        self.assertAlmostEqual(serial["write_s_plain"], 0.002)
        self.assertAlmostEqual(serial["write_pct_of_plain"], 20.0)
        # Faster than copying A: A was mapped, so its read is no measure of
        # a copy (n/a, and why); where the mode copies, flagged with why.
        self.assertTrue(math.isnan(serial["read_pct_of_copy"]))
        self.assertIn("holds no copy of A: A was mapped", missing_reason("read_pct_of_copy", serial))
        self.assertNotIn("read_s", serial["flags"] + scatter["flags"])
        self.assertNotIn("write_s", serial["flags"])
        fast = summarize([dict(run_row("rowdotfan", 2, 1, 1.0, 1.0, read="scatter"), read_s=0.005, write_s=0.001)],
                         ref, plain_writes={(1000, 500): 0.002})[0]
        self.assertIn("only the 1 receiver(s) copy", fast["flags"])
        self.assertIn("write_s 200 % of a plain write of C's bytes", fast["flags"])
        self.assertIn("read_s 200 % of copying A", fast["flags"])
        self.assertNotIn("A was mapped", fast["flags"])
        # What cannot be set against a limit says why.
        self.assertTrue(math.isnan(small["write_pct_of_plain"]))
        self.assertEqual(missing_reason("write_pct_of_plain", small), "no plain write of C measured for this size")
        self.assertAlmostEqual(collective["read_pct_of_copy"], 10.0)
        nocopy = summarize(runs[:1], {1: dict(ref[1], copy_GBps_median=float("nan"))})[0]
        self.assertEqual(missing_reason("read_pct_of_copy", nocopy),
                         "no copy rate of the machine measured with 1 process(es)")
        across = summarize(runs[1:2], ref, network={2: {"rank_hosts": [0, 1]}},
                           plain_writes={(1000, 500): 0.002})[0]
        self.assertTrue(math.isnan(across["read_pct_of_copy"]) and math.isnan(across["write_pct_of_plain"]))

    def test_a_peer_is_judged_on_its_own_host(self):
        # The suite's ranks spanned two hosts at p = 2; the peer ran its two
        # threads here: no reference across hosts, no links, and a kernel
        # faster than rowdot's is no scaling to flag.
        ref = {p: {"GBps_median": 1.0, "GBps_best": 1.0, "spread_pct": 5.0, "drift_pct": 0.0,
                   "copy_GBps_median": 1.0} for p in (1, 2)}
        runs = [run_row("rowdot", 1, 1, 1.0, 1.0), run_row("rowdot-blas", 2, 1, 0.2, 0.1),
                dict(run_row("rowdot-blas", 1, 1, 0.5, 0.5), ulps_max=math.inf, ulps_median=1.0,
                     elements_differing=3)]
        rows = {(r["program"], r["p"]): r for r in summarize(runs, ref, network={2: {"rank_hosts": [0, 1]}})}
        peer, one = rows[("rowdot-blas", 2)], rows[("rowdot-blas", 1)]
        self.assertTrue(math.isnan(peer["compute_pct_of_machine"]))
        self.assertIn("the peer runs on this host alone", missing_reason("compute_pct_of_machine", peer))
        self.assertIn("the peer runs on this host alone", missing_reason("read_s_copying", peer))
        self.assertTrue(math.isnan(peer["hosts_spanned"]))
        self.assertIn("nothing crosses a network", missing_reason("read_pct_of_link", peer))
        self.assertNotIn("efficiency above 1", peer["flags"] + one["flags"])
        # A NaN against a number: infinitely far, said so, and null in JSON.
        self.assertEqual(one["ulps_max"], math.inf)
        self.assertIn("infinitely far", missing_reason("ulps_max", one))
        self.assertIsNone(json_value(one["ulps_max"]))
        self.assertEqual(json_value(1.5), 1.5)

    def test_each_size_is_judged_by_the_references_next_to_it(self):
        runs = [run_row("rowdot", 1, 1, 1.0, 0.1, m=1024, n=1024), run_row("rowdot", 1, 1, 1.0, 0.1, m=2048, n=1024)]
        machine = {1: {"GBps_median": 9.0, "GBps_best": 9.0, "spread_pct": 0.0},
                   (1, 2048, 1024): {"GBps_median": 2.0, "GBps_best": 3.0, "spread_pct": 0.0}}
        rows = {r["m"]: r for r in summarize(runs, machine)}
        self.assertEqual((rows[1024]["machine_GBps"], rows[2048]["machine_GBps"]), (9.0, 2.0))
        self.assertEqual(rows[2048]["machine_GBps_best"], 3.0)


def link_entry(rank_hosts, latency_us, out_GBps, back_GBps, when="before", borders=("3000x1000",), cores=2):
    """rowdot-link's line for ranks placed on hosts h1, h2, ... by
    rank_hosts, every other host's link at the given passes."""
    hosts = [f"h{i + 1}" for i in range(max(rank_hosts) + 1)]
    link = {"latency_us_passes": latency_us, "latency_us_median": statistics.median(latency_us),
            "out": {"GBps_passes": out_GBps, "GBps_median": statistics.median(out_GBps)},
            "back": {"GBps_passes": back_GBps, "GBps_median": statistics.median(back_GBps)}}
    return {"status": "ok", "reason": "", "processes": len(rank_hosts), "when": when, "borders": list(borders),
            "hosts": hosts, "rank_hosts": rank_hosts,
            "host_facts": [{"host": h, "cpu_model": "c", "cores": cores, "memory_bytes": 2**30, "kernel": "k"}
                           for h in hosts],
            "links": [dict(link, host=h, peer_rank=rank_hosts.index(i + 1)) for i, h in enumerate(hosts[1:])]}


def fan_rows(p, read_s, write_s, m=3000, n=1000, read="scatter"):
    return [dict(run_row("rowdotfan", p, i, 1.0, 0.01, m=m, n=n, read=read), read_s=r, write_s=w)
            for i, (r, w) in enumerate(zip(read_s, write_s), 1)]


class NetworkReference(unittest.TestCase):
    def test_pooled_passes_per_host(self):
        entries = [link_entry([0, 1, 2], [40.0, 50.0], [0.1, 0.12], [0.2, 0.2]),
                   link_entry([0, 1, 2], [60.0], [0.11], [0.3], when="after"),
                   dict(link_entry([0, 1], [1.0], [9.0], [9.0]), status="failed")]
        ref = link_reference(entries)
        self.assertEqual(list(ref), [3])
        h2 = ref[3]["links"]["h2"]
        # Pooled latencies 40, 50, 60; out 0.10, 0.11, 0.12; back 0.2, 0.2, 0.3.
        self.assertEqual((h2["latency_us_median"], h2["latency_us_min"], h2["passes"]), (50.0, 40.0, 3))
        self.assertAlmostEqual(h2["latency_spread_pct"], 100 * 20 / 50)
        self.assertEqual((h2["out_GBps_median"], h2["out_GBps_best"], h2["out_GBps_min"]), (0.11, 0.12, 0.1))
        self.assertAlmostEqual(h2["out_spread_pct"], 100 * 0.02 / 0.11)
        self.assertEqual((h2["back_GBps_median"], h2["back_GBps_best"]), (0.2, 0.3))
        self.assertEqual(ref[3]["rank_hosts"], [0, 1, 2])
        self.assertEqual(sorted(links_next_to(entries)), [(3, 3000, 1000)])

    def test_predicted_phases(self):
        # 3000 x 1000 over p = 4 on hosts [h1, h1, h2, h3]: ranks 2 and 3 are
        # on other hosts, 750 rows each. Each costs 100 us plus B and its
        # rows (751 rows of 8000 bytes) at 0.5 GB/s out, and its 750 results
        # (6000 bytes) at 0.25 GB/s back; rank 1 shares rank 0's host.
        ref = link_reference([link_entry([0, 0, 1, 2], [100.0], [0.5], [0.25])])[4]
        read, write = predicted_phases(3000, 1000, 4, ref)
        self.assertAlmostEqual(read, 2 * (100e-6 + 751 * 8000 / 0.5e9))
        self.assertAlmostEqual(write, 2 * (100e-6 + 6000 / 0.25e9))
        # Rows not divisible: 3001 rows, the first rank gets 751, the others 750.
        read, _ = predicted_phases(3001, 1000, 4, ref)
        self.assertAlmostEqual(read, 2 * (100e-6 + 751 * 8000 / 0.5e9))
        # Every rank on rank 0's host: nothing crosses the network.
        self.assertEqual(predicted_phases(3000, 1000, 2, link_reference([link_entry([0, 0], [1.0], [1.0], [1.0])])[2]),
                         (0.0, 0.0))

    def test_each_phase_against_the_link(self):
        net = {3: link_reference([link_entry([0, 1, 2], [100.0, 100.0], [0.5, 0.5], [0.25, 0.25])])[3]}
        read, gather = predicted_phases(3000, 1000, 3, net[3])
        # The write of C on one host is part of the write phase: p = 1 of the
        # same read writes it in 0.02 s; without such a run, rowdot's 0.01 s.
        write = gather + 0.02
        runs = ([run_row("rowdot", 1, 1, 1.0, 0.01, m=3000, n=1000)]
                + fan_rows(1, [0.3] * 3, [0.02] * 3)
                + fan_rows(3, [read * 1.25] * 3, [write] * 3)  # steady and a quarter too slow: flagged
                # Within the model's margin; no run of this size on one host,
                # so the gather alone is the write's prediction.
                + fan_rows(3, [read * 1.04] * 3, [predicted_phases(3000, 1001, 3, net[3])[1]] * 3, n=1001)
                # As slow, but within its spread.
                + fan_rows(3, [read, 2 * read, 3 * read], [predicted_phases(3000, 999, 3, net[3])[1]] * 3, n=999)
                + fan_rows(3, [0.5] * 3, [gather + 0.01] * 3, read="collective"))
        rows = {(r["program"], r["p"], r["n"], r["read"]): r for r in summarize(runs, network=net)}
        slow, close, noisy, collective = (rows[("rowdotfan", 3, 1000, "scatter")],
                                          rows[("rowdotfan", 3, 1001, "scatter")],
                                          rows[("rowdotfan", 3, 999, "scatter")],
                                          rows[("rowdotfan", 3, 1000, "collective")])
        self.assertEqual((slow["hosts_spanned"], slow["link_GBps"], slow["link_latency_us"]), (3, 0.5, 100.0))
        self.assertAlmostEqual(slow["read_s_predicted"], read)
        self.assertAlmostEqual(slow["read_pct_of_link"], 100 / 1.25)
        self.assertAlmostEqual(slow["write_s_predicted"], write)
        self.assertAlmostEqual(slow["write_pct_of_link"], 100.0)
        self.assertIn("read_s slower than the links allow", slow["flags"])
        self.assertIn("(80 % of link)", slow["flags"])
        self.assertIn("rank 0 reads A from its file while it sends", slow["flags"])
        self.assertNotIn("write_s slower", slow["flags"])
        self.assertEqual(close["flags"], "")
        self.assertEqual(noisy["flags"], "")
        # One host: no network figures at all.
        self.assertTrue(math.isnan(rows[("rowdotfan", 1, 1000, "scatter")]["read_s_predicted"]))
        # The collective read puts no A on the network; its gather still crosses it.
        self.assertTrue(math.isnan(collective["read_s_predicted"]))
        self.assertIn("collective read", cell("read_pct_of_link", collective["read_pct_of_link"], collective))
        self.assertAlmostEqual(collective["write_s_predicted"], gather + 0.01)
        serial = rows[("rowdot", 1, 1000, "")]
        self.assertIn("one process", cell("read_s_predicted", serial["read_s_predicted"], serial))
        self.assertIn("against", summary_line(slow))
        # More ranks than a host's cores: said, with the host's name.
        crowded = {3: link_reference([link_entry([0, 1, 1], [100.0], [0.5], [0.25], cores=1)])[3]}
        row = summarize(fan_rows(3, [read] * 3, [gather] * 3), network=crowded, cores=8)[0]
        self.assertIn("p > cores on h2: ranks share cores", row["flags"])

    def test_oversubscribed_on_one_host_is_judged_by_its_cores(self):
        machine = {2: {"GBps_median": 10.0, "GBps_best": 11.0, "spread_pct": 0.0},
                   4: {"GBps_median": 14.0, "GBps_best": 15.0, "spread_pct": 0.0}}
        row = summarize([run_row("rowdotfan", 4, 1, 1.0, 1.0)], machine, cores=2)[0]
        self.assertEqual((row["machine_GBps"], row["machine_processes"]), (10.0, 2))
        self.assertIn("compared with the machine as 2 process(es) read it", row["flags"])
        # One flag: the page splits flags at "; ", so none may hold one.
        self.assertEqual(len(row["flags"].split("; ")), 1, row["flags"])
        row = summarize([run_row("rowdotfan", 4, 1, 1.0, 1.0)], machine, cores=4)[0]
        self.assertEqual((row["machine_GBps"], row["machine_processes"], row["flags"]), (14.0, 4, ""))

    def test_superlinear_efficiency_is_flagged(self):
        runs = [run_row("rowdot", 1, 1, 1.0, 0.1, m=4096, n=4096), run_row("rowdotfan", 2, 1, 1.0, 0.02, m=4096, n=4096)]
        rows = summarize(runs, llc_bytes=64 * 2**20)
        self.assertIn("efficiency above 1 (compute 2.50)", rows[1]["flags"])
        self.assertIn("fit in the last-level cache", rows[1]["flags"])
        self.assertEqual(rows[0]["flags"], "")
        # Within twice the runs' variation of 1, nothing is said.
        runs = ([run_row("rowdot", 1, i, 1.0, c) for i, c in enumerate((0.09, 0.1, 0.11), 1)]
                + [run_row("rowdotfan", 1, i, 1.0, c) for i, c in enumerate((0.08, 0.09, 0.1), 1)])
        self.assertEqual(["efficiency above" in r["flags"] for r in summarize(runs)], [False, False])


class MachineReference(unittest.TestCase):
    def test_pooled_passes_spread_and_drift(self):
        entry = {"status": "ok", "reason": "", "processes": 1}
        entries = [
            dict(entry, when="before", GBps_passes=[8.0, 10.0, 12.0], GBps_median=10.0, GBps_best=12.0, GBps_min=8.0),
            dict(entry, when="after", GBps_passes=[9.0, 11.0, 13.0], GBps_median=11.0, GBps_best=13.0, GBps_min=9.0),
            dict(entry, when="after", processes=2, status="failed", reason="lone ranks"),
        ]
        ref = machine_reference(entries)
        self.assertEqual(list(ref), [1])
        # Pooled 8, 9, 10, 11, 12, 13: median 10.5, range 5 -> 47.6 %; medians 10 and 11 -> 9.5 %.
        self.assertEqual((ref[1]["GBps_median"], ref[1]["GBps_best"], ref[1]["GBps_min"]), (10.5, 13.0, 8.0))
        self.assertAlmostEqual(ref[1]["spread_pct"], 100 * 5 / 10.5)
        self.assertAlmostEqual(ref[1]["drift_pct"], 100 * 1 / 10.5)
        self.assertEqual([r["when"] for r in ref[1]["rounds"]], ["before", "after"])

    def test_references_pool_the_measurements_around_each_size(self):
        entry = {"status": "ok", "reason": "", "processes": 1}
        entries = [
            dict(entry, when="before", borders=["8x8"], GBps_passes=[1.0], GBps_median=1.0, GBps_best=1.0),
            dict(entry, when="between", borders=["8x8", "16x8"], GBps_passes=[3.0], GBps_median=3.0, GBps_best=3.0),
            dict(entry, when="after", borders=["16x8"], GBps_passes=[7.0], GBps_median=7.0, GBps_best=7.0),
            dict(entry, when="after", borders=["16x8"], processes=2, status="failed", reason="lone ranks"),
        ]
        refs = references_next_to(entries)
        self.assertEqual(sorted(refs), [(1, 8, 8), (1, 16, 8)])
        self.assertEqual((refs[(1, 8, 8)]["GBps_median"], refs[(1, 8, 8)]["GBps_best"]), (2.0, 3.0))
        self.assertEqual((refs[(1, 16, 8)]["GBps_median"], refs[(1, 16, 8)]["GBps_best"]), (5.0, 7.0))


class OutFolder(unittest.TestCase):
    def test_only_new_empty_or_own_study_folders(self):
        def user_file(d):
            os.makedirs(os.path.join(d, "data", "sub"))
            with open(os.path.join(d, "data", "keep.txt"), "w") as f:
                f.write("mine\n")

        def own_study(d, extra=None):
            for name in ("runs.csv", "index.html"):
                with open(os.path.join(d, name), "w") as f:
                    f.write(f"{name} as the study wrote it\n")
            with open(os.path.join(d, "study.json"), "w") as f:
                json.dump({"schema": SCHEMA, "schema_version": SCHEMA_VERSION,
                           "written": {n: file_record(os.path.join(d, n)) for n in ("runs.csv", "index.html")}}, f)
            if extra:
                open(os.path.join(d, extra), "w").close()

        def copied_study_json(d):
            # A study.json copied beside runs.csv and figures of the user's own.
            own_study(d)
            with open(os.path.join(d, "runs.csv"), "w") as f:
                f.write("the user's own runs\n")
            open(os.path.join(d, "cost.png"), "w").close()

        def unrecorded_study(d):
            # What a study.json that records nothing of what was written beside it names.
            with open(os.path.join(d, "study.json"), "w") as f:
                json.dump({"schema": SCHEMA, "schema_version": SCHEMA_VERSION}, f)
            open(os.path.join(d, "runs.csv"), "w").close()

        def foreign_json(d):
            with open(os.path.join(d, "study.json"), "w") as f:
                f.write('{"something": "else"}')

        cases = [  # name, set-up, sub-path, force, refusal text ("" = accepted), files it replaces
            ("absent", None, "new", False, "", []),
            ("empty", None, "", False, "", []),
            ("a user's file in a subfolder", user_file, "", False, "is not empty (it holds data)", None),
            ("a user's file, --force", user_file, "", True, "holds no study.json of a study this tool wrote", None),
            ("own study without --force", own_study, "", False, "is not empty", None),
            ("own study, --force", own_study, "", True, "", ["index.html", "runs.csv", "study.json"]),
            ("own study and a user's note, --force", lambda d: own_study(d, "notes.txt"), "", True,
             "also holds what a study does not write (notes.txt)", None),
            ("someone else's study.json, --force", foreign_json, "", True, "holds no study.json", None),
            ("own study.json beside the user's files, --force", copied_study_json, "", True,
             "holds cost.png, runs.csv, which the study there did not write as it is now", None),
            ("a study.json that records nothing, --force", unrecorded_study, "", True, "holds no study.json", None),
            ("parent missing", None, "no/such", False, "its parent is not an existing folder", None),
            ("a file, not a folder", lambda d: open(os.path.join(d, "f"), "w").close(), "f", False,
             "exists and is not a folder", None),
        ]
        for name, setup, sub, force, refusal, replaced in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="rowdot-out-") as d:
                if setup:
                    setup(d)
                before = sorted(os.walk(d))
                out = os.path.join(d, sub) if sub else d
                if refusal:
                    with self.assertRaises(Refusal) as caught:
                        check_out(out, force)
                    self.assertIn(refusal, str(caught.exception))
                else:
                    self.assertEqual(check_out(out, force), replaced)
                # Judging a folder never changes it.
                self.assertEqual(sorted(os.walk(d)), before)

    def test_force_takes_only_regular_files_for_its_own(self):
        # Under a study file's name, anything but a regular file is a user's.
        def folder(path):
            os.makedirs(os.path.join(path, "data"))
            with open(os.path.join(path, "thesis.tex"), "w") as f:
                f.write("mine\n")

        def link(path):
            with open(os.path.join(os.path.dirname(path), "..", "mine.png"), "w") as f:
                f.write("mine\n")
            os.symlink(os.path.join("..", "mine.png"), path)

        cases = [("a folder", folder), ("a symbolic link", link), ("a fifo", os.mkfifo)]
        for kind, make in cases:
            with self.subTest(kind), tempfile.TemporaryDirectory(prefix="rowdot-out-") as d:
                out = os.path.join(d, "st")
                os.mkdir(out)
                with open(os.path.join(out, "study.json"), "w") as f:
                    json.dump({"schema": SCHEMA, "schema_version": SCHEMA_VERSION, "written": {}}, f)
                make(os.path.join(out, "cost.png"))
                before = sorted(os.walk(d))
                with self.assertRaises(Refusal) as caught:
                    check_out(out, True)
                self.assertEqual(str(caught.exception), f"--force: '{out}' holds 'cost.png', which is {kind}, not a "
                                                        f"file this tool wrote; not replacing anything")
                self.assertEqual(sorted(os.walk(d)), before)
                if kind == "a folder":
                    with open(os.path.join(out, "cost.png", "thesis.tex")) as f:
                        self.assertEqual(f.read(), "mine\n")

    def test_replacing_leaves_what_came_in_place_of_a_file(self):
        # A file of the earlier study that became a folder during the runs
        # is not replaced: the folder, and the earlier study, stay.
        with tempfile.TemporaryDirectory(prefix="rowdot-out-") as out:
            written = dict(EARLIER_WRITTEN, **{"cost.png": ""})
            earlier_json = json.dumps({"schema": SCHEMA, "schema_version": SCHEMA_VERSION, "written": {
                name: {"bytes": len(text), "sha256": hashlib.sha256(text.encode()).hexdigest()}
                for name, text in written.items()}})
            for name, text in dict(written, **{"study.json": earlier_json}).items():
                with open(os.path.join(out, name), "w") as f:
                    f.write(text)
            staging = Staging(out, check_out(out, True), Hold())
            os.remove(os.path.join(out, "cost.png"))
            os.makedirs(os.path.join(out, "cost.png", "data"))
            staging.begin()
            with open(os.path.join(staging.folder, "study.json"), "w") as f:
                f.write("new\n")
            with self.assertRaises(Refusal) as caught:
                staging.commit()
            self.assertIn("now holds cost.png (a folder), which this study did not write", str(caught.exception))
            self.assertTrue(os.path.isdir(os.path.join(out, "cost.png", "data")))
            with open(os.path.join(out, "study.json")) as f:
                self.assertEqual(f.read(), earlier_json)


    def test_room_for_the_largest_size(self):
        # 4x8 with p = 1, 2: A 8 + 8*32, B 8 + 8*8, three results of 8 + 8*4.
        small = 264 + 72 + 3 * 40
        huge = 10 ** 9
        cases = [  # name, sizes, ranks, free bytes, file-size limit, refusal text ("" = accepted)
            ("just fits", [(4, 8)], [1, 2], small, None, ""),
            ("a byte short", [(4, 8)], [1, 2], small - 1, None,
             f"--sizes 4x8 needs {small} bytes at once in 'F' (A, B and 3 results) but only {small - 1} bytes are "
             f"available on its file system"),
            ("a repeated rank count writes one file", [(4, 8)], [2, 1, 2], small, None, ""),
            ("sizes are made one after another", [(4, 8), (2, 2), (4, 8)], [1, 2], small, None, ""),
            ("the largest size is named", [(2, 2), (huge, huge), (4, 8)], [1], 10 ** 15, None,
             f"--sizes {huge}x{huge} needs {8 + 8 * huge * huge + 8 + 8 * huge + 2 * (8 + 8 * huge)} bytes"),
            ("free space unknown", [(huge, huge)], [1], None, None, ""),
            ("A at the limit", [(4, 8)], [1, 2], None, 264, ""),
            ("A over the limit", [(2, 2), (4, 8)], [1, 2], small, 263,
             "A of --sizes 4x8 needs 264 bytes but the file-size limit (ulimit -f) allows only 263 bytes"),
        ]
        for name, sizes, ranks, free, limit, refusal in cases:
            with self.subTest(name):
                if refusal:
                    with self.assertRaises(Refusal) as caught:
                        check_room(sizes, ranks, "F", free, limit)
                    self.assertIn(refusal, str(caught.exception))
                else:
                    check_room(sizes, ranks, "F", free, limit)
        with tempfile.TemporaryDirectory(prefix="rowdot-room-") as d:
            free, _ = room_in(d)
            self.assertGreater(free, 0)
            self.assertEqual(room_in(os.path.join(d, "no", "such"))[0], None)
        # A file system that reports no size says nothing of room.
        self.assertEqual(room_in("/proc")[0], None)


class Wrapper(unittest.TestCase):
    def test_help_and_version_answer_at_once(self):
        """scripts/sweep.sh --help installs and builds nothing: the tools it
        would use for that are stand-ins on PATH that note being called."""
        with tempfile.TemporaryDirectory(prefix="rowdot-wrapper-") as d:
            calls = os.path.join(d, "calls")
            fakes = os.path.join(d, "fakes")
            os.mkdir(fakes)
            for tool in ("dpkg-query", "apt-get", "sudo", "cmake", "nproc"):
                with open(os.path.join(fakes, tool), "w") as f:
                    f.write(f'#!/bin/sh\necho "{tool} $*" >> "{calls}"\nexit 1\n')
                os.chmod(os.path.join(fakes, tool), 0o755)
            env = dict(os.environ, PATH=fakes + ":/usr/bin:/bin")
            cases = [  # arguments, status, what stdout starts with, whether an installing tool is called
                (["--help"], 0, "usage: scripts/sweep.sh [-h]", False),
                (["-h"], 0, "usage: scripts/sweep.sh [-h]", False),
                (["--sizes", "8x8", "--help"], 0, "usage: scripts/sweep.sh [-h]", False),
                (["--version"], 0, "rowdot-sweep (rowdot suite) ", False),
                # Anything else installs what is missing first: the stand-ins are
                # what it would call.
                (["--sizes", "8x8"], None, "", True),
            ]
            for args, status, out, called in cases:
                with self.subTest(args):
                    r = subprocess.run(["/bin/bash", os.path.join(SCRIPTS, "sweep.sh")] + args, capture_output=True,
                                       text=True, timeout=120, env=env)
                    if status is not None:
                        self.assertEqual(r.returncode, status, r.stderr)
                    self.assertTrue(r.stdout.startswith(out), r.stdout)
                    self.assertEqual(os.path.exists(calls), called, r.stderr)
                    if called:
                        with open(calls) as f:
                            self.assertTrue(f.read().startswith("dpkg-query "))
                        os.remove(calls)


class Defaults(unittest.TestCase):
    def test_a_study_takes_the_whole_node(self):
        # The rank counts: doubling up to the cores, and the cores themselves.
        for cores, ranks in ((1, [1]), (2, [1, 2]), (3, [1, 2, 3]), (15, [1, 2, 4, 8, 15]), (16, [1, 2, 4, 8, 16])):
            self.assertEqual(node_ranks(cores), ranks, cores)
        script = os.path.join(SCRIPTS, "sweep.py")
        args = parse_args([], script)
        self.assertEqual(args.ranks, node_ranks(os.cpu_count() or 1))
        self.assertEqual(args.read, ["scatter", "collective"])
        # Ranks that may run on other hosts, which need not see the files:
        # the default mode alone, unless asked.
        cases = [  # arguments, the read modes
            (["--mpirun-args=--hostfile hosts"], ["scatter"]),
            (["--mpirun-args=-f hosts"], ["scatter"]),
            (["--mpirun-args=--host=a,b"], ["scatter"]),
            (["--launcher", "srun"], ["scatter"]),
            (["--launcher", "srun", "--read", "both"], ["scatter", "collective"]),
            (["--mpirun-args=--bind-to core"], ["scatter", "collective"]),
            (["--ranks", "1,3"], ["scatter", "collective"]),
        ]
        for argv, read in cases:
            with self.subTest(argv=argv):
                self.assertEqual(parse_args(argv, script).read, read)
        self.assertEqual(parse_args(["--ranks", "1,3"], script).ranks, [1, 3])


class Launcher(unittest.TestCase):
    def test_refused_before_any_run(self):
        with tempfile.TemporaryDirectory(prefix="rowdot-launcher-") as d:
            mute = os.path.join(d, "mute")
            with open(mute, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(mute, 0o755)
            cases = [  # launcher, the programs' MPI library, refusal text
                ("no-such-launcher", "Open MPI v4.1.4", "not found"),
                (mute, "Open MPI v4.1.4", "cannot tell which MPI launcher"),
                ("mpirun", "a library nobody knows", "cannot tell which MPI the programs use"),
            ]
            for other, library in (("mpiexec.mpich", "Open MPI v4.1.4, package: Debian OpenMPI"),
                                   ("mpirun.openmpi", "MPICH Version: 4.0.2")):
                if shutil_which(other):
                    mine = mpi_family(library)
                    cases.append((other, library, f"but the programs were built with {mine}"))
            for launcher, library, refusal in cases:
                with self.subTest(launcher=launcher, library=library):
                    with self.assertRaises(Refusal) as caught:
                        launcher_command(launcher, "", 2, library, 2)
                    self.assertIn(refusal, str(caught.exception))

    def test_flags_follow_the_launcher(self):
        cases = []
        if shutil_which("mpirun.openmpi"):
            cases.append(("mpirun.openmpi", "Open MPI v4.1.4", 4, ["--oversubscribe"]
                          + (["--allow-run-as-root"] if os.geteuid() == 0 else []), []))
            cases.append(("mpirun.openmpi", "Open MPI v4.1.4", 1, [], ["--oversubscribe"]))
        if shutil_which("mpiexec.mpich"):
            cases.append(("mpiexec.mpich", "MPICH Version: 4.0.2", 4, [], ["--oversubscribe", "--allow-run-as-root"]))
        if shutil_which("srun"):
            cases.append(("srun", "MPICH Version: 4.0.2", 2, ["--mpi=pmi2"], []))
            cases.append(("srun", "Open MPI v4.1.4", 2, ["--mpi=pmix"], []))
        self.assertTrue(cases, "no launcher installed to check")
        for launcher, library, ranks, present, absent in cases:
            with self.subTest(launcher=launcher, ranks=ranks):
                cmd = launcher_command(launcher, "", ranks, library, 2)
                self.assertEqual(cmd[0], launcher)
                for flag in present:
                    self.assertIn(flag, cmd)
                for flag in absent:
                    self.assertNotIn(flag, cmd)


def shutil_which(name):
    import shutil
    return shutil.which(name)


def launcher_version():
    """The version number the launcher on PATH reports (x.y or x.y.z)."""
    r = subprocess.run([LAUNCHER, "--version"], capture_output=True, text=True, timeout=60)
    found = re.search(r"(\d+\.\d+(\.\d+)?)", r.stdout + r.stderr)
    return found.group(1) if found else None


def read_csv(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def sweep_command(bin_dir, out, *extra):
    """The study tool on small studies: the default read mode alone and one
    or two rank counts, unless a case asks for more (the defaults, which
    take the whole node, are Defaults' case)."""
    mpirun_args = os.environ.get("ROWDOT_MPIRUN_ARGS", "--oversubscribe")
    chosen = [] if "--read" in extra else ["--read", "scatter"]
    chosen += [] if "--ranks" in extra else ["--ranks", "1,2"]
    return [sys.executable, os.path.join(SCRIPTS, "sweep.py"), "--bin", bin_dir, "--out", out,
            "--launcher", LAUNCHER, "--mpirun-args", mpirun_args, "--timeout", "120",
            "--stream-mib", "32"] + chosen + list(extra)


def run_sweep(bin_dir, out, *extra, fsize=None, env=None):
    """The sweep, under a file-size limit of fsize bytes if given."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    return subprocess.run(sweep_command(bin_dir, out, *extra), capture_output=True, text=True, timeout=600,
                          preexec_fn=limit if fsize else None, env=env)


def fake_bin(folder, rowdotfan_script=None):
    """A bin folder of links to the real programs, rowdotfan replaced when
    a script is given."""
    for name in PROGRAMS:
        if name != "rowdotfan" or rowdotfan_script is None:
            os.symlink(os.path.join(os.environ["ROWDOT_BIN_DIR"], name), os.path.join(folder, name))
    if rowdotfan_script is not None:
        with open(os.path.join(folder, "rowdotfan"), "w") as f:
            f.write(rowdotfan_script)
        os.chmod(os.path.join(folder, "rowdotfan"), 0o755)
    return folder


def llc_from_sysfs():
    """The largest data or unified cache of CPU 0, read here on its own."""
    best, base = (0, 0), "/sys/devices/system/cpu/cpu0/cache"
    for index in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        d = os.path.join(base, index)
        if not index.startswith("index"):
            continue
        with open(os.path.join(d, "type")) as f:
            if f.read().startswith("Instruction"):
                continue
        with open(os.path.join(d, "level")) as f, open(os.path.join(d, "size")) as g:
            level, size = int(f.read()), g.read().strip()
        scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(size[-1], 1)
        best = max(best, (level, int(size.rstrip("KMG")) * scale))
    return best[1]


@unittest.skipUnless(os.environ.get("ROWDOT_BIN_DIR"), "ROWDOT_BIN_DIR not set")
class EndToEnd(unittest.TestCase):
    def test_tiny_study(self):
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as parent:
            out = os.path.join(parent, "a study")  # a space: the recorded command must quote it
            # --stream-every 0: the machine is measured between rounds too, not only around each size.
            r = run_sweep(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "37x19,64x64", "--ranks", "1,2",
                          "--reps", "2", "--stream-every", "0")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("[18/18]", r.stderr)
            self.assertRegex(r.stderr, r"\[2/18\] .*, about \d+ s left")
            self.check_files(out)
            self.assertEqual(os.listdir(parent), ["a study"])

    def check_files(self, out):
        runs = read_csv(os.path.join(out, "runs.csv"))
        self.assertEqual(len(runs), 18)
        self.assertEqual(sum(x["kind"] == "warmup" for x in runs), 6)
        self.assertTrue(all(x["repetition"] == "0" for x in runs if x["kind"] == "warmup"))
        self.assertEqual({(x["program"], x["p"], x["m"], x["n"]) for x in runs},
                         {(prog, p, m, n) for m, n in (("37", "19"), ("64", "64"))
                          for prog, p in (("rowdot", "1"), ("rowdotfan", "1"), ("rowdotfan", "2"))})
        self.assertTrue(all(x["status"] == "ok" and x["reason"] == "" and float(x["wall_s"]) >= float(x["total_s"])
                            for x in runs))
        for x in runs:
            self.assertAlmostEqual(float(x["launcher_s"]), float(x["wall_s"]) - float(x["total_s"]), places=6)
        stamps = [datetime.datetime.fromisoformat(x["started"]) for x in runs]
        self.assertEqual(stamps, sorted(stamps))
        self.assertTrue(all(s.tzinfo is not None for s in stamps))
        summary = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual(len(summary), 6)
        for row in summary:
            self.assertEqual(row["runs"], "2")
            mine = [x for x in runs if x["kind"] == "timed" and (x["program"], x["p"], x["m"], x["n"])
                    == (row["program"], row["p"], row["m"], row["n"])]
            for k in STAT_KEYS:
                values = [float(x[k]) for x in mine]
                self.assertAlmostEqual(float(row[k + "_min"]), min(values), places=6)
                self.assertAlmostEqual(float(row[k + "_max"]), max(values), places=6)
                self.assertAlmostEqual(float(row[k + "_mean"]), sum(values) / 2, places=6)
                self.assertAlmostEqual(float(row[k + "_std"]), abs(values[0] - values[1]) / math.sqrt(2), places=6)
            # The default mode's kernel on more than one rank multiplies
            # pieces just copied into cache: not set against the memory.
            if row["program"] == "rowdotfan" and row["read"] == "scatter" and int(row["p"]) > 1:
                self.assertEqual(row["compute_pct_of_machine"], "")
            else:
                self.assertGreater(float(row["compute_pct_of_machine"]), 0)
            # On one host the read and the write face limits of their own.
            self.assertGreater(float(row["read_s_copying"]), 0)
            self.assertGreater(float(row["write_pct_of_plain"]), 0)
        self.check_study(out, runs)
        for name in ("scaling.png", "cost.png", "speedup.png"):
            with open(os.path.join(out, name), "rb") as f:
                png = f.read()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertGreater(int.from_bytes(png[16:20], "big"), 400)
        with open(os.path.join(out, "index.html")) as f:
            page = f.read()
        self.assertEqual(page.count("<svg"), 3)
        self.assertIn("<table", page)
        self.assertIn('<table id="local_phases">', page)
        # Readable offline: every reference is a file of the study itself.
        refs = re.findall(r'(?:src|href)="([^"]*)"', page)
        self.assertIn("runs.csv", refs)
        for ref in refs:
            self.assertTrue(ref.startswith("#") or os.path.isfile(os.path.join(out, ref)), ref)
        self.assertEqual(sorted(os.listdir(out)), sorted(STUDY_FILES))

    def check_study(self, out, runs):
        with open(os.path.join(out, "study.json")) as f:
            study = json.load(f)
        self.assertEqual((study["schema"], study["schema_version"]), ("rowdot-study", 3))
        if os.environ.get("ROWDOT_VERSION"):
            self.assertEqual(study["suite_version"], os.environ["ROWDOT_VERSION"])
            self.assertEqual(study["sweep_version"], os.environ["ROWDOT_VERSION"])
        self.assertEqual(study["revision"], study["build"]["revision"])
        started = datetime.datetime.fromisoformat(study["started"])
        self.assertLessEqual(started, datetime.datetime.fromisoformat(study["finished"]))
        # The recorded command runs again as written: the folder with a space is one word.
        words = __import__("shlex").split(study["command"])
        self.assertEqual(words[words.index("--out") + 1], out)
        self.assertIn(socket.gethostname(), study["hosts"])
        self.assertTrue(study["cpu_model"])
        self.assertGreaterEqual(study["cores"], 1)
        self.assertGreater(study["memory_bytes"], 1 << 28)
        self.assertIn(platform.release(), study["kernel"])
        self.assertEqual(study["llc_bytes"], llc_from_sysfs())
        build = study["build"]
        self.assertRegex(build["compiler"], r"^(GNU|Clang) \d+")
        self.assertTrue(build["compiler_version"])
        self.assertIn("-ffp-contract=off", build["flags"])
        self.assertIn(build["kernel_path"], ("avx128", "avx2", "avx512", "neon", "scalar"))
        self.assertRegex(build["revision"], r"^([0-9a-f]{40}(-modified)?)?$")
        version = launcher_version()
        self.assertIsNotNone(version)
        self.assertIn(version, build["mpi_library"])
        self.assertEqual(study["launcher"]["command"], LAUNCHER)
        self.assertTrue(all(x["launcher"] == ("" if x["program"] == "rowdot" else os.path.basename(LAUNCHER))
                            for x in runs))
        self.assertIsInstance(study["launcher"]["arguments"], list)
        rounds = study["machine_bandwidth"]["rounds"]
        whens = ["before", "during 37x19", "during 37x19", "between 37x19 and 64x64", "during 64x64",
                 "during 64x64", "after"]
        self.assertEqual([(x["when"], x["processes"]) for x in rounds], [(w, p) for w in whens for p in (1, 2)])
        # Each configuration is judged against what was measured around its own size.
        for row in study["summary"]:
            size = f"{row['m']}x{row['n']}"
            passes = [v for x in rounds if x["processes"] == row["p"] and size in x["borders"] for v in x["GBps_passes"]]
            self.assertAlmostEqual(row["machine_GBps"], statistics.median(passes))
            self.assertEqual(row["machine_GBps_best"], max(passes))
            # The read's limit: A's bytes at the copy way's rate, measured in
            # the same rounds.
            copies = [v for x in rounds if x["processes"] == row["p"] and size in x["borders"]
                      for v in x["methods"]["copy"]["GBps_passes"]]
            self.assertAlmostEqual(row["copy_GBps"], statistics.median(copies))
            self.assertAlmostEqual(row["read_s_copying"], row["bytes_A"] / (row["copy_GBps"] * 1e9))
            # A read faster than any copy of A mapped it: n/a, not a percentage.
            faster = 100 * row["read_s_copying"] / row["read_s_median"]
            if row["read_pct_of_copy"] is None:
                self.assertTrue(faster > 100 and row["read_mapped"], row)
            else:
                self.assertAlmostEqual(row["read_pct_of_copy"], faster)
            plain = next(w["median"] for w in study["plain_writes"] if w["size"] == size)
            self.assertAlmostEqual(row["write_pct_of_plain"], 100 * plain / row["write_s_median"])
        for x in rounds:
            self.assertEqual(x["status"], "ok")
            self.assertEqual(x["processes"], x["requested_processes"])
            self.assertEqual(len(x["GBps_passes"]), x["passes"])
            self.assertEqual(x["GBps_best"], max(x["GBps_passes"]))
            self.assertGreater(x["GBps_min"], 0)
        ref = study["machine_bandwidth"]["reference"]
        self.assertEqual(sorted(ref), ["1", "2"])
        for p, r in ref.items():
            passes = [v for x in rounds if str(x["processes"]) == p for v in x["GBps_passes"]]
            self.assertAlmostEqual(r["GBps_median"], statistics.median(passes))
        self.assertEqual(study["options"]["reps"], 2)
        self.assertEqual(study["options"]["warmup"], 1)
        self.assertEqual(study["problems"], [])
        self.assertEqual(len(study["summary"]), 6)
        # A plain write of each size's C in every timed round.
        self.assertEqual([(w["size"], len(w["seconds"])) for w in study["plain_writes"]], [("37x19", 2), ("64x64", 2)])
        for w in study["plain_writes"]:
            self.assertEqual(w["median"], statistics.median(w["seconds"]))
            self.assertTrue(all(x > 0 for x in w["seconds"]))

    def test_peer_in_the_same_rounds(self):
        bin_dir = os.environ["ROWDOT_BIN_DIR"]
        if not os.access(os.path.join(bin_dir, "rowdot-blas"), os.X_OK):
            self.skipTest("rowdot-blas is not built here (no OpenBLAS)")
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out:
            # A workplace's choice of an older kernel must not reach the peer.
            r = run_sweep(bin_dir, out, "--sizes", "300x200", "--ranks", "2", "--reps", "2", "--peer", "blas",
                          env=dict(os.environ, OPENBLAS_CORETYPE="Prescott"))
            self.assertEqual(r.returncode, 0, r.stderr)
            runs = read_csv(os.path.join(out, "runs.csv"))
            peer = [x for x in runs if x["program"] == "rowdot-blas"]
            # On one thread, as rowdot runs, and on as many as each p; a
            # warm-up and two timed runs each, in the suite's rounds.
            self.assertEqual(sorted((x["p"], x["kind"]) for x in peer),
                             sorted((t, k) for t in ("1", "2") for k in ("warmup", "timed", "timed")))
            for x in peer:
                self.assertEqual(x["status"], "ok", x["reason"])
                self.assertNotIn(x["peer_kernel"], ("", "Prescott"))
                self.assertTrue(0 <= int(x["elements_differing"]) <= 300)
                self.assertTrue(0 <= float(x["ulps_median"]) <= float(x["ulps_max"]))
                self.assertGreater(float(x["total_s"]), 0)
            # The suite's rows are held to rowdot's bytes instead.
            self.assertTrue(all(x["status"] == "ok" and x["elements_differing"] == "" for x in runs
                                if x["program"] != "rowdot-blas"))
            summary = {(x["program"], x["p"]): x for x in read_csv(os.path.join(out, "summary.csv"))}
            for t in ("1", "2"):
                row, timed = summary[("rowdot-blas", t)], [x for x in peer if x["p"] == t and x["kind"] == "timed"]
                self.assertEqual(int(row["elements_differing"]), max(int(x["elements_differing"]) for x in timed))
                self.assertEqual(float(row["ulps_max"]), max(float(x["ulps_max"]) for x in timed))
                self.assertEqual(row["peer_kernel"], timed[0]["peer_kernel"])
            with open(os.path.join(out, "index.html")) as f:
                page = f.read()
            self.assertIn('<table id="peer">', page)
            self.assertIn("the suite&#x27;s fastest", page)
            self.assertIn("rowdot-blas 2 thread(s)", r.stderr)
            self.assertEqual(page.count("<svg"), 3)  # the figures draw the suite alone

    def test_both_read_modes_side_by_side(self):
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out:
            r = run_sweep(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "19x7", "--ranks", "2", "--reps", "1",
                          "--read", "both")
            self.assertEqual(r.returncode, 0, r.stderr)
            runs = read_csv(os.path.join(out, "runs.csv"))
            self.assertEqual(sorted((x["program"], x["read"]) for x in runs if x["kind"] == "timed"),
                             [("rowdot", ""), ("rowdotfan", "collective"), ("rowdotfan", "scatter")])
            self.assertTrue(all(x["status"] == "ok" for x in runs))
            self.assertEqual([x["read"] for x in read_csv(os.path.join(out, "summary.csv"))],
                             ["", "scatter", "collective"])

    def test_failed_run_is_reported_and_sweep_goes_on(self):
        # A bin folder whose rowdotfan always fails: rowdot rows stay ok.
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out, \
                tempfile.TemporaryDirectory(prefix="rowdot-bin-") as fake:
            fake_bin(fake, "#!/bin/sh\necho 'broken on purpose' >&2\nexit 3\n")
            r = run_sweep(fake, out, "--sizes", "8x8", "--ranks", "1", "--reps", "2")
            self.assertEqual(r.returncode, 1)
            self.assertIn("FAILED", r.stderr)
            self.assertIn("broken on purpose", r.stderr)
            runs = read_csv(os.path.join(out, "runs.csv"))
            self.assertEqual([x["status"] for x in runs], ["ok", "failed"] * 3)
            self.assertTrue(all(x["reason"] == "status 3: broken on purpose" for x in runs if x["status"] == "failed"))
            self.assertEqual([x["program"] for x in read_csv(os.path.join(out, "summary.csv"))], ["rowdot"])
            with open(os.path.join(out, "index.html")) as f:
                self.assertIn("broken on purpose", f.read())

    def test_lone_ranks_are_a_failed_study(self):
        # A launcher that names the programs' MPI but starts every rank as
        # a job of its own, as another MPI's launcher does: each rank runs
        # alone, reports p=1 and writes the right bytes. Each gets a
        # temporary folder of its own, as a job on a host of its own would:
        # Open MPI's lone ranks otherwise race to create one session folder
        # and one of them now and then fails to start.
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out, \
                tempfile.TemporaryDirectory(prefix="rowdot-launcher-") as d:
            lone = os.path.join(d, "lone-launcher")
            with open(lone, "w") as f:
                f.write(f"""#!/bin/bash
[ "$1" = --version ] && exec {LAUNCHER} --version
while [ "$1" != -np ]; do shift; done
n=$2; shift 2
for i in $(seq "$n"); do
    tmp=$(mktemp -d "{d}/rank$i.XXXXXX")
    TMPDIR=$tmp "$@" &
done
wait
""")
            os.chmod(lone, 0o755)
            r = subprocess.run(sweep_command(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "16x8", "--ranks", "1,2",
                                             "--reps", "2") + ["--launcher", lone],
                               capture_output=True, text=True, timeout=600)
            self.assertEqual(r.returncode, 1, r.stderr)
            runs = read_csv(os.path.join(out, "runs.csv"))
            self.assertEqual({(x["program"], x["p"], x["status"]) for x in runs},
                             {("rowdot", "1", "ok"), ("rowdotfan", "1", "ok"), ("rowdotfan", "2", "failed")})
            for x in runs:
                if x["status"] == "failed":
                    self.assertIn("instead of one job of 2 ranks", x["reason"])
            self.assertEqual([(x["program"], x["p"]) for x in read_csv(os.path.join(out, "summary.csv"))],
                             [("rowdot", "1"), ("rowdotfan", "1")])
            with open(os.path.join(out, "study.json")) as f:
                study = json.load(f)
            bad = [x for x in study["machine_bandwidth"]["rounds"] if x["requested_processes"] == 2]
            self.assertEqual([x["status"] for x in bad], ["failed", "failed"])
            self.assertTrue(all("instead of 2" in x["reason"] for x in bad))
            self.assertEqual(sorted(study["machine_bandwidth"]["reference"]), ["1"])
            with open(os.path.join(out, "index.html")) as f:
                self.assertIn("instead of one job of 2 ranks", f.read())

    def test_wrapper_records_the_command_as_typed(self):
        # Split as the shell would, the recorded command gives back every
        # word given to scripts/sweep.sh, after a cd to where it ran.
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as d:
            out = os.path.join(d, "it's a study")
            args = ["--bin", os.environ["ROWDOT_BIN_DIR"], "--out", out, "--launcher", LAUNCHER,
                    "--mpirun-args", os.environ.get("ROWDOT_MPIRUN_ARGS", "--oversubscribe"),
                    "--sizes", "8x8", "--ranks", "1", "--reps", "1", "--warmup", "0", "--stream-mib", "32"]
            r = subprocess.run(["bash", os.path.join(SCRIPTS, "sweep.sh")] + args, capture_output=True, text=True,
                               timeout=600)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "study.json")) as f:
                command = json.load(f)["command"]
            self.assertEqual(__import__("shlex").split(command),
                             ["cd", os.getcwd(), "&&", os.path.realpath(os.path.join(SCRIPTS, "sweep.sh"))] + args)

    def test_recorded_command_runs_again_from_anywhere(self):
        bin_dir = os.environ["ROWDOT_BIN_DIR"]
        wrapper = os.path.realpath(os.path.join(SCRIPTS, "sweep.sh"))
        script = os.path.abspath(os.path.join(SCRIPTS, "sweep.py"))
        installed = os.path.join(os.path.abspath(bin_dir), "rowdot-sweep")
        # A value left in the environment by an earlier wrapper must not be
        # taken for this command.
        stale = {"ROWDOT_SWEEP_COMMAND": "scripts/sweep.sh --out elsewhere"}
        cases = [  # what is started, with --bin, what the record names as the program
            ([wrapper], True, [wrapper]),
            ([installed], False, [installed]),  # the build's rowdot-sweep finds the programs beside it
            ([sys.executable, script], True, [sys.executable, script]),
        ]
        for started, with_bin, program in cases:
            with self.subTest(started[-1]), tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as d:
                here = os.path.join(d, "here")
                os.mkdir(here)
                args = (["--bin", bin_dir] if with_bin else []) + [
                    "--out", "a study", "--launcher", LAUNCHER, "--mpirun-args",
                    os.environ.get("ROWDOT_MPIRUN_ARGS", "--oversubscribe"), "--sizes", "8x8", "--ranks", "1",
                    "--reps", "1", "--warmup", "0", "--stream-mib", "8"]
                r = subprocess.run(started + args, cwd=here, capture_output=True, text=True, timeout=600,
                                   env=dict(os.environ, **stale))
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(here, "a study", "study.json")) as f:
                    first = json.load(f)
                self.assertEqual(first["cwd"], os.path.realpath(here))
                self.assertEqual(first["argv"], program + args)
                self.assertEqual(__import__("shlex").split(first["command"]),
                                 ["cd", os.path.realpath(here), "&&"] + program + args)
                os.rename(os.path.join(here, "a study"), os.path.join(d, "first"))
                r = subprocess.run(["bash", "-c", first["command"]], cwd="/", capture_output=True, text=True,
                                   timeout=600, env=dict(os.environ, **stale))
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(here, "a study", "study.json")) as f:
                    again = json.load(f)
                self.assertEqual([again[k] for k in ("command", "cwd", "argv")],
                                 [first[k] for k in ("command", "cwd", "argv")])
                self.assertEqual(sorted(os.listdir(d)), ["first", "here"])

    def test_force_replaces_only_its_own_study(self):
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out:
            args = ("--sizes", "8x8", "--ranks", "1", "--reps", "1", "--warmup", "0")
            self.assertEqual(run_sweep(os.environ["ROWDOT_BIN_DIR"], out, *args).returncode, 0)
            with open(os.path.join(out, "study.json")) as f:
                first = json.load(f)["started"]
            again = run_sweep(os.environ["ROWDOT_BIN_DIR"], out, *args)
            self.assertEqual(again.returncode, 1)
            self.assertIn("is not empty", again.stderr)
            r = run_sweep(os.environ["ROWDOT_BIN_DIR"], out, *args, "--force")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "study.json")) as f:
                self.assertNotEqual(json.load(f)["started"], first)
            self.assertEqual(sorted(os.listdir(out)), sorted(STUDY_FILES))


@unittest.skipUnless(os.environ.get("ROWDOT_BIN_DIR"), "ROWDOT_BIN_DIR not set")
class Refusals(unittest.TestCase):
    """Starts the sweep cannot make: one line on stderr, status 1, and
    nothing written or deleted anywhere."""

    def test_one_line_status_1_nothing_left(self):
        says = subprocess.run([LAUNCHER, "--version"], capture_output=True, text=True, timeout=60).stdout
        other = "mpiexec.mpich" if mpi_family(says) == "Open MPI" else "mpirun.openmpi"
        cases = [  # name, set-up of the folder, extra arguments, what the line says
            ("unknown option", None, ["--bogus"], "unrecognized arguments: --bogus"),
            ("bad size", None, ["--sizes", "12x"], "size must look like"),
            ("no reps", None, ["--reps", "0"], "--reps >= 1"),
            ("missing --bin", None, ["--bin", "/nonexistent/bin"], "no program 'gridfill' in '/nonexistent/bin'"),
            ("unknown launcher", None, ["--launcher", "no-such-mpirun"], "launcher 'no-such-mpirun' not found"),
            ("--out under a file", None, ["--out", "/dev/null/study"], "cannot create --out"),
            ("a user's file in --out", "user", [], "is not empty (it holds data)"),
            ("--force over a user's file", "user", ["--force"], "holds no study.json"),
            # Sizes whose files cannot be stored: refused before any is made.
            ("a size no disk holds", None, ["--sizes", "8x8,1000000000x1000000000"],
             "--sizes 1000000000x1000000000 needs 8000000032000000040 bytes at once in '"),
            ("a size no disk holds, in --scratch", "scratch", ["--sizes", "1000000000x1000000000"],
             "bytes at once in '{scratch}' (A, B and 3 results) but only"),
            ("A over the file-size limit", "limit", ["--sizes", "64x64"],
             "A of --sizes 64x64 needs 32776 bytes but the file-size limit (ulimit -f) allows only 4096 bytes"),
        ]
        if shutil_which(other):
            cases.append(("another MPI's launcher", None, ["--launcher", other], "belongs to"))
        for name, setup, extra, line in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="rowdot-refuse-") as d:
                out = os.path.join(d, "study")
                if setup == "user":
                    os.makedirs(os.path.join(out, "data", "sub"))
                    with open(os.path.join(out, "data", "keep.txt"), "w") as f:
                        f.write("mine\n")
                if setup == "scratch":
                    os.mkdir(os.path.join(d, "scratch"))
                    extra = extra + ["--scratch", os.path.join(d, "scratch")]
                self.assert_refused(d, sweep_command(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "8x8", "--reps",
                                                     "1", *extra),
                                    line.replace("{scratch}", os.path.join(d, "scratch")),
                                    fsize=4096 if setup == "limit" else None)
                if setup == "user":
                    with open(os.path.join(out, "data", "keep.txt")) as f:
                        self.assertEqual(f.read(), "mine\n")

    def assert_refused(self, d, cmd, line, fsize=None):
        """cmd, refused with status 1 in one line on stderr that says
        `line`, leaves d as it was."""
        before = sorted(os.walk(d))
        # A temporary folder of the sweep's own: the machine's is
        # shared with whatever else runs, tests of other trees too.
        tmp = os.path.join(d, "tmp")
        os.mkdir(tmp)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, preexec_fn=limit if fsize else None,
                           env=dict(os.environ, TMPDIR=tmp))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertTrue(r.stderr.startswith("sweep: "), r.stderr)
        self.assertIn(line, r.stderr)
        # The tool's own words, never Python's.
        for python in ("internal error", "Traceback", "invalid literal", "invalid int value", "could not convert",
                       "invalid choice"):
            self.assertNotIn(python, r.stderr)
        self.assertEqual(os.listdir(tmp), [])
        os.rmdir(tmp)
        self.assertEqual(sorted(os.walk(d)), before)

    def test_every_bad_value_is_named(self):
        bad = os.fsdecode(b"caf\xe9")  # Latin-1, not UTF-8
        cases = [  # arguments, what the line says ({d}: the test's folder)
            (["--sizes", "12x"], "--sizes '12x': '12x' is not a size; a size must look like 4096x2048"),
            (["--sizes", ""], "--sizes '': need at least one size"),
            (["--sizes", "8x8,,4x4"], "--sizes '8x8,,4x4': '' is not a size"),
            (["--sizes", "0x8"], "--sizes '0x8': '0x8' is not a size"),
            (["--sizes", "\u00b2x4"], "--sizes '\u00b2x4': '\u00b2x4' is not a size"),
            (["--sizes", "8x8,4x4,8X8"], "--sizes '8x8,4x4,8X8': 8X8 is named twice"),
            (["--ranks", "2,x"], "--ranks '2,x': 'x' is not a rank count; rank counts are whole numbers >= 1"),
            (["--ranks", "0"], "--ranks '0': '0' is not a rank count"),
            (["--ranks", "1.5"], "--ranks '1.5': '1.5' is not a rank count"),
            (["--ranks", "\u0661"], "--ranks '\u0661': '\u0661' is not a rank count"),
            (["--ranks", ""], "--ranks '': need at least one rank count"),
            (["--ranks", "1,2,1"], "--ranks '1,2,1': 1 is named twice"),
            (["--warmup", "-1"], "--warmup '-1': need --warmup >= 0, a whole number"),
            (["--warmup", "1_0"], "--warmup '1_0': need --warmup >= 0, a whole number"),
            (["--reps", "x"], "--reps 'x': need --reps >= 1, a whole number"),
            (["--cv-limit", "-1"], "--cv-limit '-1': need --cv-limit >= 0, a finite number"),
            (["--cv-limit", "nan"], "--cv-limit 'nan': need --cv-limit >= 0, a finite number"),
            (["--cv-limit", "inf"], "--cv-limit 'inf': need --cv-limit >= 0, a finite number"),
            (["--stream-mib", "0"], "--stream-mib '0': need 1 <= --stream-mib <= 1073741824, a whole number"),
            (["--stream-mib", "1073741825"], "--stream-mib '1073741825': need 1 <= --stream-mib <= 1073741824"),
            (["--stream-every", "-5"], "--stream-every '-5': need --stream-every >= 0, a finite number of seconds"),
            (["--stream-every", "nan"], "--stream-every 'nan': need --stream-every >= 0"),
            (["--timeout", "nan"], "--timeout 'nan': need --timeout > 0 and <= 604800, a finite number of seconds"),
            (["--timeout", "inf"], "--timeout 'inf': need --timeout > 0 and <= 604800"),
            (["--timeout", "1e300"], "--timeout '1e300': need --timeout > 0 and <= 604800"),
            (["--timeout", "0"], "--timeout '0': need --timeout > 0"),
            (["--timeout", "1 "], "--timeout '1 ': need --timeout > 0"),
            (["--read", "all"], "--read 'all': need scatter, collective or both"),
            (["--peer", "mkl"], "--peer 'mkl': need blas"),
            (["--peer", "blas", "--bin", "{d}/peerless"], "--peer blas: no program 'rowdot-blas' in '{d}/peerless'"),
            (["--out", ""], "--out '': need a folder"),
            (["--out", "{d}/" + bad], "--out '{d}/caf\\xe9' is not valid UTF-8 text"),
            (["--scratch", ""], "--scratch '': need a folder"),
            (["--scratch", "{d}/no-such"], "--scratch '{d}/no-such' is not an existing folder"),
            (["--scratch", "{d}/a-file"], "--scratch '{d}/a-file' is not an existing folder"),
            (["--scratch", bad], "--scratch 'caf\\xe9' is not valid UTF-8 text"),
            (["--launcher", ""], "--launcher '': need a program"),
            (["--launcher", bad], "--launcher 'caf\\xe9' is not valid UTF-8 text"),
            (["--mpirun-args", "--host 'a"], "--mpirun-args '--host 'a': a quotation mark or a backslash is not closed"),
            (["--mpirun-args", "x\\"], "--mpirun-args 'x\\': a quotation mark or a backslash is not closed"),
            (["--bin", ""], "--bin '': need a folder"),
            (["--bin", "{d}/bin"], "no program 'rowdot-info' in '{d}/bin' (--bin): build the suite first"),
            (["--force=yes"], "argument --force: ignored explicit argument 'yes'"),
            (["--reps"], "argument --reps: expected one argument"),
        ]
        # Started without --bin: the programs are looked for beside the
        # script, and the line names the folder it looked in.
        programs = [  # command in {d}, what the line says
            (["{d}/bin/rowdot-sweep"], "no program 'rowdot-info' in '{d}/bin' (the default --bin: beside rowdot-sweep)"),
            ([sys.executable, os.path.join(SCRIPTS, "sweep.py"), "--invoked-as", "/bin/sh"],
             f"--invoked-as is for {os.path.abspath(os.path.join(SCRIPTS, 'sweep.sh'))} alone"),
        ]
        for extra, line in cases + [(None, line) for _, line in programs]:
            with self.subTest(extra or line), tempfile.TemporaryDirectory(prefix="rowdot-refuse-") as d:
                bin_dir = os.path.join(d, "bin")
                os.mkdir(bin_dir)
                fake_bin(bin_dir)
                os.remove(os.path.join(bin_dir, "rowdot-info"))
                # Every program but the peer's.
                os.mkdir(os.path.join(d, "peerless"))
                fake_bin(os.path.join(d, "peerless"))
                shutil.copy(os.path.join(os.environ["ROWDOT_BIN_DIR"], "rowdot-sweep"), bin_dir)
                open(os.path.join(d, "a-file"), "w").close()
                if extra is None:
                    cmd = next(c for c, said in programs if said == line)
                else:
                    cmd = sweep_command(os.environ["ROWDOT_BIN_DIR"], os.path.join(d, "study"), "--sizes", "8x8",
                                        "--ranks", "1", *extra)
                self.assert_refused(d, [c.replace("{d}", d) for c in cmd], line.replace("{d}", d))

    def test_interrupted_study_leaves_nothing(self):
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as d:
            out = os.path.join(d, "study")
            proc = subprocess.Popen(sweep_command(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "64x64",
                                                  "--ranks", "1,2", "--reps", "50"),
                                    stderr=subprocess.PIPE, text=True)
            try:
                seen = ""
                for line in proc.stderr:
                    seen += line
                    if "[4/153]" in line:
                        break
                self.assertTrue(os.path.isdir(out), seen)
                proc.send_signal(signal.SIGTERM)
                rest = proc.stderr.read()
                status = proc.wait(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stderr.close()
            self.assertEqual(status, 130, seen + rest)
            self.assertIn("interrupted", rest)
            self.assertNotIn("Traceback", rest)
            self.assertEqual(os.listdir(d), [])


EARLIER_WRITTEN = {"runs.csv": "earlier\n", "index.html": "<p>earlier</p>\n"}
# An earlier study as the tool leaves one: its study.json records what it wrote beside it.
EARLIER = dict(EARLIER_WRITTEN, **{"study.json": json.dumps(
    {"schema": SCHEMA, "schema_version": SCHEMA_VERSION, "started": "earlier",
     "written": {name: {"bytes": len(text.encode()), "sha256": hashlib.sha256(text.encode()).hexdigest()}
                 for name, text in EARLIER_WRITTEN.items()}})})


def tree(folder):
    """Every file under folder with its bytes, every folder with nothing."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(top, name), folder)] = None
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


@unittest.skipUnless(os.environ.get("ROWDOT_BIN_DIR"), "ROWDOT_BIN_DIR not set")
class Interrupted(unittest.TestCase):
    """A study interrupted anywhere leaves either the complete new study in
    --out or exactly what --out held before. The tool stops itself at the
    point named (ROWDOT_SWEEP_STOP_AT); the test interrupts it there and
    lets it go on."""

    def test_complete_or_absent(self):
        none = "interrupted before any result was written: nothing was written, the scratch files are removed; "
        writing = ("interrupted while the results were being written: none of them was put in place, the scratch "
                   "files are removed; ")
        made, earlier, empty = "'{out}', made for this study, is removed", \
            "the earlier study in '{out}' is untouched", "'{out}' is left as it was"
        complete = "interrupted after the study was complete: it is in place in '{out}'"
        cases = [  # where it stops, the signal, --out before, complete afterwards, the last line
            ("begun", signal.SIGTERM, "absent", False, none + made),
            ("measured", signal.SIGINT, "earlier", False, none + earlier),
            ("data", signal.SIGTERM, "empty", False, writing + empty),
            ("figures", signal.SIGINT, "earlier", False, writing + earlier),
            ("page", signal.SIGTERM, "absent", False, writing + made),
            # Interrupts are held while the files move: the study completes.
            ("moving", signal.SIGTERM, "earlier", True, complete + ", and the earlier study it replaces is removed"),
            ("complete", signal.SIGINT, "absent", True, complete),
        ]
        for point, sig, before, done, line in cases:
            with self.subTest(point=point, before=before), tempfile.TemporaryDirectory(prefix="rowdot-stop-") as d, \
                    tempfile.TemporaryFile("w+") as err:
                out, tmp = os.path.join(d, "study"), os.path.join(d, "tmp")
                os.mkdir(tmp)
                if before != "absent":
                    os.mkdir(out)
                if before == "earlier":
                    for name, text in EARLIER.items():
                        with open(os.path.join(out, name), "w") as f:
                            f.write(text)
                was = tree(out) if before != "absent" else None
                cmd = sweep_command(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "8x8", "--ranks", "1", "--reps",
                                    "1", "--warmup", "0", "--stream-mib", "8") + (["--force"] if was else [])
                proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err,
                                        env=dict(os.environ, TMPDIR=tmp, ROWDOT_SWEEP_STOP_AT=point))
                try:
                    _, status = os.waitpid(proc.pid, os.WUNTRACED)
                    self.assertTrue(os.WIFSTOPPED(status), f"ended before {point}")
                    os.kill(proc.pid, sig)
                    os.kill(proc.pid, signal.SIGCONT)
                    self.assertEqual(proc.wait(timeout=600), 130)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                err.seek(0)
                said = err.read()
                self.assertEqual(said.splitlines()[-1], "sweep: " + line.replace("{out}", out), said)
                self.assertNotIn("Traceback", said)
                self.assertEqual(os.listdir(tmp), [])
                os.rmdir(tmp)
                if done:
                    self.assertEqual(sorted(os.listdir(out)), sorted(STUDY_FILES))
                    with open(os.path.join(out, "study.json")) as f:
                        self.assertNotEqual(json.load(f)["started"], "earlier")
                    self.assertEqual(len(read_csv(os.path.join(out, "runs.csv"))), 2)
                elif was is None:
                    self.assertEqual(os.listdir(d), [])
                else:
                    self.assertEqual(tree(out), was)


@unittest.skipUnless(os.environ.get("ROWDOT_BIN_DIR"), "ROWDOT_BIN_DIR not set")
class Companions(unittest.TestCase):
    """rowdot-info, rowdot-stream and rowdot-blas: what they say of
    themselves, a lost stdout, and the peer's own runs."""

    def run_program(self, cmd, stdout=subprocess.PIPE):
        return subprocess.run(cmd, stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120)

    def test_help_version_and_lost_stdout(self):
        bin_dir = os.environ["ROWDOT_BIN_DIR"]
        info, stream = os.path.join(bin_dir, "rowdot-info"), os.path.join(bin_dir, "rowdot-stream")
        version = os.environ.get("ROWDOT_VERSION", r"\d+\.\d+\.\d+")
        cases = [  # command, status, stdout pattern, stderr
            ([info, "--version"], 0, rf"^rowdot-info \(rowdot suite\) {version}\n$", ""),
            ([stream, "--version"], 0, rf"^rowdot-stream \(rowdot suite\) {version}\n$", ""),
            ([info, "--help"], 0, r"(?s)^Usage: rowdot-info .*compiler.*MPI library.*last-level cache.*"
                                  r"It measures nothing", ""),
            ([stream, "--help"], 0, r"(?s)^Usage: rowdot-stream .*read bandwidth.*best, median and lowest.*"
                                    r"last-level cache", ""),
            ([info, "--bogus"], 1, r"^$", "Usage: rowdot-info [--help | --version]\n"),
        ]
        for cmd, status, out, err in cases:
            with self.subTest(cmd=cmd[1:]):
                r = self.run_program(cmd)
                self.assertEqual((r.returncode, r.stderr), (status, err))
                self.assertRegex(r.stdout, out)
        lost = [([info], "Error: writing the report to stdout failed: No space left on device\n"),
                ([info, "--help"], "Error: writing the report to stdout failed: No space left on device\n"),
                ([stream, "--version"], "Error: writing the report to stdout failed: No space left on device\n"),
                # A singleton MPI job: the report goes straight to /dev/full.
                ([stream, "8", "1"], "Rank0: writing the report to stdout failed: No space left on device\n")]
        for cmd, err in lost:
            with self.subTest(cmd=cmd[1:], stdout="/dev/full"), open("/dev/full", "w") as full:
                r = self.run_program(cmd, stdout=full)
                self.assertEqual((r.returncode, r.stderr), (1, err))

    def test_blas_peer(self):
        bin_dir = os.environ["ROWDOT_BIN_DIR"]
        peer = os.path.join(bin_dir, "rowdot-blas")
        if not os.access(peer, os.X_OK):
            self.skipTest("rowdot-blas is not built here (no OpenBLAS)")
        with tempfile.TemporaryDirectory(prefix="rowdot-peer-") as d:
            A, B, C, ref = (os.path.join(d, f) for f in ("A.bin", "B.bin", "C.bin", "ref.bin"))
            for path, rows, cols in ((A, 300, 70), (B, 70, 1)):
                subprocess.run([os.path.join(bin_dir, "gridfill"), "-r", str(rows), "-c", str(cols), "-l", "-1",
                                "-u", "1", "-o", path], check=True, capture_output=True, timeout=60)
            subprocess.run([os.path.join(bin_dir, "rowdot"), A, B, ref], check=True, capture_output=True, timeout=60)
            r = self.run_program([peer, "-t", "2", A, B, C])
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            timing = parse_timing(r.stdout)
            self.assertEqual((timing["m"], timing["n"], timing["p"]), (300, 70, 2))
            self.assertAlmostEqual(timing["read_s"] + timing["compute_s"] + timing["write_s"], timing["total_s"],
                                   places=6)
            self.assertRegex(r.stdout, r"\nBLAS kernel=\S+ threads=2 config=OpenBLAS ")
            # Close to the suite's result, element by element: a sum in
            # another order, not another sum.
            apart = distance(ref, C)
            self.assertIsNotNone(apart)
            self.assertLess(apart["ulps_median"], 1e6)
            short = os.path.join(d, "short.bin")
            with open(A, "rb") as f, open(short, "wb") as g:
                g.write(f.read()[:-8])
            # A header whose size wraps past 64 bits to this very file's size.
            wraps = os.path.join(d, "wraps.bin")
            with open(wraps, "wb") as f:
                f.write(struct.pack("=ii", 1073764994, 2147437309) + bytes(537552))
            usage = "usage: rowdot-blas [-t THREADS] A B C\n"
            cases = [  # arguments, stderr (its first line)
                (["-t", "0", A, B, C], usage),
                (["-t", "x", A, B, C], usage),
                ([A, B], usage),
                ([short, B, C], f"Error: '{short}' is not a matrix file of positive dimensions whose size matches "
                                "them\n"),
                ([wraps, B, C], f"Error: '{wraps}' is not a matrix file of positive dimensions whose size matches "
                                "them\n"),
                ([os.path.join(d, "none"), B, C], f"Error: cannot open '{os.path.join(d, 'none')}': No such file or "
                                                  "directory\n"),
                ([A, A, C], "Error: B is 300 x 70 and A is 300 x 70: B must be 70 x 1\n"),
            ]
            for args, err in cases:
                with self.subTest(args=args):
                    r = self.run_program([peer] + args)
                    self.assertEqual((r.returncode, r.stdout), (1, ""))
                    self.assertEqual(r.stderr.splitlines(keepends=True)[0], err)
            with open("/dev/full", "w") as full:
                r = self.run_program([peer, A, B, C], stdout=full)
            self.assertEqual((r.returncode, r.stderr),
                             (1, "Error: writing the report to stdout failed: No space left on device\n"))

    def test_reports(self):
        bin_dir = os.environ["ROWDOT_BIN_DIR"]
        r = self.run_program([os.path.join(bin_dir, "rowdot-info")])
        self.assertEqual(r.returncode, 0, r.stderr)
        info = json.loads(r.stdout)
        self.assertEqual(info["llc_bytes"], llc_from_sysfs())
        if os.environ.get("ROWDOT_VERSION"):
            self.assertEqual(info["version"], os.environ["ROWDOT_VERSION"])
        flags = os.environ.get("ROWDOT_MPIRUN_ARGS", "").split()
        r = self.run_program([LAUNCHER] + flags + ["-np", "2", os.path.join(bin_dir, "rowdot-stream"), "8", "3"])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual((got["processes"], got["bytes_per_process"], got["passes"]), (2, 8 << 20, 3))
        self.assertEqual(len(got["GBps_passes"]), 3)
        # Three decimals each way: the summary figures are of the passes printed.
        self.assertAlmostEqual(got["GBps_best"], max(got["GBps_passes"]), places=3)
        self.assertAlmostEqual(got["GBps_min"], min(got["GBps_passes"]), places=3)
        self.assertAlmostEqual(got["GBps_median"], statistics.median(got["GBps_passes"]), places=3)
        self.assertEqual(got["llc_bytes"], llc_from_sysfs())
        self.assertEqual(got["kernel_cols"], 4096)
        # The kernel way over rows of a matrix's own width; a width past the
        # buffer is refused before any pass.
        r = self.run_program([LAUNCHER] + flags + ["-np", "1", os.path.join(bin_dir, "rowdot-stream"), "8", "1",
                                                   "16384"])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual((got["kernel_cols"], len(got["methods"]["kernel"]["GBps_passes"])), (16384, 1))
        r = self.run_program([LAUNCHER] + flags + ["-np", "1", os.path.join(bin_dir, "rowdot-stream"), "8", "1",
                                                   str((8 << 20) // 8 + 1)])
        self.assertEqual(r.returncode, 1)
        self.assertIn("COLS at most the buffer's doubles", r.stderr)
        self.assertEqual(r.stdout, "")
        # Without a size, at least 4x the last-level cache and never below 256 MiB.
        r = self.run_program([LAUNCHER] + flags + ["-np", "1", os.path.join(bin_dir, "rowdot-stream")])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertGreaterEqual(got["bytes_per_process"], max(4 * llc_from_sysfs(), 256 << 20))
        self.assertEqual(got["bytes_per_process"] % (1 << 20), 0)


if __name__ == "__main__":
    unittest.main()
