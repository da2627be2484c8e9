"""The sweep's TIMING parser and aggregation on fixed lines, and one tiny
end-to-end sweep against the real programs (ROWDOT_BIN_DIR)."""
import csv
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import sweep  # noqa: E402

SERIAL = "TIMING total_s=0.500000000 read_s=0.300000000 compute_s=0.100000000 write_s=0.050000000 m=4 n=8\n"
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
    def run_row(self, program, p, rep, total, compute, status="ok"):
        return {"program": program, "p": p, "m": 1000, "n": 500, "repetition": rep, "total_s": total,
                "read_s": 0.1, "compute_s": compute, "write_s": 0.01, "status": status}

    def test_medians_skip_failed_runs_and_give_bandwidth(self):
        runs = [
            self.run_row("rowdotfan", 2, 1, 1.0, 0.004),
            self.run_row("rowdot", 1, 1, 3.0, 0.010),
            self.run_row("rowdot", 1, 2, 1.0, 0.002),
            self.run_row("rowdot", 1, 3, 2.0, 0.004),
            self.run_row("rowdotfan", 2, 2, float("nan"), float("nan"), status="failed"),
        ]
        rows = sweep.summarize(runs)
        self.assertEqual([(r["program"], r["p"], r["runs"]) for r in rows], [("rowdot", 1, 3), ("rowdotfan", 2, 1)])
        self.assertEqual(rows[0]["total_s"], 2.0)
        self.assertEqual(rows[0]["compute_s"], 0.004)
        self.assertAlmostEqual(rows[0]["compute_GBps"], 8 * 1000 * 500 / 0.004 / 1e9)
        self.assertEqual(rows[1]["total_s"], 1.0)

    def test_all_failed_gives_no_row(self):
        self.assertEqual(sweep.summarize([self.run_row("rowdot", 1, 1, 1, 1, status="failed")]), [])


@unittest.skipUnless(os.environ.get("ROWDOT_BIN_DIR"), "ROWDOT_BIN_DIR not set")
class EndToEnd(unittest.TestCase):
    def test_tiny_sweep(self):
        out = tempfile.mkdtemp(prefix="rowdot-sweep-")
        mpirun_args = os.environ.get("ROWDOT_MPIRUN_ARGS", "--oversubscribe")
        r = subprocess.run([sys.executable, os.path.join(SCRIPTS, "sweep.py"), "--bin", os.environ["ROWDOT_BIN_DIR"],
                            "--sizes", "37x19,64x64", "--ranks", "1,2", "--reps", "1", "--out", out,
                            "--mpirun-args", mpirun_args, "--timeout", "120"],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[6/6]", r.stderr)
        with open(os.path.join(out, "runs.csv")) as f:
            runs = list(csv.DictReader(f))
        self.assertEqual(len(runs), 6)
        self.assertEqual({(x["program"], x["p"], x["m"], x["n"]) for x in runs},
                         {(prog, p, m, n) for m, n in (("37", "19"), ("64", "64"))
                          for prog, p in (("rowdot", "1"), ("rowdotfan", "1"), ("rowdotfan", "2"))})
        self.assertTrue(all(x["status"] == "ok" and not math.isnan(float(x["total_s"])) for x in runs))
        with open(os.path.join(out, "summary.csv")) as f:
            summary = list(csv.DictReader(f))
        self.assertEqual(len(summary), 6)
        self.assertTrue(all(float(x["compute_GBps"]) > 0 for x in summary))
        with open(os.path.join(out, "scaling.png"), "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
        self.assertGreater(width, 400)
        self.assertGreater(height, 400)
        with open(os.path.join(out, "scaling.svg")) as f:
            self.assertIn("<svg", f.read(2000))
        self.assertFalse(os.path.exists(os.path.join(out, "data")))

    def test_failed_run_is_reported_and_sweep_goes_on(self):
        # A bin folder whose rowdotfan always fails: rowdot rows stay ok.
        out = tempfile.mkdtemp(prefix="rowdot-sweep-")
        fake = tempfile.mkdtemp(prefix="rowdot-bin-")
        for name in ("gridfill", "rowdot"):
            os.symlink(os.path.join(os.environ["ROWDOT_BIN_DIR"], name), os.path.join(fake, name))
        with open(os.path.join(fake, "rowdotfan"), "w") as f:
            f.write("#!/bin/sh\necho 'broken on purpose' >&2\nexit 3\n")
        os.chmod(os.path.join(fake, "rowdotfan"), 0o755)
        r = subprocess.run([sys.executable, os.path.join(SCRIPTS, "sweep.py"), "--bin", fake, "--sizes", "8x8",
                            "--ranks", "1", "--reps", "2", "--out", out,
                            "--mpirun-args", os.environ.get("ROWDOT_MPIRUN_ARGS", "")],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 1)
        self.assertIn("FAILED", r.stderr)
        self.assertIn("broken on purpose", r.stderr)
        with open(os.path.join(out, "runs.csv")) as f:
            runs = list(csv.DictReader(f))
        self.assertEqual([x["status"] for x in runs], ["ok", "failed", "ok", "failed"])


if __name__ == "__main__":
    unittest.main()
