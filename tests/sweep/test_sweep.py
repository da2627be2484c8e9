"""The sweep's TIMING parser and aggregation on fixed lines, and one tiny
end-to-end sweep against the real programs (ROWDOT_BIN_DIR)."""
import csv
import datetime
import json
import math
import os
import platform
import re
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import sweep  # noqa: E402

SERIAL = "TIMING total_s=0.500000000 read_s=0.300000000 compute_s=0.100000000 write_s=0.050000000 m=4 n=8\n"
LAUNCHER = os.environ.get("ROWDOT_LAUNCHER", "mpirun")
FAN = "TIMING total_s=0.700000000 read_s=0.400000000 compute_s=0.050000000 write_s=0.060000000 m=4 n=8 p=2\n"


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
                self.assertEqual(sweep.parse_timing(text), want)


class Summarize(unittest.TestCase):
    def run_row(self, program, p, rep, total, compute, status="ok", kind="timed", wall=1.0):
        return {"program": program, "p": p, "m": 1000, "n": 500, "repetition": rep, "kind": kind,
                "total_s": total, "read_s": 0.1, "compute_s": compute, "write_s": 0.01, "wall_s": wall,
                "status": status}

    def test_statistics_skip_warmups_and_failed_runs(self):
        runs = [
            self.run_row("rowdot", 1, 0, 9.0, 0.001, kind="warmup", wall=9.0),
            self.run_row("rowdotfan", 2, 0, 9.0, 0.001, kind="warmup"),
            self.run_row("rowdotfan", 2, 1, 1.0, 0.004),
            self.run_row("rowdot", 1, 1, 3.0, 0.010, wall=3.5),
            self.run_row("rowdot", 1, 2, 1.0, 0.002, wall=1.5),
            self.run_row("rowdot", 1, 3, 2.0, 0.004, wall=2.5),
            self.run_row("rowdotfan", 2, 2, float("nan"), float("nan"), status="failed"),
            self.run_row("rowdotfan", 2, 3, 0.5, 0.1, status="mismatch"),
        ]
        rows = sweep.summarize(runs, {1: 10.0, 2: 16.0})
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

    def test_unknown_machine_bandwidth_and_all_failed(self):
        rows = sweep.summarize([self.run_row("rowdot", 1, 1, 1.0, 0.5)])
        self.assertTrue(math.isnan(rows[0]["compute_pct_of_machine"]))
        self.assertEqual(sweep.summarize([self.run_row("rowdot", 1, 1, 1, 1, status="failed"),
                                          self.run_row("rowdot", 1, 0, 1, 1, kind="warmup")]), [])


def launcher_version():
    """The version number the launcher on PATH reports (x.y or x.y.z)."""
    r = subprocess.run([LAUNCHER, "--version"], capture_output=True, text=True, timeout=60)
    found = re.search(r"(\d+\.\d+(\.\d+)?)", r.stdout + r.stderr)
    return found.group(1) if found else None


