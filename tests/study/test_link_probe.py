"""rowdot-link on one host: what it says of itself, its refusals, a lost
stdout, and a real job, whose report names this machine and measures no
link; then ranks that each take a host name of their own (root only), so
that the links are measured here too, between processes of one machine.
(Links across real hosts are measured on the test cluster.)"""
import json
import os
import platform
import shutil
import statistics
import subprocess
import unittest

BIN_DIR = os.environ.get("ROWDOT_BIN_DIR", "")
LINK = os.path.join(BIN_DIR, "rowdot-link")
LAUNCHER = os.environ.get("ROWDOT_LAUNCHER", "mpirun")
FLAGS = os.environ.get("ROWDOT_MPIRUN_ARGS", "").split()
VERSION = os.environ.get("ROWDOT_VERSION", r"\d+\.\d+\.\d+")
USAGE = "Usage: {} [MiB [PASSES]] (positive integers; --help)\n"
LOST = "writing the report to stdout failed: No space left on device\n"


def run(cmd, stdout=subprocess.PIPE):
    return subprocess.run(cmd, stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120)


def mem_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_model():
    """The first "model name" line's value, or "" (then the program names
    the CPU its own way, which is not checked here)."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == "model name":
                return value.strip()
    return None


class CommandLine(unittest.TestCase):
    def test_table(self):
        # A singleton job for each: the arguments are refused before any rank's work.
        cases = [  # arguments, status, stdout pattern, stderr
            (["--version"], 0, rf"^rowdot-link \(rowdot suite\) {VERSION}\n$", ""),
            (["--help"], 0, r"(?s)^Usage: rowdot-link \[MiB \[PASSES\]\]   \(under an MPI launcher: mpirun -np P "
                            r"rowdot-link\)\n.*latency.*bandwidth.*256 KiB.*two in flight.*PASSES.*one JSON"
                            r".*On one host it measures\nnothing", ""),
            (["-h"], 0, r"^Usage: rowdot-link ", ""),
            (["0"], 1, r"^$", USAGE.format(LINK)),
            (["-4"], 1, r"^$", USAGE.format(LINK)),
            (["8x"], 1, r"^$", USAGE.format(LINK)),
            (["8", "0"], 1, r"^$", USAGE.format(LINK)),
            (["8", "2", "3"], 1, r"^$", USAGE.format(LINK)),
            (["1048577"], 1, r"^$", USAGE.format(LINK)),
            (["8", "1001"], 1, r"^$", USAGE.format(LINK)),
            (["--bogus"], 1, r"^$", USAGE.format(LINK)),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run([LINK] + args)
                self.assertEqual((r.returncode, r.stderr), (status, err))
                self.assertRegex(r.stdout, out)

    def test_lost_stdout(self):
        for args, err in [(["--version"], "Error: " + LOST), (["--help"], "Error: " + LOST),
                          (["8", "1"], "Rank0: " + LOST)]:
            with self.subTest(args=args), open("/dev/full", "w") as full:
                r = run([LINK] + args, stdout=full)
                self.assertEqual((r.returncode, r.stderr), (1, err))


class OneHost(unittest.TestCase):
    def test_three_ranks(self):
        for args, passes in [([], 5), (["8", "2"], 2)]:
            with self.subTest(args=args):
                r = run([LAUNCHER] + FLAGS + ["-np", "3", LINK] + args)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.strip().splitlines()
                self.assertEqual(len(lines), 1, r.stdout)
                got = json.loads(lines[0])
                self.assertEqual(list(got), ["version", "processes", "message_bytes", "passes", "hosts",
                                             "rank_hosts", "host_facts", "links"])
                self.assertRegex(got["version"], rf"^{VERSION}$")
                self.assertEqual((got["processes"], got["message_bytes"], got["passes"]), (3, 262144, passes))
                self.assertEqual(len(got["hosts"]), 1)
                self.assertEqual(got["rank_hosts"], [0, 0, 0])
                self.assertEqual(got["links"], [])
                facts, = got["host_facts"]
                self.assertEqual(list(facts), ["host", "cpu_model", "cores", "memory_bytes", "kernel"])
                self.assertEqual(facts["host"], got["hosts"][0])
                self.assertEqual(facts["cores"], os.sysconf("SC_NPROCESSORS_ONLN"))
                self.assertEqual(facts["memory_bytes"], mem_total())
                self.assertEqual(facts["kernel"], f"{platform.system()} {platform.release()}")
                if cpu_model() is not None:
                    self.assertEqual(facts["cpu_model"], cpu_model())


# Ranks 0, 1 and 2, and 3 on hosts a, b and c: each rank in a UTS namespace
# of its own under the host's name. The rank comes from MPICH's or Open MPI's
# environment.
RANK_HOSTS = r"""r=${PMI_RANK:-${OMPI_COMM_WORLD_RANK:-}}
case $r in 0) n=a ;; 1|2) n=b ;; 3) n=c ;; *) echo "no rank: '$r'" >&2; exit 3 ;; esac
hostname "link-test-$n" && exec "$@"
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "host names of their own need root and unshare")
class NamedHosts(unittest.TestCase):
    def test_links_to_the_other_hosts(self):
        cmd = [LAUNCHER] + FLAGS + ["-np", "4", "unshare", "--uts", "sh", "-c", RANK_HOSTS, "rank-host",
                                    LINK, "8", "3"]
        r = run(cmd)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(got["hosts"], ["link-test-a", "link-test-b", "link-test-c"])
        self.assertEqual(got["rank_hosts"], [0, 1, 1, 2])
        self.assertEqual([f["host"] for f in got["host_facts"]], got["hosts"])
        self.assertEqual([(x["host"], x["peer_rank"], x["volume_bytes"]) for x in got["links"]],
                         [("link-test-b", 1, 8 << 20), ("link-test-c", 3, 8 << 20)])
        for link in got["links"]:
            with self.subTest(host=link["host"]):
                passes = link["latency_us_passes"]
                self.assertEqual(len(passes), 3)
                self.assertTrue(all(x > 0 for x in passes), passes)
                # The summaries are those of the printed passes, exactly.
                self.assertEqual((link["latency_us_median"], link["latency_us_min"], link["latency_us_max"]),
                                 (statistics.median(passes), min(passes), max(passes)))
                for way in ("out", "back"):
                    rates = link[way]["GBps_passes"]
                    self.assertEqual(len(rates), 3)
                    self.assertTrue(all(x > 0 for x in rates), rates)
                    self.assertEqual((link[way]["GBps_median"], link[way]["GBps_best"], link[way]["GBps_min"]),
                                     (statistics.median(rates), max(rates), min(rates)))


if __name__ == "__main__":
    unittest.main()
