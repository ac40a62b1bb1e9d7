#!/usr/bin/env python3
"""Reads the Philox fixture's fills and checks that the numpy
implementation (python/duverovo3/philox.py, through test_scripts/philox.py's
package path) gives exactly the same words, uniform floats, integers and
offsets; exits 77 (skipped) where numpy is missing."""
import os
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: skipped (Debian: apt-get install python3-numpy)")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
from duverovo3 import philox  # noqa: E402

data = open(sys.argv[1], "rb").read()
pos = 0


def take(dtype, count):
    global pos
    a = np.frombuffer(data, dtype, count, pos)
    pos += a.nbytes
    return a


ncases = int(take(np.int64, 1)[0])
for _ in range(ncases):
    seed, offset, subseq = (int(v) for v in take(np.uint64, 3))
    subseq = None if subseq == 2**64 - 1 else subseq
    n = int(take(np.int64, 1)[0])
    low, high = (int(v) for v in take(np.int32, 2))
    expect = (philox.words(seed, offset, n, subseq), philox.uniformf(seed, offset, n, subseq),
              philox.integers(seed, offset, n, low, high, subseq))
    for side in ("host", "device"):
        got = (take(np.uint32, n), take(np.float32, n), take(np.int32, n))
        for name, e, g in zip(("words", "uniformf", "integers"), expect, got):
            assert e.dtype == g.dtype and np.array_equal(e.view(np.uint32), g.view(np.uint32)), \
                "%s %s differ: seed %d offset %d subsequence %s n %d" % (side, name, seed, offset, subseq, n)
    after = [int(v) for v in take(np.uint64, 3)]
    assert after == [philox.next_offset(k, offset, n) for k in ("words", "uniformf", "integers")], after
assert pos == len(data)

# The thin entry point prints the same values.
script = os.path.join(os.path.dirname(__file__), "..", "test_scripts", "philox.py")
cases = (("words", [], philox.words(1, 0, 9)),
         ("integers", ["-7", "1000"], philox.integers(1, 0, 9, -7, 1000)))
for kind, extra, expect in cases:
    cmd = [sys.executable, script, "1", "0", "9", kind] + extra
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    assert [int(v) for v in out] == [int(v) for v in expect], (kind, out)
print("philox numpy: %d cases equal to the library's host and device fills" % ncases)
