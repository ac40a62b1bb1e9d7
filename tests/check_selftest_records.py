#!/usr/bin/env python3
"""The self-test runner's file holds two 5000 x 5000 float records: the dpr32
uniform fill (in [0, 1]) and the normal fill. Exits 77 without numpy."""
import os
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: skipped (Debian: apt-get install python3-numpy)")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "test_scripts"))
import ndarray  # noqa: E402

recs = ndarray.read_records(sys.argv[1])
assert [r.shape for r in recs] == [(5000, 5000), (5000, 5000)], [r.shape for r in recs]
u, n = recs
assert u.min() >= 0.0 and u.max() <= 1.0
assert abs(float(u[0, 0]) - 0.8312036) < 1e-7, u[0, 0]
assert abs(float(u.mean()) - 0.5) < 1e-3
finite = n[np.isfinite(n)]
assert abs(float(finite.mean())) < 1e-2 and abs(float(finite.std()) - 1.0) < 1e-2
print("self-test records: two (5000, 5000) records read back")
