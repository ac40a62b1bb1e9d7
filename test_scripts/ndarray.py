#!/usr/bin/env python3
"""Reads ndarray records: int32 ndims, int32 extents, then the elements, in
little-endian byte order with no padding. Records follow one another in a
file. Run as a program it prints each record's shape, min, max and mean.

    python3 test_scripts/ndarray.py FILE [--dtype float32]

A thin entry point over the duverovo3 Python package (python/ in the
source tree, share/duverovo3/python when installed, or pip install).
"""
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
for _p in (os.path.join(_here, "..", "python"), os.path.join(_here, "..", "share", "duverovo3", "python")):
    if os.path.isdir(os.path.join(_p, "duverovo3")):
        sys.path.insert(0, _p)
        break

from duverovo3.ndarray import main, read_ndarray, read_records  # noqa: E402,F401

if __name__ == "__main__":
    sys.exit(main())
