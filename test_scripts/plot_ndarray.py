#!/usr/bin/env python3
"""Draws the histograms of the two records of test_dbuff_rand_dpr32.bin (the
dpr32 uniform fill, then the dpr32 normal fill) beside the uniform and the
standard normal densities, into a PNG.

    python3 test_scripts/plot_ndarray.py [RECORDS] [PICTURE]
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ndarray  # noqa: E402


def main(argv):
    records = argv[1] if len(argv) > 1 else "./test_scripts/test_dbuff_rand_dpr32.bin"
    picture = argv[2] if len(argv) > 2 else os.path.splitext(records)[0] + ".png"
    recs = ndarray.read_records(records)
    if len(recs) < 2:
        print(f"{records}: expected two records, found {len(recs)}")
        return 1
    uniform, normal = recs[0].ravel(), recs[1].ravel()
    fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4.2))

    counts, edges = np.histogram(uniform, bins=100, range=(0.0, 1.0), density=True)
    a.stairs(counts, edges, fill=True, alpha=0.6, label="dbuff_rand_dpr32")
    a.plot([0, 1], [1, 1], "k-", lw=1.5, label="uniform density")
    a.set_title(f"uniform fill, {uniform.size:,} values")
    a.set_xlabel("x")
    a.set_ylim(0, 1.25)
    a.legend(loc="lower center")

    finite = normal[np.isfinite(normal)]
    counts, edges = np.histogram(finite, bins=120, range=(-5.0, 5.0), density=True)
    b.stairs(counts, edges, fill=True, alpha=0.6, label="dbuff_rand_dpr32n")
    x = np.linspace(-5, 5, 400)
    b.plot(x, np.exp(-x * x / 2) / np.sqrt(2 * np.pi), "k-", lw=1.5, label="standard normal density")
    b.set_title(f"normal fill, mean {finite.mean():.4f}, stdev {finite.std():.4f}")
    b.set_xlabel("x")
    b.legend(loc="upper right")

    fig.tight_layout()
    fig.savefig(picture, dpi=100)
    print(f"histograms written to {picture}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
