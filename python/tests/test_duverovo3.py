#!/usr/bin/env python3
"""Tests of the duverovo3 Python package; exits 77 (skipped) without numpy.

    python3 python/tests/test_duverovo3.py
"""
import math
import os
import struct
import sys
import tempfile
import unittest

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: skipped (Debian: apt-get install python3-numpy)")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import duverovo3  # noqa: E402
from duverovo3 import ndarray, stats  # noqa: E402


def record(shape, values, fmt="<f"):
    """One ndarray record, packed with struct (independently of the reader)."""
    out = struct.pack("<i", len(shape)) + b"".join(struct.pack("<i", e) for e in shape)
    return out + b"".join(struct.pack(fmt, v) for v in values)


class Reader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "r.bin")
        with open(self.path, "wb") as f:
            f.write(record([2, 3], [0.5 * i for i in range(6)]) + record([4, 0], []) + record([], []) +
                    record([3], [-1, 2, -3]))

    def tearDown(self):
        self.dir.cleanup()

    def test_shapes_values_and_writable_both_ways(self):
        for mmap in (False, True):
            recs = ndarray.read_records(self.path, mmap=mmap)
            self.assertEqual([r.shape for r in recs], [(2, 3), (4, 0), (0,), (3,)])
            self.assertEqual(recs[0][1, 2], 2.5)
            self.assertEqual(recs[3].tolist(), [-1, 2, -3])
            self.assertEqual(recs[0].dtype, np.float32)
            for r in recs:
                self.assertTrue(r.flags.writeable)
            recs[0][0, 0] = 42.0  # changes the array, never the file
            del recs
        self.assertEqual(ndarray.read_ndarray(self.path)[0, 0], 0.0)

    def test_memory_map_is_the_default_for_large_files(self):
        old = ndarray.MMAP_THRESHOLD
        try:
            ndarray.MMAP_THRESHOLD = 1
            self.assertIsInstance(ndarray.read_records(self.path)[0], np.memmap)
            ndarray.MMAP_THRESHOLD = 1 << 40
            self.assertNotIsInstance(ndarray.read_records(self.path)[0], np.memmap)
        finally:
            ndarray.MMAP_THRESHOLD = old

    def test_a_file_that_does_not_match_its_shape_says_why(self):
        bad = os.path.join(self.dir.name, "bad.bin")
        with open(bad, "wb") as f:
            f.write(record([3], [1, 2, 3]) + record([5000, 5000], [1, 2]))
        with self.assertRaises(ValueError) as e:
            ndarray.read_records(bad)
        msg = str(e.exception)
        self.assertIn("record 1 has shape (5000, 5000)", msg)
        self.assertIn("holds only 8 more bytes", msg)
        # Reading as float64 what was written as float32 is the same mistake.
        with self.assertRaises(ValueError):
            ndarray.read_records(self.path, dtype=np.float64)

    def test_other_element_types(self):
        p = os.path.join(self.dir.name, "i.bin")
        with open(p, "wb") as f:
            f.write(record([2], [7, -8], "<i"))
        self.assertEqual(ndarray.read_ndarray(p, dtype=np.int32).tolist(), [7, -8])


class ChiSquare(unittest.TestCase):
    def test_p_values_at_published_critical_values(self):
        # 5 % and 1 % points of the chi-square distribution (standard tables).
        for x, df, p in [(3.841458820694124, 1, 0.05), (18.307038053275146, 10, 0.05),
                         (124.34211340400407, 100, 0.05), (6.634896601021214, 1, 0.01),
                         (135.80672317102676, 100, 0.01), (2.0, 2, np.exp(-1.0))]:
            self.assertAlmostEqual(stats.chisq_pvalue(x, df), p, delta=p * 1e-9)

    def test_a_good_sample_passes_and_a_bad_one_fails(self):
        rng = np.random.default_rng(12345)
        edges = np.linspace(0, 1, 51)
        good = stats.chisq_binned(rng.random(200000), edges, stats.uniform_cdf)
        self.assertEqual(good["df"], 49)
        self.assertGreater(good["p"], 1e-4)
        bad = stats.chisq_binned(rng.random(200000) ** 1.05, edges, stats.uniform_cdf)
        self.assertLess(bad["p"], 1e-6)
        normal = stats.chisq_binned(rng.standard_normal(200000), np.linspace(-5, 5, 121), stats.normal_cdf)
        self.assertGreater(normal["p"], 1e-4)
        self.assertEqual(normal["residuals"].shape, (120,))


class Package(unittest.TestCase):
    def test_exports(self):
        self.assertIs(duverovo3.read_records, ndarray.read_records)
        self.assertTrue(callable(duverovo3.plot_fill_histograms))
        if duverovo3.philox is not None:  # re-exported where the module exists
            self.assertIs(duverovo3.uniformf, duverovo3.philox.uniformf)
            self.assertFalse(hasattr(duverovo3, "np"))

    def test_plot_of_two_records(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("matplotlib is not installed")
        rng = np.random.default_rng(1)
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "fills.bin")
            with open(p, "wb") as f:
                f.write(record([100, 100], rng.random(10000).astype(np.float32)))
                f.write(record([100, 100], rng.standard_normal(10000).astype(np.float32)))
            fu, fn = duverovo3.plot_fill_histograms(p)[:2]
            self.assertTrue(os.path.getsize(os.path.join(d, "fills.png")) > 1000)
            self.assertEqual(fu["df"], 99)
            self.assertGreater(fn["p"], 1e-6)



class ExactSum(unittest.TestCase):
    def test_random_and_ill_conditioned_against_fsum(self):
        rng = np.random.default_rng(26)
        for n in (1, 2, 17, 1000):
            for scale in (1, 40, 300):
                x = rng.standard_normal(n) * np.exp2(rng.integers(-scale, scale, n))
                x = np.concatenate([x, [1e16, -1e16], -x[: n // 2]])
                rng.shuffle(x)
                self.assertEqual(duverovo3.exact_sum(x), math.fsum(x.tolist()))

    def test_float32_rounds_the_exact_sum_once(self):
        # 2^24 + 1 + 2^-40: a double sum rounds it to 2^24 + 1, a tie in
        # float32 that goes to 2^24; the exact sum is above the tie.
        x = np.array([2.0**24, 1.0, 2.0**-40], dtype=np.float32)
        self.assertEqual(duverovo3.exact_sum(x), np.float32(2.0**24 + 2))
        self.assertEqual(duverovo3.exact_sum(x).dtype, np.float32)
        self.assertEqual(duverovo3.exact_sum(np.array([2.0**24, 1.0], dtype=np.float32)), np.float32(2.0**24))

    def test_special_values_and_zeros(self):
        dmax = np.finfo(np.float64).max
        cases = [([], 0.0), ([-0.0], -0.0), ([-0.0, 0.0], 0.0), ([1.0, -1.0], 0.0), ([dmax, dmax], math.inf),
                 ([dmax, dmax, -dmax], dmax), ([math.inf, -math.inf], math.nan), ([1.0, math.nan], math.nan),
                 ([-math.inf, dmax, dmax], -math.inf), ([5e-324, 5e-324], 1e-323)]
        for x, want in cases:
            got = float(duverovo3.exact_sum(np.array(x, dtype=np.float64)))
            if math.isnan(want):
                self.assertTrue(math.isnan(got), x)
            else:
                self.assertEqual((got, math.copysign(1, got)), (want, math.copysign(1, want)), x)

if __name__ == "__main__":
    unittest.main()
