#!/usr/bin/env python3
"""Loads the fixture's .npy files with numpy.load and checks dtype, shape
and values; exits 77 (skipped) where numpy is missing."""
import os
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: skipped (Debian: apt-get install python3-numpy)")
    sys.exit(77)

d = sys.argv[1]


def load(name, dtype, shape):
    a = np.load(os.path.join(d, name))
    assert a.dtype == np.dtype(dtype), (name, a.dtype)
    assert a.shape == shape, (name, a.shape)
    return a


a = load("f32_2x3.npy", "<f4", (2, 3))
assert np.array_equal(a, (np.arange(6, dtype=np.float32) * np.float32(0.5) - np.float32(1)).reshape(2, 3))
a = load("f64_flat.npy", "<f8", (5,))
assert np.array_equal(a, np.arange(5) * 0.1 + 1.0)
a = load("i32_2x2x2.npy", "<i4", (2, 2, 2))
assert a[1, 0, 1] == 5 * -3 + 7 and np.array_equal(a.ravel(), np.arange(8) * -3 + 7)
a = load("f64_scalar.npy", "<f8", ())
assert a == 3.25
load("f32_4x0.npy", "<f4", (4, 0))
a = load("u64_flat.npy", "<u8", (3,))
assert a.tolist() == [0, 1 << 40, (1 << 64) - 1]
a = load("dev_3x5.npy", "<f4", (3, 5))
assert np.array_equal(a, (np.arange(15, dtype=np.float32) ** 2).reshape(3, 5))
a = load("devarr_flat.npy", "<i4", (8,))
assert np.array_equal(a, np.arange(8) * -3 + 7)
# numpy's own reader accepts the header as version 1.0.
with open(os.path.join(d, "f32_2x3.npy"), "rb") as f:
    assert np.lib.format.read_magic(f) == (1, 0)
    f.seek(0)
    assert (10 + int.from_bytes(f.read(10)[8:10], "little")) % 64 == 0
print("fwrite_npy: every file loads in numpy")