@unittest.skipUnless(os.environ.get("ROWDOT_BIN_DIR"), "ROWDOT_BIN_DIR not set")
class EndToEnd(unittest.TestCase):
    def sweep(self, bin_dir, out, *extra):
        mpirun_args = os.environ.get("ROWDOT_MPIRUN_ARGS", "--oversubscribe")
        return subprocess.run([sys.executable, os.path.join(SCRIPTS, "sweep.py"), "--bin", bin_dir, "--out", out,
                               "--launcher", LAUNCHER, "--mpirun-args", mpirun_args, "--timeout", "120", "--stream-mib", "16"] + list(extra),
                              capture_output=True, text=True, timeout=600)

    def test_tiny_study(self):
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out:
            r = self.sweep(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "37x19,64x64", "--ranks", "1,2",
                           "--reps", "2")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("[18/18]", r.stderr)
            self.check_files(out)

    def check_files(self, out):
        with open(os.path.join(out, "runs.csv")) as f:
            runs = list(csv.DictReader(f))
        self.assertEqual(len(runs), 18)
        self.assertEqual(sum(x["kind"] == "warmup" for x in runs), 6)
        self.assertTrue(all(x["repetition"] == "0" for x in runs if x["kind"] == "warmup"))
        self.assertEqual({(x["program"], x["p"], x["m"], x["n"]) for x in runs},
                         {(prog, p, m, n) for m, n in (("37", "19"), ("64", "64"))
                          for prog, p in (("rowdot", "1"), ("rowdotfan", "1"), ("rowdotfan", "2"))})
        self.assertTrue(all(x["status"] == "ok" and float(x["wall_s"]) >= float(x["total_s"]) for x in runs))
        with open(os.path.join(out, "summary.csv")) as f:
            summary = list(csv.DictReader(f))
        self.assertEqual(len(summary), 6)
        for row in summary:
            self.assertEqual(row["runs"], "2")
            for k in sweep.STAT_KEYS:
                self.assertLessEqual(float(row[k + "_min"]), float(row[k + "_median"]))
                self.assertLessEqual(float(row[k + "_median"]), float(row[k + "_max"]))
            self.assertGreater(float(row["compute_pct_of_machine"]), 0)
        self.check_study(out, runs)
        for name in ("scaling.png", "cost.png"):
            with open(os.path.join(out, name), "rb") as f:
                png = f.read()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertGreater(int.from_bytes(png[16:20], "big"), 400)
        with open(os.path.join(out, "index.html")) as f:
            page = f.read()
        self.assertEqual(page.count("<svg"), 2)
        self.assertIn("<table", page)
        # Nothing to fetch, so readable offline: references stay inside the page.
        outside = re.search(r'(src|href)="(?!#)[^"]*"', page)
        self.assertIsNone(outside, outside and outside.group(0))
        self.assertFalse(os.path.exists(os.path.join(out, "data")))

    def check_study(self, out, runs):
        with open(os.path.join(out, "study.json")) as f:
            study = json.load(f)
        started = datetime.datetime.fromisoformat(study["started"])
        self.assertLessEqual(started, datetime.datetime.fromisoformat(study["finished"]))
        self.assertIn("--sizes", study["command"])
        self.assertIn(socket.gethostname(), study["hosts"])
        self.assertTrue(study["cpu_model"])
        self.assertGreaterEqual(study["cores"], 1)
        self.assertGreater(study["memory_bytes"], 1 << 28)
        self.assertIn(platform.release(), study["kernel"])
        build = study["build"]
        self.assertRegex(build["compiler"], r"^(GNU|Clang) \d+")
        self.assertTrue(build["compiler_version"])
        self.assertIn("-ffp-contract=off", build["flags"])
        self.assertIn(build["kernel_path"], ("avx512", "avx2", "scalar"))
        self.assertRegex(build["revision"], r"^([0-9a-f]{40}(-modified)?)?$")
        version = launcher_version()
        self.assertIsNotNone(version)
        self.assertIn(version, build["mpi_library"])
        self.assertEqual(study["launcher"]["command"], LAUNCHER)
        self.assertTrue(all(x["launcher"] == ("" if x["program"] == "rowdot" else os.path.basename(LAUNCHER))
                            for x in runs))
        self.assertIsInstance(study["launcher"]["arguments"], list)
        self.assertEqual(sorted(x["processes"] for x in study["machine_bandwidth"]), [1, 2])
        self.assertTrue(all(x["GBps_best"] > 0 for x in study["machine_bandwidth"]))
        self.assertEqual(study["options"]["reps"], 2)
        self.assertEqual(len(study["summary"]), 6)

    def test_both_read_modes_side_by_side(self):
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out:
            r = self.sweep(os.environ["ROWDOT_BIN_DIR"], out, "--sizes", "19x7", "--ranks", "2", "--reps", "1",
                           "--read", "both")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "runs.csv")) as f:
                runs = list(csv.DictReader(f))
            self.assertEqual(sorted((x["program"], x["read"]) for x in runs if x["kind"] == "timed"),
                             [("rowdot", ""), ("rowdotfan", "collective"), ("rowdotfan", "scatter")])
            self.assertTrue(all(x["status"] == "ok" for x in runs))
            with open(os.path.join(out, "summary.csv")) as f:
                self.assertEqual([x["read"] for x in csv.DictReader(f)], ["", "scatter", "collective"])

    def test_failed_run_is_reported_and_sweep_goes_on(self):
        # A bin folder whose rowdotfan always fails: rowdot rows stay ok.
        with tempfile.TemporaryDirectory(prefix="rowdot-sweep-") as out, \
                tempfile.TemporaryDirectory(prefix="rowdot-bin-") as fake:
            for name in ("gridfill", "rowdot", "rowdot-info", "rowdot-stream"):
                os.symlink(os.path.join(os.environ["ROWDOT_BIN_DIR"], name), os.path.join(fake, name))
            with open(os.path.join(fake, "rowdotfan"), "w") as f:
                f.write("#!/bin/sh\necho 'broken on purpose' >&2\nexit 3\n")
            os.chmod(os.path.join(fake, "rowdotfan"), 0o755)
            r = self.sweep(fake, out, "--sizes", "8x8", "--ranks", "1", "--reps", "2")
            self.assertEqual(r.returncode, 1)
            self.assertIn("FAILED", r.stderr)
            self.assertIn("broken on purpose", r.stderr)
            with open(os.path.join(out, "runs.csv")) as f:
                runs = list(csv.DictReader(f))
            self.assertEqual([x["status"] for x in runs], ["ok", "failed"] * 3)
            with open(os.path.join(out, "summary.csv")) as f:
                self.assertEqual([x["program"] for x in csv.DictReader(f)], ["rowdot"])
            self.assertTrue(os.path.exists(os.path.join(out, "index.html")))


if __name__ == "__main__":
    unittest.main()
