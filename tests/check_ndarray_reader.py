#!/usr/bin/env python3
"""Reads the fixture's records through test_scripts/ndarray.py and checks
them; exits 77 (skipped) where numpy is missing."""
import os
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: skipped (Debian: apt-get install python3-numpy)")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "test_scripts"))
import ndarray  # noqa: E402


def values(n):
    return np.array([0.5 * i - 3.0 for i in range(n)], np.float32)


recs = ndarray.read_records(sys.argv[1])
assert len(recs) == 5, len(recs)
assert recs[0].shape == (3,) and np.array_equal(recs[0], values(3))
assert recs[1].shape == (2, 3, 4) and np.array_equal(recs[1].ravel(), values(24))
assert recs[1][1, 2, 3] == values(24)[23]
assert recs[2].shape == (4, 0) and recs[2].size == 0
assert recs[3].size == 0
assert recs[4].dtype == np.float32 and np.array_equal(recs[4], values(5))
assert all(r.flags.writeable for r in recs)
ndarray.main([sys.argv[1]])
print("ndarray reader: all records read back")
