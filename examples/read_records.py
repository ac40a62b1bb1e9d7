#!/usr/bin/env python3
"""Reads what write_records wrote: the .npy file with numpy alone, the
ndarray record with the duverovo3 package.

    python3 read_records.py grid.npy grid.bin
"""
import sys

import numpy as np

import duverovo3

a = np.load(sys.argv[1])
b = duverovo3.read_ndarray(sys.argv[2])
expect = np.add.outer(np.arange(4) * 10, np.arange(6)).astype(np.float32)
same = a.dtype == np.float32 and a.shape == (4, 6) and np.array_equal(a, expect) and np.array_equal(a, b)
print(f"read_records: {a.dtype} {a.shape}, grid[3][5] = {a[3, 5]:g}, both files {'agree' if same else 'DIFFER'}")
sys.exit(0 if same else 1)
