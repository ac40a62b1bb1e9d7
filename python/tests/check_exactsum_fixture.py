#!/usr/bin/env python3
"""Compares the library's exact sums (tests/exactsum_fixture.cu) with
math.fsum, and with duverovo3.exact_sum; float32 sums with the exact
rational sum rounded to float32. Exits 77 (skipped) without numpy.

    python3 python/tests/check_exactsum_fixture.py DIR
"""
import glob
import math
import os
import sys
from fractions import Fraction

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: skipped (Debian: apt-get install python3-numpy)")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import duverovo3  # noqa: E402


def reference(x):
    """math.fsum with the library's rules for special values and zeros."""
    v = x.tolist()
    if any(math.isnan(t) for t in v) or (math.inf in v and -math.inf in v):
        return math.nan
    if math.inf in v or -math.inf in v:
        return math.inf if math.inf in v else -math.inf
    if x.dtype == np.float64:
        try:
            s = math.fsum(v)
        except OverflowError:  # an intermediate sum beyond the range
            s = None
        if s is not None and s != 0:
            return s
    exact = sum(map(Fraction, v), Fraction(0))
    if exact == 0:
        return -0.0 if v and all(math.copysign(1, t) < 0 for t in v) else 0.0
    if x.dtype == np.float64:
        return float(exact)  # Fraction to float rounds to nearest, ties to even
    # float32: of the two float32 neighbours of the double nearest the sum,
    # the nearer to the exact sum (the even one on a tie).
    d = np.float32(float(exact))
    best = None
    with np.errstate(over="ignore"):
        near = (np.nextafter(d, np.float32(-np.inf)), d, np.nextafter(d, np.float32(np.inf)))
    for c in near:
        err = abs(Fraction(float(c)) - exact) if np.isfinite(c) else None
        if err is None:
            continue
        even = (int(np.array([c]).view(np.uint32)[0]) & 1) == 0
        if best is None or err < best[0] or (err == best[0] and even):
            best = (err, c)
    return float(best[1])


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


failures = 0
names = sorted(glob.glob(os.path.join(sys.argv[1], "*_x.npy")))
assert names, "no fixture files"
for path in names:
    name = os.path.basename(path)[:-6]
    x = np.load(path)
    sums = np.load(os.path.join(sys.argv[1], name + "_sums.npy"))
    want = reference(x)
    got = [float(s) for s in sums] + [float(duverovo3.exact_sum(x))]
    for label, g in zip(("host", "device", "merged halves", "duverovo3.exact_sum"), got):
        if not same(g, want):
            print("%s %s: %r, want %r" % (name, label, g, want))
            failures += 1
print("%d cases, %d mismatches" % (len(names), failures))
sys.exit(1 if failures else 0)
