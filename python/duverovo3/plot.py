"""The main job's picture: the histograms of the uniform and normal fills
(the LCG self-test's, and the device fills') against their densities, the
standardised residual of every bin beneath, and the chi-square p-value in
each title, so that a bad generator shows at a glance (needs matplotlib).

    python3 -m duverovo3.plot [RECORDS] [PICTURE] [MORE RECORDS...]
"""
import os
import sys

import numpy as np

from .ndarray import read_records
from .stats import chisq_binned, normal_cdf, uniform_cdf

DEFAULT_RECORDS = "./test_scripts/test_dbuff_rand_dpr32.bin"


def _panel(top, bottom, values, edges, cdf, density, label, dens_label):
    fit = chisq_binned(values, edges, cdf)
    n = max(int(np.isfinite(values).sum()), 1)
    width = np.diff(edges)
    top.stairs(fit["counts"] / (n * width), edges, fill=True, alpha=0.6, label=label)
    x = np.linspace(edges[0], edges[-1], 400)
    top.plot(x, density(x), "k-", lw=1.5, label=dens_label)
    top.legend(loc="lower center" if dens_label.startswith("uniform") else "upper right", fontsize=8)
    centres = 0.5 * (edges[:-1] + edges[1:])
    bottom.bar(centres, fit["residuals"], width=width, color="tab:red", alpha=0.7)
    bottom.axhline(0, color="k", lw=0.8)
    for s in (-2, 2):
        bottom.axhline(s, color="k", lw=0.6, ls=":")
    bottom.set_ylabel("(obs - exp) / sqrt(exp)", fontsize=8)
    bottom.set_xlabel("x")
    return fit


# Names of the fills whose records the main job writes, per file: each
# pair of records is a uniform fill and a normal fill.
FILL_NAMES = {
    "test_dbuff_rand_dpr32.bin": [("dbuff_rand_dpr32", "dbuff_rand_dpr32n")],
    "test_dbuff_fills.bin": [("dbuff_randf", "dbuff_randnf"), ("dbuff_philox_uniformf", "dbuff_philox_normalf")],
}


def _pairs(path, names=None):
    recs = read_records(path)
    if len(recs) < 2:
        raise ValueError(f"{path}: expected two records, found {len(recs)}")
    names = names or FILL_NAMES.get(os.path.basename(path), [])
    out = []
    for k in range(len(recs) // 2):
        u, n = names[k] if k < len(names) else (f"record {2 * k}", f"record {2 * k + 1}")
        out.append((u, recs[2 * k].ravel(), n, recs[2 * k + 1].ravel()))
    return out


def plot_fill_histograms(records=DEFAULT_RECORDS, picture=None, more=()):
    """Draws each pair of records of ``records`` and of the files in ``more``
    (uniform fill, then normal fill) into ``picture`` (PNG; the first file's
    name with .png by default): one row per generator, the histogram against
    the density above, each bin's standardised residual below, the
    chi-square p-value in the title. Returns the fits (dicts of
    chisq_binned), uniform then normal, row by row."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    picture = picture or os.path.splitext(records)[0] + ".png"
    rows = _pairs(records)
    for path in more:
        rows += _pairs(path)
    fig, axes = plt.subplots(2 * len(rows), 2, figsize=(11, 4.6 * len(rows)), squeeze=False,
                             gridspec_kw={"height_ratios": [3, 1.3] * len(rows)})
    fits = []
    for r, (uname, uniform, nname, normal) in enumerate(rows):
        top, bot = axes[2 * r], axes[2 * r + 1]
        fu = _panel(top[0], bot[0], uniform, np.linspace(0.0, 1.0, 101), uniform_cdf,
                    lambda x: np.ones_like(x), uname, "uniform density")
        top[0].set_ylim(0, 1.25)
        top[0].set_title(f"{uname}: uniform, {uniform.size:,} values\n"
                         f"chi2 = {fu['chi2']:.1f} on {fu['df']} df, p = {fu['p']:.3g}", fontsize=10)
        finite = normal[np.isfinite(normal)]
        fn = _panel(top[1], bot[1], finite, np.linspace(-5.0, 5.0, 121), normal_cdf,
                    lambda x: np.exp(-x * x / 2) / np.sqrt(2 * np.pi), nname, "standard normal density")
        top[1].set_title(f"{nname}: normal, mean {finite.mean():.4f}, stdev {finite.std():.4f}\n"
                         f"chi2 = {fn['chi2']:.1f} on {fn['df']} df, p = {fn['p']:.3g}", fontsize=10)
        fits += [fu, fn]
        print(f"{uname}: chi2 {fu['chi2']:.2f} on {fu['df']} df, p-value {fu['p']:.4g}")
        print(f"{nname}: chi2 {fn['chi2']:.2f} on {fn['df']} df, p-value {fn['p']:.4g}")

    fig.tight_layout()
    fig.savefig(picture, dpi=90)
    plt.close(fig)
    print(f"histograms written to {picture}")
    return fits


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    records = argv[0] if len(argv) > 0 else DEFAULT_RECORDS
    picture = argv[1] if len(argv) > 1 else None
    try:
        plot_fill_histograms(records, picture, argv[2:])
    except ValueError as e:
        print(e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
