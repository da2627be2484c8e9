"""A peer's result set against rowdot's: how many of C's elements differ,
and by how many units in the last place (ulps), the distance that says
whether a different order of the same sums is all that separates them."""
import math
import statistics

# Only the variables that pick another kernel or cache size than OpenBLAS
# picks for this CPU are taken out of the peer's environment (a workplace
# may set them for older builds): the peer is what a user gets by default.
BLAS_UNSET = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OPENBLAS_VERBOSE")


def result_bits(path):
    """The elements of the m x 1 result file at path as the integers their
    bits make (native order, as the programs write them), or None where it
    is not such a file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 8:
        return None
    header = memoryview(data[:8]).cast("i")
    rows, cols = header[0], header[1]
    if cols != 1 or rows < 0 or len(data) != 8 + 8 * rows:
        return None
    return memoryview(data[8:]).cast("q")


def ordered(bits):
    """A double's bits as an integer that orders as the doubles do (-0 and
    +0 both 0), so that two of them are their difference apart in ulps."""
    return bits if bits >= 0 else -(bits & 0x7FFFFFFFFFFFFFFF)


def is_nan(bits):
    return (bits & 0x7FF0000000000000) == 0x7FF0000000000000 and (bits & 0x000FFFFFFFFFFFFF) != 0


def distance(reference, mine):
    """How far the result file mine is from reference: a dict of the
    elements that differ and the median and largest distance in ulps over
    all elements (a NaN against a number: infinitely far; two NaNs: the
    same), or None where either is not a result of the same shape."""
    a, b = result_bits(reference), result_bits(mine)
    if a is None or b is None or len(a) != len(b):
        return None
    ulps = []
    for x, y in zip(a, b):
        if is_nan(x) or is_nan(y):
            ulps.append(0 if is_nan(x) and is_nan(y) else math.inf)
        else:
            ulps.append(abs(ordered(x) - ordered(y)))
    if not ulps:
        return {"elements_differing": 0, "ulps_median": 0.0, "ulps_max": 0.0}
    return {"elements_differing": sum(1 for u in ulps if u != 0), "ulps_median": float(statistics.median(ulps)),
            "ulps_max": float(max(ulps))}
