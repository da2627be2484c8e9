"""The same input files through the x86-64 build and the aarch64 build (run
under the emulator): the result files must be identical byte for byte,
except that where a result is a NaN on both, its bits may differ (each
architecture defines the NaN an invalid operation makes).

Usage: same_bytes.py X86_BIN_DIR ARM_BIN_DIR EMULATOR [ARGS...]
Prints one line per case and exits 1 if any differs."""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

DBL_MAX = 1.7976931348623157e308
DENORM_MIN = 5e-324


def nan_with(payload, negative=False):
    bits = (0xFFF8000000000000 if negative else 0x7FF8000000000000) | payload
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


# Signed zeros, subnormals, infinities, quiet NaNs with payloads, DBL_MAX; no
# signalling NaNs (which one survives two NaNs meeting is the architecture's
# choice).
HOSTILE = [0.0, -0.0, 1.0, -1.0, DBL_MAX, -DBL_MAX, DENORM_MIN, -DENORM_MIN, 2.2e-310, -3.3e-315,
           math.inf, -math.inf, nan_with(0x123), nan_with(0xABCDE, True), 1e308, 1e-300, 0.1, -0.3,
           1.0 + 2.0 ** -52, 1e16, -1e16]


def matrix_bytes(rows, cols, values):
    return struct.pack("<ii", rows, cols) + struct.pack(f"<{len(values)}d", *values)


def doubles(data):
    return struct.unpack(f"<{(len(data) - 8) // 8}Q", data[8:])


def is_nan(bits):
    return (bits & 0x7FF0000000000000) == 0x7FF0000000000000 and (bits & 0x000FFFFFFFFFFFFF) != 0


def main(argv):
    x86_bin, arm_bin, emulator = argv[1], argv[2], argv[3:]
    rng = random.Random(20261216)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="rowdot-cross-") as work:
        def path(name):
            return os.path.join(work, name)

        cases = []
        # Random values from the generator itself (the x86 build's), and
        # mixes with hostile values of every kind.
        subprocess.run([os.path.join(x86_bin, "gridfill"), "-r", "301", "-c", "257", "-l", "-1e3", "-u", "1e3",
                        "-o", path("gen_A.bin")], check=True, capture_output=True)
        subprocess.run([os.path.join(x86_bin, "gridfill"), "-r", "257", "-c", "1", "-l", "-1", "-u", "1",
                        "-o", path("gen_B.bin")], check=True, capture_output=True)
        cases.append(("gridfill values", "gen_A.bin", "gen_B.bin"))
        finite = [v for v in HOSTILE if math.isfinite(v) and abs(v) < 1e300]
        huge = [v for v in HOSTILE if math.isfinite(v) and abs(v) >= 1e300]
        special = [v for v in HOSTILE if not math.isfinite(v)]
        mixes = (
            # signed zeros, subnormals, DBL_MAX among ordinary values
            ("zeros, subnormals, DBL_MAX", 203, 61,
             lambda: rng.choice(huge) if rng.random() < 0.002 else
             rng.choice(finite) if rng.random() < 0.25 else rng.uniform(-10, 10)),
            # a few infinities and NaNs with payloads: some rows NaN, most not
            ("infinities and NaN payloads", 157, 40,
             lambda: rng.choice(special) if rng.random() < 0.004 else rng.uniform(-1e3, 1e3)),
            # products that underflow into subnormals and rounding everywhere
            ("tiny exponents", 129, 300, lambda: math.ldexp(rng.uniform(-1, 1), rng.randint(-540, 8))),
            ("wide exponents", 97, 211, lambda: math.ldexp(rng.uniform(-1, 1), rng.randint(-300, 300))),
        )
        for name, m, n, value in mixes:
            with open(path(name + "_A.bin"), "wb") as f:
                f.write(matrix_bytes(m, n, [value() for _ in range(m * n)]))
            with open(path(name + "_B.bin"), "wb") as f:
                f.write(matrix_bytes(n, 1, [value() for _ in range(n)]))
            cases.append((name, name + "_A.bin", name + "_B.bin"))

        for name, a, b in cases:
            outs = {}
            for arch, cmd in (("x86", [os.path.join(x86_bin, "rowdot")]),
                              ("arm", emulator + [os.path.join(arm_bin, "rowdot")])):
                out = path(f"{name}_C_{arch}.bin")
                r = subprocess.run(cmd + [path(a), path(b), out], capture_output=True, text=True, timeout=600)
                if r.returncode != 0:
                    print(f"FAIL: {name}: rowdot ({arch}) status {r.returncode}: {r.stderr.strip()}")
                    failed += 1
                    break
                with open(out, "rb") as f:
                    outs[arch] = f.read()
            if len(outs) != 2:
                continue
            x, y = outs["x86"], outs["arm"]
            if x[:8] != y[:8] or len(x) != len(y):
                print(f"FAIL: {name}: headers or sizes differ")
                failed += 1
                continue
            diff = nan_bits = nans = 0
            for u, v in zip(doubles(x), doubles(y)):
                if u == v:
                    nans += is_nan(u)
                elif is_nan(u) and is_nan(v):
                    nan_bits += 1
                else:
                    diff += 1
            count = len(doubles(x))
            if diff:
                print(f"FAIL: {name}: {diff} of {count} results differ")
                failed += 1
            else:
                print(f"PASS: {name}: {count} results identical "
                      f"({nans + nan_bits} NaN, of which {nan_bits} with other bits)")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
