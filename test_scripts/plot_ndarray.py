#!/usr/bin/env python3
"""Draws the histograms of the two records of test_dbuff_rand_dpr32.bin (the
dpr32 uniform fill, then the dpr32 normal fill) beside the uniform and the
standard normal densities, with each bin's residual and the chi-square
p-value, into a PNG.

    python3 test_scripts/plot_ndarray.py [RECORDS] [PICTURE]

A thin entry point over the duverovo3 Python package.
"""
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
for _p in (os.path.join(_here, "..", "python"), os.path.join(_here, "..", "share", "duverovo3", "python")):
    if os.path.isdir(os.path.join(_p, "duverovo3")):
        sys.path.insert(0, _p)
        break

from duverovo3.plot import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
